// The bridge to USearch: the only file that includes it. A graph index of float rows under squared
// Euclidean distance, stored as bfloat16, with the library's default connectivity and expansion
// factors and several vectors allowed per key. Every library failure, error value or exception,
// comes back as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "layout/pacmap_error.h"

namespace faskel::layout {

class VectorIndex {
 public:
  VectorIndex();
  ~VectorIndex();
  VectorIndex(VectorIndex&&) noexcept;
  VectorIndex& operator=(VectorIndex&&) noexcept;

  // Creates the index for rows of d values; a failure names the construction step.
  static std::expected<VectorIndex, IndexFailure> create(std::size_t d);

  // Room for n vectors and `threads` thread slots; every add or search then runs in one slot,
  // and no two calls may use the same slot at once.
  std::expected<void, IndexFailure> reserve(std::size_t n, std::size_t threads);

  // Stores d floats under `key`; false when the library refused (the row is then missing).
  bool add(std::uint64_t key, const float* row, std::size_t thread);

  // Up to w nearest stored vectors to `query` other than those under `query_row`'s own key,
  // nearest first: keys and squared distances. Returns the number of matches, 0 when the search
  // failed.
  std::size_t search_others(const float* query, std::uint64_t query_row, std::size_t w, std::size_t thread,
                            std::uint64_t* keys, float* squared_distances) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace faskel::layout
