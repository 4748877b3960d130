// The model-file powder engine against references written here: brute-force
// orientation averages on dense midpoint grids, the explicit sums that
// `count` and isotope lists stand for, closed-form areas, and the parameter
// file's own engine on its grids.
#include "engine/engine.hpp"
#include "engine/nuclei.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "simulation/simdrv.hpp"
#include "simulation/simtest.hpp"

namespace pf::engine {
namespace {

constexpr double kPi = std::numbers::pi;

std::vector<double> axis(double first, double last, int n) {
    std::vector<double> f(n);
    for (int i = 0; i < n; ++i) f[i] = first + (last - first) * i / (n - 1);
    return f;
}

std::vector<double> run(const Spectrum& sp, const Species& s) {
    EXPECT_EQ(problem(sp, s), "");
    std::vector<double> out(sp.field.size());
    simulateSpecies(sp, s, out);
    return out;
}

std::vector<double> runAll(const Spectrum& sp, const std::vector<Species>& all) {
    std::vector<double> out(sp.field.size());
    simulate(sp, all, out);
    return out;
}

// The integral over the field axis by the trapezoid rule.
double area(const std::vector<double>& field, const std::vector<double>& y) {
    double a = 0;
    for (size_t i = 1; i < y.size(); ++i) a += 0.5 * (y[i] + y[i - 1]) * (field[i] - field[i - 1]);
    return a;
}

double maxAbs(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// Largest difference relative to the largest magnitude of `want`.
double relDiff(const std::vector<double>& got, const std::vector<double>& want) {
    double d = 0;
    for (size_t i = 0; i < got.size(); ++i) d = std::max(d, std::abs(got[i] - want[i]));
    return d / maxAbs(want);
}

// The n-th field derivative of an area-normalised line (pp width w): Gaussian
// sigma = w/2, Lorentzian hwhm = (sqrt 3 / 2) w; n = 0, 1, 2.
double refLine(bool lorentz, int n, double x, double w) {
    if (lorentz) {
        const double g = std::sqrt(3.0) / 2.0 * w, d = x * x + g * g;
        if (n == 0) return g / (kPi * d);
        if (n == 1) return -2.0 * g * x / (kPi * d * d);
        return g * (6.0 * x * x - 2.0 * g * g) / (kPi * d * d * d);
    }
    const double s = w / 2.0, e = std::exp(-x * x / (2.0 * s * s)) / (s * std::sqrt(2.0 * kPi));
    if (n == 0) return e;
    if (n == 1) return -x / (s * s) * e;
    return (x * x / (s * s) - 1.0) / (s * s) * e;
}

// A brute-force powder average: `nu` midpoints in cos(theta) (and `nphi` in
// phi on [0, pi/2]); lines(u, c2, add) calls add(field, weight) for every line
// of that orientation (transition probability included).
std::vector<double> bruteForce(const std::vector<double>& field, int harmonic, bool lorentz, double w, int nu,
                               int nphi,
                               const std::function<void(double, double, const std::function<void(double, double)>&)>& lines) {
    std::vector<double> out(field.size(), 0.0);
    const double reach = lorentz ? 1e300 : 5.0 * w;
    for (int j = 0; j < nphi; ++j) {
        const double phi = (j + 0.5) * (kPi / 2.0) / nphi, c2 = std::cos(phi) * std::cos(phi);
        for (int i = 0; i < nu; ++i) {
            const double u = (i + 0.5) / nu;
            lines(u, c2, [&](double B, double weight) {
                for (size_t p = 0; p < field.size(); ++p)
                    if (std::abs(field[p] - B) < reach)
                        out[p] += weight * refLine(lorentz, harmonic, field[p] - B, w) / (double(nu) * nphi);
            });
        }
    }
    return out;
}

// Transition probability of the parameter file's axial model, g_perp^2 (g_par^2/g^2 + 1).
double axialP(double gperp, double gpar, double u) {
    const double g2 = gperp * gperp * (1 - u * u) + gpar * gpar * u * u;
    return gperp * gperp * (gpar * gpar / g2 + 1.0);
}

// Bleaney's second-order field of an axial g and A (G) for projection M of spin I.
double bleaney(double B0g1, double gperp, double gpar, double Aperp, double Apar, double I, double M, double u) {
    const double c2 = u * u, s2 = 1 - c2;
    const double g2 = gperp * gperp * s2 + gpar * gpar * c2, g = std::sqrt(g2);
    const double K = std::sqrt(Apar * Apar * gpar * gpar * gpar * gpar * c2 + Aperp * Aperp * gperp * gperp * gperp * gperp * s2) / g2;
    const double B0 = B0g1 / g, first = B0 - M * K;
    const double t1 = Aperp * Aperp * gperp * gperp * (Apar * Apar * gpar * gpar + K * K * g2) / (4 * g2 * g2 * K * K);
    const double d = Apar * Apar * gpar * gpar - Aperp * Aperp * gperp * gperp;
    const double t2 = gperp * gperp * gpar * gpar * d * d * s2 * c2 / (2 * g2 * g2 * g2 * g2 * K * K);
    return first - (t1 * (I * (I + 1) - M * M) + t2 * M * M) / first;
}

TEST(EngineAverage, QBandAxialCopperMatchesADenseGridWithinTheTolerance) {
    struct Case {
        int harmonic;
        bool lorentz;
        double width;
        int points;
    } cases[] = {
        {1, false, 10.0, 2048},  // the usual derivative spectrum, Gaussian lines, projected
        {0, true, 12.0, 4096},   // absorption, slow Lorentzian tails; points fine enough for the stick path
        {2, false, 14.0, 2048},  // second harmonic
        {1, true, 12.0, 1024},   // Lorentzian lines projected
    };
    for (const Case& c : cases) {
        Spectrum sp;
        sp.frequency = 34.0;
        sp.harmonic = c.harmonic;
        sp.field = axis(10200.0, 12100.0, c.points);
        Species s;
        s.g = {2.06, 2.06, 2.27};
        (c.lorentz ? s.lw_lorentz : s.lw_gauss) = {c.width, c.width};
        Nucleus cu;
        cu.isotopes = {{1.5, 1.0, 1.0}};
        cu.A = {15.0, 15.0, 170.0};
        s.nuclei = {cu};
        const auto got = run(sp, s);
        const auto want = bruteForce(sp.field, c.harmonic, c.lorentz, c.width, 8000, 1,
                                     [](double u, double, const auto& add) {
                                         for (double M : {-1.5, -0.5, 0.5, 1.5})
                                             add(bleaney(714.4844 * 34.0, 2.06, 2.27, 15.0, 170.0, 1.5, M, u),
                                                 axialP(2.06, 2.27, u) / 4.0);
                                     });
        EXPECT_LT(relDiff(got, want), 0.0025) << "harmonic " << c.harmonic << ", " << c.points << " points";
    }
}

TEST(EngineAverage, RhombicSpeciesWithFourNucleiMatchesAFirstOrderDenseGrid) {
  for (int points : {512, 2048}) {  // the stick path with two density nodes per step; on the points (step below sigma / 16)
    Spectrum sp;
    sp.frequency = 9.5;
    sp.field = axis(3330.0, 3430.0, points);
    Species s;
    s.axial = false;
    s.g = {2.0089, 2.0061, 2.0027};
    s.lw_gauss = {2.0, 2.0};
    struct N {
        double spin;
        Principal A;
    } nuc[] = {{1.0, {6.0, 5.0, 33.0}}, {0.5, {3.0, 4.5, 1.0}}, {0.5, {-2.0, -1.0, -2.5}}, {1.5, {1.0, 2.0, 3.0}}};
    for (const N& n : nuc) {
        Nucleus e;
        e.isotopes = {{n.spin, 1.0, 1.0}};
        e.A = n.A;
        e.axialA = false;
        s.nuclei.push_back(e);
    }
    const auto got = run(sp, s);
    const double gv[3] = {s.g[0], s.g[1], s.g[2]};
    const auto want = bruteForce(sp.field, 1, false, 2.0, 150, 30, [&](double u, double c2, const auto& add) {
        const double l2[3] = {(1 - u * u) * c2, (1 - u * u) * (1 - c2), u * u};
        double g2 = 0, K[4] = {};
        for (int i = 0; i < 3; ++i) g2 += gv[i] * gv[i] * l2[i];
        for (int n = 0; n < 4; ++n) {
            double t = 0;
            for (int i = 0; i < 3; ++i) t += nuc[n].A[i] * nuc[n].A[i] * std::pow(gv[i], 4) * l2[i];
            K[n] = std::sqrt(t) / g2;
        }
        // (gx^2 gy^2 (1 - lz^2) + gy^2 gz^2 (1 - lx^2) + gz^2 gx^2 (1 - ly^2)) / g^2
        const double P = (gv[0] * gv[0] * gv[1] * gv[1] * (1 - l2[2]) + gv[1] * gv[1] * gv[2] * gv[2] * (1 - l2[0]) +
                          gv[2] * gv[2] * gv[0] * gv[0] * (1 - l2[1])) / g2;
        const double B0 = 714.4844 * 9.5 / std::sqrt(g2);
        for (double m0 = -1; m0 <= 1; ++m0)
            for (double m1 = -0.5; m1 <= 0.5; ++m1)
                for (double m2 = -0.5; m2 <= 0.5; ++m2)
                    for (double m3 = -1.5; m3 <= 1.5; ++m3)
                        add(B0 - m0 * K[0] - m1 * K[1] - m2 * K[2] - m3 * K[3], P / 48.0);
    });
    EXPECT_LT(relDiff(got, want), 0.0025) << points << " points";
  }
}

TEST(EngineAverage, PhiRowsFollowTheInPlaneAnisotropy) {
    // g_x and g_y 0.08 apart move a line some 130 G/rad in phi: the rows must
    // follow (hundreds of them for 1 G), whether the points take the stick
    // path with nodes between them or the projection.  Reference: dense midpoints.
    struct Case {
        int harmonic, points;
        bool lorentz;
        double width;
        int refU, refPhi;  // the reference's midpoints
    } cases[] = {
        {1, 512, false, 1.0, 2000, 800},  // first derivative, 0.8 G steps
        {0, 400, false, 1.0, 2000, 800},  // absorption
        {1, 200, true, 3.0, 600, 300},    // Lorentzian tails: rows closer than for a Gaussian of the same scale
    };
    for (const Case& c : cases) {
        Spectrum sp;
        sp.harmonic = c.harmonic;
        sp.field = axis(3150.0, 3550.0, c.points);
        Species s;
        s.axial = false;
        s.g = {2.10, 2.02, 2.00};
        (c.lorentz ? s.lw_lorentz : s.lw_gauss) = {c.width, c.width};
        const auto got = run(sp, s);
        const auto want = bruteForce(sp.field, c.harmonic, c.lorentz, c.width, c.refU, c.refPhi, [&](double u, double c2, const auto& add) {
            const double l2[3] = {(1 - u * u) * c2, (1 - u * u) * (1 - c2), u * u};
            double g2 = 0;
            for (int i = 0; i < 3; ++i) g2 += s.g[i] * s.g[i] * l2[i];
            const double P = (s.g[0] * s.g[0] * s.g[1] * s.g[1] * (1 - l2[2]) + s.g[1] * s.g[1] * s.g[2] * s.g[2] * (1 - l2[0]) +
                              s.g[2] * s.g[2] * s.g[0] * s.g[0] * (1 - l2[1])) / g2;
            add(714.4844 * 9.5 / std::sqrt(g2), P);
        });
        EXPECT_LT(relDiff(got, want), 0.0025) << "harmonic " << c.harmonic;
    }
}

Species axialCopper() {
    Species s;
    s.g = {2.05, 2.05, 2.25};
    s.lw_gauss = {8.0, 10.0};
    Nucleus cu;
    cu.isotopes = {{1.5, 1.0, 1.0}};
    cu.A = {20.0, 20.0, 180.0};
    cu.Q = 1.5;
    s.nuclei = {cu};
    return s;
}

TEST(EngineAverage, TheStickPathAgreesWithTheProjectionOfEachLine) {
    // Equally spaced points take the stick path (density grid and one
    // convolution per width band and power); moving the last point by a
    // millionth of a step makes the axis uneven and forces the projection.
    struct Case {
        bool lorentz;
        int harmonic;
        double lwmC;
        int nitrogens, points;
        double tolerance;
    } cases[] = {
        {false, 1, 0.0, 0, 2048, 1e-4},  // Gaussian [8, 10]: three width bands
        {true, 1, 0.0, 0, 2048, 1e-4},   // Lorentzian [8, 10]
        {true, 0, 0.2, 0, 2048, 1e-4},   // absorption, widths by projection too (lw_m)
        {false, 1, 0.0, 2, 2048, 1e-4},  // Gaussian bands with enough lines that the stick path costs less
        {false, 2, 0.0, 4, 256, 2e-4},   // points 3 G apart: seven density nodes per step, (step/sigma)^4
        {true, 1, 0.0, 2, 300, 2e-4},    // Lorentzian, four nodes per step
    };
    for (const Case& c : cases) {
        Spectrum sp;
        sp.harmonic = c.harmonic;
        sp.field = axis(2700.0, 3500.0, c.points);
        Species s = axialCopper();
        if (c.lorentz) std::swap(s.lw_gauss, s.lw_lorentz);
        s.nuclei[0].lw_m_c = c.lwmC;
        Nucleus n14;
        n14.isotopes = {{1.0, 1.0, 1.0}};
        n14.A = {14.0, 14.0, 12.0};
        n14.count = c.nitrogens;
        if (c.nitrogens > 0) s.nuclei.push_back(n14);
        const auto stick = run(sp, s);
        sp.field.back() += 1e-6 * (sp.field[1] - sp.field[0]);
        EXPECT_LT(relDiff(stick, run(sp, s)), c.tolerance) << "lorentz " << c.lorentz << " harmonic " << c.harmonic
                                                     << ", " << c.points << " points";
    }
}

TEST(EngineReuse, ASpeciesGivesTheSameBitsAfterOthersOnItsThreadAsOnAFreshThread) {
    // A thread's tables and buffers are refilled by every species: what an
    // earlier, larger or differently shaped one left in them must not show.
    // The reference runs on a thread of its own, whose storage is new.
    Species rhombic = axialCopper();  // three entries, strained: many lines, projected
    rhombic.axial = false;
    rhombic.g = {2.03, 2.07, 2.25};
    rhombic.g_strain = {0.01, 0.01, 0.02};
    rhombic.nuclei[0].axialA = false;
    rhombic.nuclei[0].A = {15.0, 25.0, 180.0};
    rhombic.nuclei[0].A_strain = {2.0, 2.0, 10.0};
    Nucleus n14;
    n14.isotopes = {{1.0, 1.0, 0.99632}, {0.5, -1.4028, 0.00368}};
    n14.A = {14.0, 14.0, 12.0};
    n14.axialA = false;
    n14.count = 2;
    n14.lw_m_b = 0.3;
    rhombic.nuclei.push_back(n14);
    n14.count = 1;
    rhombic.nuclei.push_back(n14);
    const Species axial = axialCopper();  // one entry, unstrained: few lines, density grids
    Species fixedGrid = axial;
    fixedGrid.theta_code = 3;
    Spectrum sp;
    sp.field = axis(2700.0, 3500.0, 1024);
    struct Case {
        std::vector<Species> before;
        Species species;
        const char* why;
    } cases[] = {
        {{rhombic}, axial, "fewer lines, entries and slots than the species before"},
        {{axial}, rhombic, "more of each: the tables grow"},
        {{rhombic, fixedGrid}, axial, "the automatic grid after a theta code's"},
        {{axial, rhombic}, fixedGrid, "a theta code's grid after both paths"},
    };
    for (const Case& c : cases) {
        std::vector<double> fresh;
        std::thread([&] { fresh = run(sp, c.species); }).join();
        for (const Species& other : c.before) run(sp, other);
        EXPECT_EQ(run(sp, c.species), fresh) << c.why;
    }
}

TEST(EngineNuclei, CountEqualsListingTheNucleusThatManyTimes) {
    Spectrum sp;
    sp.field = axis(2750.0, 3500.0, 1024);
    for (int code : {-1, 3}) {  // converged grid; a fixed grid
        Species counted = axialCopper(), listed = counted;
        counted.theta_code = listed.theta_code = code;
        Nucleus n14;
        n14.isotopes = {{1.0, 1.0, 1.0}};
        n14.A = {14.0, 14.0, 12.0};
        n14.lw_m_b = 0.3;  // linear lw_m sums over the entries just as over the listed nuclei
        for (int i = 0; i < 4; ++i) listed.nuclei.push_back(n14);
        n14.count = 4;
        counted.nuclei.push_back(n14);
        EXPECT_LT(relDiff(run(sp, counted), run(sp, listed)), 1e-9) << "theta code " << code;
    }
}

TEST(EngineNuclei, AnIsotopeListEqualsTheSumOfItsIsotopologues) {
    // 63Cu and 65Cu (the second's A scaled by the ratio of nuclear g factors),
    // with a nonmagnetic rest of 0.1; a fixed grid makes every sum comparable to rounding.
    const Isotope cu63{1.5, 1.0, 0.6}, cu65{1.5, 1.07, 0.3}, none{0.0, 1.0, 0.1};
    Spectrum sp;
    sp.field = axis(2750.0, 3500.0, 1024);
    sp.harmonic = 0;
    auto species = [&](std::vector<std::vector<Isotope>> nuclei, double weight) {
        Species s = axialCopper();
        s.theta_code = 4;
        s.weight = weight;
        const Nucleus proto = s.nuclei[0];
        s.nuclei.clear();
        for (auto& isos : nuclei) {
            Nucleus n = proto;
            n.isotopes = isos;
            s.nuclei.push_back(n);
        }
        return s;
    };
    struct Case {
        int count;
        std::vector<Species> explicitSum;
    } cases[] = {
        {1, {species({{{1.5, 1.0, 1}}}, 0.6), species({{{1.5, 1.07, 1}}}, 0.3), species({{none}}, 0.1)}},  // one nucleus
        {2,  // two equivalent nuclei: 63-63, 63-65 twice, 65-65, and with the nonmagnetic rest
         {species({{{1.5, 1.0, 1}}, {{1.5, 1.0, 1}}}, 0.36), species({{{1.5, 1.0, 1}}, {{1.5, 1.07, 1}}}, 0.36),
          species({{{1.5, 1.07, 1}}, {{1.5, 1.07, 1}}}, 0.09), species({{{1.5, 1.0, 1}}}, 0.12),
          species({{{1.5, 1.07, 1}}}, 0.06), species({{none}}, 0.01)}},
    };
    for (const Case& c : cases) {
        Species mixed = species({{cu63, cu65}}, 1.0);
        mixed.nuclei[0].count = c.count;
        EXPECT_LT(relDiff(run(sp, mixed), runAll(sp, c.explicitSum)), 1e-9) << "count " << c.count;
    }
}

TEST(EngineNuclei, IsotopologuesBelowATenThousandthAreLeftOut) {
    // Twelve nuclei at 1 % abundance: three or more magnetic ones (2e-4) stay, four (6e-6) go.
    Spectrum sp;
    sp.field = axis(3300.0, 3480.0, 4096);
    sp.harmonic = 0;
    Species s;
    s.lw_gauss = {1.0, 1.0};
    Nucleus c13;
    c13.isotopes = {{0.5, 1.0, 0.01}};
    c13.A = {10.0, 10.0, 10.0};
    c13.count = 12;
    s.nuclei = {c13};
    const double absorbed = area(sp.field, run(sp, s));
    double kept = 0;
    for (int k = 0; k <= 3; ++k)
        kept += std::tgamma(13.0) / (std::tgamma(k + 1.0) * std::tgamma(13.0 - k)) * std::pow(0.01, k) *
                std::pow(0.99, 12 - k);
    EXPECT_NEAR(absorbed / (2.0 * 4.0), kept, 1e-7);  // P = 2 g^2 for g = 2
}

TEST(EngineNuclei, AThreeIsotopeElementWithALargeCountKeepsEveryCompositionAboveTheThreshold) {
    // Tin-like: three magnetic isotopes and a nonmagnetic rest, 60 equivalent
    // nuclei.  Reference: every composition enumerated, its multinomial
    // probability, those at or above 1e-4 kept.
    const double a[3] = {0.0034, 0.0768, 0.0859}, rest = 1.0 - a[0] - a[1] - a[2];
    const int count = 60;
    Nucleus sn;
    sn.isotopes = {{0.5, 1.0, a[0]}, {0.5, 1.1, a[1]}, {0.5, 1.2, a[2]}};
    sn.count = count;
    auto lf = [](int v) { return std::lgamma(v + 1.0); };
    int kept = 0;
    double abundance = 0;
    for (int i = 0; i <= count; ++i)
        for (int j = 0; i + j <= count; ++j)
            for (int k = 0; i + j + k <= count; ++k) {
                const int r = count - i - j - k;
                const double p = std::exp(lf(count) - lf(i) - lf(j) - lf(k) - lf(r) + i * std::log(a[0]) +
                                          j * std::log(a[1]) + k * std::log(a[2]) + r * std::log(rest));
                if (p >= kMinAbundance) ++kept, abundance += p;
            }
    Expansion ex;
    expandNuclei({sn}, 0, ex);
    double sum = 0;
    for (const Isotopologue& iso : ex.isotopologues) sum += iso.abundance;
    EXPECT_EQ(static_cast<int>(ex.isotopologues.size()), kept);
    EXPECT_NEAR(sum, abundance, 1e-12);
}

TEST(EngineAverage, AbsorptionAreaIsTheWeightTimesTheAverageTransitionProbability) {
    // The harmonic-0 integral of a species is weight * <P> over the sphere,
    // P = g_perp^2 (g_par^2 / g^2 + 1) for an axial g, whatever the nuclei,
    // the isotopes (their nonmagnetic rest included) and the grid.
    const double gp = 2.05, ga = 2.3, a = gp * gp, b = ga * ga - gp * gp;
    const double meanP = a * (1.0 + ga * ga * std::atan(std::sqrt(b / a)) / std::sqrt(a * b));
    Spectrum sp;
    sp.harmonic = 0;
    sp.field = axis(2500.0, 3700.0, 4096);
    for (int code : {-1, 0, 4}) {  // the converged grid; the parameter file's 20- and 144-point rules
        Species s = axialCopper();
        s.g = {gp, gp, ga};
        s.weight = 2.5;
        s.theta_code = code;
        s.nuclei[0].isotopes = {{1.5, 1.0, 0.6}, {1.5, 1.07, 0.3}};
        EXPECT_NEAR(area(sp.field, run(sp, s)) / (2.5 * meanP), 1.0, code == -1 ? 1e-4 : 3e-3) << "theta code " << code;
    }
}

TEST(EngineAverage, HarmonicsAreFieldDerivativesOfTheAbsorption) {
    Spectrum sp;
    sp.field = axis(2750.0, 3500.0, 2048);
    Species s = axialCopper();
    s.lw_lorentz = {3.0, 5.0};  // Voigt lines
    std::vector<double> h[3];
    for (int n = 0; n < 3; ++n) {
        sp.harmonic = n;
        h[n] = run(sp, s);
    }
    for (int n = 1; n < 3; ++n) {
        std::vector<double> d(sp.field.size(), 0.0), want = h[n];
        for (size_t i = 1; i + 1 < d.size(); ++i)
            d[i] = (h[n - 1][i + 1] - h[n - 1][i - 1]) / (sp.field[i + 1] - sp.field[i - 1]);
        d.front() = d.back() = want.front() = want.back() = 0;
        EXPECT_LT(relDiff(d, want), 0.004) << "harmonic " << n;
    }
}

TEST(EngineAverage, ThetaCodeGridsGiveTheParameterFilesSpectrum) {
    // The parameter file's engine (single precision) on the same species,
    // both brought to a largest magnitude of 400.
    struct Case {
        int itheta, nphi, shape;
        float gy;
        std::vector<std::array<float, 5>> nuclei;  // spin, Ax, Ay, Az, Q
    } cases[] = {
        {4, 0, 0, 0.0f, {{1.5f, 20, 0, 180, 1.5f}, {1, 14, 0, 12, 0}, {1, 14, 0, 12, 0}, {1, 14, 0, 12, 0}, {1, 14, 0, 12, 0}}},  // axial, 5 nuclei, Gaussian cut-off
        {1, 0, 1, 0.0f, {{0.5f, 30, 0, 60, 0}}},              // the 35-point block (node 0), Lorentzian
        {3, 5, 0, 2.03f, {{1.5f, 20, 40, 150, 0}, {1, 10, 12, 14, 0}}},  // rhombic: phi points and their factor
    };
    for (const Case& c : cases) {
        Model m = pft::oneSpeciesModel();
        m.HCENT = 3100.0f;
        m.HSWEEP = 800.0f;
        m.ITHETA(1) = c.itheta;
        m.NPHI(1) = c.nphi;
        m.ILSHAPE(1) = c.shape;
        m.X(1, 2) = 10.0f;
        m.X(1, 3) = 7.0f;
        m.X(1, 4) = gToStored(2.05f);
        m.X(1, 5) = gToStored(c.gy);
        m.X(1, 6) = gToStored(2.25f);
        for (size_t n = 0; n < c.nuclei.size(); ++n) {
            const auto& v = c.nuclei[n];
            pft::setNucleus(m, 1, static_cast<int>(n) + 1, v[0], v[1], v[2], v[3], v[4]);
        }
        auto w = std::make_unique<SimWork>();
        w->reference = true;
        SIMDRV(m, 0, m.NPTS, m.NSPEC, *w);

        Spectrum sp;
        for (int i = 1; i <= m.NPTS; ++i) sp.field.push_back(m.HFIELD(i));
        Species s;
        s.axial = c.gy == 0.0f;
        s.g = {storedToG(m.X(1, 4)), s.axial ? storedToG(m.X(1, 4)) : c.gy, storedToG(m.X(1, 6))};
        (c.shape == 1 ? s.lw_lorentz : s.lw_gauss) = {7.0, 10.0};
        s.theta_code = c.itheta;
        s.phi_points = c.nphi;
        for (const auto& v : c.nuclei) {
            Nucleus n;
            n.isotopes = {{v[0], 1.0, 1.0}};
            n.axialA = v[2] == 0;
            n.A = {v[1], n.axialA ? v[1] : v[2], v[3]};
            n.Q = v[4];
            s.nuclei.push_back(n);
        }
        auto got = run(sp, s);
        const double k = 400.0 / maxAbs(got);
        std::vector<double> want(sp.field.size());
        for (int i = 1; i <= m.NPTS; ++i) want[i - 1] = m.YSIM(i);
        for (double& v : got) v *= k;
        EXPECT_LT(relDiff(got, want), 2e-4) << "theta code " << c.itheta;
    }
}

// An isotropic species given in the rhombic form: every nucleus at first
// order, so each line sits at B0 - M a at every orientation, P = 2 g^2.
Species isotropicWithNitrogen(double a) {
    Species s;
    s.axial = false;
    s.g = {2.0, 2.0, 2.0};
    Nucleus n;
    n.isotopes = {{1.0, 1.0, 1.0}};
    n.axialA = false;
    n.A = {a, a, a};
    s.nuclei = {n};
    return s;
}

TEST(EngineBroadening, WidthsByProjectionAndPhaseShapeEachLine) {
    struct Case {
        bool lorentz;
        double b, c, phaseDeg;
        int harmonic;
    } cases[] = {
        {true, 0.4, 0.3, 0.0, 1},   // lw_m on the Lorentzian width
        {false, -0.5, 0.6, 0.0, 2}, // on the Gaussian when there is no Lorentzian
        {true, 0.0, 0.0, 30.0, 1},  // dispersion admixture, analytic
        {true, 0.2, 0.0, -70.0, 2}, // both, second harmonic
    };
    for (const Case& c : cases) {
        Spectrum sp;
        sp.phase = c.phaseDeg;
        sp.harmonic = c.harmonic;
        sp.field = axis(3330.0, 3460.0, 2048);
        Species s = isotropicWithNitrogen(15.0);
        (c.lorentz ? s.lw_lorentz : s.lw_gauss) = {2.0, 2.0};
        s.nuclei[0].lw_m_b = c.b;
        s.nuclei[0].lw_m_c = c.c;
        const auto got = run(sp, s);
        const double B0 = 714.4844 * 9.5 / 2.0, ph = c.phaseDeg * kPi / 180.0;
        std::vector<double> want(sp.field.size(), 0.0);
        for (double M : {-1.0, 0.0, 1.0}) {
            const double w = 2.0 + c.b * M + c.c * M * M, x0 = B0 - 15.0 * M;
            for (size_t i = 0; i < want.size(); ++i) {
                const double x = sp.field[i] - x0, g = std::sqrt(3.0) / 2.0 * w, d = x * x + g * g;
                // the Lorentzian dispersion x/(x^2+g^2)/pi, differentiated
                const double disp = c.harmonic == 1 ? (g * g - x * x) / (kPi * d * d)
                                                     : 2.0 * x * (x * x - 3.0 * g * g) / (kPi * d * d * d);
                want[i] += 8.0 / 3.0 * (std::cos(ph) * refLine(c.lorentz, c.harmonic, x, w) + std::sin(ph) * disp);
            }
        }
        // one width everywhere (the phase case) takes the stick path: cubic interpolation, 1e-5
        EXPECT_LT(relDiff(got, want), 2e-5) << "phase " << c.phaseDeg << " b " << c.b;
    }
}

TEST(EngineBroadening, ModulationIsTheContractsIntegralOfTheAbsorption) {
    // S_n(B) = (2/pi) int_0^pi A(B + (Bm/2) cos t) cos(n t) dt, A the absorption
    // with its phase, by the midpoint rule in t.
    struct Case {
        int harmonic;
        double Bm, phaseDeg;
    } cases[] = {
        {1, 1.0, 0.0},   // small against the 3 G line
        {1, 18.0, 0.0},  // six widths: overmodulated
        {2, 7.0, 20.0},  // second harmonic with dispersion
    };
    for (const Case& c : cases) {
        Spectrum sp;
        sp.harmonic = c.harmonic;
        sp.modulation = c.Bm;
        sp.phase = c.phaseDeg;
        sp.field = axis(3340.0, 3450.0, 1024);
        Species s = isotropicWithNitrogen(15.0);
        s.lw_lorentz = {3.0, 3.0};
        const auto got = run(sp, s);
        const double B0 = 714.4844 * 9.5 / 2.0, ph = c.phaseDeg * kPi / 180.0, g = std::sqrt(3.0) / 2.0 * 3.0;
        auto A = [&](double B) {
            double v = 0;
            for (double M : {-1.0, 0.0, 1.0}) {
                const double x = B - (B0 - 15.0 * M);
                v += 8.0 / 3.0 * (std::cos(ph) * g + std::sin(ph) * x) / (kPi * (x * x + g * g));
            }
            return v;
        };
        std::vector<double> want(sp.field.size());
        const int nt = 4000;
        for (size_t i = 0; i < want.size(); ++i) {
            double sum = 0;
            for (int k = 0; k < nt; ++k) {
                const double t = (k + 0.5) * kPi / nt;
                sum += A(sp.field[i] + c.Bm / 2.0 * std::cos(t)) * std::cos(c.harmonic * t);
            }
            want[i] = 2.0 / kPi * sum * kPi / nt;
        }
        EXPECT_LT(relDiff(got, want), 2e-4) << "harmonic " << c.harmonic << " Bm " << c.Bm;
    }
}

// Draws of a standard normal variable for a dense average: midpoints of
// [-5, 5] with weights proportional to the density, summing to 1.
void normalDraws(int n, std::vector<double>& z, std::vector<double>& w) {
    z.resize(n);
    w.resize(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        z[i] = -5.0 + 10.0 * (i + 0.5) / n;
        sum += w[i] = std::exp(-0.5 * z[i] * z[i]);
    }
    for (double& v : w) v /= sum;
}

TEST(EngineBroadening, StrainsEqualTheAverageOverTheirDistribution) {
    // The strained spectrum against the mean of unstrained spectra with g
    // (or A) drawn from normal distributions of the given FWHM (a dense
    // weighted set of draws; the perpendicular values move together).  The
    // engine's widths are the first-order effect of the strain: 0.5 % here.
    std::vector<double> x, w;
    normalDraws(41, x, w);
    const double sigmaPerFwhm = 1.0 / (2.0 * std::sqrt(2.0 * std::log(2.0)));
    Spectrum sp;
    sp.field = axis(2800.0, 3500.0, 1024);
    {
        Species s;
        s.g = {2.05, 2.05, 2.25};
        s.lw_gauss = {8.0, 8.0};
        const double dgp = 0.012, dga = 0.03;
        Species strained = s;
        strained.g_strain = {dgp, dgp, dga};
        std::vector<double> mean(sp.field.size(), 0.0);
        for (size_t i = 0; i < x.size(); ++i)
            for (size_t j = 0; j < x.size(); ++j) {
                Species d = s;
                d.g[0] = d.g[1] = 2.05 + dgp * sigmaPerFwhm * x[i];
                d.g[2] = 2.25 + dga * sigmaPerFwhm * x[j];
                const auto one = run(sp, d);
                for (size_t p = 0; p < mean.size(); ++p) mean[p] += w[i] * w[j] * one[p];
            }
        EXPECT_LT(relDiff(run(sp, strained), mean), 0.01) << "g_strain";
    }
    {
        // First order (the rhombic form): the drawn A moves nothing but the
        // first-order shift, as the strain's formula assumes (an axial
        // species' second-order terms keep the nominal A).
        Species s = axialCopper();
        s.axial = s.nuclei[0].axialA = false;
        const double dA = 40.0;
        Species strained = s;
        strained.nuclei[0].A_strain = {0.0, 0.0, dA};
        std::vector<double> mean(sp.field.size(), 0.0);
        for (size_t i = 0; i < x.size(); ++i) {
            Species d = s;
            d.nuclei[0].A[2] += dA * sigmaPerFwhm * x[i];
            const auto one = run(sp, d);
            for (size_t p = 0; p < mean.size(); ++p) mean[p] += w[i] * one[p];
        }
        EXPECT_LT(relDiff(run(sp, strained), mean), 0.01) << "A_strain";
    }
}

TEST(EngineBroadening, CorrelatedStrainsNarrowOneEndAndBroadenTheOther) {
    // g_z and A_z drawn together with correlation 0.8 (first-order species):
    // the mean of the unstrained spectra against the engine's widths with the
    // cross term.  The first-order widths err most at the high-field turning
    // point, where the correlated shifts cancel (1.7 %); without the cross
    // term, or with its sign reversed, the error there is 4 % and 8 %.
    std::vector<double> z, w;
    normalDraws(17, z, w);
    const double sigmaPerFwhm = 1.0 / (2.0 * std::sqrt(2.0 * std::log(2.0)));
    const double dg = 0.01, dA = 25.0, rho = 0.8;
    Spectrum sp;
    sp.field = axis(2800.0, 3500.0, 1024);
    Species s = axialCopper();
    s.axial = s.nuclei[0].axialA = false;
    std::vector<double> mean(sp.field.size(), 0.0);
    for (size_t i = 0; i < z.size(); ++i)
        for (size_t j = 0; j < z.size(); ++j) {
            Species d = s;
            d.g[2] += dg * sigmaPerFwhm * z[i];
            d.nuclei[0].A[2] += dA * sigmaPerFwhm * (rho * z[i] + std::sqrt(1 - rho * rho) * z[j]);
            const auto one = run(sp, d);
            for (size_t p = 0; p < mean.size(); ++p) mean[p] += w[i] * w[j] * one[p];
        }
    Species strained = s;
    strained.g_strain = {0.0, 0.0, dg};
    strained.nuclei[0].A_strain = {0.0, 0.0, dA};
    double err[3];
    const double rhos[3] = {rho, 0.0, -rho};
    for (int k = 0; k < 3; ++k) {
        strained.nuclei[0].strain_correlation = rhos[k];
        err[k] = relDiff(run(sp, strained), mean);
    }
    EXPECT_LT(err[0], 0.025);
    EXPECT_GT(err[1], 2 * err[0]);  // the correlation matters
    EXPECT_GT(err[2], 3 * err[0]);  // and its sign
}

TEST(EngineAverage, ExtremeAxesGiveTheLineAndNoUndefinedIndex) {
    // One isotropic line (g = 2, P = 2 g^2) on axes whose step is so fine that
    // the distance to the line, or its reach, counts more nodes than a long holds.
    struct Case {
        double frequency, first, last, width;
        int harmonic;
    } cases[] = {
        {95.0, 0.0, 1e-12, 2.0, 1},              // a narrow line 34 kG off an axis of 1e-15 G steps
        {1e-13, 0.0, 7.1e-11, 2e6, 0},           // a line of 1e6 G sigma centred on an axis of 7e-14 G steps
    };
    for (const Case& c : cases) {
        Spectrum sp;
        sp.frequency = c.frequency;
        sp.harmonic = c.harmonic;
        sp.field = axis(c.first, c.last, 1001);
        Species s;
        s.lw_gauss = {c.width, c.width};
        const auto got = run(sp, s);
        const double B0 = 714.4844 * c.frequency / 2.0, P = 8.0;
        const double peak = P * std::abs(refLine(false, c.harmonic, c.harmonic == 0 ? 0.0 : c.width / 2.0, c.width));
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(got[i] - P * refLine(false, c.harmonic, sp.field[i] - B0, c.width)));
        EXPECT_LT(worst, 1e-4 * peak) << "width " << c.width;
    }
}

TEST(EngineProblem, NamesWhatCannotBeSimulated) {
    Spectrum sp;
    sp.field = {3300.0, 3400.0};
    Species ok;
    ok.lw_gauss = {5.0, 5.0};
    EXPECT_EQ(problem(sp, ok), "");
    struct Case {
        std::function<void(Spectrum&, Species&)> spoil;
        const char* words;
    } cases[] = {
        {[](Spectrum&, Species& s) { s.lw_gauss = {0.0, 0.0}; }, "no positive line width"},          // no width at all
        {[](Spectrum&, Species& s) { s.lw_gauss = {0.0, 5.0}; }, "no positive line width"},          // none in the plane
        {[](Spectrum&, Species& s) { s.lw_lorentz = {3.0, 0.0}; s.lw_gauss = {0.0, 2.0}; }, ""},     // each covers where the other is 0
        {[](Spectrum&, Species& s) { s.lw_gauss = {-1.0, 5.0}; }, "must not be negative"},           // negative width
        {[](Spectrum&, Species& s) { s.nuclei = {Nucleus{{{0.7, 1, 1}}}}; }, "multiple of 1/2"},    // spin
        {[](Spectrum&, Species& s) { Nucleus n; n.count = 0; s.nuclei = {n}; }, "count"},           // count 0
        {[](Spectrum&, Species& s) { s.nuclei = {Nucleus{{{0.5, 1, 0.7}, {1.5, 1, 0.5}}}}; }, "sum to more than 1"},
        {[](Spectrum&, Species& s) { Nucleus n; n.lw_m_b = 6.0; s.nuclei = {n}; }, "lw_m"},         // 5 - 6 * 1/2 > 0 ...
        {[](Spectrum&, Species& s) { Nucleus n; n.lw_m_b = 11.0; s.nuclei = {n}; }, "lw_m"},        // ... 5 - 11/2 < 0
        {[](Spectrum&, Species& s) { s.axial = false; s.theta_code = 2; }, "phi_points"},           // rhombic on a code grid
        {[](Spectrum& p, Species&) { p.field = {3300.0, 3300.0}; }, "rise"},                          // field axis
        {[](Spectrum& p, Species&) { p.harmonic = 3; }, "harmonic"},
        {[](Spectrum&, Species& s) { s.g[2] = 0.0; }, "g values"},
        {[](Spectrum&, Species& s) { Nucleus n; n.strain_correlation = 1.5; s.nuclei = {n}; }, "strain_correlation"},
        {[](Spectrum&, Species& s) { s.nuclei.resize(40); for (size_t k = 0; k < 40; ++k) { const double a = 1.0 + static_cast<double>(k); s.nuclei[k].A = {a, a, a}; } },
         "more than"},                                                                                // 2^40 lines: refused, not a crash
        {[](Spectrum&, Species& s) { Nucleus n; n.count = 1000; s.nuclei = {n}; }, ""},             // one entry of 1000: 1001 lines
        {[](Spectrum&, Species& s) { Nucleus n{{{0.5, 1, 0.003}, {0.5, 1, 0.08}, {0.5, 1, 0.09}}}; n.count = 1000; s.nuclei = {n}; },
         "more than"},                                                                                // refused at once, not after minutes
    };
    int i = 0;
    for (const Case& c : cases) {
        Spectrum p = sp;
        Species s = ok;
        c.spoil(p, s);
        const std::string why = problem(p, s);
        if (std::string(c.words).empty() || (i == 7)) EXPECT_EQ(why, "") << "case " << i;
        else EXPECT_NE(why.find(c.words), std::string::npos) << "case " << i << ": " << why;
        ++i;
    }
}

}  // namespace
}  // namespace pf::engine
