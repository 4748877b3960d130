#include "model/readpar.hpp"

#include <cmath>
#include <string>

#include "textio/freeformat.hpp"
#include "textio/records.hpp"

namespace pf {

namespace {

void skipLine(RecordFile& in) { readFree(in, {}); }

// A labelled line with one integer; a null value leaves the temporary at 0.
std::int32_t readIntLine(RecordFile& in, std::string& label) {
    std::int32_t v = 0;
    readFree(in, {tgt(label), tgt(v)});
    return v;
}

// A quoted file name, refused rather than cut when it does not fit.
void readName(RecordFile& in, std::string& label, std::string& name, std::string_view what) {
    std::string text(std::size_t{1} << 16, ' ');  // room for any name that fits a parameter file's records
    readFree(in, {tgt(label), tgt(text)});
    const std::string problem = nameProblem(text, what);
    if (!problem.empty()) in.fail(problem);
    name = blankName(text);
}

}  // namespace

void READPAR(Model& m) {
    RecordFile in = RecordFile::open(m.PARFILE);
    readParameters(m, in);
}

void readParameters(Model& m, RecordFile& in) {
    m.X_.fill(0.0f);
    std::string label(3, ' ');

    skipLine(in);
    skipLine(in);
    readName(in, label, m.EXPFILE, "measured spectrum file name");
    readName(in, label, m.SIMFILE, "simulation file name");
    readName(in, label, m.PRTFILE, "printout file name");
    std::int32_t v = readIntLine(in, label);
    m.ILOAD = (v == 1) ? 1 : 0;
    skipLine(in);
    v = readIntLine(in, label);
    m.IOPT = (v == 1) ? 1 : 0;
    v = readIntLine(in, label);
    m.MAXIT = (v > 20 && v < 999) ? v : 500;
    v = readIntLine(in, label);
    m.NRESTART = (v > -1 && v < 10) ? v : 1;
    readFree(in, {tgt(label), tgt(m.FTOL)});
    skipLine(in);
    readFree(in, {tgt(label), tgt(m.FREQ), tgt(m.HCENT), tgt(m.HSWEEP)});
    v = readIntLine(in, label);
    m.NPTS = (v > 127 && v < 513) ? v : 128;
    v = readIntLine(in, label);
    m.IHARM = (v == 2) ? 1 : 0;
    readFree(in, {tgt(label), tgt(m.NSPEC)});
    if (m.NSPEC > MAXSPEC) {
        std::int32_t n = m.NSPEC;
        m.NSPEC = 0;
        in.fail("number of species is " + std::to_string(n) + "; at most " +
                std::to_string(MAXSPEC) + " are allowed");
    }

    for (int s = 1; s <= m.NSPEC; ++s) {
        skipLine(in);
        readFree(in, {tgt(label), tgt(m.ITHETA(s))});
        readFree(in, {tgt(label), tgt(m.NPHI(s))});
        readFree(in, {tgt(label), tgt(m.ILSHAPE(s))});
        readFree(in, {tgt(label), tgt(m.NNUC(s))});
        if (m.NNUC(s) > MAXNUC) {
            std::int32_t n = m.NNUC(s);
            m.NNUC(s) = 0;
            in.fail("species " + std::to_string(s) + " has " + std::to_string(n) +
                    " nuclei; at most " + std::to_string(MAXNUC) + " are allowed");
        }
        readFree(in, {tgt(label), tgt(m.X(s, 1)), tgt(m.IFIT(s, 1))});
        readFree(in, {tgt(label), tgt(m.X(s, 2)), tgt(m.IFIT(s, 2)), tgt(m.X(s, 3)), tgt(m.IFIT(s, 3))});
        readFree(in, {tgt(label), tgt(m.X(s, 4)), tgt(m.IFIT(s, 4)), tgt(m.X(s, 5)), tgt(m.IFIT(s, 5)),
                      tgt(m.X(s, 6)), tgt(m.IFIT(s, 6))});
        for (int c = 4; c <= 6; ++c) m.X(s, c) = gToStored(m.X(s, c));
        for (int n = 1; n <= m.NNUC(s); ++n) {
            float spin = 0.0f;
            const int c = nucCol(n, 1);
            readFree(in, {tgt(label), tgt(spin), tgt(m.X(s, c)), tgt(m.IFIT(s, c)), tgt(m.X(s, c + 1)),
                          tgt(m.IFIT(s, c + 1)), tgt(m.X(s, c + 2)), tgt(m.IFIT(s, c + 2)),
                          tgt(m.X(s, c + 3)), tgt(m.IFIT(s, c + 3))});
            if (!(std::fabs(2.0 * spin) < 2147483648.0))
                in.fail("nuclear spin is out of range");
            m.ISPIN2(s, n) = spinToIspin2(spin);
        }
    }
}

}  // namespace pf
