#pragma once
// Low-discrepancy points for the global start search: the Sobol' sequence,
// randomised by a digital shift drawn from the fit's generator.
//
// The first 2^m points of the Sobol' sequence (the all-zero point included)
// form a digital net: every one-dimensional projection puts exactly one point
// in each interval [i/2^m, (i+1)/2^m), and the first two dimensions together
// put one point in each box [a/2^i, (a+1)/2^i) x [b/2^(m-i), (b+1)/2^(m-i)).  XOR-ing every coordinate's
// bits with a fixed random word per dimension (a digital shift) keeps that
// structure while moving the net, so the points are no longer tied to the
// box's corners and faces, and the search follows the fit's seed: the same
// seed gives the same points.  The zero point is kept because dropping it
// would break the net (one interval empty, another doubled); after the shift
// it is an ordinary random point, not the corner.
#include <vector>

#include "fitting/clock.hpp"
#include "model/model.hpp"

namespace pf {

// Fills p with K points in NPAR dimensions (K x NPAR, row by row), every
// coordinate in [0, 1).  The NPAR shift words are drawn first, one per
// dimension, by RNDUNI(m, 1, clock).
// REQUIRES: K >= 1, 1 <= NPAR <= MAXFIT.
void sobolPoints(Model& m, const FitClock& clock, int K, int NPAR, std::vector<float>& p);

}  // namespace pf
