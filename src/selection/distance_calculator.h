// Half squared Euclidean distances between the rows of an embedding matrix.
//
// dist(a, i) = max(0, (half_norms[i] − row i · row a) + half_norms[a]), in that order, which is
// 0.5·‖row i − row a‖² in exact arithmetic. Negative roundoff, −0 and NaN all give +0.
// Embeddings are never normalised. A calculator never changes after construction, so any number
// of threads may read it at once.
//
// Finite rows whose squares come near the top of the float range are held divided by a power of
// two, 2^e, chosen at construction: every sum of their kernels then stays in range, and dividing
// by 2^e is exact for every value it leaves normal, so the distances are those of the same
// formulas with an unbounded exponent, multiplied back by 2^2e at the end (+∞ where that does not
// fit). Ordinary rows, whose half norms stay within kHalfNormLimit, are held as given (e = 0) and
// take no other step.
#pragma once

#include <bit>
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

// Rows whose half norms are at most this keep every kernel of the engine inside the float range:
// their half distances are at most 4× it, the half-norm forms of rows moved to an origin among
// them at most 16×, and every candidate bound a little more.
inline constexpr float kHalfNormLimit = 0x1p123f;

// The exponent e by which rows must be divided to keep their half norms within kHalfNormLimit, and
// at least `at_least`: `at_least` itself when every half norm is within it already; otherwise the
// smallest e >= at_least that brings the largest half norm of the rows with finite values to at
// most half the limit, from their norms in double (so that squares that overflow a float count).
// Rows holding an infinity or a NaN count for nothing: they keep the forms they have always had.
int fitting_exponent(const RowList& rows, const std::vector<float>& half_norms, int at_least = 0);

// The values divided by 2^e (e >= 0), in place, on the pool.
void divide_by_power_of_two(float* values, std::size_t count, int e);

// 0.5·(row · row) for every row, in row order, on the pool.
std::vector<float> row_half_norms(const RowList& rows);

// 2^e as a float, for 0 <= e <= 127 (every exponent above is far smaller).
inline float power_of_two(int e) { return std::bit_cast<float>(static_cast<std::uint32_t>(127 + e) << 23); }

// A half squared distance of rows divided by 2^e, x, taken back to the rows as given with
// p = power_of_two(e): x · p · p, exact, or +∞ where it does not fit.
inline float undo_row_scale(float x, float p) { return x * p * p; }

class DistanceCalculator {
 public:
  // Every row must have the first row's length (a failure otherwise); the values are adopted. The
  // rows are held divided by 2^e, e = fitting_exponent(rows, their half norms, at_least): a caller
  // that scores other rows against these passes their exponent, so that both fit at one scale.
  explicit DistanceCalculator(RowList&& rows, int at_least = 0);
  explicit DistanceCalculator(EmbeddingMatrix&& embeddings, int at_least = 0);

  std::size_t rows() const { return embeddings_.rows(); }
  std::size_t cols() const { return embeddings_.cols(); }
  // The rows as held, the rows given divided by 2^exponent(), and their half norms.
  const EmbeddingMatrix& embeddings() const { return embeddings_; }
  const std::vector<float>& half_norms() const { return half_norms_; }
  int exponent() const { return exponent_; }

  // The distances below are those of the rows as given (see above).

  // dist(a, i) for every row i, with one BLAS matrix-vector product in the calling thread.
  // Fails with "assertion failed: index < dim" when a >= rows().
  std::vector<float> calculate_distances(std::uint64_t a) const;

  // dist(a, i) for every row i, spread over the pool. Fails with an index-out-of-bounds failure
  // when a >= rows().
  std::vector<float> calculate_distances_parallel(std::uint64_t a) const;

  // max(0, (half_norms[i] − row i · u) + 0.5·(u · u)) for a vector u of cols() values from
  // outside the calculator, in the calling thread. A u whose square comes near the top of the
  // float range is taken, with a copy of the rows, at a smaller scale still.
  std::vector<float> calculate_distances_to_vector(const std::vector<float>& u) const;

  // dist(a, i) for i in [i0, i1), with the dot product of the pool path; out has i1 − i0 entries.
  void distances_from_row(std::size_t a, std::size_t i0, std::size_t i1, float* out) const;

 private:
  void compute_half_norms(int at_least);

  EmbeddingMatrix embeddings_;
  std::vector<float> half_norms_;
  int exponent_ = 0;
};

}  // namespace faskel::selection
