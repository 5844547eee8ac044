#include "layout/pca.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace faskel::layout {
namespace {

// Column-major is not needed anywhere: every matrix here is row-major, rows × cols, in doubles.
struct Dense {
  std::size_t rows = 0, cols = 0;
  std::vector<double> v;
  Dense(std::size_t r, std::size_t c) : rows(r), cols(c), v(r * c, 0.0) {}
  double& operator()(std::size_t i, std::size_t j) { return v[i * cols + j]; }
  double operator()(std::size_t i, std::size_t j) const { return v[i * cols + j]; }
};

std::unexpected<PacmapError> failure(std::string text) {
  return std::unexpected(PacmapError::pca_failure(std::move(text)));
}

// The refusal of a component count above min(n, d).
std::unexpected<PacmapError> component_count_failure(std::size_t n, std::size_t d, std::size_t components) {
  return failure("PCA needs at most min(n_samples, n_features) = " + std::to_string(std::min(n, d)) +
                 " components, " + std::to_string(components) + " were asked for");
}

bool all_finite(const Dense& m) {
  return std::all_of(m.v.begin(), m.v.end(), [](double value) { return std::isfinite(value); });
}

// -1 when the value of largest magnitude among v[0], v[stride], ... (the first of equals) is
// negative, else 1: multiplied in, it makes an axis a function of the data, not of the solver.
double sign_of_largest(const double* v, std::size_t len, std::size_t stride) {
  std::size_t largest = 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (std::abs(v[k * stride]) > std::abs(v[largest * stride])) largest = k;
  }
  return v[largest * stride] < 0 ? -1.0 : 1.0;
}

// Eigenpairs of a symmetric matrix by cyclic Jacobi rotations: values descending, vectors as the
// columns of the returned matrix in the same order.
std::pair<std::vector<double>, Dense> symmetric_eigen(Dense a) {
  const std::size_t m = a.rows;
  Dense vec(m, m);
  for (std::size_t i = 0; i < m; ++i) vec(i, i) = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, total = 0.0;
    for (std::size_t p = 0; p < m; ++p) {
      for (std::size_t q = 0; q < m; ++q) {
        total += a(p, q) * a(p, q);
        if (p != q) off += a(p, q) * a(p, q);
      }
    }
    if (off <= 1e-30 * total || off == 0.0) break;
    for (std::size_t p = 0; p + 1 < m; ++p) {
      for (std::size_t q = p + 1; q < m; ++q) {
        if (a(p, q) == 0.0) continue;
        const double theta = (a(q, q) - a(p, p)) / (2.0 * a(p, q));
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::size_t k = 0; k < m; ++k) {
          const double akp = a(k, p), akq = a(k, q);
          a(k, p) = c * akp - s * akq;
          a(k, q) = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < m; ++k) {
          const double apk = a(p, k), aqk = a(q, k);
          a(p, k) = c * apk - s * aqk;
          a(q, k) = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < m; ++k) {
          const double vkp = vec(k, p), vkq = vec(k, q);
          vec(k, p) = c * vkp - s * vkq;
          vec(k, q) = s * vkp + c * vkq;
        }
      }
    }
  }
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return a(i, i) > a(j, j); });
  std::vector<double> values(m);
  Dense sorted(m, m);
  for (std::size_t c = 0; c < m; ++c) {
    values[c] = a(order[c], order[c]);
    for (std::size_t r = 0; r < m; ++r) sorted(r, c) = vec(r, order[c]);
  }
  return {values, sorted};
}

// Orthonormalises the columns of y in place (modified Gram-Schmidt); a column that is (nearly) a
// combination of the earlier ones becomes zero.
void orthonormalise_columns(Dense& y) {
  for (std::size_t c = 0; c < y.cols; ++c) {
    for (std::size_t p = 0; p < c; ++p) {
      double dot = 0.0;
      for (std::size_t r = 0; r < y.rows; ++r) dot += y(r, p) * y(r, c);
      for (std::size_t r = 0; r < y.rows; ++r) y(r, c) -= dot * y(r, p);
    }
    double norm = 0.0;
    for (std::size_t r = 0; r < y.rows; ++r) norm += y(r, c) * y(r, c);
    norm = std::sqrt(norm);
    const double scale = norm > 1e-12 ? 1.0 / norm : 0.0;
    for (std::size_t r = 0; r < y.rows; ++r) y(r, c) *= scale;
  }
}

// x - mean (n × d) times b (d × l).
Dense centred_times(const Matrix& x, const std::vector<double>& mean, const Dense& b) {
  Dense out(x.rows(), b.cols);
  std::vector<double> row(x.cols());
  for (std::size_t i = 0; i < x.rows(); ++i) {
    for (std::size_t j = 0; j < x.cols(); ++j) row[j] = x(i, j) - mean[j];
    for (std::size_t j = 0; j < x.cols(); ++j) {
      for (std::size_t c = 0; c < b.cols; ++c) out(i, c) += row[j] * b(j, c);
    }
  }
  return out;
}

// (x - mean)ᵀ (d × n) times q (n × l).
Dense centred_transposed_times(const Matrix& x, const std::vector<double>& mean, const Dense& q) {
  Dense out(x.cols(), q.cols);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    for (std::size_t j = 0; j < x.cols(); ++j) {
      const double xij = x(i, j) - mean[j];
      for (std::size_t c = 0; c < q.cols; ++c) out(j, c) += xij * q(i, c);
    }
  }
  return out;
}

}  // namespace

std::expected<Pca, PacmapError> Pca::fit(const Matrix& x, std::size_t components) {
  const std::size_t n = x.rows(), d = x.cols();
  if (components > std::min(n, d)) return component_count_failure(n, d, components);
  if (n < 2) return failure("PCA needs at least two samples");
  Pca pca;
  pca.d_ = d;
  pca.k_ = components;
  pca.mean_ = column_means<double>(x);
  Dense cov(d, d);
  std::vector<double> row(d);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) row[j] = x(i, j) - pca.mean_[j];
    for (std::size_t p = 0; p < d; ++p) {
      for (std::size_t q = p; q < d; ++q) cov(p, q) += row[p] * row[q];
    }
  }
  for (std::size_t p = 0; p < d; ++p) {
    for (std::size_t q = p; q < d; ++q) cov(q, p) = cov(p, q) /= static_cast<double>(n - 1);
  }
  if (!all_finite(cov)) return failure("PCA input contains non-finite values");
  const Dense vectors = symmetric_eigen(std::move(cov)).second;
  pca.axes_.assign(components * d, 0.0);
  for (std::size_t c = 0; c < components; ++c) {
    const double sign = sign_of_largest(vectors.v.data() + c, d, vectors.cols);
    for (std::size_t j = 0; j < d; ++j) pca.axes_[c * d + j] = sign * vectors(j, c);
  }
  return pca;
}

std::expected<Matrix, PacmapError> Pca::transform(const Matrix& x) const {
  if (x.cols() != d_) {
    return failure("PCA was fitted on " + std::to_string(d_) + " features, the data have " + std::to_string(x.cols()));
  }
  Matrix out(x.rows(), k_);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    for (std::size_t c = 0; c < k_; ++c) {
      double s = 0.0;
      for (std::size_t j = 0; j < d_; ++j) s += (x(i, j) - mean_[j]) * axes_[c * d_ + j];
      out.row(i)[c] = static_cast<float>(s);
    }
  }
  return out;
}

std::expected<Matrix, PacmapError> randomized_pca_projection(const Matrix& x, std::size_t components,
                                                             Xoshiro256pp& gen) {
  const std::size_t n = x.rows(), d = x.cols();
  if (components > std::min(n, d)) return component_count_failure(n, d, components);
  // Ten columns of oversampling make the leading axes accurate to well below float precision for
  // data with any decay in their spectrum.
  const std::size_t l = std::min(components + 10, std::min(n, d));
  const std::vector<double> mean = column_means<double>(x);
  Dense omega(d, l);
  for (auto& value : omega.v) value = standard_normal(gen);
  Dense q = centred_times(x, mean, omega);
  orthonormalise_columns(q);
  for (int power = 0; power < 2; ++power) {
    Dense z = centred_transposed_times(x, mean, q);
    orthonormalise_columns(z);
    q = centred_times(x, mean, z);
    orthonormalise_columns(q);
  }
  // B = Qᵀ(x - mean) is l × d; the eigenvectors U of B Bᵀ give the projection Q U diag(sqrt(λ)).
  const Dense bt = centred_transposed_times(x, mean, q);  // d × l, that is Bᵀ
  Dense bbt(l, l);
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t p = 0; p < l; ++p) {
      for (std::size_t r = 0; r < l; ++r) bbt(p, r) += bt(j, p) * bt(j, r);
    }
  }
  if (!all_finite(bbt)) return failure("PCA input contains non-finite values");
  auto [values, u] = symmetric_eigen(std::move(bbt));
  Matrix out(n, components);
  for (std::size_t c = 0; c < components; ++c) {
    const double s = std::sqrt(std::max(values[c], 0.0));
    std::vector<double> column(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t p = 0; p < l; ++p) column[i] += q(i, p) * u(p, c);
    }
    const double sign = sign_of_largest(column.data(), n, 1);
    for (std::size_t i = 0; i < n; ++i) out.row(i)[c] = static_cast<float>(sign * s * column[i]);
  }
  return out;
}

}  // namespace faskel::layout
