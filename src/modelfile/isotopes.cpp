/*
 * Parses the built-in isotope CSV text into a static list the first time table() is called, and
 * answers lookups against that list. findIsotope matches a key made of a mass number and a symbol.
 * isotopesOf turns a key into the engine's isotope entries: either one isotope of abundance 1, or
 * an element's magnetic isotopes, each with its couplings scaled to the most abundant of them.
 */
#include "modelfile/isotopes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace pf::mf {

namespace {

std::vector<IsotopeData> parseTable() {
    std::vector<IsotopeData> r;
    std::istringstream in(kIsotopesCsv);
    bool header = true;
    // Blank lines and lines starting with '#' are skipped everywhere. The first other line is the
    // header and is skipped as well.
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (header) {  // protons,nucleons,symbol,element,spin,g_n,abundance_percent,...
            header = false;
            continue;
        }
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
        // Rows with fewer than seven cells are dropped. atoi and strtod give 0 for a cell they
        // cannot parse. Abundance is converted from percent to a fraction.
        if (f.size() < 7) continue;
        IsotopeData d;
        d.protons = std::atoi(f[0].c_str());
        d.nucleons = std::atoi(f[1].c_str());
        d.symbol = f[2];
        d.spin = std::strtod(f[4].c_str(), nullptr);
        d.gn = std::strtod(f[5].c_str(), nullptr);
        d.abundance = std::strtod(f[6].c_str(), nullptr) / 100.0;
        r.push_back(d);
    }
    return r;
}

const std::vector<IsotopeData>& table() {
    // The function-local static is built once, on first call; since C++11 its initialisation is
    // safe even under concurrent first calls.
    static const std::vector<IsotopeData> t = parseTable();
    return t;
}

}  // namespace

const IsotopeData* findIsotope(std::string_view key) {
    for (const IsotopeData& d : table())
        if (key == std::to_string(d.nucleons) + d.symbol) return &d;
    return nullptr;
}

std::vector<engine::Isotope> isotopesOf(std::string_view key, std::string& why) {
    if (const IsotopeData* d = findIsotope(key)) return {engine::Isotope{d->spin, 1.0, 1.0}};
    std::vector<const IsotopeData*> magnetic;
    bool element = false;
    for (const IsotopeData& d : table()) {
        if (d.symbol != key) continue;
        element = true;
        if (d.spin > 0 && d.abundance > 0) magnetic.push_back(&d);
    }
    if (!element) {
        why = "unknown isotope \"" + std::string(key) + "\" (a mass number and a symbol such as \"14N\", or an element such as \"Cu\")";
        return {};
    }
    if (magnetic.empty()) {
        why = "the element \"" + std::string(key) + "\" has no magnetic isotope in nature";
        return {};
    }
    // The reference isotope, whose couplings the model gives: the most abundant magnetic one.
    const IsotopeData* ref = *std::max_element(magnetic.begin(), magnetic.end(),
                                               [](auto* a, auto* b) { return a->abundance < b->abundance; });
    std::vector<engine::Isotope> r;
    // Each coupling ratio is gn over the reference's gn, so the reference itself gets exactly 1.
    // For example, gn 1.5 against a reference gn of 1.2 gives 1.25.
    for (const IsotopeData* d : magnetic) r.push_back({d->spin, d->gn / ref->gn, d->abundance});
    return r;
}

}  // namespace pf::mf
