#pragma once
// The nuclei of a species expanded into the lines of its spectrum: every
// isotopologue above 0.01 % abundance, and in each the projections that fix
// one line's position.
//
// The one idea: equivalent nuclei that enter at first order only shift a line
// by (their total projection M) x (their coupling), so a group of `count`
// nuclei of one isotope is one distribution of M (the multiplicity of each
// total, from repeated convolution of the 2I+1 single projections) rather
// than (2I+1)^count lines.  The first three magnetic nuclei of an axial
// species (in file order, `count` expanded, each isotopologue's nuclei of an
// entry in the order of the isotope list) carry second-order terms that
// depend on their own projection, so they stay single "slots".
#include <cstddef>
#include <vector>

#include "engine/engine.hpp"

namespace pf::engine {

// The tables are flat: an isotopologue, a group and a line hold offsets into
// shared arrays rather than arrays of their own, so that an Expansion refilled
// for a problem of the same size (or a smaller one) keeps its storage and
// allocates nothing.

// A nucleus with its own projection (second order, axial species only).
struct Slot {
    int entry = 0;       // index of the species' nucleus entry it belongs to
    double spin = 0.5;
    double scale = 1.0;  // isotope factor on A and A_strain
};

// Equivalent nuclei of one isotope in one entry that enter at first order:
// their distinct totals and probabilities are `count` values of
// Expansion::groupM and groupProbability from `start`.
struct Group {
    int entry = 0;
    double scale = 1.0;
    int start = 0, count = 0;
};

// Its slots and groups: `slotCount` of Expansion::slots from `slotStart`,
// `groupCount` of Expansion::groups from `groupStart`.
struct Isotopologue {
    double abundance = 1.0;
    int slotStart = 0, slotCount = 0, groupStart = 0, groupCount = 0;
};

// One line of an isotopologue: its probability (abundance times the
// projections' probabilities).  Its isotopologue's slotCount projections (one
// per slot) are in Expansion::slotM from `slotStart`, its groupCount indices
// into each group's distribution in Expansion::groupIndex from `groupStart`.
struct LineDef {
    int isotopologue = 0;
    double probability = 0;
    int slotStart = 0, groupStart = 0;
};

struct Expansion {
    std::vector<Isotopologue> isotopologues;
    std::vector<Slot> slots;
    std::vector<Group> groups;
    std::vector<double> groupM, groupProbability;
    std::vector<LineDef> lines;
    std::vector<double> slotM;
    std::vector<int> groupIndex;
    // Per line and entry (line l, entry e at l * entries + e): the sum of
    // M x scale (the factor of that entry's A_strain) and the entry's total M
    // (for lw_m).
    size_t entries = 0;
    std::vector<double> entryScaledM, entryM;

    // expandNuclei's working storage, kept with the tables.
    struct Scratch {
        std::vector<int> n, compN;       // one composition's counts; all compositions' counts
        std::vector<size_t> compOffset;  // per composition, into compN
        std::vector<size_t> compStart;   // per entry, its first composition (and one past the last)
        std::vector<double> compProbability, dist, next, lineSlotM;
        std::vector<size_t> pick;        // the composition chosen per entry
        std::vector<int> lineGroupIndex;
    } scratch;

    // The entries of storage held (for a limit on what is kept from call to call).
    size_t capacity() const;
};

// Isotopologues below this abundance are left out.
constexpr double kMinAbundance = 1e-4;

// The most lines one species may expand to: beyond it the lines would not
// fit in memory nor be simulated in reasonable time (distinct nuclei multiply
// the lines; equivalent ones given as `count` do not).
constexpr double kMaxLines = 250000;

// How many lines expandNuclei gives (as a double: it may be astronomic).
double lineCount(const std::vector<Nucleus>& nuclei, int secondOrderSlots);

// Fills `ex` (whatever it held before) with the expansion of these nuclei,
// reusing its storage.
// REQUIRES: every spin a non-negative multiple of 1/2, count >= 1.
// `secondOrderSlots`: how many nuclei may be slots (3 for an axial species, else 0).
void expandNuclei(const std::vector<Nucleus>& nuclei, int secondOrderSlots, Expansion& ex);

}  // namespace pf::engine
