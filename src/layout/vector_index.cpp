#include "layout/vector_index.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <usearch/index.hpp>
#include <usearch/index_plugins.hpp>

#include "core/failure.h"
#include "core/huge_pages.h"
#include "core/target_clones.h"
#include "core/vector_lanes.h"
#include "layout/knn.h"

namespace faskel::layout {

namespace us = unum::usearch;

// The library's graph itself, with the allocators its dense wrapper uses. The wrapper is not used:
// it keeps every vector in an allocation of its own behind a table of pointers, and its filter
// reads each candidate's key from the candidate's graph node. Here the bfloat16 rows lie in one
// array indexed by the graph's slot, so a distance reads one row and nothing else, and the rows a
// search is about to compare are fetched ahead while it compares the ones before.
namespace {

// The graph's nodes, in arenas of huge-page memory handed out in turn and all returned at once,
// as the library's own tape does with ordinary pages: the nodes are read at random by every add
// and search, and at a million rows they span a few hundred megabytes.
class HugeTape {
 public:
  using value_type = us::byte_t;
  using size_type = std::size_t;
  using pointer = us::byte_t*;
  using const_pointer = const us::byte_t*;

  HugeTape() = default;
  HugeTape(HugeTape&& other) noexcept { *this = std::move(other); }
  HugeTape& operator=(HugeTape&& other) noexcept {
    std::swap(last_, other.last_);
    std::swap(used_, other.used_);
    std::swap(capacity_, other.capacity_);
    std::swap(total_, other.total_);
    return *this;
  }
  // A copy starts empty, as the library's tape does.
  HugeTape(const HugeTape&) noexcept {}
  HugeTape& operator=(const HugeTape&) noexcept {
    reset();
    return *this;
  }
  ~HugeTape() { reset(); }

  us::byte_t* allocate(std::size_t bytes) noexcept {
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_ == nullptr || bytes > capacity_ - used_) {
      if (bytes > std::numeric_limits<std::size_t>::max() / 4) return nullptr;
      const std::size_t capacity = std::max(last_ == nullptr ? kFirstArena : 2 * capacity_, 2 * (bytes + kHead));
      auto* arena = static_cast<us::byte_t*>(map_huge(capacity));
      if (arena == nullptr) return nullptr;
      // Each arena starts with the previous one and its size, for reset().
      std::memcpy(arena, &last_, sizeof(last_));
      std::memcpy(arena + sizeof(last_), &capacity_, sizeof(capacity_));
      last_ = arena;
      capacity_ = capacity;
      used_ = kHead;
      total_ += capacity;
    }
    us::byte_t* p = last_ + used_;
    used_ += bytes;
    return p;
  }
  void deallocate(us::byte_t* = nullptr, std::size_t = 0) noexcept { reset(); }
  void reset() noexcept {
    while (last_ != nullptr) {
      us::byte_t* previous;
      std::size_t previous_capacity;
      std::memcpy(&previous, last_, sizeof(previous));
      std::memcpy(&previous_capacity, last_ + sizeof(previous), sizeof(previous_capacity));
      unmap_huge(last_, capacity_);
      last_ = previous;
      capacity_ = previous_capacity;
    }
    used_ = capacity_ = total_ = 0;
  }
  std::size_t total_allocated() const noexcept { return total_; }

 private:
  static constexpr std::size_t kAlignment = 64;
  static constexpr std::size_t kHead = 64;
  static constexpr std::size_t kFirstArena = std::size_t{8} << 20;

  std::mutex mutex_;
  us::byte_t* last_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

using Graph = us::index_gt<float, std::uint64_t, std::uint32_t, us::aligned_allocator_gt<char, 64>, HugeTape>;
using us::get_slot;

namespace {

// Runs one step of making the index, `f`, which returns nothing or the library's error text. The
// library reports some failures of these steps by throwing instead (its error type throws when
// dropped unread, and allocations throw std::bad_alloc); either way the step fails with the text.
// Only exceptions of the standard hierarchy carry a text: anything else is no failure of the index
// and goes on to the caller.
template <class F>
std::expected<void, IndexFailure> library_step(IndexFailure::Step step, F&& f) {
  std::string message;
  try {
    auto done = f();
    if (done) return {};
    message = std::move(done.error());
  } catch (const std::exception& e) {
    message = e.what();
  }
  return std::unexpected(IndexFailure{step, std::move(message)});
}

// The library's text for an allocation that failed inside an add or a search.
constexpr const char* kLibraryOutOfMemory = "Out of memory!";

#ifdef FASKEL_FAULT_INJECTION
// The planted fault: the operation it hits (0 for none), the calls it lets pass, the calls seen.
struct PlantedFault {
  std::atomic<int> operation{0};
  std::atomic<bool> out_of_memory{false};
  std::atomic<std::uint64_t> after{0};
  std::atomic<std::uint64_t> calls{0};
};
PlantedFault planted;

int operation_code(IndexOperation operation) { return operation == IndexOperation::kAdd ? 1 : 2; }

// The library's error text for this call of `operation` when a planted fault hits it, else null.
const char* planted_error(IndexOperation operation) {
  if (planted.operation.load(std::memory_order_acquire) != operation_code(operation)) return nullptr;
  if (planted.calls.fetch_add(1, std::memory_order_relaxed) < planted.after.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  return planted.out_of_memory.load(std::memory_order_relaxed) ? kLibraryOutOfMemory : "planted failure";
}
#else
// Without the tests' hook nothing is planted, and the check folds away.
constexpr const char* planted_error(IndexOperation) { return nullptr; }
#endif

std::string take_message(us::error_t& error) {
  const char* text = error.release();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// The failure of an add or a search with the library's text; its out-of-memory report is memory
// exhaustion.
std::unexpected<IndexFailure> operation_failure(IndexFailure::Step step, const char* text) {
  const bool out_of_memory = text != nullptr && std::strcmp(text, kLibraryOutOfMemory) == 0;
  return std::unexpected(IndexFailure{step, text != nullptr ? text : "unknown error", out_of_memory});
}

// Sixteen bfloat16 values as eight 32-bit words, and eight of them as sixteen-bit values.
typedef std::uint32_t Words __attribute__((vector_size(32)));
typedef std::uint16_t HalfBits __attribute__((vector_size(16)));

// Adds the squared differences of the sixteen values of a and b from where they point: those of
// the even places into even, those of the odd places into odd.
[[gnu::always_inline]] inline void add_squared_differences(const std::uint16_t* a, const std::uint16_t* b,
                                                           Lanes8& even, Lanes8& odd) {
  const Words high = ~Words{} << 16;
  Words wa, wb;
  std::memcpy(&wa, a, sizeof(wa));
  std::memcpy(&wb, b, sizeof(wb));
  const Lanes8 e = (Lanes8)(wa << 16) - (Lanes8)(wb << 16);
  const Lanes8 o = (Lanes8)(wa & high) - (Lanes8)(wb & high);
  even += e * e;
  odd += o * o;
}

// The index's distance: squared Euclidean over two rows of d bfloat16 values (the high halves of
// 32-bit floats). A 32-bit word holds two neighbouring values: shifted left by 16 bits it is the
// first as a float, with its low 16 bits cleared the second. So sixteen values become two vectors
// of floats with a shift and a mask, without any lane shuffling (which the widening of one value
// per lane needs and which one execution port alone performs). Four running sums of eight lanes,
// which every clone keeps in registers (sixteen-lane vector types go through the stack in the
// AVX2 clone). The index path is approximate anyway, so the order of its additions is free.
FASKEL_AVX2_CLONES
float l2sq_bf16(const std::uint16_t* a, const std::uint16_t* b, std::size_t d) {
  Lanes8 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  std::size_t j = 0;
  for (; j + 32 <= d; j += 32) {
    add_squared_differences(a + j, b + j, s0, s1);
    add_squared_differences(a + j + 16, b + j + 16, s2, s3);
  }
  for (; j + 16 <= d; j += 16) add_squared_differences(a + j, b + j, s0, s1);
  for (; j + 8 <= d; j += 8) {
    HalfBits ha, hb;
    std::memcpy(&ha, a + j, sizeof(ha));
    std::memcpy(&hb, b + j, sizeof(hb));
    const Lanes8 diff = (Lanes8)(__builtin_convertvector(ha, Words) << 16) -
                       (Lanes8)(__builtin_convertvector(hb, Words) << 16);
    s2 += diff * diff;
  }
  float total = total8((s0 + s2) + (s1 + s3));
  for (; j < d; ++j) {
    float fa, fb;
    const std::uint32_t ua = static_cast<std::uint32_t>(a[j]) << 16, ub = static_cast<std::uint32_t>(b[j]) << 16;
    std::memcpy(&fa, &ua, sizeof(fa));
    std::memcpy(&fb, &ub, sizeof(fb));
    const float diff = fa - fb;
    total += diff * diff;
  }
  return total;
}

// The stored rows, d bfloat16 values each, row s belonging to the graph's slot s, and the key
// stored under every slot.
struct StoredRows {
  std::size_t d = 0;
  HugeArray<std::uint16_t> values;
  HugeArray<std::uint64_t> keys;

  const std::uint16_t* at(std::size_t slot) const { return values.get() + slot * d; }
  std::uint16_t* at(std::size_t slot) { return values.get() + slot * d; }
};

struct Metric {
  const StoredRows* rows;
  float operator()(const std::uint16_t* query, Graph::member_citerator_t m) const noexcept {
    return l2sq_bf16(query, rows->at(get_slot(m)), rows->d);
  }
  float operator()(Graph::member_citerator_t a, Graph::member_citerator_t b) const noexcept {
    return l2sq_bf16(rows->at(get_slot(a)), rows->at(get_slot(b)), rows->d);
  }
  float operator()(const std::uint16_t* query, Graph::member_cref_t m) const noexcept {
    return l2sq_bf16(query, rows->at(get_slot(m)), rows->d);
  }
  float operator()(Graph::member_cref_t a, Graph::member_cref_t b) const noexcept {
    return l2sq_bf16(rows->at(get_slot(a)), rows->at(get_slot(b)), rows->d);
  }
};

// Handed the nodes whose distances come next: their rows are requested from memory at once.
struct Prefetch {
  const StoredRows* rows;
  template <class Iterator>
  void operator()(Iterator begin, Iterator end) const noexcept {
    const std::size_t bytes = rows->d * sizeof(std::uint16_t);
    for (; begin != end; ++begin) {
      const char* row = reinterpret_cast<const char*>(rows->at(get_slot(begin)));
      for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(row + offset);
    }
  }
};

// The library's own conversion, as its dense wrapper stores float rows in bfloat16.
void to_bf16(const float* row, std::size_t d, std::uint16_t* out) {
  for (std::size_t j = 0; j < d; ++j) out[j] = us::f32_to_bf16(row[j]);
}

}  // namespace

#ifdef FASKEL_FAULT_INJECTION
void plant_index_fault(IndexOperation operation, bool out_of_memory, std::uint64_t after) noexcept {
  planted.operation.store(0, std::memory_order_relaxed);
  planted.out_of_memory.store(out_of_memory, std::memory_order_relaxed);
  planted.after.store(after, std::memory_order_relaxed);
  planted.calls.store(0, std::memory_order_relaxed);
  planted.operation.store(operation_code(operation), std::memory_order_release);
}

void clear_index_fault() noexcept { planted.operation.store(0, std::memory_order_release); }
#endif

struct VectorIndex::Impl {
  Graph graph;
  StoredRows rows;
  std::size_t threads = 0;
  // One bfloat16 query per thread slot, each on cache lines of its own: the query is read for
  // every distance, and no other thread's writes should evict it.
  std::size_t query_stride = 0;
  HugeArray<std::uint16_t> queries;

  std::uint16_t* query(std::size_t thread) const { return queries.get() + thread * query_stride; }
};

VectorIndex::VectorIndex() = default;
VectorIndex::~VectorIndex() = default;
VectorIndex::VectorIndex(VectorIndex&&) noexcept = default;
VectorIndex& VectorIndex::operator=(VectorIndex&&) noexcept = default;

std::expected<VectorIndex, IndexFailure> VectorIndex::create(std::size_t d) {
  VectorIndex out;
  auto made = library_step(IndexFailure::Step::kConstruct, [&]() -> std::expected<void, std::string> {
    us::index_config_t config;  // the library's default connectivity, on the base level and above
    auto graph = Graph::make(config);
    if (graph.error) return std::unexpected(take_message(graph.error));
    out.impl_ = std::make_unique<Impl>();
    out.impl_->graph = std::move(graph.index);
    out.impl_->rows.d = d;
    return {};
  });
  if (!made) return std::unexpected(std::move(made.error()));
  return out;
}

std::expected<void, IndexFailure> VectorIndex::reserve(std::size_t n, std::size_t threads) {
  // Every way this step fails is an allocation that failed: the graph's reservation reports it as
  // false, the rows' arrays throw std::bad_alloc.
  auto reserved = library_step(IndexFailure::Step::kReserve, [&]() -> std::expected<void, std::string> {
    Impl& impl = *impl_;
    if (threads == 0) threads = 1;
    if (!impl.graph.try_reserve(us::index_limits_t(n, threads))) return std::unexpected("failed to reserve memory");
    impl.rows.values = HugeArray<std::uint16_t>(n * impl.rows.d);
    impl.rows.keys = HugeArray<std::uint64_t>(n);
    impl.query_stride = (impl.rows.d + 31) / 32 * 32;
    impl.queries = HugeArray<std::uint16_t>(threads * impl.query_stride);
    impl.threads = threads;
    return {};
  });
  if (!reserved) reserved.error().out_of_memory = true;
  return reserved;
}

std::expected<void, IndexFailure> VectorIndex::add(std::uint64_t key, const float* row, std::size_t thread) {
  Impl& impl = *impl_;
  if (thread >= impl.threads) fail_index_out_of_bounds(impl.threads, thread);
  const std::size_t d = impl.rows.d;
  std::uint16_t* converted = impl.query(thread);
  to_bf16(row, d, converted);
  us::index_update_config_t config;
  config.expansion = 0;  // the library's default
  config.thread = thread;
  StoredRows& rows = impl.rows;
  // Runs once the node has its slot and before any other node can reach it.
  auto store = [&](Graph::member_ref_t member) noexcept {
    const std::size_t slot = get_slot(member);
    std::memcpy(rows.at(slot), converted, d * sizeof(std::uint16_t));
    rows.keys.get()[slot] = key;
  };
  if (const char* planted_text = planted_error(IndexOperation::kAdd)) {
    return operation_failure(IndexFailure::Step::kAdd, planted_text);
  }
  auto result = impl.graph.add(key, static_cast<const std::uint16_t*>(converted), Metric{&rows}, config, store,
                               Prefetch{&rows});
  if (result.error) return operation_failure(IndexFailure::Step::kAdd, result.error.release());
  return {};
}

std::expected<std::size_t, IndexFailure> VectorIndex::search_others(const float* query, std::uint64_t query_row,
                                                                    std::size_t w, std::size_t thread,
                                                                    std::uint64_t* keys,
                                                                    float* squared_distances) const {
  const Impl& impl = *impl_;
  if (thread >= impl.threads) fail_index_out_of_bounds(impl.threads, thread);
  const std::size_t d = impl.rows.d;
  std::uint16_t* converted = impl.query(thread);
  to_bf16(query, d, converted);
  us::index_search_config_t config;
  config.expansion = 0;  // the library's default
  config.thread = thread;
  const std::uint64_t* stored_keys = impl.rows.keys.get();
  // The candidate's key from the rows' own table: the graph node need not be read for it.
  auto other = [stored_keys, query_row](Graph::member_cref_t member) noexcept {
    return is_other_key(stored_keys[get_slot(member)], query_row);
  };
  if (const char* planted_text = planted_error(IndexOperation::kSearch)) {
    return operation_failure(IndexFailure::Step::kSearch, planted_text);
  }
  auto result = impl.graph.search(static_cast<const std::uint16_t*>(converted), w, Metric{&impl.rows}, config,
                                  other, Prefetch{&impl.rows});
  if (result.error) return operation_failure(IndexFailure::Step::kSearch, result.error.release());
  const std::size_t m = result.count < w ? result.count : w;
  for (std::size_t j = 0; j < m; ++j) {
    const auto match = result[j];
    keys[j] = stored_keys[match.member.slot];
    squared_distances[j] = match.distance;
  }
  return m;
}

void stored_values(const float* row, std::size_t d, std::uint16_t* out) { to_bf16(row, d, out); }

}  // namespace faskel::layout
