// One step of Adam, the first-order optimiser with bias-corrected moment estimates, in place.
#pragma once

#include <cstdint>

#include "core/matrix.h"

namespace faskel::layout {

// The step size of iteration `iteration` (0 for the first step), whose low 32 bits count as a
// signed number: sqrt(1 - beta2^t) · learning_rate / (1 - beta1^t) with t = iteration + 1, in
// 32-bit floats in that order.
float adam_step_size(float beta1, float beta2, float learning_rate, std::uint64_t iteration);

// For every element, in this order and in 32-bit floats: m = (g - m)(1 - beta1) + m,
// v = (g² - v)(1 - beta2) + v, y = y - (m · step) / (sqrt(v) + 1e-7). y, g, m, v share one shape
// (n × dims); another shape ends the call with an internal failure. Every element is independent
// of the others, so the result does not depend on how the pool splits the work.
void apply_adam_step(Matrix& y, const Matrix& g, Matrix& m, Matrix& v,
                     float beta1, float beta2, float learning_rate, std::uint64_t iteration);

}  // namespace faskel::layout
