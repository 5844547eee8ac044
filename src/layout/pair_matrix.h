// Point pairs of the 2D layout: rows (i, j) of unsigned 32-bit point indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace faskel::layout {

// rows × cols, row-major, zero-filled when made; the pairs this subsystem builds have two columns
// (the point, then its partner), and the rows of one point are consecutive. A caller-given matrix
// may have another column count, which the driver reports or the gradient refuses.
class PairMatrix {
 public:
  PairMatrix() = default;
  explicit PairMatrix(std::size_t rows, std::size_t cols = 2) : rows_(rows), cols_(cols), values_(rows * cols, 0) {}
  PairMatrix(std::size_t rows, std::size_t cols, std::vector<std::uint32_t> values)
      : rows_(rows), cols_(cols), values_(std::move(values)) {}

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::uint32_t operator()(std::size_t r, std::size_t c) const { return values_[r * cols_ + c]; }
  std::uint32_t& operator()(std::size_t r, std::size_t c) { return values_[r * cols_ + c]; }
  const std::uint32_t* data() const { return values_.data(); }
  std::uint32_t* data() { return values_.data(); }

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 2;
  std::vector<std::uint32_t> values_;
};

}  // namespace faskel::layout
