// The first positions of the points of a 2D layout run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "core/matrix.h"
#include "layout/pacmap_error.h"
#include "layout/pca.h"

namespace faskel::layout {

// 0.01 times the data projected on their first principal components.
struct PcaLayout {};

// A caller-given n × dims matrix, standardised per column and scaled by 1e-4.
struct GivenLayout {
  Matrix layout;
};

// Independent standard normal values, reproducible when the seed is present.
struct RandomLayout {
  std::optional<std::uint64_t> layout_seed;
};

using InitialLayout = std::variant<PcaLayout, GivenLayout, RandomLayout>;

// n × dims values, row-major, by the kind of `initial`, which is taken over (a given matrix
// becomes the layout itself); or the empty-mean-axis error for a given layout without rows, or the
// PCA failure. x_prime: the driver's working copy of the data; pca: the PCA fitted
// on it for a PcaLayout of data with at most 100 columns, else null (x_prime is then already the
// projection). RandomLayout draws on the calling thread, one value after another in row-major
// order, so the layout depends on the seed alone.
[[nodiscard]] std::expected<Matrix, PacmapError> make_starting_layout(InitialLayout&& initial, std::size_t n,
                                                                      std::size_t dims, const Matrix& x_prime,
                                                                      const Pca* pca);

}  // namespace faskel::layout
