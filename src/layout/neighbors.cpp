#include "layout/neighbors.h"

#include <algorithm>

#include "layout/distance.h"
#include "core/pool.h"
#include "layout/sampling.h"
#include "layout/saturating.h"

namespace faskel::layout {
namespace {

// Points per task when choosing neighbour pairs: each sorts k_extra (at most a few dozen) values.
constexpr std::size_t kNeighborPairGrain = 256;

// How many candidates beyond the kept neighbours the scaled distance chooses among.
constexpr std::uint64_t kExtraCandidates = 50;

}  // namespace

std::vector<float> point_scales(const KnnMatrices& knn) {
  std::vector<float> sigma(knn.n);
  if (knn.w == 0) return sigma;
  const std::size_t c0 = std::min<std::size_t>(knn.w - 1, 3);
  const std::size_t c1 = std::min<std::size_t>(knn.w, 6);
  const auto count = static_cast<float>(c1 - c0);
  for (std::size_t i = 0; i < knn.n; ++i) {
    float sum = 0.0f;
    for (std::size_t c = c0; c < c1; ++c) sum += knn.distance(i, c);
    const float mean = sum / count;
    sigma[i] = mean > 1e-10f ? mean : 1e-10f;  // a NaN mean fails the comparison too
  }
  return sigma;
}

std::expected<PairSet, PacmapError> find_pairs(const Matrix& x, std::uint64_t n_neighbors, std::uint64_t n_mn,
                                               std::uint64_t n_fp, std::optional<std::uint64_t> sampling_seed,
                                               std::uint64_t exact_knn_limit) {
  if (n_neighbors == 0 || n_mn == 0 || n_fp == 0) fail_zero_chunk_size();
  const std::size_t n = x.rows();
  const std::size_t k = std::min<std::uint64_t>(n - 1, n_neighbors);
  const std::size_t k_extra = std::min<std::uint64_t>(n - 1, saturating_add(n_neighbors, kExtraCandidates));

  auto searched = search_knn(x, k_extra, exact_knn_limit);
  if (!searched) return std::unexpected(std::move(searched.error()));
  KnnMatrices knn = std::move(*searched);
  const std::vector<float> sigma = point_scales(knn);

  // Scaled distances, their order and the neighbour pairs in one pass per row: the scaled
  // distances of a row are needed only to order that row.
  // The mid-near and far pairs are made only once the candidates are freed: the largest of the
  // pair sets and the candidate matrices never exist at once.
  PairSet pairs{PairMatrix(n * k), PairMatrix(), PairMatrix()};
  parallel_for(n, kNeighborPairGrain, [&](std::size_t i0, std::size_t i1) {
    std::vector<std::uint64_t> order(k_extra);
    for (std::size_t i = i0; i < i1; ++i) {
      for (std::size_t c = 0; c < k_extra; ++c) {
        const float dist = knn.distance(i, c);
        const float scaled = (dist * dist) / (sigma[i] * sigma[knn.index(i, c)]);
        // Ties in scaled distance go to the earlier column, so the order is a function of the input.
        order[c] = candidate_key(scaled, static_cast<std::uint32_t>(c));
      }
      std::sort(order.begin(), order.end());
      for (std::size_t j = 0; j < k; ++j) {
        pairs.neighbor_pairs(i * k + j, 0) = static_cast<std::uint32_t>(i);
        pairs.neighbor_pairs(i * k + j, 1) = knn.index(i, static_cast<std::uint32_t>(order[j]));
      }
    }
  });

  knn = KnnMatrices{};  // the candidates are not needed beyond this point
  pairs.mn_pairs = PairMatrix(n * n_mn);
  pairs.fp_pairs = PairMatrix(n * n_fp);
  const auto n32 = static_cast<std::uint32_t>(n);
  sample_mn_pairs(x, n_mn, n32, sampling_seed, pairs.mn_pairs);
  sample_fp_pairs(pairs.neighbor_pairs, k, n_fp, n32, sampling_seed, pairs.fp_pairs);
  return pairs;
}

}  // namespace faskel::layout
