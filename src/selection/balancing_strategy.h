// The balancing strategy: steers the class totals of the selection towards a target distribution.
//
// For candidate i, q = (class_distributions[i] + class_totals) normalised to sum 1, and
// r = Σ_c target_c · ln(q_c + 1e-10) is the negated cross-entropy of q against the target. The
// score is −1 / (r − 1e-10): r is zero or negative for non-negative inputs, so the guard keeps
// the sign and r = 0 (an exact match with a one-hot target, the best possible one) scores +1e10,
// the highest. For |r| ≥ 0.002 the guard is below half a rounding step of r and changes no bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/matrix.h"

namespace faskel::selection {

// The one error of the constructor: the class count and the target's length.
struct DimensionMismatch {
  std::size_t classes;
  std::size_t target_length;
  std::string debug_text() const {
    return "DimensionMismatch(" + std::to_string(classes) + ", " + std::to_string(target_length) + ")";
  }
};

class BalancingStrategy {
 public:
  // n × k class distributions (taken over), the target of k values, and initial selections.
  [[nodiscard]] static std::expected<BalancingStrategy, DimensionMismatch> create(
      Matrix&& class_distributions, const std::vector<std::uint64_t>& initial_indices,
      const std::vector<float>& target, float strength);

  std::size_t size() const { return columns_.cols(); }
  std::size_t classes() const { return columns_.rows(); }
  float strength() const { return strength_; }
  const std::vector<float>& class_totals() const { return class_totals_; }

  // Scores of samples [i0, i1) into out.
  void scores(std::size_t i0, std::size_t i1, float* out) const;
  std::vector<float> calculate_scores() const;
  void update_on_select(std::uint64_t selected_sample);

 private:
  BalancingStrategy(const Matrix& class_distributions, const std::vector<float>& target,
                    float strength);

  // The class distributions stored class by class (k × n): a round's loops then run across
  // samples, where they vectorise, while each sample's own sums keep their order over the classes.
  // Its column count is the sample count, also with no classes.
  Matrix columns_;
  std::vector<float> target_;
  std::vector<float> class_totals_;
  float strength_;
};

}  // namespace faskel::selection
