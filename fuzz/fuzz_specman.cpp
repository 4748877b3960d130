// The SpecMan reader: the .exp text and the .d01 data from one input (see
// pair.hpp), with every slice and channel option a user can give.
#include <cstddef>
#include <cstdint>

#include "convert/vendors.hpp"
#include "pair.hpp"
#include "spectrum_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [exp, d01] = splitPair(data, size);
    for (int slice : {0, 2})
        for (int channel : {1, 2}) {
            pf::imp::ImportOptions o;
            o.slice = slice;
            o.channel = channel;
            try {
                checkSpectrum(pf::imp::specmanFromBytes(d01, exp, "fuzz.d01", "fuzz.exp", o));
            } catch (const pf::imp::ImportError&) {
            }
        }
    return 0;
}
