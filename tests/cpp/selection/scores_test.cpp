// The similarity and typicality scores against their plain form: one matrix-vector product per
// row (DistanceCalculator::calculate_distances / calculate_distances_to_vector), then a minimum or
// a full sort. Sizes are chosen to force one tile, several tiles (odd and even counts, with and
// without a short last tile) and the split of the queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/vector_lanes.h"
#include "selection/distance_calculator.h"
#include "selection/kept_distance.h"
#include "selection/similarity.h"
#include "test_support.h"
#include "selection/typicality.h"

namespace faskel::selection {
namespace {

// ---- similarity ---------------------------------------------------------------------------------

std::vector<float> plain_similarity(const RowList& keys, RowList queries) {
  const DistanceCalculator calc(std::move(queries));
  std::vector<float> dist(keys.size());
  double sum = 0.0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::vector<float> key(keys.row(k), keys.row(k) + keys.row_length(k));
    const auto w = calc.calculate_distances_to_vector(key);
    dist[k] = std::sqrt(2.0f * *std::min_element(w.begin(), w.end()));
    sum += dist[k];
  }
  const float mu = static_cast<float>(sum / static_cast<double>(keys.size()));
  std::vector<float> sim(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) sim[k] = mu == 0.0f ? std::exp(-dist[k]) : std::exp(-dist[k] / mu);
  return sim;
}

TEST(Similarity, WorkedExamples) {
  Similarity two(rows({{0, 0}, {3, 4}}));
  const auto sim = two.calculate_similarity(rows({{0, 0}}));
  ASSERT_EQ(sim.size(), 2u);
  EXPECT_EQ(sim[0], 1.0f);
  EXPECT_FLOAT_EQ(sim[1], std::exp(-2.0f));
  // Repeated and reordered queries change nothing; every key on a query scores 1.
  for (float s : two.calculate_similarity(rows({{0, 0}, {3, 4}, {0, 0}}))) EXPECT_EQ(s, 1.0f);
  // A single key scores exp(−1) at any non-zero distance, 1 at distance 0.
  EXPECT_FLOAT_EQ(Similarity(rows({{7, 1}})).calculate_similarity(rows({{0, 0}}))[0], std::exp(-1.0f));
  EXPECT_EQ(Similarity(rows({{0, 0}})).calculate_similarity(rows({{0, 0}}))[0], 1.0f);
  // Rows of length 0: every distance is 0.
  for (float s : Similarity(rows({{}, {}})).calculate_similarity(rows({{}}))) EXPECT_EQ(s, 1.0f);
}

TEST(Similarity, NaNBecomesDistanceZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto sim = Similarity(rows({{nan, 0}, {3, 4}})).calculate_similarity(rows({{0, 0}}));
  EXPECT_EQ(sim[0], 1.0f);
  EXPECT_FLOAT_EQ(sim[1], std::exp(-2.0f));
  for (float s : Similarity(rows({{1, 2}, {3, 4}})).calculate_similarity(rows({{0, nan}, {5, 5}}))) {
    EXPECT_EQ(s, 1.0f);
  }
}

TEST(Similarity, MatchesThePlainForm) {
  struct Case {
    std::size_t keys, queries, d;
  };
  // One tile; several key tiles with a short last one; few keys against many query blocks (the
  // queries are split among tasks); an odd dimension.
  for (const Case c : {Case{3, 5, 4}, Case{300, 70, 16}, Case{5, 5000, 8}, Case{130, 2100, 33}}) {
    const RowList keys = rows(random_rows(c.keys, c.d, 1));
    const RowList queries = rows(random_rows(c.queries, c.d, 2));
    const auto expected = plain_similarity(keys, queries);
    const auto got = Similarity(RowList(keys)).calculate_similarity(RowList(queries));
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_NEAR(got[k], expected[k], 2e-6f) << "keys " << c.keys << " queries " << c.queries << " key " << k;
    }
  }
}

TEST(Similarity, Failures) {
  EXPECT_EQ(failure_of([] { Similarity s(RowList{}); }), "Empty list of key_embeddings is not supported");
  const Similarity s(rows({{1, 0}, {0, 1, 2}}));
  EXPECT_EQ(failure_of([&] { s.calculate_similarity(RowList{}); }),
            "Empty list of query_embeddings is not supported");
  // The second key has three values against queries of two.
  EXPECT_EQ(failure_of([&] { s.calculate_similarity(rows({{0, 0}})); }),
            "inputs 1 × 2 and 3 × 1 are not compatible for matrix multiplication");
  EXPECT_NE(failure_of([&] { s.calculate_similarity(rows({{0, 0}, {1}})); }).find("unexpected error result"),
            std::string::npos);
}

// Keys whose squares overflow are scored at the queries' scale, which the queries' calculator
// must cover: built without the keys' exponent it fails instead of giving what the wild form does.
TEST(Similarity, KeysBeyondTheQueriesScale) {
  const RowList keys = rows({{3e19f}, {1}});
  // 0.5 · (3e19)² overflows
  const int e = fitting_exponent(keys, {std::numeric_limits<float>::infinity(), 0.5f});
  ASSERT_GT(e, 0);
  EXPECT_NE(failure_of([&] { nearest_query_half_distances(keys, DistanceCalculator(rows({{0}}))); })
                .find("do not fit at the scale of the query rows"),
            std::string::npos);
  const auto got = nearest_query_half_distances(keys, DistanceCalculator(rows({{0}}), e));
  const float held = std::ldexp(3e19f, -e);
  EXPECT_EQ(got[0], 0.5f * (held * held));
  EXPECT_EQ(got[1], std::ldexp(0.5f, -2 * e));
}

// ---- rows that coincide, and small distances far from the origin --------------------------------

// n rows of shift + scale · N(0, 1).
RowList moved_rows(std::size_t n, std::size_t d, unsigned seed, float shift, float scale) {
  RowList list = rows(random_rows(n, d, seed));
  for (float& v : list.values) v = shift + scale * v;
  return list;
}

// `copies` copies of row r of `from`, appended to `to`.
void append_row(RowList& to, const RowList& from, std::size_t r, int copies = 1) {
  for (int c = 0; c < copies; ++c) {
    to.values.insert(to.values.end(), from.row(r), from.row(r) + from.row_length(r));
    to.end_row();
  }
}

// Shifts that make the squared norms dwarf the distances, and scales far from 1.
struct Moved {
  float shift, scale;
};
constexpr Moved kMoved[] = {{0, 1}, {103, 1}, {-1e4f, 1}, {0, 1e-3f}, {500, 30}, {1e3f, 1e-2f}};

// The distance between rows a and b of two lists, in double precision from their differences.
double distance(const RowList& x, std::size_t a, const RowList& y, std::size_t b) {
  double s = 0.0;
  for (std::size_t j = 0; j < x.row_length(a); ++j) {
    const double t = static_cast<double>(x.row(a)[j]) - static_cast<double>(y.row(b)[j]);
    s += t * t;
  }
  return std::sqrt(s);
}

std::vector<double> reference_similarity(const RowList& keys, const RowList& queries) {
  std::vector<double> dist(keys.size(), std::numeric_limits<double>::infinity());
  double mu = 0.0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (std::size_t q = 0; q < queries.size(); ++q) dist[k] = std::min(dist[k], distance(keys, k, queries, q));
    mu += dist[k] / static_cast<double>(keys.size());
  }
  for (double& x : dist) x = std::exp(-x / mu);
  return dist;
}

// Queries that are keys score exactly 1, and the other keys keep the precision of their own
// distances, however far the rows lie from the origin; the same for keys a little off a query.
TEST(Similarity, CoincidingAndNearbyRowsFarFromTheOrigin) {
  for (const Moved m : kMoved) {
    const RowList keys = moved_rows(100, 64, 5, m.shift, m.scale);
    RowList queries;
    for (std::size_t k : {0, 1, 2}) append_row(queries, keys, k);
    const auto expected = reference_similarity(keys, queries);
    const auto got = Similarity(RowList(keys)).calculate_similarity(RowList(queries));
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(got[k], 1.0f) << "shift " << m.shift << " scale " << m.scale;
    for (std::size_t k = 3; k < got.size(); ++k) {
      ASSERT_NEAR(got[k], expected[k], 2e-6 + 2e-5 * expected[k]) << "shift " << m.shift << " key " << k;
    }
    // Keys a hundredth of the spread off the queries: their distances are what the scores compare.
    RowList near = queries;
    const RowList offsets = moved_rows(3, 64, 6, 0.0f, 0.01f * m.scale);
    for (std::size_t e = 0; e < near.values.size(); ++e) near.values[e] += offsets.values[e];
    const auto near_expected = reference_similarity(near, queries);
    const auto near_got = Similarity(RowList(near)).calculate_similarity(RowList(queries));
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(near_got[k], near_expected[k], 2e-5 * near_expected[k]) << "shift " << m.shift << " key " << k;
    }
  }
}

// ---- typicality ---------------------------------------------------------------------------------

// Row i's k smallest distances to the other rows, ascending, by a full sort of its plain distances.
std::vector<float> plain_nearest(const DistanceCalculator& calc, std::size_t k) {
  std::vector<float> out;
  for (std::size_t i = 0; i < calc.rows(); ++i) {
    auto dist = calc.calculate_distances(i);
    dist[i] = std::numeric_limits<float>::max();
    std::sort(dist.begin(), dist.end());
    for (std::size_t j = 0; j < k; ++j) out.push_back(std::sqrt(dist[j]));
  }
  return out;
}

TEST(Typicality, NearestNeighboursMatchAFullSort) {
  struct Case {
    std::size_t n, d;
  };
  // One tile; 4 tiles (even); 7 tiles (odd: a tile sits out every round); 53 tiles of 48 rows
  // with a short last one; duplicate rows (ties) come from the coarse grid.
  for (const Case c : {Case{5, 3}, Case{101, 8}, Case{200, 5}, Case{2500, 12}}) {
    RowList list = rows(random_rows(c.n, c.d, 3));
    for (float& v : list.values) v = std::round(v * 2.0f) / 2.0f;
    const DistanceCalculator calc(std::move(list));
    for (std::size_t k : {std::size_t{1}, std::size_t{4}, c.n - 1}) {
      if (k > c.n - 1 || (c.n > 1000 && k > 4)) continue;
      const auto expected = plain_nearest(calc, k);
      const auto got = nearest_neighbor_distances(calc, k);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t e = 0; e < got.size(); ++e) {
        ASSERT_NEAR(got[e], expected[e], 1e-5f * (1.0f + expected[e]))
            << "n " << c.n << " k " << k << " row " << e / k << " slot " << e % k;
      }
    }
  }
}

TEST(Typicality, WorkedExamples) {
  const auto two = Typicality(rows({{0, 0}, {3, 4}})).calculate_typicality(1);
  EXPECT_FLOAT_EQ(two[0], std::exp(-1.0f));
  EXPECT_FLOAT_EQ(two[1], std::exp(-1.0f));

  const Typicality three(rows({{0}, {1}, {3}}));
  EXPECT_EQ(three.calculate_typicality(2), three.calculate_typicality(3));
  EXPECT_EQ(three.calculate_typicality(2), three.calculate_typicality(~std::uint64_t{0}));
  // k = 1: kept distances 1, 1, 2 (over √2), mu = 4/3 (over √2).
  const auto k1 = three.calculate_typicality(1);
  EXPECT_FLOAT_EQ(k1[0], std::exp(-0.75f));
  EXPECT_FLOAT_EQ(k1[1], std::exp(-0.75f));
  EXPECT_FLOAT_EQ(k1[2], std::exp(-1.5f));

  // The corners of a regular simplex: every score exp(−1), for any K.
  const Typicality simplex(rows({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}));
  for (std::uint64_t k : {1, 2, 3}) {
    for (float t : simplex.calculate_typicality(k)) EXPECT_FLOAT_EQ(t, std::exp(-1.0f));
  }
  // A zero row with k zero rows beside it scores exactly 1 when mu > 0.
  EXPECT_EQ(Typicality(rows({{0, 0}, {0, 0}, {5, 5}})).calculate_typicality(1)[0], 1.0f);
  // Every kept distance 0: mu = 0 and every score NaN.
  for (float t : Typicality(rows({{1, 2}, {1, 2}, {1, 2}})).calculate_typicality(2)) EXPECT_TRUE(std::isnan(t));
}

TEST(Typicality, ScaleAndShiftInvariant) {
  RowList base = rows(random_rows(300, 6, 4));
  RowList moved = base;
  for (std::size_t e = 0; e < moved.values.size(); ++e) moved.values[e] = moved.values[e] * 3.0f + 2.0f;
  const auto a = Typicality(std::move(base)).calculate_typicality(5);
  const auto b = Typicality(std::move(moved)).calculate_typicality(5);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-5f);
}

// Row i's k smallest distances over √2 to the other rows, ascending, in double precision.
std::vector<double> reference_nearest(const RowList& list, std::size_t k) {
  std::vector<double> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::vector<double> dist;
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (j != i) dist.push_back(distance(list, i, list, j) / std::sqrt(2.0));
    }
    std::sort(dist.begin(), dist.end());
    out.insert(out.end(), dist.begin(), dist.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return out;
}

// The kept distances have the precision of the distances themselves wherever the rows lie: rows
// repeated three times keep exact zeros, their other neighbours their own relative precision.
TEST(Typicality, KeptDistancesFarFromTheOriginAndRepeatedRows) {
  for (const Moved m : kMoved) {
    const RowList distinct = moved_rows(120, 16, 7, m.shift, m.scale);
    RowList list;
    for (std::size_t i = 0; i < distinct.size(); ++i) append_row(list, distinct, i, i % 2 == 0 ? 3 : 1);
    const auto expected = reference_nearest(list, 4);
    const auto got = nearest_neighbor_distances(DistanceCalculator(RowList(list)), 4);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t e = 0; e < got.size(); ++e) {
      if (expected[e] == 0.0) {
        ASSERT_EQ(got[e], 0.0f) << "shift " << m.shift << " row " << e / 4 << " slot " << e % 4;
      } else {
        ASSERT_NEAR(got[e], expected[e], 2e-6 * expected[e]) << "shift " << m.shift << " row " << e / 4;
      }
    }
  }
}

// Every row repeated three times: with K = 2 every kept distance is 0, so mu is 0 and every score
// NaN; one row more that stands alone makes mu positive, and every repeated row scores exactly 1.
TEST(Typicality, RepeatedRowsFarFromTheOrigin) {
  for (const Moved m : kMoved) {
    const RowList distinct = moved_rows(51, 64, 8, m.shift, m.scale);
    RowList list;
    for (std::size_t i = 0; i < 50; ++i) append_row(list, distinct, i, 3);
    for (float t : Typicality(RowList(list)).calculate_typicality(2)) {
      ASSERT_TRUE(std::isnan(t)) << "shift " << m.shift << " scale " << m.scale << ": " << t;
    }
    append_row(list, distinct, 50);
    const auto scores = Typicality(std::move(list)).calculate_typicality(2);
    for (std::size_t i = 0; i < 150; ++i) ASSERT_EQ(scores[i], 1.0f) << "shift " << m.shift << " row " << i;
    EXPECT_LT(scores[150], 1.0f);
  }
}

// The subpart strategies score their object rows by the same calculations.
TEST(ScoreStrategies, CoincidingObjectsFarFromTheOrigin) {
  const RowList objects = moved_rows(100, 64, 9, 103.0f, 1.0f);
  RowList queries;
  for (std::size_t k : {0, 1, 2}) append_row(queries, objects, k);
  const auto similarity = SimilarityStrategy::from_rows(RowList(objects), std::move(queries));
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(similarity.similarities[k], 1.0f) << k;
  RowList repeated;
  for (std::size_t i = 0; i < 30; ++i) append_row(repeated, objects, i, 3);
  for (float t : TypicalityStrategy(std::move(repeated), 2, std::nullopt).typicalities) EXPECT_TRUE(std::isnan(t)) << t;
}

// The half norms that the scores compute.
std::vector<float> half_norms(const RowList& list) {
  std::vector<float> h;
  for (std::size_t i = 0; i < list.size(); ++i) h.push_back(0.5f * dot8(list.row(i), list.row(i), list.row_length(i)));
  return h;
}

// The candidates found by the half-norm form give, to the bit, the distances that a search over
// every pair gives: near the origin, where few rows are candidates, far from it, where the bounds
// let more in, on a coarse grid, where distances tie, with rows that hold an infinity or a NaN,
// which keep the half-norm form and have no bounds, and with values whose squares overflow, which
// are held at a smaller scale (the pairs are then those of the rows as held).
TEST(KeptDistances, CandidatesGiveWhatEveryPairGives) {
  // A wild kind poisons rows late in the list, which most keys meet after their nearest query:
  // one entry of a row (an infinity, a NaN), or every entry of two rows (values whose squares
  // overflow). Rows with a NaN or +∞ are at distance 0 from the others; rows with −∞ are not.
  enum class Wild { none, minus_infinity, nan, plus_infinity, overflow };
  struct Data {
    float shift, scale, grid;
    Wild wild;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Data data : {Data{0, 1, 0, Wild::none}, Data{103, 1, 0, Wild::none}, Data{1e4f, 1, 0, Wild::none},
                          Data{50, 1, 0.5f, Wild::none}, Data{103, 1, 0, Wild::minus_infinity},
                          Data{103, 1, 0, Wild::nan}, Data{103, 1, 0, Wild::plus_infinity},
                          Data{103, 1, 0, Wild::overflow}}) {
    auto make = [&](std::size_t n, std::size_t d, unsigned seed) {
      RowList list = moved_rows(n, d, seed, 0.0f, data.scale);
      for (float& v : list.values) v = data.shift + (data.grid > 0 ? std::round(v / data.grid) * data.grid : v);
      float* r = list.values.data() + (n - 6) * d;
      switch (data.wild) {
        case Wild::none: break;
        case Wild::minus_infinity: r[0] = -inf; break;
        case Wild::nan: r[d - 1] = std::numeric_limits<float>::quiet_NaN(); break;
        case Wild::plus_infinity: r[1 % d] = inf; break;
        case Wild::overflow:
          for (std::size_t j = 0; j < 2 * d; ++j) r[j] = 3e38f;
          break;
      }
      return list;
    };
    // Several key tiles; a few keys against query blocks split among tasks; a short tail of lanes;
    // 33 key tiles against two splits of one and two blocks, many of which hold no candidate
    // (far from the origin, and with the wild rows in the last block).
    struct Case {
      std::size_t keys, queries, d;
    };
    for (const Case c : {Case{300, 70, 24}, Case{10, 5000, 8}, Case{40, 700, 3}, Case{8200, 1100, 3}}) {
      if (c.keys > 1000 && (data.shift != 103 || (data.wild != Wild::none && data.wild != Wild::minus_infinity))) {
        continue;
      }
      RowList keys = make(c.keys, c.d, 11);
      RowList queries = make(c.queries, c.d, 12);
      const int e = fitting_exponent(keys, half_norms(keys));
      const DistanceCalculator calc{RowList(queries), e};
      ASSERT_EQ(calc.exponent() != 0, data.wild == Wild::overflow);
      const auto got = nearest_query_half_distances(keys, calc);
      divide_by_power_of_two(keys.values.data(), keys.values.size(), calc.exponent());
      divide_by_power_of_two(queries.values.data(), queries.values.size(), calc.exponent());
      const auto hk = half_norms(keys);
      const auto hq = half_norms(queries);
      for (std::size_t k = 0; k < c.keys; ++k) {
        float expected = inf;
        for (std::size_t q = 0; q < c.queries; ++q) {
          expected = std::min(expected, kept_half_distance(keys.row(k), queries.row(q), c.d, hk[k], hq[q]));
        }
        ASSERT_EQ(bits(got[k]), bits(expected))
            << "shift " << data.shift << " wild " << static_cast<int>(data.wild) << " keys " << c.keys << " key " << k;
      }
    }
    // 19 tiles of 32 rows with a short last one.
    RowList list = make(600, 24, 13);
    const DistanceCalculator calc{RowList(list)};
    divide_by_power_of_two(list.values.data(), list.values.size(), calc.exponent());
    const auto h = half_norms(list);
    for (std::size_t k : {1, 7}) {
      const auto got = nearest_neighbor_distances(calc, k);
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::vector<float> all;
        for (std::size_t j = 0; j < list.size(); ++j) {
          all.push_back(j == i ? std::numeric_limits<float>::max()
                               : kept_half_distance(list.row(i), list.row(j), 24, h[i], h[j]));
        }
        std::sort(all.begin(), all.end());
        for (std::size_t slot = 0; slot < k; ++slot) {
          ASSERT_EQ(bits(got[i * k + slot]), bits(std::sqrt(all[slot])))
              << "shift " << data.shift << " wild " << static_cast<int>(data.wild) << " row " << i;
        }
      }
    }
  }
}

// Scaling two rows by 2^e scales their difference form by 2^2e, to the bit, up to the top of the
// float range: where the squared distance overflows but its half fits, too.
TEST(KeptDistances, DifferenceFormScalesUpToTheTopOfTheRange) {
  const float top = std::numeric_limits<float>::max();
  for (std::size_t d : {1, 3, 32, 45, 100}) {
    const RowList pair = rows(random_rows(2, d, static_cast<unsigned>(d)));
    const float base = difference_half_distance(pair.row(0), pair.row(1), d);
    ASSERT_GT(base, 0.0f);
    // The largest e whose scaled half distance fits, and e + 1, which no longer fits.
    int e = 0;
    while (std::ldexp(static_cast<double>(base), 2 * (e + 1)) <= top) ++e;
    for (int shift : {e - 1, e, e + 1}) {
      std::vector<float> a(pair.row(0), pair.row(0) + d);
      std::vector<float> b(pair.row(1), pair.row(1) + d);
      for (float& v : a) v = std::ldexp(v, shift);
      for (float& v : b) v = std::ldexp(v, shift);
      const double expected = std::ldexp(static_cast<double>(base), 2 * shift);
      const float got = difference_half_distance(a.data(), b.data(), d);
      if (expected <= top) {
        ASSERT_EQ(static_cast<double>(got), expected) << "d " << d << " shift " << shift;
      } else {
        ASSERT_EQ(got, std::numeric_limits<float>::infinity()) << "d " << d << " shift " << shift;
      }
    }
  }
  // (2·10^19)² overflows; its half, 2·10^38 in floats, does not.
  const float a = 1e19f, b = -1e19f;
  const double exact = 0.5 * (static_cast<double>(a) - b) * (static_cast<double>(a) - b);
  EXPECT_EQ(difference_half_distance(&a, &b, 1), static_cast<float>(exact));
}

TEST(Typicality, Failures) {
  EXPECT_EQ(failure_of([] { Typicality t(RowList{}); }), "At least 2 embeddings are required");
  EXPECT_EQ(failure_of([] { Typicality t(rows({{0, 0}})); }), "At least 2 embeddings are required");
  EXPECT_NE(failure_of([] { Typicality t(rows({{0, 0}, {1}})); }).find("unexpected error result"),
            std::string::npos);
  const std::string zero = failure_of([] { Typicality(rows({{0}, {1}})).calculate_typicality(0); });
  EXPECT_NE(zero.find("num_nearest_neighbors (K) has to be positive"), std::string::npos) << zero;
  EXPECT_NE(zero.find("left: 0"), std::string::npos) << zero;
  EXPECT_NE(zero.find("right: 0"), std::string::npos) << zero;
}

}  // namespace
}  // namespace faskel::selection
