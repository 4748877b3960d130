// The plot program's reader of simulation files.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plot/plot.hpp"

// A PlotError is the parser's refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const pf::plot::SimData d =
            pf::plot::parseSimFile(std::string(reinterpret_cast<const char*>(data), size), "fuzz.txt");
        // An accepted parse needs two or more field points, a simulated value per point, measured
        // values per point only when hasMeasured is set, and finite values throughout.
        if (d.field.size() < 2 || d.simulated.size() != d.field.size() ||
            d.measured.size() != (d.hasMeasured ? d.field.size() : 0))
            __builtin_trap();
        for (const auto* v : {&d.field, &d.simulated, &d.measured})
            for (double x : *v)
                if (!std::isfinite(x)) __builtin_trap();
    } catch (const pf::plot::PlotError&) {
    }
    return 0;
}
