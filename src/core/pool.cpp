#include "core/pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "core/blas.h"
#include "core/room.h"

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

// What the address space must hold for each worker that starts: its stack (oneTBB's stack size
// and a guard page), and the heap that the C library gives a thread on its first allocation, 64 MB
// reserved through a mapping of 128 MB that it then trims. A heap that cannot be had fails softly
// (the thread shares another one), but the workers start one another: a worker's heap taken while
// another worker maps its stack can leave that stack without room, and a worker that cannot start
// another ends the process (oneTBB throws in its own thread, where nothing catches). So the room
// for every worker about to start is asked for at once, heaps included.
constexpr std::size_t kThreadHeapBytes = std::size_t{128} << 20;
constexpr std::size_t kGuardBytes = std::size_t{64} << 10;
// Threads kept beyond the workers, for one that another part of the process starts meanwhile:
// a worker admitted where no thread can start would end the process.
constexpr std::size_t kMarginThreads = 1;
// After a probe found fewer threads than it asked for, the next one waits this long: under a
// limit that stays, every operation would otherwise start and end threads only to learn it again.
constexpr auto kThreadProbePause = std::chrono::milliseconds(100);

std::size_t room_per_worker() {
  const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  return stack + kGuardBytes + kThreadHeapBytes;
}

// oneTBB's report of a thread that could not be started, thrown in the thread that asked for it:
// a limit on threads or on the address space left no room for another thread.
bool is_thread_start_failure(const std::runtime_error& e) {
  constexpr const char kText[] = "pthread_create has failed";
  return typeid(e) == typeid(std::runtime_error) && std::strncmp(e.what(), kText, sizeof(kText) - 1) == 0;
}

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// The arena, the cap on its workers and what a fork must know.
//
// Workers start only where there is room for them: before the arena may use more workers, room
// for all of them is asked for, in the address space (room_per_worker) and among the threads that
// can start, and the arena is capped to the workers that fit. A cap is raised again on a later
// operation, when the room is there. With no worker at all the operations run inline, as they do
// with one thread. Should a worker still fail to start in the calling thread (another process of
// the same user or cgroup took the room meanwhile), the operation raises ThreadStartFailure (or,
// when it failed while the workers gathered, before the work began, runs inline) and every later
// one runs inline: oneTBB keeps that worker as starting, and ending the workers before a fork
// would wait for it forever.
//
// A fork copies only the calling thread, and oneTBB's state in the child would count workers that
// the child does not have: it runs every operation on one thread from then on. So before a fork the
// arena is ended and the workers are waited for (finalized), and parent and child start workers
// anew on their next operation. That cannot be done while another thread runs an operation of the
// pool (or the fork comes from inside one), nor while another thread that has used the pool is
// alive (oneTBB then refuses to end the workers): the child then runs its operations inline.
struct Pool {
  Pool() : arena(static_cast<int>(pool_concurrency())) {
    const int hardware = tbb::info::default_concurrency();
    // oneTBB lets an arena have no more workers than the processors, but one.
    const std::size_t limit = hardware > 0 ? static_cast<std::size_t>(hardware) : 1;
    most_workers = (pool_concurrency() < limit ? pool_concurrency() : limit) - 1;
    // Without the handlers a fork is as before: the child works, on one thread.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    live.store(this);
  }
  // At exit; a fork after that (from another library's exit code) finds no pool to stop.
  ~Pool() { live.store(nullptr); }

  static std::atomic<Pool*> live;

  tbb::task_arena arena;  // constructing it starts nothing; workers join on its first execute()
  std::size_t most_workers = 0;                // beside the calling thread
  std::atomic<std::size_t> workers{0};         // workers the arena may use now
  std::unique_ptr<tbb::global_control> cap;    // holds oneTBB to `workers`
  std::atomic<std::size_t> running{0};         // operations inside the arena now
  std::atomic<bool> started{false};            // the arena ran work since the workers last ended
  std::atomic<bool> forking{false};
  std::atomic<bool> inline_only{false};        // a child whose workers could not be ended before the fork,
                                               // or a worker failed to start
  std::chrono::steady_clock::time_point next_thread_probe{};  // under the mutex
  std::mutex mutex;                            // over the cap's changes and a fork
};

std::atomic<Pool*> Pool::live{nullptr};

Pool& pool() {
  static Pool instance;
  return instance;
}

// Lets the arena use as many more workers as there is room for, up to the most workers. Never
// from a worker: a raised cap starts workers in the thread that raises it, and a worker that fails
// to start one ends the process. Workers have the slots from 1 on; the calling thread has slot 0,
// in the arena and outside (oneTBB gives it an arena of its own there).
// Returns whether the work must wait for the workers it admitted (gather_workers): where a mapping
// can be refused, or where a later probe of the threads follows, since both would count the room
// that workers still starting are about to take.
bool admit_workers(Pool& p) {
  if (tbb::this_task_arena::current_thread_index() > 0) return false;
  std::lock_guard<std::mutex> lock(p.mutex);
  const std::size_t allowed = p.workers.load(std::memory_order_relaxed);
  if (allowed >= p.most_workers) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < p.next_thread_probe) return false;
  const std::size_t each = room_per_worker();
  // Room kept beyond the workers' for the work itself, whose first BLAS call has to load the
  // library and map a buffer or fail.
  const std::size_t beyond = blas::room_for_first_call();
  std::size_t fit = 0, most = p.most_workers - allowed;
  while (fit < most) {
    const std::size_t k = (fit + most + 1) / 2;
    if (can_map(k * each + beyond)) {
      fit = k;
    } else {
      most = k - 1;
    }
  }
  if (fit == 0) return false;
  // Then the threads: one more than the workers is asked for, and one fewer than could start
  // admitted.
  const std::size_t startable = startable_threads(fit + kMarginThreads);
  const bool threads_short = startable < fit + kMarginThreads;
  if (threads_short) {
    fit = startable > kMarginThreads ? startable - kMarginThreads : 0;
    p.next_thread_probe = now + kThreadProbePause;
    if (fit == 0) return false;
  }
  const std::size_t admitted = allowed + fit;
  // The new cap is made before the old one goes: while both exist the smaller one holds.
  p.cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, admitted + 1);
  p.workers.store(admitted, std::memory_order_release);
  return threads_short || mappings_can_be_refused();
}

// Waits, for a tenth of a second at most, until every thread the arena may use has taken part in
// one step: then the workers just admitted have mapped their stacks and heaps, and are counted
// among the process's threads, before the work that follows asks for more room.
void gather_workers(Pool& p) {
  const std::size_t threads = p.workers.load(std::memory_order_relaxed) + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  std::atomic<std::size_t> arrived{0};
  p.arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, threads, 1),
                      [&](const tbb::blocked_range<std::size_t>&) {
                        arrived.fetch_add(1);
                        while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) {
                          std::this_thread::yield();
                        }
                      },
                      tbb::simple_partitioner());
  });
}

// Whether `e` reports a worker that could not be started; oneTBB then keeps that worker as
// starting, and every later operation runs inline.
bool worker_failed_to_start(Pool& p, const std::runtime_error& e) {
  if (!is_thread_start_failure(e)) return false;
  p.inline_only.store(true);
  return true;
}

// Runs `work` in the arena; false when it is to run inline instead (no worker could be had, or a
// fork is under way, or this is a child whose workers could not be ended before the fork).
bool run_in_arena(FunctionRef<void()> work) {
  Pool& p = pool();
  const bool gather = p.workers.load(std::memory_order_acquire) < p.most_workers && admit_workers(p);
  if (p.workers.load(std::memory_order_acquire) == 0 || p.inline_only.load(std::memory_order_relaxed)) return false;
  p.running.fetch_add(1);
  struct Leave {
    Pool& p;
    ~Leave() { p.running.fetch_sub(1); }
  } leave{p};
  if (p.forking.load()) return false;
  p.started.store(true, std::memory_order_relaxed);
  try {
    if (gather) gather_workers(p);
  } catch (const std::runtime_error& e) {
    // The workers start here, before the work: it has not begun, and runs inline instead.
    if (!worker_failed_to_start(p, e)) throw;
    return false;
  }
  try {
    p.arena.execute([&] { work(); });
  } catch (const std::runtime_error& e) {
    if (!worker_failed_to_start(p, e)) throw;
    throw ThreadStartFailure(std::string("a thread could not be started (") + e.what() + ")");
  }
  return true;
}

void before_fork() {
  Pool* live = Pool::live.load();
  if (live == nullptr) return;
  Pool& p = *live;
  p.mutex.lock();
  p.forking.store(true);
  // An operation under way, in another thread or in this one (a fork from inside its work),
  // keeps the workers, and so does a worker that failed to start.
  if (!p.started.load() || p.running.load() != 0 || p.inline_only.load()) return;
  p.arena.terminate();
  bool ended = false;
  try {
    tbb::task_scheduler_handle handle(tbb::attach{});
    ended = tbb::finalize(handle, std::nothrow);
  } catch (const std::exception&) {
    // The handle could not be made (no memory): the workers keep running, and the child runs inline.
  }
  if (ended) {
    p.started.store(false);
    p.workers.store(0);  // new workers are admitted as the first ones were
  }
}

void after_fork_in_parent() {
  Pool* live = Pool::live.load();
  if (live == nullptr) return;
  Pool& p = *live;
  p.forking.store(false);
  p.mutex.unlock();
}

void after_fork_in_child() {
  Pool* live = Pool::live.load();
  if (live == nullptr) return;
  Pool& p = *live;
  // Workers that still ran at the fork are not in the child, but oneTBB would count on them.
  if (p.started.load()) p.inline_only.store(true);
  p.forking.store(false);
  p.mutex.unlock();
}

}  // namespace

std::size_t pool_concurrency() {
  static const std::size_t n = configured_concurrency();
  return n;
}

std::size_t pool_threads_most() { return pool().most_workers + 1; }

std::size_t pool_thread_index() {
  const int index = tbb::this_task_arena::current_thread_index();
  return index < 0 ? 0 : static_cast<std::size_t>(index);
}

void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (n <= grain || pool_concurrency() == 1 || !run_in_arena([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
      })) {
    body(0, n);
  }
}

void parallel_chunks(std::size_t n_chunks, FunctionRef<void(std::size_t)> body) {
  if (n_chunks == 0) return;
  if (n_chunks == 1 || pool_concurrency() == 1 || !run_in_arena([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_chunks, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            for (std::size_t c = r.begin(); c < r.end(); ++c) body(c);
                          });
      })) {
    for (std::size_t c = 0; c < n_chunks; ++c) body(c);
  }
}

}  // namespace faskel
