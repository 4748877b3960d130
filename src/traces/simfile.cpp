#include "traces/simfile.hpp"

#include <cmath>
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

namespace {

// The widest value: a sign, the 39 integer digits of the largest float, the
// point and 3 decimals.
constexpr int kValueMax = 1 + 39 + 1 + 3;

// Writes v with 3 decimals in 8 columns, or in as many more as it needs: the 8
// columns hold -999.999 to 9999.999, and a Q-band field of 12000 G written
// there as asterisks would be lost.  A value that is not finite stays 8
// asterisks.  Returns the end of what was written.
char* putValue(char* at, float v) {
    int w = 8;
    putReal(at, w, 3, v);
    while (at[0] == '*' && std::isfinite(v) && w < kValueMax) putReal(at, ++w, 3, v);
    return at + w;
}

}  // namespace

void WRSIM(const Model& m, const std::string& SIMFILE, int NPTS, int ILOAD, const float* measured) {
    OutFile out(SIMFILE);
    char rec[3 * kValueMax + 4];
    for (int k = 1; k <= NPTS; ++k) {
        char* at = putValue(rec, m.HFIELD(k));
        if (ILOAD == 1) {
            std::memcpy(at, ", ", 2);
            at = putValue(at + 2, measured ? measured[k - 1] : m.YEXP(k));
        }
        std::memcpy(at, ", ", 2);
        at = putValue(at + 2, m.YSIM(k));
        out.record(std::string_view(rec, static_cast<std::size_t>(at - rec)));
    }
    out.commit();
}

}  // namespace pf
