#include "selection/distance_calculator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "core/blas.h"
#include "core/pool.h"
#include "core/vector_lanes.h"

namespace faskel::selection {
namespace {

// Rows per task of the half norms and of the distances from a row: large enough that scheduling
// costs little next to the dot products, small enough to balance 2 to 64 workers on 10^4 rows and
// more.
constexpr std::size_t kDotRowGrain = 2048;

bool any_beyond_limit(const std::vector<float>& half_norms) {
  bool beyond = false;
  for (float h : half_norms) beyond |= h > kHalfNormLimit;
  return beyond;
}

// Row i of a list or of a matrix as a span, for the helpers below that take either.
auto list_rows(const RowList& rows) {
  return [&rows](std::size_t i) { return std::span<const float>(rows.row(i), rows.row_length(i)); };
}
auto matrix_rows(const EmbeddingMatrix& m) {
  return [&m](std::size_t i) { return std::span<const float>(m.row(i), m.cols()); };
}

// 0.5·(row · row) for the n rows, row(i) giving row i as a span, into out.
template <class RowAt>
void half_norms_of(std::size_t n, RowAt row, float* out) {
  parallel_for(n, kDotRowGrain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::span<const float> r = row(i);
      out[i] = 0.5f * dot8(r.data(), r.data(), r.size());
    }
  });
}

// fitting_exponent over n rows, row(i) giving row i as a span.
template <class RowAt>
int fitting_exponent_of(std::size_t n, RowAt row, const std::vector<float>& half_norms, int at_least) {
  if (!any_beyond_limit(half_norms)) return at_least;
  // The largest half norm in double, where no finite row overflows; a row with an infinity or a
  // NaN gives no finite sum and is left out. A maximum does not depend on how the rows are split.
  const std::size_t n_chunks = chunk_count(n, kDotRowGrain);
  std::vector<double> largest(n_chunks, 0.0);
  parallel_chunks(n_chunks, [&](std::size_t c) {
    for (std::size_t i = c * kDotRowGrain; i < std::min(n, (c + 1) * kDotRowGrain); ++i) {
      double sum = 0.0;
      for (float x : row(i)) sum += static_cast<double>(x) * x;
      if (std::isfinite(sum)) largest[c] = std::max(largest[c], 0.5 * sum);
    }
  });
  const double top = n_chunks == 0 ? 0.0 : *std::max_element(largest.begin(), largest.end());
  // Exact in double: rows scaled by 2^k come out at k more, and their held rows are the same.
  int e = at_least;
  while (std::ldexp(top, -2 * e) > 0.5 * static_cast<double>(kHalfNormLimit)) ++e;
  return e;
}

}  // namespace

int fitting_exponent(const RowList& rows, const std::vector<float>& half_norms, int at_least) {
  return fitting_exponent_of(rows.size(), list_rows(rows), half_norms, at_least);
}

void divide_by_power_of_two(float* values, std::size_t count, int e) {
  // 2^-e for e up to 149 is a float (a subnormal one beyond 126), and each product is exact
  // wherever the quotient stays normal.
  const float factor = std::ldexp(1.0f, -e);
  parallel_for(count, kDotRowGrain * 64, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) values[i] *= factor;
  });
}

std::vector<float> row_half_norms(const RowList& rows) {
  std::vector<float> half(rows.size());
  half_norms_of(rows.size(), list_rows(rows), half.data());
  return half;
}

DistanceCalculator::DistanceCalculator(RowList&& rows, int at_least)
    : embeddings_(EmbeddingMatrix::from_rows(std::move(rows))) {
  compute_half_norms(at_least);
}

DistanceCalculator::DistanceCalculator(EmbeddingMatrix&& embeddings, int at_least)
    : embeddings_(std::move(embeddings)) {
  compute_half_norms(at_least);
}

void DistanceCalculator::compute_half_norms(int at_least) {
  const std::size_t n = embeddings_.rows();
  const std::size_t d = embeddings_.cols();
  half_norms_.resize(n);
  auto compute = [&] { half_norms_of(n, matrix_rows(embeddings_), half_norms_.data()); };
  compute();
  exponent_ = fitting_exponent_of(n, matrix_rows(embeddings_), half_norms_, at_least);
  if (exponent_ == 0) return;
  divide_by_power_of_two(embeddings_.data(), n * d, exponent_);
  compute();
  // The float sums may round above the double ones by more than the factor 2 left for them only
  // with tens of millions of columns; then the rows go one step further down. (A half norm that is
  // still infinite is a row's infinity or NaN.)
  auto finite_beyond_limit = [&] {
    return std::any_of(half_norms_.begin(), half_norms_.end(),
                       [](float h) { return h > kHalfNormLimit && h < std::numeric_limits<float>::infinity(); });
  };
  while (finite_beyond_limit() && exponent_ < 127) {
    divide_by_power_of_two(embeddings_.data(), n * d, 1);
    ++exponent_;
    compute();
  }
}

std::vector<float> DistanceCalculator::calculate_distances(std::uint64_t a) const {
  const std::size_t n = rows();
  if (a >= n) fail_index_assertion();
  std::vector<float> v(n);
  blas::gemv(n, cols(), embeddings_.data(), cols(), embeddings_.row(a), v.data());
  const float h = half_norms_[a];
  for (std::size_t i = 0; i < n; ++i) v[i] = half_distance(half_norms_[i], v[i], h);
  if (exponent_ != 0) {
    const float p = power_of_two(exponent_);
    for (float& x : v) x = undo_row_scale(x, p);
  }
  return v;
}

// Bound by memory bandwidth, not by the additions: one row streams through at a time.
void DistanceCalculator::distances_from_row(std::size_t a, std::size_t i0, std::size_t i1,
                                            float* out) const {
  const std::size_t d = cols();
  const float* ra = embeddings_.row(a);
  const float h = half_norms_[a];
  for (std::size_t i = i0; i < i1; ++i) {
    out[i - i0] = half_distance(half_norms_[i], dot8(embeddings_.row(i), ra, d), h);
  }
  if (exponent_ != 0) {
    const float p = power_of_two(exponent_);
    for (std::size_t i = i0; i < i1; ++i) out[i - i0] = undo_row_scale(out[i - i0], p);
  }
}

std::vector<float> DistanceCalculator::calculate_distances_parallel(std::uint64_t a) const {
  const std::size_t n = rows();
  if (a >= n) fail_index_out_of_bounds(n, a);
  std::vector<float> out(n);
  parallel_for(n, kDotRowGrain,
               [&](std::size_t i0, std::size_t i1) { distances_from_row(a, i0, i1, out.data() + i0); });
  return out;
}

std::vector<float> DistanceCalculator::calculate_distances_to_vector(const std::vector<float>& u) const {
  const std::size_t n = rows();
  const std::size_t d = cols();
  if (u.size() != d) fail_incompatible_for_matvec(n, d, u.size());
  std::vector<float> held;
  if (exponent_ != 0) {
    held = u;
    divide_by_power_of_two(held.data(), d, exponent_);
  }
  const std::vector<float>& w = exponent_ != 0 ? held : u;
  const float c = dot8(w.data(), w.data(), d) * 0.5f;
  std::vector<float> v;
  const int further =
      c > kHalfNormLimit ? fitting_exponent_of(1, [&](std::size_t) { return std::span<const float>(w); }, {c}, 0) : 0;
  if (further == 0) {
    v.resize(n);
    blas::gemv(n, d, embeddings_.data(), d, w.data(), v.data());
    for (std::size_t i = 0; i < n; ++i) v[i] = half_distance(half_norms_[i], v[i], c);
  } else {
    // u lies beyond the rows' scale: a copy of the rows as held goes down with it.
    const DistanceCalculator lower(EmbeddingMatrix(n, d, std::vector<float>(embeddings_.data(), embeddings_.data() + n * d)),
                                   further);
    v = lower.calculate_distances_to_vector(w);
  }
  if (exponent_ != 0) {
    const float p = power_of_two(exponent_);
    for (float& x : v) x = undo_row_scale(x, p);
  }
  return v;
}

}  // namespace faskel::selection
