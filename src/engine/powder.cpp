// The orientation average of one species: simulateSpecies of engine.hpp.
//
// Method (the default, theta_code = -1).  The sphere is sampled on a grid
// uniform in u = cos(theta) on [0, 1] (and, for a rhombic species, in phi on
// [0, pi/2], trapezoid rule); every quantity depends on cos^2 only.  Along u
// the resonance field of each line is taken as linear between two adjacent
// nodes, and the line is integrated exactly over the interval instead of being
// sampled at the nodes:
//
//     int_a^b f(B - B_res(u)) du = h (F(B - B_a) - F(B - B_b)) / (B_b - B_a),
//
// F the antiderivative of the line (the level below the harmonic, see
// lineshape.hpp); the interval's width and transition probability are the
// means of its nodes.  A line that moves much farther than its width between
// two nodes is thus smeared over the field range it sweeps rather than left
// as a comb of separate lines: the ripples of a point grid do not arise, and
// the error falls as the square of the node spacing.  Where B_b and B_a
// differ by less than 1e-3 of the width, the midpoint value stands for the
// divided difference (relative error below 1e-7).
//
// Convergence: the first grid comes from the resonance fields on a coarse
// sample of orientations (Powder::plan): intervals in u such that the
// interpolation error h^2 |B''| / 8 is about a third of the narrowest line,
// and rows in phi at most (line scale) / max |dB/dphi| apart.  The trapezoid
// rule over phi converges exponentially once rows are that close (a dense
// check: 16 rows give 3e-6 where this rule asks 20), so the rows stay and only
// u is doubled.  The error falls as h^2, so R = S_h + (S_h - S_2h) / 3
// (Richardson) removes its leading term; the result is the R of the finest
// grid, accepted when it differs from the previous R by less than the
// tolerance (0.25 % of the largest magnitude), or when (S_h - S_2h) / 3, the
// error of S_h itself, is within the tolerance and fell by 3 or more from the
// grid before (so that the h^2 regime has begun).  Either difference bounds
// the accepted R's error several times over (against grids 16 times finer,
// the benchmark cases: 0.003 to 0.04 %).  At least three grids are made; u
// stops doubling at 4096.
//
// Cost: each interval costs two line evaluations per line and field point in
// its reach: 6.5 sigma around the swept range for a pure Gaussian absorption
// (by a recurrence instead of an exponential on equally spaced points), every
// point for Lorentzian, Voigt or dispersion lines.  Lines are (2I+1) per
// second-order nucleus times the distinct total projections of the
// first-order groups (nuclei.hpp), per isotopologue.  The doubling makes the
// total about 7/4 of the cost of the final grid.
// The stick path: when no strain is given and the points are equally spaced,
// each interval's swept range is spread over a density grid instead (the
// points, and where they are more than 1/8 of sigma or of the Lorentzian half
// width apart, enough nodes between them to make the grid that fine; cubic
// cardinal weights, error of order (step/width)^4; the whole cells between
// the ends as a run, two entries per interval whatever its length) and the
// density is convolved once per grid with the line, by FFT where that costs
// less than the direct sum (engine/convolve.hpp): the cost no longer grows
// with the line's reach nor with the range it sweeps.  It is taken where a
// rough count of operations says it costs less than the projection.  A width
// that varies over orientations and lines is cut into bands 10 % wide, and
// the line expanded to fourth order in the width within each (one density
// grid per band and power).
// Harmonic 0 of a Voigt or a Gaussian dispersion has no closed antiderivative:
// there the nodes are sampled (trapezoid rule) and the doubling alone brings
// convergence, at more cost.
//
// A species with a theta code uses the parameter file's grid exactly, in
// double: the Gauss-Legendre block of the code with its weights (block sums,
// the finest block's factor 0.1), the midpoint phi points without weights
// (the rhombic factor: phi_points / 2 relative to the axial model), the
// Gaussian cut-off at 2.5 pp widths, lines sampled at the nodes.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "engine/convolve.hpp"
#include "engine/engine.hpp"
#include "engine/lineshape.hpp"
#include "engine/nuclei.hpp"
#include "simulation/grid.hpp"

namespace pf::engine {

namespace {

constexpr double kFieldPerGHz = 714.4844;  // resonance field of g = 1 per GHz (G)
constexpr double kTolerance = 0.0025;       // of the spectrum's largest magnitude
constexpr int kStartU = 8, kStartPhi = 4, kMaxU = 4096, kMaxPhi = 512;
constexpr double kStartError = 0.35;
// Density entries (grids times nodes) the stick path may use, and those kept
// from call to call.
constexpr size_t kMaxDensity = size_t{1} << 23, kKeepWork = size_t{1} << 22;
const double kFwhmPerSigma = 2.0 * std::sqrt(2.0 * std::log(2.0));

// Second-order constants of one slot (the parameter file's axial model).
struct SlotConst {
    double spin, TX, TZ, E1, DZX, QA, QB, BX, CC, II;
    int offset, nst;  // into the per-orientation shift table
};

struct GroupConst {
    double TX, TY, TZ;
};

struct EntryStrain {
    Principal A, dA;  // nominal A (reference isotope) and its FWHMs
    double correlation = 0;  // of its A with g, direction by direction
    bool any = false;
};

// Values of every line at one node.
struct NodeValues {
    double P = 0;
    std::vector<double> B, sigma, gamma;
};

// The set-up tables of one species: its lines and their constants, refilled
// in place by each Powder (cleared, their capacity kept).
struct Tables {
    Expansion ex;
    std::vector<SlotConst> slots;  // all isotopologues, in order (as ex.slots)
    std::vector<GroupConst> groups;  // as ex.groups
    std::vector<EntryStrain> strain;
    std::vector<double> lwAdd;  // per line
    // Per line, flat: its shift-table entries, and its (M, K index) pairs.
    std::vector<int> termStart, shiftTerm, groupStart, groupK;
    std::vector<double> groupM;
    std::vector<double> shift, K, D, C;  // per orientation work
    std::vector<std::array<double, 3>> adir;
    NodeValues na, nb;

    size_t capacity() const {
        return ex.capacity() + slots.capacity() + groups.capacity() + strain.capacity() + lwAdd.capacity() +
               termStart.capacity() + shiftTerm.capacity() + groupStart.capacity() + groupK.capacity() +
               groupM.capacity() + shift.capacity() + K.capacity() + D.capacity() + C.capacity() + adir.capacity() +
               na.B.capacity() + na.sigma.capacity() + na.gamma.capacity() + nb.B.capacity() + nb.sigma.capacity() +
               nb.gamma.capacity();
    }
};

// The large work arrays and the tables, kept per thread from call to call:
// allocating and first touching a few megabytes on every call cost more than
// the simulation itself (page faults), as a fit's thousands of calls showed,
// and a fit's repeated calls are to allocate nothing after the first.
// Beyond kKeepWork entries (density, or tables) they are given back after the call.
struct Work {
    std::vector<double> density, runs, kernel, coarse, extrap, prevExtrap;
    std::vector<double> planPrev, planPrev2;  // Powder::plan's last two nodes, per line
    std::vector<int> open;
    FftConvolver fft;
    Tables tables;
    bool busy = false;
    void release() {
        if (tables.capacity() > kKeepWork) tables = Tables();
        if (density.capacity() + kernel.capacity() + coarse.capacity() <= kKeepWork) return;
        for (std::vector<double>* v : {&density, &runs, &kernel, &coarse, &extrap, &prevExtrap, &planPrev, &planPrev2})
            std::vector<double>().swap(*v);
        std::vector<int>().swap(open);
        fft.release();
    }
};

// The thread's Work, or (when a Powder of this thread already has it) a new
// one, held for as long as the lease lives: it is given back when the Powder
// goes, and also when its constructor throws, so the thread's next Powder
// finds it free.
class WorkLease {
public:
    WorkLease() : work_(borrow()) {}
    ~WorkLease() {
        work_.release();
        work_.busy = false;
    }
    WorkLease(const WorkLease&) = delete;
    WorkLease& operator=(const WorkLease&) = delete;
    Work& work() { return work_; }

private:
    Work& borrow() {
        thread_local Work kept;
        if (!kept.busy) {
            kept.busy = true;
            return kept;
        }
        own_ = std::make_unique<Work>();
        own_->busy = true;
        return *own_;
    }
    std::unique_ptr<Work> own_;
    Work& work_;
};

class Powder {
public:
    Powder(const Spectrum& sp, const Species& s);
    Powder(const Powder&) = delete;
    Powder& operator=(const Powder&) = delete;
    void run(std::span<double> out);

private:
    void node(double u, double c2, NodeValues& nv);
    void project(const NodeValues& a, const NodeValues& b, double c, std::span<double> out) const;
    void projectLine(size_t l, const NodeValues& a, const NodeValues& b, double c, std::span<double> out) const;
    void bin(const NodeValues& a, const NodeValues& b, double c, std::span<double> out);
    void spreadRuns();
    void convolve(std::span<double> out);
    void sample(const NodeValues& a, double c, int level, double cut, std::span<double> out) const;
    void grid(int nu, int nphi, std::span<double> out);
    void plan(int& nu, int& nphi);
    void legacy(std::span<double> out);
    LineShape shape(double sigma, double gamma) const;
    bool gaussRun(const LineShape& ls, int level, double B0, double lo, double hi, double c,
                  std::span<double> out) const;
    void addLine(const LineShape& ls, int level, double lo, double hi, double B0, double c,
                 std::span<double> out) const;

    const Spectrum& sp_;
    const Species& s_;
    WorkLease lease_;
    Work& work_ = lease_.work();
    bool axial_;
    double gx2_, gy2_, gz2_, gx_, gy_, gz_, hnu_;
    bool lorentzActive_, hasGstrain_ = false;
    bool uniform_ = false;  // equally spaced field points: Gaussian lines by recurrence
    double step_ = 0;
    // The stick path: density grids (the field points and pad_ nodes on
    // either side) and the line and its width derivatives sampled at
    // multiples of the step.
    bool stick_ = false, varyGamma_ = false;
    int order_ = 0, bands_ = 1;  // powers of (width - p0) in the expansion; width bands
    double bandLo_ = 0;          // the first band's lower end
    long pad_ = 0;
    long sub_ = 1;          // density nodes per field step
    double gridStep_ = 0;   // step_ / sub_
    int nu0_ = 0, nphi_ = 0;  // the planned first grid
    std::vector<double>& density_ = work_.density;  // per band, order_ + 1 grids, one after another
    std::vector<double>& kernel_ = work_.kernel;    // and their kernels
    std::vector<double>& runs_ = work_.runs;        // like density_: starts (+) and ends (-) of runs of whole cells
    std::vector<int>& open_ = work_.open;           // like runs_: +1 where a run starts, -1 where it ends
    bool fft_ = false;                              // work_.fft: the transforms cost less than the direct sums
    // The species' tables (Tables, in work_).
    Tables& t_ = work_.tables;
    Expansion& ex_ = t_.ex;
    std::vector<SlotConst>& slots_ = t_.slots;
    std::vector<GroupConst>& groups_ = t_.groups;
    std::vector<EntryStrain>& strain_ = t_.strain;
    std::vector<double>& lwAdd_ = t_.lwAdd;
    std::vector<int>&termStart_ = t_.termStart, &shiftTerm_ = t_.shiftTerm;
    std::vector<int>&groupStart_ = t_.groupStart, &groupK_ = t_.groupK;
    std::vector<double>& groupM_ = t_.groupM;
    bool anyAstrain_ = false;
    std::vector<double>&shift_ = t_.shift, &K_ = t_.K, &D_ = t_.D, &C_ = t_.C;
    std::vector<std::array<double, 3>>& adir_ = t_.adir;
    NodeValues &na_ = t_.na, &nb_ = t_.nb;
    std::vector<double>&coarse_ = work_.coarse, &extrap_ = work_.extrap, &prevExtrap_ = work_.prevExtrap;
};

double ppAt(const Width& w, double u2) {
    return std::sqrt(w.par * w.par * u2 + w.perp * w.perp * (1.0 - u2));
}

bool positive(const Width& w) { return w.perp > 0 || w.par > 0; }

Powder::Powder(const Spectrum& sp, const Species& s) : sp_(sp), s_(s) {
    axial_ = s.axial;
    for (const Nucleus& n : s.nuclei) axial_ = axial_ && n.axialA;
    gx_ = s.g[0];
    gy_ = axial_ ? s.g[0] : s.g[1];
    gz_ = s.g[2];
    gx2_ = gx_ * gx_;
    gy2_ = gy_ * gy_;
    gz2_ = gz_ * gz_;
    hnu_ = kFieldPerGHz * sp.frequency;
    lorentzActive_ = positive(s.lw_lorentz);
    const std::vector<double>& f = sp.field;
    step_ = (f.back() - f.front()) / static_cast<double>(f.size() - 1);
    uniform_ = true;
    for (size_t i = 1; i < f.size() && uniform_; ++i)
        uniform_ = std::abs((f[i] - f[i - 1]) - step_) <= 1e-9 * step_;
    for (double v : s.g_strain) hasGstrain_ = hasGstrain_ || v != 0;

    expandNuclei(s.nuclei, axial_ ? 3 : 0, ex_);
    for (auto* v : {&lwAdd_, &groupM_}) v->clear();
    for (auto* v : {&termStart_, &shiftTerm_, &groupStart_, &groupK_}) v->clear();
    slots_.clear();
    groups_.clear();
    strain_.clear();
    const double gx4 = gx2_ * gx2_, gy4 = gy2_ * gy2_, gz4 = gz2_ * gz2_;
    int offset = 0;
    for (const Isotopologue& iso : ex_.isotopologues) {
        for (int k = 0; k < iso.slotCount; ++k) {
            const Slot& sl = ex_.slots[iso.slotStart + k];
            const Nucleus& n = s.nuclei[sl.entry];
            const double ax = n.A[0] * sl.scale, az = n.A[2] * sl.scale, aq = n.Q;
            SlotConst c{};
            c.spin = sl.spin;
            c.TX = (ax * ax) * gx4;
            c.TZ = (az * az) * gz4;
            c.E1 = c.TZ / gz2_;
            c.DZX = c.TZ - c.TX;
            c.QA = gx2_ * 2.0 * aq * aq * c.TZ * c.TX;
            c.QB = gx2_ * 0.5 * aq * aq * c.TX * c.TX;
            c.BX = c.TX / (gx2_ * 4.0);
            const double t = c.E1 - c.TX / gx2_;
            c.CC = gx2_ * (t * t * gz2_) * 0.5;
            c.II = sl.spin * (sl.spin + 1.0);
            c.nst = static_cast<int>(std::lround(2.0 * sl.spin)) + 1;
            c.offset = offset;
            offset += c.nst;
            slots_.push_back(c);
        }
        for (int k = 0; k < iso.groupCount; ++k) {
            const Group& g = ex_.groups[iso.groupStart + k];
            const Nucleus& n = s.nuclei[g.entry];
            const double ax = n.A[0] * g.scale, ay = (axial_ ? n.A[0] : n.A[1]) * g.scale,
                         az = n.A[2] * g.scale;
            groups_.push_back({ax * ax * gx4, ay * ay * gy4, az * az * gz4});
        }
    }
    shift_.assign(offset, 0.0);
    K_.assign(groups_.size(), 0.0);
    for (const Nucleus& n : s.nuclei) {
        EntryStrain e;
        e.A = n.A;
        e.dA = n.A_strain;
        if (axial_) e.A[1] = e.A[0], e.dA[1] = e.dA[0];
        e.any = e.dA[0] != 0 || e.dA[1] != 0 || e.dA[2] != 0;
        e.correlation = n.strain_correlation;
        strain_.push_back(e);
    }
    D_.assign(strain_.size(), 0.0);
    C_.assign(strain_.size(), 0.0);
    adir_.assign(strain_.size(), {0.0, 0.0, 0.0});
    for (const EntryStrain& e : strain_) anyAstrain_ = anyAstrain_ || e.any;
    for (size_t li = 0; li < ex_.lines.size(); ++li) {
        const LineDef& l = ex_.lines[li];
        const double* entryM = ex_.entryM.data() + li * ex_.entries;
        double add = 0;
        for (size_t e = 0; e < s.nuclei.size(); ++e) {
            const double M = entryM[e];
            add += s.nuclei[e].lw_m_b * M + s.nuclei[e].lw_m_c * M * M;
        }
        lwAdd_.push_back(add);
        // flat terms of the resonance field: shift table entries and (M, K index) pairs
        termStart_.push_back(static_cast<int>(shiftTerm_.size()));
        const Isotopologue& iso = ex_.isotopologues[l.isotopologue];
        const int sb = iso.slotStart, gb = iso.groupStart;
        for (int k = 0; k < iso.slotCount; ++k) {
            const SlotConst& c = slots_[sb + k];
            shiftTerm_.push_back(c.offset + static_cast<int>(std::lround(ex_.slotM[l.slotStart + k] + c.spin)));
        }
        groupStart_.push_back(static_cast<int>(groupM_.size()));
        for (int k = 0; k < iso.groupCount; ++k) {
            const Group& g = ex_.groups[gb + k];
            groupM_.push_back(ex_.groupM[g.start + ex_.groupIndex[l.groupStart + k]]);
            groupK_.push_back(gb + k);
        }
    }
    // The stick path: equally spaced points, no strain, and either one
    // width everywhere or one of sigma and gamma varying (the [perp, par]
    // form, lw_m).  A varying width p is cut into at most 8 bands, each 10 %
    // wide about its middle p0, and within a band the line is expanded,
    // f(p) = sum_k (p - p0)^k / k! d^k f / dp^k, k <= 4 (remainder about
    // 20 (0.05)^5 = 6e-6 of a line's peak): one density grid per band and power.
    bool strained = hasGstrain_;
    for (const EntryStrain& e : strain_) strained = strained || e.any;
    double lwmLo = 0, lwmHi = 0;
    for (size_t l = 0; l < lwAdd_.size(); ++l) {
        lwmLo = std::min(lwmLo, lwAdd_[l]);
        lwmHi = std::max(lwmHi, lwAdd_[l]);
    }
    // pp ranges of the two widths over lines and orientations
    double gLo = std::min(s.lw_gauss.perp, s.lw_gauss.par), gHi = std::max(s.lw_gauss.perp, s.lw_gauss.par);
    double lLo = std::min(s.lw_lorentz.perp, s.lw_lorentz.par), lHi = std::max(s.lw_lorentz.perp, s.lw_lorentz.par);
    (lorentzActive_ ? lLo : gLo) += lwmLo;
    (lorentzActive_ ? lHi : gHi) += lwmHi;
    const double gammaPerPp = std::sqrt(3.0) / 2.0;
    const bool gVaries = gHi > gLo, lVaries = lHi > lLo;
    varyGamma_ = lVaries;
    const double lo = lVaries ? gammaPerPp * lLo : gLo / 2.0, hi = lVaries ? gammaPerPp * lHi : gHi / 2.0;
    order_ = (gVaries || lVaries) ? 4 : 0;
    bandLo_ = lo;
    bands_ = order_ == 0 ? 1 : std::max(1, static_cast<int>(std::ceil(std::log(hi / lo) / std::log(1.1))));
    const LineShape ls = shape(lVaries ? gLo / 2.0 : lo, lVaries ? lo : gammaPerPp * lLo);
    const double lineScale = std::max(ls.sigma, ls.gamma);
    for (NodeValues* nv : {&na_, &nb_}) {
        nv->B.assign(ex_.lines.size(), 0.0);
        nv->sigma.assign(ex_.lines.size(), 0.0);
        nv->gamma.assign(ex_.lines.size(), 0.0);
    }
    if (s.theta_code != -1) return;
    plan(nu0_, nphi_);
    // The density grid: the field points, with sub_ - 1 nodes between
    // neighbours where they are farther apart than 1/8 of the line's scale.
    const double sub = std::ceil(step_ / (lineScale / 8.0) - 1e-9);
    stick_ = uniform_ && !strained && !(gVaries && lVaries) && (order_ == 0 || lo > 0) && bands_ <= 8 && sub <= 64;
    if (!stick_) return;
    sub_ = std::max(1L, static_cast<long>(sub));
    gridStep_ = step_ / static_cast<double>(sub_);
    const long n = static_cast<long>(sp.field.size()), nGrid = sub_ * (n - 1) + 1;
    long reachNodes = nGrid + nGrid / 2 + 2;
    LineShape widest = ls;
    (lVaries ? widest.gamma : widest.sigma) = hi;
    // Clamped before the cast: a wide line on a very fine axis reaches beyond a long.
    if (std::isfinite(reach(widest)))
        reachNodes = static_cast<long>(std::min(static_cast<double>(reachNodes), std::ceil(reach(widest) / gridStep_)));
    // Lines centred farther off the axis than the pad are projected directly:
    // beyond a finite reach they add nothing through the grid.
    const long pad = std::min(nGrid / 2, reachNodes) + 2;
    const size_t grids = bands_ * (order_ + 1), gridSize = nGrid + 2 * pad, klen = 2 * reachNodes + 1;
    // Rough costs in multiply-adds of the three grids the doubling usually
    // makes (7 nu0 intervals per row): the convolutions (direct or by FFT) and
    // binning (some 30 per line and interval) against the projection (two line
    // evaluations per line, interval and point in reach: some 8 for a Gaussian
    // by its recurrence, 40 for the arc tangents and logarithms of the others).
    const double intervals = 7.0 * nu0_ * (nphi_ + 1), lines = static_cast<double>(ex_.lines.size());
    const double span = static_cast<double>(std::min(2 * reachNodes + 1, nGrid)) / static_cast<double>(sub_);
    const double directCost = 3.0 * static_cast<double>(grids) * 2.0 * static_cast<double>(n) * static_cast<double>(std::min(2 * reachNodes + 1, nGrid));
    const double fftCost = 3.0 * FftConvolver::cost(grids, gridSize, klen);
    const double stickCost = std::min(directCost, fftCost) + 30.0 * intervals * lines * (order_ + 1);
    const double projectCost = intervals * lines * 2.0 * (std::isfinite(reach(widest)) ? 8.0 : 40.0) * span;
    stick_ = stickCost < projectCost && grids * gridSize <= kMaxDensity;
    if (!stick_) return;
    pad_ = pad;
    density_.assign(grids * gridSize, 0.0);
    runs_.assign(density_.size(), 0.0);
    open_.assign(density_.size(), 0);
    kernel_.resize(grids * klen);
    for (int band = 0; band < bands_; ++band) {
        // d^k f / dp^k / k! at the band's middle by five-point differences (step 2 % of p0).
        const double p0 = bandLo_ * std::pow(1.1, band + 0.5), h = 0.02 * p0;
        for (long j = -reachNodes; j <= reachNodes; ++j) {
            double fq[5];
            for (int q = 0; q < 5; ++q) {
                LineShape v = ls;
                (lVaries ? v.gamma : v.sigma) = order_ == 0 ? lo : p0 + (q - 2) * h;
                fq[q] = order_ == 0 && q != 2 ? 0.0 : lineValue(v, sp.harmonic, static_cast<double>(j) * gridStep_);
            }
            const double d[5] = {fq[2], (-fq[4] + 8 * fq[3] - 8 * fq[1] + fq[0]) / (12 * h),
                                 (-fq[4] + 16 * fq[3] - 30 * fq[2] + 16 * fq[1] - fq[0]) / (12 * h * h) / 2.0,
                                 (fq[4] - 2 * fq[3] + 2 * fq[1] - fq[0]) / (2 * h * h * h) / 6.0,
                                 (fq[4] - 4 * fq[3] + 6 * fq[2] - 4 * fq[1] + fq[0]) / (h * h * h * h) / 24.0};
            for (int k = 0; k <= order_; ++k) kernel_[(band * (order_ + 1) + k) * klen + j + reachNodes] = d[k];
        }
    }
    fft_ = fftCost < directCost;
    if (fft_) {
        work_.fft.prepare(grids, gridSize, klen);
        work_.fft.setKernels(kernel_);
    }
}

LineShape Powder::shape(double sigma, double gamma) const {
    LineShape ls;
    ls.sigma = sigma;
    ls.gamma = gamma;
    ls.shape = sigma > 0 && gamma > 0 ? Shape::Voigt : gamma > 0 ? Shape::Lorentz : Shape::Gauss;
    const double ph = sp_.phase * std::numbers::pi / 180.0;
    ls.cosPhase = sp_.phase == 0 ? 1.0 : std::cos(ph);
    ls.sinPhase = sp_.phase == 0 ? 0.0 : std::sin(ph);
    return ls;
}

// Resonance fields, widths and transition probability of every line at
// u = cos(theta), c2 = cos^2(phi).
void Powder::node(double u, double c2, NodeValues& nv) {
    const double lz2 = u * u, s2 = 1.0 - lz2;
    const double lx2 = s2 * c2, ly2 = s2 * (1.0 - c2);
    const double G2 = gx2_ * lx2 + gy2_ * ly2 + gz2_ * lz2;
    const double G4 = G2 * G2, G8 = G4 * G4, G10 = G8 * G2;
    nv.P = (gx2_ * gy2_ * (1.0 - lz2) + gy2_ * gz2_ * (1.0 - lx2) + gz2_ * gx2_ * (1.0 - ly2)) / G2;
    const double H0 = hnu_ / std::sqrt(G2);

    // Second-order slots: the parameter file's axial formulas with X2 = u^2.
    const double CS = lz2 * s2, S4 = s2 * s2;
    for (const SlotConst& c : slots_) {
        const double K2 = (c.DZX * lz2 + c.TX) / G4;
        if (!(K2 > 0)) {  // no coupling at this orientation: no shift
            for (int m = 0; m < c.nst; ++m) shift_[c.offset + m] = 0.0;
            continue;
        }
        const double K = std::sqrt(K2);
        const double B = ((K2 * G2 + c.E1) * c.BX) / (G4 * K2);
        const double CM = (c.CC * CS) / (K2 * G8) - B;
        const double BI = c.II * B;
        const double D = (CS * c.QA) / (((K2 * K2) * K) * G10);
        const double E = (c.QB * S4) / (((K2 * K2) * K) * G10);
        for (int m = 0; m < c.nst; ++m) {
            const double M = m - c.spin;
            const double N = (M * M) * CM + BI;
            const double Q = ((4.0 * c.II - 8.0 * M * M) - 1.0) * D - ((2.0 * c.II - 2.0 * M * M) - 1.0) * E;
            shift_[c.offset + m] = (M * K + N / (H0 - M * K)) - Q * M;
        }
    }
    for (size_t g = 0; g < groups_.size(); ++g)
        K_[g] = std::sqrt(groups_[g].TX * lx2 + groups_[g].TY * ly2 + groups_[g].TZ * lz2) / G2;
    // Strain FWHMs by principal direction (the axial form's perpendicular pair
    // together in the first): g_strain B * gdir_i, gdir_i = l_i^2 g_i dg_i / g^2;
    // A_strain (sum M scale) * adir_i, adir_i = dA_eff/dA_i dA_i with
    // dA_eff/dA_i = A_i g_i^4 l_i^2 / (sqrt(T) g^2).
    const double l2[3] = {lx2, ly2, lz2}, g4[3] = {gx2_ * gx2_, gy2_ * gy2_, gz2_ * gz2_};
    const double gv[3] = {gx_, gy_, gz_};
    double gdir[3] = {0, 0, 0};
    if (hasGstrain_) {
        for (int i = 0; i < 3; ++i) gdir[i] = l2[i] * gv[i] * s_.g_strain[i] / G2;
        if (axial_) gdir[0] = s2 * gx_ * s_.g_strain[0] / G2, gdir[1] = 0;
    }
    const double gfac = std::sqrt(gdir[0] * gdir[0] + gdir[1] * gdir[1] + gdir[2] * gdir[2]);
    for (size_t e = 0; e < strain_.size(); ++e) {
        const EntryStrain& st = strain_[e];
        if (!st.any) continue;
        double T = 0;
        for (int i = 0; i < 3; ++i) T += st.A[i] * st.A[i] * g4[i] * l2[i];
        const double rt = std::sqrt(T);
        double* d = adir_[e].data();
        for (int i = 0; i < 3; ++i)
            d[i] = (rt > 0 ? st.A[i] * g4[i] * l2[i] / (rt * G2) : g4[i] * l2[i] / (G2 * std::sqrt(g4[i]))) * st.dA[i];
        if (axial_) d[0] += d[1], d[1] = 0;
        D_[e] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        C_[e] = st.correlation * (gdir[0] * d[0] + gdir[1] * d[1] + gdir[2] * d[2]);
    }
    const double ppG = ppAt(s_.lw_gauss, lz2), ppL = ppAt(s_.lw_lorentz, lz2);
    const double gammaPerPp = std::sqrt(3.0) / 2.0;

    for (size_t l = 0; l < ex_.lines.size(); ++l) {
        const double* scaledM = ex_.entryScaledM.data() + l * ex_.entries;
        double B = H0;
        const int t1 = l + 1 < termStart_.size() ? termStart_[l + 1] : static_cast<int>(shiftTerm_.size());
        for (int k = termStart_[l]; k < t1; ++k) B -= shift_[shiftTerm_[k]];
        const int g1 = l + 1 < groupStart_.size() ? groupStart_[l + 1] : static_cast<int>(groupM_.size());
        for (int k = groupStart_[l]; k < g1; ++k) B -= groupM_[k] * K_[groupK_[k]];
        double pg = ppG, pl = ppL;
        if (lorentzActive_) pl += lwAdd_[l];
        else pg += lwAdd_[l];
        double fw2 = 0;
        if (hasGstrain_) fw2 += (B * gfac) * (B * gfac);
        for (size_t e = 0; anyAstrain_ && e < strain_.size(); ++e)
            if (strain_[e].any)  // the cross term of correlated g and A strains
                fw2 += (scaledM[e] * D_[e]) * (scaledM[e] * D_[e]) + 2.0 * B * scaledM[e] * C_[e];
        fw2 = std::max(fw2, 0.0);
        const double sg = pg / 2.0, ss = fw2 > 0.0 ? std::sqrt(fw2) / kFwhmPerSigma : 0.0;
        nv.B[l] = B + sp_.offset;
        nv.sigma[l] = ss == 0.0 ? sg : std::sqrt(sg * sg + ss * ss);
        nv.gamma[l] = gammaPerPp * pl;
    }
}

// A Gaussian absorption line (levels 0 to 2) at the points in [lo, hi] on an equally
// spaced axis, its exponentials by the recurrence e(x + h) = e(x) r,
// r(x + h) = r(x) q (q = exp(-h^2/sigma^2)): two products per point instead
// of an exponential (relative error about 1e-13 over the reach).  False when
// the line is not of that kind.
bool Powder::gaussRun(const LineShape& ls, int level, double B0, double lo, double hi, double c,
                      std::span<double> out) const {
    if (!uniform_ || ls.shape != Shape::Gauss || ls.sinPhase != 0.0 || level < 0) return false;
    const std::vector<double>& f = sp_.field;
    const double sg = ls.sigma, h = step_;
    const double first = std::ceil((lo - f.front()) / h), last = std::floor((hi - f.front()) / h);
    const long n = static_cast<long>(f.size());
    // Clamped before the cast: a line far off the axis gives indices beyond a long.
    const double a = std::max(first, 0.0), b = std::min(last, static_cast<double>(n) - 1.0);
    if (!(a <= b)) return true;
    const long i0 = static_cast<long>(a), i1 = static_cast<long>(b);
    const double inv2 = 1.0 / (2.0 * sg * sg), norm = c * ls.cosPhase / (sg * std::sqrt(2.0 * std::numbers::pi));
    double x = f.front() + static_cast<double>(i0) * h - B0;
    double e = std::exp(-x * x * inv2), q = std::exp(-2.0 * h * h * inv2), rr = std::exp(-(2.0 * x * h + h * h) * inv2);
    const double s2 = sg * sg;
    for (long i = i0; i <= i1; ++i) {
        const double v = level == 0 ? e : level == 1 ? -x / s2 * e : (x * x / s2 - 1.0) / s2 * e;
        out[i] += norm * v;
        e *= rr;
        rr *= q;
        x += h;
    }
    return true;
}

// Adds c * (level of the line at B0) at the field points in [lo, hi].
void Powder::addLine(const LineShape& ls, int level, double lo, double hi, double B0, double c,
                     std::span<double> out) const {
    if (gaussRun(ls, level, B0, lo, hi, c, out)) return;
    const std::vector<double>& f = sp_.field;
    size_t i0 = 0, i1 = f.size();
    if (std::isfinite(lo)) i0 = std::lower_bound(f.begin(), f.end(), lo) - f.begin();
    if (std::isfinite(hi)) i1 = std::upper_bound(f.begin(), f.end(), hi) - f.begin();
    for (size_t i = i0; i < i1; ++i) out[i] += c * lineValue(ls, level, f[i] - B0);
}

// One interval between nodes a and b (same phi row), weight c, projected.
void Powder::project(const NodeValues& a, const NodeValues& b, double c, std::span<double> out) const {
    for (size_t l = 0; l < ex_.lines.size(); ++l) projectLine(l, a, b, c, out);
}

void Powder::projectLine(size_t l, const NodeValues& a, const NodeValues& b, double c, std::span<double> out) const {
    const double P = 0.5 * (a.P + b.P);
    const int level = sp_.harmonic - 1;
    const std::vector<double>& f = sp_.field;
    const double w = c * P * ex_.lines[l].probability;
    const LineShape ls = shape(0.5 * (a.sigma[l] + b.sigma[l]), 0.5 * (a.gamma[l] + b.gamma[l]));
    const double Ba = a.B[l], Bb = b.B[l], dB = Bb - Ba;
    const double scale = std::max(ls.sigma, ls.gamma), r = reach(ls);
    const double lo = std::min(Ba, Bb) - r, hi = std::max(Ba, Bb) + r;
    if (std::abs(dB) < 1e-3 * scale) {
        addLine(ls, level + 1, lo, hi, 0.5 * (Ba + Bb), w, out);
        return;
    }
    const double k = w / dB;
    if (gaussRun(ls, level, Ba, Ba - r, Ba + r, k, out)) {
        gaussRun(ls, level, Bb, Bb - r, Bb + r, -k, out);
        return;
    }
    size_t i0 = 0, i1 = f.size();
    if (std::isfinite(lo)) i0 = std::lower_bound(f.begin(), f.end(), lo) - f.begin();
    if (std::isfinite(hi)) i1 = std::upper_bound(f.begin(), f.end(), hi) - f.begin();
    for (size_t i = i0; i < i1; ++i) out[i] += k * (lineValue(ls, level, f[i] - Ba) - lineValue(ls, level, f[i] - Bb));
}

// The stick path: the interval's resonance fields, uniform over [B_a, B_b],
// spread over the nodes of the density grid with the integrals of the cubic
// Lagrange cardinal functions.  The convolution with the line sampled at the
// nodes is then the integral of the density against the line's cubic
// interpolant: error of order (step / width)^4.  Lines whose range leaves the
// density grid are projected directly into `out`.
void Powder::bin(const NodeValues& a, const NodeValues& b, double c, std::span<double> out) {
    const double P = 0.5 * (a.P + b.P), f0 = sp_.field.front();
    const size_t size = density_.size() / (bands_ * (order_ + 1));
    const double last = static_cast<double>(size) - 3.0;
    // Antiderivatives of the weights of nodes j-1, j, j+1, j+2 for t in [0, 1] of cell j.
    // (Multiplied by reciprocals: divisions would be the costliest part.)
    auto A = [](double t, double w[4]) {
        const double t2 = t * t, t3 = t2 * t, q = 0.25 * (t3 * t);
        w[0] = (q - t3 + t2) * (-1.0 / 6.0);
        w[1] = (q - t3 * (2.0 / 3.0) - 0.5 * t2 + 2.0 * t) * 0.5;
        w[2] = (q - t3 * (1.0 / 3.0) - t2) * -0.5;
        w[3] = (q - 0.5 * t2) * (1.0 / 6.0);
    };
    const double perStep = 1.0 / gridStep_;
    for (size_t l = 0; l < ex_.lines.size(); ++l) {
        double x0 = (a.B[l] - f0) * perStep + static_cast<double>(pad_), x1 = (b.B[l] - f0) * perStep + static_cast<double>(pad_);
        if (x0 > x1) std::swap(x0, x1);
        if (!(x0 >= 1.0 && x1 < last)) {
            projectLine(l, a, b, c, out);
            continue;
        }
        // the mass of each power of (width - p0)
        double pm[5];
        pm[0] = c * P * ex_.lines[l].probability;
        size_t base = 0;  // the first grid of the line's band
        if (order_ > 0) {
            const double p = varyGamma_ ? 0.5 * (a.gamma[l] + b.gamma[l]) : 0.5 * (a.sigma[l] + b.sigma[l]);
            const int band = std::clamp(static_cast<int>(std::log(p / bandLo_) / std::log(1.1)), 0, bands_ - 1);
            const double dp = p - bandLo_ * std::pow(1.1, band + 0.5);
            for (int k = 1; k <= order_; ++k) pm[k] = pm[k - 1] * dp;
            base = band * (order_ + 1) * size;
        }
        if (x1 - x0 < 1e-9) {
            const long j = static_cast<long>(x0);
            const double t = x0 - static_cast<double>(j);
            const double w[4] = {-t * (t - 1) * (t - 2) / 6, (t + 1) * (t - 1) * (t - 2) / 2,
                                 -(t + 1) * t * (t - 2) / 2, (t + 1) * t * (t - 1) / 6};
            for (int k = 0; k <= order_; ++k)
                for (int q = 0; q < 4; ++q) density_[base + k * size + j - 1 + q] += pm[k] * w[q];
            continue;
        }
        const double inv = 1.0 / (x1 - x0);
        const long j0 = static_cast<long>(x0), j1 = static_cast<long>(x1);
        // The end cells in part; the whole cells between them as a run of
        // equal masses per cell (spread once per grid in spreadRuns).
        auto part = [&](long j, const double w[4]) {
            for (int k = 0; k <= order_; ++k)
                for (int q = 0; q < 4; ++q) density_[base + k * size + j - 1 + q] += pm[k] * inv * w[q];
        };
        double wa[4], wb[4];
        A(x0 - static_cast<double>(j0), wa);
        A(x1 - static_cast<double>(j1), wb);
        if (j0 == j1) {
            for (int q = 0; q < 4; ++q) wb[q] -= wa[q];
            part(j0, wb);
            continue;
        }
        constexpr double whole[4] = {-1.0 / 24.0, 13.0 / 24.0, 13.0 / 24.0, -1.0 / 24.0};  // A(1)
        for (int q = 0; q < 4; ++q) wa[q] = whole[q] - wa[q];
        part(j0, wa);
        part(j1, wb);
        if (j1 > j0 + 1)
            for (int k = 0; k <= order_; ++k) {
                runs_[base + k * size + j0 + 1] += pm[k] * inv;
                runs_[base + k * size + j1] -= pm[k] * inv;
                ++open_[base + k * size + j0 + 1];
                --open_[base + k * size + j1];
            }
    }
}

// The runs of whole cells into the density grids: the running sum of runs_
// is the mass per cell, spread over the cell's four nodes with the integrals
// of the cubic cardinal functions over the whole cell (-1, 13, 13, -1) / 24.
void Powder::spreadRuns() {
    const size_t grids = bands_ * (order_ + 1), size = density_.size() / grids;
    for (size_t p = 0; p < grids; ++p) {
        double* dens = density_.data() + p * size;
        const double* r = runs_.data() + p * size;
        const int* o = open_.data() + p * size;
        double m = 0;
        int count = 0;
        for (size_t j = 1; j + 2 < size; ++j) {
            m += r[j];
            count += o[j];
            if (count == 0) m = 0.0;  // no rounding residue where no run is open
            if (m == 0.0) continue;
            const double edge = m * (-1.0 / 24.0), mid = m * (13.0 / 24.0);
            dens[j - 1] += edge;
            dens[j] += mid;
            dens[j + 1] += mid;
            dens[j + 2] += edge;
        }
    }
}

// out += the density grid convolved with the line of the stick path.
void Powder::convolve(std::span<double> out) {
    if (fft_) {
        work_.fft.add(density_, pad_, sub_, out);
        return;
    }
    const size_t grids = bands_ * (order_ + 1), size = density_.size() / grids, klen = kernel_.size() / grids;
    const long n = static_cast<long>(out.size()), reachNodes = static_cast<long>(klen / 2);
    for (size_t p = 0; p < grids; ++p) {
        const double* dens = density_.data() + p * size;
        for (size_t k = 0; k < size; ++k) {
            const double m = dens[k];
            if (m == 0.0) continue;
            // the points i with |i sub_ - pos| <= reachNodes
            const long pos = static_cast<long>(k) - pad_;
            const long i0 = std::max(0L, (pos - reachNodes + sub_ - 1 + sub_ * (n + reachNodes)) / sub_ - (n + reachNodes));
            const long i1 = std::min(n - 1, (pos + reachNodes + sub_ * (n + reachNodes)) / sub_ - (n + reachNodes));
            const double* ker = kernel_.data() + p * klen + reachNodes - pos;
            for (long i = i0; i <= i1; ++i) out[i] += m * ker[i * sub_];
        }
    }
}

// The lines of one node sampled with weight c; Gaussian absorption cut at `cut` sigmas.
void Powder::sample(const NodeValues& a, double c, int level, double cut, std::span<double> out) const {
    for (size_t l = 0; l < ex_.lines.size(); ++l) {
        const LineShape ls = shape(a.sigma[l], a.gamma[l]);
        const double r = ls.shape == Shape::Gauss && ls.sinPhase == 0 ? cut * ls.sigma
                                                                       : std::numeric_limits<double>::infinity();
        addLine(ls, level, a.B[l] - r, a.B[l] + r, a.B[l], c * a.P * ex_.lines[l].probability, out);
    }
}

// The average on nu intervals in u and nphi in phi (nphi = 0: axial, one row).
void Powder::grid(int nu, int nphi, std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    const int rows = nphi == 0 ? 1 : nphi + 1;
    const double h = 1.0 / nu;
    // Projection needs the antiderivative below the harmonic.
    bool gaussian = positive(s_.lw_gauss) || hasGstrain_ || !lorentzActive_;
    for (const EntryStrain& e : strain_) gaussian = gaussian || e.any;
    const bool projected = hasLevel(shape(gaussian ? 1.0 : 0.0, lorentzActive_ ? 1.0 : 0.0), sp_.harmonic - 1);
    const double inf = std::numeric_limits<double>::infinity();
    if (stick_) {
        std::fill(density_.begin(), density_.end(), 0.0);
        std::fill(runs_.begin(), runs_.end(), 0.0);
        std::fill(open_.begin(), open_.end(), 0);
    }
    for (int j = 0; j < rows; ++j) {
        double rowWeight = 1.0, c2 = 1.0;
        if (nphi > 0) {
            rowWeight = (j == 0 || j == nphi) ? 0.5 / nphi : 1.0 / nphi;
            const double cphi = std::cos(j * (std::numbers::pi / 2.0) / nphi);
            c2 = cphi * cphi;
        }
        node(0.0, c2, na_);
        if (!projected && !stick_) sample(na_, rowWeight * h * 0.5, sp_.harmonic, inf, out);
        for (int i = 1; i <= nu; ++i) {
            node(i * h, c2, nb_);
            if (stick_) bin(na_, nb_, rowWeight * h, out);
            else if (projected) project(na_, nb_, rowWeight * h, out);
            else sample(nb_, rowWeight * h * (i == nu ? 0.5 : 1.0), sp_.harmonic, inf, out);
            std::swap(na_, nb_);
        }
    }
    if (stick_) {
        spreadRuns();
        convolve(out);
    }
}

// The parameter file's grid of the species' theta code, in double.
void Powder::legacy(std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    const ThetaTables& t = thetaTables();
    const ThetaBlock blk = selectBlock(s_.theta_code);
    const double fth = blk.NTH == 72 ? 0.1 : 1.0;
    for (int k = blk.NO; k <= blk.MO; ++k) {
        const double u = t.THX[k], w = fth * static_cast<double>(t.THW[k]);
        if (axial_) {
            node(u, 1.0, na_);
            sample(na_, w, sp_.harmonic, 5.0, out);  // 2.5 pp widths = 5 sigma
            continue;
        }
        for (int j = 1; j <= s_.phi_points; ++j) {
            const double c = std::cos((2.0 * j - 1.0) * std::numbers::pi / (4.0 * s_.phi_points));
            node(u, c * c, na_);
            sample(na_, 0.5 * w, sp_.harmonic, 5.0, out);  // the rhombic model's probability is half
        }
    }
}

// The grid to start from, from the resonance fields on a coarse sample of
// orientations against the narrowest line (scale: sigma or gamma, the larger
// of a Voigt line's).  In u: the interpolation error of the projection,
// h^2 |B''| / 8, is to be about kStartError scales, so that the doubling
// meets the tolerance in about two steps.  In phi (sampled by the trapezoid
// rule, whose error falls exponentially once a line moves less than its
// scale from one row to the next): rows dphi <= scale / max |dB/dphi| apart,
// kept for every u grid; the scale of a line with Lorentzian tails is the
// larger of sigma and gamma / 2, for there the error falls only as
// exp(-2 pi gamma / (dphi |dB/dphi|)) (gamma itself left 1e-3 in a dense
// check, gamma / 2 some 1e-6).
void Powder::plan(int& nu, int& nphi) {
    const int m = 32, lines = static_cast<int>(ex_.lines.size());
    double curvature = 0, slope = 0, scale = std::numeric_limits<double>::infinity(), phiScale = scale;
    std::vector<double>& prev = work_.planPrev;
    std::vector<double>& prev2 = work_.planPrev2;
    prev.assign(static_cast<size_t>(lines), 0.0);
    prev2.assign(static_cast<size_t>(lines), 0.0);
    const double rowsC2[3] = {1.0, 0.5, 0.0};
    for (int r = 0; r < (axial_ ? 1 : 3); ++r)
        for (int i = 0; i <= m; ++i) {
            node(static_cast<double>(i) / m, rowsC2[r], na_);
            for (int l = 0; l < lines; ++l) {
                scale = std::min(scale, std::max(na_.sigma[l], na_.gamma[l]));
                phiScale = std::min(phiScale, std::max(na_.sigma[l], 0.5 * na_.gamma[l]));
                if (i >= 2) curvature = std::max(curvature, std::abs(na_.B[l] - 2.0 * prev[l] + prev2[l]) * m * m);
                prev2[l] = prev[l];
                prev[l] = na_.B[l];
            }
        }
    if (!axial_)
        for (double u : {0.0, 0.5, 0.8}) {
            const int k = 32;
            for (int j = 0; j <= k; ++j) {
                const double c = std::cos(j * (std::numbers::pi / 2.0) / k);
                node(u, c * c, na_);
                for (int l = 0; l < lines; ++l) {
                    if (j >= 1) slope = std::max(slope, std::abs(na_.B[l] - prev[l]) * k / (std::numbers::pi / 2.0));
                    prev[l] = na_.B[l];
                }
            }
        }
    nu = kStartU;
    while (nu < kMaxU / 4 && curvature / (8.0 * nu * nu) > kStartError * scale) nu *= 2;
    nphi = axial_ ? 0 : std::clamp(static_cast<int>(std::ceil(std::numbers::pi / 2.0 * slope / phiScale)), kStartPhi, kMaxPhi);
}

void Powder::run(std::span<double> out) {
    if (s_.theta_code != -1) {
        legacy(out);
    } else {
        // S: the grid's average; R = S + (S - S_coarser) / 3 its Richardson
        // extrapolation.  Done when two successive R agree within the
        // tolerance, or when (S - S_coarser) / 3, the error of S itself, is
        // within it and has fallen by 3 or more from the previous grid (the
        // h^2 regime, where R is several times closer still).
        int nu = nu0_, nphi = nphi_;
        coarse_.assign(out.size(), 0.0);
        extrap_.assign(out.size(), 0.0);
        prevExtrap_.assign(out.size(), 0.0);
        grid(nu, nphi, coarse_);
        double prevError = std::numeric_limits<double>::infinity();
        for (int level = 1;; ++level) {
            nu *= 2;
            grid(nu, nphi, out);
            double diff = 0, error = 0, mx = 0;
            for (size_t i = 0; i < out.size(); ++i) {
                const double step = (out[i] - coarse_[i]) / 3.0;
                extrap_[i] = out[i] + step;
                error = std::max(error, std::abs(step));
                diff = std::max(diff, std::abs(extrap_[i] - prevExtrap_[i]));
                mx = std::max(mx, std::abs(extrap_[i]));
            }
            const bool done = level >= 2 && (diff <= kTolerance * mx || (error <= kTolerance * mx && prevError >= 3.0 * error));
            if (done || nu >= kMaxU) {
                std::copy(extrap_.begin(), extrap_.end(), out.begin());
                break;
            }
            prevError = error;
            std::copy(out.begin(), out.end(), coarse_.begin());
            std::swap(extrap_, prevExtrap_);
        }
    }
    for (double& v : out) v *= s_.weight;
}

// The smallest positive pp width of the species over the sphere.
double narrowest(const Species& s) {
    double w = std::numeric_limits<double>::infinity();
    for (double v : {s.lw_gauss.perp, s.lw_gauss.par, s.lw_lorentz.perp, s.lw_lorentz.par})
        if (v > 0) w = std::min(w, v);
    return w;
}

// The modulation path's buffers, kept per thread like Work: the fine
// first-harmonic spectrum, its values and the t nodes' tables.  The inner
// Powder borrows the thread's Work, so these live apart from it.
struct ModulationWork {
    Spectrum fine;
    std::vector<double> d, ct, kt;
    void release() {
        if (fine.field.capacity() + d.capacity() <= kKeepWork) return;
        std::vector<double>().swap(fine.field);
        std::vector<double>().swap(d);
    }
};

// Field modulation of amplitude Bm (pp), harmonic n >= 1:
//     S_n(B) = (2/pi) int_0^pi A(B + a cos t) cos(n t) dt,  a = Bm/2,
// A the absorption with its phase.  By parts (the boundary terms vanish),
//     S_n(B) = (2a/(n pi)) int_0^pi A'(B + a cos t) sin t sin(n t) dt,
// so the first-harmonic spectrum A' (projected like any other) is computed
// once on an equally spaced grid (step at most a sixth of the narrowest
// width, beyond the field range by a and 10 widths), read by cubic
// interpolation, and the t integral of the smooth even periodic integrand is
// taken by the trapezoid rule with nodes spaced a pi / M <= width / 4 in field.
void modulate(const Spectrum& spectrum, const Species& species, std::span<double> out) {
    const double a = spectrum.modulation / 2.0, w = narrowest(species);
    const std::vector<double>& f = spectrum.field;
    const double meanStep = (f.back() - f.front()) / static_cast<double>(f.size() - 1);
    const double lo = f.front() - a - 10.0 * w, hi = f.back() + a + 10.0 * w;
    double h = std::min(meanStep, w / 6.0);
    h = std::max(h, (hi - lo) / (1 << 20));
    const int n = static_cast<int>(std::ceil((hi - lo) / h)) + 1;
    thread_local ModulationWork mw;
    struct Release {
        ModulationWork& w;
        ~Release() { w.release(); }
    } release{mw};
    Spectrum& fine = mw.fine;  // the spectrum's settings on the fine axis, unmodulated
    fine.frequency = spectrum.frequency;
    fine.phase = spectrum.phase;
    fine.offset = spectrum.offset;
    fine.harmonic = 1;
    fine.modulation = 0;
    fine.field.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) fine.field[i] = lo + i * h;
    std::vector<double>& d = mw.d;
    d.assign(static_cast<size_t>(n), 0.0);
    Powder(fine, species).run(d);

    const int M = std::clamp(static_cast<int>(std::ceil(4.0 * std::numbers::pi * a / w)), 16, 1 << 14);
    std::vector<double>& ct = mw.ct;
    std::vector<double>& kt = mw.kt;
    ct.resize(static_cast<size_t>(M) + 1);
    kt.resize(static_cast<size_t>(M) + 1);
    const int harm = spectrum.harmonic;
    for (int k = 0; k <= M; ++k) {
        const double t = std::numbers::pi * k / M;
        ct[k] = a * std::cos(t);
        kt[k] = std::sin(t) * std::sin(harm * t) * (2.0 * a / (harm * std::numbers::pi)) * (std::numbers::pi / M);
    }
    for (size_t i = 0; i < f.size(); ++i) {
        double sum = 0;
        for (int k = 1; k < M; ++k) {  // the end nodes carry sin t = 0
            const double x = (f[i] + ct[k] - lo) / h;
            const int j = std::clamp(static_cast<int>(std::floor(x)), 1, n - 3);
            const double u = x - j;
            // 4-point Lagrange interpolation on j-1 .. j+2
            const double v = -u * (u - 1) * (u - 2) / 6.0 * d[j - 1] + (u + 1) * (u - 1) * (u - 2) / 2.0 * d[j] -
                             (u + 1) * u * (u - 2) / 2.0 * d[j + 1] + (u + 1) * u * (u - 1) / 6.0 * d[j + 2];
            sum += kt[k] * v;
        }
        out[i] = sum;
    }
}

}  // namespace

void simulateSpecies(const Spectrum& spectrum, const Species& species, std::span<double> out) {
    if (spectrum.modulation > 0 && spectrum.harmonic >= 1) {
        modulate(spectrum, species, out);
        return;
    }
    Powder p(spectrum, species);
    p.run(out);
}

}  // namespace pf::engine
