// The Euclidean distance of two rows, with the order of additions fixed.
//
// Eight running sums, one per position in a block of eight elements, collect the squared
// differences of the full blocks; they are then added in position order 0 to 7, the remaining
// elements are added one by one, and the square root is taken, all in 32-bit floats. The order
// fixes the last bits of every distance, and eight float lanes of a vector register are exactly
// the eight running sums, so the loops vectorise without reordering anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vector_lanes.h"

namespace faskel::layout {

// `len` floats starting at `data`, `stride` elements apart.
struct RowView {
  const float* data;
  std::size_t len;
  std::ptrdiff_t stride = 1;
};

// The distance of two rows of equal length. A row whose elements are not adjacent is first copied
// into a contiguous temporary; the arithmetic is the same either way.
float row_euclidean(RowView a, RowView b);

// The same for two contiguous rows of d values.
float row_euclidean(const float* a, const float* b, std::size_t d);

// out[r] = row_euclidean(q, rows + r * d, d) for r in [0, count): many rows of a row-major d-column
// block against one query, with the same bits as one call per row.
void euclidean_to_rows(const float* q, const float* rows, std::size_t count, std::size_t d, float* out);

// A candidate ordered by (distance in the total order, then partner index), as one integer key.
inline std::uint64_t candidate_key(float distance, std::uint32_t partner) {
  return (static_cast<std::uint64_t>(total_order_key(distance)) << 32) | partner;
}

}  // namespace faskel::layout
