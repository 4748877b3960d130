// The BES3T reader: descriptor and data from one input (see pair.hpp).
#include "pair.hpp"
#include "spectrum_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [dsc, dta] = splitPair(data, size);
    try {
        checkSpectrum(pf::imp::bes3tFromBytes(dsc, dta, "fuzz.DSC", "fuzz.DTA"));
    } catch (const pf::imp::ImportError&) {
    }
    return 0;
}
