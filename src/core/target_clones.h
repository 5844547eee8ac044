// Hot kernels are compiled for several instruction sets and the best one is picked once, when the
// library is loaded (GCC's function multi-versioning, on ELF platforms). Every clone performs the
// same separately rounded IEEE operations (the build never contracts them into fused
// multiply-adds), so all clones give the same bits; elsewhere the baseline alone is built.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__clang__)
#define FASKEL_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define FASKEL_CLONES(...)
#endif

// The clones of most kernels: AVX2 and the x86-64 baseline.
#define FASKEL_AVX2_CLONES FASKEL_CLONES("avx2", "default")
