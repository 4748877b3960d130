#pragma once
#include "fitting/mapping.hpp"
#include "textio/fixed.hpp"

namespace pf {

// The function the simplex minimises, over a packed vector.
class Objective {
public:
    virtual ~Objective() = default;
    virtual float operator()(const float* vec) = 0;
};

// Work vectors of the minimiser.
struct AmoebaWork {
    PackedVec CENTR{}, XREFL{}, XTRIAL{};
};

// Downhill simplex search on the NPAR + 1 vertices of SIMPLX with values
// YVERT, until the relative spread of the values falls below FTOL or MAXIT
// iterations are used (then the limit record goes to the console).
void AMOEBA(Simplex& SIMPLX, VertVals& YVERT, int NPAR, float FTOL, int MAXIT, Objective& fn,
            AmoebaWork& w, Out& con);

}  // namespace pf
