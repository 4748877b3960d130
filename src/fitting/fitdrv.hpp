#pragma once
#include <array>

#include "fitting/amoeba.hpp"
#include "fitting/clock.hpp"
#include "fitting/mapping.hpp"
#include "simulation/powder.hpp"
#include "textio/fixed.hpp"

namespace pf {

// Working storage of the fit, built once for the run.
struct FitWork {
    PackedVec XSTART{}, XBASE{}, XFIT{};
    Simplex SIMPLX{};
    VertVals YVERT{};
    AmoebaWork amoeba;
    std::array<float, 11> RCALC{}, RERR{};
    SimWork sim;
};

// The objective: unpack, simulate all species, spectral error; counts the
// evaluations in NCALC and logs every tenth to the console.
class FitFun : public Objective {
public:
    FitFun(Model& m, SimWork& w, Out& con) : m_(m), w_(w), con_(con) {}
    float operator()(const float* vec) override;

private:
    Model& m_;
    SimWork& w_;
    Out& con_;
};
float FITFUN(Model& m, SimWork& w, Out& con, const float* vec);

// The fit settings block.
void FITHDR(int NPAR, int MAXIT, int NRESTART, float FTOL, Out& out);

// Runs the fit with restarts, writes the printout file and leaves the best
// parameters in X.
void FITDRV(Model& m, FitWork& w, Out& con, const FitClock& clock);

}  // namespace pf
