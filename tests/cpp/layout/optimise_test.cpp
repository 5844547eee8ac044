/*
 * Tests the layout optimisation steps: the gradient of the three weighted pair kinds, the Adam
 * update, and the random, given and PCA starting layouts. Gradient tests compare exact float bits,
 * so they pin both the pair formulas and the fixed order in which chunk partials are added. Adam
 * tests trace a first and second step by hand and check that a gradient of the wrong shape throws
 * Failure. Starting-layout tests check seeded reproducibility, standardisation and scaling of a
 * given layout, and that the PCA layout follows the data's main axis.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "layout/adam.h"
#include "core/failure.h"
#include "layout/gradient.h"
#include "layout/starting_layout.h"
#include "layout/test_data.h"

namespace faskel::layout {
namespace {

// The values are read two at a time as (i, j) rows: {0, 1, 2, 3} gives the pairs (0, 1) and (2,
// 3).
PairMatrix pairs_of(std::vector<std::uint32_t> values) {
  const std::size_t rows = values.size() / 2;
  return PairMatrix(rows, 2, std::move(values));
}

// The two points differ by 1 in the first column only, so every gradient below has a zero second
// column.
Matrix two_points() { return Matrix(2, 2, {1.0f, 0.0f, 0.0f, 0.0f}); }

TEST(Gradient, ValuesOfOnePairOfEachKind) {
  const auto y = two_points();
  const PairMatrix none;
  // With d = 1 and dt = 1 + d² = 2, the values match 2·20/(10 + 2)² = 0.2778 for neighbours,
  // −1·2/(1 + 2)² = −0.2222 for far pairs (which push apart), and 1000·20000/(10000 + 2)² =
  // 0.19992 for mid-near pairs.
  const auto nb =
      iteration_gradient(y, pairs_of({0, 1}), none, none, PairWeights{.mid_near = 0.0f, .neighbor = 2.0f, .far = 0.0f});
  EXPECT_EQ(nb(0, 0), 0.27777779f);
  EXPECT_EQ(nb(1, 0), -0.27777779f);
  EXPECT_EQ(nb(0, 1), 0.0f);
  const auto fp =
      iteration_gradient(y, none, none, pairs_of({0, 1}), PairWeights{.mid_near = 0.0f, .neighbor = 0.0f, .far = 1.0f});
  EXPECT_EQ(fp(0, 0), -0.22222222f);
  EXPECT_EQ(fp(1, 0), 0.22222222f);
  const auto mn = iteration_gradient(y, none, pairs_of({0, 1}), none,
                                     PairWeights{.mid_near = 1000.0f, .neighbor = 0.0f, .far = 0.0f});
  EXPECT_EQ(mn(0, 0), 0.19992003f);
}

TEST(Gradient, SelfPairsAndCoincidentPointsAddNothing) {
  const Matrix y(3, 2, {1.0f, 2.0f, 1.0f, 2.0f, 5.0f, 5.0f});
  const PairMatrix none;
  // Pairs (0, 0) and (2, 2) are self pairs, and (0, 1) and the far pair (1, 0) join equal rows, so
  // each difference is 0 and so is its product with the coefficient.
  const auto g = iteration_gradient(y, pairs_of({0, 0, 2, 2, 0, 1}), none, pairs_of({1, 0}),
                                    PairWeights{.mid_near = 1, .neighbor = 1, .far = 1});
  for (std::size_t e = 0; e < 6; ++e) EXPECT_EQ(g.data()[e], 0.0f);
}

TEST(Gradient, ChunksAreSummedApartAndAddedInOrder) {
  // 131073 pairs of one kind: a chunk of 131072 rows and one of 1 row. The reference sums each
  // chunk from zero, pair by pair, then adds the two partials.
  const std::size_t n = 1000, rows = kGradientChunkRows + 1;
  std::mt19937 rng(4);
  std::normal_distribution<float> g;
  Matrix y(n, 2);
  for (std::size_t e = 0; e < 2 * n; ++e) y.data()[e] = g(rng);
  std::uniform_int_distribution<std::uint32_t> pick(0, n - 1);
  std::vector<std::uint32_t> values(2 * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // First indices rise in runs, so many consecutive rows write to the same point.
    values[2 * r] = static_cast<std::uint32_t>(r * n / rows);  // runs of one point, like real pairs
    values[2 * r + 1] = pick(rng);
  }
  const PairMatrix pairs(rows, 2, values), none;
  std::vector<float> first(2 * n, 0.0f), second(2 * n, 0.0f);
  // Each chunk is summed into its own zeroed buffer; the expectation below then fixes the addition
  // order (0 + first) + second, which float rounding makes observable.
  pair_kind_gradient(y, pairs, 0, kGradientChunkRows, 3.0f, 10.0f, 20.0f, false, first.data());
  pair_kind_gradient(y, pairs, kGradientChunkRows, rows, 3.0f, 10.0f, 20.0f, false, second.data());
  const auto got =
      iteration_gradient(y, pairs, none, none, PairWeights{.mid_near = 0.0f, .neighbor = 3.0f, .far = 0.0f});
  for (std::size_t e = 0; e < 2 * n; ++e) EXPECT_EQ(got.data()[e], (0.0f + first[e]) + second[e]) << e;

  // The kernel itself against a plain pair-by-pair sum in memory.
  std::vector<float> plain(2 * n, 0.0f);
  for (std::size_t r = 0; r < kGradientChunkRows; ++r) {
    const auto i = values[2 * r], j = values[2 * r + 1];
    // Self pairs are skipped, as the kernel skips them.
    if (i == j) continue;
    const float d0 = y(i, 0) - y(j, 0), d1 = y(i, 1) - y(j, 1);
    // dt starts at 1 and takes the squares one column at a time, the order needed for bit
    // equality.
    float dt = 1.0f;
    dt += d0 * d0;
    dt += d1 * d1;
    // Weight 3 with the constants 10 and 20 passed to the kernel above.
    const float c = (20.0f / ((10.0f + dt) * (10.0f + dt))) * 3.0f;
    plain[2 * i] += d0 * c;
    plain[2 * j] -= d0 * c;
    plain[2 * i + 1] += d1 * c;
    plain[2 * j + 1] -= d1 * c;
  }
  for (std::size_t e = 0; e < 2 * n; ++e) EXPECT_EQ(first[e], plain[e]) << e;
}

TEST(Gradient, AnyColumnCountAndForeignIndices) {
  const Matrix y(2, 3, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  const PairMatrix none;
  const auto g =
      iteration_gradient(y, pairs_of({0, 1}), none, none, PairWeights{.mid_near = 0.0f, .neighbor = 2.0f, .far = 0.0f});
  EXPECT_EQ(g(0, 0), 0.27777779f);
  EXPECT_EQ(g(1, 0), -0.27777779f);
  // Index 2 is outside the two rows of y.
  EXPECT_THROW(
      iteration_gradient(y, pairs_of({0, 2}), none, none, PairWeights{.mid_near = 1, .neighbor = 1, .far = 1}),
      Failure);
}

TEST(Adam, FirstStep) {
  // About √(1 − 0.999)/(1 − 0.9) = 0.3162 with learning rate 1 at step 0.
  EXPECT_EQ(adam_step_size(0.9f, 0.999f, 1.0f, 0), 0.31622565f);
  Matrix y(1, 4), m(1, 4), v(1, 4);
  const Matrix g(1, 4, {1.0f, -2.0f, 0.5f, 0.0f});
  apply_adam_step(y, g, m, v, 0.9f, 0.999f, 1.0f, 0);
  // m = 0.1·g and v ≈ 0.001·g², so each element moves by almost exactly −sign(g).
  EXPECT_EQ(m(0, 0), 0.100000024f);
  EXPECT_EQ(v(0, 0), 0.0009999871f);
  EXPECT_EQ(y(0, 0), -0.99999684f);
  EXPECT_EQ(y(0, 1), 0.99999845f);
  EXPECT_EQ(y(0, 2), -0.9999936f);
  EXPECT_EQ(y(0, 3), 0.0f);  // 0 / epsilon
  // A zero gradient after a non-zero one keeps moving the element.
  const Matrix zero(1, 4);
  const float before = y(0, 0);
  // m still holds 0.09 from the first step, so a zero gradient keeps moving the element downwards.
  apply_adam_step(y, zero, m, v, 0.9f, 0.999f, 1.0f, 1);
  EXPECT_LT(y(0, 0), before);
  EXPECT_THROW(apply_adam_step(y, Matrix(2, 2), m, v, 0.9f, 0.999f, 1.0f, 2), Failure);
}

TEST(StartingLayout, RandomLayoutOfSeed42) {
  const Matrix unused;
  auto two = make_starting_layout(RandomLayout{42}, 4, 2, unused, nullptr).value();
  for (std::size_t e = 0; e < 8; ++e) EXPECT_NEAR(two.data()[e], kSeed42Normals[e], 1e-7f) << e;
  auto one = make_starting_layout(RandomLayout{42}, 8, 1, unused, nullptr).value();
  // Four rows of two and eight rows of one take the same eight normals in row order.
  EXPECT_EQ(0, std::memcmp(one.data(), two.data(), 8 * sizeof(float)));
  auto unseeded = make_starting_layout(RandomLayout{}, 4, 2, unused, nullptr).value();
  EXPECT_NE(0, std::memcmp(unseeded.data(), two.data(), 8 * sizeof(float)));
}

TEST(StartingLayout, GivenLayoutIsStandardised) {
  const Matrix unused;
  auto y = make_starting_layout(GivenLayout{Matrix(3, 1, {1.0f, 2.0f, 3.0f})}, 3, 1, unused, nullptr).value();
  // 1, 2, 3 have mean 2 and standard deviation √(2/3), giving ±1.2247, scaled by 1e-4.
  EXPECT_NEAR(y(0, 0), -1.2247e-4f, 1e-8f);
  EXPECT_EQ(y(1, 0), 0.0f);
  EXPECT_NEAR(y(2, 0), 1.2247e-4f, 1e-8f);
  // A given layout with no rows fails with kEmptyMeanAxis rather than dividing by zero rows.
  auto empty = make_starting_layout(GivenLayout{Matrix(0, 2)}, 3, 2, unused, nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), PacmapError::Kind::kEmptyMeanAxis);
}

TEST(StartingLayout, PcaLayoutFollowsTheMainAxis) {
  // Points spread along (1, 1, 0) with a little noise off it: the first component is that axis.
  std::mt19937 rng(6);
  std::normal_distribution<float> g;
  const std::size_t n = 200;
  Matrix x(n, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = g(rng);
    x.row(i)[0] = t + 0.01f * g(rng);
    x.row(i)[1] = t + 0.01f * g(rng);
    x.row(i)[2] = 0.1f * g(rng);
  }
  auto pca = Pca::fit(x, 2).value();
  auto y = make_starting_layout(PcaLayout{}, n, 2, x, &pca).value();
  for (std::size_t i = 0; i < n; ++i) {
    // The projection onto (1, 1, 0)/√2, scaled by 0.01, within a tolerance that absorbs the noise.
    EXPECT_NEAR(y(i, 0), 0.01f * (x(i, 0) + x(i, 1)) / std::sqrt(2.0f), 2e-3f);
  }
  // Four components are asked of three columns.
  const auto refused = Pca::fit(x, 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PacmapError::Kind::kPcaFailure);
  // The randomized projection agrees with the exact one up to sign on the leading axis.
  auto gen = Xoshiro256pp::from_seed(1);
  auto projected = randomized_pca_projection(x, 2, gen).value();
  const auto exact = pca.transform(x).value();
  // Absolute values are compared because a component's sign is arbitrary.
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(std::abs(projected(i, 0)), std::abs(exact(i, 0)), 1e-3f);
}

}  // namespace
}  // namespace faskel::layout
