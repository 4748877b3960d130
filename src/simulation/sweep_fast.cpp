// The fast field sweep.  It gives every field point exactly the sequence of
// single-precision operations of the point-by-point sweep, in the same order,
// so the spectrum is bit-identical; only the loop order and the work skipped
// differ:
//  - resonance fields (including the first-order terms of nuclei 4 and 5) are
//    computed once per projection combination and theta point, not per point;
//  - the innermost loop runs over field points, so the compiler vectorises it;
//  - a Gaussian line is evaluated only at the points inside its cut-off (the
//    window is estimated from the line centre and stepped to its exact ends on
//    the monotonic field axis); the lines of one accumulation array go to the
//    batch kernel (gauss_batch.cpp) together, in their order;
//  - field points are split into contiguous chunks of about equal work, one
//    per worker thread.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>

#include "simulation/gauss_batch.hpp"
#include "simulation/kernel.hpp"
#include "simulation/pool.hpp"
#include "simulation/powder.hpp"


namespace pf {

namespace {

inline float f(double v) { return static_cast<float>(v); }

constexpr int MAXTHREADS = 16;
constexpr int MAXCHUNKS = MAXTHREADS;

// Per theta point values of the sweep, widened once.
struct ThetaPoint {
    double W2, invW2, w075, tp, thw, rlw3, width;  // width: of the Gaussian window, in field steps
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

// The chunk's field axis as the window search sees it: first field value,
// 1 / step, and the error bound of a window estimate in points (two points,
// plus the single-precision roundings of the field values, with room).
struct ChunkAxis {
    double H0, invStep, slack;
    ChunkAxis(const float* H, int n, double step)
        : H0(H[0]), invStep(1.0 / step), slack(2.0 + (std::fabs(H0) + n * step) * 0x1p-20 * invStep) {}
};

// Points [lo, hi) of the chunk where |D| <= cut, for D(i) = dist(i)
// nondecreasing in i: both ends are estimated from the line centre and then
// stepped to the exact boundary.  Without a usable order (NaN, a falling
// axis) it returns false and the whole chunk, and the caller tests every point.
template <class Dist>
inline bool gaussRange(int n, const ThetaPoint& tk, bool ordered, double centre, const ChunkAxis& ax, Dist dist, int& lo,
                       int& hi) {
    const float cut = tk.cut;
    const double first = ((centre - cut) - ax.H0) * ax.invStep;
    const double margin = ax.slack + (std::fabs(centre) + cut) * 0x1p-20 * ax.invStep;
    if (!ordered || !(cut >= 0.0f) || !std::isfinite(first) || !std::isfinite(tk.width) || !std::isfinite(margin)) {
        lo = 0;
        hi = n;
        return false;
    }
    // The estimate is off by far less than the margin: a window that starts
    // after the chunk or ends before it touches none of its points.
    if (first > n + margin || first + tk.width < -margin) {
        lo = hi = 0;
        return true;
    }
    // Started at the first point estimated inside and the first estimated
    // past the end, the steps below usually only confirm the ends.
    auto clampIndex = [n](double x) { return x <= 0.0 ? 0 : x >= n ? n : static_cast<int>(x); };
    int a = clampIndex(first + 1.0);
    while (a > 0 && dist(a - 1) >= -cut) --a;
    while (a < n && dist(a) < -cut) ++a;
    int b = std::max(a, clampIndex(first + tk.width + 1.0));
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

// Runs the lines gathered so far and empties the batch.
inline void flush(const Job& job, const float* H, float* acc, GaussBatch& b, bool axial) {
    if (b.nblocks > 0) gaussBatch(H, acc, b, job.w->v.second, axial, job.w->portableKernel);
    b.nlines = b.nblocks = 0;
}

// The chunk's field values followed by LANES copies of the last one, so the
// Gaussian kernel reads whole vectors.
void padField(const float* field, float* H, int n) {
    std::copy(field, field + n, H);
    std::fill(H + n, H + n + LANES, n > 0 ? field[n - 1] : 0.0f);
}

// LC += PS * thw * rlw3 of theta point k.
PF_KERNEL void addTheta(const ThetaPoint& tk, const float* PS, float* LC, int n) {
    for (int i = 0; i < n; ++i) LC[i] = f(LC[i] + (static_cast<double>(PS[i]) * tk.thw) * tk.rlw3);
}

// SUM -= LC.
PF_KERNEL void subtract(float* SUM, const float* LC, int n) {
    for (int i = 0; i < n; ++i) SUM[i] = f(static_cast<double>(SUM[i]) - LC[i]);
}

// Adds the Gaussian line g, centred at centre with D(i) = dist(i), to acc:
// its window through the batch, or, where the field has no usable order,
// every point within the cut-off by the library.
template <class Dist>
void addGaussLine(const Job& job, const float* H, int n, const ChunkAxis& axis, const ThetaPoint& tk, double centre,
                  Dist dist, const GaussLine& g, bool axial, float* acc, GaussBatch& batch) {
    int lo, hi;
    if (gaussRange(n, tk, job.ordered, centre, axis, dist, lo, hi)) {
        if (!batch.fits(lo, hi)) flush(job, H, acc, batch, axial);
        batch.add(g, lo, hi);
        return;
    }
    flush(job, H, acc, batch, axial);
    for (int i = lo; i < hi; ++i) {
        const float D = dist(i);
        if (std::fabs(D) > tk.cut) continue;
        const float F = gaussianF(D, tk.W2, job.w->v.second);
        acc[i] = axial ? f(acc[i] + ((F * g.tp) * g.thw) * g.rlw3) : f(acc[i] + F * g.tp);
    }
}

void sweepAxial(const Job& job, const float* field, float* Y, int n) {
    float H[MAXPTS + LANES];
    padField(field, H, n);
    const SpeciesValues& v = job.w->v;
    const OrientTables& t = job.w->t;
    float SUM[MAXPTS], LC[MAXPTS + LANES], HR[NTHMAX];
    GaussBatch batch;
    const ChunkAxis axis(H, n, job.step);
    std::fill(SUM, SUM + n, 0.0f);
    forEachProjection(v.NST, [&](int m1, int m2, int m3, int m4, int m5) {
        for (int k = 1; k <= v.blk.NTH; ++k) HR[k - 1] = axialResonance(v, t, k, m1, m2, m3, m4, m5);
        std::fill(LC, LC + n + LANES, 0.0f);
        for (int k = 0; k < v.blk.NTH; ++k) {
            const ThetaPoint& tk = job.th[k];
            const float hr = HR[k];
            if (v.lorentz) {
                lorentzLine(H, LC, n, hr, tk, v.second);
                continue;
            }
            auto dist = [&](int i) { return f(static_cast<double>(H[i]) - hr); };
            addGaussLine(job, H, n, axis, tk, hr, dist, GaussLine{hr, 0.0, 0.0, tk.W2, tk.invW2, tk.tp, tk.thw, tk.rlw3},
                         true, LC, batch);
        }
        flush(job, H, LC, batch, true);
        subtract(SUM, LC, n);
    });
    for (int i = 0; i < n; ++i) Y[i] = speciesValue(v, SUM[i]);
}

// PS(0..n) of theta point k for the projections M1, M2 of a nonaxial
// species: its phi lines added in order.
void phiSum(const Job& job, const float* H, int n, const ChunkAxis& axis, double M1, double M2, int k, float* PS,
            GaussBatch& batch) {
    const SpeciesValues& v = job.w->v;
    const OrientTables& t = job.w->t;
    const ThetaPoint& tk = job.th[k];
    std::fill(PS, PS + n + LANES, 0.0f);
    for (int j = 0; j < v.NPHI; ++j) {
        const float hz = t.HZERON[k][j];
        const double a1 = M1 * t.AKEFF1[k][j], a2 = M2 * t.AKEFF2[k][j];
        const double tp = t.TPROBN[k][j];
        if (v.lorentz) {
            lorentzPhi(H, PS, n, hz, a1, a2, tk.w075, tp, v.second);
            continue;
        }
        auto dist = [&](int i) { return f(((static_cast<double>(H[i]) - hz) + a1) + a2); };
        addGaussLine(job, H, n, axis, tk, (static_cast<double>(hz) - a1) - a2, dist,
                     GaussLine{hz, a1, a2, tk.W2, tk.invW2, tp, 0.0, 0.0}, false, PS, batch);
    }
    flush(job, H, PS, batch, false);
}

void sweepNonaxial(const Job& job, const float* field, float* Y, int n) {
    float H[MAXPTS + LANES];
    padField(field, H, n);
    const SpeciesValues& v = job.w->v;
    float SUM[MAXPTS], LC[MAXPTS], PS[MAXPTS + LANES];
    GaussBatch batch;
    const ChunkAxis axis(H, n, job.step);
    std::fill(SUM, SUM + n, 0.0f);
    forEachProjection(v.NST, [&](int m1, int m2, int, int, int) {
        const double M1 = projection(m1, v.NST[0]), M2 = projection(m2, v.NST[1]);
        std::fill(LC, LC + n, 0.0f);
        for (int k = 0; k < v.blk.NTH; ++k) {
            phiSum(job, H, n, axis, M1, M2, k, PS, batch);
            addTheta(job.th[k], PS, LC, n);
        }
        subtract(SUM, LC, n);
    });
    for (int i = 0; i < n; ++i) Y[i] = speciesValue(v, SUM[i]);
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
    const double H0 = job.m->HFIELD_[0], invStep = 1.0 / job.step;
    // Adds `lines` line windows to every point of the field range [lo, hi].
    auto addLines = [&](double lo, double hi, double lines) {
        const double a = (lo - H0) * invStep, b = (hi - H0) * invStep;
        if (!(b >= 0.0) || !(a < n)) return;
        cover[a <= 0.0 ? 0 : static_cast<int>(a)] += lines;
        cover[b >= n - 1 ? n : static_cast<int>(b) + 1] -= lines;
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
                        addLines(c - cut, c + cut, 1.0);
                        lines += 1;
                    }
        } else {
            // The lines of all projections at one orientation lie within the
            // hyperfine spread around the zero-order field; their windows are
            // taken as spread evenly over it.
            const double nc = static_cast<double>(v.NST[0]) * v.NST[1];
            const double h1 = 0.5 * (v.NST[0] - 1), h2 = 0.5 * (v.NST[1] - 1);
            for (int j = 0; j < v.NPHI; ++j) {
                const double spread = h1 * std::fabs(t.AKEFF1[k][j]) + h2 * std::fabs(t.AKEFF2[k][j]);
                const double c = t.HZERON[k][j];
                addLines(c - spread - cut, c + spread + cut, nc * (2.0 * cut) / (2.0 * (spread + cut)));
                lines += nc;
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
    for (int i = 1; i <= n; ++i) m.HFIELD(i) = fieldPoint(v, i);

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
        p.invW2 = 1.0 / p.W2;
        p.w075 = 0.75 * p.W2;
        p.cut = v.lw.LWCUT[k];
        p.tp = w.t.TPROB[k];
        p.thw = th.THW[v.blk.NO + k];
        p.rlw3 = v.lw.RLW3[k];
        p.width = 2.0 * p.cut / job.step;
    }

    // Work in line shapes, to decide whether threads pay off.
    double work = static_cast<double>(n) * v.NCONF * v.blk.NTH * (v.ISYM == 3 ? std::max(v.NPHI, 0) : 1);
    if (!v.lorentz) work *= 0.25;
    const int want = std::min(MAXTHREADS, w.threads > 0 ? w.threads
                                                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    const bool threaded = want > 1 && work > 20000.0 && n >= 8 * want;
    if (threaded && (!w.pool || w.pool->size() != want || w.pool->orphaned())) {
        try {
            w.pool = std::make_unique<SweepPool>(want);
        } catch (const std::system_error& e) {
            // No threads to be had (a process limit): this and every later
            // simulation runs in the calling thread, with the same results.
            w.pool.reset();
            w.threads = 1;
            w.note(std::string("powderfit: note: cannot start worker threads (") + e.what() +
                   "); simulating in one thread");
        }
    }
    if (threaded && w.pool) {
        splitPoints(job, want);
        w.pool->run(&runPart, &job);
    } else {
        job.bounds[0] = 0;
        job.bounds[1] = n;
        runPart(&job, 0, 1);
    }
}

}  // namespace pf
