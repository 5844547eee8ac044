#include "layout/distance.h"

#include <cmath>
#include <vector>

#include "core/target_clones.h"
#include "core/vector_lanes.h"

namespace faskel::layout {
namespace {

// Lane l holds the running sum of the elements j with j mod 8 = l. The eight sums are added in
// position order, then the tail element by element.
inline float finish(const Lanes8& s, const float* a, const float* b, std::size_t j, std::size_t d) {
  float total = s[0];
  for (int l = 1; l < 8; ++l) total += s[l];
  for (; j < d; ++j) {
    const float diff = a[j] - b[j];
    total += diff * diff;
  }
  return std::sqrt(total);
}

// Built for AVX2 as well as the baseline, picked once when the library is loaded; both clones do
// the same separately rounded operations in the same order, so they give the same bits.
FASKEL_AVX2_CLONES
float euclidean_contiguous(const float* a, const float* b, std::size_t d) {
  Lanes8 s = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    const Lanes8 diff = load8(a + j) - load8(b + j);
    s += diff * diff;
  }
  return finish(s, a, b, j, d);
}

// Four rows at a time share the loads of the query block.
FASKEL_AVX2_CLONES
void euclidean_block(const float* q, const float* rows, std::size_t count, std::size_t d, float* out) {
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* r0 = rows + r * d;
    const float* r1 = r0 + d;
    const float* r2 = r1 + d;
    const float* r3 = r2 + d;
    Lanes8 s0 = {0, 0, 0, 0, 0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    std::size_t j = 0;
    for (; j + 8 <= d; j += 8) {
      const Lanes8 qv = load8(q + j);
      const Lanes8 d0 = qv - load8(r0 + j);
      const Lanes8 d1 = qv - load8(r1 + j);
      const Lanes8 d2 = qv - load8(r2 + j);
      const Lanes8 d3 = qv - load8(r3 + j);
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    out[r] = finish(s0, q, r0, j, d);
    out[r + 1] = finish(s1, q, r1, j, d);
    out[r + 2] = finish(s2, q, r2, j, d);
    out[r + 3] = finish(s3, q, r3, j, d);
  }
  for (; r < count; ++r) out[r] = euclidean_contiguous(q, rows + r * d, d);
}

const float* contiguous(RowView v, std::vector<float>& scratch) {
  if (v.stride == 1 || v.len <= 1) return v.data;
  scratch.resize(v.len);
  for (std::size_t j = 0; j < v.len; ++j) scratch[j] = v.data[static_cast<std::ptrdiff_t>(j) * v.stride];
  return scratch.data();
}

}  // namespace

float row_euclidean(const float* a, const float* b, std::size_t d) { return euclidean_contiguous(a, b, d); }

float row_euclidean(RowView a, RowView b) {
  std::vector<float> scratch_a, scratch_b;
  return euclidean_contiguous(contiguous(a, scratch_a), contiguous(b, scratch_b), a.len);
}

void euclidean_to_rows(const float* q, const float* rows, std::size_t count, std::size_t d, float* out) {
  euclidean_block(q, rows, count, d, out);
}

}  // namespace faskel::layout
