#include "core/pool.h"

#include <cctype>
#include <cstdlib>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace faskel {
namespace {

// A positive decimal integer at the start of `text` (OMP_NUM_THREADS may list several levels,
// "4,2"; the first one counts), or 0 when there is none.
std::size_t leading_positive_integer(const char* text) {
  if (text == nullptr) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0' && *end != ',') return 0;
  // Far more threads than any machine has would only make the arena refuse or thrash.
  constexpr unsigned long long kMaxThreads = 4096;
  return value > kMaxThreads ? kMaxThreads : static_cast<std::size_t>(value);
}

std::size_t configured_concurrency() {
  for (const char* name : {"TAVORIN_FASKEL_NUM_THREADS", "OMP_NUM_THREADS"}) {
    if (std::size_t n = leading_positive_integer(std::getenv(name)); n > 0) return n;
  }
  const int hardware = tbb::info::default_concurrency();
  return hardware > 0 ? static_cast<std::size_t>(hardware) : 1;
}

tbb::task_arena& arena() {
  // Constructing the arena object starts nothing; workers join on its first execute().
  static tbb::task_arena instance(static_cast<int>(pool_concurrency()));
  return instance;
}

}  // namespace

std::size_t pool_concurrency() {
  static const std::size_t n = configured_concurrency();
  return n;
}

std::size_t pool_thread_index() {
  const int index = tbb::this_task_arena::current_thread_index();
  return index < 0 ? 0 : static_cast<std::size_t>(index);
}

void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (n <= grain || pool_concurrency() == 1) {
    body(0, n);
    return;
  }
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

void parallel_chunks(std::size_t n_chunks, FunctionRef<void(std::size_t)> body) {
  if (n_chunks == 0) return;
  if (n_chunks == 1 || pool_concurrency() == 1) {
    for (std::size_t c = 0; c < n_chunks; ++c) body(c);
    return;
  }
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_chunks, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t c = r.begin(); c < r.end(); ++c) body(c);
                      });
  });
}

}  // namespace faskel
