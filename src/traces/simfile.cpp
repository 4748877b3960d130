#include "traces/simfile.hpp"

#include <cstring>

#include "textio/fixed.hpp"
#include "textio/outfile.hpp"

namespace pf {

float SPECERR(const Model& m, int NPTS) {
    double sum = 0;
    for (int i = 0; i < NPTS; ++i) {
        const double d = static_cast<double>(m.YSIM_[i]) - m.YEXP_[i];
        sum += d * d;
    }
    const float s = static_cast<float>(sum);
    return static_cast<float>(s / static_cast<double>(static_cast<float>(NPTS)));
}

void WRSIM(Model& m, const std::string& SIMFILE, int NPTS, int ILOAD) {
    OutFile out(SIMFILE);
    char rec[28];
    for (int k = 1; k <= NPTS; ++k) {
        putReal(rec, 8, 3, m.HFIELD(k));
        std::memcpy(rec + 8, ", ", 2);
        if (ILOAD == 1) {
            putReal(rec + 10, 8, 3, m.YEXP(k));
            std::memcpy(rec + 18, ", ", 2);
            putReal(rec + 20, 8, 3, m.YSIM(k));
            out.record(std::string_view(rec, 28));
        } else {
            putReal(rec + 10, 8, 3, m.YSIM(k));
            out.record(std::string_view(rec, 18));
        }
    }
    out.commit();
}

}  // namespace pf
