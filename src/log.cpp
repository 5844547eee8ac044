#include "log.h"

namespace faskel {

// One body, compiled for AVX-512, AVX2 and the baseline: element by element the same IEEE
// operations, so the bits agree.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void ln(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = ln(in[i]);
}

}  // namespace faskel
