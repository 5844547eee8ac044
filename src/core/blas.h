// The BLAS bridge: the few single-precision CBLAS routines the engine calls.
//
// OpenBLAS (pthread variant) is loaded on the first call, not at import. It is found in the
// library folder beside the module (or the test program), where the build and the wheel put their
// copy, never at a path fixed at build time. It is loaded so that it starts none of its own
// threads, and set to one thread, so every call runs wholly in the thread that makes it and the
// pool's workers may call it concurrently. A single-threaded OpenBLAS build is refused: measured
// here, it returns wrong results under concurrent callers.
//
// OpenBLAS ends the process when it cannot map a buffer; the bridge asks for room first, so that
// a full address space gives std::bad_alloc (or a call that waits for a buffer to be returned)
// instead. A load that failed for want of room is tried again on the next call.
#pragma once

#include <cstddef>
#include <string>

namespace faskel::blas {

// The buffer that the library maps for each call running at once (BUFFER_SIZE of its x86-64
// builds, 32 MB), and once while it loads.
inline constexpr std::size_t kBufferBytes = std::size_t{32} << 20;

// y := A · x, A m × n row-major with row stride lda.
void gemv(std::size_t m, std::size_t n, const float* a, std::size_t lda, const float* x, float* y);

// C := A · Bᵀ, A m × k (row stride lda), B n × k (row stride ldb), C m × n (row stride ldc).
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, float* c, std::size_t ldc);

// Why an OpenBLAS library that reports this build (openblas_get_parallel, openblas_get_config) is
// refused, or an empty text for the pthread build, the one that is used.
std::string unsafe_build(int parallel, const char* config);

// What the address space must have room for before a thread's first call: the library's file and
// a buffer while the library is not loaded yet, then a buffer, each with the margin for what other
// threads map meanwhile.
std::size_t room_for_first_call();

// The number of threads the library runs each call on, once it is loaded (which this does).
int library_threads();

}  // namespace faskel::blas
