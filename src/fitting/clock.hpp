#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

#include "report/report.hpp"
#include "model/model.hpp"
#include "powderfit/fit.hpp"

namespace pf {

// The local clock as the fit sees it; tests replace its parts.
// It is the library's Clock (powderfit/fit.hpp).
using FitClock = powderfit::Clock;

// Local date and time as a whole number of seconds (hundredths dropped).  Days
// are counted on the real calendar, so differences are true elapsed seconds
// also across the end of a month or a year.
double SECCLK();
// The same count for a given local date and time (tm_year from 1900, tm_mon from 0).
double clockSeconds(const std::tm& tm);
int clockHundredths();
// Seconds of the system's steady clock, to the microsecond: what the fit time
// is measured with, so that a fit of 0.6 s shows 0.6 s and a change of the
// wall clock during a fit does not enter it.
double steadySeconds();

// 31-bit linear congruential generator: a negative ISEED reseeds from the
// clock's hundredths (or the fixed seed); returns a number in [0, 1).
double RNDUNI(Model& m, int ISEED, const FitClock& clock);

}  // namespace pf
