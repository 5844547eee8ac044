#include "layout/knn.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "layout/distance.h"
#include "core/pool.h"
#include "layout/vector_index.h"

namespace faskel::layout {
namespace {

// Query rows per task of the exact search, and candidate rows per block: a block of candidates
// (32 KB at 64 values per row) is read once from memory and serves every query of the task.
constexpr std::size_t kExactQueryRows = 8;
constexpr std::size_t kExactBlockRows = 128;

// Rows a worker takes at once for the index adds or searches, each of which walks the graph.
constexpr std::size_t kIndexRowGrain = 16;

// Cells of the order in which rows are added to the index, and rows per task when they are found.
constexpr std::size_t kLocalityCells = 128;
constexpr std::size_t kLocalityRowGrain = 512;

// An order of the rows in which neighbours tend to come close together: every row goes to the
// nearest of a few evenly spaced rows (its cell), and the cells follow one another, each in row
// order. Adding the rows to the graph in that order keeps the part of the graph an add walks in
// the cache from one add to the next. Any order of the adds is as valid as another: the graph
// depends on the order anyway, which the workers' scheduling already makes arbitrary.
std::vector<std::uint32_t> locality_order(const Matrix& x) {
  const std::size_t n = x.rows(), d = x.cols();
  std::vector<std::uint32_t> order(n);
  const std::size_t cells = std::min<std::size_t>(kLocalityCells, n);
  if (cells < 2 || d == 0) {
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    return order;
  }
  std::vector<float> centres(cells * d);
  for (std::size_t c = 0; c < cells; ++c) std::copy(x.row(c * n / cells), x.row(c * n / cells) + d, &centres[c * d]);
  std::vector<std::uint32_t> cell(n);
  parallel_for(n, kLocalityRowGrain, [&](std::size_t i0, std::size_t i1) {
    std::vector<float> dist(cells);
    for (std::size_t i = i0; i < i1; ++i) {
      euclidean_to_rows(x.row(i), centres.data(), cells, d, dist.data());
      std::size_t best = 0;
      for (std::size_t c = 1; c < cells; ++c) {
        if (dist[c] < dist[best]) best = c;
      }
      cell[i] = static_cast<std::uint32_t>(best);
    }
  });
  std::vector<std::size_t> start(cells + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[cell[i] + 1];
  for (std::size_t c = 0; c < cells; ++c) start[c + 1] += start[c];
  for (std::size_t i = 0; i < n; ++i) order[start[cell[i]]++] = static_cast<std::uint32_t>(i);
  return order;
}

// The first failure among the adds or the searches that the pool's workers run: once one is
// recorded the others stop at their next row, and the calling thread reports it after the loop.
class FirstFailure {
 public:
  bool seen() const { return seen_.load(std::memory_order_relaxed); }
  void record(IndexFailure failure) {
    if (!seen_.exchange(true, std::memory_order_relaxed)) failure_ = std::move(failure);
  }
  // After the loop. Memory exhaustion is thrown, as from any allocation that fails.
  std::expected<void, PacmapError> report() {
    if (!seen()) return {};
    if (failure_->out_of_memory) throw std::bad_alloc();
    return std::unexpected(PacmapError::index_failure(std::move(*failure_)));
  }

 private:
  std::atomic<bool> seen_{false};
  std::optional<IndexFailure> failure_;  // written by the recording worker, read after the loop
};

// Runs visit(k, slot) for k from 0 to n - 1 on the pool's workers, slot being the worker's thread
// slot of the index, until `failure` is seen. The workers take kIndexRowGrain rows at a time from
// one front, so that their walks all go through the same part of the graph, which then stays in
// the shared cache (eight workers each in a part of their own would need eight times the cache).
template <class Visit>
void from_one_front(std::size_t n, const FirstFailure& failure, Visit&& visit) {
  std::atomic<std::size_t> front{0};
  parallel_chunks(pool_concurrency(), [&](std::size_t) {
    const std::size_t slot = pool_thread_index();
    while (!failure.seen()) {
      const std::size_t k0 = front.fetch_add(kIndexRowGrain, std::memory_order_relaxed);
      if (k0 >= n) return;
      for (std::size_t k = k0; k < std::min(n, k0 + kIndexRowGrain) && !failure.seen(); ++k) visit(k, slot);
    }
  });
}

}  // namespace

// Every row keeps its w nearest under (distance in the total order, then partner index), instead
// of sorting all n(n - 1)/2 pair records (a, i, distance), a < i, and walking them in order. The
// two agree: a sort of the records by (distance, a, i) is one of the orders an unstable sort by
// distance may give, and under it the records of any one row with equal distance come in the order
// of their partner, since (p, r) < (q, r) for p < q < r, (r, p) < (r, q) for r < p < q and
// (p, r) < (r, q) for p < r < q. The walk hands each row its records in that order until the row
// is full, which is exactly its w smallest (distance, partner) keys. The distance is symmetric to
// the bit ((a - b)² = (b - a)²), so computing it once from each end changes nothing. This needs
// O(n w) memory instead of 12 bytes per pair (384 MB at 7,999 rows) plus the sort's space.
KnnMatrices exact_knn(const Matrix& x, std::size_t w) {
  const std::size_t n = x.rows();
  if (n == 0) return KnnMatrices{};
  w = std::min(n - 1, w);
  KnnMatrices out(n, w, 0.0f);
  if (w == 0) return out;
  const std::size_t d = x.cols();
  const std::size_t groups = chunk_count(n, kExactQueryRows);
  parallel_for(groups, 1, [&](std::size_t g0, std::size_t g1) {
    std::vector<float> dist(kExactQueryRows * n);
    std::vector<std::uint64_t> best;
    best.reserve(2 * w);
    for (std::size_t g = g0; g < g1; ++g) {
      const std::size_t a0 = g * kExactQueryRows;
      const std::size_t a1 = std::min(n, a0 + kExactQueryRows);
      for (std::size_t b0 = 0; b0 < n; b0 += kExactBlockRows) {
        const std::size_t count = std::min(kExactBlockRows, n - b0);
        for (std::size_t a = a0; a < a1; ++a) {
          euclidean_to_rows(x.row(a), x.row(b0), count, d, dist.data() + (a - a0) * n + b0);
        }
      }
      for (std::size_t a = a0; a < a1; ++a) {
        const float* da = dist.data() + (a - a0) * n;
        // Candidates below the current bound collect in a buffer of 2w keys; a full buffer is cut
        // back to its w smallest, whose largest becomes the bound. Once a bound exists, a block of
        // eight candidates all farther than the bound's distance is skipped with one vector
        // comparison; anything else (a tie, a NaN) takes the exact key comparison.
        best.clear();
        std::uint64_t bound = UINT64_MAX;
        float bound_distance = std::numeric_limits<float>::infinity();
        auto offer = [&](std::size_t b) {
          if (b == a) return;
          const std::uint64_t key = candidate_key(da[b], static_cast<std::uint32_t>(b));
          if (key >= bound) return;
          best.push_back(key);
          if (best.size() == 2 * w) {
            std::nth_element(best.begin(), best.begin() + (w - 1), best.end());
            best.resize(w);
            bound = best[w - 1];
            bound_distance = da[static_cast<std::uint32_t>(bound)];
          }
        };
        std::size_t b = 0;
        for (; b + 8 <= n; b += 8) {
          int maybe = 0;
          for (std::size_t l = 0; l < 8; ++l) maybe |= !(da[b + l] > bound_distance);
          if (maybe == 0) continue;
          for (std::size_t l = 0; l < 8; ++l) offer(b + l);
        }
        for (; b < n; ++b) offer(b);
        if (best.size() > w) std::nth_element(best.begin(), best.begin() + (w - 1), best.end());
        std::sort(best.begin(), best.begin() + w);
        for (std::size_t c = 0; c < w; ++c) {
          const auto b = static_cast<std::uint32_t>(best[c]);
          out.indices[a * w + c] = b;
          out.distances[a * w + c] = da[b];
        }
      }
    }
  });
  return out;
}

std::expected<KnnMatrices, PacmapError> index_knn(const Matrix& x, std::size_t w) {
  const std::size_t n = x.rows();
  auto created = VectorIndex::create(x.cols());
  if (!created) return std::unexpected(PacmapError::index_failure(std::move(created.error())));
  VectorIndex& index = *created;
  // One thread slot per thread that can call the index: the pool's threads, whose indices are
  // below pool_concurrency(), or the calling thread alone (index 0) when a loop runs inline.
  auto reserved = index.reserve(n, pool_concurrency());
  if (!reserved && reserved.error().out_of_memory) throw std::bad_alloc();
  if (!reserved) return std::unexpected(PacmapError::index_failure(std::move(reserved.error())));

  // A row left out of the graph could be no other row's neighbour: the first failed add ends the search.
  const std::vector<std::uint32_t> order = locality_order(x);
  // Every second row of the order first, split into ranges, so that the workers grow the graph in
  // several far-apart parts at once; then the others from one shared front, so that their walks
  // share the cache. From one front alone the graph grows one part of the data after the other:
  // that saved a quarter of the index time but left it measurably worse (a layout of rows on
  // curved sheets kept about 4 % fewer of their neighbours). Added into a graph that already
  // covers every part, the second half costs nothing of that.
  std::vector<std::uint32_t> adds;
  adds.reserve(n);
  for (std::size_t k = 0; k < n; k += 2) adds.push_back(order[k]);
  for (std::size_t k = 1; k < n; k += 2) adds.push_back(order[k]);
  const std::size_t spread = (n + 1) / 2;
  FirstFailure add_failure;
  auto add = [&](std::size_t k, std::size_t slot) {
    auto added = index.add(adds[k], x.row(adds[k]), slot);
    if (!added) add_failure.record(std::move(added.error()));
  };
  parallel_for(spread, kIndexRowGrain, [&](std::size_t k0, std::size_t k1) {
    const std::size_t slot = pool_thread_index();
    for (std::size_t k = k0; k < k1 && !add_failure.seen(); ++k) add(k, slot);
  });
  from_one_front(n - spread, add_failure, [&](std::size_t k, std::size_t slot) { add(spread + k, slot); });
  if (auto added = add_failure.report(); !added) return std::unexpected(std::move(added.error()));

  // A row's matches do not depend on when it is searched: the rows are searched from one front
  // of the order of the adds.
  KnnMatrices out(n, w, 0.0f);
  FirstFailure search_failure;
  std::vector<std::vector<std::uint64_t>> keys(pool_concurrency(), std::vector<std::uint64_t>(w));
  std::vector<std::vector<float>> squared(pool_concurrency(), std::vector<float>(w));
  from_one_front(n, search_failure, [&](std::size_t k, std::size_t slot) {
    const std::size_t i = order[k];
    auto found = index.search_others(x.row(i), i, w, slot, keys[slot].data(), squared[slot].data());
    if (!found) {
      search_failure.record(std::move(found.error()));
      return;
    }
    for (std::size_t j = 0; j < *found; ++j) {
      out.indices[i * w + j] = static_cast<std::uint32_t>(keys[slot][j]);
      out.distances[i * w + j] = std::sqrt(squared[slot][j]);
    }
  });
  if (auto searched = search_failure.report(); !searched) return std::unexpected(std::move(searched.error()));
  return out;
}

}  // namespace faskel::layout
