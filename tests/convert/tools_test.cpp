#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/wait.h>

#include "model/parfile.hpp"
#include "plot/plot.hpp"
#include "plot/svg.hpp"
#include "testutil.hpp"

namespace {

using pft::Proc;
using pft::sh;

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

// A BES3T file of 1024 points through import onto a parameter file's grid,
// a seeded fit, and the plot of the result.
TEST(Tools, Bes3tImportFitAndPlot) {
    pft::TempDir dir;
    const std::string d = dir.path("").string();
    // the "measured" spectrum: the nitroxide example simulated on a fine 1024-point axis
    pft::ParFile truth;
    truth.sim = "truth_sim.txt";
    truth.npts = "512";
    truth.spectro = "9.5 3385.0 200.0";
    pft::ParFile::Species sp;
    sp.widths = "3.2 0 0 0";
    sp.g = "2.0078 0 0 0 2.0024 0";
    sp.nuclei = {"1.0 6.3 0 0 0 34.1 0 0 0"};
    truth.species = {sp};
    dir.file("truth.par", truth.text());
    ASSERT_EQ(sh("cd '" + d + "' && '" POWDERFIT_BINARY "' truth.par").status, 0);
    std::string sim = pft::TempDir::read(dir.path("truth_sim.txt"));
    std::string dta;
    int n = 0;
    for (std::size_t pos = 0; pos < sim.size(); pos = sim.find('\n', pos) + 1, ++n) {
        double y = std::stod(sim.substr(pos + 10, 8));
        for (int rep = 0; rep < 2; ++rep) {  // two points per simulated point: 1024 in all
            float v = static_cast<float>(y * 10.0);
            unsigned char b[4];
            std::memcpy(b, &v, 4);
            for (int i = 3; i >= 0; --i) dta += static_cast<char>(b[i]);
        }
    }
    ASSERT_EQ(n, 512);
    dir.file("meas.DTA", dta);
    dir.file("meas.DSC", "#DESC\nBSEQ BIG\nIKKF REAL\nIRFMT F\nXTYP IDX\nXPTS 1024\nXMIN 328.5\nXWID 19.99\nXUNI 'mT'\n#SPL\nMWFQ 9.52e9\n");

    pft::ParFile fit;
    fit.exp = "meas.txt";
    fit.sim = "fit_sim.txt";
    fit.prt = "fit_prt.txt";
    fit.load = "1";
    fit.opt = "1";
    fit.restarts = "1";
    fit.spectro = "9.5 3385.0 160.0";
    pft::ParFile::Species start = sp;
    start.itheta = "2";
    start.widths = "3.6 1 0 0";
    start.nuclei = {"1.0 6.3 0 0 0 31.0 1 0 0"};
    fit.species = {start};
    dir.file("fit.par", fit.text());

    Proc imp = sh("cd '" + d + "' && '" POWDERFIT_IMPORT "' meas.DSC meas.txt --grid fit.par");
    ASSERT_EQ(imp.status, 0) << imp.out;
    EXPECT_NE(imp.out.find("Format              : BES3T (big-endian F)"), std::string::npos) << imp.out;
    EXPECT_NE(imp.out.find("Points              : 1024"), std::string::npos);
    EXPECT_NE(imp.out.find("Field range         : 3285.0000 .. 3484.9000 G (file unit mT)"), std::string::npos) << imp.out;
    EXPECT_NE(imp.out.find("Microwave frequency : 9.520000 GHz"), std::string::npos);
    EXPECT_NE(imp.out.find("Warning: the file's microwave frequency"), std::string::npos);
    std::string meas = pft::TempDir::read(dir.path("meas.txt"));
    EXPECT_EQ(count(meas, "\r\n"), 512);
    EXPECT_EQ(meas.substr(0, 10), "3305.0000 ");

    Proc runs[2];
    std::string sims[2];
    for (int r = 0; r < 2; ++r) {
        runs[r] = sh("cd '" + d + "' && '" POWDERFIT_BINARY "' fit.par --seed 7");
        ASSERT_EQ(runs[r].status, 0) << runs[r].out;
        sims[r] = pft::TempDir::read(dir.path("fit_sim.txt"));
    }
    EXPECT_EQ(sims[0], sims[1]);
    EXPECT_NE(runs[0].out.find("FIT COMPLETED!"), std::string::npos);

    Proc plot = sh("cd '" + d + "' && '" POWDERFIT_PLOT "' fit_sim.txt fit.svg");
    ASSERT_EQ(plot.status, 0) << plot.out;
    std::string svg = pft::TempDir::read(dir.path("fit.svg"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(count(svg, "<polyline"), 3);  // measured, simulated, difference
    EXPECT_NE(svg.find("Magnetic field (G)"), std::string::npos);
    if (sh("command -v python3").status == 0) {
        Proc xml = sh("python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                      "print(len([p for p in r.iter() if p.tag.endswith('polyline')]))\" '" + d + "/fit.svg'");
        EXPECT_EQ(xml.status, 0) << xml.out;
        EXPECT_EQ(xml.out, "3\n");
    }
    if (sh("command -v rsvg-convert").status == 0) {
        Proc png = sh("rsvg-convert -o '" + d + "/fit.png' '" + d + "/fit.svg'");
        EXPECT_EQ(png.status, 0) << png.out;
        std::string head = pft::TempDir::read(dir.path("fit.png")).substr(0, 8);
        EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    } else {
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
}

TEST(Plot, TracesPointsAndAxisRange) {
    pft::TempDir dir;
    std::string two;
    for (int i = 0; i < 200; ++i) {
        char b[40];
        std::snprintf(b, sizeof b, "%8.3f, %8.3f\r\n", 240.0 + i, 400.0 * std::sin(i / 20.0));
        two += b;
    }
    two += "********,    1.000\r\n";
    pf::plot::SimData d = pf::plot::readSimFile(dir.file("s.txt", two));
    EXPECT_FALSE(d.hasMeasured);
    EXPECT_EQ(d.field.size(), 200u);
    EXPECT_EQ(d.skipped, 1);
    std::string svg = pf::plot::plotSvg(d, "a <title> & more");
    EXPECT_EQ(count(svg, "<polyline"), 1);
    auto pts = svg.substr(svg.find("points=\"") + 8);
    pts = pts.substr(0, pts.find('"'));
    EXPECT_EQ(count(pts, ","), 200);
    EXPECT_NE(svg.find("a &lt;title&gt; &amp; more"), std::string::npos);
    // ticks span the field range
    auto ticks = pf::plot::niceTicks(240, 439, 8);
    EXPECT_EQ(ticks.size(), 8u);  // steps of 25 from 250 to 425
    EXPECT_EQ(ticks.front(), 250);
    EXPECT_EQ(ticks.back(), 425);
    EXPECT_NE(svg.find(">250</text>"), std::string::npos);
    EXPECT_NE(svg.find(">425</text>"), std::string::npos);
    EXPECT_THROW(pf::plot::readSimFile(dir.file("bad.txt", "1, 2\n3, x\n")), pf::plot::PlotError);
    EXPECT_THROW(pf::plot::readSimFile(dir.file("mixed.txt", "1, 2\n3, 4, 5\n")), pf::plot::PlotError);
}

// Ranges that broke the figure: a field span tiny next to its magnitude (the
// tick loop never advanced), one field value (a division by zero gave NaN
// coordinates), values whose range overflows double.
TEST(Plot, DegenerateRangesGiveFiniteFiguresOrARefusal) {
    struct Case {
        std::vector<double> field, y;
        bool refused;
    } cases[] = {
        {{1e17, 1e17 + 16, 1e17 + 32}, {1, 2, 3}, false},  // 16 G steps at 1e17 G
        {{3400, 3400}, {1, -1}, false},                    // equal first and last field
        {{3400, 3401}, {1e17, 1e17}, false},               // a flat trace far from zero
        {{3400, 3401}, {-1.7e308, 1.7e308}, true},         // the range overflows
        {{-1.7e308, 1.7e308}, {0, 1}, true},
    };
    for (const Case& c : cases) {
        pf::plot::SimData d;
        d.field = c.field;
        d.simulated = c.y;
        try {
            const std::string svg = pf::plot::plotSvg(d, "t");
            EXPECT_FALSE(c.refused) << c.field[0];
            EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
            EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
        } catch (const pf::plot::PlotError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(std::string(e.what()), "t: values too large to plot");
        }
    }
    auto ticks = pf::plot::niceTicks(1e17, 1e17 + 16, 8);
    EXPECT_EQ(ticks, (std::vector<double>{1e17, 1e17 + 16}));
}

TEST(Plot, TitleBytesThatAreNotUtf8AreReplaced) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"run\xE9.txt", "run\xEF\xBF\xBD.txt"},             // Latin-1 e-acute
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},  // UTF-8 kept
        {"\xC3", "\xEF\xBF\xBD"},                          // a cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // an overlong slash
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"a\x01<b", "a&lt;b"},                             // a control byte dropped
    };
    for (const Case& c : cases) EXPECT_EQ(pf::svg::escape(c.in), c.out) << c.in;
}

TEST(Tools, ImportTakesATextFieldUnitFromItsOptionOrTheHeading) {
    pft::TempDir dir;
    const std::string d = dir.path("").string();
    dir.file("mt.txt", "Field / mT\tSignal\r\n332.5 1\r\n333.0 -2\r\n");
    dir.file("plain.txt", "0.3325 1\n0.3330 -2\n");
    auto import = [&](const std::string& args) {
        return pft::shSplit("cd '" + d + "' && '" POWDERFIT_IMPORT "' " + args);
    };
    Proc heading = import("mt.txt out.txt");
    ASSERT_EQ(heading.status, 0) << heading.out << heading.err;
    EXPECT_NE(heading.out.find("Field range         : 3325.0000 .. 3330.0000 G (file unit mT)\n"), std::string::npos)
        << heading.out;
    EXPECT_EQ(pft::TempDir::read(dir.path("out.txt")), "3325.0000 1\r\n3330.0000 -2\r\n");
    Proc option = import("--unit=T plain.txt out.txt");
    ASSERT_EQ(option.status, 0) << option.out << option.err;
    EXPECT_NE(option.out.find("3325.0000 .. 3330.0000 G (file unit T)\n"), std::string::npos) << option.out;
    Proc wins = import("mt.txt out.txt --unit G");  // the option wins over the heading
    EXPECT_NE(wins.out.find("332.5000 .. 333.0000 G (file unit G)\n"), std::string::npos) << wins.out;

    Proc bad = import("plain.txt out.txt --unit K");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("powderfit-import: --unit needs mT, T or G, not 'K'\nusage: ", 0), 0u) << bad.err;
    dir.file("s.DSC", "#DESC\n");
    Proc other = import("s.DSC out.txt --unit mT");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.out.find("--unit is for text files"), std::string::npos) << other.out;
}

// A parameter file asking for 1024 points gets 128 (its limit is 128 to 512):
// the grid used to be resampled onto 128 points without a word.  The text
// file's header gives its frequency, compared with the parameter file's.
TEST(Tools, ImportOntoAGridSaysWhenTheParameterFileIsOutsideItsLimits) {
    pft::TempDir dir;
    const std::string d = dir.path("").string();
    std::string text = "# mw_frequency_GHz: 9.8\n";
    for (int i = 0; i <= 600; ++i) text += std::to_string(3200 + i * 0.5) + " " + std::to_string(i % 5) + "\n";
    dir.file("m.txt", text);
    pft::ParFile p;
    p.species.resize(1);
    p.npts = "1024";
    dir.file("big.par", p.text());
    const Proc r = pft::shSplit("cd '" + d + "' && '" POWDERFIT_IMPORT "' m.txt out.txt --grid big.par");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "powderfit-import: warning: big.par, line 14: number of points 1024 is outside 128 to 512; 128 is used\n");
    EXPECT_NE(r.out.find("Resampled onto      : 128 points"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Microwave frequency : 9.800000 GHz\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Warning: the file's microwave frequency 9.800000 GHz differs from the parameter file's 9.500000 GHz"),
              std::string::npos) << r.out;
    p.npts = "512";  // within the limits: nothing on standard error
    dir.file("ok.par", p.text());
    const Proc ok = pft::shSplit("cd '" + d + "' && '" POWDERFIT_IMPORT "' m.txt out.txt --grid ok.par");
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.err, "");
}

// `make run` runs each example with its options file: nitroxide_baseline.par
// alone ends at error 862 (a sloping baseline and a standard line it does
// not model); with nitroxide_baseline.toml the fit is close.  Run on a copy
// of examples/, with this build's programs.
TEST(Tools, MakeRunGivesAnExampleItsFitOptionsFile) {
    pft::TempDir dir;
    const std::string d = dir.path("").string();
    const std::string root = std::string(POWDERFIT_EXAMPLES) + "/..";
    std::filesystem::copy(POWDERFIT_EXAMPLES, dir.path("examples"), std::filesystem::copy_options::recursive);
    const std::string bin = std::filesystem::path(POWDERFIT_BINARY).parent_path().string();
    const Proc r = pft::shSplit("make -s --no-print-directory -f '" + root + "/Makefile' -C '" + d + "' examples BUILD='" + bin +
                                "' EXAMPLES='examples/nitroxide_baseline.par examples/nitroxide.par'");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("=== examples/nitroxide_baseline.par --fit-options nitroxide_baseline.toml\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n=== examples/nitroxide.par\n"), std::string::npos) << r.out;  // no options file: none given
    const std::size_t e = r.out.find("Final spectral error = ");
    ASSERT_NE(e, std::string::npos) << r.out;
    EXPECT_LT(std::stod(r.out.substr(e + 23, 20)), 100.0) << r.out.substr(e, 50);
}

// Every picture the README shows is in the repository (docs/studio.png was
// written only by the browser test, at run time).
TEST(Tools, EveryPictureTheReadmeShowsIsInTheRepository) {
    const std::string root = std::string(POWDERFIT_EXAMPLES) + "/..";
    const std::string readme = pft::TempDir::read(root + "/README.md");
    int pictures = 0;
    for (std::size_t at = readme.find("]("); at != std::string::npos; at = readme.find("](", at + 2)) {
        const std::size_t open = readme.rfind("![", at);
        if (open == std::string::npos || readme.find('\n', open) < at) continue;
        const std::string target = readme.substr(at + 2, readme.find(')', at) - at - 2);
        ++pictures;
        EXPECT_TRUE(std::filesystem::is_regular_file(root + "/" + target)) << target;
        const Proc tracked = pft::sh("git -C '" + root + "' ls-files --error-unmatch '" + target + "' 2>&1");
        EXPECT_TRUE(tracked.status == 0 || tracked.status == 127 || tracked.out.find("not a git repository") != std::string::npos)
            << target << " is not in the repository: " << tracked.out;
    }
    EXPECT_GE(pictures, 1);
}

// `make run` and `make test` call it first; on a machine that runs these tests
// everything they need is there, so it must do nothing and say nothing.
TEST(Tools, InstallDepsDoesNothingWhenNothingIsMissing) {
    const std::string script = std::string("'") + POWDERFIT_EXAMPLES + "/../tools/install-deps.sh' ";
    Proc ok = pft::shSplit(script + "run test");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out + ok.err, "");
    Proc bad = pft::shSplit(script + "everything");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown set 'everything'"), std::string::npos) << bad.err;
}
