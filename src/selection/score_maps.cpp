/*
 * The vector score maps: each reads n entries `stride` apart into a new vector and applies the
 * per-entry rule, leaving the source unchanged.
 */
#include "selection/score_maps.h"

namespace faskel::selection {

std::vector<float> clamp_at_zero(const float* v, std::size_t n, std::size_t stride) {
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = clamp_at_zero(v[k * stride]);
  return out;
}

void log_potential_in_place(float* v, std::size_t n, float strength) {
  // Any value not above the floor, NaN included since its comparison fails, becomes kLogFloor, so
  // ln only ever sees positive input.
  for (std::size_t k = 0; k < n; ++k) v[k] = v[k] > kLogFloor ? v[k] : kLogFloor;
  ln(v, v, n);
  for (std::size_t k = 0; k < n; ++k) v[k] = v[k] * strength;
}

std::vector<float> log_potential(const float* v, std::size_t n, float strength, std::size_t stride) {
  std::vector<float> out(n);
  // Gathers the strided entries first, so the in-place map below works on the copy.
  for (std::size_t k = 0; k < n; ++k) out[k] = v[k * stride];
  log_potential_in_place(out.data(), n, strength);
  return out;
}

std::vector<float> add_scalar(const float* v, std::size_t n, float c, std::size_t stride) {
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = v[k * stride] + c;
  return out;
}

}  // namespace faskel::selection
