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
#include <vector>

#include "engine/engine.hpp"

namespace pf::engine {

// A nucleus with its own projection (second order, axial species only).
struct Slot {
    int entry = 0;       // index of the species' nucleus entry it belongs to
    double spin = 0.5;
    double scale = 1.0;  // isotope factor on A and A_strain
};

// Equivalent nuclei of one isotope in one entry that enter at first order.
struct Group {
    int entry = 0;
    double scale = 1.0;
    std::vector<double> M, probability;  // the distinct totals and their probabilities
};

struct Isotopologue {
    double abundance = 1.0;
    std::vector<Slot> slots;
    std::vector<Group> groups;
};

// One line of an isotopologue: its probability (abundance times the
// projections' probabilities), the projection of each slot, the index into
// each group's distribution, and per entry the sum of M x scale (the factor
// of that entry's A_strain) and the entry's total M (for lw_m).
struct LineDef {
    int isotopologue = 0;
    double probability = 0;
    std::vector<double> slotM;
    std::vector<int> groupIndex;
    std::vector<double> entryScaledM, entryM;
};

struct Expansion {
    std::vector<Isotopologue> isotopologues;
    std::vector<LineDef> lines;
};

// Isotopologues below this abundance are left out.
constexpr double kMinAbundance = 1e-4;

// The most lines one species may expand to: beyond it the lines would not
// fit in memory nor be simulated in reasonable time (distinct nuclei multiply
// the lines; equivalent ones given as `count` do not).
constexpr double kMaxLines = 250000;

// How many lines expandNuclei gives (as a double: it may be astronomic).
double lineCount(const std::vector<Nucleus>& nuclei, int secondOrderSlots);

// REQUIRES: every spin a non-negative multiple of 1/2, count >= 1.
// `secondOrderSlots`: how many nuclei may be slots (3 for an axial species, else 0).
Expansion expandNuclei(const std::vector<Nucleus>& nuclei, int secondOrderSlots);

}  // namespace pf::engine
