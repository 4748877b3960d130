// The CIQTEK .epr reader: any bytes as the file (every_option.hpp).
#include <string>

#include "convert/vendors.hpp"
#include "every_option.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    readWithEveryOption([&](const pf::imp::ImportOptions& o) { return pf::imp::ciqtekFromBytes(bytes, "fuzz.epr", o); });
    return 0;
}
