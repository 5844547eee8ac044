// Small kernels over float rows that several concerns share.
#pragma once

#include <cstddef>

namespace faskel {

// x · y over d values with eight running sums: sum l takes the products of the indices j with
// j mod 8 = l, in order, and the eight sums are then added pairwise. The order is fixed, so the
// bits are the same on every machine, and eight float lanes vectorise without reassociation.
inline float dot8(const float* x, const float* y, std::size_t d) {
  float s[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    for (std::size_t l = 0; l < 8; ++l) s[l] += x[j + l] * y[j + l];
  }
  for (std::size_t l = 0; j + l < d; ++l) s[l] += x[j + l] * y[j + l];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

}  // namespace faskel
