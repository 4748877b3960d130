#pragma once
// Nuclear data for model files: spin, nuclear g factor and natural abundance
// of every isotope in data/isotopes.csv (its notice is data/README.md), built
// into the library as text and parsed once on first use.
//
// An isotope key is the mass number and the element symbol ("14N", "63Cu");
// the symbol alone ("Cu") names the element's natural mixture: each of its
// magnetic isotopes with its abundance, its couplings scaled by the ratio of
// its nuclear g factor to that of the most abundant magnetic isotope (the
// one whose A the user gives), and the nonmagnetic rest left to the engine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"

namespace pf::mf {

extern const char* const kIsotopesCsv;  // the table's text

struct IsotopeData {
    int protons = 0, nucleons = 0;
    std::string symbol;
    double spin = 0, gn = 0, abundance = 0;  // abundance as a fraction 0..1
};

// The isotope of a key such as "14N"; null when the table has none.
const IsotopeData* findIsotope(std::string_view key);

// The isotopes a nucleus may be, as the engine takes them: one entry of
// abundance 1 for an isotope key, the magnetic isotopes of an element for a
// symbol.  Empty, with `why` set, for a key that names neither or an element
// without a magnetic isotope.
std::vector<engine::Isotope> isotopesOf(std::string_view key, std::string& why);

}  // namespace pf::mf
