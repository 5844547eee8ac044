#include "balancing_selection.h"

#include <cmath>

#include "failure.h"

namespace faskel {
namespace {

// The float nearest to 1e-10: keeps the row sum, the logarithm and the division off zero.
constexpr float kGuard = 1e-10f;

}  // namespace

std::variant<BalancingStrategy, DimensionMismatch> BalancingStrategy::create(
    EmbeddingMatrix&& class_distributions, const std::vector<std::uint64_t>& initial_indices,
    const std::vector<float>& target, float strength) {
  if (class_distributions.cols() != target.size()) {
    return DimensionMismatch{class_distributions.cols(), target.size()};
  }
  BalancingStrategy strategy(std::move(class_distributions), target, strength);
  for (std::uint64_t index : initial_indices) strategy.update_on_select(index);
  return strategy;
}

float BalancingStrategy::score(std::size_t i) const {
  const std::size_t k = classes();
  const float* row = class_distributions_.row(i);
  float s = 0.0f;
  for (std::size_t c = 0; c < k; ++c) s += row[c] + class_totals_[c];
  s = s + kGuard;
  float r = 0.0f;
  for (std::size_t c = 0; c < k; ++c) {
    const float q = (row[c] + class_totals_[c]) / s;
    r += std::log(q + kGuard) * target_[c];
  }
  return -1.0f / (r - kGuard);
}

std::vector<float> BalancingStrategy::calculate_scores() const {
  std::vector<float> scores(size());
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = score(i);
  return scores;
}

void BalancingStrategy::update_on_select(std::uint64_t selected_sample) {
  if (selected_sample >= size()) throw Failure("assertion failed: index < dim");
  const float* row = class_distributions_.row(selected_sample);
  for (std::size_t c = 0; c < classes(); ++c) class_totals_[c] = class_totals_[c] + row[c];
}

}  // namespace faskel
