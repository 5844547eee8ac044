// The typicality score: every row rated by how close it lies to its own nearest neighbours, against
// the typical nearest-neighbour distance of the whole set.
//
// With d_ij the distances from row i to its k = min(K, n − 1) nearest other rows (Euclidean
// distance / √2) and mu the mean of all n·k of them, T_i = (1/k) · Σ_j exp(−d_ij / mu). A row in a
// dense region scores near 1, an outlier near 0. There is no guard against mu = 0: when every kept
// distance is 0 (every row has at least k other rows equal to it), every score is NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "selection/distance_calculator.h"
#include "core/matrix.h"

namespace faskel::selection {

// The k smallest distances from every row to the other rows: n × k, row-major, each row in
// ascending order, each value the square root of the difference form 0.5·‖row i − row j‖²
// (kept_distance.h), with candidates found by the calculator's half-norm form. Rows that coincide
// are at distance 0. A row never counts as its own neighbour: its own entry takes the largest
// finite float, so it can only be kept when fewer than k other rows are nearer than that. Needs
// 1 ≤ k ≤ rows() − 1. Never holds more than a tile of the n × n distances at a time. The distances
// are those of the rows as the calculator holds them: 2^-e times those of the rows as given, for
// e = calculator.exponent(), which the score's ratios do not see.
std::vector<float> nearest_neighbor_distances(const DistanceCalculator& calculator, std::size_t k);

class Typicality {
 public:
  // Fails with "At least 2 embeddings are required" for fewer than two rows, then as the
  // calculator does for rows of uneven length.
  explicit Typicality(RowList&& embeddings);

  std::size_t n_embeddings() const { return calculator_.rows(); }

  // One score per row, in row order, with K capped at n − 1. K = 0 fails with the assertion
  // "num_nearest_neighbors (K) has to be positive". Only reads the instance.
  std::vector<float> calculate_typicality(std::uint64_t num_nearest_neighbors) const;

 private:
  DistanceCalculator calculator_;
};

// The underlying strategy of a subpart typicality strategy: a fixed typicality per object, the
// running sum of the typicalities of every object informed so far, and the optional minimum
// typicality below which a candidate stops the selection.
struct TypicalityStrategy {
  std::optional<float> stopping_condition;  // as given: not squared, not scaled
  std::vector<float> typicalities;          // one per object row
  float selected_sum = 0.0f;

  // The typicalities of the object rows (consumed) for `num_nearest_neighbors`; fails as the
  // Typicality constructor and calculation do.
  TypicalityStrategy(RowList&& embeddings, std::uint64_t num_nearest_neighbors,
                     std::optional<float> minimum_typicality);

  std::size_t size() const { return typicalities.size(); }

  // Adds the typicality of `object` to selected_sum; fails with the selected_sample message
  // (object index, object count) when there is no such object.
  void update_on_select(std::uint64_t object);
};

}  // namespace faskel::selection
