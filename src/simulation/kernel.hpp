#pragma once
// Attributes of the vectorised loops of the fast sweep.

// A loop built for AVX-512, AVX2 and the baseline instruction set, the
// version chosen when the program starts (same arithmetic in each).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PF_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define PF_KERNEL
#endif

// Helpers of such loops are always inlined, so they are compiled for the
// instruction set of the loop that uses them.
#define PF_INLINE [[gnu::always_inline]] inline
