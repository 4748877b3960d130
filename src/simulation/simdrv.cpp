/*
 * Simulates species ICALC, or every species when ICALC is 0, storing each spectrum in YSPEC and
 * clearing YSIM after it. It then sums the stored spectra into YSIM and scales the sum so that its
 * largest magnitude is 400.
 */
#include "simulation/simdrv.hpp"

#include <cmath>

#include "report/errstop.hpp"

namespace pf {

void SIMDRV(Model& m, int ICALC, int NPTS, int NSPEC, SimWork& w) {
    if (!simulateScaled(m, ICALC, NPTS, NSPEC, w)) ERRSTOP("YMAX = 0     NO SPECTRUM");
}

bool simulateScaled(Model& m, int ICALC, int NPTS, int NSPEC, SimWork& w) {
    if (ICALC > NSPEC || ICALC < 0) ERRSTOP("ICALC OUT OF RANGE");
    const int first = ICALC == 0 ? 1 : ICALC;
    const int last = ICALC == 0 ? NSPEC : ICALC;
    for (int s = first; s <= last; ++s) {
        POWDER(m, s, w);
        for (int i = 1; i <= NPTS; ++i) {
            m.YSPEC(s, i) = m.YSIM(i);
            m.YSIM(i) = 0;
        }
    }
    for (int i = 1; i <= NPTS; ++i) m.YSIM(i) = 0;  // the sum starts from zero
    float YMAX = 0;
    for (int i = 1; i <= NPTS; ++i) {
        // All NSPEC stored spectra are summed, so with ICALC > 0 the other species contribute the
        // spectra kept from earlier calls.
        for (int s = 1; s <= NSPEC; ++s)
            m.YSIM(i) = static_cast<float>(static_cast<double>(m.YSIM(i)) + m.YSPEC(s, i));
        if (std::fabs(m.YSIM(i)) > YMAX) YMAX = std::fabs(m.YSIM(i));
    }
    if (YMAX == 0) return false;
    const float scale = static_cast<float>(400.0 / YMAX);
    for (int i = 1; i <= NPTS; ++i) m.YSIM(i) = static_cast<float>(static_cast<double>(scale) * m.YSIM(i));
    return true;
}

}  // namespace pf
