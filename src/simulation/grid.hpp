#pragma once
#include <array>

#include "model/model.hpp"

namespace pf {

constexpr int NTHMAX = 72;    // largest theta block
constexpr int NTABROW = 20;   // rows of the orientation tables (phi points, projections)

// Node and weight tables of the theta quadrature, positions 1 to 164: five
// blocks holding the non-negative nodes of the 20-, 35-, 60-, 68- and
// 144-point Gauss-Legendre rules in descending order with their weights (the
// 144-point weights times 10).  Computed once to full precision and rounded.
struct ThetaTables {
    std::array<float, 165> THX{}, THW{};  // index 0 unused
};
const ThetaTables& thetaTables();

// The theta block of a species.
struct ThetaBlock {
    int NO, MO, NTH;
    float FTH;
};
ThetaBlock selectBlock(int itheta);

// Squared cosines of the phi points (midpoints of NPHI equal intervals on 0..pi/2).
void phiPoints(int nphi, float* cos2);

// Linewidth of every theta point of a block.
struct Linewidths {
    std::array<float, NTHMAX> LWSQ{}, LWCUT{}, RLW3{};
};
void buildLinewidths(float LWPP, float LWPERP, const ThetaBlock& b, Linewidths& lw);

}  // namespace pf
