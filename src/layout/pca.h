// Principal component analysis for the PCA starting layout: an exact PCA (eigenvectors of the
// covariance matrix) and a randomized one for wide data. A failure is the layout's PCA failure,
// carrying the PCA's own text.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "core/matrix.h"
#include "layout/pacmap_error.h"
#include "layout/random.h"

namespace faskel::layout {

// The mean of every column of x in T: the rows added in order from 0, then divided by their count.
template <class T>
std::vector<T> column_means(const Matrix& x) {
  std::vector<T> mean(x.cols(), T{0});
  for (std::size_t i = 0; i < x.rows(); ++i) {
    for (std::size_t j = 0; j < x.cols(); ++j) mean[j] += static_cast<T>(x(i, j));
  }
  for (auto& m : mean) m /= static_cast<T>(x.rows());
  return mean;
}

class Pca {
 public:
  // The first `components` principal axes of x (n × d, row-major, n >= 2), largest variance first,
  // each with its largest coordinate made positive so that the axes are a function of x.
  [[nodiscard]] static std::expected<Pca, PacmapError> fit(const Matrix& x, std::size_t components);

  // x (m × d) centred by the fitted mean and projected on the axes: m × components.
  [[nodiscard]] std::expected<Matrix, PacmapError> transform(const Matrix& x) const;

 private:
  std::size_t d_ = 0;
  std::size_t k_ = 0;
  std::vector<double> mean_;  // d
  std::vector<double> axes_;  // k × d, row-major
};

// x (n × d) centred and projected on `components` approximate principal axes (a randomized range
// finder with two power iterations, whose Gaussian test matrix comes from `gen`): n × components.
[[nodiscard]] std::expected<Matrix, PacmapError> randomized_pca_projection(const Matrix& x, std::size_t components,
                                                                           Xoshiro256pp& gen);

}  // namespace faskel::layout
