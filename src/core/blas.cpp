#include "core/blas.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <cblas.h>

#include "core/buffer_gate.h"
#include "core/room.h"
#include "core/failure.h"
#include "core/pool.h"

// The library's name for a CBLAS or OpenBLAS function. The build names the prefix that the
// library puts before every symbol (scipy-openblas32 uses one, so that it never meets another BLAS
// of the process under the same names).
#define FASKEL_PASTE(a, b) a##b
#define FASKEL_JOIN(a, b) FASKEL_PASTE(a, b)
#define FASKEL_QUOTE(x) #x
#define FASKEL_TEXT(x) FASKEL_QUOTE(x)
#define BLAS_FUNCTION(name) FASKEL_JOIN(FASKEL_BLAS_PREFIX, name)
#define BLAS_SYMBOL(name) FASKEL_TEXT(BLAS_FUNCTION(name))
// The address of the library's function `name`, typed as its header declares it.
#define BLAS_LOOKUP(handle, name, error) \
  symbol<decltype(&BLAS_FUNCTION(name))>(handle, BLAS_SYMBOL(name), error)

namespace faskel::blas {
namespace {

struct Library {
  decltype(&BLAS_FUNCTION(cblas_sgemv)) sgemv = nullptr;
  decltype(&BLAS_FUNCTION(cblas_sgemm)) sgemm = nullptr;
  int threads = 0;
};

template <class F>
F symbol(void* handle, const char* name, std::string& error) {
  void* address = dlsym(handle, name);
  if (address == nullptr && error.empty()) error = std::string("missing symbol ") + name;
  return reinterpret_cast<F>(address);
}

// The path of the library: FASKEL_BLAS_FILE relative to the folder of the file that holds this
// code, the module or a test program, wherever it was installed. The interpreter loads extension
// modules by absolute path; the main program has no name of its own in the loader's list.
std::string library_path() {
  Dl_info info;
  link_map* map = nullptr;
  std::string file;
  if (dladdr1(reinterpret_cast<void*>(&library_path), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 && map != nullptr && map->l_name[0] != '\0') {
    file = map->l_name;
  } else {
    std::error_code unreadable;  // then the path is relative, and dlopen says what it misses
    file = std::filesystem::read_symlink("/proc/self/exe", unreadable).string();
  }
  return file.substr(0, file.rfind('/') + 1) + FASKEL_BLAS_FILE;
}

// dlopen with the calling thread bound, for the while, to the processor it runs on. While it loads,
// the library starts one thread per processor that the loading thread may run on, but the first,
// each with a stack and a buffer of its own, before it can be set to one thread; they would never
// run a call, and under an address-space limit they cost the room that calls need or end the
// process when it is missing. Bound to one processor it counts one and starts none, whatever
// OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS or OMP_NUM_THREADS say. (Setting one of these around the
// load would do as well, but changing the environment is unsafe while other threads may read it,
// and the first call can come from any of the pool's workers.) Where the mask cannot be read or
// set, the library loads as it would.
void* open_on_one_processor(const std::string& path) {
  cpu_set_t before;
  bool bound = false;
  if (sched_getaffinity(0, sizeof(before), &before) == 0) {
    const int cpu = sched_getcpu();
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      bound = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bound) sched_setaffinity(0, sizeof(before), &before);
  return handle;
}

// The room that one more buffer of the library needs, with the margin for what other threads map
// meanwhile.
constexpr std::size_t kBufferRoomBytes = kBufferBytes + kRoomMarginBytes;

// Loading maps the file and one buffer of the library (for the thread that would run its calls);
// when that buffer cannot be mapped the library ends the process, so there must be room first.
std::size_t room_to_load(const std::string& path) {
  std::error_code unreadable;
  const auto file_bytes = std::filesystem::file_size(path, unreadable);
  return (unreadable ? 0 : static_cast<std::size_t>(file_bytes)) + kBufferRoomBytes;
}

// Loads the library into `lib`. Throws std::bad_alloc when the address space has no room for it,
// and Failure when it cannot be loaded for another reason or is not the build that is safe here.
void load(Library& lib) {
  const std::string path = library_path();
  const std::size_t room = room_to_load(path);
  if (!can_map(room)) throw std::bad_alloc();
  void* handle = open_on_one_processor(path);
  if (handle == nullptr) {
    const char* why = dlerror();
    // The loader names no cause when a segment cannot be mapped; no room left says it was memory.
    if (!can_map(room)) throw std::bad_alloc();
    throw Failure("BLAS unavailable: cannot load " + path + ": " + (why ? why : "unknown"));
  }
  std::string error;
  auto get_config = BLAS_LOOKUP(handle, openblas_get_config, error);
  auto get_parallel = BLAS_LOOKUP(handle, openblas_get_parallel, error);
  auto set_num_threads = BLAS_LOOKUP(handle, openblas_set_num_threads, error);
  auto get_num_threads = BLAS_LOOKUP(handle, openblas_get_num_threads, error);
  lib.sgemv = BLAS_LOOKUP(handle, cblas_sgemv, error);
  lib.sgemm = BLAS_LOOKUP(handle, cblas_sgemm, error);
  if (error.empty()) {
    error = unsafe_build(get_parallel(), get_config());
    if (!error.empty()) error = "the BLAS library " + path + " " + error;
  }
  if (!error.empty()) throw Failure("BLAS unavailable: " + error);
  set_num_threads(1);
  lib.threads = get_num_threads();
}

// The bridge's state, made on the first call. Its fork handlers are registered then; a fork after
// it is gone at exit (from another library's exit code) finds nothing to lock.
struct Bridge {
  Bridge() : gate(kBufferRoomBytes, kRoomMarginBytes, pool_threads_most()) {
    // Registering fails only for want of memory, and then a fork is as it was before.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    live.store(this);
  }
  ~Bridge() { live.store(nullptr); }

  // A fork while another thread holds one of the locks here would leave it held in the child.
  static void before_fork() {
    if (Bridge* b = live.load()) {
      b->load_mutex.lock();
      b->gate.before_fork();
    }
  }
  static void after_fork_in_parent() {
    if (Bridge* b = live.load()) {
      b->gate.after_fork_in_parent();
      b->load_mutex.unlock();
    }
  }
  static void after_fork_in_child() {
    if (Bridge* b = live.load()) {
      b->gate.after_fork_in_child();
      b->load_mutex.unlock();
    }
  }

  static std::atomic<Bridge*> live;

  std::mutex load_mutex;
  Library library;                    // written once, under load_mutex
  std::atomic<const Library*> loaded{nullptr};
  std::string load_failure;           // under load_mutex: why the library cannot be used
  // Every thread of the pool can call at once, as for the neighbour index.
  BufferGate gate;
};

std::atomic<Bridge*> Bridge::live{nullptr};

Bridge& bridge() {
  static Bridge instance;
  return instance;
}

// The library, loaded on first use. A load that failed for want of room is tried again on the
// next call, so that a call made once memory is free again finds the library; any other failure
// (no such file, a missing function, an unsafe build) stays.
const Library& library() {
  Bridge& b = bridge();
  if (const Library* lib = b.loaded.load(std::memory_order_acquire)) return *lib;
  std::lock_guard<std::mutex> lock(b.load_mutex);
  if (const Library* lib = b.loaded.load(std::memory_order_relaxed)) return *lib;
  if (!b.load_failure.empty()) throw Failure(b.load_failure);
  try {
    load(b.library);
  } catch (const Failure& e) {
    b.load_failure = e.what();
    throw;
  }
  b.loaded.store(&b.library, std::memory_order_release);
  return b.library;
}

// CBLAS takes int sizes; larger operands are split by the callers' tiling long before this.
int as_int(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw Failure("BLAS operand too large");
  return static_cast<int>(n);
}

}  // namespace

std::string unsafe_build(int parallel, const char* config) {
  // 0 = sequential build, 1 = pthreads, 2 = OpenMP; only the pthread build is safe to call from
  // several threads at once.
  if (parallel == 1 && !(config && std::strstr(config, "SINGLE_THREADED"))) return {};
  return std::string("is not the pthread build of OpenBLAS (") + (config ? config : "") +
         "); it is not safe under concurrent callers";
}

int library_threads() { return library().threads; }

std::size_t room_for_first_call() {
  if (bridge().loaded.load(std::memory_order_acquire) != nullptr) return kBufferRoomBytes;
  return room_to_load(library_path());
}

void gemv(std::size_t m, std::size_t n, const float* a, std::size_t lda, const float* x, float* y) {
  if (m == 0) return;
  if (n == 0) {
    std::memset(y, 0, m * sizeof(float));
    return;
  }
  const Library& lib = library();
  const int im = as_int(m), in = as_int(n), ilda = as_int(lda);
  // Above a few hundred values the library takes one of its buffers for the vectors.
  bridge().gate.pass([&] { lib.sgemv(CblasRowMajor, CblasNoTrans, im, in, 1.0f, a, ilda, x, 1, 0.0f, y, 1); });
}

void gemm_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t i = 0; i < m; ++i) std::memset(c + i * ldc, 0, n * sizeof(float));
    return;
  }
  const Library& lib = library();
  const int im = as_int(m), in = as_int(n), ik = as_int(k);
  const int ilda = as_int(lda), ildb = as_int(ldb), ildc = as_int(ldc);
  bridge().gate.pass([&] {
    lib.sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, im, in, ik, 1.0f, a, ilda, b, ildb, 0.0f, c, ildc);
  });
}

}  // namespace faskel::blas
