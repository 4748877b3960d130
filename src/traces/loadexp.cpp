#include "traces/loadexp.hpp"

#include <cmath>

#include "report/errstop.hpp"
#include "textio/freeformat.hpp"
#include "textio/records.hpp"

namespace pf {

using namespace lay;

namespace {
const std::string kRule = " " + std::string(50, '-');
}

void LOADEXP(Model& m, Out& con) {
    con.record("");
    con.record(kRule);
    writeFixed(con, {skip(1), lit("Opening exp file  : "), A(34)}, {tv(m.EXPFILE)});

    RecordFile in = RecordFile::open(m.EXPFILE);
    loadSpectrum(m, con, in);
}

void loadSpectrum(Model& m, Out& con, RecordFile& in) {
    std::string first;
    if (!in.next(first)) in.fail("unexpected end of file: the file is empty");
    // Fixed-column read of width 6 into a 12-character text: the tag is its first 4.
    first.resize(6, ' ');
    const std::string tag = first.substr(0, 4);
    const bool hppc = tag == "ESRF" || tag == "esrf" || tag == "\"ESF" || tag == "\"esf";

    con.record("");
    writeFixed(con, {skip(1), lit("    Format        = "), A()},
               {tv(hppc ? "HP-PC ASCII" : "Two column ASCII")});

    float width = 0, centre = 0;
    std::int32_t N = 0;
    if (hppc) {
        readFree(in, {tgt(width)});
        readFree(in, {tgt(centre)});
        readFree(in, {tgt(N)});
        if (N < 128 || N > 512) ERRSTOP("Error in exp file !");
        for (int i = 1; i <= N; ++i) readFree(in, {tgt(m.YEXP(i))});
    } else {
        in.rewind();
        float hfirst = 0, hlast = 0;
        if (readFree(in, {tgt(hfirst), tgt(m.YEXP(1))}, true)) N = 1;
        hlast = hfirst;
        if (N == 1) {
            for (int k = 2;; ++k) {
                // Past the capacity a complete pair is an error: the spectrum
                // would not fit, and a cut spectrum would be compared silently.
                float spare = 0;
                float& y = k <= MAXPTS ? m.YEXP(k) : spare;
                if (!readFree(in, {tgt(hlast), tgt(y)}, true)) break;
                if (k > MAXPTS) ERRSTOP("Error in exp file !");
                N = k;
            }
        }
        centre = static_cast<float>((static_cast<double>(hlast) + hfirst) * 0.5);
        width = static_cast<float>(static_cast<double>(hlast) - hfirst);
    }

    const float ymax = measuredMax(m, N);

    writeFixed(con, {skip(1), lit("    Scan width    = "), F(10, 3), lit(" G")}, {rv(width)});
    writeFixed(con, {skip(1), lit("    Field center  = "), F(10, 3), lit(" G")}, {rv(centre)});
    writeFixed(con, {skip(1), lit("    Data points   = "), I(5)}, {iv(N)});
    writeFixed(con, {skip(1), lit("    Max intensity = "), F(10, 4)}, {rv(ymax)});
    con.record(kRule);

    scaleMeasured(m, N, ymax);
}

float measuredMax(const Model& m, int N) {
    float ymax = 0;
    for (int i = 0; i < N; ++i)
        if (std::fabs(m.YEXP_[i]) > ymax) ymax = std::fabs(m.YEXP_[i]);
    return ymax;
}

void scaleMeasured(Model& m, int N, float ymax) {
    if (ymax < 1.0e-6f) ERRSTOP("No experimental data !");
    const float scale = static_cast<float>(400.0 / ymax);
    for (int i = 1; i <= N; ++i) m.YEXP(i) = static_cast<float>(static_cast<double>(scale) * m.YEXP(i));
}

}  // namespace pf
