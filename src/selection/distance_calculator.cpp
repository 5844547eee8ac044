#include "selection/distance_calculator.h"

#include "core/blas.h"
#include "core/pool.h"
#include "core/vector_lanes.h"

namespace faskel::selection {
namespace {

// Rows per task of the half norms and of the distances from a row: large enough that scheduling
// costs little next to the dot products, small enough to balance 2 to 64 workers on 10^4 rows and
// more.
constexpr std::size_t kDotRowGrain = 2048;

}  // namespace

DistanceCalculator::DistanceCalculator(RowList&& rows)
    : embeddings_(EmbeddingMatrix::from_rows(std::move(rows))) {
  compute_half_norms();
}

DistanceCalculator::DistanceCalculator(EmbeddingMatrix&& embeddings)
    : embeddings_(std::move(embeddings)) {
  compute_half_norms();
}

void DistanceCalculator::compute_half_norms() {
  const std::size_t n = embeddings_.rows();
  const std::size_t d = embeddings_.cols();
  half_norms_.resize(n);
  parallel_for(n, kDotRowGrain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const float* r = embeddings_.row(i);
      half_norms_[i] = 0.5f * dot8(r, r, d);
    }
  });
}

std::vector<float> DistanceCalculator::calculate_distances(std::uint64_t a) const {
  const std::size_t n = rows();
  if (a >= n) fail_index_assertion();
  std::vector<float> v(n);
  blas::gemv(n, cols(), embeddings_.data(), cols(), embeddings_.row(a), v.data());
  const float h = half_norms_[a];
  for (std::size_t i = 0; i < n; ++i) v[i] = half_distance(half_norms_[i], v[i], h);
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
  std::vector<float> v(n);
  blas::gemv(n, d, embeddings_.data(), d, u.data(), v.data());
  const float c = dot8(u.data(), u.data(), d) * 0.5f;
  for (std::size_t i = 0; i < n; ++i) v[i] = half_distance(half_norms_[i], v[i], c);
  return v;
}

}  // namespace faskel::selection
