#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "selection/distance_sketch.h"
#include "selection/diversifying_strategy.h"

namespace faskel::selection {
namespace {

// Rows that make bounds hard: scales from 1e-30 to 1e18, exact and near duplicates, zero rows,
// rows with a NaN or an infinity, a row whose half norm overflows.
RowList hostile_rows(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  const float scales[] = {1.0f, 1e-30f, 1e-3f, 3.0f, 1e18f};
  RowList rows;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t kind = rng() % 12;
    const float scale = scales[rng() % 5];
    for (std::size_t j = 0; j < d; ++j) {
      float v = g(rng) * scale;
      if (kind == 0 && i > 0) v = rows.values[rows.offsets[i - 1] + j];                          // duplicate
      if (kind == 1 && i > 0) v = std::nextafter(rows.values[rows.offsets[i - 1] + j], 1e30f);  // near duplicate
      if (kind == 2) v = 0.0f;
      if (kind == 3 && j == d / 2) v = std::numeric_limits<float>::quiet_NaN();
      if (kind == 4 && j == 1) v = -std::numeric_limits<float>::infinity();
      if (kind == 5) v = 3e19f;  // half norm beyond float range
      rows.values.push_back(v);
    }
    rows.end_row();
  }
  return rows;
}

TEST(DistanceSketch, BoundsNeverExceedTheComputedDistance) {
  RowList rows = hostile_rows(600, 77, 1);
  const DistanceCalculator calc(std::move(rows));
  const DistanceSketch sketch(calc);
  std::vector<double> bound(calc.rows());
  std::size_t tight = 0;
  for (std::size_t a = 0; a < calc.rows(); ++a) {
    if (!sketch.usable(a)) continue;
    sketch.lower_bounds(calc, a, 0, calc.rows(), bound.data());
    const auto dist = calc.calculate_distances_parallel(a);
    for (std::size_t i = 0; i < calc.rows(); ++i) {
      ASSERT_FALSE(bound[i] > dist[i]) << a << " " << i << ": " << bound[i] << " > " << dist[i];
      tight += bound[i] > 0.9 * dist[i];
    }
  }
  EXPECT_GT(tight, calc.rows() * calc.rows() / 10);  // and the bounds are of use
}

// The strategy with its sketch keeps exactly the minima of the full computation.
TEST(DistanceSketch, PrunedUpdatesGiveTheMinimaOfFullPasses) {
  const std::size_t n = 6000, d = 40;
  ASSERT_TRUE(DistanceSketch::worthwhile(n, d));
  RowList rows = hostile_rows(n, d, 2);
  RowList copy = rows;
  DiversifyingStrategy strategy(std::move(rows), 1.0f, std::nullopt);
  const DistanceCalculator plain(std::move(copy));
  std::vector<float> minima(n, kInitialMinDistance);
  std::mt19937 rng(3);
  for (int k = 0; k < 120; ++k) {
    const std::uint64_t s = k % 17 == 5 ? 7 : rng() % n;  // repeats too
    strategy.update_on_select(s);
    const float own = minima[s];
    const auto dist = plain.calculate_distances_parallel(s);
    for (std::size_t i = 0; i < n; ++i) {
      if (minima[i] > dist[i]) minima[i] = dist[i];
    }
    minima[s] = own;
    ASSERT_EQ(0, std::memcmp(minima.data(), strategy.min_distances().data(), n * sizeof(float))) << k;
  }
}

}  // namespace
}  // namespace faskel::selection
