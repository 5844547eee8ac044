// The natural logarithm of the score maps, in one fixed sequence of IEEE operations.
//
// The platform's logf differs between C libraries and, within one library, between the code paths
// it picks per processor (with or without fused multiply-add), and it is scalar: on the selection's
// hot loops it costs more than everything else together. This one evaluates log(x) in double
// precision from the exponent and the series 2·atanh(s), s = (m − 1)/(m + 1), then rounds once to
// float. The double result is within about 1e-15 of log(x), so the float is the correctly rounded
// logarithm except in the rare cases that lie within that distance of a halfway point. Every
// operation is branch-free and element-wise, so the vectorised loop gives the scalar function's
// bits on every machine.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace faskel {

inline float ln(float x) {
  // Subnormals are scaled into the normal range first (exactly, by 2^23).
  const bool tiny = x < std::numeric_limits<float>::min();
  const float xn = tiny ? x * 8388608.0f : x;
  const std::uint32_t ix = std::bit_cast<std::uint32_t>(xn);
  const std::uint32_t mantissa = ix & 0x007fffffu;
  // m in [sqrt(1/2), sqrt(2)): above sqrt(2) (mantissa bits 0x3504f3) take m/2 and one more
  // power of two, which keeps |s| <= 0.1716.
  const bool high = mantissa > 0x003504f3u;
  const std::uint32_t m_bits = mantissa | (high ? 0x3f000000u : 0x3f800000u);
  const int e = static_cast<int>((ix >> 23) & 0xffu) - (high ? 126 : 127) - (tiny ? 23 : 0);
  const double m = static_cast<double>(std::bit_cast<float>(m_bits));
  const double s = (m - 1.0) / (m + 1.0);
  const double z = s * s;
  // 2·atanh(s) = 2s·(1 + z/3 + z²/5 + ...); with z <= 0.0295 the terms past z⁸ are below 1e-15.
  double p = 2.0 / 17.0;
  p = p * z + 2.0 / 15.0;
  p = p * z + 2.0 / 13.0;
  p = p * z + 2.0 / 11.0;
  p = p * z + 2.0 / 9.0;
  p = p * z + 2.0 / 7.0;
  p = p * z + 2.0 / 5.0;
  p = p * z + 2.0 / 3.0;
  p = p * z + 2.0;
  const double y = static_cast<double>(e) * 0.69314718055994530942 + s * p;
  float r = static_cast<float>(y);
  // log(0) = −inf, log of a negative number or NaN is NaN, log(+inf) = +inf.
  r = x == 0.0f ? -std::numeric_limits<float>::infinity() : r;
  r = x < 0.0f || x != x ? std::numeric_limits<float>::quiet_NaN() : r;
  r = x == std::numeric_limits<float>::infinity() ? x : r;
  return r;
}

// out[i] = ln(in[i]) for i < n; in and out may be the same array.
void ln(const float* in, float* out, std::size_t n);

}  // namespace faskel
