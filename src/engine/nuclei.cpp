#include "engine/nuclei.hpp"

#include <algorithm>
#include <cmath>

namespace pf::engine {

namespace {

int multiplicity(double spin) { return static_cast<int>(std::lround(2.0 * spin)) + 1; }

// Appends to M and p the probabilities of the total projection of `count`
// nuclei of this spin: totals from -count*I to +count*I in steps of 1.
void totalProjection(double spin, int count, Expansion::Scratch& s, std::vector<double>& M, std::vector<double>& p) {
    const int nst = multiplicity(spin);
    std::vector<double>& dist = s.dist;
    std::vector<double>& next = s.next;
    // Both at the final size from the start: they swap roles on every
    // nucleus, so either may end up the larger, and a later call is not to
    // grow the other one.
    const size_t final = static_cast<size_t>(count) * static_cast<size_t>(nst - 1) + 1;
    dist.reserve(final);
    next.reserve(final);
    dist.assign(1, 1.0);
    for (int c = 0; c < count; ++c) {
        next.assign(dist.size() + nst - 1, 0.0);
        for (size_t i = 0; i < dist.size(); ++i)
            for (int m = 0; m < nst; ++m) next[i + m] += dist[i] / nst;
        dist.swap(next);
    }
    for (size_t i = 0; i < dist.size(); ++i) {
        M.push_back(static_cast<double>(i) - count * spin);
        p.push_back(dist[i]);
    }
}

// Appends to the scratch's compositions the ways `count` nuclei of one entry
// split over its isotopes (and the nonmagnetic rest), with their multinomial
// probabilities: per composition its counts per isotope (the rest is
// nonmagnetic) in compN from compOffset.
void compositions(const Nucleus& nuc, Expansion::Scratch& s) {
    const size_t k = nuc.isotopes.size();
    double rest = 1.0;
    for (const Isotope& iso : nuc.isotopes) rest -= iso.abundance;
    if (rest < 1e-12) rest = 0.0;
    std::vector<int>& n = s.n;
    n.assign(k, 0);
    // log of factorials for the multinomial coefficient
    auto lfact = [](int v) { return std::lgamma(v + 1.0); };
    auto walk = [&](auto& self, size_t i, int left) -> void {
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
            if (p >= kMinAbundance) {
                s.compOffset.push_back(s.compN.size());
                s.compN.insert(s.compN.end(), n.begin(), n.end());
                s.compProbability.push_back(p);
            }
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
            self(self, i + 1, left - c);
        }
        n[i] = 0;
    };
    walk(walk, 0, nuc.count);
}

// Every product of one composition per entry above the threshold, with its
// slots and groups, into ex (the lines left empty).
void isotopologuesOf(const std::vector<Nucleus>& nuclei, int secondOrderSlots, Expansion& ex) {
    Expansion::Scratch& s = ex.scratch;
    ex.isotopologues.clear();
    ex.slots.clear();
    ex.groups.clear();
    ex.groupM.clear();
    ex.groupProbability.clear();
    s.compN.clear();
    s.compOffset.clear();
    s.compProbability.clear();
    s.compStart.clear();
    for (const Nucleus& nuc : nuclei) {
        s.compStart.push_back(s.compProbability.size());
        compositions(nuc, s);
    }
    s.compStart.push_back(s.compProbability.size());

    s.pick.assign(nuclei.size(), 0);
    auto walk = [&](auto& self, size_t e, double p) -> void {
        if (p < kMinAbundance) return;
        if (e == nuclei.size()) {
            Isotopologue iso;
            iso.abundance = p;
            iso.slotStart = static_cast<int>(ex.slots.size());
            iso.groupStart = static_cast<int>(ex.groups.size());
            int slotsLeft = secondOrderSlots;
            for (size_t i = 0; i < nuclei.size(); ++i) {
                for (size_t j = 0; j < nuclei[i].isotopes.size(); ++j) {
                    const Isotope& is = nuclei[i].isotopes[j];
                    int n = s.compN[s.compOffset[s.pick[i]] + j];
                    if (n == 0 || multiplicity(is.spin) < 2) continue;
                    for (; n > 0 && slotsLeft > 0; --n, --slotsLeft)
                        ex.slots.push_back({static_cast<int>(i), is.spin, is.scale});
                    if (n == 0) continue;
                    Group g;
                    g.entry = static_cast<int>(i);
                    g.scale = is.scale;
                    g.start = static_cast<int>(ex.groupM.size());
                    totalProjection(is.spin, n, s, ex.groupM, ex.groupProbability);
                    g.count = static_cast<int>(ex.groupM.size()) - g.start;
                    ex.groups.push_back(g);
                }
            }
            iso.slotCount = static_cast<int>(ex.slots.size()) - iso.slotStart;
            iso.groupCount = static_cast<int>(ex.groups.size()) - iso.groupStart;
            ex.isotopologues.push_back(iso);
            return;
        }
        for (size_t c = s.compStart[e]; c < s.compStart[e + 1]; ++c) {
            s.pick[e] = c;
            self(self, e + 1, p * s.compProbability[c]);
        }
    };
    walk(walk, 0, 1.0);
}

}  // namespace

size_t Expansion::capacity() const {
    return isotopologues.capacity() + slots.capacity() + groups.capacity() + groupM.capacity() +
           groupProbability.capacity() + lines.capacity() + slotM.capacity() + groupIndex.capacity() +
           entryScaledM.capacity() + entryM.capacity() + scratch.compN.capacity() + scratch.compOffset.capacity() +
           scratch.compProbability.capacity() + scratch.dist.capacity() + scratch.next.capacity();
}

double lineCount(const std::vector<Nucleus>& nuclei, int secondOrderSlots) {
    Expansion ex;
    isotopologuesOf(nuclei, secondOrderSlots, ex);
    double total = 0;
    for (const Isotopologue& iso : ex.isotopologues) {
        double lines = 1;
        for (int k = 0; k < iso.slotCount; ++k) lines *= multiplicity(ex.slots[iso.slotStart + k].spin);
        for (int k = 0; k < iso.groupCount; ++k) lines *= static_cast<double>(ex.groups[iso.groupStart + k].count);
        total += lines;
    }
    return total;
}

void expandNuclei(const std::vector<Nucleus>& nuclei, int secondOrderSlots, Expansion& ex) {
    isotopologuesOf(nuclei, secondOrderSlots, ex);
    Expansion::Scratch& s = ex.scratch;
    ex.lines.clear();
    ex.slotM.clear();
    ex.groupIndex.clear();
    ex.entryScaledM.clear();
    ex.entryM.clear();
    ex.entries = nuclei.size();

    // The lines of each isotopologue: every slot projection times every group total.
    for (size_t k = 0; k < ex.isotopologues.size(); ++k) {
        const Isotopologue& iso = ex.isotopologues[k];
        const Slot* slots = ex.slots.data() + iso.slotStart;
        const Group* groups = ex.groups.data() + iso.groupStart;
        const size_t nslots = static_cast<size_t>(iso.slotCount), ngroups = static_cast<size_t>(iso.groupCount);
        std::vector<double>& slotM = s.lineSlotM;
        std::vector<int>& groupIndex = s.lineGroupIndex;
        slotM.assign(nslots, 0.0);
        groupIndex.assign(ngroups, 0);
        auto enumerate = [&](auto& self, size_t d, double p) -> void {
            if (d < nslots) {
                const int nst = multiplicity(slots[d].spin);
                for (int m = 0; m < nst; ++m) {
                    slotM[d] = m - slots[d].spin;
                    self(self, d + 1, p / nst);
                }
                return;
            }
            const size_t g = d - nslots;
            if (g < ngroups) {
                for (int i = 0; i < groups[g].count; ++i) {
                    groupIndex[g] = i;
                    self(self, d + 1, p * ex.groupProbability[groups[g].start + i]);
                }
                return;
            }
            LineDef line;
            line.isotopologue = static_cast<int>(k);
            line.probability = p;
            line.slotStart = static_cast<int>(ex.slotM.size());
            line.groupStart = static_cast<int>(ex.groupIndex.size());
            ex.slotM.insert(ex.slotM.end(), slotM.begin(), slotM.end());
            ex.groupIndex.insert(ex.groupIndex.end(), groupIndex.begin(), groupIndex.end());
            const size_t base = ex.entryScaledM.size();
            ex.entryScaledM.resize(base + ex.entries, 0.0);
            ex.entryM.resize(base + ex.entries, 0.0);
            double* scaled = ex.entryScaledM.data() + base;
            double* total = ex.entryM.data() + base;
            for (size_t sl = 0; sl < nslots; ++sl) {
                scaled[slots[sl].entry] += slotM[sl] * slots[sl].scale;
                total[slots[sl].entry] += slotM[sl];
            }
            for (size_t gi = 0; gi < ngroups; ++gi) {
                const Group& gr = groups[gi];
                const double M = ex.groupM[gr.start + groupIndex[gi]];
                scaled[gr.entry] += M * gr.scale;
                total[gr.entry] += M;
            }
            ex.lines.push_back(line);
        };
        enumerate(enumerate, 0, iso.abundance);
    }
}

}  // namespace pf::engine
