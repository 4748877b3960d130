// The Gaussian batch kernel.  For every point of a block it gives D, the
// line shape F and the accumulation exactly as the point-by-point sweep
// computes them.  The exponential and the quotient come from cheaper
// approximations whose results are used only where they provably equal the
// library-based ones: E is f(2 D^2 / W2) from a multiplication by 1/W2, which
// lies within q 2^-51 of the rounded quotient q, and y = D exp(-E) (or
// (1 - 2E) exp(-E)) lies within |y| 2^-47 of the library-based value (the
// checks below allow twice these distances); when both ends of such an
// interval round to the same single-precision number, so does the exact
// value.  Other points (rarely any; exact ties of the quotient among them)
// are computed with the library before their block is added.  Lanes past a
// block's count leave acc unchanged.
#include "simulation/gauss_batch.hpp"

#include <cmath>
#include <cstring>

#include "simulation/kernel.hpp"
#include "simulation/powder.hpp"


#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PF_WIDE 1
#if defined(__GNUC__) && !defined(__clang__)
// The conversion intrinsics start from a deliberately undefined register,
// which this compiler reports as possibly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define PF_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,fma")))
#endif

namespace pf {

namespace {

// Constants of the exponential: exp(x) for -40 <= x <= 0 by Cody-Waite
// reduction x = k ln 2 + r, |r| <= ln 2 / 2, then exp(r) = exp(r / 8)^8 with a
// degree-8 Taylor polynomial of r / 8 (|r / 8| < 0.0434; truncation below
// 2^-58; the few roundings of the polynomial, about 3 ulp, grow eightfold in
// the squarings).  Its relative error stays below 2^-47.5 (the largest of
// 200 million sampled arguments was 2^-48.15); with the library's error of
// at most an ulp, y is within |y| 2^-47 of the library-based value.  The
// polynomial goes by pairs of terms (Estrin's scheme): a short chain of
// dependent operations, so neighbouring blocks overlap in the processor.
constexpr double invln2 = 1.4426950408889634;
constexpr double ln2hi = 0.693145751953125;       // few bits: k * ln2hi is exact
constexpr double ln2lo = 1.4286068203094173e-06;
constexpr double shifter = 6755399441055744.0;    // 1.5 * 2^52
constexpr double qslackRel = 0x1p-50, yslackRel = 0x1p-46;

// The blocks of a batch b, four at once: their shapes are independent, their
// additions go in block order, as blocks may share points.  Both
// implementations share this loop; SHAPE_T, SHAPE and ADD name their block
// type and functions (a macro, as each is compiled for its own instruction set).
#define PF_BLOCK_LOOP(SHAPE_T, SHAPE, ADD)                                                  \
    int k = 0;                                                                              \
    for (; k + 3 < b.nblocks; k += 4) {                                                     \
        const GaussBlock* bl = b.blocks + k;                                                \
        const GaussLine &g0 = b.lines[bl[0].line], &g1 = b.lines[bl[1].line];               \
        const GaussLine &g2 = b.lines[bl[2].line], &g3 = b.lines[bl[3].line];               \
        SHAPE_T r0 = SHAPE<SECOND, AXIAL>(H, bl[0], g0), r1 = SHAPE<SECOND, AXIAL>(H, bl[1], g1); \
        SHAPE_T r2 = SHAPE<SECOND, AXIAL>(H, bl[2], g2), r3 = SHAPE<SECOND, AXIAL>(H, bl[3], g3); \
        ADD<SECOND, AXIAL>(acc, bl[0], g0, r0);                                             \
        ADD<SECOND, AXIAL>(acc, bl[1], g1, r1);                                             \
        ADD<SECOND, AXIAL>(acc, bl[2], g2, r2);                                             \
        ADD<SECOND, AXIAL>(acc, bl[3], g3, r3);                                             \
    }                                                                                       \
    for (; k < b.nblocks; ++k) {                                                            \
        const GaussBlock& bl = b.blocks[k];                                                 \
        SHAPE_T r = SHAPE<SECOND, AXIAL>(H, bl, b.lines[bl.line]);                          \
        ADD<SECOND, AXIAL>(acc, bl, b.lines[bl.line], r);                                   \
    }

// ---- portable implementation: compiler vectors -------------------------

// Eight-lane vectors for the Gaussian kernel.  Every operation on them is
// the IEEE operation of the scalar code, lane by lane; the widths are chosen
// by the target (one 512-bit register of doubles with AVX-512, two with AVX2).
// The helpers below take and return such vectors; they are inlined into the
// kernels, so no call passes one (the compiler's note about the calling
// convention of vector arguments does not apply).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef float f8 __attribute__((vector_size(32)));
typedef std::int32_t i8 __attribute__((vector_size(32)));
typedef double d8 __attribute__((vector_size(64)));
typedef std::int64_t l8 __attribute__((vector_size(64)));

PF_INLINE d8 widen(f8 x) { return __builtin_convertvector(x, d8); }
PF_INLINE f8 narrow(d8 x) { return __builtin_convertvector(x, f8); }  // rounds to nearest, as a float store

// exp(x), see above.
PF_INLINE d8 expApprox(d8 x) {
    const d8 t = x * invln2 + shifter;
    const d8 k = t - shifter;
    const d8 s = ((x - k * ln2hi) - k * ln2lo) * 0.125;
    const d8 s2 = s * s;
    const d8 s4 = s2 * s2;
    const d8 p01 = s + 1.0, p23 = s * (1.0 / 6.0) + 0.5;
    const d8 p45 = s * (1.0 / 120.0) + 1.0 / 24.0, p67 = s * (1.0 / 5040.0) + 1.0 / 720.0;
    const d8 p03 = p23 * s2 + p01, p47 = (s2 * (1.0 / 40320.0) + p67) * s2 + p45;
    d8 p = p47 * s4 + p03;
    p = p * p;
    p = p * p;
    p = p * p;
    const l8 scale = ((l8)t + 1023) << 52;  // 2^k: k sits in the low bits of t
    return p * (d8)scale;
}

// D and F of one block (F exact where missed is clear).
struct BlockShape {
    f8 D, F;
    i8 missed;
};

template <bool SECOND, bool AXIAL>
PF_INLINE BlockShape blockShape(const float* H, const GaussBlock& bl, const GaussLine& g) {
    const i8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const l8 magnitude = l8{} + std::int64_t{0x7fffffffffffffff};  // clears the sign: |y|
    f8 h;
    std::memcpy(&h, H + bl.start, sizeof h);
    const d8 hd = widen(h);
    BlockShape r;
    r.D = AXIAL ? narrow(hd - g.c0) : narrow(((hd - g.c0) + g.a1) + g.a2);
    const d8 d = widen(r.D);
    const d8 q = (2.0 * (d * d)) * g.invW2;
    const d8 qslack = q * qslackRel;
    const f8 E = narrow(q - qslack), Ehi = narrow(q + qslack);
    const d8 Ed = widen(E);
    const d8 ex = expApprox(-Ed);
    const d8 y = SECOND ? (1.0 - 2.0 * Ed) * ex : d * ex;
    const d8 slack = (d8)((l8)y & magnitude) * yslackRel;
    r.F = narrow(y - slack);
    const f8 Fhi = narrow(y + slack);
    const i8 ok = (E == Ehi) & (r.F == Fhi) & (E <= 40.0f);
    r.missed = ~ok & (lane < static_cast<int>(bl.count));
    return r;
}

// acc += the block's contributions, the missed points computed here with the
// library.
template <bool SECOND, bool AXIAL>
PF_INLINE void blockAdd(float* acc, const GaussBlock& bl, const GaussLine& g, BlockShape& r) {
    const i8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    std::int32_t anyMissed = 0;
    for (int l = 0; l < LANES; ++l) anyMissed |= r.missed[l];
    if (anyMissed) [[unlikely]] {
        for (int l = 0; l < LANES; ++l)
            if (r.missed[l]) r.F[l] = gaussianF(r.D[l], g.W2, SECOND);
    }
    f8 a;
    std::memcpy(&a, acc + bl.start, sizeof a);
    const d8 Fd = widen(r.F);
    const f8 sum = AXIAL ? narrow(widen(a) + ((Fd * g.tp) * g.thw) * g.rlw3) : narrow(widen(a) + Fd * g.tp);
    const i8 inside = lane < static_cast<int>(bl.count);
    const f8 out = (f8)(((i8)sum & inside) | ((i8)a & ~inside));
    std::memcpy(acc + bl.start, &out, sizeof out);
}

template <bool SECOND, bool AXIAL>
PF_INLINE void gaussBatchT(const float* H, float* acc, const GaussBatch& b) {
    PF_BLOCK_LOOP(BlockShape, blockShape, blockAdd);
}

PF_KERNEL void gaussBatchPortable(const float* H, float* acc, const GaussBatch& b, bool second, bool axial) {
    if (axial) second ? gaussBatchT<true, true>(H, acc, b) : gaussBatchT<false, true>(H, acc, b);
    else second ? gaussBatchT<true, false>(H, acc, b) : gaussBatchT<false, false>(H, acc, b);
}

// ---- 512-bit implementation ---------------------------------------------
#ifdef PF_WIDE

// One block's D and F (exact where the missed bit is clear).
struct WideShape {
    __m256 D, F;
    __mmask8 missed;
};

PF_INLINE PF_AVX512 __m512d bc(double x) { return _mm512_set1_pd(x); }
PF_INLINE PF_AVX512 __m512d mul(__m512d a, __m512d b) { return _mm512_mul_pd(a, b); }
PF_INLINE PF_AVX512 __m512d add(__m512d a, __m512d b) { return _mm512_add_pd(a, b); }
PF_INLINE PF_AVX512 __m512d sub(__m512d a, __m512d b) { return _mm512_sub_pd(a, b); }

// The same exponential with fused multiply-adds: fewer operations and fewer
// roundings, the same bound (the worst sampled error is the same 2^-48.15).
// Only this approximation fuses operations; every value of the line shape
// is still checked against the library-based one as described above.
PF_INLINE PF_AVX512 __m512d fma(__m512d a, __m512d b, __m512d c) { return _mm512_fmadd_pd(a, b, c); }

PF_INLINE PF_AVX512 __m512d expWide(__m512d x) {
    const __m512d t = fma(x, bc(invln2), bc(shifter));
    const __m512d k = sub(t, bc(shifter));
    const __m512d s = mul(fma(k, bc(-ln2lo), fma(k, bc(-ln2hi), x)), bc(0.125));
    const __m512d s2 = mul(s, s);
    const __m512d s4 = mul(s2, s2);
    const __m512d p01 = add(s, bc(1.0)), p23 = fma(s, bc(1.0 / 6.0), bc(0.5));
    const __m512d p45 = fma(s, bc(1.0 / 120.0), bc(1.0 / 24.0));
    const __m512d p67 = fma(s, bc(1.0 / 5040.0), bc(1.0 / 720.0));
    const __m512d p03 = fma(p23, s2, p01);
    const __m512d p47 = fma(fma(s2, bc(1.0 / 40320.0), p67), s2, p45);
    __m512d p = fma(p47, s4, p03);
    p = mul(p, p);
    p = mul(p, p);
    p = mul(p, p);
    const __m512i scale =
        _mm512_slli_epi64(_mm512_add_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(1023)), 52);  // 2^k
    return mul(p, _mm512_castsi512_pd(scale));
}

PF_INLINE PF_AVX512 __mmask8 insideMask(const GaussBlock& bl) {
    return static_cast<__mmask8>((1u << bl.count) - 1u);
}

template <bool SECOND, bool AXIAL>
PF_INLINE PF_AVX512 WideShape wideShape(const float* H, const GaussBlock& bl, const GaussLine& g) {
    const __m512d hd = _mm512_cvtps_pd(_mm256_loadu_ps(H + bl.start));
    WideShape r;
    __m512d dd = sub(hd, bc(g.c0));
    if (!AXIAL) dd = add(add(dd, bc(g.a1)), bc(g.a2));
    r.D = _mm512_cvtpd_ps(dd);
    const __m512d d = _mm512_cvtps_pd(r.D);
    const __m512d q = mul(mul(bc(2.0), mul(d, d)), bc(g.invW2));
    // The ends of the intervals, q (1 -+ slack) and y -+ |y| slack, fused.
    const __m256 E = _mm512_cvtpd_ps(fma(q, bc(-qslackRel), q)), Ehi = _mm512_cvtpd_ps(fma(q, bc(qslackRel), q));
    const __m512d Ed = _mm512_cvtps_pd(E);
    const __m512d ex = expWide(_mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(Ed), _mm512_set1_epi64(INT64_MIN))));
    const __m512d y = SECOND ? mul(sub(bc(1.0), mul(bc(2.0), Ed)), ex) : mul(d, ex);
    const __m512d ay = _mm512_abs_pd(y);
    r.F = _mm512_cvtpd_ps(fma(ay, bc(-yslackRel), y));
    const __m256 Fhi = _mm512_cvtpd_ps(fma(ay, bc(yslackRel), y));
    const __mmask8 ok = _mm256_cmp_ps_mask(E, Ehi, _CMP_EQ_OQ) & _mm256_cmp_ps_mask(r.F, Fhi, _CMP_EQ_OQ) &
                        _mm256_cmp_ps_mask(E, _mm256_set1_ps(40.0f), _CMP_LE_OQ);
    r.missed = static_cast<__mmask8>(insideMask(bl) & ~ok);
    return r;
}

template <bool SECOND, bool AXIAL>
PF_INLINE PF_AVX512 void wideAdd(float* acc, const GaussBlock& bl, const GaussLine& g, WideShape& r) {
    if (r.missed) [[unlikely]] {
        alignas(32) float D[LANES], F[LANES];
        _mm256_store_ps(D, r.D);
        _mm256_store_ps(F, r.F);
        for (int l = 0; l < LANES; ++l)
            if ((r.missed >> l) & 1) F[l] = gaussianF(D[l], g.W2, SECOND);
        r.F = _mm256_load_ps(F);
    }
    const __m512d a = _mm512_cvtps_pd(_mm256_loadu_ps(acc + bl.start));
    const __m512d Fd = _mm512_cvtps_pd(r.F);
    const __m512d c = AXIAL ? mul(mul(mul(Fd, bc(g.tp)), bc(g.thw)), bc(g.rlw3)) : mul(Fd, bc(g.tp));
    _mm256_mask_storeu_ps(acc + bl.start, insideMask(bl), _mm512_cvtpd_ps(add(a, c)));
}

template <bool SECOND, bool AXIAL>
PF_AVX512 void gaussBatchWideT(const float* H, float* acc, const GaussBatch& b) {
    PF_BLOCK_LOOP(WideShape, wideShape, wideAdd);
}

PF_AVX512 void gaussBatchWide(const float* H, float* acc, const GaussBatch& b, bool second, bool axial) {
    if (axial) second ? gaussBatchWideT<true, true>(H, acc, b) : gaussBatchWideT<false, true>(H, acc, b);
    else second ? gaussBatchWideT<true, false>(H, acc, b) : gaussBatchWideT<false, false>(H, acc, b);
}

#endif

}  // namespace

bool gaussBatchUsesWide() {
#ifdef PF_WIDE
    static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma");
    return wide;
#else
    return false;
#endif
}

void gaussBatch(const float* H, float* acc, const GaussBatch& b, bool second, bool axial, bool portable) {
#ifdef PF_WIDE
    if (!portable && gaussBatchUsesWide()) {
        gaussBatchWide(H, acc, b, second, axial);
        return;
    }
#endif
    gaussBatchPortable(H, acc, b, second, axial);
}

}  // namespace pf
