// Half squared Euclidean distances between the rows of an embedding matrix.
//
// dist(a, i) = max(0, (half_norms[i] − row i · row a) + half_norms[a]), in that order, which is
// 0.5·‖row i − row a‖² in exact arithmetic. Negative roundoff, −0 and NaN all give +0.
// Embeddings are never normalised. A calculator never changes after construction, so any number
// of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix.h"
#include "selection/score_maps.h"

namespace faskel::selection {

// The distance from the half norms of rows i and a and their dot product, in the order above.
// Every kernel that computes one goes through here, so that all of them agree to the bit; the
// distance sketch's lower bound holds for exactly this expression.
inline float half_distance(float half_norm_i, float dot, float half_norm_a) {
  return clamp_at_zero((half_norm_i - dot) + half_norm_a);
}

class DistanceCalculator {
 public:
  // Every row must have the first row's length (a failure otherwise); the values are adopted.
  explicit DistanceCalculator(RowList&& rows);
  explicit DistanceCalculator(EmbeddingMatrix&& embeddings);

  std::size_t rows() const { return embeddings_.rows(); }
  std::size_t cols() const { return embeddings_.cols(); }
  const EmbeddingMatrix& embeddings() const { return embeddings_; }
  const std::vector<float>& half_norms() const { return half_norms_; }

  // dist(a, i) for every row i, with one BLAS matrix-vector product in the calling thread.
  // Fails with "assertion failed: index < dim" when a >= rows().
  std::vector<float> calculate_distances(std::uint64_t a) const;

  // dist(a, i) for every row i, spread over the pool. Fails with an index-out-of-bounds failure
  // when a >= rows().
  std::vector<float> calculate_distances_parallel(std::uint64_t a) const;

  // max(0, (half_norms[i] − row i · u) + 0.5·(u · u)) for a vector u of cols() values from
  // outside the calculator, in the calling thread.
  std::vector<float> calculate_distances_to_vector(const std::vector<float>& u) const;

  // dist(a, i) for i in [i0, i1), with the dot product of the pool path; out has i1 − i0 entries.
  void distances_from_row(std::size_t a, std::size_t i0, std::size_t i1, float* out) const;

 private:
  void compute_half_norms();

  EmbeddingMatrix embeddings_;
  std::vector<float> half_norms_;
};

}  // namespace faskel::selection
