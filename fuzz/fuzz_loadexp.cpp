// The measured spectrum loader, both layouts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "report/errstop.hpp"
#include "traces/loadexp.hpp"
#include "textio/errors.hpp"

// Loads the input as one measured-spectrum text file; a TextError or an ErrStop is a refusal, and
// a load that returns must leave all MAXPTS measured points within 400 in magnitude.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = std::make_unique<pf::Model>();
    pf::RecordFile in("fuzz.txt", std::string(reinterpret_cast<const char*>(data), size));
    pf::StringOut con;
    try {
        pf::loadSpectrum(*m, con, in);
        // scaled to 400, up to single-precision rounding
        for (int i = 1; i <= pf::MAXPTS; ++i)
            if (std::fabs(m->YEXP(i)) > 400.0001f) __builtin_trap();
    } catch (const pf::TextError&) {
    } catch (const pf::ErrStop&) {
    }
    return 0;
}
