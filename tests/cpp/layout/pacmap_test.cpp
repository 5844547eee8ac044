/*
 * Tests the embedding fit from its counting and weighting helpers through to whole runs. The runs
 * cover the error messages and the order they are checked in, snapshots and repeatability,
 * invariance under shifting and power-of-two scaling, cluster separation, other pair sources and
 * starting layouts, strided input, and the two-dimensional wrapper. Every fit starts from the
 * helpers below: `seeded` fixes the sampling seed and the random start at 42. `fit_error` returns
 * the error text and `fit` returns the result, recording a non-fatal test failure when the fit
 * fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/failure.h"
#include "layout/pacmap.h"
#include "layout/test_data.h"
#include "layout/two_dim_embedding.h"
#include "layout/vector_index.h"

namespace faskel::layout {
namespace {

// The default phases sum to 100 + 100 + 250 = 450 iterations, which is why the last snapshot below
// asks for iteration 450.
EmbeddingConfig seeded(std::array<std::uint64_t, 3> phases = {100, 100, 250}) {
  EmbeddingConfig config;
  config.sampling_seed = 42;
  config.initial_layout = RandomLayout{42};
  config.phase_iterations = phases;
  return config;
}

// Success maps to the fixed text "no error", so every check can compare strings, and a test can
// assert that some error occurred without naming it.
std::string fit_error(const Matrix& x, EmbeddingConfig config) {
  auto result = fit_embedding(DataView::of(x), std::move(config));
  if (!result) return result.error().message();
  return "no error";
}

EmbeddingResult fit(const Matrix& x, EmbeddingConfig config) {
  auto result = fit_embedding(DataView::of(x), std::move(config));
  if (!result) ADD_FAILURE() << result.error().message();
  return std::move(result.value());
}

TEST(Counts, NeighbourFormulaAndFactors) {
  const std::pair<std::uint64_t, std::uint64_t> neighbours[] = {
      {2, 10}, {10000, 10}, {10001, 10}, {20000, 15}, {50000, 20}, {100000, 25}, {1000000, 40}};
  // The expected counts stay at 10 through 10000 rows and then grow with n: 15 at 20000, 20 at
  // 50000, 25 at 100000 and 40 at a million.
  for (auto [n, k] : neighbours) EXPECT_EQ(default_neighbor_count(n), k) << n;
  // Each entry is (k, count at factor 0.5, count at factor 2). The entries show halves rounding
  // up: 0.5 × 3 = 1.5 gives 2, and 0.5 × 25 = 12.5 gives 13.
  const std::array<std::uint64_t, 3> factors[] = {{1, 1, 2}, {3, 2, 6}, {5, 3, 10}, {10, 5, 20}, {25, 13, 50}};
  for (auto [k, mn, fp] : factors) {
    EXPECT_EQ(scaled_count(0.5f, k), mn) << k;
    EXPECT_EQ(scaled_count(2.0f, k), fp) << k;
  }
  // Negative and NaN factors give zero, while a product beyond the 64-bit range saturates at
  // UINT64_MAX.
  EXPECT_EQ(scaled_count(-1.0f, 3), 0u);
  EXPECT_EQ(scaled_count(NAN, 3), 0u);
  EXPECT_EQ(scaled_count(1e30f, 1), UINT64_MAX);
}

TEST(Schedule, ThreePhases) {
  // The first phase moves mid_near linearly from 1000 towards 3. At step 1 it is 1000·0.99 +
  // 3·0.01 = 990.03, at 50 it is 501.5, and at 99 it is 10 + 2.97 = 12.97.
  auto w = phase_weights(0, 100, 100);
  EXPECT_EQ(w.mid_near, 1000.0f);
  EXPECT_EQ(w.neighbor, 2.0f);
  EXPECT_EQ(w.far, 1.0f);
  EXPECT_NEAR(phase_weights(1, 100, 100).mid_near, 990.03f, 1e-3f);
  EXPECT_EQ(phase_weights(50, 100, 100).mid_near, 501.5f);
  EXPECT_NEAR(phase_weights(99, 100, 100).mid_near, 12.96999f, 1e-4f);
  // The second phase starts at iteration 100 and holds mid_near and neighbor at 3.
  w = phase_weights(100, 100, 100);
  EXPECT_EQ(w.mid_near, 3.0f);
  EXPECT_EQ(w.neighbor, 3.0f);
  // The third phase starts at 100 + 100 = 200: mid-near pairs drop out and the neighbor weight
  // falls to 1.
  w = phase_weights(200, 100, 100);
  EXPECT_EQ(w.mid_near, 0.0f);
  EXPECT_EQ(w.neighbor, 1.0f);
  EXPECT_EQ(w.far, 1.0f);
  EXPECT_EQ(phase_weights(0, 0, 5).mid_near, 3.0f);  // a zero first phase never divides
}

TEST(FitEmbedding, FailuresInTheirOrder) {
  EXPECT_EQ(fit_error(Matrix(1, 3), seeded()), "Sample size must be larger than one");
  // An empty matrix fails the sample-size check first, not the min/max check, which fixes the
  // order of these checks.
  EXPECT_EQ(fit_error(Matrix(0, 0), seeded()), "Sample size must be larger than one");
  // Three rows pass the size check, but with no columns there is no min or max.
  EXPECT_EQ(fit_error(Matrix(3, 0), seeded()), "Failed to compute min or max of X: the array is empty");
  // All-equal values leave max − min at zero.
  EXPECT_EQ(fit_error(Matrix(3, 2), seeded()), "The range of X is zero (max - min = 0), cannot normalize");
  auto config = seeded();
  config.n_neighbors_override = 0;
  EXPECT_EQ(fit_error(random_matrix(5, 2, 1), std::move(config)), "The number of nearest neighbors can't be less than 1");
  config = seeded();
  config.fp_factor = 0.0f;
  // The 1000 neighbours on 5 rows pass the neighbour check, so with fp_factor 0 the run reaches
  // the far-point count and fails there.
  config.n_neighbors_override = 1000;
  EXPECT_EQ(fit_error(random_matrix(5, 2, 1), std::move(config)), "The number of far points can't be less than 1");
  // The range check comes before the counts.
  config = seeded();
  config.n_neighbors_override = 0;
  EXPECT_EQ(fit_error(Matrix(3, 2), std::move(config)), "The range of X is zero (max - min = 0), cannot normalize");
}

TEST(FitEmbedding, ProvidedNeighbourPairsOfTheWrongShape) {
  auto config = seeded({0, 0, 0});
  config.n_neighbors_override = 1;
  // The expected shape is n × n_neighbors = 20 × 1 rows of two columns; 19 rows are refused.
  config.pair_source = ProvidedNeighborPairs{PairMatrix(19)};
  EXPECT_EQ(fit_error(random_matrix(20, 2, 1), std::move(config)),
            "Invalid shape for nearest neighbor pairs. Expected [20, 2], got [19, 2]");
  config = seeded({0, 0, 0});
  config.n_neighbors_override = 1;
  config.pair_source = ProvidedNeighborPairs{PairMatrix(20, 3)};
  EXPECT_EQ(fit_error(random_matrix(20, 2, 1), std::move(config)),
            "Invalid shape for nearest neighbor pairs. Expected [20, 2], got [20, 3]");
}

TEST(FitEmbedding, ErrorTextsOfTheOtherKinds) {
  // These kinds are hard to reach through a fit, so only their message texts are checked.
  EXPECT_EQ(PacmapError::of(PacmapError::Kind::kEmptyMeanAxis).message(),
            "Failed to calculate mean axis: the array is empty");
  EXPECT_EQ(PacmapError::normal_parameters(PacmapError::NormalParameter::kMean).message(),
            "mean < 0 or NaN in log-normal distribution");
  EXPECT_EQ(PacmapError::normal_parameters(PacmapError::NormalParameter::kDeviation).message(),
            "variation parameter is non-finite in (log)normal distribution");
  EXPECT_EQ(PacmapError::of(PacmapError::Kind::kPcaNotInitialized).message(),
            "Unable to perform PCA; transform not initialized");
  EXPECT_EQ(PacmapError::pca_failure("bad axes").message(), "bad axes");
  EXPECT_EQ(PacmapError::index_failure({IndexFailure::Step::kReserve, "full"}).message(),
            "failed to reserve space for vectors: full");
  auto config = seeded();
  // A given starting layout with no rows surfaces as the mean-axis error.
  config.initial_layout = GivenLayout{Matrix(0, 2)};
  EXPECT_EQ(fit_error(random_matrix(20, 2, 1), std::move(config)), "Failed to calculate mean axis: the array is empty");
}

TEST(FitEmbedding, IndexFailureEndsTheRun) {
  // The index path from 100 rows on: a search that fails is the run's index failure.
  plant_index_fault(IndexOperation::kSearch, false, 50);
  auto config = seeded();
  // With the limit at 100, the 200 rows take the index path for the neighbour search, where the
  // planted fault fires.
  config.exact_knn_limit = 100;
  const std::string text = fit_error(random_matrix(200, 3, 4), std::move(config));
  // The fault is cleared before the check, so a failed expectation cannot leave it planted for
  // later tests.
  clear_index_fault();
  EXPECT_EQ(text, "failed to search for nearest neighbors: planted failure");
}

TEST(FitEmbedding, NoIterationsGiveTheStartingLayout) {
  const auto result = fit(random_matrix(30, 3, 2), seeded({0, 0, 0}));
  // With zero iterations the layout is the seed-42 normal draws as drawn, with nothing rescaled.
  EXPECT_NEAR(result.layout(0, 0), kSeed42Normals[0], 1e-7f);
  EXPECT_NEAR(result.layout(0, 1), kSeed42Normals[1], 1e-7f);
  EXPECT_FALSE(result.snapshots.has_value());
}

TEST(FitEmbedding, SnapshotsAndDeterminism) {
  const auto x = random_matrix(40, 5, 3);
  auto config = seeded();
  // Each snapshot holds 40 rows × 2 = 80 floats. Slot 0 matches the untouched start, slot 1 the
  // layout after the first phase, and slot 2 the final layout.
  config.snapshot_iterations = std::vector<std::uint64_t>{0, 100, 450};
  const auto result = fit(x, std::move(config));
  const auto& s = *result.snapshots;
  ASSERT_EQ(s.slots, 3u);
  const auto start = fit(x, seeded({0, 0, 0}));
  const auto after100 = fit(x, seeded({100, 0, 0}));
  EXPECT_EQ(0, std::memcmp(s.slot(0), start.layout.data(), 80 * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(s.slot(1), after100.layout.data(), 80 * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(s.slot(2), result.layout.data(), 80 * sizeof(float)));
  // The same run again gives the same bits.
  const auto again = fit(x, seeded());
  EXPECT_EQ(0, std::memcmp(again.layout.data(), result.layout.data(), 80 * sizeof(float)));

  config = seeded({100, 0, 0});
  // A repeated iteration fills only the first slot, so the second slot stays all zeros.
  config.snapshot_iterations = std::vector<std::uint64_t>{100, 100};
  const auto twice = fit(x, std::move(config));
  const auto& t = *twice.snapshots;
  EXPECT_EQ(0, std::memcmp(t.slot(0), after100.layout.data(), 80 * sizeof(float)));
  for (std::size_t e = 0; e < 80; ++e) EXPECT_EQ(t.slot(1)[e], 0.0f);
}

TEST(FitEmbedding, NormalisationIgnoresShiftAndScale) {
  // Data shifted and scaled as a whole by powers of two normalise to the same bits.
  const auto x = random_matrix(50, 4, 5);
  Matrix moved(50, 4);
  // The 50 × 4 = 200 values are all scaled by 4 and shifted by 64; the layout has 100 floats.
  for (std::size_t e = 0; e < 200; ++e) moved.data()[e] = x.data()[e] * 4.0f + 64.0f;
  const auto a = fit(x, seeded({10, 10, 10}));
  const auto b = fit(moved, seeded({10, 10, 10}));
  for (std::size_t e = 0; e < 100; ++e) EXPECT_NEAR(a.layout.data()[e], b.layout.data()[e], 1e-4f);
}

TEST(FitEmbedding, LayoutsKeepTheirBitsUnderScalingUpToTheTopOfTheRange) {
  // Scaling by a power of two changes no bit of the layout, also where the range hi − lo of the
  // normalisation overflows: at the largest scales below, the extremes lie beyond 2^127 on both
  // sides.
  const auto x = random_matrix(60, 4, 6);
  // Starting both at zero keeps zero inside [lo, hi], so `-lo` is never negative.
  float lo = 0.0f, hi = 0.0f;
  for (std::size_t e = 0; e < 240; ++e) {
    lo = std::min(lo, x.data()[e]);
    hi = std::max(hi, x.data()[e]);
  }
  int top = 0;
  while (std::ldexp(static_cast<double>(std::max(hi, -lo)), top + 1) <= std::numeric_limits<float>::max()) ++top;
  // This guarantees that at scale `top` the range hi − lo itself overflows float, so the overflow
  // case really runs.
  ASSERT_GT(std::ldexp(static_cast<double>(hi) - lo, top), std::numeric_limits<float>::max());
  const auto base = fit(x, seeded({10, 10, 10}));
  for (int k : {1, 64, top - 1, top}) {
    Matrix scaled(60, 4);
    for (std::size_t e = 0; e < 240; ++e) scaled.data()[e] = std::ldexp(x.data()[e], k);
    const auto got = fit(scaled, seeded({10, 10, 10}));
    EXPECT_EQ(0, std::memcmp(got.layout.data(), base.layout.data(), 120 * sizeof(float))) << k;
  }
}

TEST(FitEmbedding, LayoutSeparatesClusters) {
  // Two far-apart clusters stay apart in the layout: every point is nearer its own cluster's mean.
  std::mt19937 rng(8);
  std::normal_distribution<float> g;
  Matrix x(120, 6);
  for (std::size_t i = 0; i < 120; ++i) {
    // The second 60 rows are shifted by 20 in each of the 6 dimensions.
    for (std::size_t j = 0; j < 6; ++j) x.row(i)[j] = g(rng) + (i < 60 ? 0.0f : 20.0f);
  }
  // The separation is checked from both a random start and a PCA start.
  for (auto config : {seeded(), [] {
                        auto c = seeded();
                        c.initial_layout = PcaLayout{};
                        return c;
                      }()}) {
    const auto y = fit(x, std::move(config)).layout;
    float mean[2][2] = {};
    for (std::size_t i = 0; i < 120; ++i) {
      for (std::size_t c = 0; c < 2; ++c) mean[i / 60][c] += y(i, c) / 60.0f;
    }
    for (std::size_t i = 0; i < 120; ++i) {
      const float own = std::hypot(y(i, 0) - mean[i / 60][0], y(i, 1) - mean[i / 60][1]);
      const float other = std::hypot(y(i, 0) - mean[1 - i / 60][0], y(i, 1) - mean[1 - i / 60][1]);
      EXPECT_LT(own, other) << i;
    }
  }
}

TEST(FitEmbedding, OtherPairSourcesAndLayouts) {
  const auto x = random_matrix(20, 3, 9);
  auto config = seeded({5, 5, 5});
  config.n_neighbors_override = 1;
  // With one neighbour per point, the 20 ring pairs match the expected 20 × 1 shape.
  const PairMatrix ring = ring_pairs(20);
  config.pair_source = ProvidedNeighborPairs{ring};
  EXPECT_EQ(fit(x, std::move(config)).layout.rows(), 20u);

  config = seeded({5, 5, 5});
  // The blocks are neighbor, mid-near and far; an empty far block is accepted.
  config.pair_source = AllProvidedPairs{ring, ring, PairMatrix(0)};
  Matrix given(20, 2);
  for (std::size_t e = 0; e < 40; ++e) given.data()[e] = static_cast<float>(e % 7);
  config.initial_layout = GivenLayout{given};
  EXPECT_EQ(fit(x, std::move(config)).layout.rows(), 20u);

  config = seeded({5, 5, 5});
  PairMatrix foreign(1);
  // Index 20 is outside the 20 rows. It throws Failure instead of returning an error.
  foreign(0, 1) = 20;
  config.pair_source = AllProvidedPairs{foreign, PairMatrix(0), PairMatrix(0)};
  EXPECT_THROW(fit_embedding(DataView::of(x), std::move(config)), Failure);

  // Wide data take the randomized PCA path for a PCA layout.
  const auto wide = random_matrix(30, 120, 10);
  config = seeded({5, 5, 5});
  config.initial_layout = PcaLayout{};
  EXPECT_EQ(fit(wide, std::move(config)).layout.cols(), 2u);
  config = seeded();
  config.initial_layout = PcaLayout{};
  // Four components cannot come from three columns; only the presence of some error is checked.
  config.embedding_dims = 4;
  EXPECT_NE(fit_error(random_matrix(10, 3, 1), std::move(config)), "no error");  // more components than columns
}

TEST(FitEmbedding, StridedInput) {
  // A column-major view of the same values gives the same layout as the row-major matrix.
  const auto x = random_matrix(25, 3, 12);
  std::vector<float> column_major(75);
  for (std::size_t i = 0; i < 25; ++i) {
    for (std::size_t j = 0; j < 3; ++j) column_major[j * 25 + i] = x(i, j);
  }
  // The strides put element (i, j) at i·1 + j·25, matching the column-major fill above.
  const DataView view{column_major.data(), 25, 3, 1, 25};
  auto a = fit(x, seeded({20, 20, 20}));
  auto b = fit_embedding(view, seeded({20, 20, 20})).value();
  // The layout has 25 × 2 = 50 floats, compared bit for bit.
  EXPECT_EQ(0, std::memcmp(a.layout.data(), b.layout.data(), 50 * sizeof(float)));
}

TEST(TwoDimEmbeddingRecord, RowRuleAndConfiguration) {
  // The first row sets the width: the longer second row is cut to one value, keeping 3.
  auto cut = TwoDimEmbedding::from_rows(rows({{1.0f}, {3.0f, 4.0f}}));
  EXPECT_EQ(cut.embeddings().rows(), 2u);
  EXPECT_EQ(cut.embeddings().cols(), 1u);
  EXPECT_EQ(cut.embeddings()(1, 0), 3.0f);
  // A later row shorter than the first fails with the bounds message.
  EXPECT_STREQ(failure_of([] { TwoDimEmbedding::from_rows(rows({{1.0f, 2.0f}, {3.0f}})); }).c_str(),
               "index out of bounds: the len is 1 but the index is 1");
  // At 13 rows the wrapper overrides the neighbour count to 6; at 14 it leaves the default.
  EXPECT_EQ(TwoDimEmbedding::config_for(13).n_neighbors_override, std::optional<std::uint64_t>(6));
  EXPECT_FALSE(TwoDimEmbedding::config_for(14).n_neighbors_override.has_value());
  // A single row fails inside the fit, and the wrapper adds the "PaCMap error: " prefix to the
  // message.
  auto error = TwoDimEmbedding(Matrix(1, 2)).calculate_2d_embedding();
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message(), "PaCMap error: Sample size must be larger than one");
}

}  // namespace
}  // namespace faskel::layout
