// The similarity and typicality scores against their plain form: one matrix-vector product per
// row (DistanceCalculator::calculate_distances / calculate_distances_to_vector), then a minimum or
// a full sort. Sizes are chosen to force one tile, several tiles (odd and even counts, with and
// without a short last tile) and the split of the queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "selection/distance_calculator.h"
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
