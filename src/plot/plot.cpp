/*
 * Reads powderfit simulation files, whose rows hold field, simulated or field, measured,
 * simulated, into SimData and draws them as an SVG figure. readSimFile loads the file and hands
 * its text to parseSimFile, which checks every row. plotSvg fixes one field range with plotRange
 * and shares it across a main panel and, with measured data, a difference panel. Each panel picks
 * its own y range with plotRange, its ticks with niceTicks and its label precision with label, and
 * every shape goes to one svg::Doc whose str() is the result.
 */
#include "plot/plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "plot/svg.hpp"
#include "textio/fileio.hpp"

namespace pf::plot {

namespace {

// Leading and trailing spaces are allowed, and any other leftover character fails. " 3.5 " parses,
// while "3.5x", an all-space field and "inf" (which strtod accepts) are rejected.
bool parseField(const std::string& s, double& v) {
    std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str() + b, &end);
    while (*end == ' ') ++end;
    return end != s.c_str() + b && *end == '\0' && std::isfinite(v);
}

std::string label(double v, double step) {
    char b[32];
    // Decimals follow the tick step, so ticks 0.05 apart get ceil(1.30) = 2 decimals, with a cap
    // of 6. Steps of 1 or more get none.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    std::snprintf(b, sizeof b, "%.*f", std::min(decimals, 6), v);
    return b;
}

}  // namespace

// The first data row fixes the column count, and every later row must match it. Blank rows and a
// trailing CR are ignored.
SimData parseSimFile(const std::string& text, const std::string& path) {
    std::istringstream in(text);
    SimData d;
    std::string line;
    int lineNo = 0;
    int columns = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(' ') == std::string::npos) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, ',')) f.push_back(part);
        if (f.size() != 2 && f.size() != 3)
            throw PlotError(path + ", line " + std::to_string(lineNo) + ": expected 2 or 3 comma-separated values");
        if (columns == 0) columns = static_cast<int>(f.size());
        if (static_cast<int>(f.size()) != columns)
            throw PlotError(path + ", line " + std::to_string(lineNo) + ": the number of columns changes");
        double v[3];
        // This check comes after the column checks, so a starred row with the wrong shape still
        // throws. It is then counted and left out rather than parsed.
        if (f[0].find('*') != std::string::npos) {  // a field too wide for its 8 columns
            ++d.skipped;
            continue;
        }
        for (std::size_t i = 0; i < f.size(); ++i)
            if (!parseField(f[i], v[i]))
                throw PlotError(path + ", line " + std::to_string(lineNo) + ": value " + std::to_string(i + 1) + " is not a number");
        d.field.push_back(v[0]);
        if (columns == 3) {
            d.measured.push_back(v[1]);
            d.simulated.push_back(v[2]);
        } else {
            d.simulated.push_back(v[1]);
        }
    }
    // An empty file or one whose rows were all skipped ends here too.
    if (d.field.size() < 2) throw PlotError(path + ": fewer than two points to plot");
    d.hasMeasured = columns == 3;
    return d;
}

// A value range made plottable: a single value is widened about itself (by a
// millionth of its size, at least 1, so that the ends differ in double); a
// range too wide for double arithmetic is refused.
void plotRange(double& lo, double& hi, const std::string& file) {
    // The negated test also catches NaN. Equal ends 5000 and 5000 become 4999 and 5001, and 0 and
    // 0 become -1 and 1.
    if (!(hi > lo)) {
        const double h = std::max(1.0, std::fabs(lo) * 1e-6);
        lo -= h;
        hi += h;
    }
    // The span and one span past either end must stay finite, because the panels pad by 5% and px
    // and py divide by the span.
    if (!std::isfinite(hi - lo) || !std::isfinite(hi + (hi - lo)) || !std::isfinite(lo - (hi - lo)))
        throw PlotError(file + ": values too large to plot");
}

// The raw step (span over target) is raised to 1, 2, 2.5, 5 or 10 times its power of ten. With
// 3300..3500 and target 8, raw 25 gives step 25 and ticks 3300, 3325, ..., 3500. The 1e-9 slack
// keeps end ticks that rounding puts a hair past a multiple.
std::vector<double> niceTicks(double lo, double hi, int target) {
    std::vector<double> t;
    if (!(hi > lo)) {
        t.push_back(lo);
        return t;
    }
    const double raw = (hi - lo) / target;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    const double first = std::ceil(lo / step - 1e-9), last = std::floor(hi / step + 1e-9);
    // Past 2^52 tick numbers are no longer whole numbers one apart: a range
    // that narrow for its magnitude gets its two ends as its ticks.
    if (!(last >= first) || std::fabs(first) > 0x1p52 || std::fabs(last) > 0x1p52) return {lo, hi};
    for (double k = first; k <= last; ++k) {
        const double v = k * step;
        // This snaps the residue of k * step near zero to an exact 0, so the label is not "-0" or
        // a tiny number.
        t.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    }
    return t;
}

}  // namespace pf::plot

namespace powderfit {

using namespace pf::plot;
namespace svg = pf::svg;

SimData readSimFile(const std::string& path) {
    std::string text;
    if (pf::ReadFailure f = pf::readWholeFile(path, text)) throw PlotError(path + ": " + f.step() + ": " + f.reason());
    return parseSimFile(text, path);
}

// The layout is in user units, 900 wide. The height is 70 + 380 + 60 = 510, plus 40 + 150 = 700 in
// all with a difference panel.
std::string plotSvg(const SimData& d, const std::string& title) {
    const double W = 900, left = 80, right = 30, top = 70;
    const double mainH = 380, gap = 40, diffH = d.hasMeasured ? 150 : 0;
    const double bottom = 60;
    const double H = top + mainH + (d.hasMeasured ? gap + diffH : 0) + bottom;
    const double plotW = W - left - right;
    svg::Doc doc(W, H);
    double xlo = *std::min_element(d.field.begin(), d.field.end());
    double xhi = *std::max_element(d.field.begin(), d.field.end());
    plotRange(xlo, xhi, title);
    auto px = [&](double x) { return left + (x - xlo) / (xhi - xlo) * plotW; };

    auto panel = [&](double ptop, double ph, const std::vector<std::vector<double>>& traces,
                     const std::vector<const char*>& colours, const char* ylabel, bool xlabels) {
        // The range starts from 0, so zero always lies within the y axis.
        double lo = 0, hi = 0;
        for (const auto& tr : traces)
            for (double v : tr) lo = std::min(lo, v), hi = std::max(hi, v);
        plotRange(lo, hi, title);
        const double pad = (hi - lo) * 0.05;
        lo -= pad;
        hi += pad;
        // SVG y grows downward, so hi maps to the panel's top edge.
        auto py = [&](double y) { return ptop + (hi - y) / (hi - lo) * ph; };
        doc.rect(left, ptop, plotW, ph, "black", "none");
        const auto yt = niceTicks(lo, hi, 5);
        // The step sets the label precision, and 1 stands in when niceTicks returns a single
        // value.
        const double ystep = yt.size() > 1 ? yt[1] - yt[0] : 1;
        for (double v : yt) {
            doc.line(left - 5, py(v), left, py(v), "black");
            doc.line(left, py(v), left + plotW, py(v), "#dddddd", 0.5);
            doc.text(left - 8, py(v) + 4, label(v, ystep), "end", 11);
        }
        const auto xt = niceTicks(xlo, xhi, 8);
        const double xstep = xt.size() > 1 ? xt[1] - xt[0] : 1;
        for (double v : xt) {
            doc.line(px(v), ptop + ph, px(v), ptop + ph + 5, "black");
            if (xlabels) doc.text(px(v), ptop + ph + 18, label(v, xstep), "middle", 11);
        }
        if (lo < 0 && hi > 0) doc.line(left, py(0), left + plotW, py(0), "#999999", 0.7, "4,3");
        doc.text(left - 55, ptop + ph / 2, ylabel, "middle", 12, -90);
        for (std::size_t t = 0; t < traces.size(); ++t) {
            std::vector<double> xs, ys;
            for (std::size_t i = 0; i < traces[t].size(); ++i) {
                // Each trace is indexed along d.field, which parseSimFile fills to the same length
                // as each trace.
                xs.push_back(px(d.field[i]));
                ys.push_back(py(traces[t][i]));
            }
            doc.polyline(xs, ys, colours[t]);
        }
    };

    doc.text(W / 2, 26, title, "middle", 15);
    if (d.hasMeasured) {
        panel(top, mainH, {d.measured, d.simulated}, {"#1f4fbf", "#d62728"}, "Intensity", false);
        std::vector<double> diff;
        for (std::size_t i = 0; i < d.field.size(); ++i) diff.push_back(d.measured[i] - d.simulated[i]);
        panel(top + mainH + gap, diffH, {diff}, {"#444444"}, "Difference", true);
    } else {
        panel(top, mainH, {d.simulated}, {"#d62728"}, "Intensity", true);
    }
    doc.text(left + plotW / 2, H - 18, "Magnetic field (G)", "middle", 13);
    // Legend: one row between the title and the plot, ending at the plot's
    // right edge, so it never hides part of a trace.
    const double ly = top - 14;
    // The simulated entry starts 110 units left of the plot's right edge, and the measured entry
    // sits 120 units further left.
    double lx = left + plotW - 110;
    doc.line(lx, ly - 4, lx + 30, ly - 4, "#d62728", 2);
    doc.text(lx + 38, ly, "simulated", "start", 12);
    if (d.hasMeasured) {
        lx -= 120;
        doc.line(lx, ly - 4, lx + 30, ly - 4, "#1f4fbf", 2);
        doc.text(lx + 38, ly, "measured", "start", 12);
    }
    return doc.str();
}

}  // namespace powderfit
