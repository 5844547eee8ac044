// Element-wise maps over score vectors. Each returns a new vector and leaves its source unchanged;
// the scalar forms are what the fused loops of the selection use, so both give the same bits.
#pragma once

#include <cstddef>
#include <vector>

#include "core/log.h"

namespace faskel::selection {

// The floor of the log potential: the float nearest to 1e-8.
inline constexpr float kLogFloor = 1e-8f;

// x when x > 0, else +0 (a negative value, -0 and NaN all give +0).
inline float clamp_at_zero(float x) { return x > 0.0f ? x : 0.0f; }

// ln(max(v, 1e-8)) · strength; a NaN score counts as 1e-8.
inline float log_potential(float v, float strength) {
  return ln(v > kLogFloor ? v : kLogFloor) * strength;
}

// v[k] := log_potential(v[k], strength) for k < n, with the vectorised logarithm (same bits).
void log_potential_in_place(float* v, std::size_t n, float strength);

// The vector forms; `stride` is the distance between consecutive entries of the source.
std::vector<float> clamp_at_zero(const float* v, std::size_t n, std::size_t stride = 1);
std::vector<float> log_potential(const float* v, std::size_t n, float strength, std::size_t stride = 1);
std::vector<float> add_scalar(const float* v, std::size_t n, float c, std::size_t stride = 1);

inline std::vector<float> clamp_at_zero(const std::vector<float>& v) {
  return clamp_at_zero(v.data(), v.size());
}
inline std::vector<float> log_potential(const std::vector<float>& v, float strength) {
  return log_potential(v.data(), v.size(), strength);
}
inline std::vector<float> add_scalar(const std::vector<float>& v, float c) {
  return add_scalar(v.data(), v.size(), c);
}

}  // namespace faskel::selection
