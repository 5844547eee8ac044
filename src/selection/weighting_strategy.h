// The weighting strategy: a fixed base weight per sample, shifted by the weight already selected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace faskel::selection {

struct WeightingStrategy {
  std::vector<float> weights;  // one per sample, as the caller gave them
  float selected_sum = 0.0f;   // sum of weights over every selected or preselected sample
  float strength = 1.0f;

  WeightingStrategy(std::vector<float> w, float s) : weights(std::move(w)), strength(s) {}

  std::size_t size() const { return weights.size(); }
  float score(std::size_t i) const { return weights[i] + selected_sum; }
  std::vector<float> calculate_scores() const;
  void update_on_select(std::uint64_t selected_sample);
};

}  // namespace faskel::selection
