// The parameter file reader, then the console report of what it read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "report/report.hpp"
#include "model/readpar.hpp"
#include "textio/errors.hpp"

// Reads the input as a parameter file into a fresh model, then writes its console header; only a
// TextError is caught as a refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = std::make_unique<pf::Model>();
    pf::RecordFile in("fuzz.par", std::string(reinterpret_cast<const char*>(data), size));
    try {
        pf::readParameterRecords(*m, in);
        pf::StringOut out;
        // The fixed date keeps the report independent of the clock.
        pf::REPHDR(*m, m->PARFILE, m->SIMFILE, m->EXPFILE, m->PRTFILE, 1, out, pf::Date{2026, 12, 13});
    } catch (const pf::TextError&) {
    }
    return 0;
}
