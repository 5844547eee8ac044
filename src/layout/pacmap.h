// The PaCMAP layout of a data matrix: the only entry of the 2D embedding.
//
// fit_embedding normalises a copy of the data, derives the neighbour, mid-near and far pair
// counts, builds the three pair sets, draws the starting layout and runs the three optimisation
// phases of Adam steps on the pair gradient. Failures are returned as PacmapError values; memory
// exhaustion throws std::bad_alloc, as any failed allocation does, and a violated internal
// precondition (for example pair indices of n or more in caller-given pairs) throws
// faskel::Failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "layout/gradient.h"
#include "layout/knn.h"
#include "core/matrix.h"
#include "layout/pacmap_error.h"
#include "layout/pair_matrix.h"
#include "layout/starting_layout.h"

namespace faskel::layout {

// A read-only n × d matrix of floats; element (i, j) is at data[i·row_stride + j·col_stride].
struct DataView {
  const float* data = nullptr;
  std::size_t n = 0;
  std::size_t d = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  static DataView of(const Matrix& m) {
    return DataView{m.data(), m.rows(), m.cols(), static_cast<std::ptrdiff_t>(m.cols()), 1};
  }
  float operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  // A row-major copy.
  Matrix to_matrix() const {
    Matrix m(n, d);
    for (std::size_t i = 0; i < n; ++i) {
      float* row = m.row(i);
      for (std::size_t j = 0; j < d; ++j) row[j] = (*this)(i, j);
    }
    return m;
  }
};

// The pair sets come from find_pairs.
struct FindPairs {};

// The given matrix (n·n_neighbors × 2) is the neighbour pairs; mid-near and far pairs are drawn.
struct ProvidedNeighborPairs {
  PairMatrix neighbor_pairs;
};

// All three pair sets as given, unchecked.
struct AllProvidedPairs {
  PairMatrix neighbor_pairs;
  PairMatrix mn_pairs;
  PairMatrix fp_pairs;
};

using PairSource = std::variant<FindPairs, ProvidedNeighborPairs, AllProvidedPairs>;

// The defaults are the fixed settings of the module's TwoDimEmbedding, which adds only a neighbour
// count for small inputs.
struct EmbeddingConfig {
  std::optional<std::uint64_t> n_neighbors_override;
  std::optional<std::uint64_t> sampling_seed = 42;
  InitialLayout initial_layout = RandomLayout{42};
  PairSource pair_source = FindPairs{};
  std::optional<std::vector<std::uint64_t>> snapshot_iterations;
  std::uint64_t embedding_dims = 2;
  std::array<std::uint64_t, 3> phase_iterations = {100, 100, 250};
  std::uint64_t exact_knn_limit = 8000;
  float mn_factor = 0.5f;
  float fp_factor = 2.0f;
  float learning_rate = 1.0f;
};

// One slot per entry of snapshot_iterations, each n × embedding_dims: slots × n × dims floats.
struct SnapshotStack {
  std::size_t slots = 0;
  std::size_t n = 0;
  std::size_t dims = 0;
  std::vector<float> values;

  float* slot(std::size_t s) { return values.data() + s * n * dims; }
  const float* slot(std::size_t s) const { return values.data() + s * n * dims; }
};

struct EmbeddingResult {
  Matrix layout;                // n × embedding_dims
  std::optional<SnapshotStack> snapshots;  // present when snapshot_iterations was
};

// Neighbours per point when no override is given: 10 up to 10,000 points, then
// round(10 + 15·(log10 n - 4)) in 32-bit floats.
std::uint64_t default_neighbor_count(std::uint64_t n);

// round(factor · count) in 32-bit floats, halves away from zero, saturated into [0, 2^64 - 1].
std::uint64_t scaled_count(float factor, std::uint64_t count);

// The weights of iteration itr under phases (p1, p2, p3).
PairWeights phase_weights(std::uint64_t itr, std::uint64_t p1, std::uint64_t p2);

// Runs on the calling thread and hands parallel steps to the worker pool. The configuration is
// taken over. x is never written to.
[[nodiscard]] std::expected<EmbeddingResult, PacmapError> fit_embedding(DataView x, EmbeddingConfig&& config);

}  // namespace faskel::layout
