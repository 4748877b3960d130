#include "model/readpar.hpp"

#include <algorithm>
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

std::string speciesTag(int s) { return "species " + std::to_string(s) + ": "; }

// A quoted file name, refused rather than cut when it does not fit.
void readName(RecordFile& in, std::string& label, std::string& name, std::string_view what) {
    std::string text(std::size_t{1} << 16, ' ');  // room for any name that fits a parameter file's records
    readFree(in, {tgt(label), tgt(text)});
    const std::string problem = nameProblem(text, what);
    if (!problem.empty()) in.fail(problem);
    name = blankName(text);
}

// What a fit flag belongs to, for messages.
std::string flagOwner(int c) {
    static const char* const species[] = {"the relative intensity", "the peak-to-peak linewidth",
                                          "the perpendicular linewidth", "g x", "g y", "g z"};
    static const char* const nucleus[] = {"A x", "A y", "A z", "Q"};
    if (c <= 6) return species[c - 1];
    return std::string(nucleus[(c - 7) % 4]) + " of nucleus " + std::to_string((c - 7) / 4 + 1);
}

// Flags count only when they are 1; any other value than 0 leaves its
// parameter fixed, which is worth a word.
void checkFlags(const Model& m, int s, int first, int last, RecordFile& in, Warnings& w) {
    for (int c = first; c <= last; ++c)
        if (m.IFIT(s, c) != 0 && m.IFIT(s, c) != 1)
            warnAt(w, in, speciesTag(s) + "fit flag " + std::to_string(m.IFIT(s, c)) + " of " + flagOwner(c) +
                         " is neither 0 nor 1; the value is not fitted");
}

// The field range where the lines of species s lie, roughly: the resonance
// fields of the extreme g values at the run's frequency, widened by each
// nucleus's largest splitting.  `margin` adds what a conservative test must
// allow beyond it: five linewidths, second-order shifts and one per cent.
// False when the values allow no estimate (g of 0 or less, NaN).
bool lineRange(const Model& m, int s, double& lo, double& hi, double& margin) {
    const double hnu = m.FREQ * 1000.0 * FIELD_PER_MHZ;
    const double gx = storedToG(m.X(s, 4)), gz = storedToG(m.X(s, 6));
    const double gy = storedToG(m.X(s, 5)) > 0 ? storedToG(m.X(s, 5)) : gx;  // axial when g y is 0 or less
    const double gmin = std::min({gx, gy, gz}), gmax = std::max({gx, gy, gz});
    if (!(gmin > 0) || !std::isfinite(gmax) || !std::isfinite(hnu)) return false;
    double spread = 0;
    for (int n = 1; n <= m.NNUC(s); ++n) {
        const int c = nucCol(n, 1);
        const double a = std::max({std::fabs(m.X(s, c)), std::fabs(m.X(s, c + 1)), std::fabs(m.X(s, c + 2))});
        spread += 0.5 * std::abs(m.ISPIN2(s, n)) * (a + std::fabs(m.X(s, c + 3)));
    }
    lo = std::min(hnu / gmax, hnu / gmin) - spread;
    hi = std::max(hnu / gmax, hnu / gmin) + spread;
    margin = 5.0 * std::max(std::fabs(m.X(s, 2)), std::fabs(m.X(s, 3))) + 0.1 * spread +
             0.01 * std::max(std::fabs(lo), std::fabs(hi));
    return std::isfinite(lo) && std::isfinite(hi) && std::isfinite(margin);
}

// A species whose lines all fall outside the sweep gives a flat or empty trace.
void checkSweep(const Model& m, RecordFile& in, int line, Warnings& w) {
    const double from = m.HCENT - std::fabs(m.HSWEEP) * 0.5, to = m.HCENT + std::fabs(m.HSWEEP) * 0.5;
    for (int s = 1; s <= m.NSPEC; ++s) {
        double lo, hi, margin;
        if (!lineRange(m, s, lo, hi, margin)) continue;
        if (hi + margin >= from && lo - margin <= to) continue;
        warnAtLine(w, in, line, speciesTag(s) + "no line falls inside the sweep " + fieldText(from) + " .. " + fieldText(to) +
                               "; at " + shortNumber(m.FREQ) + " GHz its lines lie near " + fieldText(lo) + " .. " +
                               fieldText(hi));
    }
}

}  // namespace

void READPAR(Model& m, Warnings* warnings) {
    RecordFile in = RecordFile::open(m.PARFILE);
    readParameterRecords(m, in, warnings);
}

void readParameterRecords(Model& m, RecordFile& in, Warnings* warnings) {
    Warnings discarded;
    Warnings& w = warnings ? *warnings : discarded;
    // A setting outside its range takes its default, as stored files rely on;
    // the warning names the value and what is used instead.
    auto replaced = [&](const std::string& what, std::int32_t v, const std::string& range, const std::string& used) {
        warnAt(w, in, what + " " + std::to_string(v) + " is " + range + "; " + used + " is used");
    };
    m.X_.fill(0.0f);
    std::string label(3, ' ');

    skipLine(in);
    skipLine(in);
    readName(in, label, m.EXPFILE, "measured spectrum file name");
    readName(in, label, m.SIMFILE, "simulation file name");
    readName(in, label, m.PRTFILE, "printout file name");
    std::int32_t v = readIntLine(in, label);
    const int loadLine = in.line();
    m.ILOAD = (v == 1) ? 1 : 0;
    if (v != 0 && v != 1) replaced("load flag", v, "neither 0 nor 1", "0 (no measured spectrum is loaded)");
    skipLine(in);
    v = readIntLine(in, label);
    m.IOPT = (v == 1) ? 1 : 0;
    if (v != 0 && v != 1) replaced("optimise flag", v, "neither 0 nor 1", "0 (no fit)");
    if (m.IOPT == 1 && m.ILOAD != 1)
        warnAt(w, in, "optimise flag 1 has no effect: a fit needs load flag 1 (line " + std::to_string(loadLine) +
                     "), so no fit is run");
    v = readIntLine(in, label);
    m.MAXIT = (v > 20 && v < 999) ? v : 500;
    if (m.MAXIT != v) replaced("iteration limit", v, "outside 21 to 998", "500");
    v = readIntLine(in, label);
    m.NRESTART = (v > -1 && v < 10) ? v : 1;
    if (m.NRESTART != v) replaced("number of restarts", v, "outside 0 to 9", "1");
    readFree(in, {tgt(label), tgt(m.FTOL)});
    skipLine(in);
    readFree(in, {tgt(label), tgt(m.FREQ), tgt(m.HCENT), tgt(m.HSWEEP)});
    const int sweepLine = in.line();
    // No spectrometer this program serves runs at a terahertz: a frequency in MHz.
    if (m.FREQ >= 1000.0)
        warnAt(w, in, "frequency " + shortNumber(m.FREQ) + " is read in GHz; for " + shortNumber(m.FREQ) + " MHz write " +
                     shortNumber(m.FREQ / 1000.0));
    v = readIntLine(in, label);
    m.NPTS = (v > 127 && v < 513) ? v : 128;
    if (m.NPTS != v) replaced("number of points", v, "outside 128 to 512", "128");
    v = readIntLine(in, label);
    m.IHARM = (v == 2) ? 1 : 0;
    if (v != 1 && v != 2) replaced("harmonic", v, "neither 1 nor 2", "1 (first derivative)");
    readFree(in, {tgt(label), tgt(m.NSPEC)});
    if (m.NSPEC > MAXSPEC) {
        std::int32_t n = m.NSPEC;
        m.NSPEC = 0;
        in.fail("number of species is " + std::to_string(n) + "; at most " +
                std::to_string(MAXSPEC) + " are allowed");
    }

    for (int s = 1; s <= m.NSPEC; ++s) {
        const std::string tag = speciesTag(s);
        skipLine(in);
        readFree(in, {tgt(label), tgt(m.ITHETA(s))});
        if (m.ITHETA(s) < 0 || m.ITHETA(s) > 4)
            replaced(tag + "theta code", m.ITHETA(s), "outside 0 to 4", "code 0 (10 theta points)");
        readFree(in, {tgt(label), tgt(m.NPHI(s))});
        readFree(in, {tgt(label), tgt(m.ILSHAPE(s))});
        if (m.ILSHAPE(s) != 0 && m.ILSHAPE(s) != 1)
            replaced(tag + "line shape", m.ILSHAPE(s), "neither 0 nor 1",
                     m.ILSHAPE(s) > 0 ? "1 (Lorentzian)" : "0 (Gaussian)");
        readFree(in, {tgt(label), tgt(m.NNUC(s))});
        if (m.NNUC(s) > MAXNUC) {
            std::int32_t n = m.NNUC(s);
            m.NNUC(s) = 0;
            in.fail("species " + std::to_string(s) + " has " + std::to_string(n) +
                    " nuclei; at most " + std::to_string(MAXNUC) + " are allowed");
        }
        if (m.NNUC(s) < 0) replaced(tag + "number of nuclei", m.NNUC(s), "below 0", "0");
        readFree(in, {tgt(label), tgt(m.X(s, 1)), tgt(m.IFIT(s, 1))});
        checkFlags(m, s, 1, 1, in, w);
        readFree(in, {tgt(label), tgt(m.X(s, 2)), tgt(m.IFIT(s, 2)), tgt(m.X(s, 3)), tgt(m.IFIT(s, 3))});
        checkFlags(m, s, 2, 3, in, w);
        readFree(in, {tgt(label), tgt(m.X(s, 4)), tgt(m.IFIT(s, 4)), tgt(m.X(s, 5)), tgt(m.IFIT(s, 5)),
                      tgt(m.X(s, 6)), tgt(m.IFIT(s, 6))});
        checkFlags(m, s, 4, 6, in, w);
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
            if (m.ISPIN2(s, n) != 2.0 * spin)
                warnAt(w, in, tag + "nucleus " + std::to_string(n) + ": spin " + shortNumber(spin) +
                             " is not a multiple of 1/2; " + shortNumber(0.5 * m.ISPIN2(s, n)) + " is used");
            checkFlags(m, s, c, c + 3, in, w);
        }
    }
    checkSweep(m, in, sweepLine, w);
}

}  // namespace pf
