#include "core/blas.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <cblas.h>

#include "core/failure.h"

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
  decltype(&BLAS_FUNCTION(cblas_sdot)) sdot = nullptr;
  int threads = 0;
  std::string error;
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

Library load() {
  Library lib;
  const std::string path = library_path();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lib.error = "cannot load " + path + ": " + (why ? why : "unknown");
    return lib;
  }
  auto get_config = BLAS_LOOKUP(handle, openblas_get_config, lib.error);
  auto get_parallel = BLAS_LOOKUP(handle, openblas_get_parallel, lib.error);
  auto set_num_threads = BLAS_LOOKUP(handle, openblas_set_num_threads, lib.error);
  auto get_num_threads = BLAS_LOOKUP(handle, openblas_get_num_threads, lib.error);
  lib.sgemv = BLAS_LOOKUP(handle, cblas_sgemv, lib.error);
  lib.sgemm = BLAS_LOOKUP(handle, cblas_sgemm, lib.error);
  lib.sdot = BLAS_LOOKUP(handle, cblas_sdot, lib.error);
  if (!lib.error.empty()) return lib;
  lib.error = unsafe_build(get_parallel(), get_config());
  if (!lib.error.empty()) {
    lib.error = "the BLAS library " + path + " " + lib.error;
    return lib;
  }
  set_num_threads(1);
  lib.threads = get_num_threads();
  return lib;
}

const Library& library() {
  static const Library lib = load();
  if (!lib.error.empty()) throw Failure("BLAS unavailable: " + lib.error);
  return lib;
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

void gemv(std::size_t m, std::size_t n, const float* a, std::size_t lda, const float* x, float* y) {
  if (m == 0) return;
  if (n == 0) {
    std::memset(y, 0, m * sizeof(float));
    return;
  }
  library().sgemv(CblasRowMajor, CblasNoTrans, as_int(m), as_int(n), 1.0f, a, as_int(lda), x, 1,
                  0.0f, y, 1);
}

void gemm_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t i = 0; i < m; ++i) std::memset(c + i * ldc, 0, n * sizeof(float));
    return;
  }
  library().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, as_int(m), as_int(n), as_int(k), 1.0f, a,
                  as_int(lda), b, as_int(ldb), 0.0f, c, as_int(ldc));
}

float dot(std::size_t n, const float* x, const float* y) {
  if (n == 0) return 0.0f;
  return library().sdot(as_int(n), x, 1, y, 1);
}

}  // namespace faskel::blas
