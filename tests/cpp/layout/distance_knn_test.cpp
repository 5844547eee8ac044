#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <tuple>
#include <vector>

#include "layout/distance.h"
#include "layout/knn.h"
#include "layout/test_data.h"
#include "layout/vector_index.h"

namespace faskel::layout {
namespace {

Matrix matrix(std::size_t n, std::size_t d, std::vector<float> values) {
  return Matrix(n, d, std::move(values));
}

// The distance computed the slow way, one scalar operation at a time in the fixed order.
float reference_euclidean(const std::vector<float>& a, const std::vector<float>& b) {
  float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t full = a.size() / 8 * 8;
  for (std::size_t j = 0; j < full; ++j) {
    const float diff = a[j] - b[j];
    sums[j % 8] += diff * diff;
  }
  float total = sums[0];
  for (int l = 1; l < 8; ++l) total += sums[l];
  for (std::size_t j = full; j < a.size(); ++j) {
    const float diff = a[j] - b[j];
    total += diff * diff;
  }
  return std::sqrt(total);
}

TEST(RowEuclidean, FixedOrderForEveryLengthAndStride) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  for (std::size_t d : {0, 1, 7, 8, 11, 16, 64, 67}) {
    std::vector<float> a(d), b(d), strided(3 * d + 1);
    for (std::size_t j = 0; j < d; ++j) {
      a[j] = u(rng);
      b[j] = u(rng);
      strided[3 * j] = a[j];
    }
    const float expected = reference_euclidean(a, b);
    EXPECT_EQ(bits(row_euclidean(a.data(), b.data(), d)), bits(expected)) << d;
    EXPECT_EQ(bits(row_euclidean(RowView{strided.data(), d, 3}, RowView{b.data(), d, 1})), bits(expected)) << d;
  }
}

TEST(RowEuclidean, ElevenValuesUseEightSumsThenTheTail) {
  // Lane squares 2^24, 1, 1, 1, 1, 1, 1, 1, then the tail squares 4, 1, 1. Lanes added in order
  // lose every 1 against 2^24 (spacing 2), the tail 4 survives and its 1s are lost again: 2^24 + 4.
  // Lanes added pairwise would keep the 1s (2^24 + 6 before the tail), and so would a tail summed
  // on its own before being added (2^24 + 6).
  std::vector<float> a(11, 1.0f), b(11, 0.0f);
  a[0] = 4096.0f;
  a[8] = 2.0f;
  const float d = row_euclidean(a.data(), b.data(), 11);
  EXPECT_EQ(bits(d), bits(std::sqrt(16777220.0f)));
  EXPECT_EQ(bits(d), bits(reference_euclidean(a, b)));
}

TEST(RowEuclidean, ManyRowsMatchOneAtATime) {
  const auto x = random_matrix(13, 19, 5);
  std::vector<float> out(13);
  euclidean_to_rows(x.row(2), x.data(), 13, 19, out.data());
  for (std::size_t r = 0; r < 13; ++r) EXPECT_EQ(bits(out[r]), bits(row_euclidean(x.row(2), x.row(r), 19)));
}

TEST(TotalOrder, KeysSortAsTheStandardSays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 2.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1])) << i;
  }
}

TEST(ExactKnn, ThreePointsOnALine) {
  const auto knn = exact_knn(matrix(3, 1, {0.0f, 1.0f, 3.0f}), 2);
  ASSERT_EQ(knn.w, 2u);
  EXPECT_EQ(knn.indices, (std::vector<std::uint32_t>{1, 2, 0, 2, 1, 0}));
  EXPECT_EQ(knn.distances, (std::vector<float>{1, 3, 1, 2, 2, 3}));
}

TEST(ExactKnn, SmallShapes) {
  const auto two = exact_knn(matrix(2, 1, {0.5f, -1.0f}), 1);
  EXPECT_EQ(two.indices, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(two.distances[0], two.distances[1]);
  const auto capped = exact_knn(matrix(3, 1, {0.0f, 1.0f, 3.0f}), 10);
  EXPECT_EQ(capped.w, 2u);
  const auto empty = exact_knn(Matrix(0, 4), 5);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_EQ(empty.w, 0u);
  const auto single = exact_knn(matrix(1, 1, {1.0f}), 5);
  EXPECT_EQ(single.w, 0u);
}

// The literal algorithm: all pair records sorted by distance (ties by the points), then one walk.
KnnMatrices sort_and_walk(const Matrix& x, std::size_t w) {
  const std::size_t n = x.rows();
  w = std::min(n - 1, w);
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, float>> records;
  for (std::uint32_t a = 0; a < n; ++a) {
    for (std::uint32_t i = a + 1; i < n; ++i) {
      const float dist = row_euclidean(x.row(a), x.row(i), x.cols());
      records.emplace_back(total_order_key(dist), a, i, dist);
    }
  }
  std::sort(records.begin(), records.end());
  KnnMatrices out(n, w, 3.4028235e38f);
  std::vector<std::size_t> count(n, 0);
  for (const auto& [key, a, i, dist] : records) {
    if (count[a] < w) {
      out.indices[a * w + count[a]] = i;
      out.distances[a * w + count[a]++] = dist;
    }
    if (count[i] < w) {
      out.indices[i * w + count[i]] = a;
      out.distances[i * w + count[i]++] = dist;
    }
  }
  return out;
}

TEST(ExactKnn, SameAsSortingAllPairsEvenWithManyTies) {
  for (bool integers : {false, true}) {
    const auto x = random_matrix(150, 3, integers ? 11 : 12, integers);
    for (std::size_t w : {1, 6, 60, 149}) {
      const auto got = exact_knn(x, w);
      const auto expected = sort_and_walk(x, w);
      EXPECT_EQ(got.indices, expected.indices) << integers << " " << w;
      EXPECT_EQ(got.distances, expected.distances) << integers << " " << w;
    }
  }
}

TEST(IndexKnn, FindsMostTrueNeighboursAndNeverItself) {
  // 27 columns take every branch of the index's distance: blocks of sixteen, of eight, and single
  // values; 8 columns only the second.
  for (std::size_t d : {8, 27}) {
    const std::size_t n = 600, w = 10;
    const auto x = random_matrix(n, d, 21);
    auto result = index_knn(x, w);
    ASSERT_TRUE(result.has_value());
    const auto& approx = *result;
    const auto exact = exact_knn(x, w);
    ASSERT_EQ(approx.w, w);
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < w; ++c) {
        EXPECT_NE(approx.index(i, c), i);
        if (c > 0) {
          EXPECT_LE(approx.distance(i, c - 1), approx.distance(i, c));
        }
        for (std::size_t e = 0; e < w; ++e) found += approx.index(i, c) == exact.index(i, e);
        // bfloat16 storage keeps about three significant digits of every value
        const float truth = row_euclidean(x.row(i), x.row(approx.index(i, c)), d);
        EXPECT_NEAR(approx.distance(i, c), truth, 0.02f * truth + 1e-3f) << d;
      }
    }
    EXPECT_GT(found, n * w * 9 / 10) << d;
  }
}

TEST(IndexKnn, DuplicateRowsAreNeighboursAtDistanceZero) {
  auto x = random_matrix(200, 4, 8);
  for (std::size_t j = 0; j < 4; ++j) x.row(7)[j] = x.row(3)[j];
  auto result = index_knn(x, 3);
  const auto& knn = result.value();
  EXPECT_EQ(knn.index(3, 0), 7u);
  EXPECT_EQ(knn.index(7, 0), 3u);
  EXPECT_EQ(knn.distance(3, 0), 0.0f);
}

// Copies of rows 3 (500 of them) and 7 (100) among 400 standard-normal rows of 8 values, at
// scattered places.
Matrix rows_with_copies(std::vector<std::uint32_t>& copy_of) {
  const auto distinct = random_matrix(400, 8, 31);
  std::vector<std::uint32_t> source(400);
  for (std::uint32_t i = 0; i < 400; ++i) source[i] = i;
  source.insert(source.end(), 500, 3);
  source.insert(source.end(), 100, 7);
  std::shuffle(source.begin(), source.end(), std::mt19937(32));
  Matrix x(source.size(), 8);
  for (std::size_t i = 0; i < source.size(); ++i) std::copy(distinct.row(source[i]), distinct.row(source[i]) + 8, x.row(i));
  copy_of = source;
  return x;
}

// What every search result must be: w columns, never the row itself, by (distance, row).
void expect_ordered(const KnnMatrices& knn, std::size_t w) {
  ASSERT_EQ(knn.w, w);
  for (std::size_t i = 0; i < knn.n; ++i) {
    for (std::size_t c = 0; c < w; ++c) {
      EXPECT_NE(knn.index(i, c), i);
      if (c > 0) {
        EXPECT_LT(candidate_key(knn.distance(i, c - 1), knn.index(i, c - 1)),
                  candidate_key(knn.distance(i, c), knn.index(i, c)))
            << i << " " << c;
      }
    }
  }
}

TEST(SearchKnn, BelowTheLimitOfDistinctRowsCopiesGetTheExactNeighbours) {
  // 150 rows of three values from {0, 1, 2, 3}: at most 64 differ, and distances tie across
  // groups everywhere. Rows holding a NaN or an infinity are copies of nothing, not even of an
  // equal row; a NaN row is at a NaN distance from every row, so all its candidates tie.
  auto x = random_matrix(150, 3, 11, true);
  x.row(20)[1] = std::numeric_limits<float>::quiet_NaN();
  std::copy(x.row(20), x.row(20) + 3, x.row(90));
  x.row(40)[0] = x.row(41)[0] = std::numeric_limits<float>::infinity();
  x.row(41)[1] = x.row(40)[1];
  x.row(41)[2] = x.row(40)[2];
  for (std::size_t w : {1, 6, 60, 149}) {
    const auto expected = exact_knn(x, w);
    auto got = search_knn(x, w, 100);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->indices, expected.indices) << w;
    ASSERT_EQ(got->distances.size(), expected.distances.size());
    for (std::size_t e = 0; e < expected.distances.size(); ++e) {
      EXPECT_EQ(total_order_key(got->distances[e]), total_order_key(expected.distances[e])) << w << " " << e;
    }
  }
  // Below the limit of rows the exact search itself answers.
  const auto small = search_knn(x, 6, 151);
  EXPECT_EQ(small->indices, exact_knn(x, 6).indices);
}

TEST(SearchKnn, CopiesAreSearchedOnceThroughTheIndex) {
  // 1,000 rows, 400 of them distinct: above a limit of 100 the distinct rows go through the
  // index. With every copy in the graph, half of it would be one point that no search could
  // leave again.
  std::vector<std::uint32_t> copy_of;
  const auto x = rows_with_copies(copy_of);
  const std::size_t n = x.rows(), w = 60;
  auto result = search_knn(x, w, 100);
  ASSERT_TRUE(result.has_value());
  const auto& knn = *result;
  expect_ordered(knn, w);
  std::vector<std::uint32_t> rows_of_7;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (copy_of[i] == 7) rows_of_7.push_back(i);
  }
  const auto exact = exact_knn(x, w);
  std::size_t found = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (copy_of[i] == 7) {
      // The 99 other copies of row 7, the lowest 60 of them, at distance 0.
      std::vector<std::uint32_t> others;
      for (std::uint32_t r : rows_of_7) {
        if (r != i && others.size() < w) others.push_back(r);
      }
      for (std::size_t c = 0; c < w; ++c) {
        EXPECT_EQ(knn.index(i, c), others[c]) << i;
        EXPECT_EQ(knn.distance(i, c), 0.0f);
      }
    }
    for (std::size_t c = 0; c < w; ++c) {
      for (std::size_t e = 0; e < w; ++e) found += knn.index(i, c) == exact.index(i, e);
    }
  }
  EXPECT_GT(found, n * w * 9 / 10);
}

TEST(SearchKnn, RowsEqualInTheIndexAreCopiesThere) {
  // 300 rows and 300 others that differ from row 5 in the low halves of their floats only, which
  // the index does not store: to the index they are copies of row 5, and they list one another
  // first, at distance 0. That holds also where fewer groups than the limit differ in the index
  // but more rows than the limit differ as floats.
  auto x = random_matrix(600, 8, 33);
  for (std::size_t i = 300; i < 600; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      std::uint32_t bits;
      std::memcpy(&bits, x.row(5) + j, sizeof(bits));
      bits ^= static_cast<std::uint32_t>(i * 8 + j) & 0xffffu;
      std::memcpy(x.row(i) + j, &bits, sizeof(bits));
    }
  }
  for (std::size_t limit : {100, 400}) {
    auto result = search_knn(x, 20, limit);
    ASSERT_TRUE(result.has_value());
    expect_ordered(*result, 20);
    for (std::size_t c = 0; c < 20; ++c) {
      EXPECT_EQ(result->index(5, c), 300 + c) << limit;
      EXPECT_EQ(result->index(300, c), c == 0 ? 5u : 300 + c) << limit;
      EXPECT_EQ(result->distance(300, c), 0.0f);
    }
  }
}

TEST(SearchKnn, EveryRowEqual) {
  // One group: each row lists the lowest others, whichever search would serve the distinct rows.
  const Matrix x(50, 2, std::vector<float>(100, 1.5f));
  for (std::size_t limit : {1, 10}) {
    auto result = search_knn(x, 5, limit);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->distances, std::vector<float>(250, 0.0f));
    for (std::uint32_t i = 0; i < 50; ++i) {
      for (std::uint32_t c = 0; c < 5; ++c) EXPECT_EQ(result->index(i, c), c < i ? c : c + 1);
    }
  }
}

// A fault planted in the index for one scope, cleared on every way out of it.
class PlantedIndexFault {
 public:
  PlantedIndexFault(IndexOperation operation, bool out_of_memory, std::uint64_t after) {
    plant_index_fault(operation, out_of_memory, after);
  }
  ~PlantedIndexFault() { clear_index_fault(); }
  PlantedIndexFault(const PlantedIndexFault&) = delete;
  PlantedIndexFault& operator=(const PlantedIndexFault&) = delete;
};

TEST(IndexKnn, EveryFailedAddOrSearchEndsTheSearch) {
  // The first and the last of the 600 adds, the first and a middle one of the searches: whichever
  // worker meets the failure, the search ends with it, as the index failure with the library's
  // text or, when memory ran out, as std::bad_alloc.
  const auto x = random_matrix(600, 8, 21);
  const struct {
    IndexOperation operation;
    std::uint64_t after;
    const char* text;
  } cases[] = {
      {IndexOperation::kAdd, 0, "failed to add vector: planted failure"},
      {IndexOperation::kAdd, 599, "failed to add vector: planted failure"},
      {IndexOperation::kSearch, 0, "failed to search for nearest neighbors: planted failure"},
      {IndexOperation::kSearch, 300, "failed to search for nearest neighbors: planted failure"},
  };
  for (const auto& c : cases) {
    {
      const PlantedIndexFault fault(c.operation, false, c.after);
      const auto result = index_knn(x, 10);
      ASSERT_FALSE(result.has_value()) << c.text << ", after " << c.after;
      EXPECT_EQ(result.error().kind(), PacmapError::Kind::kIndexFailure);
      EXPECT_EQ(result.error().message(), c.text);
    }
    {
      const PlantedIndexFault fault(c.operation, true, c.after);
      EXPECT_THROW(index_knn(x, 10), std::bad_alloc) << c.text << ", after " << c.after;
    }
  }
  // A cleared fault leaves nothing behind.
  const auto again = index_knn(x, 10);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->index(0, 0), 0u);
}

TEST(IndexFailureText, NamesTheStep) {
  EXPECT_EQ((IndexFailure{IndexFailure::Step::kConstruct, "no memory"}).text(),
            "failed to construct index: no memory");
  EXPECT_EQ((IndexFailure{IndexFailure::Step::kReserve, "no memory"}).text(),
            "failed to reserve space for vectors: no memory");
  EXPECT_EQ((IndexFailure{IndexFailure::Step::kAdd, "full"}).text(), "failed to add vector: full");
  EXPECT_EQ((IndexFailure{IndexFailure::Step::kSearch, "full"}).text(),
            "failed to search for nearest neighbors: full");
}

}  // namespace
}  // namespace faskel::layout
