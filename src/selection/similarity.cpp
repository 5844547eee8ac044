#include "selection/similarity.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/blas.h"
#include "selection/distance_calculator.h"
#include "core/failure.h"
#include "core/pool.h"
#include "selection/score_maps.h"
#include "core/target_clones.h"
#include "core/vector_lanes.h"

namespace faskel::selection {
namespace {

// Keys per GEMM tile and queries per block: the product tile (256 × 512 floats, 512 KiB) stays in
// a core's L2 while it is turned into distances and folded into the minima; measured here, GEMM
// runs about a quarter faster on it than on 64 × 1024.
constexpr std::size_t kKeyTile = 256;
constexpr std::size_t kQueryBlock = 512;
// With fewer key tiles than this, the queries are split among tasks as well, so that a few keys
// against many queries still spread over the pool. A minimum is exact, so the split changes no bit.
constexpr std::size_t kMinTasks = 64;
// Keys per task of the per-key passes (half norms, closing exponentials).
constexpr std::size_t kKeyGrain = 16384;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// For every key r of a tile, folds min over the queries q of max(0, (hq[q] − g[r][q]) + ck[r])
// into m[r]; g is the tile's product with the queries of the block, row stride ldg. A minimum is
// the same value whatever the order in which the lanes meet the queries.
FASKEL_AVX2_CLONES
void fold_nearest(const float* __restrict g, std::size_t ldg, std::size_t n_keys, const float* __restrict hq,
                  std::size_t n_queries, const float* __restrict ck, float* __restrict m) {
  const Lanes8 zero = {};
  for (std::size_t r = 0; r < n_keys; ++r) {
    const float* v = g + r * ldg;
    const Lanes8 c = zero + ck[r];
    Lanes8 best = zero + kInfinity;
    std::size_t j = 0;
    for (; j + 8 <= n_queries; j += 8) {
      Lanes8 x = (load8(hq + j) - load8(v + j)) + c;
      x = x > zero ? x : zero;
      best = x < best ? x : best;
    }
    float nearest = m[r];
    for (int l = 0; l < 8; ++l) nearest = best[l] < nearest ? best[l] : nearest;
    for (; j < n_queries; ++j) {
      const float x = half_distance(hq[j], v[j], ck[r]);
      nearest = x < nearest ? x : nearest;
    }
    m[r] = nearest;
  }
}

// How the K × M products are cut into tasks: tiles of keys, each against one split of the query
// blocks. Fixed by K and M alone.
struct TilePlan {
  std::size_t n_keys;
  std::size_t n_queries;
  std::size_t n_key_tiles;
  std::size_t n_blocks;
  std::size_t n_splits;

  TilePlan(std::size_t keys, std::size_t queries)
      : n_keys(keys),
        n_queries(queries),
        n_key_tiles(chunk_count(keys, kKeyTile)),
        n_blocks(chunk_count(queries, kQueryBlock)),
        n_splits(1) {
    if (n_key_tiles < kMinTasks) n_splits = std::min(chunk_count(kMinTasks, n_key_tiles), n_blocks);
  }

  std::size_t n_tasks() const { return n_key_tiles * n_splits; }
  std::size_t tile_size() const { return std::min(n_keys, kKeyTile) * std::min(n_queries, kQueryBlock); }
};

// Every key is checked before any work: a bad key fails the call as it would when reached.
void check_key_lengths(const RowList& keys, std::size_t n_queries, std::size_t d) {
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (keys.row_length(k) != d) fail_incompatible_for_matvec(n_queries, d, keys.row_length(k));
  }
}

std::vector<float> key_half_norms(const float* keys, std::size_t n_keys, std::size_t d) {
  std::vector<float> half(n_keys);
  parallel_for(n_keys, kKeyGrain, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) half[k] = dot8(keys + k * d, keys + k * d, d) * 0.5f;
  });
  return half;
}

// The half squared distance from every key to its nearest query. Each task folds the nearest
// query of its split into a row of minima of its own; the rows are merged at the end, and since a
// minimum is exact, how the queries are split changes no bit.
std::vector<float> nearest_half_distances(const float* keys, const std::vector<float>& key_half,
                                          const DistanceCalculator& queries, const TilePlan& plan) {
  const std::size_t n_k = plan.n_keys;
  const std::size_t d = queries.cols();
  const float* hq = queries.half_norms().data();
  std::vector<float> partial(plan.n_splits * n_k, kInfinity);
  // One product tile per pool thread, reused by every task that the thread runs.
  std::vector<std::vector<float>> tiles(pool_concurrency());
  parallel_chunks(plan.n_tasks(), [&](std::size_t task) {
    const std::size_t split = task % plan.n_splits;
    const std::size_t k0 = task / plan.n_splits * kKeyTile;
    const std::size_t nk = std::min(kKeyTile, n_k - k0);
    std::vector<float>& g = tiles[pool_thread_index()];
    g.resize(plan.tile_size());
    float* m = partial.data() + split * n_k + k0;
    const std::size_t b1 = (split + 1) * plan.n_blocks / plan.n_splits;
    for (std::size_t b = split * plan.n_blocks / plan.n_splits; b < b1; ++b) {
      const std::size_t q0 = b * kQueryBlock;
      const std::size_t nq = std::min(kQueryBlock, plan.n_queries - q0);
      blas::gemm_nt(nk, nq, d, keys + k0 * d, d, queries.embeddings().row(q0), d, g.data(), nq);
      fold_nearest(g.data(), nq, nk, hq + q0, nq, key_half.data() + k0, m);
    }
  });
  std::vector<float> nearest(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(n_k));
  for (std::size_t s = 1; s < plan.n_splits; ++s) {
    for (std::size_t k = 0; k < n_k; ++k) nearest[k] = std::min(nearest[k], partial[s * n_k + k]);
  }
  return nearest;
}

// sim_k = exp(−d_k / mu) with mu the mean of the d_k; mu = 0 means every distance is 0: no
// division, every score is exp(−0) = 1.
std::vector<float> scores_from_distances(const std::vector<float>& dist) {
  const std::size_t n_k = dist.size();
  const float mu = pairwise_sum(dist.data(), n_k) / static_cast<float>(n_k);
  std::vector<float> sim(n_k);
  parallel_for(n_k, kKeyGrain, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) sim[k] = mu == 0.0f ? std::exp(-dist[k]) : std::exp(-dist[k] / mu);
  });
  return sim;
}

}  // namespace

Similarity::Similarity(RowList&& key_embeddings) : key_embeddings_(std::move(key_embeddings)) {
  if (key_embeddings_.size() == 0) throw Failure("Empty list of key_embeddings is not supported");
}

std::vector<float> Similarity::calculate_similarity(RowList&& query_embeddings) const {
  if (query_embeddings.size() == 0) throw Failure("Empty list of query_embeddings is not supported");
  const DistanceCalculator queries(std::move(query_embeddings));
  const std::size_t d = queries.cols();
  check_key_lengths(key_embeddings_, queries.rows(), d);
  // All keys have d values, so they lie back to back as a K × d row-major matrix.
  const float* keys = key_embeddings_.values.data();
  const std::size_t n_k = key_embeddings_.size();
  const TilePlan plan(n_k, queries.rows());
  std::vector<float> dist = nearest_half_distances(keys, key_half_norms(keys, n_k, d), queries, plan);
  for (float& x : dist) x = std::sqrt(2.0f * x);
  return scores_from_distances(dist);
}

SimilarityStrategy SimilarityStrategy::from_rows(RowList&& key_embeddings, RowList&& query_embeddings) {
  const Similarity similarity(std::move(key_embeddings));
  return SimilarityStrategy(similarity.calculate_similarity(std::move(query_embeddings)));
}

void SimilarityStrategy::update_on_select(std::uint64_t object) {
  if (object >= similarities.size()) fail_selected_sample_out_of_range(object, similarities.size());
  selected_sum = selected_sum + similarities[object];
}

}  // namespace faskel::selection
