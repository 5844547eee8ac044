// Nearest neighbours of every row of a data matrix, nearest first: an exact search that compares
// every pair of rows, an approximate one over a USearch graph index for large matrices, and the
// layout's search, which chooses between them and searches the copies of a row once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "core/matrix.h"
#include "layout/pacmap_error.h"

namespace faskel::layout {

// n × w: row i lists i's neighbours, nearest first, and their Euclidean distances.
struct KnnMatrices {
  std::size_t n = 0;
  std::size_t w = 0;
  std::vector<std::uint32_t> indices;  // n × w, row-major
  std::vector<float> distances;        // n × w, row-major

  KnnMatrices() = default;
  KnnMatrices(std::size_t rows, std::size_t cols, float fill)
      : n(rows), w(cols), indices(rows * cols, 0), distances(rows * cols, fill) {}

  std::uint32_t index(std::size_t i, std::size_t c) const { return indices[i * w + c]; }
  float distance(std::size_t i, std::size_t c) const { return distances[i * w + c]; }
};

// The filter of the index search: a row is never its own neighbour.
inline bool is_other_key(std::uint64_t key, std::uint64_t query_row) { return key != query_row; }

// Exact search: min(n - 1, w) columns per row, every row completely filled. The same input gives
// the same result on every run, whatever the number of worker threads. Ties in distance go to the
// lower row index.
KnnMatrices exact_knn(const Matrix& x, std::size_t w);

// Approximate search over a graph index of the rows (stored as bfloat16), w <= n - 1 columns. A row
// whose search finds fewer than w others keeps index 0 and distance 0 in the columns it does not
// reach. The graph depends on the order in which workers add the rows, so the result can differ
// from run to run. Any failure of the index ends the search: memory exhaustion in an add or a
// search as std::bad_alloc, anything else as the layout's index failure.
[[nodiscard]] std::expected<KnnMatrices, PacmapError> index_knn(const Matrix& x, std::size_t w);

// The search of the layout, w <= n - 1 columns: the exact search below exact_limit rows. From
// there on, rows that are copies of one another are searched once, through the first of them: a
// row's other copies come first, at distance 0, then the copies of the rows that its first row's
// search found; rows at one distance come in row order. Where fewer than exact_limit rows differ,
// that search is exact, and every row gets exactly what the exact search over all rows gives it.
// Otherwise it goes through the index, to which rows with equal stored (bfloat16) values are
// copies too.
[[nodiscard]] std::expected<KnnMatrices, PacmapError> search_knn(const Matrix& x, std::size_t w,
                                                                 std::size_t exact_limit);

}  // namespace faskel::layout
