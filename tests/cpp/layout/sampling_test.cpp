#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/failure.h"
#include "layout/knn.h"
#include "layout/neighbors.h"
#include "layout/sampling.h"
#include "layout/test_data.h"

namespace faskel::layout {
namespace {

IndexColumn column(const std::vector<std::uint32_t>& v) { return IndexColumn{v.data(), v.size(), 1}; }

TEST(SampleExcluding, DistinctAdmissibleIndicesInDrawOrder) {
  const std::vector<std::uint32_t> reject = {3, 4, 5};
  auto gen = Xoshiro256pp::from_seed(9);
  std::vector<std::uint32_t> out;
  sample_excluding(6, 20, column(reject), 7, gen, out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(std::set<std::uint32_t>(out.begin(), out.end()).size(), 6u);
  for (auto j : out) {
    EXPECT_LT(j, 20u);
    EXPECT_NE(j, 7u);
    EXPECT_EQ(std::count(reject.begin(), reject.end(), j), 0);
  }
  // The draws are the generator's own, skipping the refused ones.
  auto replay = Xoshiro256pp::from_seed(9);
  std::vector<std::uint32_t> expected;
  while (expected.size() < 6) {
    const auto j = uniform_index(replay, 20);
    if (j != 7 && j != 3 && j != 4 && j != 5 && std::count(expected.begin(), expected.end(), j) == 0) {
      expected.push_back(j);
    }
  }
  EXPECT_EQ(out, expected);
}

TEST(SampleExcluding, TargetCountsRejectsAsDistinctPoints) {
  auto gen = Xoshiro256pp::from_seed(1);
  std::vector<std::uint32_t> out;
  // n = 5, self 0, reject {1, 2}: two admissible points (3 and 4).
  sample_excluding(10, 5, column({1, 2}), 0, gen, out);
  EXPECT_EQ(std::set<std::uint32_t>(out.begin(), out.end()), (std::set<std::uint32_t>{3, 4}));
  // self listed in reject does not count twice: n = 5, reject {0, 1}, self 0 leaves 2, 3, 4.
  sample_excluding(10, 5, column({0, 1}), 0, gen, out);
  EXPECT_EQ(out.size(), 3u);
  // nothing admissible: no draw at all
  const auto before = gen.state();
  sample_excluding(10, 3, column({1, 2}), 0, gen, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(gen.state(), before);
}

TEST(PickSecondNearest, SecondOfSixAndTiesInDrawOrder) {
  // Points on a line at 0, 5, 1, 3, 2, 4, 6: the candidates' distances from point 0 are their values.
  Matrix x(7, 1, {0, 5, 1, 3, 2, 4, 6});
  std::uint32_t row[2];
  pick_second_nearest(x, 0, {1, 2, 3, 4, 5, 6}, row);
  EXPECT_EQ(row[0], 0u);
  EXPECT_EQ(row[1], 4u);  // value 2, after value 1 (point 2)
  // Duplicates of point 0 at distance 0: the one drawn second among them wins.
  Matrix dup(7, 1, {0, 0, 9, 0, 8, 7, 6});
  pick_second_nearest(dup, 0, {2, 3, 4, 1, 5, 6}, row);
  EXPECT_EQ(row[1], 1u);
}

TEST(PickSecondNearest, FewerThanSixCandidates) {
  Matrix x(7, 1, {0, 5, 1, 3, 2, 4, 6});
  std::uint32_t row[2];
  pick_second_nearest(x, 0, {1, 2, 3, 4, 5}, row);  // one padding slot at 0.0 comes first
  EXPECT_EQ(row[1], 2u);                             // the nearest candidate
  pick_second_nearest(x, 3, {1, 2, 4}, row);
  EXPECT_EQ(row[1], 0u);  // padding slots everywhere in front: point 0
}

// Six slots hold the candidates: a seventh is refused in every build, before the row is written.
TEST(PickSecondNearest, MoreThanSixCandidatesFailAndWriteNothing) {
  Matrix x(8, 1, {0, 5, 1, 3, 2, 4, 6, 7});
  std::uint32_t row[2] = {77, 77};
  EXPECT_EQ(failure_of([&] { pick_second_nearest(x, 0, {1, 2, 3, 4, 5, 6, 7}, row); }),
            "index out of bounds: the len is 6 but the index is 6");
  EXPECT_EQ(row[0], 77u);
  EXPECT_EQ(row[1], 77u);
  pick_second_nearest(x, 0, {1, 2, 3, 4, 5, 6}, row);  // six are still taken
  EXPECT_EQ(row[0], 0u);
  EXPECT_EQ(row[1], 4u);
}

TEST(SamplingPasses, SeedMakesThemReproducibleAndSameStartForBothPasses) {
  const std::size_t n = 300, k = 10, n_mn = 5, n_fp = 20;
  const auto x = random_matrix(n, 4, 3);
  auto found = find_pairs(x, k, n_mn, n_fp, 42, 8000).value();
  auto again = find_pairs(x, k, n_mn, n_fp, 42, 8000).value();
  for (auto [a, b] : {std::pair{&found.neighbor_pairs, &again.neighbor_pairs},
                      std::pair{&found.mn_pairs, &again.mn_pairs}, std::pair{&found.fp_pairs, &again.fp_pairs}}) {
    ASSERT_EQ(a->rows(), b->rows());
    EXPECT_TRUE(std::equal(a->data(), a->data() + 2 * a->rows(), b->data()));
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::set<std::uint32_t> neighbours, far, mid;
    for (std::size_t r = 0; r < k; ++r) neighbours.insert(found.neighbor_pairs(i * k + r, 1));
    for (std::size_t r = 0; r < n_fp; ++r) {
      EXPECT_EQ(found.fp_pairs(i * n_fp + r, 0), i);
      const auto j = found.fp_pairs(i * n_fp + r, 1);
      EXPECT_NE(j, i);
      EXPECT_EQ(neighbours.count(j), 0u);
      far.insert(j);
    }
    EXPECT_EQ(far.size(), n_fp);
    for (std::size_t r = 0; r < n_mn; ++r) {
      EXPECT_EQ(found.mn_pairs(i * n_mn + r, 0), i);
      mid.insert(found.mn_pairs(i * n_mn + r, 1));
    }
    EXPECT_EQ(mid.size(), n_mn);
    EXPECT_EQ(mid.count(static_cast<std::uint32_t>(i)), 0u);
    // The first far draw of point i is the first draw of its mid-near pass (both seeded 42 + i).
    auto gen = row_generator(42, i);
    std::uint32_t first;
    do first = uniform_index(gen, static_cast<std::uint32_t>(n));
    while (first == i || neighbours.count(first));
    EXPECT_EQ(found.fp_pairs(i * n_fp, 1), first);
  }
}

TEST(SamplingPasses, FarBlockKeepsZerosBeyondWhatCanBeDrawn) {
  // 6 points, k = 3 neighbours each: 2 admissible far partners per point, 4 rows asked for.
  const auto x = random_matrix(6, 2, 5);
  auto pairs = find_pairs(x, 3, 1, 4, 1, 8000).value();
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NE(pairs.fp_pairs(i * 4, 1), i);
    EXPECT_NE(pairs.fp_pairs(i * 4 + 1, 1), i);
    for (std::size_t r = 2; r < 4; ++r) {
      EXPECT_EQ(pairs.fp_pairs(i * 4 + r, 0), 0u);
      EXPECT_EQ(pairs.fp_pairs(i * 4 + r, 1), 0u);
    }
  }
}

TEST(SampleAdditionalPairs, RefusesZeroBlocksAndForeignIndices) {
  const auto x = random_matrix(5, 2, 1);
  PairMatrix given = ring_pairs(5);
  EXPECT_NO_THROW(sample_additional_pairs(x, 1, 1, 2, given, 3));
  EXPECT_STREQ(failure_of([&] { sample_additional_pairs(x, 1, 0, 2, given, 3); }).c_str(), "Chunk size must be nonzero.");
  given(2, 1) = 5;
  EXPECT_THROW(sample_additional_pairs(x, 1, 1, 2, given, 3), Failure);
}

TEST(FindPairs, TwoPoints) {
  Matrix x(2, 1, {0.0f, 0.5f});
  const auto knn = exact_knn(x, 1);
  EXPECT_EQ(point_scales(knn), (std::vector<float>{0.5f, 0.5f}));
  auto pairs = find_pairs(x, 1, 1, 2, 42, 8000).value();
  EXPECT_EQ(pairs.neighbor_pairs(0, 1), 1u);
  EXPECT_EQ(pairs.neighbor_pairs(1, 0), 1u);
  EXPECT_EQ(pairs.neighbor_pairs(1, 1), 0u);
}

TEST(FindPairs, ScalesUseTheFourthToSixthCandidates) {
  // One dimension, points 0..29: point 0's candidates are 1..29 at distances 1..29, its scale
  // the mean of 4, 5 and 6.
  std::vector<float> v(30);
  for (int i = 0; i < 30; ++i) v[i] = static_cast<float>(i);
  const auto knn = exact_knn(Matrix(30, 1, v), 29);
  EXPECT_EQ(point_scales(knn)[0], 5.0f);
  // fewer candidates: the last available columns (two candidates: column 1)
  const auto few = exact_knn(Matrix(3, 1, {0.0f, 1.0f, 3.0f}), 2);
  EXPECT_EQ(point_scales(few), (std::vector<float>{3.0f, 2.0f, 3.0f}));
  // duplicates at the 4th to 6th places: 1e-10
  const auto dups = exact_knn(Matrix(8, 1, {0, 0, 0, 0, 0, 0, 0, 5}), 7);
  EXPECT_EQ(point_scales(dups)[0], 1e-10f);
}

TEST(FindPairs, NeighboursFollowTheScaledDistance) {
  // Every pair of points when n_neighbors exceeds n - 1; each row's partners are all other points.
  const auto x = random_matrix(12, 3, 2);
  auto pairs = find_pairs(x, 50, 2, 4, 42, 8000).value();
  ASSERT_EQ(pairs.neighbor_pairs.rows(), 12u * 11u);
  const auto knn = exact_knn(x, 11);
  const auto sigma = point_scales(knn);
  for (std::size_t i = 0; i < 12; ++i) {
    float previous = -1.0f;
    std::set<std::uint32_t> partners;
    for (std::size_t r = 0; r < 11; ++r) {
      const auto j = pairs.neighbor_pairs(i * 11 + r, 1);
      partners.insert(j);
      const float d = [&] {
        for (std::size_t c = 0; c < 11; ++c) {
          if (knn.index(i, c) == j) return knn.distance(i, c);
        }
        return -1.0f;
      }();
      const float scaled = (d * d) / (sigma[i] * sigma[j]);
      EXPECT_GE(scaled, previous);
      previous = scaled;
    }
    EXPECT_EQ(partners.size(), 11u);
  }
}

}  // namespace
}  // namespace faskel::layout
