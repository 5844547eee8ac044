#include "usearch_index.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include <usearch/index_dense.hpp>

namespace faskel::embedding {

namespace us = unum::usearch;
using DenseIndex = us::index_dense_gt<>;

struct VectorIndex::Impl {
  DenseIndex index;
};

namespace {

// The library reports some failures by throwing (its error type throws when dropped unread, and
// allocations may throw); each of them becomes the message of a failure value.
template <class F>
std::optional<std::string> capture(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

std::string take_message(us::error_t& error) {
  const char* text = error.release();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

VectorIndex::VectorIndex() = default;
VectorIndex::~VectorIndex() = default;
VectorIndex::VectorIndex(VectorIndex&&) noexcept = default;
VectorIndex& VectorIndex::operator=(VectorIndex&&) noexcept = default;

std::variant<VectorIndex, IndexFailure> VectorIndex::create(std::size_t d) {
  VectorIndex out;
  const auto error = capture([&]() -> std::optional<std::string> {
    us::metric_punned_t metric(d, us::metric_kind_t::l2sq_k, us::scalar_kind_t::bf16_k);
    us::index_dense_config_t config(0, 0, 0);  // 0: the library's default connectivity and expansions
    config.multi = true;
    // Nothing is reserved here; reserve() sizes the index and its thread slots.
    auto made = DenseIndex::make(metric, config, us::default_free_value<DenseIndex::vector_key_t>(),
                                 us::index_limits_t(us::unreserved));
    if (made.error) return take_message(made.error);
    out.impl_ = std::make_unique<Impl>();
    out.impl_->index = std::move(made.index);
    return std::nullopt;
  });
  if (error) return IndexFailure{IndexFailure::Step::kConstruct, *error};
  return out;
}

std::optional<IndexFailure> VectorIndex::reserve(std::size_t n, std::size_t threads) {
  const auto error = capture([&]() -> std::optional<std::string> {
    if (!impl_->index.try_reserve(us::index_limits_t(n, threads))) return std::string("failed to reserve memory");
    return std::nullopt;
  });
  if (error) return IndexFailure{IndexFailure::Step::kReserve, *error};
  return std::nullopt;
}

bool VectorIndex::add(std::uint64_t key, const float* row, std::size_t thread) {
  try {
    auto result = impl_->index.add(key, row, thread);
    const bool ok = !result.error;
    result.error.release();
    return ok;
  } catch (...) {
    return false;
  }
}

std::size_t VectorIndex::search_others(const float* query, std::uint64_t query_row, std::size_t w,
                                       std::size_t thread, std::uint64_t* keys,
                                       float* squared_distances) const {
  try {
    auto result = impl_->index.filtered_search(
        query, w, [query_row](std::uint64_t key) noexcept { return is_other_key(key, query_row); }, thread);
    if (result.error) {
      result.error.release();
      return 0;
    }
    const std::size_t m = result.count < w ? result.count : w;
    for (std::size_t j = 0; j < m; ++j) {
      const auto match = result[j];
      keys[j] = match.member.key;
      squared_distances[j] = match.distance;
    }
    return m;
  } catch (...) {
    return 0;
  }
}

}  // namespace faskel::embedding
