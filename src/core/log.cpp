#include "core/log.h"

#include "core/target_clones.h"

namespace faskel {

// One body, compiled for AVX-512, AVX2 and the baseline: element by element the same IEEE
// operations, so the bits agree.
FASKEL_CLONES("avx512f", "avx2", "default")
void ln(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = ln(in[i]);
}

}  // namespace faskel
