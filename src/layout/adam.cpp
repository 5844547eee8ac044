#include "layout/adam.h"

#include <cmath>
#include <string>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/failure.h"
#include "core/pool.h"

namespace faskel::layout {
namespace {

constexpr float kEpsilon = 1e-7f;

// Elements per task: a few operations each, so only large layouts are worth splitting.
constexpr std::size_t kElementGrain = 16384;

void require_shape(const Matrix& a, const Matrix& y, const char* name) {
  if (a.rows() != y.rows() || a.cols() != y.cols()) {
    fail_unexpected_error(std::string("incompatible shapes: ") + name + " is " + std::to_string(a.rows()) + " x " +
                          std::to_string(a.cols()) + ", the layout " + std::to_string(y.rows()) + " x " +
                          std::to_string(y.cols()));
  }
}

// Elements [e0, e1): four at a time in vector registers where the machine has them, then one at a
// time. Every lane does the separately rounded operations of the scalar update (the square root
// and the division are correctly rounded either way), so the bits are the same.
void update(float* py, const float* pg, float* pm, float* pv, std::size_t e0, std::size_t e1, float step, float keep1,
            float keep2) {
  std::size_t e = e0;
#if defined(__SSE2__)
  const __m128 k1 = _mm_set1_ps(keep1), k2 = _mm_set1_ps(keep2), s = _mm_set1_ps(step), eps = _mm_set1_ps(kEpsilon);
  for (; e + 4 <= e1; e += 4) {
    const __m128 ge = _mm_loadu_ps(pg + e), m_old = _mm_loadu_ps(pm + e), v_old = _mm_loadu_ps(pv + e);
    const __m128 me = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(ge, m_old), k1), m_old);
    const __m128 ve = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(ge, ge), v_old), k2), v_old);
    _mm_storeu_ps(pm + e, me);
    _mm_storeu_ps(pv + e, ve);
    const __m128 moved = _mm_div_ps(_mm_mul_ps(me, s), _mm_add_ps(_mm_sqrt_ps(ve), eps));
    _mm_storeu_ps(py + e, _mm_sub_ps(_mm_loadu_ps(py + e), moved));
  }
#endif
  for (; e < e1; ++e) {
    const float ge = pg[e];
    const float me = (ge - pm[e]) * keep1 + pm[e];
    const float ve = (ge * ge - pv[e]) * keep2 + pv[e];
    pm[e] = me;
    pv[e] = ve;
    py[e] = py[e] - (me * step) / (std::sqrt(ve) + kEpsilon);
  }
}

}  // namespace

float adam_step_size(float beta1, float beta2, float learning_rate, std::uint64_t iteration) {
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(iteration));
  const auto t = static_cast<float>(static_cast<std::int64_t>(low) + 1);
  float s = std::sqrt(1.0f - std::pow(beta2, t));
  s = s * learning_rate;
  return s / (1.0f - std::pow(beta1, t));
}

void apply_adam_step(Matrix& y, const Matrix& g, Matrix& m, Matrix& v,
                     float beta1, float beta2, float learning_rate, std::uint64_t iteration) {
  require_shape(g, y, "the gradient");
  require_shape(m, y, "the first moment");
  require_shape(v, y, "the second moment");
  const float step = adam_step_size(beta1, beta2, learning_rate, iteration);
  const float keep1 = 1.0f - beta1;
  const float keep2 = 1.0f - beta2;
  float* py = y.data();
  const float* pg = g.data();
  float* pm = m.data();
  float* pv = v.data();
  parallel_for(y.rows() * y.cols(), kElementGrain,
               [&](std::size_t e0, std::size_t e1) { update(py, pg, pm, pv, e0, e1, step, keep1, keep2); });
}

}  // namespace faskel::layout
