#pragma once
#include <string>

#include "model/model.hpp"
#include "powderfit/fit.hpp"
#include "textio/fixed.hpp"

namespace pf {

using Date = powderfit::Date;
Date today();  // local calendar date

// Writes the run report: with header == 1 the date, the four file names, the
// load and optimise answers and the spectral settings, then in every case one
// block per species.
void REPHDR(const Model& m, const std::string& parfile, const std::string& simfile,
            const std::string& expfile, const std::string& prtfile, int header, Out& out,
            const Date& date);

}  // namespace pf
