// The text-column reader, with the default columns and with columns 2 and 3.
#include <cstddef>
#include <cstdint>
#include <string>

#include "spectrum_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (auto [x, y] : {std::pair{1, 2}, std::pair{3, 2}}) {
        try {
            checkSpectrum(pf::imp::textFromBytes(text, "fuzz.txt", x, y));
        } catch (const pf::imp::ImportError&) {
        }
    }
    return 0;
}
