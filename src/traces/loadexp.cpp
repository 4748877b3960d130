#include "traces/loadexp.hpp"

#include <array>
#include <cmath>

#include "report/errstop.hpp"
#include "textio/freeformat.hpp"
#include "textio/records.hpp"

namespace pf {

using namespace lay;

namespace {

const std::string kRule = " " + std::string(50, '-');
const std::string kResample =
    "resample the spectrum onto the parameter file's field axis with powderfit-import IN OUT --grid PARFILE";

// The field of every point as the file gives it, and the line that gave it.
struct FileAxis {
    std::array<float, MAXPTS> field{};
    std::array<int, MAXPTS> line{};
    const char* how = "";  // how the fields were found, for the message
};

// Points are compared by number; warns at the first point whose field lies
// more than half a step from the simulation's, with the largest difference.
void compareAxis(const Model& m, const FileAxis& f, int n, const RecordFile& in, Warnings& w) {
    const FieldAxis sim = fieldAxis(m.HCENT, m.HSWEEP, m.NPTS);
    const double tolerance = 0.5 * std::fabs(static_cast<double>(sim.step));
    int first = 0, worst = 0;
    double largest = 0;
    for (int i = 1; i <= n && i <= m.NPTS; ++i) {
        const double d = std::fabs(static_cast<double>(f.field[i - 1]) - sim.at(i));
        if (!(d <= tolerance) && first == 0) first = i;
        if (!(d <= largest)) largest = d, worst = i;
    }
    if (first == 0) return;
    const double d = static_cast<double>(f.field[first - 1]) - sim.at(first);
    warnAtLine(w, in, f.line[first - 1],
             "the field of point " + std::to_string(first) + f.how + ", " + fieldText(f.field[first - 1]) + ", is " +
                 fieldText(std::fabs(d)) + (d > 0 ? " above" : " below") + " the simulation's " + fieldText(sim.at(first)) +
                 " (half a step is " + fieldText(tolerance) + "; the largest difference is " + fieldText(largest) +
                 ", at point " + std::to_string(worst) + "); points are compared by number, so " + kResample);
}

// A spectrum shorter than the simulation is compared with zeros beyond its
// end: a fit against it would be plainly wrong and is refused.
void compareCount(const Model& m, int n, const RecordFile& in, Warnings& w) {
    const std::string counts = in.name() + ": " + std::to_string(n) + " points, ";
    const std::string sim = "the simulation's " + std::to_string(m.NPTS);
    if (n > m.NPTS) {
        w.add(counts + "more than " + sim + "; points " + std::to_string(m.NPTS + 1) + " to " + std::to_string(n) +
              " are not used");
    } else if (n < m.NPTS && m.IOPT == 1) {
        w.add(counts + "fewer than " + sim + ": the fit is refused; " + kResample);
        ERRSTOP("Exp file has " + std::to_string(n) + " points, the simulation " + std::to_string(m.NPTS) + " !");
    } else if (n < m.NPTS) {
        w.add(counts + "fewer than " + sim + "; points " + std::to_string(n + 1) + " to " + std::to_string(m.NPTS) +
              " are compared with zeros; " + kResample);
    }
}

// Past the capacity: counts the remaining complete pairs for the message
// ("at least" when a later record cannot be read).
void tooManyPoints(RecordFile& in, int read, Warnings& w) {
    int total = read;
    std::string atLeast;
    try {
        float h = 0, y = 0;
        while (readFree(in, {tgt(h), tgt(y)}, true)) ++total;
    } catch (const TextError&) {
        atLeast = "at least ";
    }
    w.add(in.name() + ": " + atLeast + std::to_string(total) + " points; powderfit loads at most " +
          std::to_string(MAXPTS) + ": " + kResample);
    ERRSTOP("Error in exp file !");
}

}  // namespace

void LOADEXP(Model& m, Out& con, Warnings* warnings) { LOADEXP(m, con, warnings, m.EXPFILE); }

void LOADEXP(Model& m, Out& con, Warnings* warnings, std::string_view file) {
    con.record("");
    con.record(kRule);
    writeFixed(con, {skip(1), lit("Opening exp file  : "), A(34)}, {tv(m.EXPFILE)});

    RecordFile in = RecordFile::open(file);
    loadSpectrum(m, con, in, warnings);
}

void loadSpectrum(Model& m, Out& con, RecordFile& in, Warnings* warnings) {
    Warnings discarded;
    Warnings& w = warnings ? *warnings : discarded;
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
    FileAxis axis;
    if (hppc) {
        readFree(in, {tgt(width)});
        const int widthLine = in.line();
        readFree(in, {tgt(centre)});
        readFree(in, {tgt(N)});
        if (N < 128 || N > 512) ERRSTOP("Error in exp file !");
        for (int i = 1; i <= N; ++i) readFree(in, {tgt(m.YEXP(i))});
        // The file's axis by the program's own rule from its width, centre and count.
        const FieldAxis own = fieldAxis(centre, width, N);
        for (int i = 1; i <= N; ++i) axis.field[i - 1] = own.at(i), axis.line[i - 1] = widthLine;
        axis.how = " (by the file's scan width and field centre)";
    } else {
        in.rewind();
        float hfirst = 0, hlast = 0;
        if (readFree(in, {tgt(hfirst), tgt(m.YEXP(1))}, true)) N = 1;
        hlast = hfirst;
        axis.field[0] = hfirst;
        axis.line[0] = in.line();
        if (N == 1) {
            for (int k = 2;; ++k) {
                // Past the capacity a complete pair is an error: the spectrum
                // would not fit, and a cut spectrum would be compared silently.
                float spare = 0;
                float& y = k <= MAXPTS ? m.YEXP(k) : spare;
                if (!readFree(in, {tgt(hlast), tgt(y)}, true)) break;
                if (k > MAXPTS) tooManyPoints(in, k, w);
                N = k;
                axis.field[k - 1] = hlast;
                axis.line[k - 1] = in.line();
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

    // Without a parameter file's axis (a loader used on its own) there is nothing to compare.
    if (m.NPTS < 1) return;
    compareAxis(m, axis, N, in, w);
    compareCount(m, N, in, w);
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
