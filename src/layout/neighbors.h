// Pair construction of the 2D layout: neighbour pairs chosen by a locally scaled distance, then
// the mid-near and far pairs of the sampling passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "layout/knn.h"
#include "core/matrix.h"
#include "layout/pair_matrix.h"

namespace faskel::layout {

// With k = min(n - 1, n_neighbors): neighbor_pairs n·k × 2, mn_pairs n·n_mn × 2, fp_pairs n·n_fp
// × 2; the block of point i starts at row i times the block size.
struct PairSet {
  PairMatrix neighbor_pairs;
  PairMatrix mn_pairs;
  PairMatrix fp_pairs;
};

// The scale of every point: the mean distance to its 4th to 6th nearest candidates (the last
// available ones when there are fewer than six), at least 1e-10 (also for a NaN mean).
std::vector<float> point_scales(const KnnMatrices& knn);

// x: n × d, row-major, the normalised data, n >= 2 and below 2^32. n_neighbors and n_fp >= 1 (the
// driver checks them); a zero n_neighbors, n_mn or n_fp is an internal failure. The neighbours
// come from search_knn, exact for n < exact_knn_limit; an index failure is returned as it is. With
// a seed and n < exact_knn_limit, the result depends on x and the seed alone.
[[nodiscard]] std::expected<PairSet, PacmapError> find_pairs(const Matrix& x, std::uint64_t n_neighbors,
                                                             std::uint64_t n_mn, std::uint64_t n_fp,
                                                             std::optional<std::uint64_t> sampling_seed,
                                                             std::uint64_t exact_knn_limit);

}  // namespace faskel::layout
