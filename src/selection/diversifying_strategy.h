// The diversifying strategy: favours candidates far from the samples selected so far, and can end
// the selection when the best candidate lies closer than a minimum distance to one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "selection/distance_calculator.h"
#include "selection/distance_sketch.h"

namespace faskel::selection {

// Distances of rows not yet near any selected row: far above any half squared distance of
// normalised embeddings, so the first pick is left to the other strategies.
inline constexpr float kInitialMinDistance = 1e8f;

class DiversifyingStrategy {
 public:
  // t, when given, is a Euclidean distance; it is kept as (0.5·t)·t, on the scale of the
  // calculator's half squared distances. No value of t is refused.
  DiversifyingStrategy(RowList&& rows, float strength, std::optional<float> minimum_distance);

  std::size_t size() const { return min_distances_.size(); }
  float strength() const { return strength_; }
  const std::vector<float>& min_distances() const { return min_distances_; }
  const std::vector<std::uint64_t>& selected_indices() const { return selected_indices_; }
  const std::optional<float>& stopping_condition() const { return stopping_condition_; }

  // Sum of min_distances over the selected rows, in selection order and repeats counted, from −0;
  // 0 while fewer than two rows are selected.
  float selected_distance_sum() const;

  float score(std::size_t i, float distance_sum) const { return min_distances_[i] + distance_sum; }
  std::vector<float> calculate_scores() const;
  void update_on_select(std::uint64_t selected_sample);
  bool check_stopping_condition(std::uint64_t candidate_index) const;

 private:
  DistanceCalculator calculator_;
  std::unique_ptr<DistanceSketch> sketch_;  // large sets only: lets updates skip most rows
  std::vector<float> min_distances_;
  std::vector<std::uint64_t> selected_indices_;
  std::optional<float> stopping_condition_;
  float strength_;
};

}  // namespace faskel::selection
