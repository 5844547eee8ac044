#include "selection/diversifying_strategy.h"

#include "core/failure.h"
#include "core/growth.h"
#include "core/pool.h"
#include "selection/score_maps.h"

namespace faskel::selection {
namespace {

// Rows per task of an update: each costs a distance and its fold into the minimum, or less where
// the sketch's bound spares the distance.
constexpr std::size_t kUpdateRowGrain = 2048;

}  // namespace

DiversifyingStrategy::DiversifyingStrategy(RowList&& rows, float strength,
                                           std::optional<float> minimum_distance)
    : calculator_(std::move(rows)),
      min_distances_(calculator_.rows(), kInitialMinDistance),
      strength_(strength) {
  if (DistanceSketch::worthwhile(calculator_.rows(), calculator_.cols())) {
    sketch_ = std::make_unique<DistanceSketch>(calculator_);
  }
  if (minimum_distance) stopping_condition_ = (0.5f * *minimum_distance) * *minimum_distance;
}

float DiversifyingStrategy::selected_distance_sum() const {
  if (selected_indices_.size() < 2) return 0.0f;
  float sum = -0.0f;
  for (std::uint64_t s : selected_indices_) sum += min_distances_[s];
  return sum;
}

std::vector<float> DiversifyingStrategy::calculate_scores() const {
  return add_scalar(min_distances_, selected_distance_sum());
}

void DiversifyingStrategy::update_on_select(std::uint64_t selected_sample) {
  const std::size_t n = size();
  if (selected_sample >= n) fail_selected_sample_out_of_range(selected_sample, n);
  // Room for the new index before anything changes, so that a failed allocation leaves the
  // strategy as it was and the append below cannot fail. Geometric: a subpart strategy tells every
  // object of a selected sample, so the list can grow by millions of rows in one selection.
  reserve_more(selected_indices_, 1);
  const float own = min_distances_[selected_sample];
  // The distances from the new row and their fold into the minima in one pass over the rows.
  // With a sketch, a row whose lower bound already reaches its minimum keeps it without its
  // distance being computed: the result is the same, bit for bit.
  const bool prune = sketch_ && sketch_->usable(selected_sample);
  parallel_for(n, kUpdateRowGrain, [&](std::size_t i0, std::size_t i1) {
    constexpr std::size_t kBlock = 256;
    float dist[kBlock];
    double bound[kBlock];
    for (std::size_t b0 = i0; b0 < i1; b0 += kBlock) {
      const std::size_t b1 = b0 + kBlock < i1 ? b0 + kBlock : i1;
      if (prune) {
        sketch_->lower_bounds(calculator_, selected_sample, b0, b1, bound);
        for (std::size_t i = b0; i < b1; ++i) {
          if (bound[i - b0] >= min_distances_[i]) continue;
          float d;
          calculator_.distances_from_row(selected_sample, i, i + 1, &d);
          if (min_distances_[i] > d) min_distances_[i] = d;
        }
        continue;
      }
      calculator_.distances_from_row(selected_sample, b0, b1, dist);
      for (std::size_t i = b0; i < b1; ++i) {
        if (min_distances_[i] > dist[i - b0]) min_distances_[i] = dist[i - b0];
      }
    }
  });
  // A selected row keeps its distance to the nearest other selected row, not 0 to itself.
  min_distances_[selected_sample] = own;
  selected_indices_.push_back(selected_sample);
}

bool DiversifyingStrategy::check_stopping_condition(std::uint64_t candidate_index) const {
  const std::size_t n = size();
  if (candidate_index >= n) fail_candidate_index_out_of_range(candidate_index, n);
  if (!stopping_condition_) return false;
  const float x = selected_distance_sum();
  // X is added to both sides, as the scores carry it: a candidate below the threshold by less than
  // the rounding step of the sums does not stop the selection.
  return (*stopping_condition_ + x) > (min_distances_[candidate_index] + x);
}

}  // namespace faskel::selection
