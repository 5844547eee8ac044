// Small kernels over float rows that several concerns share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace faskel {

// Eight float lanes: the running sums of the dot products below. GCC and Clang lower the vector
// type to whatever registers the target has; element-wise, the operations are the same.
typedef float Lanes8 __attribute__((vector_size(32)));

// The same lanes read from any float address (no alignment, and allowed to alias the floats).
typedef float UnalignedLanes8 __attribute__((vector_size(32), aligned(alignof(float)), may_alias));

// The helpers below are called from the AVX2 clones and from baseline code alike. How a 32-byte
// vector is passed or returned by value depends on whether the caller was compiled with AVX, so
// none of them takes or returns one by value: they read through a reference, which is a pointer in
// every ABI, and a helper that is not inlined is called the same way by every clone.
inline const UnalignedLanes8& load8(const float* p) { return *reinterpret_cast<const UnalignedLanes8*>(p); }

inline float total8(const Lanes8& s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// x · y over d values with eight running sums: sum l takes the products of the indices j with
// j mod 8 = l, in order, and the eight sums are then added pairwise. The order is fixed, so the
// bits are the same on every machine, and the eight sums are eight vector lanes.
inline float dot8(const float* x, const float* y, std::size_t d) {
  Lanes8 s = {};
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) s += load8(x + j) * load8(y + j);
  if (j < d) {
    // The last d mod 8 values, the missing lanes zero: adding 0 · y to a lane's sum leaves it
    // unchanged (sums never hold −0 here: they start at +0), so the tail goes through the same
    // lanes as the body.
    float x_tail[8] = {};
    float y_tail[8] = {};
    for (std::size_t l = 0; j + l < d; ++l) {
      x_tail[l] = x[j + l];
      y_tail[l] = y[j + l];
    }
    s += load8(x_tail) * load8(y_tail);
  }
  return total8(s);
}

// Floats under the IEEE 754 total order (negative NaN below −∞, −0 below +0, positive NaN above
// +∞), as an unsigned key that compares the same way.
inline std::uint32_t total_order_key(float x) {
  std::uint32_t bits;
  static_assert(sizeof(bits) == sizeof(x));
  __builtin_memcpy(&bits, &x, sizeof(bits));
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Sum of n floats by halves down to blocks of 128, each added in eight running sums: the order
// is fixed by n alone, and the error grows with log n instead of n.
inline float pairwise_sum(const float* v, std::size_t n) {
  if (n > 128) {
    const std::size_t h = n / 2;
    return pairwise_sum(v, h) + pairwise_sum(v + h, n - h);
  }
  float s[8] = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (std::size_t l = 0; l < 8; ++l) s[l] += v[j + l];
  }
  for (std::size_t l = 0; j + l < n; ++l) s[l] += v[j + l];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

}  // namespace faskel
