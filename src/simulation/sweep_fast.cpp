#include "simulation/powder.hpp"

namespace pf {

void sweepFast(Model& m, int s, SimWork& w) { sweepReference(m, s, w); }

}  // namespace pf
