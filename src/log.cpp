#include "log.h"

namespace faskel {

// One body, compiled for AVX2 and for the baseline; the element-wise operations are the same IEEE
// operations in both, so the bits agree.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void ln(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = ln(in[i]);
}

}  // namespace faskel
