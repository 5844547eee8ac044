// Mid-near and far pairs of the 2D layout, drawn per point from the sampling seed.
//
// With a seed, point i of either pass draws from a generator seeded with seed + i, so the pairs
// depend only on the data and the seed, never on which worker runs which point. Without one, each
// worker thread draws from its own entropy-seeded generator and the pairs differ from run to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/matrix.h"
#include "layout/pair_matrix.h"
#include "layout/random.h"

namespace faskel::layout {

// `len` indices starting at `data`, `stride` elements apart (for example a column of a PairMatrix).
struct IndexColumn {
  const std::uint32_t* data = nullptr;
  std::size_t len = 0;
  std::size_t stride = 1;
  std::uint32_t operator[](std::size_t k) const { return data[k * stride]; }
};

// Column 1 (the partners) of `rows` consecutive rows of `pairs` from `first_row` on.
inline IndexColumn partner_column(const PairMatrix& pairs, std::size_t first_row, std::size_t rows) {
  return IndexColumn{pairs.data() + first_row * pairs.cols() + 1, rows, pairs.cols()};
}

// Draws into `out` up to `count` distinct indices below n, none equal to `self` or listed in
// `reject`, in draw order. The target is min(count, n - len(reject) - 1, or - 0 when `self` is in
// `reject`), counting the reject entries as distinct points below n, so the draws always end when
// every entry is below n. Skipped draws consume generator output like any other.
void sample_excluding(std::uint64_t count, std::uint32_t n, IndexColumn reject, std::uint32_t self,
                      Xoshiro256pp& gen, std::vector<std::uint32_t>& out);

// Writes (i, partner) to `out_row`: the second nearest of at most six candidates under
// row_euclidean, ties kept in draw order. Fewer than six candidates are padded with (0.0, point 0)
// slots, so that the partner is the nearest candidate when five candidates lie at positive
// distances, and point 0 when four or fewer were drawn. More than six candidates end the call with
// the internal failure for an index out of bounds, before out_row is written.
void pick_second_nearest(const Matrix& x, std::uint32_t i, const std::vector<std::uint32_t>& candidates,
                         std::uint32_t* out_row);

// Fills the block of every point i (rows i·n_mn to i·n_mn + n_mn - 1) of `mn_pairs` (n·n_mn × 2,
// zero-filled): for each slot, six candidates other than i and its partners so far, and the second
// nearest of them. x: n × d, row-major.
void sample_mn_pairs(const Matrix& x, std::size_t n_mn, std::uint32_t n, std::optional<std::uint64_t> seed,
                     PairMatrix& mn_pairs);

// Fills the block of every point i of `fp_pairs` (n·n_fp × 2, zero-filled) with up to n_fp random
// points other than i and its neighbours (column 1 of rows i·k to i·k + k - 1 of
// `neighbor_pairs`); rows beyond what could be drawn keep (0, 0).
void sample_fp_pairs(const PairMatrix& neighbor_pairs, std::size_t k, std::size_t n_fp, std::uint32_t n,
                     std::optional<std::uint64_t> seed, PairMatrix& fp_pairs);

struct AdditionalPairs {
  PairMatrix mn_pairs;
  PairMatrix fp_pairs;
};

// Both passes for caller-given neighbour pairs (n·k × 2): the mid-near pass for all points, then
// the far pass. Fails (internally) for a zero block size and for neighbour entries of n or more.
AdditionalPairs sample_additional_pairs(const Matrix& x, std::size_t k, std::size_t n_mn, std::size_t n_fp,
                                        const PairMatrix& neighbor_pairs, std::optional<std::uint64_t> seed);

// The internal failure for a per-point block of zero rows.
[[noreturn]] void fail_zero_chunk_size();

}  // namespace faskel::layout
