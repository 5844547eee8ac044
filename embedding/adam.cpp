/*
 * Performs one Adam update of a layout in place: a bias-corrected step size is derived once from
 * the iteration, then each element of the layout and of its two moment matrices is updated on its
 * own, split over the pool. The caller keeps the moments between calls.
 */
#include "adam.h"

#include <cmath>
#include <string>

#include "failure.h"
#include "pool.h"

namespace faskel::embedding {
namespace {

constexpr float kEpsilon = 1e-7f;

// Elements per task: a few operations each, so only large layouts are worth splitting.
constexpr std::size_t kElementGrain = 16384;

void require_shape(const EmbeddingMatrix& a, const EmbeddingMatrix& y, const char* name) {
  if (a.rows() != y.rows() || a.cols() != y.cols()) {
    fail_unexpected_error(std::string("incompatible shapes: ") + name + " is " + std::to_string(a.rows()) + " x " +
                          std::to_string(a.cols()) + ", the layout " + std::to_string(y.rows()) + " x " +
                          std::to_string(y.cols()));
  }
}

}  // namespace

float adam_step_size(float beta1, float beta2, float learning_rate, std::uint64_t iteration) {
  // t is the low 32 bits of the iteration, read as signed, plus one. Iteration 0 gives t = 1; with
  // beta1 0.9, beta2 0.999 and rate 1, the step is sqrt(0.001) / 0.1 ≈ 0.316.
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(iteration));
  const auto t = static_cast<float>(static_cast<std::int64_t>(low) + 1);
  float s = std::sqrt(1.0f - std::pow(beta2, t));
  s = s * learning_rate;
  return s / (1.0f - std::pow(beta1, t));
}

void apply_adam_step(EmbeddingMatrix& y, const EmbeddingMatrix& g, EmbeddingMatrix& m, EmbeddingMatrix& v,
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
  parallel_for(y.rows() * y.cols(), kElementGrain, [&](std::size_t e0, std::size_t e1) {
    for (std::size_t e = e0; e < e1; ++e) {
      const float ge = pg[e];
      // Equals beta1·m + (1 − beta1)·g. The second moment does the same with g², and kEpsilon
      // keeps the division off zero.
      const float me = (ge - pm[e]) * keep1 + pm[e];
      const float ve = (ge * ge - pv[e]) * keep2 + pv[e];
      pm[e] = me;
      pv[e] = ve;
      py[e] = py[e] - (me * step) / (std::sqrt(ve) + kEpsilon);
    }
  });
}

}  // namespace faskel::embedding
