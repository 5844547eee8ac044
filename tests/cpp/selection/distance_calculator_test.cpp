#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "selection/distance_calculator.h"
#include "selection/score_maps.h"
#include "test_support.h"
#include "core/vector_lanes.h"

namespace faskel::selection {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

DistanceCalculator calculator(const std::vector<std::vector<float>>& r) { return DistanceCalculator(rows(r)); }

TEST(DistanceCalculator, MatchesHalfSquaredDistanceOnAllThreePaths) {
  // d = 37 and 3000 rows: a tail after the eight lanes, and more than one task of the pool.
  const auto rows = random_rows(3000, 37, 1);
  const DistanceCalculator calc = calculator(rows);
  for (std::uint64_t a : {0u, 1234u, 2999u}) {
    const auto serial = calc.calculate_distances(a);
    const auto parallel = calc.calculate_distances_parallel(a);
    const auto outside = calc.calculate_distances_to_vector(rows[a]);
    ASSERT_EQ(serial.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      double exact = 0;
      for (std::size_t j = 0; j < 37; ++j) exact += 0.5 * std::pow(double(rows[i][j]) - rows[a][j], 2);
      const double tol = 1e-4 * (1 + exact);
      EXPECT_NEAR(serial[i], exact, tol);
      EXPECT_NEAR(parallel[i], exact, tol);
      EXPECT_NEAR(outside[i], exact, tol);
      EXPECT_GE(parallel[i], 0.0f);
    }
    EXPECT_EQ(parallel[a], 0.0f);
  }
}

TEST(DistanceCalculator, ParallelPathDoesNotDependOnScheduling) {
  const DistanceCalculator calc = calculator(random_rows(20000, 16, 2));
  const auto first = calc.calculate_distances_parallel(17);
  for (int repeat = 0; repeat < 3; ++repeat) EXPECT_EQ(first, calc.calculate_distances_parallel(17));
  std::vector<float> serial(calc.rows());
  calc.distances_from_row(17, 0, calc.rows(), serial.data());
  EXPECT_EQ(first, serial);
}

TEST(DistanceCalculator, DegenerateShapes) {
  const DistanceCalculator empty = calculator({});
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_EQ(empty.cols(), 0u);
  EXPECT_TRUE(empty.half_norms().empty());
  EXPECT_THROW(empty.calculate_distances(0), Failure);
  EXPECT_THROW(empty.calculate_distances_parallel(0), Failure);

  const DistanceCalculator zero_width = calculator({{}, {}, {}});
  EXPECT_EQ(zero_width.half_norms(), std::vector<float>(3, 0.0f));
  EXPECT_EQ(zero_width.calculate_distances(1), std::vector<float>(3, 0.0f));
  EXPECT_EQ(zero_width.calculate_distances_parallel(2), std::vector<float>(3, 0.0f));
  EXPECT_EQ(zero_width.calculate_distances_to_vector({}), std::vector<float>(3, 0.0f));
}

TEST(DistanceCalculator, FailureTexts) {
  const std::string uneven = failure_of([] { calculator({{1, 2}, {1, 2, 3}, {1}}); });
  EXPECT_EQ(uneven.rfind("unexpected error result: ", 0), 0u) << uneven;
  const DistanceCalculator calc = calculator({{1, 2}, {3, 4}});
  EXPECT_STREQ(failure_of([&] { calc.calculate_distances(2); }).c_str(), "assertion failed: index < dim");
  EXPECT_STREQ(failure_of([&] { calc.calculate_distances_parallel(5); }).c_str(),
               "index out of bounds: the len is 2 but the index is 5");
  const std::string mismatch = failure_of([&] { calc.calculate_distances_to_vector({1, 2, 3}); });
  EXPECT_NE(mismatch.find("not compatible for matrix multiplication"), std::string::npos);
}

TEST(DistanceCalculator, NaNAndIdenticalRowsNeverGiveNegativeOrNaN) {
  const DistanceCalculator calc = calculator({{1, kNaN}, {0.1f, 0.7f}, {0.1f, 0.7f}});
  for (std::uint64_t a = 0; a < 3; ++a) {
    for (const auto& dist : {calc.calculate_distances(a), calc.calculate_distances_parallel(a)}) {
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(std::isnan(dist[i]));
        EXPECT_FALSE(std::signbit(dist[i]));
        if (a == 0 || i == 0) {
          EXPECT_EQ(dist[i], 0.0f) << a << " " << i;
        }
      }
    }
  }
  EXPECT_LT(calc.calculate_distances_parallel(1)[2], 1e-6f);
}

// Rows scaled by 2^k give, on all three paths, the distances of the rows as given times 2^2k, to
// the bit, up to the top of the float range: where the squared norms overflow as well, and +∞,
// never NaN, where the distance itself no longer fits. Ordinary rows are held as given.
TEST(DistanceCalculator, DistancesScaleWithTheRowsUpToTheTopOfTheRange) {
  const std::size_t n = 300, d = 37;
  const auto given = random_rows(n, d, 4);
  float largest = 0.0f;
  for (const auto& r : given) {
    for (float x : r) largest = std::max(largest, std::fabs(x));
  }
  int top = 0;  // the largest k at which the rows stay finite
  while (std::ldexp(static_cast<double>(largest), top + 1) <= std::numeric_limits<float>::max()) ++top;
  const DistanceCalculator base = calculator(given);
  const float inf = std::numeric_limits<float>::infinity();
  for (int k : {1, 30, 58, 59, 60, 61, 62, 64, 80, 100, top}) {
    auto scaled = given;
    for (auto& r : scaled) {
      for (float& x : r) x = std::ldexp(x, k);
    }
    const DistanceCalculator calc = calculator(scaled);
    if (k <= 58) {
      EXPECT_EQ(calc.exponent(), 0) << k;
    }
    for (std::uint64_t a : {0u, 123u, 299u}) {
      const std::vector<float> got[3] = {calc.calculate_distances(a), calc.calculate_distances_parallel(a),
                                         calc.calculate_distances_to_vector(scaled[a])};
      const std::vector<float> expected[3] = {base.calculate_distances(a), base.calculate_distances_parallel(a),
                                              base.calculate_distances_to_vector(given[a])};
      for (int path = 0; path < 3; ++path) {
        for (std::size_t i = 0; i < n; ++i) {
          const double exact = std::ldexp(static_cast<double>(expected[path][i]), 2 * k);
          const float want = exact > std::numeric_limits<float>::max() ? inf : static_cast<float>(exact);
          ASSERT_EQ(bits(got[path][i]), bits(want)) << "k " << k << " path " << path << " a " << a << " i " << i;
        }
      }
    }
  }
}

// Huge rows beside ordinary ones, and a vector from outside beyond the rows' scale: each distance
// is the half squared distance within the rounding of its form, or +∞ where that exceeds the float
// range; none is NaN.
TEST(DistanceCalculator, DistancesOfHugeRowsAreTheirValueOrInfinity) {
  const std::vector<std::vector<float>> given = {{0}, {1}, {2e19f}, {3e19f}, {-3e19f}, {-1e19f}};
  const DistanceCalculator calc = calculator(given);
  const DistanceCalculator small = calculator({{0}, {1}, {-2}});
  auto check = [](float got, double x, const char* what) {
    const double top = std::numeric_limits<float>::max();
    ASSERT_FALSE(std::isnan(got)) << what;
    if (x > top * (1 + 1e-6)) {
      EXPECT_EQ(got, std::numeric_limits<float>::infinity()) << what << " " << x;
    } else {
      EXPECT_NEAR(got, x, 1e-6 * x + 1e-6) << what;
    }
  };
  for (std::uint64_t a = 0; a < given.size(); ++a) {
    const auto serial = calc.calculate_distances(a);
    const auto parallel = calc.calculate_distances_parallel(a);
    const auto outside = calc.calculate_distances_to_vector(given[a]);
    for (std::size_t i = 0; i < given.size(); ++i) {
      const double diff = static_cast<double>(given[i][0]) - given[a][0];
      for (const auto& dist : {serial, parallel, outside}) check(dist[i], 0.5 * diff * diff, "rows");
    }
  }
  for (float u : {2e19f, 3e19f, -1.5e19f, 1e38f}) {
    const auto dist = small.calculate_distances_to_vector({u});
    for (std::size_t i = 0; i < 3; ++i) {
      const double diff = static_cast<double>(u) - (i == 0 ? 0.0 : i == 1 ? 1.0 : -2.0);
      check(dist[i], 0.5 * diff * diff, "outside");
    }
  }
}

TEST(ScoreMaps, ElementWise) {
  const std::vector<float> v = {-1.0f, -0.0f, kNaN, 2.5f};
  const auto clamped = clamp_at_zero(v);
  EXPECT_EQ(clamped, (std::vector<float>{0.0f, 0.0f, 0.0f, 2.5f}));
  for (float x : clamped) EXPECT_FALSE(std::signbit(x));
  // Scores at or below the floor, NaN among them, all give ln(1e-8) · strength.
  const auto logs = log_potential(std::vector<float>{0.0f, -3.0f, kNaN, 1e-8f, 1.0f}, 2.0f);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(logs[k], 2.0f * std::log(1e-8f));
  EXPECT_EQ(logs[4], 0.0f);
  // Strided sources.
  const std::vector<float> strided = {1, 100, 2, 100, 3};
  EXPECT_EQ(add_scalar(strided.data(), 3, 0.5f, 2), (std::vector<float>{1.5f, 2.5f, 3.5f}));
}

// The eight running sums are the kernel's contract: its bits must not depend on the machine or on
// how the compiler vectorises it. This is the order written out one value at a time.
float dot8_reference(const float* x, const float* y, std::size_t d) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t j = 0; j < d; ++j) s[j % 8] += x[j] * y[j];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

TEST(VectorOps, Dot8HasTheBitsOfEightRunningSums) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (std::size_t d = 0; d <= 41; ++d) {
    std::vector<float> x(d), y(d);
    double exact = 0;
    for (std::size_t j = 0; j < d; ++j) {
      x[j] = u(rng);
      y[j] = u(rng);
      exact += double(x[j]) * y[j];
    }
    const float got = dot8(x.data(), y.data(), d);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(dot8_reference(x.data(), y.data(), d)))
        << "d=" << d;
    EXPECT_NEAR(got, exact, 1e-5) << "d=" << d;
  }
}

}  // namespace
}  // namespace faskel::selection
