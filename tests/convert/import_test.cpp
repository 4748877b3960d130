/*
 * Tests the spectrum importers: the BES3T descriptor/data reader, the ESP parameter/spectrum
 * reader, the text-column reader, and readAny, which picks a reader by file contents and finds
 * companion files in any case. It also covers resampling onto a Grid, decodeNumber,
 * gridFromParfile and companionFiles. Binary data is built in memory with put and bes3tDsc and
 * written into a pft::TempDir, so each case sets byte order, number format, line ending and keys
 * itself. Refusals are checked through ImportError messages, which begin with the path of the file
 * at fault, and field axes are compared in gauss.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "convert/import.hpp"
#include "model/parfile.hpp"
#include "testutil.hpp"

using namespace pf::imp;

namespace {

// Encodes one number of format C, S, I, F or D, big- or little-endian.
void put(std::string& out, char fmt, double v, bool big) {
    // Eight bytes cover the widest format, D; n records how many of them the chosen format fills.
    unsigned char b[8];
    int n = 0;
    switch (fmt) {
        // v is first converted to the format's type, so fractions are cut off for C, S and I, and
        // then its bytes are copied in host order.
        case 'C': { std::int8_t x = static_cast<std::int8_t>(v); std::memcpy(b, &x, n = 1); break; }
        case 'S': { std::int16_t x = static_cast<std::int16_t>(v); std::memcpy(b, &x, n = 2); break; }
        case 'I': { std::int32_t x = static_cast<std::int32_t>(v); std::memcpy(b, &x, n = 4); break; }
        case 'F': { float x = static_cast<float>(v); std::memcpy(b, &x, n = 4); break; }
        default: { double x = v; std::memcpy(b, &x, n = 8); break; }
    }
    // Reversing the copied bytes yields big-endian output when the host stores numbers
    // little-endian. For example, S 0x1234 is copied as 34 12 and written as 12 34 when big is
    // set.
    for (int i = 0; i < n; ++i) out += static_cast<char>(big ? b[n - 1 - i] : b[i]);
}

// An empty bseq leaves the BSEQ line out, which the first Bes3t test reads as big-endian. extra is
// placed just before the #SPL layer, which is where the slice and channel tests add YPTS and axis
// keys.
std::string bes3tDsc(const std::string& bseq, char fmt, bool cplx, int n, const std::string& eol,
                     const std::string& extra = "") {
    std::string d = "#DESC\t1.2 * DESCRIPTOR INFORMATION ***********************" + eol;
    d += "* Dataset Type and Format:" + eol;
    if (!bseq.empty()) d += "BSEQ\t" + bseq + eol;
    d += std::string("IKKF\t") + (cplx ? "CPLX" : "REAL") + eol;
    d += "XTYP\tIDX" + eol + "YTYP\tNODATA" + eol;
    d += std::string("IRFMT\t") + fmt + eol;
    if (cplx) d += std::string("IIFMT\t") + fmt + eol;
    // With n = 11 the tests expect fields 3300, 3310 … 3400, so XWID is the span from the first
    // point to the last: field[i] = 3300 + 100·i/(n−1), which gives field[3] = 3330.
    d += "XPTS\t" + std::to_string(n) + eol + "XMIN\t3300.000000" + eol + "XWID\t100.000000" + eol;
    d += "TITL\t'sample 1'" + eol + "XUNI\t'G'" + eol + extra;
    d += "#SPL\t1.2 * STANDARD PARAMETER LAYER" + eol + "MWFQ\t9.4e+09" + eol;
    // The #MHL layer repeats XPTS with another value. The tests still expect n points, and erasing
    // the first XPTS is reported as missing, so this later XPTS is never the one taken.
    d += "#MHL\t1.0 * MANIPULATION HISTORY LAYER" + eol + "XPTS\t99999" + eol;
    return d;
}

}  // namespace

// 3 byte orders × 5 formats × real/complex × 3 line endings gives 90 imports, each in its own
// TempDir.
TEST(Bes3t, ByteOrdersFormatsAndComplexData) {
    const int n = 11;
    for (std::string bseq : {"BIG", "LIT", ""})
        for (char fmt : {'C', 'S', 'I', 'F', 'D'})
            for (bool cplx : {false, true})
                for (std::string eol : {"\n", "\r\n", "\r"}) {
                    pft::TempDir dir;
                    std::string dta;
                    const bool big = bseq != "LIT";
                    for (int i = 0; i < n; ++i) {
                        // The values -50 … 50 fit even the one-byte C format, so every format
                        // round-trips them exactly. Complex points add an imaginary 77 that must
                        // not appear in intensity.
                        put(dta, fmt, i * 10 - 50, big);
                        if (cplx) put(dta, fmt, 77, big);
                    }
                    dir.file("s.DSC", bes3tDsc(bseq, fmt, cplx, n, eol));
                    dir.file("s.DTA", dta);
                    // Opened by its DTA name, whereas the next test opens by the DSC name, so
                    // either half of the pair leads to the other.
                    Spectrum s = readBes3t(dir.path("s.DTA").string());
                    ASSERT_EQ(s.field.size(), static_cast<std::size_t>(n)) << bseq << fmt << cplx;
                    EXPECT_DOUBLE_EQ(s.field[0], 3300.0);
                    EXPECT_DOUBLE_EQ(s.field[10], 3400.0);
                    EXPECT_DOUBLE_EQ(s.field[3], 3330.0);
                    for (int i = 0; i < n; ++i) ASSERT_EQ(s.intensity[i], i * 10 - 50) << bseq << fmt << cplx << i;
                    EXPECT_DOUBLE_EQ(s.freqGHz, 9.4);
                }
}

// Covers field units and the messages for malformed descriptors or data. load rewrites the same
// t.DSC/t.DTA pair each time, and error returns the ImportError text, or "" when the read
// succeeds.
TEST(Bes3t, UnitsAndRefusals) {
    pft::TempDir dir;
    std::string dta;
    for (int i = 0; i < 5; ++i) put(dta, 'D', i, false);
    auto load = [&](const std::string& dsc, const std::string& data) {
        dir.file("t.DSC", dsc);
        dir.file("t.DTA", data);
        return readBes3t(dir.path("t.DSC").string());
    };
    auto error = [&](const std::string& dsc, const std::string& data) -> std::string {
        try {
            load(dsc, data);
        } catch (const ImportError& e) {
            return e.what();
        }
        return "";
    };
    std::string base = bes3tDsc("LIT", 'D', false, 5, "\n");
    std::string mT = base;
    // The mT descriptor gives 330 mT start and 10 mT width; the fields come back multiplied by 10,
    // as 3300 … 3400 G, while unit keeps "mT".
    mT.replace(mT.find("XUNI\t'G'"), 8, "XUNI\t'mT'");
    mT.replace(mT.find("XMIN\t3300.000000"), 16, "XMIN\t330.0");
    mT.replace(mT.find("XWID\t100.000000"), 15, "XWID\t10.0");
    Spectrum s = load(mT, dta);
    EXPECT_DOUBLE_EQ(s.field[0], 3300.0);
    EXPECT_DOUBLE_EQ(s.field[4], 3400.0);
    EXPECT_EQ(s.unit, "mT");

    // Five D values need 5 × 8 = 40 bytes, so one extra byte is refused as 41, just as a short
    // file is refused at 39.
    EXPECT_NE(error(base, dta + "x").find("t.DTA: holds 41 bytes, but XPTS 5 of D values need 40"), std::string::npos);
    EXPECT_NE(error(base, dta.substr(0, 39)).find("holds 39 bytes"), std::string::npos);
    // A YPTS of 20 marks a two-dimensional set, and readBes3t without a slice refuses it, giving
    // the count and the accepted --slice range.
    EXPECT_NE(error(bes3tDsc("LIT", 'D', false, 5, "\n", "YPTS\t20\n"), dta).find("t.DSC: a two-dimensional set of 20 field sweeps; --slice K (1 to 20) imports one of them"), std::string::npos);
    EXPECT_NE(error(bes3tDsc("LIT", 'Q', false, 5, "\n"), dta).find("key IRFMT has the unknown number format 'Q'"), std::string::npos);
    EXPECT_NE(error(bes3tDsc("MID", 'D', false, 5, "\n"), dta).find("key BSEQ must be BIG or LIT"), std::string::npos);
    std::string igd = base;
    igd.replace(igd.find("XTYP\tIDX"), 8, "XTYP\tIGD");
    EXPECT_NE(error(igd, dta).find("key XTYP is 'IGD'"), std::string::npos);
    std::string noPts = base;
    // Seven characters is the length of "XPTS\t5\n", so only the first XPTS goes; the 99999 one in
    // #MHL stays, and the key is still reported as missing.
    noPts.erase(noPts.find("XPTS\t5\n"), 7);
    EXPECT_NE(error(noPts, dta).find("t.DSC: key XPTS is missing"), std::string::npos);
    std::string badUnit = base;
    badUnit.replace(badUnit.find("XUNI\t'G'"), 8, "XUNI\t'ns'");
    // The message is searched from "t.DSC" on so the comparison ignores the directory part of the
    // path.
    EXPECT_EQ(error(badUnit, dta).substr(error(badUnit, dta).find("t.DSC")), "t.DSC: the axis is time (ns): not a field-swept spectrum");
    badUnit.replace(badUnit.find("XUNI\t'ns'"), 9, "XUNI\t'furlong'");
    EXPECT_NE(error(badUnit, dta).find("key XUNI has the unknown field unit 'furlong'"), std::string::npos);
    std::string nanData;
    // NAN at index 2 is reported as "value 3", so value positions in messages count from one.
    for (int i = 0; i < 5; ++i) put(nanData, 'D', i == 2 ? NAN : static_cast<float>(i), false);
    EXPECT_NE(error(base, nanData).find("value 3 is not a finite number"), std::string::npos);
    // No lonely.DTA exists beside this descriptor, so the read must throw.
    dir.file("lonely.DSC", base);
    EXPECT_THROW(readBes3t(dir.path("lonely.DSC").string()), ImportError);
}

// Each line ending reads two pairs: a.par is a DOS-format file with little-endian float32 data,
// and b.par has no such line, so it reads big-endian int32. Two more pairs check the refusals.
TEST(Esp, DosFloatAndBigEndianIntegerFiles) {
    for (std::string eol : {"\n", "\r\n", "\r"}) {
        pft::TempDir dir;
        std::string lit, big;
        for (int i = 0; i < 6; ++i) {
            put(lit, 'F', i * 1.5, false);
            put(big, 'I', i * 1000 - 2000, true);
        }
        // HCF 335 and HSW 10 in mT give centre 3350 G and width 100 G, so the 6 points run from
        // 3300 to 3400 G.
        dir.file("a.par", "DOS  Format" + eol + "JUN mT" + eol + "HCF 335" + eol + "HSW 10" + eol + "MF  9.45" + eol);
        dir.file("a.spc", lit);
        Spectrum a = readEsp(dir.path("a.spc").string());
        ASSERT_EQ(a.field.size(), 6u);
        EXPECT_DOUBLE_EQ(a.field[0], 3300.0);
        EXPECT_DOUBLE_EQ(a.field[5], 3400.0);
        EXPECT_EQ(a.intensity[3], 4.5);
        EXPECT_DOUBLE_EQ(a.freqGHz, 9.45);
        // GST 3300 and GSI 50 give start and width, so 6 points end at 3350 G. Without an MF key,
        // freqGHz stays 0.
        dir.file("b.par", "ANZ 6" + eol + "GST 3300" + eol + "GSI 50" + eol + "RES 6" + eol);
        dir.file("b.spc", big);
        Spectrum b = readEsp(dir.path("b.par").string());
        EXPECT_EQ(b.intensity[0], -2000);
        EXPECT_EQ(b.intensity[5], 3000);
        EXPECT_DOUBLE_EQ(b.field[5], 3350.0);
        EXPECT_EQ(b.freqGHz, 0.0);
        dir.file("c.par", "RES 7" + eol + "GST 3300" + eol + "GSI 50" + eol);
        dir.file("c.spc", big);
        // Seven int32 points need 28 bytes, and the data file holds six, or 24.
        EXPECT_THROW(readEsp(dir.path("c.spc").string()), ImportError);  // 24 bytes for 7 points
        dir.file("d.par", "RES 6" + eol);
        dir.file("d.spc", big);
        try {
            readEsp(dir.path("d.spc").string());
            FAIL();
        } catch (const ImportError& e) {
            // d.par has a count but no field keys, and the message names every key pair that could
            // supply the axis.
            EXPECT_NE(std::string(e.what()).find("keys GST and GSI (or HCF and HSW, or XXLB and XXWI) are missing"), std::string::npos);
        }
    }
}

// Commas, semicolons, tabs and runs of spaces all separate columns, even mixed within one row. The
// comment, the heading and the blank line make three skipped lines. The column arguments count
// from one, so (1, 3) reads the third column as intensity and (1, 4) is refused.
TEST(TextColumns, SeparatorsHeadersAndColumns) {
    pft::TempDir dir;
    std::string p = dir.file("t.csv", "# exported spectrum\nField;Signal;Other\n3300,1.5,9\n3301\t2.5  8\n\n3302 ;3.5; 7\n");
    Spectrum s = readText(p);
    EXPECT_EQ(s.skippedLines, 3);
    ASSERT_EQ(s.field.size(), 3u);
    EXPECT_EQ(s.intensity[2], 3.5);
    Spectrum c = readText(p, 1, 3);
    EXPECT_EQ(c.intensity[0], 9.0);
    EXPECT_THROW(readText(p, 1, 4), ImportError);
    // A word inside the numbers is refused with the file name and the line, counted from one.
    std::string bad = dir.file("b.txt", "3300 1\n3301 x\n");
    try {
        readText(bad);
        FAIL();
    } catch (const ImportError& e) {
        EXPECT_NE(std::string(e.what()).find("b.txt, line 2: not a row of numbers"), std::string::npos) << e.what();
    }
    // A file with no row of numbers at all is refused.
    EXPECT_THROW(readText(dir.file("e.txt", "only words\n")), ImportError);
}

// The unit comes from the unit option if one is given. Otherwise it comes from the last non-blank
// line above the numbers, written after "/" or inside closed brackets or parentheses. Otherwise it
// is gauss. Fields are returned in gauss: mT × 10 and T × 10000, so 332.5 mT and 0.3325 T both
// become 3325.
TEST(TextColumns, FieldUnitFromTheOptionOrTheHeading) {
    pft::TempDir dir;
    struct C {
        std::string text;
        std::string unit;  // the --unit option, or none
        const char* used;
        double first;      // the first field in gauss
    } cases[] = {
        {"332.5 1\n333 2\n", "", "G", 332.5},                          // no heading: gauss
        {"Field / mT\tIntensity / a.u.\n332.5 1\n333 2\n", "", "mT", 3325.0},
        {"B/T, signal\n0.3325 1\n0.333 2\n", "", "T", 3325.0},
        {"Field [mT]  Signal [V]\n332.5 1\n", "", "mT", 3325.0},
        {"field (G) signal\n3325 1\n", "", "G", 3325.0},
        {"Field / mT\n\n332.5 1\n", "", "mT", 3325.0},                 // a blank line between
        {"# Field / mT\nexported at 9.5 GHz\n332.5 1\n", "", "G", 332.5},  // only the line above the numbers counts
        {"Field [mT\n332.5 1\n", "", "G", 332.5},                       // an unclosed bracket names nothing
        {"Field / mTesla\n332.5 1\n", "", "G", 332.5},                  // not a unit this reader knows
        {"Field / mT\n3325 1\n", "G", "G", 3325.0},                     // the option wins over the heading
        {"0.3325 1\n", "T", "T", 3325.0},
        {"332.5 1\n", "mT", "mT", 3325.0},
    };
    for (const auto& c : cases) {
        // Every case rewrites t.txt in one directory, since each read uses only the text just
        // written.
        Spectrum s = readText(dir.file("t.txt", c.text), 1, 2, c.unit);
        EXPECT_EQ(s.unit, c.used) << c.text;
        EXPECT_NEAR(s.field[0], c.first, 1e-9) << c.text;
    }
    // Binary formats carry their own unit, so a unit option with one of them is refused.
    EXPECT_THROW(readAny(dir.file("t.DSC", "#DESC\n"), 1, 2, "mT"), ImportError);  // other formats name their own
}

// The intensity is linear in the field, so linear interpolation must reproduce it at every grid
// point. The grid's last point, 3300 + 0.5 × 400 = 3500, falls exactly on the last measured point.
TEST(Resample, LinearExactEdgesAndRange) {
    Spectrum s;
    for (int i = 0; i <= 100; ++i) {
        s.field.push_back(3300.0 + 2.0 * i);
        s.intensity.push_back(5.0 + 0.25 * (3300.0 + 2.0 * i));
    }
    normaliseAxis(s, "f");
    Grid g{3300.0, 0.5, 401, 9.5};  // from the first to the last measured point
    auto y = resample(s, g, "f");
    ASSERT_EQ(y.size(), 401u);
    for (int i = 0; i < 401; ++i) EXPECT_NEAR(y[i], 5.0 + 0.25 * (3300.0 + 0.5 * i), 1e-9) << i;
    // Exact equality, not just nearness, at both ends: a grid point that falls on a measured point
    // takes that point's value.
    EXPECT_EQ(y.front(), s.intensity.front());
    EXPECT_EQ(y.back(), s.intensity.back());
    // The grid ends at 3299 + 0.5 × 9 = 3303.5. The first point below the measured range is enough
    // to refuse it, and the message gives both ranges to three decimals.
    Grid out{3299.0, 0.5, 10, 9.5};
    try {
        resample(s, out, "meas.DTA");
        FAIL();
    } catch (const ImportError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "meas.DTA: the grid 3299.000 .. 3303.500 G reaches outside the measured range 3300.000 .. 3500.000 G");
    }
    // 3400 + 0.5 × 201 = 3500.5 passes the measured end by half a gauss.
    Grid beyond{3400.0, 0.5, 202, 9.5};  // last point 3500.5
    EXPECT_THROW(resample(s, beyond, "f"), ImportError);

    // A falling axis is reversed to rising together with its intensities. One that changes
    // direction, like zigzag, is refused.
    Spectrum falling;
    falling.field = {3, 2, 1};
    falling.intensity = {30, 20, 10};
    normaliseAxis(falling, "f");
    EXPECT_EQ(falling.field.front(), 1.0);
    EXPECT_EQ(falling.intensity.front(), 10.0);
    Spectrum zigzag;
    zigzag.field = {1, 3, 2};
    zigzag.intensity = {0, 0, 0};
    EXPECT_THROW(normaliseAxis(zigzag, "f"), ImportError);
}

// An end that lies outside by less than the third decimal is shown with the
// digits that tell the two apart; the other ends take the same decimals.
TEST(Resample, RangeMessageShowsTheDigitsThatDiffer) {
    struct Case {
        std::vector<double> field;
        Grid grid;
        std::string message;
        const char* why;
    } cases[] = {
        {{3300.0, 3419.531}, {3300.0, 0.46875, 256, 9.5},
         "f: the grid 3300.0000 .. 3419.5312 G reaches outside the measured range 3300.0000 .. 3419.5310 G",
         "a file written to three decimals ends 0.00025 G below the grid"},
        {{3300.0000001, 3500.0}, {3300.0, 0.5, 11, 9.5},
         "f: the grid 3300.0000000 .. 3305.0000000 G reaches outside the measured range 3300.0000001 .. "
         "3500.0000000 G",
         "the low end, by a tenth of a microgauss"},
        {{3300.0, 3500.0}, {3299.0, 0.5, 10, 9.5},
         "f: the grid 3299.000 .. 3303.500 G reaches outside the measured range 3300.000 .. 3500.000 G",
         "three decimals show a plain difference"},
    };
    for (const Case& c : cases) {
        Spectrum s;
        s.field = c.field;
        // The intensities are irrelevant here; only the range check is reached.
        s.intensity.assign(c.field.size(), 1.0);
        try {
            resample(s, c.grid, "f");
            ADD_FAILURE() << "accepted: " << c.why;
        } catch (const ImportError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.why;
        }
    }
}

// The intensity is 0.5·i at field 3300 + 2i, that is 0.5·(field − 3300)/2. A grid point 3450 −
// 0.25·i therefore expects 0.5·(150 − 0.25·i)/2.
TEST(Resample, FallingGridOfANegativeSweep) {
    Spectrum s;
    for (int i = 0; i <= 100; ++i) {
        s.field.push_back(3300.0 + 2.0 * i);
        s.intensity.push_back(0.5 * i);
    }
    normaliseAxis(s, "f");
    // Sweep -100 G about 3400 G: the grid runs from 3450 down to 3350.25.
    Grid g{3450.0, -0.25, 400, 9.5};
    auto y = resample(s, g, "f");
    ASSERT_EQ(y.size(), 400u);
    for (int i = 0; i < 400; ++i) EXPECT_NEAR(y[i], 0.5 * (150.0 - 0.25 * i) / 2.0, 1e-9) << i;
    // Its lowest point lies below the measured range although its first does not.
    Grid below{3350.0, -0.5, 200, 9.5};  // 3350 down to 3250.5
    try {
        resample(s, below, "meas.DTA");
        FAIL();
    } catch (const ImportError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "meas.DTA: the grid 3250.500 .. 3350.000 G reaches outside the measured range 3300.000 .. 3500.000 G");
    }
}

// Each case gives the bytes most significant first, and little is the same bytes reversed, so one
// table covers both byte orders.
TEST(Decode, KnownValuesInBothByteOrders) {
    struct Case {
        char fmt;
        std::vector<unsigned char> big;  // the value's bytes, most significant first
        double value;
    } cases[] = {
        {'C', {0xFE}, -2.0},
        {'S', {0x12, 0x34}, 0x1234},
        {'S', {0xFF, 0xFE}, -2.0},                                   // sign of a short
        {'I', {0x00, 0x01, 0xE2, 0x40}, 123456.0},
        {'I', {0xFF, 0xFF, 0xFF, 0x85}, -123.0},
        {'F', {0x3F, 0xC0, 0x00, 0x00}, 1.5},
        {'F', {0xC2, 0xF6, 0xE9, 0x79}, static_cast<float>(-123.456)},
        {'D', {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, 3.141592653589793},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> little(c.big.rbegin(), c.big.rend());
        // The comparison is exact: the F case expects -123.456 rounded to float, since float32
        // data cannot hold more.
        EXPECT_EQ(decodeNumber(c.big.data(), c.fmt, true), c.value) << c.fmt;
        EXPECT_EQ(decodeNumber(little.data(), c.fmt, false), c.value) << c.fmt;
    }
}

// The expected grid is that of a default pft::ParFile with one species. The frequency is compared
// with 9.5 rounded to float, so it passes through single precision.
TEST(Resample, GridOfAParameterFileIsTheSimulationAxis) {
    pft::TempDir dir;
    pft::ParFile p;
    p.species.resize(1);
    Grid g = gridFromParfile(dir.file("run.par", p.text()));
    EXPECT_EQ(g.n, 512);
    EXPECT_EQ(g.start, 3305.0);
    EXPECT_EQ(g.step, 0.3125);
    EXPECT_DOUBLE_EQ(g.freqGHz, static_cast<float>(9.5));
}

// Files from older acquisition PCs and other software versions: upper-case
// names, CR-only lines, field axes from other keys, 2D series, other
// experiments, several channels.
TEST(InstrumentFiles, RecognisedByContentsAndCompanionInAnyCase) {
    // Each line ending reads three ESP pairs. The first is named by an upper-case parameter file.
    // The second is named by its data file, with a mixed-case companion. The third is a parameter
    // file under a .txt name, which only its contents identify.
    for (std::string eol : {"\r", "\n", "\r\n"}) {
        pft::TempDir dir;
        std::string big;
        for (int i = 0; i < 5; ++i) put(big, 'I', i * 100, true);
        // the upper-case pair, named by its parameter file
        dir.file("SAMPLE2.PAR", "JSS 0" + eol + "JUN G" + eol + "HCF 3350" + eol + "HSW 100" + eol + "RES 5" + eol);
        dir.file("SAMPLE2.SPC", big);
        Spectrum a = readAny(dir.path("SAMPLE2.PAR").string());
        EXPECT_EQ(a.format, "ESP/WinEPR (big-endian int32)");
        EXPECT_EQ(a.intensity[4], 400.0);
        EXPECT_DOUBLE_EQ(a.field[0], 3300.0);
        // a mixed-case companion, named by its data file
        dir.file("m.Par", "JSS 0" + eol + "GST 3300" + eol + "GSI 100" + eol);
        dir.file("m.spc", big);
        EXPECT_DOUBLE_EQ(readAny(dir.path("m.spc").string()).field[4], 3400.0);
        // a parameter file under a name no extension tells apart
        dir.file("run.txt", "DOS  Format" + eol + "HCF 3350" + eol + "HSW 100" + eol);
        std::string lit;
        for (int i = 0; i < 5; ++i) put(lit, 'F', i, false);
        dir.file("run.spc", lit);
        // The DOS Format line makes readAny take run.txt as an ESP parameter file and read run.spc
        // beside it as little-endian float32.
        EXPECT_EQ(readAny(dir.path("run.txt").string()).format, "ESP/WinEPR (little-endian float32)");
    }
}

// Each case writes a parameter file after "JSS 0" with five big-endian int32 points. Good cases
// check the first and last field, and refusals must match the whole message, prefixed with the
// parameter file's path even though the data file was named. The count keys RES, ANZ and XPLS must
// agree where several are given, and any axis that is not a field, or an experiment named other
// than field-swept, is refused.
TEST(InstrumentFiles, EspFieldAxisAndPointCountKeys) {
    struct Case {
        std::string keys;
        double first, last;  // gauss
        const char* error;
    } cases[] = {
        {"HCF 3350\nHSW 100\nGST 1\nGSI 1\n", 3300, 3400, nullptr},  // centre and width come first
        {"GST 3300\nGSI 100\n", 3300, 3400, nullptr},
        {"GST 3300\nHCF 3350\nXPLS 5\n", 3300, 3400, nullptr},       // symmetric about the centre
        {"XXLB 330\nXXWI 10\nXXUN mT\n", 3300, 3400, nullptr},
        {"HCF 3350\nHSW 100\nRES 5\nANZ 5\nXPLS 5\n", 3300, 3400, nullptr},
        {"HCF 3350\nHSW 100\nRES 5\nXPLS 6\n", 0, 0, "keys RES (5) and XPLS (6) give different point counts"},
        {"JUN MHz\nXXLB 10\nXXWI 20\n", 0, 0, "the axis is frequency (MHz) (ENDOR): not a field-swept spectrum"},
        {"XXUN ns\nXXLB 0\nXXWI 800\n", 0, 0, "the axis is time (ns): not a field-swept spectrum"},
        {"JEX ENDOR\nHCF 3350\nHSW 100\n", 0, 0, "the experiment is 'ENDOR': not a field-swept spectrum"},
    };
    for (const Case& c : cases) {
        pft::TempDir dir;
        std::string big;
        for (int i = 0; i < 5; ++i) put(big, 'I', i, true);
        dir.file("e.par", "JSS 0\n" + c.keys);
        dir.file("e.spc", big);
        try {
            Spectrum s = readAny(dir.path("e.spc").string());
            EXPECT_EQ(c.error, nullptr) << c.keys;
            EXPECT_DOUBLE_EQ(s.field.front(), c.first) << c.keys;
            EXPECT_DOUBLE_EQ(s.field.back(), c.last) << c.keys;
        } catch (const ImportError& e) {
            ASSERT_NE(c.error, nullptr) << c.keys << e.what();
            EXPECT_EQ(std::string(e.what()), dir.path("e.par").string() + ": " + c.error);
        }
    }
}

TEST(InstrumentFiles, TwoDimensionalSetsAndSlices) {
    pft::TempDir dir;
    // ESP: a power series of 3 sweeps of 4 points, slice k holding 100 k + i
    std::string big;
    // Sweep-major order: all four points of sweep 1, then sweep 2 and sweep 3, so slice k holds
    // 100k + i.
    for (int k = 1; k <= 3; ++k)
        for (int i = 0; i < 4; ++i) put(big, 'I', 100 * k + i, true);
    dir.file("p.par", "JSS 0\nJEY mw-power-sweep\nXYUN dB\nHCF 3350\nHSW 100\nSSX 4\nSSY 3\n");
    dir.file("p.spc", big);
    try {
        readAny(dir.path("p.spc").string());
        FAIL();
    } catch (const ImportError& e) {
        EXPECT_EQ(std::string(e.what()), dir.path("p.par").string() +
                                             ": a two-dimensional set of 3 field sweeps along mw-power-sweep (dB); "
                                             "--slice K (1 to 3) imports one of them");
    }
    ImportOptions o;
    o.slice = 2;
    // Slices count from one, so slice 2 is the second sweep; a note records which slice was taken
    // and along what.
    Spectrum s = readAny(dir.path("p.spc").string(), o);
    EXPECT_EQ(s.intensity, (std::vector<double>{200, 201, 202, 203}));
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes[0], "slice 2 of 3 along mw-power-sweep (dB)");
    // Only 3 sweeps exist, so slice 4 is refused.
    o.slice = 4;
    EXPECT_THROW(readAny(dir.path("p.spc").string(), o), ImportError);
    // BES3T: YPTS 2, little-endian floats
    std::string dta;
    for (int k = 1; k <= 2; ++k)
        for (int i = 0; i < 5; ++i) put(dta, 'F', 10 * k + i, false);
    // YNAM and YUNI supply the name and unit of the second axis that the slice note quotes.
    dir.file("q.DSC", bes3tDsc("LIT", 'F', false, 5, "\n", "YPTS\t2\nYNAM\t'Temperature'\nYUNI\t'K'\n"));
    dir.file("q.DTA", dta);
    o.slice = 2;
    s = readAny(dir.path("q.DTA").string(), o);
    EXPECT_EQ(s.intensity, (std::vector<double>{20, 21, 22, 23, 24}));
    EXPECT_EQ(s.notes[0], "slice 2 of 2 along Temperature (K)");
}

// The acquisition program writes a 2D set with SSX points per sweep, SSY
// sweeps and ANZ counting every point of the set; the general axis keys
// XXLB/XXWI (field) and XYLB/XYWI (the swept quantity) come with it.
TEST(InstrumentFiles, EspTwoDimensionalSetsAsTheAcquisitionProgramWritesThem) {
    // The same three sweeps of four points are read under several ways of counting them. Each good
    // case must first refuse the plain read with the two-dimensional message, then import slice 2
    // as 200 … 203.
    std::string big;
    for (int k = 1; k <= 3; ++k)
        for (int i = 0; i < 4; ++i) put(big, 'I', 100 * k + i, true);
    // XXLB 330 and XXWI 10 in mT give 3300 … 3400 G, checked for each good case.
    const std::string axes = "JSS 0\nJEY mw-power-sweep\nXXLB 330\nXXWI 10\nXXUN mT\nXYLB 0\nXYWI 20\nXYUN dB\n";
    const struct {
        std::string counts;
        const char* error;  // after "FILE: "; nullptr: slice 2 is 200..203
    } cases[] = {
        {"SSX 4\nSSY 3\nANZ 12\n", nullptr},  // ANZ counts the whole set (was "keys ANZ (12) and SSX (4) give different point counts")
        {"ANZ 12\nSSX 4\nSSY 3\n", nullptr},  // in either order
        {"SSX 4\nSSY 3\nANZ 4\n", nullptr},   // ANZ counting one sweep
        {"ANZ 12\nSSY 3\n", nullptr},          // ANZ alone: the data file holds the whole set
        {"SSX 4\nSSY 3\nANZ 10\n", "keys SSX (4) and ANZ (10) give different point counts"},  // neither
    };
    for (const auto& c : cases) {
        pft::TempDir dir;
        dir.file("p.par", axes + c.counts);
        dir.file("p.spc", big);
        try {
            readAny(dir.path("p.spc").string());
            FAIL() << c.counts;
        } catch (const ImportError& e) {
            const std::string refusal = c.error ? c.error : "a two-dimensional set of 3 field sweeps along mw-power-sweep (dB); "
                                                            "--slice K (1 to 3) imports one of them";
            EXPECT_EQ(std::string(e.what()), dir.path("p.par").string() + ": " + refusal) << c.counts;
        }
        // Cases that end in a refusal stop here; the others also import slice 2.
        if (c.error) continue;
        ImportOptions o;
        o.slice = 2;
        const Spectrum s = readAny(dir.path("p.spc").string(), o);
        EXPECT_EQ(s.intensity, (std::vector<double>{200, 201, 202, 203})) << c.counts;
        EXPECT_DOUBLE_EQ(s.field.front(), 3300.0);
        EXPECT_DOUBLE_EQ(s.field.back(), 3400.0);
    }
}

// An empty or blank-only descriptor, or an empty data file, is reported as "the file is empty"
// under the name of the empty file, whichever file of the pair was named.
TEST(InstrumentFiles, AnEmptyDescriptorOrDataFileSaysItIsEmpty) {
    std::string big;
    for (int i = 0; i < 5; ++i) put(big, 'I', i, true);
    std::string dta;
    for (int i = 0; i < 5; ++i) put(dta, 'F', i, false);
    const struct {
        const char *first, *second;  // file names
        std::string firstText, secondText;
        const char* empty;  // the file the message names
    } cases[] = {
        {"e.par", "e.spc", "", big, "e.par"},                                   // no bytes at all
        {"e.par", "e.spc", "\r\n \n", big, "e.par"},                           // blank lines only
        {"e.par", "e.spc", "JSS 0\nHCF 3350\nHSW 100\n", "", "e.spc"},          // no data (was "size 0 is not a whole number of 4-byte values")
        {"e.DSC", "e.DTA", "", dta, "e.DSC"},                                   // BES3T descriptor
        {"e.DSC", "e.DTA", bes3tDsc("LIT", 'F', false, 5, "\n"), "", "e.DTA"},  // BES3T data
        {"e.txt", nullptr, "", "", "e.txt"},                                   // a text file
    };
    for (const auto& c : cases) {
        pft::TempDir dir;
        dir.file(c.first, c.firstText);
        if (c.second) dir.file(c.second, c.secondText);
        try {
            readAny(dir.path(c.first).string());
            FAIL() << c.empty;
        } catch (const ImportError& e) {
            EXPECT_EQ(std::string(e.what()), dir.path(c.empty).string() + ": the file is empty");
        }
    }
}

// Text files often carry the microwave frequency in a header line; it is
// used as a BES3T or ESP file's is (the summary, the check against --grid).
TEST(TextColumns, MicrowaveFrequencyFromAHeaderLine) {
    // The microwave frequency is read from a header line and returned in GHz. A value given in Hz
    // or MHz, by its unit or by its magnitude, is converted to GHz. Lines whose key names no
    // microwave frequency, or only the modulation frequency, leave it at 0.
    const struct {
        const char* header;
        double ghz;  // 0: none taken
    } cases[] = {
        {"# mw_frequency_GHz: 9.4787", 9.4787},       // unit in the key
        {"MWFQ 9.4787e9", 9.4787},                    // the BES3T key, in Hz by its magnitude
        {"frequency = 9.4787 GHz", 9.4787},           // unit after the number
        {"MF 9.4787", 9.4787},                        // the ESP key, GHz by its magnitude
        {"% Microwave frequency (MHz): 9478.7", 9.4787},  // MHz by its unit
        {"freq 9478.7", 9.4787},                      // MHz by its magnitude
        {"# MW freq. 34.05 GHz", 34.05},              // Q band
        {"# Modulation frequency: 100 kHz", 0},       // the modulation's, not the microwave's
        {"# frequency: 100 kHz", 0},                  // no microwave frequency
        {"# Field / G   Intensity", 0},               // a heading
        {"# sample 2, 9.5 GHz run", 0},               // a number whose key names no frequency
    };
    for (const auto& c : cases) {
        // A second comment line sits between each header and the numbers, so the frequency, unlike
        // the unit, is not limited to the line just above them. Every case must still yield both
        // rows.
        const Spectrum s = textFromBytes(std::string(c.header) + "\n# another line\n3300 1\n3301 2\n", "t.txt", 1, 2, "");
        EXPECT_NEAR(s.freqGHz, c.ghz, 1e-12) << c.header;
        EXPECT_EQ(s.field.size(), 2u) << c.header;
    }
    // The first frequency given is the one taken.
    EXPECT_EQ(textFromBytes("MF 9.5\nMF 9.6\n3300 1\n3301 2\n", "t.txt", 1, 2, "").freqGHz, 9.5);
}

// Two detection channels, each complex: every point holds channel 1 (re, im)
// then channel 2 (re, im).
TEST(InstrumentFiles, SeveralChannels) {
    pft::TempDir dir;
    std::string dta;
    for (int i = 0; i < 5; ++i) {
        put(dta, 'D', i, true);
        put(dta, 'D', -1, true);
        put(dta, 'D', 100 + i, true);
        put(dta, 'D', -2, true);
    }
    std::string dsc = bes3tDsc("BIG", 'D', true, 5, "\n");
    // Each of IKKF, IRFMT and IIFMT gets one comma-separated entry per channel, which is how the
    // reader learns that there are two.
    dsc.replace(dsc.find("IKKF\tCPLX"), 9, "IKKF\tCPLX,CPLX");
    dsc.replace(dsc.find("IRFMT\tD"), 7, "IRFMT\tD,D");
    dsc.replace(dsc.find("IIFMT\tD"), 7, "IIFMT\tD,D");
    dir.file("c.DSC", dsc);
    dir.file("c.DTA", dta);
    Spectrum s = readAny(dir.path("c.DSC").string());
    EXPECT_EQ(s.intensity, (std::vector<double>{0, 1, 2, 3, 4}));
    EXPECT_EQ(s.notes[0], "channel 1 of 2, real part (--channel N picks another)");
    ImportOptions o;
    o.channel = 2;
    EXPECT_EQ(readAny(dir.path("c.DSC").string(), o).intensity, (std::vector<double>{100, 101, 102, 103, 104}));
    o.channel = 3;
    // Only two channels exist, so channel 3 is refused.
    EXPECT_THROW(readAny(dir.path("c.DSC").string(), o), ImportError);
    // a binary file of no known format is not parsed as text
    dir.file("x.bin", std::string("\x01\x02\x00\x7f", 4));
    try {
        readAny(dir.path("x.bin").string());
        FAIL();
    } catch (const ImportError& e) {
        EXPECT_NE(std::string(e.what()).find("a binary file of no format that is read here"), std::string::npos);
    }
}

// The files a read may open besides the one named: powderfit-import keeps its
// output off each of them.  The name's own extension decides what "beside"
// means, so a dot in a folder name must not count as one.
TEST(Import, CompanionFilesAreTheExistingNamesOfAPairBesideTheFile) {
    // All the files are empty, yet they are still listed, so a companion only has to exist. The
    // name passed in is listed too, when it exists.
    pft::TempDir dir;
    std::filesystem::create_directory(dir.path("v.d"));
    // v.d is a folder, so v.d/x has no extension of its own, and v.dsc must not be taken as its
    // descriptor.
    for (const char* name : {"run.DSC", "run.DTA", "w.par", "w.SPC", "s.d01", "s.exp", "t.dsc", "v.d/x", "v.dsc", "plain"})
        dir.file(name, "");
    const std::string d = dir.path("").string();
    struct Case {
        std::string name;
        std::vector<std::string> companions;
        const char* why;
    } cases[] = {
        {"run.DTA", {"run.DSC", "run.DTA"}, "a BES3T pair, the file itself among them"},
        {"w.par", {"w.par", "w.SPC"}, "an ESP pair whose halves differ in case"},
        {"s.d01", {"s.d01", "s.exp"}, "a SpecMan pair"},
        {"t.txt", {"t.dsc"}, "a text file beside a descriptor still names it"},
        {"v.d/x", {}, "the dot belongs to the folder: no extension (v.dsc is not x's)"},
        {"plain", {}, "no extension at all"},
        {"gone.DSC", {}, "nothing exists"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> want;
        for (const std::string& f : c.companions) want.push_back(d + f);
        // The expected list is compared whole, so both its members and their order must match.
        EXPECT_EQ(companionFiles(d + c.name), want) << c.name << ": " << c.why;
    }
}
