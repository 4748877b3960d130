// The ESP reader: parameter text and data from one input (see pair.hpp).
#include "pair.hpp"
#include "spectrum_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [par, spc] = splitPair(data, size);
    try {
        checkSpectrum(pf::imp::espFromBytes(par, spc, "fuzz.par", "fuzz.spc"));
    } catch (const pf::imp::ImportError&) {
    }
    return 0;
}
