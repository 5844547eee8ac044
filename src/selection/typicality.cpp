#include "selection/typicality.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/blas.h"
#include "core/failure.h"
#include "core/pool.h"
#include "selection/score_maps.h"
#include "core/target_clones.h"
#include "core/vector_lanes.h"


namespace faskel::selection {
namespace {

// Rows per tile: the distances come by tile pairs, one GEMM of a tile against another, each pair
// computed once and fed to the rows of both tiles. The tile depends on n alone, never on the
// number of workers, so that every dot product comes out of the same GEMM call whatever the pool.
// Up to 256 rows a tile pair's product (256 KiB) stays in a core's L2; down to 32 rows GEMM still
// runs near full speed; in between, n / 64 rows give a round of 32 pairs to spread over the pool.
constexpr std::size_t kMaxRowTile = 256;
constexpr std::size_t kMinRowTile = 32;
constexpr std::size_t kTargetTiles = 64;
// Rows per task of the closing per-row passes.
constexpr std::size_t kRowGrain = 1024;

// A row's own entry: the largest finite float, not infinity, so that the row does not count as
// its own neighbour unless fewer than k other rows are nearer than that.
constexpr float kSelfDistance = std::numeric_limits<float>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

std::size_t row_tile(std::size_t n) {
  std::size_t tile = (chunk_count(n, kTargetTiles) + 15) / 16 * 16;
  return tile < kMinRowTile ? kMinRowTile : (tile > kMaxRowTile ? kMaxRowTile : tile);
}

// Puts x in place of the largest value of the max-heap heap[0, k) and restores the heap.
void replace_top(float* heap, std::size_t k, float x) {
  std::size_t i = 0;
  while (true) {
    std::size_t c = 2 * i + 1;
    if (c >= k) break;
    if (c + 1 < k && heap[c + 1] > heap[c]) ++c;
    if (!(heap[c] > x)) break;
    heap[i] = heap[c];
    i = c;
  }
  heap[i] = x;
}

// The k nearest of every row so far: row i keeps a max-heap of the smallest distances it has met
// in its k slots of `heaps`, and bound[i], which every nearer distance is at or below: +∞ until
// the heap is full, its largest value after. Distances are clamped at +0, so no NaN ever meets a
// comparison. Tasks that run at the same time touch disjoint rows.
class NearestK {
 public:
  NearestK(float* heaps, std::size_t n, std::size_t k) : heaps_(heaps), k_(k), filled_(n, 0), bound_(n, kInfinity) {}

  float bound(std::size_t i) const { return bound_[i]; }
  const float* bounds() const { return bound_.data(); }

  void offer(std::size_t i, float x) {
    float* heap = heaps_ + i * k_;
    std::size_t& filled = filled_[i];
    if (filled < k_) {
      heap[filled++] = x;
      if (filled == k_) {
        std::make_heap(heap, heap + k_);
        bound_[i] = heap[0];
      }
    } else if (x < heap[0]) {
      replace_top(heap, k_, x);
      bound_[i] = heap[0];
    }
  }

 private:
  float* heaps_;
  std::size_t k_;
  std::vector<std::size_t> filled_;
  std::vector<float> bound_;
};

// pass[j] = 1 when entry j is at or below the bound it is offered to, else 0. The bytes are read
// eight at a time, so the few entries that pass are found without testing every entry again.
// Bounds only fall while the bytes are used, so an entry that did not pass never needs offering.

// v[j] = max(0, (h_col[j] − g[j]) + h_row) for j in [0, m): the distances from the row to the
// columns, and whether each is at or below the row's bound.
FASKEL_AVX2_CLONES
void row_distances(const float* __restrict g, const float* __restrict h_col, float h_row, float bound,
                   std::size_t m, float* __restrict v, std::uint8_t* __restrict pass) {
  for (std::size_t j = 0; j < m; ++j) {
    v[j] = half_distance(h_col[j], g[j], h_row);
    pass[j] = v[j] <= bound;
  }
}

// The same, and in the other direction w[j] = max(0, (h_row − g[j]) + h_col[j]): the distances
// from each column row to the row, each adding the half norms as a distance from its own row
// does, and whether each is at or below the bound of its column row.
FASKEL_AVX2_CLONES
void pair_distances(const float* __restrict g, const float* __restrict h_col, float h_row, float bound_row,
                    const float* __restrict bound_col, std::size_t m, float* __restrict v, float* __restrict w,
                    std::uint8_t* __restrict pass_row, std::uint8_t* __restrict pass_col) {
  for (std::size_t j = 0; j < m; ++j) {
    v[j] = half_distance(h_col[j], g[j], h_row);
    w[j] = half_distance(h_row, g[j], h_col[j]);
    pass_row[j] = v[j] <= bound_row;
    pass_col[j] = w[j] <= bound_col[j];
  }
}

// The rows [i0, i0 + m) of the calculator as a tile.
struct Tile {
  std::size_t i0;
  std::size_t m;
};

// Scratch of one pool thread: the product of a tile pair, two rows of distances and their pass
// bytes, padded to whole words of eight.
struct Scratch {
  std::vector<float> product;
  std::vector<float> row;
  std::vector<float> column;
  std::vector<std::uint8_t> pass_row;
  std::vector<std::uint8_t> pass_col;
  void reserve(std::size_t tile) {
    product.resize(tile * tile);
    row.resize(tile);
    column.resize(tile);
    pass_row.assign(tile + 8, 0);
    pass_col.assign(tile + 8, 0);
  }
};

// Offers v[j] to row i for every j that passed; with `column`, to row c0 + j instead. Every pass
// byte is 0 between calls (the kernels set [0, m), this clears it again), so the bytes past m that
// the last word reads are 0.
template <bool column>
void offer_passed(NearestK& nearest, std::size_t i, std::size_t c0, const float* v, std::size_t m,
                  std::uint8_t* pass) {
  for (std::size_t j0 = 0; j0 < m; j0 += 8) {
    std::uint64_t word;
    std::memcpy(&word, pass + j0, sizeof word);
    for (; word != 0; word &= word - 1) {
      const std::size_t j = j0 + static_cast<std::size_t>(std::countr_zero(word)) / 8;
      const std::size_t row = column ? c0 + j : i;
      nearest.offer(row, v[j]);  // skips a value that the bound has fallen below meanwhile
    }
  }
  std::memset(pass, 0, m);
}

// Every pair of rows inside one tile, in both directions, and each row against itself.
void feed_diagonal(const DistanceCalculator& calc, Tile a, Scratch& s, NearestK& nearest) {
  const std::size_t d = calc.cols();
  const float* x = calc.embeddings().data();
  const float* h = calc.half_norms().data();
  blas::gemm_nt(a.m, a.m, d, x + a.i0 * d, d, x + a.i0 * d, d, s.product.data(), a.m);
  for (std::size_t r = 0; r < a.m; ++r) {
    const std::size_t i = a.i0 + r;
    float* v = s.row.data();
    row_distances(s.product.data() + r * a.m, h + a.i0, h[i], nearest.bound(i), a.m, v, s.pass_row.data());
    // The row's own entry is offered as the largest finite float, whether its distance of 0 or
    // rounding size passed or not.
    v[r] = kSelfDistance;
    s.pass_row[r] = 1;
    offer_passed<false>(nearest, i, 0, v, a.m, s.pass_row.data());
  }
}

// Every row of tile a against every row of tile b, in both directions, from one product.
void feed_pair(const DistanceCalculator& calc, Tile a, Tile b, Scratch& s, NearestK& nearest) {
  const std::size_t d = calc.cols();
  const float* x = calc.embeddings().data();
  const float* h = calc.half_norms().data();
  blas::gemm_nt(a.m, b.m, d, x + a.i0 * d, d, x + b.i0 * d, d, s.product.data(), b.m);
  for (std::size_t r = 0; r < a.m; ++r) {
    const std::size_t i = a.i0 + r;
    pair_distances(s.product.data() + r * b.m, h + b.i0, h[i], nearest.bound(i), nearest.bounds() + b.i0, b.m,
                   s.row.data(), s.column.data(), s.pass_row.data(), s.pass_col.data());
    offer_passed<false>(nearest, i, 0, s.row.data(), b.m, s.pass_row.data());
    offer_passed<true>(nearest, 0, b.i0, s.column.data(), b.m, s.pass_col.data());
  }
}

RowList&& at_least_two(RowList&& rows) {
  if (rows.size() < 2) throw Failure("At least 2 embeddings are required");
  return std::move(rows);
}

}  // namespace

std::vector<float> nearest_neighbor_distances(const DistanceCalculator& calculator, std::size_t k) {
  const std::size_t n = calculator.rows();
  if (k != 0 && n > std::vector<float>().max_size() / k) throw std::bad_alloc();
  std::vector<float> heaps(n * k);
  NearestK nearest(heaps.data(), n, k);
  const std::size_t tile = row_tile(n);
  const std::size_t n_tiles = chunk_count(n, tile);
  auto tile_at = [&](std::size_t t) { return Tile{t * tile, (t + 1) * tile < n ? tile : n - t * tile}; };
  std::vector<Scratch> scratch(pool_concurrency());
  auto my_scratch = [&]() -> Scratch& {
    Scratch& s = scratch[pool_thread_index()];
    s.reserve(tile);
    return s;
  };

  parallel_chunks(n_tiles, [&](std::size_t t) { feed_diagonal(calculator, tile_at(t), my_scratch(), nearest); });
  // The pairs of different tiles come in rounds in which every tile meets exactly one other (the
  // circle method; with an odd count one tile sits out each round), so the tasks of a round write
  // disjoint rows. m = n_teams − 1 is odd, and in round r the pairs are {r + p, r − p} mod m for
  // p ≥ 1 and {r, m}: every pair of teams meets in exactly one round.
  const std::size_t n_teams = n_tiles + n_tiles % 2;
  const std::size_t m = n_teams - 1;
  for (std::size_t round = 0; round < m; ++round) {
    parallel_chunks(n_teams / 2, [&](std::size_t p) {
      const std::size_t a = p == 0 ? round : (round + p) % m;
      const std::size_t b = p == 0 ? m : (round + m - p) % m;
      if (a >= n_tiles || b >= n_tiles) return;
      feed_pair(calculator, tile_at(a), tile_at(b), my_scratch(), nearest);
    });
  }

  // The kept values as a set do not depend on the order in which they came; sorting them fixes
  // the order of every later sum as well.
  parallel_for(n, kRowGrain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      float* row = heaps.data() + i * k;
      std::sort_heap(row, row + k);
      for (std::size_t j = 0; j < k; ++j) row[j] = std::sqrt(row[j]);
    }
  });
  return heaps;
}

Typicality::Typicality(RowList&& embeddings) : calculator_(at_least_two(std::move(embeddings))) {}

std::vector<float> Typicality::calculate_typicality(std::uint64_t num_nearest_neighbors) const {
  if (num_nearest_neighbors == 0) {
    throw Failure(
        "assertion `left != right` failed: num_nearest_neighbors (K) has to be positive\n"
        "  left: 0\n right: 0");
  }
  const std::size_t n = n_embeddings();
  const std::size_t k = num_nearest_neighbors < n - 1 ? static_cast<std::size_t>(num_nearest_neighbors) : n - 1;
  std::vector<float> nearest = nearest_neighbor_distances(calculator_, k);

  const float mu = pairwise_sum(nearest.data(), nearest.size()) / static_cast<float>(n * k);
  std::vector<float> scores(n);
  parallel_for(n, kRowGrain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      float* row = nearest.data() + i * k;
      // Divided, not multiplied by 1/mu; mu = 0 gives 0/0 and a NaN score, as it should.
      for (std::size_t j = 0; j < k; ++j) row[j] = std::exp(-(row[j] / mu));
      scores[i] = pairwise_sum(row, k) / static_cast<float>(k);
    }
  });
  return scores;
}

TypicalityStrategy::TypicalityStrategy(RowList&& embeddings, std::uint64_t num_nearest_neighbors,
                                       std::optional<float> minimum_typicality)
    : stopping_condition(minimum_typicality),
      typicalities(Typicality(std::move(embeddings)).calculate_typicality(num_nearest_neighbors)) {}

void TypicalityStrategy::update_on_select(std::uint64_t object) {
  if (object >= typicalities.size()) fail_selected_sample_out_of_range(object, typicalities.size());
  selected_sum = selected_sum + typicalities[object];
}

}  // namespace faskel::selection
