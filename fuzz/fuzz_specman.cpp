// The SpecMan reader: the .exp text and the .d01 data from one input (see
// pair.hpp), read with every option (every_option.hpp).
#include "convert/vendors.hpp"
#include "every_option.hpp"
#include "pair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto files = splitPair(data, size);  // the .exp, then the .d01
    readWithEveryOption([&](const pf::imp::ImportOptions& o) {
        return pf::imp::specmanFromBytes(files.second, files.first, "fuzz.d01", "fuzz.exp", o);
    });
    return 0;
}
