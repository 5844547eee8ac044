// The bridge to USearch: the only file that includes it. A graph index of float rows under squared
// Euclidean distance, stored as bfloat16, with the library's default connectivity and expansion
// factors and several vectors allowed per key. Every failure the library reports comes back as an
// IndexFailure value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "layout/pacmap_error.h"

namespace faskel::layout {

enum class IndexOperation { kAdd, kSearch };

#ifdef FASKEL_FAULT_INJECTION
// A fault planted by tests (development and test builds only): from the `after`-th call on
// (counted from the planting), every add or every search fails as the library itself reports a
// failure, with its out-of-memory error or with the refusal "planted failure". Inert until
// planted; plant and clear between layout runs.
void plant_index_fault(IndexOperation operation, bool out_of_memory, std::uint64_t after) noexcept;
void clear_index_fault() noexcept;
#endif

class VectorIndex {
 public:
  VectorIndex();
  ~VectorIndex();
  VectorIndex(VectorIndex&&) noexcept;
  VectorIndex& operator=(VectorIndex&&) noexcept;

  // Creates the index for rows of d values; a failure names the construction step.
  [[nodiscard]] static std::expected<VectorIndex, IndexFailure> create(std::size_t d);

  // Room for n vectors and `threads` thread slots; every add or search then runs in one slot,
  // and no two calls may use the same slot at once.
  [[nodiscard]] std::expected<void, IndexFailure> reserve(std::size_t n, std::size_t threads);

  // Stores d floats under `key`, or returns the add's failure (the row is then missing).
  [[nodiscard]] std::expected<void, IndexFailure> add(std::uint64_t key, const float* row, std::size_t thread);

  // Up to w nearest stored vectors to `query` other than those under `query_row`'s own key,
  // nearest first: keys and squared distances (w each). Returns the number of matches, or the
  // search's failure.
  [[nodiscard]] std::expected<std::size_t, IndexFailure> search_others(const float* query, std::uint64_t query_row,
                                                                       std::size_t w, std::size_t thread,
                                                                       std::uint64_t* keys,
                                                                       float* squared_distances) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The values the index stores for a row of d floats, as the bits of bfloat16 values. Its distance
// sees nothing else: rows whose stored values are equal lie at distance 0 from one another.
void stored_values(const float* row, std::size_t d, std::uint16_t* out);

}  // namespace faskel::layout
