#pragma once
// The README's worked example through the library: the nitroxide on a
// sloping baseline with a masked standard line, and the options it is
// fitted with (no printout, a fixed clock).
#include <string>

#include "fitting/fittest.hpp"
#include "powderfit/model.hpp"

namespace pft {

inline powderfit::Model workedExample() {
    const std::string ex = POWDERFIT_EXAMPLES;
    powderfit::Model model = powderfit::Model::read(ex + "/nitroxide_baseline.par");
    model.importMeasured(ex + "/nitroxide_baseline.txt");
    return model;
}

inline powderfit::FitOptions workedExampleOptions() {
    powderfit::FitOptions fo;
    fo.clock = fixedClock(7);
    fo.writePrintout = false;
    fo.baseline = 1;
    fo.scale = pf::Scale::Lsq;
    fo.mask = {{3445.0, 3455.0}};
    return fo;
}

}  // namespace pft
