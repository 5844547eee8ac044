// Dense row-major float matrices and the ragged row lists they are built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.h"

namespace faskel {

// Rows of possibly different lengths, stored back to back: row r holds
// values[offsets[r] .. offsets[r + 1]). This is what the Python door converts a sequence of
// sequences into, so that a matrix can adopt the values without copying them again.
template <class T>
struct Rows {
  std::vector<T> values;
  std::vector<std::size_t> offsets{0};

  std::size_t size() const { return offsets.size() - 1; }
  std::size_t row_length(std::size_t r) const { return offsets[r + 1] - offsets[r]; }
  const T* row(std::size_t r) const { return values.data() + offsets[r]; }
  void end_row() { offsets.push_back(values.size()); }

  // Index of the first row whose length differs from the first row's, or size() when all agree.
  std::size_t first_uneven_row() const {
    for (std::size_t r = 1; r < size(); ++r) {
      if (row_length(r) != row_length(0)) return r;
    }
    return size();
  }

  static Rows from_rows(const std::vector<std::vector<T>>& rows) {
    Rows list;
    for (const auto& r : rows) {
      list.values.insert(list.values.end(), r.begin(), r.end());
      list.end_row();
    }
    return list;
  }
};

using RowList = Rows<float>;           // embedding rows
using IndexRows = Rows<std::uint64_t>;  // object indices per sample

// n × d floats, row-major: the value of row i, column j is at i·d + j. It holds embeddings, class
// columns, layouts, gradients and optimiser moments alike.
class Matrix {
 public:
  Matrix() = default;
  Matrix(std::size_t n, std::size_t d) : n_(n), d_(d), values_(n * d) {}
  Matrix(std::size_t n, std::size_t d, std::vector<float> values)
      : n_(n), d_(d), values_(std::move(values)) {}

  // The matrix of distance work: every row must have the first row's length. An empty list gives
  // a 0 × 0 matrix. The values are adopted, not copied.
  static Matrix from_rows(RowList&& rows) {
    const std::size_t n = rows.size();
    const std::size_t d = n == 0 ? 0 : rows.row_length(0);
    const std::size_t bad = rows.first_uneven_row();
    if (bad != n) {
      fail_unexpected_error("incompatible shape: row " + std::to_string(bad) + " has " +
                            std::to_string(rows.row_length(bad)) + " values, the first row has " +
                            std::to_string(d));
    }
    Matrix m(n, d, std::move(rows.values));
    rows = RowList{};
    return m;
  }

  std::size_t rows() const { return n_; }
  std::size_t cols() const { return d_; }
  const float* data() const { return values_.data(); }
  float* data() { return values_.data(); }
  const float* row(std::size_t i) const { return values_.data() + i * d_; }
  float* row(std::size_t i) { return values_.data() + i * d_; }
  float operator()(std::size_t i, std::size_t j) const { return values_[i * d_ + j]; }

 private:
  std::size_t n_ = 0;
  std::size_t d_ = 0;
  std::vector<float> values_;
};

// A matrix whose rows are the embeddings of samples or objects: one row per sample.
using EmbeddingMatrix = Matrix;

}  // namespace faskel
