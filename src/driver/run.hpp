#pragma once
#include <iostream>
#include <string>
#include <vector>

#include "powderfit/console.hpp"
#include "powderfit/fit.hpp"

namespace pf {

// Exit statuses of a run.
constexpr int EXIT_NORMAL = 0;     // "Finished !"
constexpr int EXIT_ERRSTOP = 1;    // ended by the error stop or a species error
constexpr int EXIT_TEXTERROR = 2;  // ended by a text-layer error (*ERR*)

// One run of the program: banner, parameter file (from args[0] or the prompt
// on `in`), report, optional load and fit, final simulation, simulation file.
// Every record goes to `con`; warnings about the input (settings replaced by
// their defaults, a measured spectrum on another field axis) and notes go to
// `err`, one line each beginning "powderfit: ".  Returns the exit status.
struct RunOptions {
    std::string results;        // --results FILE: the results file (JSON), written at the end
    bool uncertainties = false;  // --uncertainties: the table of sigma and 95 % intervals after a fit
    std::string fitOptions;      // --fit-options FILE.toml: baseline, scale, masks, bounds, search
};
int runProgram(const std::vector<std::string>& args, std::istream& in, powderfit::Console& con, const powderfit::Clock& clock,
               const RunOptions& opts = {}, std::ostream& err = std::cerr);

}  // namespace pf
