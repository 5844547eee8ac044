#include "usearch_index.h"

#include <bit>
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

// Eight float lanes, and the eight bfloat16 values that widen into them.
typedef float Lanes __attribute__((vector_size(32)));
typedef std::uint32_t WideBits __attribute__((vector_size(32)));
typedef std::uint16_t HalfBits __attribute__((vector_size(16)));

#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__clang__)
#define FASKEL_INDEX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define FASKEL_INDEX_CLONES
#endif

// The index's distance: squared Euclidean over two rows of d bfloat16 values (the high halves of
// 32-bit floats). The library's own portable version widens one value at a time; this one widens
// and accumulates eight at once, built for AVX2 as well as the baseline and picked at load time.
// The index path is approximate anyway, so the order of its additions is free.
FASKEL_INDEX_CLONES
float l2sq_bf16(std::uintptr_t a_ptr, std::uintptr_t b_ptr, std::uintptr_t d) {
  const auto* a = reinterpret_cast<const std::uint16_t*>(a_ptr);
  const auto* b = reinterpret_cast<const std::uint16_t*>(b_ptr);
  Lanes s = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    HalfBits ha, hb;
    __builtin_memcpy(&ha, a + j, sizeof(ha));
    __builtin_memcpy(&hb, b + j, sizeof(hb));
    const Lanes fa = (Lanes)(__builtin_convertvector(ha, WideBits) << 16);
    const Lanes fb = (Lanes)(__builtin_convertvector(hb, WideBits) << 16);
    const Lanes diff = fa - fb;
    s += diff * diff;
  }
  float total = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; j < d; ++j) {
    const float diff = std::bit_cast<float>(static_cast<std::uint32_t>(a[j]) << 16) -
                       std::bit_cast<float>(static_cast<std::uint32_t>(b[j]) << 16);
    total += diff * diff;
  }
  return total;
}

}  // namespace

VectorIndex::VectorIndex() = default;
VectorIndex::~VectorIndex() = default;
VectorIndex::VectorIndex(VectorIndex&&) noexcept = default;
VectorIndex& VectorIndex::operator=(VectorIndex&&) noexcept = default;

std::variant<VectorIndex, IndexFailure> VectorIndex::create(std::size_t d) {
  VectorIndex out;
  const auto error = capture([&]() -> std::optional<std::string> {
    const auto metric = us::metric_punned_t::stateless(d, reinterpret_cast<std::uintptr_t>(&l2sq_bf16),
                                                       us::metric_punned_signature_t::array_array_size_k,
                                                       us::metric_kind_t::l2sq_k, us::scalar_kind_t::bf16_k);
    us::index_dense_config_t config(0, 0, 0);  // 0: the library's default connectivity and expansions
    config.multi = true;
    // Keys are only ever read back from search results, which carry them: the key-to-vector hash
    // table (and the lock every add takes to update it) is not needed.
    config.enable_key_lookups = false;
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
