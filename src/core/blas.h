// The BLAS bridge: the few single-precision CBLAS routines the engine calls.
//
// OpenBLAS (pthread variant) is loaded on the first call, not at import: loading it starts one
// thread per core. It is found in the library folder beside the module (or the test program), where
// the build and the wheel put their copy, never at a path fixed at build time. It is then set to
// one thread, so every call runs wholly in the thread that
// makes it and the pool's workers may call it concurrently. A single-threaded OpenBLAS build is
// refused: measured here, it returns wrong results under concurrent callers.
#pragma once

#include <cstddef>
#include <string>

namespace faskel::blas {

// y := A · x, A m × n row-major with row stride lda.
void gemv(std::size_t m, std::size_t n, const float* a, std::size_t lda, const float* x, float* y);

// C := A · Bᵀ, A m × k (row stride lda), B n × k (row stride ldb), C m × n (row stride ldc).
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, float* c, std::size_t ldc);

// x · y over n values.
float dot(std::size_t n, const float* x, const float* y);

// Why an OpenBLAS library that reports this build (openblas_get_parallel, openblas_get_config) is
// refused, or an empty text for the pthread build, the one that is used.
std::string unsafe_build(int parallel, const char* config);

// The number of threads the library runs each call on, once it is loaded (which this does).
int library_threads();

}  // namespace faskel::blas
