// The similarity score: each key row rated by its distance to the nearest of a set of query rows.
//
// With d_k the Euclidean distance from key k to its nearest query and mu the mean of the d_k over
// the keys, sim_k = exp(−d_k / mu), or exp(−d_k) when mu is 0 (then every d_k is 0 and every score
// 1). A key on a query scores 1, a key at the mean distance exp(−1). The half-norm form
// (h_q − key · query_q) + 0.5·(key · key) of the distance calculator finds the candidates for the
// nearest query; the distance kept is computed from the row differences, so a key that coincides
// with a query is at distance 0 however far from the origin they lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix.h"

namespace faskel::selection {

class DistanceCalculator;

// The kept half squared distance from every key row to its nearest query row: the smallest
// difference form 0.5·‖key − query‖² over the queries (kept_distance.h), with candidates found by
// tiles of keys against blocks of queries, one GEMM each, spread over the pool; no more than a
// tile of the K × M distances is ever held. Every key must have the queries' length. The keys are
// taken at the scale at which the queries are held, 2^-e with e = queries.exponent(), and so are
// the distances (2^-2e times those of the rows as given); the queries' calculator must have been
// built with at least the keys' fitting exponent (a failure otherwise).
std::vector<float> nearest_query_half_distances(const RowList& keys, const DistanceCalculator& queries);

class Similarity {
 public:
  // The key rows as given: their lengths are compared with the queries' only when scored.
  // Fails with "Empty list of key_embeddings is not supported" when there is none.
  explicit Similarity(RowList&& key_embeddings);

  std::size_t size() const { return key_embeddings_.size(); }

  // One score per key row, in key order. The query rows (consumed) must all have the first query
  // row's length d, and so must every key row. Fails with "Empty list of query_embeddings is not
  // supported" before any work when there is no query row.
  std::vector<float> calculate_similarity(RowList&& query_embeddings) const;

 private:
  RowList key_embeddings_;
};

// The underlying strategy of a subpart similarity strategy: a fixed similarity per object and the
// running sum of the similarities of every object informed so far.
struct SimilarityStrategy {
  std::vector<float> similarities;  // one per object row
  float selected_sum = 0.0f;

  explicit SimilarityStrategy(std::vector<float> s) : similarities(std::move(s)) {}

  // The similarities of the object rows (keys) to the query rows; both lists are consumed.
  static SimilarityStrategy from_rows(RowList&& key_embeddings, RowList&& query_embeddings);

  std::size_t size() const { return similarities.size(); }

  // Adds the similarity of `object` to selected_sum; fails with the selected_sample message
  // (object index, object count) when there is no such object.
  void update_on_select(std::uint64_t object);
};

}  // namespace faskel::selection
