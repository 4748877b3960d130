// The Magnettech MS5000 XML reader: any bytes as the file, every slice and channel option
// a user can give; what it returns must hold a checked spectrum.
#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/vendors.hpp"
#include "spectrum_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (int slice : {0, 2})
        for (int channel : {1, 2}) {
            pf::imp::ImportOptions o;
            o.slice = slice;
            o.channel = channel;
            try {
                checkSpectrum(pf::imp::magnettechXmlFromBytes(bytes, "fuzz.xml", o));
            } catch (const pf::imp::ImportError&) {
            }
        }
    return 0;
}
