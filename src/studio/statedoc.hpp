#pragma once
// The state document: everything the page shows of a parameter file's
// session, in one JSON answer (GET /api/state, and the answer to every
// change).  The page draws from it alone and recomputes nothing: the run and
// species settings and every parameter with its fit flag, the plotted
// curves, the spectral error, the history and the saved fit sets, the
// options and result of the last fit, and whether the model has changed
// since it was saved.  Values are text as the page shows them
// (pagenumbers.hpp); a parameter carries its key ("1.n1.A_z") for the page
// to send back.
#include <string>
#include <vector>

#include "history.hpp"
#include "powderfit/model.hpp"

namespace studio {

// The settings the page edits beside the parameters: of the run, and of each species.
inline const std::vector<std::string> kRunSettings = {"frequency", "centre", "sweep",          "points",
                                                      "harmonic",  "max_iterations", "restarts", "tolerance"};
inline const std::vector<std::string> kSpeciesSettings = {"theta_code", "phi_points", "line_shape"};

// The current model's simulation, as the page plots it: no curve and the
// reason why when the model simulates nothing.
struct Simulation {
    std::vector<float> field, intensity;
    std::string note;  // why there is no simulation
    double ms = 0;     // how long it took
    void run(powderfit::Model& model);
};

// What the state document is made of.
struct StudioView {
    std::string file, results;  // the parameter and results files' names
    const powderfit::Model& model;
    const History& history;
    const std::vector<Entry>& sets;
    const Simulation& simulation;
    const powderfit::FitExtras& extras;  // the options of the last fit request
    bool fitting, hasFit;
    const std::string& measuredNote;
    const std::string& savedNote;
    const std::string& fitMessage;
};

std::string stateDocument(const StudioView& v);

}  // namespace studio
