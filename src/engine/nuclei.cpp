#include "engine/nuclei.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace pf::engine {

namespace {

int multiplicity(double spin) { return static_cast<int>(std::lround(2.0 * spin)) + 1; }

// Probabilities of the total projection of `count` nuclei of this spin:
// totals from -count*I to +count*I in steps of 1.
void totalProjection(double spin, int count, std::vector<double>& M, std::vector<double>& p) {
    const int nst = multiplicity(spin);
    std::vector<double> dist{1.0};
    for (int c = 0; c < count; ++c) {
        std::vector<double> next(dist.size() + nst - 1, 0.0);
        for (size_t i = 0; i < dist.size(); ++i)
            for (int m = 0; m < nst; ++m) next[i + m] += dist[i] / nst;
        dist.swap(next);
    }
    M.resize(dist.size());
    p = dist;
    for (size_t i = 0; i < dist.size(); ++i) M[i] = static_cast<double>(i) - count * spin;
}

// The ways `count` nuclei of one entry split over its isotopes (and the
// nonmagnetic rest), with their multinomial probabilities.
struct Composition {
    std::vector<int> n;  // per isotope; the rest is nonmagnetic
    double probability;
};

std::vector<Composition> compositions(const Nucleus& nuc) {
    const size_t k = nuc.isotopes.size();
    double rest = 1.0;
    for (const Isotope& iso : nuc.isotopes) rest -= iso.abundance;
    if (rest < 1e-12) rest = 0.0;
    std::vector<Composition> out;
    std::vector<int> n(k, 0);
    // log of factorials for the multinomial coefficient
    auto lfact = [](int v) { return std::lgamma(v + 1.0); };
    std::function<void(size_t, int)> walk = [&](size_t i, int left) {
        if (i == k) {
            double lp = lfact(nuc.count) - lfact(left);
            if (left > 0) {
                if (rest == 0.0) return;
                lp += left * std::log(rest);
            }
            for (size_t j = 0; j < k; ++j) {
                if (n[j] == 0) continue;
                if (nuc.isotopes[j].abundance <= 0) return;
                lp += n[j] * std::log(nuc.isotopes[j].abundance) - lfact(n[j]);
            }
            const double p = std::exp(lp);
            if (p >= kMinAbundance) out.push_back({n, p});
            return;
        }
        // The probability of the counts chosen so far (the `left` others any
        // of the remaining isotopes or nonmagnetic) bounds every completion:
        // below the threshold (with a margin for rounding) none is kept, and
        // a large count of a many-isotope element is not walked through.
        if (i > 0) {
            double remaining = 1.0, lp = lfact(nuc.count) - lfact(left);
            for (size_t j = 0; j < i; ++j) {
                remaining -= nuc.isotopes[j].abundance;
                if (n[j] > 0) lp += n[j] * std::log(nuc.isotopes[j].abundance) - lfact(n[j]);
            }
            if (left > 0) lp += left * std::log(std::max(remaining, 0.0) + 1e-12);
            if (std::exp(lp) < 0.5 * kMinAbundance) return;
        }
        for (int c = left; c >= 0; --c) {
            n[i] = c;
            walk(i + 1, left - c);
        }
        n[i] = 0;
    };
    walk(0, nuc.count);
    return out;
}

// Every product of one composition per entry above the threshold.
std::vector<Isotopologue> isotopologuesOf(const std::vector<Nucleus>& nuclei, int secondOrderSlots) {
    std::vector<Isotopologue> out;
    std::vector<std::vector<Composition>> comps;
    for (const Nucleus& nuc : nuclei) comps.push_back(compositions(nuc));

    std::vector<const Composition*> pick(nuclei.size());
    std::function<void(size_t, double)> walk = [&](size_t e, double p) {
        if (p < kMinAbundance) return;
        if (e == nuclei.size()) {
            Isotopologue iso;
            iso.abundance = p;
            int slotsLeft = secondOrderSlots;
            for (size_t i = 0; i < nuclei.size(); ++i) {
                for (size_t j = 0; j < nuclei[i].isotopes.size(); ++j) {
                    const Isotope& is = nuclei[i].isotopes[j];
                    int n = pick[i]->n[j];
                    if (n == 0 || multiplicity(is.spin) < 2) continue;
                    for (; n > 0 && slotsLeft > 0; --n, --slotsLeft)
                        iso.slots.push_back({static_cast<int>(i), is.spin, is.scale});
                    if (n == 0) continue;
                    Group g;
                    g.entry = static_cast<int>(i);
                    g.scale = is.scale;
                    totalProjection(is.spin, n, g.M, g.probability);
                    iso.groups.push_back(std::move(g));
                }
            }
            out.push_back(std::move(iso));
            return;
        }
        for (const Composition& c : comps[e]) {
            pick[e] = &c;
            walk(e + 1, p * c.probability);
        }
    };
    walk(0, 1.0);
    return out;
}

}  // namespace

double lineCount(const std::vector<Nucleus>& nuclei, int secondOrderSlots) {
    double total = 0;
    for (const Isotopologue& iso : isotopologuesOf(nuclei, secondOrderSlots)) {
        double lines = 1;
        for (const Slot& s : iso.slots) lines *= multiplicity(s.spin);
        for (const Group& g : iso.groups) lines *= static_cast<double>(g.M.size());
        total += lines;
    }
    return total;
}

Expansion expandNuclei(const std::vector<Nucleus>& nuclei, int secondOrderSlots) {
    Expansion ex;
    ex.isotopologues = isotopologuesOf(nuclei, secondOrderSlots);

    // The lines of each isotopologue: every slot projection times every group total.
    for (size_t k = 0; k < ex.isotopologues.size(); ++k) {
        const Isotopologue& iso = ex.isotopologues[k];
        LineDef line;
        line.isotopologue = static_cast<int>(k);
        line.slotM.resize(iso.slots.size());
        line.groupIndex.resize(iso.groups.size());
        std::function<void(size_t, double)> enumerate = [&](size_t d, double p) {
            if (d < iso.slots.size()) {
                const int nst = multiplicity(iso.slots[d].spin);
                for (int m = 0; m < nst; ++m) {
                    line.slotM[d] = m - iso.slots[d].spin;
                    enumerate(d + 1, p / nst);
                }
                return;
            }
            const size_t g = d - iso.slots.size();
            if (g < iso.groups.size()) {
                for (size_t i = 0; i < iso.groups[g].M.size(); ++i) {
                    line.groupIndex[g] = static_cast<int>(i);
                    enumerate(d + 1, p * iso.groups[g].probability[i]);
                }
                return;
            }
            line.probability = p;
            line.entryScaledM.assign(nuclei.size(), 0.0);
            line.entryM.assign(nuclei.size(), 0.0);
            for (size_t s = 0; s < iso.slots.size(); ++s) {
                line.entryScaledM[iso.slots[s].entry] += line.slotM[s] * iso.slots[s].scale;
                line.entryM[iso.slots[s].entry] += line.slotM[s];
            }
            for (size_t gi = 0; gi < iso.groups.size(); ++gi) {
                const Group& gr = iso.groups[gi];
                const double M = gr.M[line.groupIndex[gi]];
                line.entryScaledM[gr.entry] += M * gr.scale;
                line.entryM[gr.entry] += M;
            }
            ex.lines.push_back(line);
        };
        enumerate(0, iso.abundance);
    }
    return ex;
}

}  // namespace pf::engine
