#include "selection/similarity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/blas.h"
#include "core/failure.h"
#include "core/pool.h"
#include "core/target_clones.h"
#include "core/vector_lanes.h"
#include "selection/distance_calculator.h"
#include "selection/kept_distance.h"
#include "selection/score_maps.h"

namespace faskel::selection {
namespace {

// Keys per GEMM tile and queries per block: the product tile (256 × 512 floats, 512 KiB) stays in
// a core's L2 while it is turned into candidates; measured here, GEMM runs about a quarter faster
// on it than on 64 × 1024.
constexpr std::size_t kKeyTile = 256;
constexpr std::size_t kQueryBlock = 512;
// With fewer key tiles than this, the queries are split among tasks as well, so that a few keys
// against many queries still spread over the pool.
constexpr std::size_t kMinTasks = 64;
// Keys per task of the closing exponentials.
constexpr std::size_t kKeyGrain = 16384;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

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
  std::size_t first_block(std::size_t split) const { return split * n_blocks / n_splits; }
};

// Every key is checked before any work: a bad key fails the call as it would when reached.
void check_key_lengths(const RowList& keys, std::size_t n_queries, std::size_t d) {
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (keys.row_length(k) != d) fail_incompatible_for_matvec(n_queries, d, keys.row_length(k));
  }
}

// Per pool thread: the key tile moved to the origin, its product with a query block, one pass byte
// per query of a block (padded to whole words of eight, 0 between uses), and the queries passed.
struct Scratch {
  std::vector<float> keys;
  std::vector<float> product;
  std::vector<std::uint8_t> pass;
  std::vector<std::uint32_t> passed;
};

// What one split of the queries knows of every key's nearest query: the smallest difference form
// among its candidates so far, and the smallest upper bound on x over the queries met.
struct Nearest {
  float* best;
  float* upper;
};

// One key against the queries of a block, v its products with them (all moved to the origin),
// which it replaces by their half-norm forms, and bk + b_max the largest slack of a pair in the
// block. The nearest form m bounds the nearest query from above by m + bk + b_max (folded into
// *upper, unless `wild`: a wild key's or query's form may be any value) and every query from
// below by m − bk − b_max. When that exceeds the cutoff of the nearest known (the best difference
// form `best`, or the one that the upper bound guarantees), no query of the block is a candidate:
// returns false, as it does in most blocks. Otherwise, or when `wild` (whose bounds are NaN),
// marks in `pass` every query whose own lower bound does not exceed the cutoff and returns true.
FASKEL_AVX2_CLONES
bool mark_candidates(float* __restrict v, const float* __restrict hq, const float* __restrict bq,
                     std::size_t nq, float hk, float bk, float b_max, float best, bool wild,
                     const CandidateBounds& bounds, float* __restrict upper, std::uint8_t* __restrict pass) {
  const Lanes8 zero = {};
  const Lanes8 h = zero + hk;
  Lanes8 least = zero + kInfinity;
  std::size_t j = 0;
  for (; j + 8 <= nq; j += 8) {
    Lanes8 x = (load8(hq + j) - load8(v + j)) + h;
    x = x > zero ? x : zero;
    least = x < least ? x : least;
    __builtin_memcpy(v + j, &x, sizeof x);
  }
  float m = kInfinity;
  for (int l = 0; l < 8; ++l) m = least[l] < m ? least[l] : m;
  for (; j < nq; ++j) {
    v[j] = half_distance(hq[j], v[j], hk);
    m = v[j] < m ? v[j] : m;
  }
  const float b = b_max + bk;
  if (!wild) *upper = std::min(*upper, CandidateBounds::upper(m, b));
  const float cut = bounds.cutoff(std::min(best, bounds.difference_above(*upper)));
  if (!wild && CandidateBounds::lower(m, b) > cut) return false;
  for (j = 0; j < nq; ++j) pass[j] = !(CandidateBounds::lower(v[j], bq[j] + bk) > cut);
  return true;
}

// Keys [k0, k0 + nk), moved to the origin in `moved_keys`, against the queries [q0, q0 + nq): one
// GEMM of the moved rows, then for every key its candidates among these queries, each kept by its
// difference form when nearer than the best so far.
void fold_block(const BoundedRows& keys, std::size_t k0, std::size_t nk, const float* moved_keys,
                const BoundedRows& queries, std::size_t q0, std::size_t nq, const CandidateBounds& bounds, Scratch& s,
                Nearest nearest) {
  const float* bq = queries.slack() + q0;
  float b_max = 0.0f;
  for (std::size_t j = 0; j < nq; ++j) b_max = bq[j] > b_max ? bq[j] : b_max;  // a NaN (wild) is skipped
  const std::size_t d = keys.d();
  blas::gemm_nt(nk, nq, d, moved_keys, d, queries.moved_rows(q0, nq, nullptr), d, s.product.data(), nq);
  const bool wild_queries = queries.any_wild(q0, nq);
  for (std::size_t k = k0; k < k0 + nk; ++k) {
    float& best = nearest.best[k];
    const bool wild = wild_queries || keys.any_wild(k, 1);
    if (!mark_candidates(s.product.data() + (k - k0) * nq, queries.moved_half() + q0, bq, nq, keys.moved_half()[k],
                         keys.slack()[k], b_max, best, wild, bounds, &nearest.upper[k], s.pass.data())) {
      continue;
    }
    const std::size_t n_passed = collect_passed(s.pass.data(), nq, s.passed.data());
    for (std::size_t p = 0; p < n_passed; ++p) {
      const float x = kept_half_distance(keys, k, queries, q0 + s.passed[p]);
      best = x < best ? x : best;
    }
  }
}

// The kept half squared distance from every key to its nearest query. Each task keeps what its
// split of the queries knows in rows of its own, merged at the end. The best of a split is the
// smallest difference form over the whole split (no query left out could be smaller), so neither
// the split nor the order in which the candidates come changes a bit.
std::vector<float> nearest_half_distances(const BoundedRows& keys, const BoundedRows& queries, const TilePlan& plan,
                                          const CandidateBounds& bounds) {
  const std::size_t n_k = plan.n_keys;
  std::vector<float> best(plan.n_splits * n_k, kInfinity);
  std::vector<float> upper(plan.n_splits * n_k, kInfinity);
  std::vector<Scratch> scratch(pool_concurrency());
  parallel_chunks(plan.n_tasks(), [&](std::size_t task) {
    const std::size_t split = task % plan.n_splits;
    const std::size_t k0 = task / plan.n_splits * kKeyTile;
    const std::size_t nk = std::min(kKeyTile, n_k - k0);
    Scratch& s = scratch[pool_thread_index()];
    if (keys.moves()) s.keys.resize(std::min(n_k, kKeyTile) * keys.d());
    s.product.resize(plan.tile_size());
    s.pass.resize(kQueryBlock + 8);
    s.passed.resize(kQueryBlock);
    const float* moved_keys = keys.moved_rows(k0, nk, s.keys.data());
    const Nearest nearest{best.data() + split * n_k, upper.data() + split * n_k};
    for (std::size_t b = plan.first_block(split); b < plan.first_block(split + 1); ++b) {
      const std::size_t q0 = b * kQueryBlock;
      fold_block(keys, k0, nk, moved_keys, queries, q0, std::min(kQueryBlock, plan.n_queries - q0), bounds, s,
                 nearest);
    }
  });
  for (std::size_t split = 1; split < plan.n_splits; ++split) {
    for (std::size_t k = 0; k < n_k; ++k) best[k] = std::min(best[k], best[split * n_k + k]);
  }
  best.resize(n_k);
  return best;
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

// nearest_query_half_distances, with the half norms of the keys as given, for queries held at a
// scale at which the keys fit.
std::vector<float> nearest_at_query_scale(const RowList& given_keys, std::vector<float> key_half,
                                          const DistanceCalculator& query_rows) {
  const std::size_t d = query_rows.cols();
  const std::size_t n_k = given_keys.size();
  const CandidateBounds bounds(d);
  // The keys at the scale at which the queries are held.
  RowList scaled_keys;
  if (query_rows.exponent() != 0) {
    scaled_keys = given_keys;
    divide_by_power_of_two(scaled_keys.values.data(), scaled_keys.values.size(), query_rows.exponent());
    key_half = row_half_norms(scaled_keys);
  }
  const RowList& key_rows = query_rows.exponent() != 0 ? scaled_keys : given_keys;
  const float* query_values = query_rows.embeddings().data();
  const float* query_half = query_rows.half_norms().data();
  const std::vector<float> origin = origin_of(query_values, query_half, query_rows.rows(), d);
  const BoundedRows keys(key_rows.values.data(), key_half.data(), n_k, d, origin, bounds);
  // Every key tile meets every query block: the queries are moved once.
  const BoundedRows queries(query_values, query_half, query_rows.rows(), d, origin, bounds, true);
  return nearest_half_distances(keys, queries, TilePlan(n_k, query_rows.rows()), bounds);
}

}  // namespace

std::vector<float> nearest_query_half_distances(const RowList& key_rows, const DistanceCalculator& query_rows) {
  std::vector<float> key_half = row_half_norms(key_rows);
  if (fitting_exponent(key_rows, key_half, query_rows.exponent()) != query_rows.exponent()) {
    throw Failure("the key rows do not fit at the scale of the query rows: build the queries' calculator with "
                  "the keys' fitting exponent");
  }
  return nearest_at_query_scale(key_rows, std::move(key_half), query_rows);
}

Similarity::Similarity(RowList&& key_embeddings) : key_embeddings_(std::move(key_embeddings)) {
  if (key_embeddings_.size() == 0) throw Failure("Empty list of key_embeddings is not supported");
}

std::vector<float> Similarity::calculate_similarity(RowList&& query_embeddings) const {
  if (query_embeddings.size() == 0) throw Failure("Empty list of query_embeddings is not supported");
  // Keys and queries at one scale: the distances, each at 2^-2e of its value, keep their ratios.
  // The queries are held at the keys' exponent or above, where the keys fit too.
  std::vector<float> key_half = row_half_norms(key_embeddings_);
  const DistanceCalculator queries(std::move(query_embeddings), fitting_exponent(key_embeddings_, key_half));
  check_key_lengths(key_embeddings_, queries.rows(), queries.cols());
  std::vector<float> dist = nearest_at_query_scale(key_embeddings_, std::move(key_half), queries);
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
