#pragma once
#include <string>
#include <vector>

namespace pft {

// Builds parameter file texts for tests: the run lines and species blocks.
struct ParFile {
    std::string exp = "exp.txt", sim = "sim.txt", prt = "prt.txt";
    std::string load = "0", opt = "0", maxit = "500", restarts = "1", ftol = "1.0E-4";
    std::string spectro = "9.5 3385.0 160.0", npts = "512", harm = "1", nspec = "";
    struct Species {
        std::string itheta = "4", nphi = "0", shape = "1";
        std::string intensity = "1.0 0", widths = "3.0 0 0.0 0", g = "2.0075 0 0.0 0 2.0023 0";
        std::vector<std::string> nuclei;  // "spin Ax f Ay f Az f Q f"
    };
    std::vector<Species> species;
    std::string text() const;
};

}  // namespace pft
