// The pairs of a large two-column layout, sorted by where their points lie, for a gradient that
// works from the cache.
//
// The points are cut into m blocks of consecutive indices, and every block into a few sub-blocks.
// A pair is stored with the point of the lower sub-block first ((j, i) adds what (i, j) adds, bit
// for bit). The pairs of one kind whose first point lies in block I and whose second lies in block
// J, I <= J, form tile (I, J), ordered by the sub-blocks of their points and otherwise keeping
// their row order; each is stored as two 16-bit offsets into its sub-blocks, 4 bytes a pair
// instead of the pair matrix's 8. A task adds tile (I, J) of the three kinds into G, sub-tile by
// sub-tile with the kinds one after another, reading and writing nothing but the layout rows and
// gradient rows of blocks I and J. A task holds its two blocks while it runs, so the tasks add
// straight into G, without partial gradients to zero and add; they are offered in rounds of tasks
// on disjoint blocks (the diagonal tiles first, then every block meets every other once, by the
// circle method of a round-robin tournament).
//
// Each contribution has the bits of iteration_gradient's, but the sums of one element follow the
// order in which the workers happen to run its block's tasks, so the last bits of G can differ
// from run to run, and from iteration_gradient's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/matrix.h"
#include "layout/gradient.h"
#include "layout/neighbors.h"

namespace faskel::layout {

class PairTiles {
 public:
  // Whether pairs of these shapes can be tiled: two-column pair matrices, a two-column layout.
  static bool fits(const PairSet& pairs, std::size_t dims);

  // Takes the pairs over, for n points: each matrix is freed as soon as its pairs are tiled, so
  // that the two forms of one kind at most exist at once. Pairs (i, i) are dropped, since they add
  // nothing. A point index of n or more ends the call with the internal failure for an index out
  // of bounds, as it would end the gradient.
  PairTiles(PairSet&& pairs, std::size_t n);

  // G of `y` (n × 2) for the phase weights, as iteration_gradient computes it up to the order of
  // the sums, written over g whatever it holds (made n × 2 if it is not, so that an iteration can
  // reuse the last one's).
  void gradient(const Matrix& y, PairWeights weights, Matrix& g) const;

 private:
  struct Kind {
    // Per sub-tile, in sub-tile order: the offsets of i and j in their sub-blocks, i's << 16.
    std::vector<std::uint32_t> entries;
    std::vector<std::size_t> starts;  // sub-tile t holds entries [starts[t], starts[t + 1])
    PairKind pair_kind;
  };

  Kind tile(PairMatrix&& pairs, const PairKind& kind) const;
  // Adds the pairs of tile (bi, bj), bi <= bj, of every kind whose weight is not 0.
  void add_block_pair(const float* weight, const float* y, float* g, std::size_t bi, std::size_t bj) const;

  std::size_t n_ = 0;
  std::size_t blocks_ = 0;    // m, even
  std::size_t subs_ = 1;      // sub-blocks per block
  std::size_t sub_size_ = 0;  // points per sub-block; a block holds subs_ of them
  Kind kinds_[3];             // neighbour, mid-near, far
  std::vector<std::pair<std::size_t, std::size_t>> matches_;  // the block pairs of the tasks
};

}  // namespace faskel::layout
