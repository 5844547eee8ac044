#include "core/blas.h"

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <string>

#include <cblas.h>

#include "core/failure.h"

namespace faskel::blas {
namespace {

struct Library {
  decltype(&cblas_sgemv) sgemv = nullptr;
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&cblas_sdot) sdot = nullptr;
  std::string error;
};

template <class F>
F symbol(void* handle, const char* name, std::string& error) {
  void* address = dlsym(handle, name);
  if (address == nullptr && error.empty()) error = std::string("missing symbol ") + name;
  return reinterpret_cast<F>(address);
}

Library load() {
  Library lib;
  void* handle = dlopen(FASKEL_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lib.error = std::string("cannot load ") + FASKEL_BLAS_LIBRARY + ": " + (why ? why : "unknown");
    return lib;
  }
  auto get_config = symbol<char* (*)()>(handle, "openblas_get_config", lib.error);
  auto get_parallel = symbol<int (*)()>(handle, "openblas_get_parallel", lib.error);
  auto set_num_threads = symbol<void (*)(int)>(handle, "openblas_set_num_threads", lib.error);
  lib.sgemv = symbol<decltype(lib.sgemv)>(handle, "cblas_sgemv", lib.error);
  lib.sgemm = symbol<decltype(lib.sgemm)>(handle, "cblas_sgemm", lib.error);
  lib.sdot = symbol<decltype(lib.sdot)>(handle, "cblas_sdot", lib.error);
  if (!lib.error.empty()) return lib;
  const char* config = get_config();
  // 0 = sequential build, 1 = pthreads, 2 = OpenMP; only the pthread build is safe to call from
  // several threads at once.
  if (get_parallel() != 1 || (config && std::strstr(config, "SINGLE_THREADED"))) {
    lib.error = std::string("the BLAS library ") + FASKEL_BLAS_LIBRARY +
                " is not the pthread build of OpenBLAS (" + (config ? config : "") +
                "); it is not safe under concurrent callers";
    return lib;
  }
  set_num_threads(1);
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
