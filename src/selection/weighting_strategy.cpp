/*
 * Scores each sample as its fixed weight plus selected_sum; update_on_select range-checks the
 * sample, then adds its weight to selected_sum, shifting every later score.
 */
#include "selection/weighting_strategy.h"

#include "core/failure.h"
#include "selection/score_maps.h"

namespace faskel::selection {

std::vector<float> WeightingStrategy::calculate_scores() const {
  return add_scalar(weights, selected_sum);
}

void WeightingStrategy::update_on_select(std::uint64_t selected_sample) {
  if (selected_sample >= weights.size()) fail_selected_sample_out_of_range(selected_sample, weights.size());
  // A sample selected twice adds its weight twice.
  selected_sum = weights[selected_sample] + selected_sum;
}

}  // namespace faskel::selection
