// The process-wide worker pool.
//
// One oneTBB arena, created on the first parallel operation (importing the module starts no
// thread). Its size is the first positive integer found in TAVORIN_FASKEL_NUM_THREADS, then in
// OMP_NUM_THREADS, and otherwise one worker per logical processor. The calling thread takes part
// in the work and waits for it.
//
// Workers start only where the address space has room for them and a limit on threads (RLIMIT_NPROC,
// a cgroup's pids.max) lets them start; the others are admitted on a later operation, once there is
// room, and until then the work runs on the threads there are (inline, without any worker). A fork
// ends the workers first, so that parent and child both start theirs anew and the child runs on as
// many threads as its parent. Where the workers cannot be ended (another thread runs an operation
// of the pool, or another thread that has used the pool is still alive, or the fork comes from
// inside an operation), the child runs its operations inline.
//
// Bodies write disjoint outputs and never touch Python objects. Where a result is a reduction,
// callers split the work into a number of chunks that depends on the input size only and combine
// the per-chunk partials in chunk order, so results do not depend on the number of workers.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "core/function_ref.h"

namespace faskel {

// A worker could not be started although there seemed to be room for it (another process took the
// room meanwhile): the operation did not run to its end, and later ones run on the calling thread.
class ThreadStartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pool's maximum concurrency (workers plus the calling thread), read once from the environment.
std::size_t pool_concurrency();

// The most threads that run an operation of the pool at once: the workers it may start on this
// machine's processors and the calling thread.
std::size_t pool_threads_most();

// Index of the calling thread inside the pool, in [0, pool_concurrency()); 0 outside of it.
std::size_t pool_thread_index();

// Runs body(i0, i1) over disjoint sub-ranges that together cover [0, n). Sub-ranges have at least
// `grain` indices where n allows; when n <= grain the body runs once, inline, without the pool.
void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body);

// Runs body(c) for every chunk c in [0, n_chunks), in parallel; a single chunk runs inline.
void parallel_chunks(std::size_t n_chunks, FunctionRef<void(std::size_t)> body);

// Splits [0, n) into the chunk count that parallel reductions use: fixed by n and `grain` alone.
inline std::size_t chunk_count(std::size_t n, std::size_t grain) {
  return n == 0 ? 0 : (n + grain - 1) / grain;
}

}  // namespace faskel
