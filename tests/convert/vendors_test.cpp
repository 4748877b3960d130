#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "convert/import.hpp"
#include "convert/vendors.hpp"
#include "testutil.hpp"

using namespace pf::imp;

namespace {

std::string sample(const std::string& name) { return std::string(POWDERFIT_SAMPLES) + "/" + name; }
std::string bytesOf(const std::string& name) { return pft::TempDir::read(sample(name)); }

// The message of the ImportError a call throws, "" when it throws none.
template <class F>
std::string refusal(F f) {
    try {
        f();
    } catch (const ImportError& e) {
        return e.what();
    }
    return "";
}

ImportOptions withSlice(int slice, int channel = 1) {
    ImportOptions o;
    o.slice = slice;
    o.channel = channel;
    return o;
}

}  // namespace

// Each maker's real file, found by its contents and read as its facts say:
// the values are worked out apart from the readers (see the comments).
TEST(VendorFiles, RealSamplesReadAsTheirFactsSay) {
    const struct {
        const char* file;
        int channel;
        const char* format;  // the start of what the summary says
        std::size_t points;
        double first, last;  // field, G
        double ghz;
        double y0, y1;       // the first two values
    } cases[] = {
        // 337.5 mT -+ 7.5 mT, MwFrequencyKHz 9438158; y = (2/14) sum p_k cos(2 pi k/14) of each point's samples
        {"adani/1d.json", 1, "Adani e-Spinoza JSON", 1000, 3300.0, 3450.0, 9.438158, -0.004742931019740732, 0},
        // ReData pairs as stored; freq of the line
        {"ciqtek/CIQTEK_1D.epr", 1, "CIQTEK", 1024, 3440.6, 3540.6, 9.80270021012544, 0.0, 0.013782},
        {"ciqtek/CIQTEK_1D.epr", 2, "CIQTEK", 1024, 3440.6, 3540.6, 9.80270021012544, 0.0, -0.002117},  // ImData
        // xOffset 330.366 mT, xRange 10 mT; uF9416.318 UFMHz; float32 after 9500 header bytes
        {"jeol/240707uvaX415", 1, "JEOL", 8192, 3303.6599731445312, 3403.6599731445312, 9.416318, -33.1453857421875, -36.1453857421875},
        {"jeol/240707uvaX415", 2, "JEOL", 8192, 3303.6599731445312, 3403.6599731445312, 9.416318, 35.681396484375, 24.681396484375},
        {"jeol/jeol-Tempole.accumed1000", 1, "JEOL", 65536, 3305.419921875, 3405.419921875, 9.426515, -9.865386962890625,
         -9.865386962890625},
        // trailer: centre 3360 + 500/1000 G, width 99 + 794/1000 G, kHz 0x8F9056 in bytes 61..63
        {"magnettech/newformat.spe", 1, "Magnettech .spe", 4096, 3360.5 - 99.794 / 2, 3360.5 + 99.794 / 2, 9.408598, 9, -1},
        // B(t) at t = 0.022 + 0.001 k, kept within Bfrom 313 and Bto 363 mT; MwFreq
        {"magnettech/LOGSTest_001_field_sweep.xml", 1, "Magnettech MS5000 XML", 59268, 3130.0034667968754, 3629.9949798583987,
         9.47145611905807, -31.15804353185959, -30.902221007523764},
    };
    for (const auto& c : cases) {
        Spectrum s = readAny(sample(c.file), withSlice(0, c.channel));
        normaliseAxis(s, c.file);
        EXPECT_EQ(s.format.rfind(c.format, 0), 0u) << c.file << ": " << s.format;
        ASSERT_EQ(s.field.size(), c.points) << c.file;
        EXPECT_NEAR(s.field.front(), c.first, 1e-6) << c.file;
        EXPECT_NEAR(s.field.back(), c.last, 1e-6) << c.file;
        EXPECT_NEAR(s.freqGHz, c.ghz, 1e-9) << c.file;
        EXPECT_NEAR(s.intensity[0], c.y0, 1e-12) << c.file;
        if (c.y1 != 0) {
            EXPECT_NEAR(s.intensity[1], c.y1, 1e-12) << c.file;
        }
    }
    // The last Adani point, worked out the same way.
    EXPECT_NEAR(readAny(sample("adani/1d.json")).intensity.back(), -0.11160320703369897, 1e-12);
}

// Files of two channels say which one was taken; the second is never taken
// without being asked for.
TEST(VendorFiles, SecondChannelOnlyWhenAskedFor) {
    for (const char* file : {"ciqtek/CIQTEK_1D.epr", "jeol/240707uvaX415"}) {
        const Spectrum s = readAny(sample(file));
        ASSERT_EQ(s.notes.size(), 1u) << file;
        EXPECT_EQ(s.notes[0].rfind("channel 1 of 2", 0), 0u) << s.notes[0];
        EXPECT_NE(refusal([&] { readAny(sample(file), withSlice(0, 3)); }).find("--channel 3 is outside"), std::string::npos);
    }
}

// What is not a cw field sweep is refused with one line saying what it is.
TEST(VendorFiles, RefusalsSayWhatTheFileIs) {
    const std::string jeol = bytesOf("jeol/240707uvaX415");
    const std::string xml = bytesOf("magnettech/LOGSTest_001_field_sweep.xml");
    const std::string spe = bytesOf("magnettech/newformat.spe");
    const std::string ciqtek = bytesOf("ciqtek/CIQTEK_1D.epr");
    const std::string adani = bytesOf("adani/1d.json");
    const auto edit = [](std::string s, const std::string& from, const std::string& to) {
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    std::string oldSpe = spe;
    oldSpe[oldSpe.size() - 4] = 0x01;  // flags: frequency stored, old encoding
    pft::TempDir dir;
    const std::string d00 = dir.file("e.d00", std::string("\x01\x00\x04\x00", 4) + std::string(64, '\0'));
    std::string timeAxis = jeol;
    std::memcpy(&timeAxis[120], "s\0", 2);
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {refusal([&] { readAny(sample("specman/T1_BDPA_dtol_95K.d01")); }),
         sample("specman/T1_BDPA_dtol_95K.exp") + ": a pulse measurement swept in delay (100 ns logto 90 ms, a time): not a field sweep"},
        {refusal([&] { readAny(sample("specman/T1_BDPA_dtol_95K.exp")); }),  // the same named by its description
         sample("specman/T1_BDPA_dtol_95K.exp") + ": a pulse measurement swept in delay (100 ns logto 90 ms, a time): not a field sweep"},
        {refusal([&] { readAny(d00); }), d00 + ": an ETH/Weizmann .d00 file: its field axis is only in its .exp, whose layout is not read here"},
        {refusal([&] { jeolFromBytes(edit(jeol, std::string("cAcqu\0", 6), std::string("endor\0", 6)), "j"); }),
         "j: a JEOL ENDOR file: not a field-swept spectrum"},
        {refusal([&] { jeolFromBytes(edit(jeol, std::string("cAcqu\0", 6), std::string("spin\0\0", 6)), "j"); }),
         "j: a JEOL file of kind 'spin': only cw acquisitions (cAcqu) are read"},
        {refusal([&] { jeolFromBytes(timeAxis, "j"); }), "j: the axis is time (s): not a field-swept spectrum"},
        {refusal([&] { jeolFromBytes(jeol.substr(0, jeol.size() - 4), "j"); }),  // cut short
         "j: holds 75032 bytes, but 8192 points of 2 float32 channels after the header need 75036"},
        {refusal([&] { magnettechXmlFromBytes(edit(xml, ">FieldSweep<", ">Kinetic<"), "m.xml"); }),
         "m.xml: a time trace (KineticMode Kinetic): not a field sweep"},
        {refusal([&] { magnettechXmlFromBytes(edit(xml, "\"BHoldEnabled\">False", "\"BHoldEnabled\">True"), "m.xml"); }),
         "m.xml: a time trace at a held field (BHoldEnabled): not a field sweep"},
        {refusal([&] { magnettechXmlFromBytes(edit(xml, "XDatasource=\"BField\"", "XDatasource=\"MwFrequency\""), "m.xml"); }),
         "m.xml: the x axis is 'MwFrequency' (a microwave-frequency sweep): not a field sweep"},
        {refusal([&] { magnettechSpeFromBytes(oldSpe, "o.spe"); }),
         "o.spe: a Magnettech .spe file of the old number encoding (byte 60 of the trailer): its data carry an offset this reader "
         "does not know; export the spectrum as text instead"},
        {refusal([&] { ciqtekFromBytes(edit(ciqtek, "\"type\": \"CW EPR/1D Field Sweep\"", "\"type\": \"Pulse/Echo Detected Field Sweep\""), "c.epr"); }),
         "c.epr: the experiment is 'Pulse/Echo Detected Field Sweep': not a field-swept spectrum"},
        {refusal([&] { ciqtekFromBytes(edit(ciqtek, "\"type\": \"CW EPR/1D Field Sweep\"", "\"type\": \"CW EPR/Time Scan\""), "c.epr"); }),
         "c.epr: the experiment is 'CW EPR/Time Scan': not a field sweep"},
        {refusal([&] { adaniJsonFromBytes(edit(adani, "\"ExperimentType\":0", "\"ExperimentType\":3"), "a.json"); }),
         "a.json: experiment type 3, not the cw field sweep (type 0) this reader knows"},
        {refusal([&] { adaniJsonFromBytes(adani.substr(0, 5000), "a.json"); }),  // cut inside a key
         "a.json: JSON: a string without its closing quote at byte 5001"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

// A series of sweeps needs --slice, as BES3T and ESP sets do.
TEST(VendorFiles, SeriesOfSweepsImportOneSlice) {
    std::string two = bytesOf("ciqtek/CIQTEK_1D.epr");
    // A second line: the file's one again, its second real value changed.
    const std::size_t open = two.find('[', two.find("\"lineDataList\""));
    const std::size_t close = two.rfind(']', two.find("\"xAxisName\""));
    const std::string line = two.substr(open + 1, close - open - 1);
    std::string changed = line;
    const std::string value = "3440.69775,\n                        0.013782";
    changed.replace(changed.find(value), value.size(), "3440.69775, 0.5");
    two = two.substr(0, open + 1) + line + "," + changed + two.substr(close);
    EXPECT_EQ(refusal([&] { ciqtekFromBytes(two, "s.epr"); }),
              "s.epr: a two-dimensional set of 2 field sweeps; --slice K (1 to 2) imports one of them");
    EXPECT_EQ(ciqtekFromBytes(two, "s.epr", withSlice(1)).intensity[1], 0.013782);
    const Spectrum second = ciqtekFromBytes(two, "s.epr", withSlice(2));
    EXPECT_EQ(second.intensity[1], 0.5);
    EXPECT_EQ(second.notes.back(), "slice 2 of 2");
    EXPECT_EQ(refusal([&] { ciqtekFromBytes(two, "s.epr", withSlice(3)); }), "s.epr: --slice 3 is outside 1 to 2");
}

// The text exports and the cw SpecMan layout, from small files written here.
TEST(VendorFiles, TextExportsAndASpecmanFieldSweep) {
    pft::TempDir dir;
    // Active Spectrum: the averaged column, not a single sweep.
    const std::string esr = dir.file("a.ESR",
                                     "STARTING SWEEP FIELD (G)\t3300\nNUMBER OF POINTS\t3\nFREQUENCY (MHz)\t9650.5\n"
                                     "FIELD (G)\tINTENSITY\tSWEEP 1\tSWEEP 2\n3300\t1.5\t1\t2\n3301\t2.5\t2\t3\n3302\t-1\t0\t-2\n");
    Spectrum a = readAny(esr);
    EXPECT_EQ(a.format, "Active Spectrum .ESR (the averaged column)");
    EXPECT_EQ(a.field, (std::vector<double>{3300, 3301, 3302}));
    EXPECT_EQ(a.intensity, (std::vector<double>{1.5, 2.5, -1}));
    EXPECT_NEAR(a.freqGHz, 9.6505, 1e-12);
    // Adani text: Latin-1, CR LF, decimal commas, field in mT.
    const std::string dat = dir.file("b.dat",
                                     "Adani e-Spinoza\r\n==== Parameters: ====\r\nTemperature, \xB0" "C: 21,5\r\nFrequency, GHz: 9,4381\r\n"
                                     "==========\r\nN\tField\tIntensity\r\n1\t330,00\t0,25\r\n2\t330,01\t-1,5E-1\r\n");
    Spectrum b = readAny(dat);
    EXPECT_EQ(b.format, "Adani text (.dat)");
    ASSERT_EQ(b.field.size(), 2u);
    EXPECT_NEAR(b.field[1], 3300.1, 1e-9);
    EXPECT_EQ(b.intensity, (std::vector<double>{0.25, -0.15}));
    EXPECT_NEAR(b.freqGHz, 9.4381, 1e-12);
    // SpecMan: a field swept along X with no microwave pulses, two float32 streams.
    const std::string exp = "[general]\nversion = 1.1\n[sweep]\ntransient = T,1,1,a\nsweep0 = X,4,1,Field\n"
                            "[params]\nField = 3.3 kG to 3.36 kG;p;Field@FLD\n[SRC1]\nFrequency = 9.5 GHz\n";
    std::string d01;
    const auto word = [&](std::uint32_t v) { d01.append(reinterpret_cast<const char*>(&v), 4); };
    word(2);
    word(1);
    for (int k = 0; k < 2; ++k) {
        word(1);
        word(4);
        word(1);
        word(1);
        word(1);
        word(4);
    }
    for (float v : {1.f, 2.f, 3.f, 4.f, -1.f, -2.f, -3.f, -4.f}) d01.append(reinterpret_cast<const char*>(&v), 4);
    dir.file("c.exp", exp);
    const std::string c01 = dir.file("c.d01", d01);
    Spectrum c = readAny(c01);
    EXPECT_EQ(c.field, (std::vector<double>{3300, 3320, 3340, 3360}));
    EXPECT_EQ(c.intensity, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(c.freqGHz, 9.5);
    EXPECT_EQ(readAny(c01, withSlice(0, 2)).intensity, (std::vector<double>{-1, -2, -3, -4}));
    dir.file("d.exp", exp + "[program]\nmwpulse t90\ndetect a\n");
    dir.file("d.d01", d01);
    EXPECT_EQ(refusal([&] { readAny(dir.path("d.d01").string()); }),
              dir.path("d.exp").string() + ": an echo-detected field sweep (a pulse program): not a cw field sweep");
}
