// The noise that weights a measured spectrum: from field ranges without
// signal (`noise_window`), the scatter about a straight line per range
// pooled with n - 2 degrees of freedom each, where DER_SNR fails on an
// oversampled trace; its errors, and a fit weighted by it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "powderfit/modelfile.hpp"
#include "testutil.hpp"

namespace {

const std::string kSpecies = "[[species]]\nname = \"S\"\ng = 2.0\nlw_gauss = 5.0\n";

// Writes (field, value) pairs as a two-column text file.
void writeTrace(const std::filesystem::path& p, const std::vector<double>& field, const std::vector<double>& y) {
    std::ofstream f(p);
    char line[80];
    for (std::size_t i = 0; i < field.size(); ++i) {
        std::snprintf(line, sizeof line, "%.12g %.12g\n", field[i], y[i]);
        f << line;
    }
}

// The comparison of the model's only spectrum with its measured file.
powderfit::Comparison compare(const std::string& model, const std::string& path) {
    const auto mf = powderfit::ModelFile::fromText(model, path);
    return mf.compare(0, mf.simulate(0));
}

std::string spectrumOn(const std::string& file, const std::string& keys) {
    return "[[spectrum]]\nfrequency = 9.5\nmeasured = \"" + file + "\"\n" + keys + kSpecies;
}

// A derivative Gaussian line at 3350 G on a sloping baseline, 3200 to 3500 G,
// with Gaussian noise of standard deviation sigma at every point.  With
// `oversample` > 1 the noise is white noise averaged over that many
// neighbouring points (a filtered, oversampled recording), scaled so that
// each point still has standard deviation sigma.
std::vector<double> syntheticTrace(const std::vector<double>& field, double sigma, int oversample, std::mt19937& gen) {
    std::normal_distribution<double> z(0.0, sigma * std::sqrt(static_cast<double>(oversample)));
    std::vector<double> white(field.size() + static_cast<std::size_t>(oversample));
    for (double& w : white) w = z(gen);
    std::vector<double> y(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const double x = (field[i] - 3350.0) / 8.0;
        double noise = 0;
        for (int j = 0; j < oversample; ++j) noise += white[i + static_cast<std::size_t>(j)];
        y[i] = -400.0 * x * std::exp(-0.5 * x * x) + 3.0 + 0.05 * (field[i] - 3200.0) + noise / oversample;
    }
    return y;
}

std::vector<double> axis(double first, double last, int n) {
    std::vector<double> b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = first + (last - first) * i / (n - 1);
    return b;
}

// Both ends of the sweep hold no signal (the line is over 10 widths away).
// The window reads the known sigma on a plain and on an oversampled trace;
// DER_SNR reads the oversampled one far too low.  Without the straight line
// per range the baseline slope (3 units over each 60 G range) would add
// about 15 % here.
TEST(NoiseWindow, TheScatterAtTheSweepsEndsReadsTheKnownSigmaWhereDerSnrFails) {
    pft::TempDir dir;
    std::mt19937 gen(4711);
    const double sigma = 1.5;
    const struct {
        int points, oversample;
        double tolerance;  // relative; about 3 standard errors of a sample deviation
        bool derSnrFails;
        const char* why;
    } cases[] = {
        {4096, 1, 0.06, false, "white noise: both estimates hold"},
        {65536, 64, 0.12, true, "filtered 64-fold: neighbouring points share their noise"},
    };
    for (const auto& c : cases) {
        const std::vector<double> b = axis(3200.0, 3500.0, c.points);
        writeTrace(dir.path("t.txt"), b, syntheticTrace(b, sigma, c.oversample, gen));
        const std::string m = dir.path("m.toml").string();
        const auto w = compare(spectrumOn("t.txt", "noise_window = [[3200.0, 3260.0], [3440.0, 3500.0]]\n"), m);
        EXPECT_EQ(w.noiseFrom, "noise_window") << c.why;
        EXPECT_NEAR(w.noise / sigma, 1.0, c.tolerance) << c.why;
        const auto d = compare(spectrumOn("t.txt", ""), m);
        EXPECT_EQ(d.noiseFrom, "der_snr") << c.why;
        if (c.derSnrFails) EXPECT_LT(d.noise, 0.25 * sigma) << c.why;
        else EXPECT_NEAR(d.noise / sigma, 1.0, 0.1) << c.why;
    }
}

// Eight points per range with residuals r = (1, -1, -1, 1, 1, -1, -1, 1) about
// a straight line (r sums to 0 and is orthogonal to the point index), times
// 1 in the first range and 2 in the second, on different lines: the residual
// sums of squares are 8 and 32 on 6 degrees of freedom each, so the pooled
// noise is sqrt(40 / 12).  Dividing by n would give sqrt(40 / 16), averaging
// the two ranges' deviations 1.732, one line for both ranges far more.
TEST(NoiseWindow, RangesArePooledAboutALinePerRangeWithNMinusTwoDegreesOfFreedom) {
    pft::TempDir dir;
    const double r[8] = {1, -1, -1, 1, 1, -1, -1, 1};
    const std::vector<double> b = axis(3000.0, 3100.0, 101);  // 1 G apart
    std::vector<double> y(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) y[i] = 50.0 * std::sin(0.3 * static_cast<double>(i));  // "signal"
    for (int i = 0; i < 8; ++i) {
        y[static_cast<std::size_t>(i)] = 7.0 + 0.5 * i + r[i];             // 3000 to 3007 G
        y[static_cast<std::size_t>(90 + i)] = -20.0 - 3.0 * i + 2.0 * r[i];  // 3090 to 3097 G
    }
    writeTrace(dir.path("t.txt"), b, y);
    const std::string m = dir.path("m.toml").string();
    const struct {
        const char* keys;
        double expected;
        const char* from;
        const char* why;
    } cases[] = {
        {"noise_window = [[3000.0, 3007.0], [3090.0, 3097.0]]\n", std::sqrt(40.0 / 12.0), "noise_window", "both ranges, ends included"},
        {"noise_window = [3000.0, 3007.0]\n", std::sqrt(8.0 / 6.0), "noise_window", "one range written alone"},
        {"noise = 0.0\nnoise_window = [[2990.0, 3007.5]]\n", std::sqrt(8.0 / 6.0), "noise_window", "noise 0 asks for an estimate"},
        {"noise = 2.5\n", 2.5, "noise", "the key as given"},
    };
    for (const auto& c : cases) {
        const auto got = compare(spectrumOn("t.txt", c.keys), m);
        EXPECT_NEAR(got.noise, c.expected, 1e-9 * c.expected) << c.why;
        EXPECT_EQ(got.noiseFrom, c.from) << c.why;
    }
}

// A window the file cannot fill, and a trace with no noise to find, are
// refused at the key's line, naming the range and its count or both keys.
TEST(NoiseWindow, AWindowWithTooFewPointsAndANoiselessTraceAreRefusedByLine) {
    pft::TempDir dir;
    const std::vector<double> b = axis(3000.0, 3100.0, 101);
    std::vector<double> y(b.size()), flat(b.size(), 4.0);
    for (std::size_t i = 0; i < b.size(); ++i) y[i] = std::cos(0.7 * static_cast<double>(i));
    writeTrace(dir.path("t.txt"), b, y);
    writeTrace(dir.path("flat.txt"), b, flat);
    const std::string m = dir.path("m.toml").string();
    const struct {
        std::string model, expected;
        const char* why;
    } cases[] = {
        {spectrumOn("t.txt", "noise_window = [[3000.0, 3006.5]]\n"),
         m + ":4: key 'spectrum.noise_window': the range [3000, 3006.5] holds 7 points of t.txt; at least 8 are needed",
         "one point short"},
        {spectrumOn("t.txt", "noise_window = [[3000.0, 3020.0], [3200.0, 3300.0]]\n"),
         m + ":4: key 'spectrum.noise_window': the range [3200, 3300] holds 0 points of t.txt", "beyond the file's fields"},
        {spectrumOn("flat.txt", "") + "[vary]\n\"S.g\" = [1.9, 2.1]\n",
         m + ":3: key 'spectrum.measured': the noise of flat.txt cannot be estimated (it is 0): give the spectrum's noise, "
             "or a noise_window of field ranges without signal",
         "DER_SNR of a flat trace"},
        {spectrumOn("flat.txt", "noise_window = [3000.0, 3020.0]\n") + "[vary]\n\"S.g\" = [1.9, 2.1]\n",
         m + ":4: key 'spectrum.noise_window': the noise of flat.txt cannot be estimated (it is 0)", "a flat window"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            const auto mf = powderfit::ModelFile::fromText(c.model, m);
            if (c.model.find("[vary]") == std::string::npos) mf.compare(0, mf.simulate(0));
            else mf.fit();
        } catch (const powderfit::FileError& e) {
            got = e.what();
        }
        EXPECT_NE(got.find(c.expected), std::string::npos) << c.why << "\nexpected: " << c.expected << "\ngot: " << got;
    }
}

// A fit weighted by the window's noise: the reduced chi2 of the fitted
// spectrum is near 1, and the results document says where the noise came from.
TEST(NoiseWindow, AFitWeightedByTheWindowsNoiseReachesAReducedChi2NearOne) {
    pft::TempDir dir;
    std::mt19937 gen(4712);
    const double sigma = 2.0;
    const std::vector<double> b = axis(3200.0, 3500.0, 600);
    writeTrace(dir.path("t.txt"), b, syntheticTrace(b, sigma, 1, gen));
    // The trace's line is a derivative Gaussian of pp width 16 G at 3350 G
    // (g = 714.4844 * 9.5 / 3350); the model starts off it and fits g, width,
    // scale and a straight baseline.
    const std::string model =
        "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nmeasured = \"t.txt\"\nbaseline = 1\n"
        "noise_window = [[3200.0, 3270.0], [3430.0, 3500.0]]\n"
        "[[species]]\nname = \"S\"\ng = 2.0255\nlw_gauss = 14.0\n"
        "[vary]\n\"S.g\" = [2.0, 2.05]\n\"S.lw_gauss\" = [5.0, 30.0]\n[fit]\nseed = 2\n";
    const auto f = powderfit::ModelFile::fromText(model, dir.path("m.toml").string()).fit();
    ASSERT_EQ(f.spectra.size(), 1u);
    const auto& s = f.spectra[0];
    EXPECT_EQ(s.noiseFrom, "noise_window");
    EXPECT_NEAR(s.noise / sigma, 1.0, 0.12);
    ASSERT_TRUE(s.reducedChi2);
    EXPECT_GT(*s.reducedChi2, 0.8);
    EXPECT_LT(*s.reducedChi2, 1.25);
    EXPECT_NE(f.json().find("\"noise_from\": \"noise_window\""), std::string::npos);
}

// The JEOL Tempol recording (65536 points over 100 G, quantised to whole
// numbers; the nitroxide's three lines in the middle and a marker line near
// each end of the sweep): windows between the marker lines and the
// nitroxide read a nonzero noise far below the lines' height, where DER_SNR
// of the smooth trace reads far less (0 here).  A smoke check: no value is pinned.
TEST(NoiseWindow, ARealRecordingReadsANonzeroNoiseBesideItsLines) {
    const std::string file = std::string(POWDERFIT_SAMPLES) + "/jeol/jeol-Tempole.accumed1000";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no " << file;
    const std::string model = "[[spectrum]]\nfrequency = 9.426515\nmeasured = \"" + file + "\"\n";
    const auto mf = powderfit::ModelFile::fromText(model + "noise_window = [[3318.0, 3326.0], [3380.0, 3388.0]]\n" + kSpecies, "m.toml");
    const auto trace = mf.measured(0);
    double lo = trace.intensity[0], hi = lo;
    for (double v : trace.intensity) lo = std::min(lo, v), hi = std::max(hi, v);
    const auto c = mf.compare(0, mf.simulate(0));
    EXPECT_EQ(c.noiseFrom, "noise_window");
    EXPECT_GT(c.noise, 0);
    EXPECT_LT(c.noise, 0.01 * (hi - lo));
    EXPECT_LT(compare(model + kSpecies, "m.toml").noise, 0.25 * c.noise);  // DER_SNR
}

}  // namespace
