/*
 * Scores candidate samples by how well their class distribution, added to the class totals of the
 * samples selected so far, fits a target distribution. create checks the class count against the
 * target, builds the class-major copy, empties the caller's matrix and replays the initial
 * selections into the totals. scores and calculate_scores only read the stored columns and totals.
 * update_on_select adds one sample's row to the totals, so each selection must be recorded before
 * the next round of scores is taken.
 */
#include "selection/balancing_strategy.h"

#include "core/failure.h"
#include "core/log.h"

namespace faskel::selection {
namespace {

// The float nearest to 1e-10: keeps the row sum, the logarithm and the division off zero.
constexpr float kGuard = 1e-10f;

}  // namespace

// Copies the n × k distributions into the class-major columns_, sample i's row going into column
// i; class_totals_ starts at zero with one entry per target value, a length create has already
// matched to the class count.
BalancingStrategy::BalancingStrategy(const Matrix& class_distributions,
                                     const std::vector<float>& target, float strength)
    : columns_(class_distributions.cols(), class_distributions.rows()),
      target_(target),
      class_totals_(target.size(), 0.0f),
      strength_(strength) {
  for (std::size_t i = 0; i < size(); ++i) {
    const float* row = class_distributions.row(i);
    for (std::size_t c = 0; c < columns_.rows(); ++c) columns_.row(c)[i] = row[c];
  }
}

std::expected<BalancingStrategy, DimensionMismatch> BalancingStrategy::create(
    Matrix&& class_distributions, const std::vector<std::uint64_t>& initial_indices,
    const std::vector<float>& target, float strength) {
  // A matrix with 3 columns and a target of 4 values gives DimensionMismatch{3, 4}.
  if (class_distributions.cols() != target.size()) {
    return std::unexpected(DimensionMismatch{class_distributions.cols(), target.size()});
  }
  BalancingStrategy strategy(class_distributions, target, strength);
  // The constructor has copied the values, so the moved-in matrix is replaced by an empty one and
  // no longer holds them.
  class_distributions = Matrix();
  // An index at or past the sample count fails in update_on_select; a repeated index adds its row
  // again.
  for (std::uint64_t index : initial_indices) strategy.update_on_select(index);
  return strategy;
}

void BalancingStrategy::scores(std::size_t i0, std::size_t i1, float* out) const {
  const std::size_t k = classes();
  constexpr std::size_t kBlock = 256;
  float sum[kBlock], term[kBlock], r[kBlock];
  for (std::size_t b0 = i0; b0 < i1; b0 += kBlock) {
    // The last block may be partial: for i0 = 0 and i1 = 600 the blocks hold 256, 256 and 88
    // samples.
    const std::size_t m = b0 + kBlock < i1 ? kBlock : i1 - b0;
    for (std::size_t j = 0; j < m; ++j) sum[j] = 0.0f;
    for (std::size_t c = 0; c < k; ++c) {
      const float* col = columns_.row(c) + b0;
      const float total = class_totals_[c];
      for (std::size_t j = 0; j < m; ++j) sum[j] += col[j] + total;
    }
    for (std::size_t j = 0; j < m; ++j) {
      // Without the guard, a sample whose row and totals are all zero would divide by zero below.
      sum[j] = sum[j] + kGuard;
      r[j] = 0.0f;
    }
    for (std::size_t c = 0; c < k; ++c) {
      const float* col = columns_.row(c) + b0;
      const float total = class_totals_[c];
      for (std::size_t j = 0; j < m; ++j) term[j] = (col[j] + total) / sum[j] + kGuard;
      ln(term, term, m);
      const float t = target_[c];
      for (std::size_t j = 0; j < m; ++j) r[j] += term[j] * t;
    }
    // For target (1, 0), zero totals and row (0.5, 0.5): q_0 = 0.5, r ≈ ln 0.5 ≈ −0.693, score ≈
    // 1.44.
    for (std::size_t j = 0; j < m; ++j) out[b0 - i0 + j] = -1.0f / (r[j] - kGuard);
  }
}

std::vector<float> BalancingStrategy::calculate_scores() const {
  std::vector<float> out(size());
  scores(0, out.size(), out.data());
  return out;
}

void BalancingStrategy::update_on_select(std::uint64_t selected_sample) {
  // The range check comes before any total changes, so a failing call leaves the totals as they
  // were.
  if (selected_sample >= size()) fail_index_assertion();
  for (std::size_t c = 0; c < classes(); ++c) {
    class_totals_[c] = class_totals_[c] + columns_.row(c)[selected_sample];
  }
}

}  // namespace faskel::selection
