// Hot kernels are compiled for several instruction sets and the best one is picked once, when the
// library is loaded (GCC's function multi-versioning, on ELF platforms). Every clone performs the
// same separately rounded IEEE operations (the build never contracts them into fused
// multiply-adds), so all clones give the same bits; elsewhere the baseline alone is built.
//
// Every kernel also starts on a cache line (64 bytes), so that where its loops fall across lines
// and fetch blocks depends on its own code alone, not on how much code the linker placed before
// it. Without that, an edit anywhere in the module moved the gradient's pair loop in steps of 16
// bytes, and small layouts took up to 13 % longer at the worst of those places than at the best.
#pragma once

#define FASKEL_KERNEL_ALIGNMENT __attribute__((aligned(64)))

#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__clang__)
#define FASKEL_CLONES(...) __attribute__((target_clones(__VA_ARGS__))) FASKEL_KERNEL_ALIGNMENT
#else
#define FASKEL_CLONES(...) FASKEL_KERNEL_ALIGNMENT
#endif

// The clones of most kernels: AVX2 and the x86-64 baseline.
#define FASKEL_AVX2_CLONES FASKEL_CLONES("avx2", "default")
