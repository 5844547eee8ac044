#include "layout/pair_tiles.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "core/failure.h"
#include "core/pool.h"
#include "core/round_robin.h"
#include "core/target_clones.h"
#include "layout/pair_kernel.h"

namespace faskel::layout {
namespace {

// Blocks: enough that the workers always find tasks on free blocks (at most m / 2 run at once),
// few enough that the tasks stay long beside their scheduling. Measured at 1,000,000 points on
// 8 cores, 32 blocks of 4 sub-blocks sum a gradient in 0.85 of the time that 64 blocks of 8 take,
// although their rows no longer fit a core's cache: fewer, longer sub-tiles cost less than the
// cache misses that they add. Chosen from n alone, so that the order of the sums does not depend
// on the thread count.
constexpr std::size_t kPointsPerBlock = 2048;
constexpr std::size_t kFewestBlocks = 16;
constexpr std::size_t kMostBlocks = 32;
constexpr std::size_t kLargestBlock = std::size_t{1} << 16;  // offsets are 16 bits

// Within a tile the pairs go by sub-tiles of this many points on either side (whose rows of the
// layout and of the gradient, two sub-blocks at 32 bytes a point, fit the first-level cache), but
// by no more than kMostSubBlocks of them a block: above about 80,000 points the sub-blocks grow
// with the blocks, and their rows are read from the second-level cache.
constexpr std::size_t kPointsPerSubBlock = 640;
constexpr std::size_t kMostSubBlocks = 4;

// Pair rows per task while the tiles are built, and at most this many tasks per worker (each
// counts its pairs per sub-tile).
constexpr std::size_t kBuildRows = std::size_t{1} << 18;
constexpr std::size_t kBuildTasksPerWorker = 2;

std::size_t block_count(std::size_t n) {
  std::size_t m = std::clamp(chunk_count(n, kPointsPerBlock), kFewestBlocks, kMostBlocks);
  m = std::max(m, chunk_count(n, kLargestBlock));
  return m + (m % 2);
}

// The pairs of one sub-tile, pair after pair in their order: yi, gi and yj, gj are the rows of
// the sub-blocks that the offsets count from (the same rows for a sub-tile on the diagonal, which
// holds no pair (i, i)).
// Every point has its partners all over the data, so a sub-tile seldom holds two pairs of one
// point: the contributions go straight to memory (a run of one point would wait only for the
// forwarding of its own stores).
FASKEL_AVX2_CLONES
void add_tile(const std::uint32_t* entries, std::size_t count, const float* yi, const float* yj, float* gi, float* gj,
              float weight, float a, float b, bool far) {
  using namespace pair_kernel;
  alignas(32) Point2 delta[kBatch];
  alignas(32) Point2 u[kBatch];
  for (std::size_t r = 0; r < count; r += kBatch) {
    const std::size_t m = std::min(kBatch, count - r);
    // The last group of eight is computed whole: its unused lanes hold zeros.
    for (std::size_t k = m; k % 8 != 0; ++k) delta[k] = Point2{0.0f, 0.0f};
    // The offsets are unpacked where they are used, twice, rather than stored and loaded again.
    auto pair = [batch = entries + r](std::size_t k) { return std::pair{batch[k] >> 16, batch[k] & 0xffffu}; };
    contributions(yi, yj, pair, m, weight, a, b, far, delta, u);
    for (std::size_t k = 0; k < m; ++k) {
      const auto [i, j] = pair(k);
      store_point(gi + 2 * i, load_point(gi + 2 * i) + u[k]);
      store_point(gj + 2 * j, load_point(gj + 2 * j) - u[k]);
    }
  }
}

}  // namespace

bool PairTiles::fits(const PairSet& pairs, std::size_t dims) {
  return dims == 2 && pairs.neighbor_pairs.cols() == 2 && pairs.mn_pairs.cols() == 2 && pairs.fp_pairs.cols() == 2;
}

PairTiles::PairTiles(PairSet&& pairs, std::size_t n) : n_(n), blocks_(block_count(n)) {
  const std::size_t block = std::max<std::size_t>(1, chunk_count(n, blocks_));
  subs_ = std::min(kMostSubBlocks, chunk_count(block, kPointsPerSubBlock));
  sub_size_ = chunk_count(block, subs_);
  // The diagonal tasks, then the rounds of the round robin of the (even number of) blocks, in
  // which every block meets every other once: the order in which the tasks are offered, so that
  // the tasks offered together touch disjoint blocks.
  const std::size_t m = blocks_;
  for (std::size_t b = 0; b < m; ++b) matches_.push_back({b, b});
  for (std::size_t r = 0; r + 1 < m; ++r) {
    for (std::size_t p = 0; p < m / 2; ++p) matches_.push_back(round_robin_pair(m, r, p));
  }
  kinds_[0] = tile(std::move(pairs.neighbor_pairs), kPairKinds.neighbor);
  kinds_[1] = tile(std::move(pairs.mn_pairs), kPairKinds.mid_near);
  kinds_[2] = tile(std::move(pairs.fp_pairs), kPairKinds.far);
}

// A counting sort by sub-tile that keeps the row order: the rows are cut into parts, every part
// counts its pairs per sub-tile, and a part's pairs of sub-tile t go after those of the parts
// before it. The result does not depend on the number of parts.
PairTiles::Kind PairTiles::tile(PairMatrix&& taken, const PairKind& pair_kind) const {
  const PairMatrix pairs = std::move(taken);  // freed when this returns
  const std::size_t m = blocks_, s = subs_, size = sub_size_, n = n_;
  const std::size_t tiles = m * m * s * s, rows = pairs.rows();
  const std::size_t parts = std::min(chunk_count(rows, kBuildRows), kBuildTasksPerWorker * pool_concurrency());
  const std::size_t part_rows = chunk_count(rows, std::max<std::size_t>(1, parts));
  const std::uint32_t* values = pairs.data();
  // A pair is stored with the point of the lower sub-block first, and (j, i) adds what (i, j) adds:
  // δ and so u change sign and swap roles, bit for bit. A sub-tile then holds the pairs of both
  // orders of its two sub-blocks.
  auto ordered = [size](std::size_t& i, std::size_t& j) {
    if (i / size > j / size) std::swap(i, j);
  };
  // Sub-tiles in the order of their tile (I, J), and within it by sub-block of i, then of j.
  auto tile_of = [&](std::size_t i, std::size_t j) {
    const std::size_t fi = i / size, fj = j / size;
    return (((fi / s) * m + fj / s) * s + fi % s) * s + fj % s;
  };

  std::vector<std::size_t> place(parts * tiles, 0), bad(parts, kNoBadIndex);
  parallel_chunks(parts, [&](std::size_t p) {
    std::size_t* count = &place[p * tiles];
    for (std::size_t r = p * part_rows; r < std::min(rows, (p + 1) * part_rows); ++r) {
      std::size_t i = values[2 * r], j = values[2 * r + 1];
      if (i >= n || j >= n) {
        if (bad[p] == kNoBadIndex) bad[p] = i >= n ? i : j;
      } else if (i != j) {
        ordered(i, j);
        ++count[tile_of(i, j)];
      }
    }
  });
  for (std::size_t p = 0; p < parts; ++p) {
    if (bad[p] != kNoBadIndex) fail_index_out_of_bounds(n, bad[p]);
  }

  Kind kind{{}, std::vector<std::size_t>(tiles + 1, 0), pair_kind};
  std::size_t total = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    kind.starts[t] = total;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t count = place[p * tiles + t];
      place[p * tiles + t] = total;
      total += count;
    }
  }
  kind.starts[tiles] = total;
  kind.entries.resize(total);
  std::uint32_t* out = kind.entries.data();
  parallel_chunks(parts, [&](std::size_t p) {
    std::size_t* next = &place[p * tiles];
    for (std::size_t r = p * part_rows; r < std::min(rows, (p + 1) * part_rows); ++r) {
      std::size_t i = values[2 * r], j = values[2 * r + 1];
      if (i == j) continue;
      ordered(i, j);
      out[next[tile_of(i, j)]++] = static_cast<std::uint32_t>((i % size) << 16 | (j % size));
    }
  });
  return kind;
}

void PairTiles::add_block_pair(const float* weight, const float* y, float* g, std::size_t bi, std::size_t bj) const {
  const std::size_t s = subs_;
  for (std::size_t si = 0; si < s; ++si) {
    // Within a block only the sub-tiles (si, sj), si <= sj, hold pairs.
    for (std::size_t sj = bi == bj ? si : 0; sj < s; ++sj) {
      const std::size_t t = ((bi * blocks_ + bj) * s + si) * s + sj;
      const std::size_t oi = 2 * (bi * s + si) * sub_size_, oj = 2 * (bj * s + sj) * sub_size_;
      // The kinds one after another while the rows of the two sub-blocks are in the cache.
      for (std::size_t k = 0; k < 3; ++k) {
        // A kind of weight 0 (the mid-near pairs in the last phase) contributes δ · (±0) = ±0 to
        // every sum, which leaves each of them as it is while the layout is finite.
        if (weight[k] == 0.0f) continue;
        const Kind& kind = kinds_[k];
        const std::size_t first = kind.starts[t], count = kind.starts[t + 1] - first;
        if (count == 0) continue;
        add_tile(kind.entries.data() + first, count, y + oi, y + oj, g + oi, g + oj, weight[k], kind.pair_kind.a,
                 kind.pair_kind.b, kind.pair_kind.far);
      }
    }
  }
}

void PairTiles::gradient(const Matrix& y, PairWeights weights, Matrix& g) const {
  if (y.rows() != n_ || y.cols() != 2) {
    fail_unexpected_error("incompatible shapes: the layout is " + std::to_string(y.rows()) + " x " +
                          std::to_string(y.cols()) + ", the tiles are of " + std::to_string(n_) + " points");
  }
  if (g.rows() != n_ || g.cols() != 2) g = Matrix(n_, 2);
  float weight[3];
  for (std::size_t k = 0; k < 3; ++k) weight[k] = weights.*kinds_[k].pair_kind.weight;
  const float* py = y.data();
  float* pg = g.data();
  const std::size_t m = blocks_, block = subs_ * sub_size_;
  // The pairs of blocks I and J all lie in tile (min(I, J), max(I, J)). Every diagonal task is
  // taken before any other (they come first and never wait for a block), and a block's other
  // tasks wait for it to be free: so the diagonal task of a block, which starts its sums at zero,
  // runs before anything else adds into them.
  auto match = [&](std::size_t bi, std::size_t bj) {
    if (bi == bj) {
      const std::size_t first = std::min(n_, bi * block), last = std::min(n_, (bi + 1) * block);
      std::fill(pg + 2 * first, pg + 2 * last, 0.0f);
    }
    add_block_pair(weight, py, pg, std::min(bi, bj), std::max(bi, bj));
  };
  // Every task holds its two blocks while it adds into them; a worker takes the first task in the
  // list whose blocks are both free. There are no rounds to wait for: a worker that the system
  // stops for a while holds up only the tasks of its two blocks, and tasks of different sizes (the
  // neighbour pairs crowd where the data's order puts near points together) leave no one idle.
  const std::size_t count = matches_.size();
  // The flags and the shared start are read before they are written: a worker looking for a task
  // passes many taken tasks and held blocks, and a write to any of them would take its cache line
  // from every other worker. Each block's flag has a line of its own.
  struct alignas(64) Flag {
    std::atomic<bool> set{false};
  };
  std::vector<Flag> busy(m);
  std::vector<std::atomic<bool>> taken(count);
  std::atomic<std::size_t> first_open{0};  // every task before it is taken
  auto try_hold = [&](std::size_t b) {
    return !busy[b].set.load(std::memory_order_relaxed) && !busy[b].set.exchange(true, std::memory_order_acquire);
  };
  auto release = [&](std::size_t b) { busy[b].set.store(false, std::memory_order_release); };
  parallel_chunks(std::min(count, pool_concurrency()), [&](std::size_t) {
    for (;;) {
      std::size_t k = first_open.load(std::memory_order_relaxed);
      if (k >= count) return;
      bool ran = false;
      for (; k < count; ++k) {
        if (taken[k].load(std::memory_order_relaxed)) {
          if (first_open.load(std::memory_order_relaxed) == k) {
            std::size_t expected = k;
            first_open.compare_exchange_strong(expected, k + 1, std::memory_order_relaxed);
          }
          continue;
        }
        const auto [bi, bj] = matches_[k];
        if (!try_hold(bi)) continue;
        if (bj != bi && !try_hold(bj)) {
          release(bi);
          continue;
        }
        if (!taken[k].exchange(true, std::memory_order_relaxed)) {
          match(bi, bj);
          ran = true;
        }
        if (bj != bi) release(bj);
        release(bi);
        if (ran) break;
      }
      if (!ran) std::this_thread::yield();  // the open tasks all wait for busy blocks
    }
  });
}

}  // namespace faskel::layout
