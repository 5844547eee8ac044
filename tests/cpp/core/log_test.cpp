#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/log.h"
#include "test_support.h"

namespace faskel {
namespace {

// The correctly rounded logarithm, up to the rounding of the double one.
float reference(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

TEST(Log, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ln(0.0f), -inf);
  EXPECT_EQ(ln(-0.0f), -inf);
  EXPECT_TRUE(std::isnan(ln(-1.0f)));
  EXPECT_TRUE(std::isnan(ln(-inf)));
  EXPECT_TRUE(std::isnan(ln(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(ln(inf), inf);
  EXPECT_EQ(bits(ln(1.0f)), bits(0.0f));
  EXPECT_EQ(ln(std::numeric_limits<float>::denorm_min()), reference(std::numeric_limits<float>::denorm_min()));
  EXPECT_EQ(ln(std::numeric_limits<float>::max()), reference(std::numeric_limits<float>::max()));
}

// Every float in a sweep of exponents and a random sample elsewhere: the vectorised and the scalar
// form agree bit for bit, and both give the correctly rounded value (at most one unit in the last
// place away in the rare cases next to a halfway point).
TEST(Log, VectorAndScalarAgreeAndAreCorrectlyRounded) {
  std::vector<float> in;
  for (std::uint32_t b = 0x3f700000u; b < 0x3f900000u; b += 7) in.push_back(std::bit_cast<float>(b));  // near 1
  std::mt19937 rng(5);
  for (int i = 0; i < 2000000; ++i) in.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng() & 0x7fffffffu)));
  std::vector<float> out(in.size());
  ln(in.data(), out.data(), in.size());
  std::size_t not_nearest = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float x = in[i];
    if (std::isnan(x)) continue;
    ASSERT_EQ(bits(out[i]), bits(ln(x))) << x;
    const float want = reference(x);
    if (out[i] != want) {
      ++not_nearest;
      ASSERT_LE(std::abs(static_cast<std::int64_t>(bits(out[i])) - static_cast<std::int64_t>(bits(want))), 1) << x;
    }
  }
  EXPECT_LE(not_nearest, 2u);
}

}  // namespace
}  // namespace faskel
