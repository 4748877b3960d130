// The fast field sweep.  It gives every field point exactly the sequence of
// single-precision operations of the point-by-point sweep, in the same order,
// so the spectrum is bit-identical; only the loop order and the work skipped
// differ:
//  - resonance fields (including the first-order terms of nuclei 4 and 5) are
//    computed once per projection combination and theta point, not per point;
//  - the innermost loop runs over field points, so the compiler vectorises it;
//  - a Gaussian line is evaluated only at the points inside its cut-off (the
//    window is estimated from the line centre and stepped to its exact ends on
//    the monotonic field axis), and its exponential comes from a vectorised
//    approximation whose single-precision result is taken only when it
//    provably equals the library's (otherwise the library is called);
//  - field points are split into contiguous chunks of about equal work, one
//    per worker thread.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <thread>

#include "simulation/pool.hpp"
#include "simulation/powder.hpp"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PF_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define PF_KERNEL
#endif

namespace pf {

namespace {

inline float f(double v) { return static_cast<float>(v); }

constexpr int MAXTHREADS = 16;
constexpr int MAXCHUNKS = MAXTHREADS;

// Per theta point values of the sweep, widened once.
struct ThetaPoint {
    double W2, w075, tp, thw, rlw3;
    float cut;
};

// LC += ((F * tp) * thw) * rlw3 for every point of a Lorentzian line.
template <bool SECOND>
inline void lorentzLineT(const float* H, float* LC, int n, float hr, const ThetaPoint& t) {
    for (int i = 0; i < n; ++i) {
        const float F = lorentzF<SECOND>(f(static_cast<double>(H[i]) - hr), t.w075);
        LC[i] = f(LC[i] + ((F * t.tp) * t.thw) * t.rlw3);
    }
}

PF_KERNEL void lorentzLine(const float* H, float* LC, int n, float hr, const ThetaPoint& t, bool second) {
    if (second) lorentzLineT<true>(H, LC, n, hr, t);
    else lorentzLineT<false>(H, LC, n, hr, t);
}

// The same for one phi point of a nonaxial species: PS += F * tp, with
// D = ((H - hz) + a1) + a2.
template <bool SECOND>
inline void lorentzPhiT(const float* H, float* PS, int n, float hz, double a1, double a2, double w075, double tp) {
    for (int i = 0; i < n; ++i) {
        const float F = lorentzF<SECOND>(f(((static_cast<double>(H[i]) - hz) + a1) + a2), w075);
        PS[i] = f(PS[i] + F * tp);
    }
}

PF_KERNEL void lorentzPhi(const float* H, float* PS, int n, float hz, double a1, double a2, double w075,
                          double tp, bool second) {
    if (second) lorentzPhiT<true>(H, PS, n, hz, a1, a2, w075, tp);
    else lorentzPhiT<false>(H, PS, n, hz, a1, a2, w075, tp);
}

// exp(x) for -40 <= x <= 0 with a relative error below 2^-48: Cody-Waite
// reduction x = k ln 2 + r, |r| <= ln 2 / 2, then exp(r) = exp(r / 8)^8 with a
// degree-8 Taylor polynomial of r / 8.
inline double expApprox(double x) {
    constexpr double invln2 = 1.4426950408889634;
    constexpr double ln2hi = 0.693145751953125;       // few bits: k * ln2hi is exact
    constexpr double ln2lo = 1.4286068203094173e-06;
    constexpr double shifter = 6755399441055744.0;    // 1.5 * 2^52
    const double t = x * invln2 + shifter;
    const double k = t - shifter;
    const double s = ((x - k * ln2hi) - k * ln2lo) * 0.125;
    double p = 1.0 / 40320.0;
    p = p * s + 1.0 / 5040.0;
    p = p * s + 1.0 / 720.0;
    p = p * s + 1.0 / 120.0;
    p = p * s + 1.0 / 24.0;
    p = p * s + 1.0 / 6.0;
    p = p * s + 0.5;
    p = p * s + 1.0;
    p = p * s + 1.0;
    p = p * p;
    p = p * p;
    p = p * p;
    const std::uint64_t scale = (std::bit_cast<std::uint64_t>(t) + 1023u) << 52;
    return p * std::bit_cast<double>(scale);
}

// One Gaussian line over the points [0, n) of a window: D, the line shape F
// and the accumulation, for every point at once.  The approximate values
// are used only where they provably equal the library-based ones: E is
// f(2 D^2 / W2) from a multiplication by 1/W2, which lies within 2^-50 of the
// rounded quotient, and y = D exp(-E) (or (1 - 2E) exp(-E)) lies within
// |y| 2^-47 of the library-based value; when both ends of such an interval
// round to the same single-precision number, so does the exact value.  The
// other points (rarely any) are flagged in miss[] and left to the caller.
// AXIAL: D = f(H - c0), acc += ((F * tp) * thw) * rlw3;
// otherwise: D = f(((H - c0) + a1) + a2), acc += F * tp.
struct GaussLine {
    double c0, a1, a2, invW2, tp, thw, rlw3;
};

template <bool SECOND, bool AXIAL>
inline int gaussLineT(const float* H, float* acc, unsigned char* miss, int n, int padded, const GaussLine& g) {
    int misses = 0;
    for (int i = 0; i < padded; ++i) {
        const double d = AXIAL ? f(static_cast<double>(H[i]) - g.c0) : f(((static_cast<double>(H[i]) - g.c0) + g.a1) + g.a2);
        const double q = (2.0 * (d * d)) * g.invW2;
        const double qslack = q * 0x1p-50;
        const float E = f(q - qslack), Ehi = f(q + qslack);
        const double ex = expApprox(-static_cast<double>(E));
        const double y = SECOND ? (1.0 - 2.0 * E) * ex : d * ex;
        const double slack = std::fabs(y) * 0x1p-46;
        const float F = f(y - slack), Fhi = f(y + slack);
        const int inside = static_cast<int>(i < n);
        const int ok = static_cast<int>(E == Ehi) & static_cast<int>(F == Fhi) & static_cast<int>(E <= 40.0f);
        const float sum = AXIAL ? f(acc[i] + ((F * g.tp) * g.thw) * g.rlw3) : f(acc[i] + F * g.tp);
        const std::uint32_t take = 0u - static_cast<std::uint32_t>(ok & inside);  // all ones or zero
        acc[i] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(sum) & take) |
                                      (std::bit_cast<std::uint32_t>(acc[i]) & ~take));
        miss[i] = static_cast<unsigned char>((1 - ok) & inside);
        misses += (1 - ok) & inside;
    }
    return misses;
}

PF_KERNEL int gaussLine(const float* H, float* acc, unsigned char* miss, int n, int padded, const GaussLine& g,
                        bool second, bool axial) {
    if (axial)
        return second ? gaussLineT<true, true>(H, acc, miss, n, padded, g) : gaussLineT<false, true>(H, acc, miss, n, padded, g);
    return second ? gaussLineT<true, false>(H, acc, miss, n, padded, g) : gaussLineT<false, false>(H, acc, miss, n, padded, g);
}

// Adds a Gaussian line to acc over the window [lo, hi) of the chunk, in whole
// vectors (the lanes past the window read the next field values, or spare
// ones past NPTS, and leave acc unchanged), then the flagged points by the
// library path.
template <class Dist, class Add>
inline void gaussWindow(const float* H, int room, float* acc, int lo, int hi, const GaussLine& g, double W2, bool second,
                        bool axial, Dist dist, Add add) {
    unsigned char miss[MAXPTS + 8];
    const int n = hi - lo, padded = std::min((n + 7) & ~7, room - lo);  // room: field values readable from H
    if (gaussLine(H + lo, acc + lo, miss, n, padded, g, second, axial) == 0) return;
    for (int i = 0; i < n; ++i)
        if (miss[i]) add(lo + i, gaussianF(dist(lo + i), W2, second));
}

// Points [lo, hi) of the chunk where |D| <= cut, for D(i) = dist(i)
// nondecreasing in i: both ends are estimated from the line centre and then
// stepped to the exact boundary (margin bounds the error of the estimate, in
// points, from the single-precision roundings of the field).  Without a usable order (NaN, a falling
// axis) it returns false and the whole chunk, and the caller tests every point.
template <class Dist>
inline bool gaussRange(int n, float cut, bool ordered, double first, double width, double margin, Dist dist, int& lo,
                       int& hi) {
    if (!ordered || !(cut >= 0.0f) || !std::isfinite(first) || !std::isfinite(width) || !std::isfinite(margin)) {
        lo = 0;
        hi = n;
        return false;
    }
    // The estimate is off by far less than the margin: a window that starts
    // after the chunk or ends before it touches none of its points.
    if (first > n + margin || first + width < -margin) {
        lo = hi = 0;
        return true;
    }
    auto clampIndex = [n](double x) { return x <= 0.0 ? 0 : x >= n ? n : static_cast<int>(x); };
    int a = clampIndex(first);
    while (a > 0 && dist(a - 1) >= -cut) --a;
    while (a < n && dist(a) < -cut) ++a;
    int b = std::max(a, clampIndex(first + width));
    while (b < n && dist(b) <= cut) ++b;
    while (b > a && dist(b - 1) > cut) --b;
    lo = a;
    hi = b;
    return true;
}

struct Job {
    const Model* m;
    const SimWork* w;
    float* ysim;  // YSIM(1..NPTS), 0-based
    ThetaPoint th[NTHMAX];
    bool ordered;  // the field rises strictly from point to point
    double step;   // field step
    int nchunks = 1;
    int bounds[MAXCHUNKS + 1];  // first point of every chunk, and NPTS
    std::atomic<int> next{0};   // next chunk to take
};

void sweepAxial(const Job& job, const float* H, float* Y, int n) {
    const SpeciesValues& v = job.w->v;
    const OrientTables& t = job.w->t;
    float SUM[MAXPTS], LC[MAXPTS + 8], HR[NTHMAX];
    const int room = static_cast<int>(job.m->HFIELD_.data() + MAXPTS - H);
    std::fill(SUM, SUM + n, 0.0f);
    forEachProjection(v.NST, [&](int m1, int m2, int m3, int m4, int m5) {
        for (int k = 1; k <= v.blk.NTH; ++k) HR[k - 1] = axialResonance(v, t, k, m1, m2, m3, m4, m5);
        std::fill(LC, LC + n, 0.0f);
        for (int k = 0; k < v.blk.NTH; ++k) {
            const ThetaPoint& tk = job.th[k];
            const float hr = HR[k];
            if (v.lorentz) {
                lorentzLine(H, LC, n, hr, tk, v.second);
                continue;
            }
            auto dist = [&](int i) { return f(static_cast<double>(H[i]) - hr); };
            int lo, hi;
            const double first = ((static_cast<double>(hr) - tk.cut) - H[0]) / job.step;
            const double margin = 2.0 + (std::fabs(H[0]) + n * job.step + std::fabs(hr) + tk.cut) * 0x1p-20 / job.step;
            if (gaussRange(n, tk.cut, job.ordered, first, 2.0 * tk.cut / job.step, margin, dist, lo, hi)) {
                const GaussLine g{hr, 0.0, 0.0, 1.0 / tk.W2, tk.tp, tk.thw, tk.rlw3};
                gaussWindow(H, room, LC, lo, hi, g, tk.W2, v.second, true, dist,
                            [&](int i, float F) { LC[i] = f(LC[i] + ((F * tk.tp) * tk.thw) * tk.rlw3); });
                continue;
            }
            for (int i = lo; i < hi; ++i) {
                const float D = dist(i);
                if (std::fabs(D) > tk.cut) continue;
                const float F = gaussianF(D, tk.W2, v.second);
                LC[i] = f(LC[i] + ((F * tk.tp) * tk.thw) * tk.rlw3);
            }
        }
        for (int i = 0; i < n; ++i) SUM[i] = f(static_cast<double>(SUM[i]) - LC[i]);
    });
    for (int i = 0; i < n; ++i) Y[i] = f((((static_cast<double>(v.blk.FTH) * SUM[i]) * v.X1) * v.FNORM) / v.NCONF);
}

void sweepNonaxial(const Job& job, const float* H, float* Y, int n) {
    const SpeciesValues& v = job.w->v;
    const OrientTables& t = job.w->t;
    float SUM[MAXPTS], LC[MAXPTS], PS[MAXPTS + 8];
    const int room = static_cast<int>(job.m->HFIELD_.data() + MAXPTS - H);
    std::fill(SUM, SUM + n, 0.0f);
    forEachProjection(v.NST, [&](int m1, int m2, int, int, int) {
        const double M1 = projection(m1, v.NST[0]), M2 = projection(m2, v.NST[1]);
        std::fill(LC, LC + n, 0.0f);
        for (int k = 0; k < v.blk.NTH; ++k) {
            const ThetaPoint& tk = job.th[k];
            std::fill(PS, PS + n, 0.0f);
            for (int j = 0; j < v.NPHI; ++j) {
                const float hz = t.HZERON[k][j];
                const double a1 = M1 * t.AKEFF1[k][j], a2 = M2 * t.AKEFF2[k][j];
                const double tp = t.TPROBN[k][j];
                if (v.lorentz) {
                    lorentzPhi(H, PS, n, hz, a1, a2, tk.w075, tp, v.second);
                    continue;
                }
                auto dist = [&](int i) { return f(((static_cast<double>(H[i]) - hz) + a1) + a2); };
                int lo, hi;
                const double centre = (static_cast<double>(hz) - a1) - a2;
                const double first = ((centre - tk.cut) - H[0]) / job.step;
                const double margin =
                    2.0 + (std::fabs(H[0]) + n * job.step + std::fabs(centre) + tk.cut) * 0x1p-20 / job.step;
                if (gaussRange(n, tk.cut, job.ordered, first, 2.0 * tk.cut / job.step, margin, dist, lo, hi)) {
                    const GaussLine g{hz, a1, a2, 1.0 / tk.W2, tp, 0.0, 0.0};
                    gaussWindow(H, room, PS, lo, hi, g, tk.W2, v.second, false, dist,
                                [&](int i, float F) { PS[i] = f(PS[i] + F * tp); });
                    continue;
                }
                for (int i = lo; i < hi; ++i) {
                    const float D = dist(i);
                    if (std::fabs(D) > tk.cut) continue;
                    const float F = gaussianF(D, tk.W2, v.second);
                    PS[i] = f(PS[i] + F * tp);
                }
            }
            for (int i = 0; i < n; ++i) LC[i] = f(LC[i] + (static_cast<double>(PS[i]) * tk.thw) * tk.rlw3);
        }
        for (int i = 0; i < n; ++i) SUM[i] = f(static_cast<double>(SUM[i]) - LC[i]);
    });
    for (int i = 0; i < n; ++i) Y[i] = f((((static_cast<double>(v.blk.FTH) * SUM[i]) * v.X1) * v.FNORM) / v.NCONF);
}

// Splits the points into parts of equal expected work.  Lorentzian lines cost
// the same at every point; Gaussian lines only inside their cut-off, so the
// work of a point is a fixed share plus the number of line windows covering
// it (from approximate line centres; the split changes no result).
void splitPoints(Job& job, int nparts) {
    job.nchunks = nparts;
    const SpeciesValues& v = job.w->v;
    const OrientTables& t = job.w->t;
    const int n = job.m->NPTS;
    for (int p = 0; p <= nparts; ++p) job.bounds[p] = static_cast<int>(static_cast<long long>(n) * p / nparts);
    if (v.lorentz || !job.ordered) return;
    double cover[MAXPTS + 1] = {};
    const double H0 = job.m->HFIELD_[0];
    auto addLine = [&](double centre, double cut) {
        const double a = (centre - cut - H0) / job.step, b = (centre + cut - H0) / job.step;
        if (!(b >= 0.0) || !(a < n)) return;
        cover[a <= 0.0 ? 0 : static_cast<int>(a)] += 1.0;
        cover[b >= n - 1 ? n : static_cast<int>(b) + 1] -= 1.0;
    };
    double lines = 0;
    for (int k = 0; k < v.blk.NTH; ++k) {
        const double cut = job.th[k].cut;
        if (v.ISYM == 2) {
            for (int m3 = 0; m3 < v.NST[2]; ++m3)
                for (int m2 = 0; m2 < v.NST[1]; ++m2)
                    for (int m1 = 0; m1 < v.NST[0]; ++m1) {
                        double c = t.HNUC1[k][m1];
                        if (v.NNUC >= 3) c -= t.SHIFT3[k][m3];
                        if (v.NNUC >= 2) c -= t.SHIFT2[k][m2];
                        addLine(c, cut);
                        lines += 1;
                    }
        } else {
            for (int j = 0; j < v.NPHI; ++j)
                for (int m2 = 0; m2 < v.NST[1]; ++m2)
                    for (int m1 = 0; m1 < v.NST[0]; ++m1) {
                        addLine(t.HZERON[k][j] - projection(m1 + 1, v.NST[0]) * t.AKEFF1[k][j] -
                                    projection(m2 + 1, v.NST[1]) * t.AKEFF2[k][j],
                                cut);
                        lines += 1;
                    }
        }
    }
    // A line window point costs far more than a point of the per-theta passes
    // (measured: the split is best with almost no fixed share per point).
    const double base = lines / 1000.0;
    double total = 0, run = 0;
    for (int i = 0; i < n; ++i) {
        run += cover[i];
        total += base + run;
    }
    double acc = 0;
    run = 0;
    int p = 1;
    for (int i = 0; i < n && p < nparts; ++i) {
        run += cover[i];
        acc += base + run;
        while (p < nparts && acc >= total * p / nparts) job.bounds[p++] = i + 1;
    }
    for (; p < nparts; ++p) job.bounds[p] = n;
}

// Every thread takes chunks until none is left; which thread computes a
// chunk changes nothing in its result.
void runPart(void* ctx, int, int) {
    Job& job = *static_cast<Job*>(ctx);
    for (int c; (c = job.next.fetch_add(1)) < job.nchunks;) {
        const int i0 = job.bounds[c], i1 = job.bounds[c + 1];
        if (i1 <= i0) continue;
        const float* H = job.m->HFIELD_.data() + i0;
        if (job.w->v.ISYM == 2) sweepAxial(job, H, job.ysim + i0, i1 - i0);
        else sweepNonaxial(job, H, job.ysim + i0, i1 - i0);
    }
}

}  // namespace

void sweepFast(Model& m, int /*s*/, SimWork& w) {
    const SpeciesValues& v = w.v;
    const int n = m.NPTS;
    for (int i = 1; i <= n; ++i) m.HFIELD(i) = f(v.HSTART + (i - 1) * static_cast<double>(v.HSTEP));

    Job job;
    job.m = &m;
    job.w = &w;
    job.ysim = m.YSIM_.data();
    job.ordered = v.HSTEP > 0 && std::isfinite(v.HSTEP) && std::isfinite(v.HSTART);
    job.step = v.HSTEP;
    const ThetaTables& th = thetaTables();
    for (int k = 0; k < v.blk.NTH; ++k) {
        ThetaPoint& p = job.th[k];
        p.W2 = v.lw.LWSQ[k];
        p.w075 = 0.75 * p.W2;
        p.cut = v.lw.LWCUT[k];
        p.tp = w.t.TPROB[k];
        p.thw = th.THW[v.blk.NO + k];
        p.rlw3 = v.lw.RLW3[k];
    }

    // Work in line shapes, to decide whether threads pay off.
    double work = static_cast<double>(n) * v.NCONF * v.blk.NTH * (v.ISYM == 3 ? std::max(v.NPHI, 0) : 1);
    if (!v.lorentz) work *= 0.25;
    const int want = std::min(MAXTHREADS, w.threads > 0 ? w.threads
                                                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    if (want > 1 && work > 20000.0 && n >= 8 * want) {
        if (!w.pool || w.pool->size() != want) w.pool = std::make_unique<SweepPool>(want);
        splitPoints(job, want);
        w.pool->run(&runPart, &job);
    } else {
        job.bounds[0] = 0;
        job.bounds[1] = n;
        runPart(&job, 0, 1);
    }
}

}  // namespace pf
