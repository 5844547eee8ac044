/*
 * Scores candidate rows by how adding each row's class distribution to the running class totals
 * compares with a target distribution, and grows those totals as rows are selected. create checks
 * that the class counts agree and replays the initial selections. scores reads the totals, so its
 * results change after each update_on_select.
 */
#include "balancing_selection.h"

#include "failure.h"
#include "log.h"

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
  // Each initial index is added as if it were selected, so an index out of range throws Failure
  // here.
  for (std::uint64_t index : initial_indices) strategy.update_on_select(index);
  return strategy;
}

// Writes the scores of rows i0 to i1 − 1 to out, whose first entry belongs to row i0.
void BalancingStrategy::scores(std::size_t i0, std::size_t i1, float* out) const {
  const std::size_t k = classes();
  // Rows per pass of the vectorised logarithm: their k terms fit a buffer of kBuffer floats.
  constexpr std::size_t kBuffer = 2048;
  float terms[kBuffer];
  // With k = 100, 20 rows share the buffer in each pass. Past 2048 classes a pass holds one row.
  // With no classes r stays 0, and each score is 1e10.
  const std::size_t rows_per_pass = k == 0 ? kBuffer : (k < kBuffer ? kBuffer / k : 1);
  for (std::size_t p0 = i0; p0 < i1; p0 += rows_per_pass) {
    const std::size_t p1 = p0 + rows_per_pass < i1 ? p0 + rows_per_pass : i1;
    if (k > kBuffer) {
      // One row at a time, its terms in slices of the buffer.
      const float* row = class_distributions_.row(p0);
      float s = 0.0f;
      for (std::size_t c = 0; c < k; ++c) s += row[c] + class_totals_[c];
      s = s + kGuard;
      float r = 0.0f;
      for (std::size_t c0 = 0; c0 < k; c0 += kBuffer) {
        const std::size_t c1 = c0 + kBuffer < k ? c0 + kBuffer : k;
        for (std::size_t c = c0; c < c1; ++c) terms[c - c0] = (row[c] + class_totals_[c]) / s + kGuard;
        ln(terms, terms, c1 - c0);
        for (std::size_t c = c0; c < c1; ++c) r += terms[c - c0] * target_[c];
      }
      out[p0 - i0] = -1.0f / (r - kGuard);
      continue;
    }
    for (std::size_t i = p0; i < p1; ++i) {
      const float* row = class_distributions_.row(i);
      float* t = terms + (i - p0) * k;
      float s = 0.0f;
      for (std::size_t c = 0; c < k; ++c) s += row[c] + class_totals_[c];
      s = s + kGuard;
      // Each term is the class's share of the row plus the totals; r sums the logarithms of these
      // shares weighted by the target. For shares (0.5, 0.5) and target (0.5, 0.5), r ≈ −0.693 and
      // the score ≈ 1.44.
      for (std::size_t c = 0; c < k; ++c) t[c] = (row[c] + class_totals_[c]) / s + kGuard;
    }
    ln(terms, terms, (p1 - p0) * k);
    for (std::size_t i = p0; i < p1; ++i) {
      const float* t = terms + (i - p0) * k;
      float r = 0.0f;
      for (std::size_t c = 0; c < k; ++c) r += t[c] * target_[c];
      out[i - i0] = -1.0f / (r - kGuard);
    }
  }
}

std::vector<float> BalancingStrategy::calculate_scores() const {
  std::vector<float> out(size());
  scores(0, out.size(), out.data());
  return out;
}

void BalancingStrategy::update_on_select(std::uint64_t selected_sample) {
  if (selected_sample >= size()) throw Failure("assertion failed: index < dim");
  const float* row = class_distributions_.row(selected_sample);
  // Selecting the same row twice adds it to the totals twice.
  for (std::size_t c = 0; c < classes(); ++c) class_totals_[c] = class_totals_[c] + row[c];
}

}  // namespace faskel
