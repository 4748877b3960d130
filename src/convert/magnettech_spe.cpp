// Magnettech .spe files: int16 values, then a 64-byte trailer.  Trailer
// numbers are pairs of int16, a whole part and a fraction in hundredths (the
// old encoding) or thousandths (the new one): the centre field at byte 0, the
// sweep width at byte 4, both in gauss.  Byte 60 holds flags: bit 0 a stored
// microwave frequency, bit 1 the new encoding, bit 2 a stored temperature.
// The frequency is then bytes 61 to 63, a big-endian count of kHz.  Data of
// the old encoding carry an offset that the trailer does not give, so such
// files are refused rather than read with a wrong baseline.
#include <string>

#include "convert/common.hpp"
#include "convert/vendors.hpp"

namespace pf::imp {

using namespace detail;

Spectrum magnettechSpeFromBytes(const std::string& data, const std::string& name, const ImportOptions& o) {
    refuseEmpty(data, name, false);
    if (data.size() < 64 + 2 * 2 || data.size() % 2)
        throw ImportError(name + ": holds " + std::to_string(data.size()) +
                          " bytes: not int16 values and the 64-byte trailer of a Magnettech .spe file");
    const std::size_t n = (data.size() - 64) / 2;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned char* trailer = p + 2 * n;
    const unsigned flags = trailer[60];
    if (!(flags & 2))
        throw ImportError(name + ": a Magnettech .spe file of the old number encoding (byte 60 of the trailer): its data carry an "
                          "offset this reader does not know; export the spectrum as text instead");
    if (o.slice > 1) throw ImportError(name + ": --slice " + std::to_string(o.slice) + " asked for, but the file holds one spectrum");
    if (o.channel != 1) throw ImportError(name + ": --channel " + std::to_string(o.channel) + ": the file holds one channel");
    const auto number = [&](std::size_t at) {
        return decodeNumber(trailer + at, 'S', false) + decodeNumber(trailer + at + 2, 'S', false) / 1000.0;
    };
    const double centre = number(0), width = number(4);
    if (!(width > 0)) throw ImportError(name + ": the sweep width (trailer byte 4) is not positive");
    Spectrum s;
    s.unit = "G";
    s.format = "Magnettech .spe (int16, new encoding)";
    for (std::size_t i = 0; i < n; ++i) {
        s.intensity.push_back(decodeNumber(p + 2 * i, 'S', false));
        s.field.push_back(centre - width / 2.0 + width * static_cast<double>(i) / static_cast<double>(n - 1));
    }
    if (flags & 1) {
        const double khz = static_cast<double>((static_cast<unsigned long>(trailer[61]) << 16) |
                                               (static_cast<unsigned long>(trailer[62]) << 8) | trailer[63]);
        if (khz >= 1.0e5) s.freqGHz = khz / 1.0e6;
    }
    return s;
}

}  // namespace pf::imp
