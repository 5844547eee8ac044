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
#include "core/round_robin.h"
#include "selection/score_maps.h"
#include "core/target_clones.h"
#include "core/vector_lanes.h"
#include "selection/kept_distance.h"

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
constexpr std::size_t kClosingPassRowGrain = 1024;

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

// The k nearest of every row so far: row i keeps a max-heap of the smallest kept distances it has
// met in its k slots of `heaps`, and cutoff[i], the cutoff of its largest once the heap is full
// (+∞ before): a row whose lower bound exceeds it can never enter the heap. Kept distances are
// clamped at +0, so no NaN ever meets a comparison. Tasks that run at the same time touch
// disjoint rows.
class NearestK {
 public:
  NearestK(float* heaps, std::size_t n, std::size_t k, const CandidateBounds& bounds)
      : heaps_(heaps), k_(k), bounds_(bounds), filled_(n, 0), cutoff_(n, kInfinity) {}

  float cutoff(std::size_t i) const { return cutoff_[i]; }
  const float* cutoffs() const { return cutoff_.data(); }
  std::size_t k() const { return k_; }
  const CandidateBounds& bounds() const { return bounds_; }

  void offer(std::size_t i, float x) {
    float* heap = heaps_ + i * k_;
    std::size_t& filled = filled_[i];
    if (filled < k_) {
      heap[filled++] = x;
      if (filled == k_) {
        std::make_heap(heap, heap + k_);
        cutoff_[i] = bounds_.cutoff(heap[0]);
      }
    } else if (x < heap[0]) {
      replace_top(heap, k_, x);
      cutoff_[i] = bounds_.cutoff(heap[0]);
    }
  }

 private:
  float* heaps_;
  std::size_t k_;
  CandidateBounds bounds_;
  std::vector<std::size_t> filled_;
  std::vector<float> cutoff_;
};

// lo[j] and up[j] = the lower and upper bounds on x from the row to column j, with its half-norm
// form max(0, (h_col[j] − g[j]) + h_row).
FASKEL_AVX2_CLONES
void row_bounds(const float* __restrict g, const float* __restrict h_col, const float* __restrict b_col, float h_row,
                float b_row, std::size_t m, float* __restrict lo, float* __restrict up) {
  for (std::size_t j = 0; j < m; ++j) {
    const float x = half_distance(h_col[j], g[j], h_row);
    lo[j] = CandidateBounds::lower(x, b_col[j] + b_row);
    up[j] = CandidateBounds::upper(x, b_col[j] + b_row);
  }
}

// The cutoff that the k smallest of the upper bounds up[0, m) guarantee (+∞ when fewer than k of
// them are numbers): at least k rows have a kept distance no larger than what it stands for.
// Reorders up.
float cutoff_of_upper_bounds(float* up, std::size_t m, std::size_t k, const CandidateBounds& bounds) {
  float* const numbers_end = std::partition(up, up + m, [](float x) { return x == x; });
  if (static_cast<std::size_t>(numbers_end - up) < k) return kInfinity;
  std::nth_element(up, up + (k - 1), numbers_end);
  return bounds.cutoff(bounds.difference_above(up[k - 1]));
}

// lo_row[j] = the lower bound on x from the row to column row j, from the form
// max(0, (h_col[j] − g[j]) + h_row), and lo_col[j] = the one from column row j to the row, from the
// form max(0, (h_row − g[j]) + h_col[j]) that a distance from its own row has; pass[j] says
// whether either bound does not exceed the cutoff of the row it would be offered to. Cutoffs only
// fall while the bytes are used, so a pair that did not pass never needs offering.
FASKEL_AVX2_CLONES
void pair_candidates(const float* __restrict g, const float* __restrict h_col, const float* __restrict b_col,
                     float h_row, float b_row, float cut_row, const float* __restrict cut_col, std::size_t m,
                     float* __restrict lo_row, float* __restrict lo_col, std::uint8_t* __restrict pass) {
  for (std::size_t j = 0; j < m; ++j) {
    const float b = b_col[j] + b_row;
    lo_row[j] = CandidateBounds::lower(half_distance(h_col[j], g[j], h_row), b);
    lo_col[j] = CandidateBounds::lower(half_distance(h_row, g[j], h_col[j]), b);
    pass[j] = !(lo_row[j] > cut_row) | !(lo_col[j] > cut_col[j]);
  }
}

// The rows [i0, i0 + m) of the calculator as a tile.
struct Tile {
  std::size_t i0;
  std::size_t m;
};

// Scratch of one pool thread: the rows of a tile pair moved to the origin, their product, two
// rows of bounds, the pass bytes (padded to whole words of eight) and the columns passed.
struct Scratch {
  std::vector<float> moved_a;
  std::vector<float> moved_b;
  std::vector<float> product;
  std::vector<float> row;
  std::vector<float> column;
  std::vector<std::uint8_t> pass;
  std::vector<std::uint32_t> passed;
  void reserve(std::size_t tile, std::size_t d) {
    moved_a.resize(tile * d);
    moved_b.resize(tile * d);
    product.resize(tile * tile);
    row.resize(tile);
    column.resize(tile);
    pass.assign(tile + 8, 0);
    passed.resize(tile);
  }
};

// Offers row i the kept distance to every column row c0 + j that passed and whose lower bound
// still does not exceed i's cutoff, which may have fallen since the bytes were set.
void offer_to_row(NearestK& nearest, const BoundedRows& rows, std::size_t i, std::size_t c0, const float* lo,
                  std::size_t m, std::uint8_t* pass, std::uint32_t* passed) {
  const std::size_t n_passed = collect_passed(pass, m, passed);
  for (std::size_t p = 0; p < n_passed; ++p) {
    const std::size_t j = passed[p];
    if (!(lo[j] > nearest.cutoff(i))) nearest.offer(i, kept_half_distance(rows, i, rows, c0 + j));
  }
}

// Offers row i and every column row c0 + j that passed the kept distance of the pair, to each
// whose cutoff its lower bound still does not exceed. The difference form is the same both ways,
// so it is computed once; a wild pair's half-norm form is computed for each way.
void offer_to_both(NearestK& nearest, const BoundedRows& rows, std::size_t i, std::size_t c0, const float* lo_row,
                   const float* lo_col, std::size_t m, std::uint8_t* pass, std::uint32_t* passed) {
  const std::size_t n_passed = collect_passed(pass, m, passed);
  for (std::size_t p = 0; p < n_passed; ++p) {
    const std::size_t j = passed[p];
    const std::size_t c = c0 + j;
    const bool to_row = !(lo_row[j] > nearest.cutoff(i));
    const bool to_column = !(lo_col[j] > nearest.cutoff(c));
    if (!to_row && !to_column) continue;
    const float x = kept_half_distance(rows, i, rows, c);
    if (to_row) nearest.offer(i, x);
    if (!to_column) continue;
    const bool finite = std::isfinite(rows.half(i)) && std::isfinite(rows.half(c));
    nearest.offer(c, finite ? x : kept_half_distance(rows, c, rows, i));
  }
}

// Every pair of rows inside one tile, in both directions, and each row against itself. This is
// the first pass, so the rows know nothing yet: the tile's own upper bounds give the cutoff, and
// only the few rows that may be among a row's k nearest get their kept distance.
void feed_diagonal(const BoundedRows& rows, Tile a, Scratch& s, NearestK& nearest) {
  const std::size_t d = rows.d();
  const float* moved = rows.moved_rows(a.i0, a.m, s.moved_a.data());
  blas::gemm_nt(a.m, a.m, d, moved, d, moved, d, s.product.data(), a.m);
  const float* h = rows.moved_half();
  const float* b = rows.slack();
  for (std::size_t r = 0; r < a.m; ++r) {
    const std::size_t i = a.i0 + r;
    float* lo = s.row.data();
    float* up = s.column.data();
    row_bounds(s.product.data() + r * a.m, h + a.i0, b + a.i0, h[i], b[i], a.m, lo, up);
    up[r] = std::numeric_limits<float>::quiet_NaN();  // not a neighbour of itself
    const float cut = std::min(nearest.cutoff(i), cutoff_of_upper_bounds(up, a.m, nearest.k(), nearest.bounds()));
    for (std::size_t j = 0; j < a.m; ++j) s.pass[j] = j != r && !(lo[j] > cut);
    offer_to_row(nearest, rows, i, a.i0, lo, a.m, s.pass.data(), s.passed.data());
    // The row's own entry is offered as the largest finite float, whatever its bound.
    nearest.offer(i, kSelfDistance);
  }
}

// Every row of tile a against every row of tile b, in both directions, from one product.
void feed_pair(const BoundedRows& rows, Tile a, Tile b, Scratch& s, NearestK& nearest) {
  const std::size_t d = rows.d();
  blas::gemm_nt(a.m, b.m, d, rows.moved_rows(a.i0, a.m, s.moved_a.data()), d,
                rows.moved_rows(b.i0, b.m, s.moved_b.data()), d, s.product.data(), b.m);
  const float* h = rows.moved_half();
  const float* slack = rows.slack();
  for (std::size_t r = 0; r < a.m; ++r) {
    const std::size_t i = a.i0 + r;
    pair_candidates(s.product.data() + r * b.m, h + b.i0, slack + b.i0, h[i], slack[i], nearest.cutoff(i),
                    nearest.cutoffs() + b.i0, b.m, s.row.data(), s.column.data(), s.pass.data());
    offer_to_both(nearest, rows, i, b.i0, s.row.data(), s.column.data(), b.m, s.pass.data(), s.passed.data());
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
  const std::size_t d = calculator.cols();
  const CandidateBounds bounds(d);
  const float* values = calculator.embeddings().data();
  const float* half = calculator.half_norms().data();
  const BoundedRows rows(values, half, n, d, origin_of(values, half, n, d), bounds);
  NearestK nearest(heaps.data(), n, k, bounds);
  const std::size_t tile = row_tile(n);
  const std::size_t n_tiles = chunk_count(n, tile);
  auto tile_at = [&](std::size_t t) { return Tile{t * tile, (t + 1) * tile < n ? tile : n - t * tile}; };
  std::vector<Scratch> scratch(pool_concurrency());
  auto my_scratch = [&]() -> Scratch& {
    Scratch& s = scratch[pool_thread_index()];
    s.reserve(tile, rows.moves() ? d : 0);
    return s;
  };

  parallel_chunks(n_tiles, [&](std::size_t t) { feed_diagonal(rows, tile_at(t), my_scratch(), nearest); });
  // The pairs of different tiles come in the rounds of a round robin, in which every tile meets
  // exactly one other (with an odd count one tile sits out each round), so the tasks of a round
  // write disjoint rows.
  const std::size_t n_teams = round_robin_teams(n_tiles);
  for (std::size_t round = 0; round + 1 < n_teams; ++round) {
    parallel_chunks(n_teams / 2, [&](std::size_t p) {
      const auto [a, b] = round_robin_pair(n_teams, round, p);
      if (a >= n_tiles || b >= n_tiles) return;
      feed_pair(rows, tile_at(a), tile_at(b), my_scratch(), nearest);
    });
  }

  // The kept values as a set do not depend on the order in which they came; sorting them fixes
  // the order of every later sum as well.
  parallel_for(n, kClosingPassRowGrain, [&](std::size_t i0, std::size_t i1) {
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
  parallel_for(n, kClosingPassRowGrain, [&](std::size_t i0, std::size_t i1) {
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
