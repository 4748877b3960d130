// Resampling onto a parameter file's grid.  A grid point with two or more of
// the file's points within half a grid step of it averages them, so a file
// measured more finely than the grid gives up its noise as it gives up its
// points (the mean of m points has 1/m of one point's noise variance); a grid
// point with fewer takes the straight line between its two neighbours, the
// one thing a coarser file can give.  The half-open window [h - d/2, h + d/2)
// counts each file point for exactly one of two neighbouring grid points.
//
// The average is the least-squares line through the window's points, read at
// the grid point: their mean y plus their slope times (h - mean x).  When the
// points lie evenly about h (a uniform file, a window inside the range) that
// is their plain mean; when they do not (the ends of the measured range, a
// measured uneven axis, a window of two points) the plain mean would belong
// to the field mean x instead of h, and a line would come out shifted.
//
// The grid itself is a parameter file's field axis, computed as the simulation
// computes it, and its points are rounded to single precision as the
// simulation's are.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/import.hpp"
#include "model/readpar.hpp"
#include "textio/errors.hpp"

namespace powderfit {

std::vector<double> resample(const Spectrum& s, const Grid& g, const std::string& file, Resampling* how) {
    const auto& x = s.field;
    const auto& y = s.intensity;
    if (x.empty()) throw ImportError(file + ": no points");
    // A negative sweep gives a falling grid, so its ends are found over all
    // points, not taken at the first and last.
    const std::vector<double> h = gridPoints(g);
    if (how) *how = Resampling{};
    if (h.empty()) return {};
    const auto [lo, hi] = std::minmax_element(h.begin(), h.end());
    if (!(*lo >= x.front() && *hi <= x.back())) {
        // Three decimals, or as many as it takes to show the ends that differ.
        const auto text = [](double v, int decimals) {
            std::string t(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.*f", decimals, v)), '\0');
            std::snprintf(t.data(), t.size() + 1, "%.*f", decimals, v);
            return t;
        };
        int d = 3;
        const auto hidden = [&](bool out, double a, double b) { return out && text(a, d) == text(b, d); };
        while (d < 20 && (hidden(*lo < x.front(), *lo, x.front()) || hidden(*hi > x.back(), *hi, x.back()))) ++d;
        throw ImportError(file + ": the grid " + text(*lo, d) + " .. " + text(*hi, d) +
                          " G reaches outside the measured range " + text(x.front(), d) + " .. " + text(x.back(), d) +
                          " G");
    }
    const double half = 0.5 * std::fabs(g.step);
    std::vector<double> out;
    out.reserve(h.size());
    for (const double hp : h) {
        const auto first = std::lower_bound(x.begin(), x.end(), hp - half);
        const auto last = std::lower_bound(first, x.end(), hp + half);
        const std::size_t m = static_cast<std::size_t>(last - first);
        if (m >= 2) {
            const std::size_t a = static_cast<std::size_t>(first - x.begin()), b = a + m;
            double mx = 0, my = 0;
            for (std::size_t k = a; k < b; ++k) {
                mx += x[k];
                my += y[k];
            }
            mx /= static_cast<double>(m);
            my /= static_cast<double>(m);
            double sxx = 0, sxy = 0;
            for (std::size_t k = a; k < b; ++k) {
                sxx += (x[k] - mx) * (x[k] - mx);
                sxy += (x[k] - mx) * (y[k] - my);
            }
            out.push_back(sxx > 0 ? my + sxy / sxx * (hp - mx) : my);
            if (how) {
                how->fewest = how->averaged == 0 ? m : std::min(how->fewest, m);
                how->most = std::max(how->most, m);
                ++how->averaged;
            }
            continue;
        }
        if (how) ++how->interpolated;
        auto it = std::lower_bound(x.begin(), x.end(), hp);
        std::size_t j = static_cast<std::size_t>(it - x.begin());
        if (x[j] == hp) {
            out.push_back(y[j]);
            continue;
        }
        const double t = (hp - x[j - 1]) / (x[j] - x[j - 1]);
        out.push_back(y[j - 1] + t * (y[j] - y[j - 1]));
    }
    return out;
}

std::string describe(const Resampling& r) {
    const auto range = [&] {
        return r.fewest == r.most ? std::to_string(r.most) : std::to_string(r.fewest) + " to " + std::to_string(r.most);
    };
    if (r.averaged == 0) return "interpolated linearly (the file's points lie farther apart than the grid's)";
    if (r.interpolated == 0)
        return "averaged: each grid value from the file's " + range() + " points within half a grid step (their mean, on their own slope)";
    return "averaged at " + std::to_string(r.averaged) + " grid points (from " + range() +
           " file points within half a grid step), interpolated linearly at " + std::to_string(r.interpolated) +
           " where the file holds fewer than 2";
}

Grid gridFromParfile(const std::string& parfile, Warnings* warnings) {
    pf::Model m;
    const std::string problem = pf::nameProblem(parfile, "--grid parameter file name");
    if (!problem.empty()) throw ImportError(problem);
    m.PARFILE = pf::blankName(parfile);
    try {
        pf::READPAR(m, warnings);
    } catch (const FileError& e) {
        throw ImportError(e.what(), e.kind());
    }
    return pf::imp::gridOf(m);
}

std::vector<double> gridPoints(const Grid& g) {
    std::vector<double> h;
    for (int i = 0; i < g.n; ++i) h.push_back(static_cast<float>(g.start + i * g.step));
    return h;
}

}  // namespace powderfit

namespace pf::imp {

Grid gridOf(const Model& m) {
    Grid g;
    g.n = m.NPTS;
    const FieldAxis axis = fieldAxis(m.HCENT, m.HSWEEP, m.NPTS);  // the simulation's own
    g.start = axis.start;
    g.step = axis.step;
    g.freqGHz = m.FREQ;
    return g;
}

}  // namespace pf::imp
