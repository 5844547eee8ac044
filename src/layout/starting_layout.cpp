/*
 * Builds the starting positions of a layout run from the InitialLayout variant. The random kind
 * fills the matrix with standard normal values from a single generator, a given matrix is centred
 * per column and scaled, and the PCA kind projects or copies x_prime and scales it by 0.01.
 * make_starting_layout checks the random kind first, then the given one, and treats anything else
 * as PCA. Only the given and PCA paths can return an error value.
 */
#include "layout/starting_layout.h"

#include <cmath>

#include "core/failure.h"
#include "core/pool.h"
#include "layout/random.h"

namespace faskel::layout {
namespace {

// Elements per task when a given layout is rescaled.
constexpr std::size_t kElementGrain = 16384;

Matrix random_layout(std::optional<std::uint64_t> seed, std::size_t n, std::size_t dims) {
  // One generator and one loop on the calling thread, so for a seed the values come out in the
  // same row-major order however many threads the run uses.
  Xoshiro256pp gen = Xoshiro256pp::from_optional_seed(seed);
  Matrix y(n, dims);
  float* out = y.data();
  for (std::size_t e = 0; e < n * dims; ++e) {
    // Mean 0 and deviation 1 applied as in any normal distribution; the + 0 turns -0.0 into +0.0.
    out[e] = static_cast<float>(standard_normal(gen)) * 1.0f + 0.0f;
  }
  return y;
}

std::expected<Matrix, PacmapError> standardised(Matrix y, std::size_t n, std::size_t dims) {
  const std::size_t rows = y.rows(), cols = y.cols();
  // An empty given layout is reported before its shape is checked, so it gets the empty-mean-axis
  // error even when n is not zero.
  if (rows == 0) return std::unexpected(PacmapError::of(PacmapError::Kind::kEmptyMeanAxis));
  if (rows != n || cols != dims) {
    fail_unexpected_error("incompatible shape: the given layout is " + std::to_string(rows) + " x " +
                          std::to_string(cols) + ", the run needs " + std::to_string(n) + " x " + std::to_string(dims));
  }
  const std::vector<float> mean = column_means<float>(y);
  std::vector<float> deviation(cols, 0.0f);
  const auto count = static_cast<float>(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const float diff = y(i, j) - mean[j];
      deviation[j] += diff * diff;
    }
  }
  // Population deviation, divided by the row count: a column holding 1 and 3 has mean 2 and
  // deviation 1, and becomes -1e-4 and 1e-4.
  for (auto& s : deviation) s = std::sqrt(s / count);
  float* values = y.data();
  parallel_for(rows * cols, kElementGrain, [&](std::size_t e0, std::size_t e1) {
    for (std::size_t e = e0; e < e1; ++e) {
      // The values are row-major, so the flat index modulo the column count gives the column.
      const std::size_t j = e % cols;
      values[e] = ((values[e] - mean[j]) * 0.0001f) / deviation[j];
    }
  });
  return y;
}

std::expected<Matrix, PacmapError> pca_layout(std::size_t dims, const Matrix& x_prime, const Pca* pca) {
  Matrix y;
  if (pca != nullptr) {
    auto projected = pca->transform(x_prime);
    if (!projected) return std::unexpected(std::move(projected.error()));
    y = std::move(*projected);
  } else {
    // Without a fitted PCA, x_prime is taken as the projection, and its first min(dims, columns)
    // columns are copied.
    y = Matrix(x_prime.rows(), std::min(dims, x_prime.cols()));
    for (std::size_t i = 0; i < y.rows(); ++i) {
      for (std::size_t j = 0; j < y.cols(); ++j) y.row(i)[j] = x_prime(i, j);
    }
  }
  // Data with fewer columns than dims, for example one column for a 2D layout, end in the PCA
  // failure rather than a narrower layout.
  if (y.cols() != dims) {
    return std::unexpected(PacmapError::pca_failure("PCA gives " + std::to_string(y.cols()) +
                                                    " components, the layout needs " + std::to_string(dims)));
  }
  float* values = y.data();
  for (std::size_t e = 0; e < y.rows() * y.cols(); ++e) values[e] = 0.01f * values[e];
  return y;
}

}  // namespace

std::expected<Matrix, PacmapError> make_starting_layout(InitialLayout&& initial, std::size_t n,
                                                        std::size_t dims, const Matrix& x_prime,
                                                        const Pca* pca) {
  if (auto* random = std::get_if<RandomLayout>(&initial)) return random_layout(random->layout_seed, n, dims);
  if (auto* given = std::get_if<GivenLayout>(&initial)) return standardised(std::move(given->layout), n, dims);
  return pca_layout(dims, x_prime, pca);
}

}  // namespace faskel::layout
