// A coarse copy of a calculator's rows that bounds its distances from below.
//
// Every row is kept as 8-bit integers with one scale (x ≈ scale·q), and with the norms of the
// rounded row and of what the rounding lost. For rows a and i, the integer dot product then gives
// a lower bound of dist(a, i) *as the calculator computes it*: the bound covers the rounding of
// the eight-lane float kernel and of the two additions after it, so a row whose bound is at least
// its current minimum cannot lower that minimum, exactly, and its float row need not be read.
// The diversifying update skips most rows that way, at about a quarter of the memory traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "selection/distance_calculator.h"

namespace faskel::selection {

class DistanceSketch {
 public:
  // Worth building from about these sizes on: below, the float rows are cheap to read anyway.
  static bool worthwhile(std::size_t n, std::size_t d) { return n >= 4096 && d >= 32 && d <= 65536; }

  explicit DistanceSketch(const DistanceCalculator& calc);

  // Whether bounds from row a can be used at all (its values and half norm are finite).
  bool usable(std::size_t a) const { return usable_[a] != 0; }

  // out[i − i0] <= dist(a, i) as `calc` (the calculator the sketch was built from) computes it,
  // for i in [i0, i1); −inf where row i has no bound. Row a must be usable.
  void lower_bounds(const DistanceCalculator& calc, std::size_t a, std::size_t i0, std::size_t i1,
                    double* out) const;

 private:
  struct RowBound {
    float scale;        // x ≈ scale·q
    float coarse_norm;  // ‖scale·q‖, rounded up
    float error_norm;   // ‖x − scale·q‖, rounded up
    float norm;         // ‖x‖, rounded up
  };

  bool sketch_row(const float* x, float half_norm, std::int8_t* q, RowBound& bound, double inflate) const;

  std::size_t d_;
  double gamma_;      // relative error bound of the calculator's dot product
  double underflow_;  // and its absolute part
  std::vector<std::int8_t> q_;
  std::vector<RowBound> bounds_;
  std::vector<std::uint8_t> usable_;
};

}  // namespace faskel::selection
