#include "selection/similarity.h"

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

}  // namespace

Similarity::Similarity(RowList&& key_embeddings) : key_embeddings_(std::move(key_embeddings)) {
  if (key_embeddings_.size() == 0) throw Failure("Empty list of key_embeddings is not supported");
}

std::vector<float> Similarity::calculate_similarity(RowList&& query_embeddings) const {
  if (query_embeddings.size() == 0) throw Failure("Empty list of query_embeddings is not supported");
  const DistanceCalculator queries(std::move(query_embeddings));
  const std::size_t n_q = queries.rows();
  const std::size_t d = queries.cols();
  const std::size_t n_k = key_embeddings_.size();
  // Every key is checked before any work: a bad key fails the call as it would when reached.
  for (std::size_t k = 0; k < n_k; ++k) {
    if (key_embeddings_.row_length(k) != d) fail_incompatible_for_matvec(n_q, d, key_embeddings_.row_length(k));
  }
  // All keys have d values, so they lie back to back as a K × d row-major matrix.
  const float* keys = key_embeddings_.values.data();
  const float* hq = queries.half_norms().data();

  const std::size_t n_key_tiles = chunk_count(n_k, kKeyTile);
  const std::size_t n_blocks = chunk_count(n_q, kQueryBlock);
  std::size_t n_splits = 1;
  if (n_key_tiles < kMinTasks) {
    n_splits = chunk_count(kMinTasks, n_key_tiles);
    if (n_splits > n_blocks) n_splits = n_blocks;
  }
  std::vector<float> key_half(n_k);
  parallel_for(n_k, kKeyGrain, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) key_half[k] = dot8(keys + k * d, keys + k * d, d) * 0.5f;
  });
  // Nearest query of every key within every split of the queries, on the half squared scale.
  std::vector<float> partial(n_splits * n_k, kInfinity);
  // One product tile per pool thread, reused by every task that the thread runs.
  std::vector<std::vector<float>> tiles(pool_concurrency());
  parallel_chunks(n_key_tiles * n_splits, [&](std::size_t task) {
    const std::size_t tile = task / n_splits;
    const std::size_t split = task % n_splits;
    const std::size_t k0 = tile * kKeyTile;
    const std::size_t k1 = k0 + kKeyTile < n_k ? k0 + kKeyTile : n_k;
    std::vector<float>& g = tiles[pool_thread_index()];
    g.resize((n_k < kKeyTile ? n_k : kKeyTile) * (n_q < kQueryBlock ? n_q : kQueryBlock));
    float* m = partial.data() + split * n_k + k0;
    const std::size_t b0 = split * n_blocks / n_splits;
    const std::size_t b1 = (split + 1) * n_blocks / n_splits;
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t q0 = b * kQueryBlock;
      const std::size_t nq = q0 + kQueryBlock < n_q ? kQueryBlock : n_q - q0;
      blas::gemm_nt(k1 - k0, nq, d, keys + k0 * d, d, queries.embeddings().row(q0), d, g.data(), nq);
      fold_nearest(g.data(), nq, k1 - k0, hq + q0, nq, key_half.data() + k0, m);
    }
  });

  std::vector<float> dist(n_k);
  for (std::size_t k = 0; k < n_k; ++k) {
    float m = partial[k];
    for (std::size_t s = 1; s < n_splits; ++s) {
      const float x = partial[s * n_k + k];
      m = x < m ? x : m;
    }
    dist[k] = std::sqrt(2.0f * m);
  }
  const float mu = pairwise_sum(dist.data(), n_k) / static_cast<float>(n_k);
  std::vector<float> sim(n_k);
  parallel_for(n_k, kKeyGrain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t k = i0; k < i1; ++k) {
      // mu = 0 means every distance is 0: no division, every score is exp(−0) = 1.
      sim[k] = mu == 0.0f ? std::exp(-dist[k]) : std::exp(-dist[k] / mu);
    }
  });
  return sim;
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
