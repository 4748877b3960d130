/*
 * Turns a ParFile into the text of a parameter file: a title line, the quoted file names, the fit
 * and spectrometer settings, then one block per species with its nucleus lines. Values are pasted
 * in as written, so a test can write malformed text.
 */
#include "model/parfile.hpp"

namespace pft {

std::string ParFile::text() const {
    std::string t;
    t += "title line\n---\n";
    t += "'Exp' '" + exp + "'\n'Sim' '" + sim + "'\n'Prt' '" + prt + "'\n";
    t += "'Load' " + load + "\n--- fit\n";
    t += "'Opt' " + opt + "\n'Maxit' " + maxit + "\n'Restarts' " + restarts + "\n'Ftol' " + ftol + "\n--- spectrometer\n";
    t += "'Spectro' " + spectro + "\n'Points' " + npts + "\n'Harmonic' " + harm + "\n";
    // An empty nspec writes the number of blocks; a set one lets a test write a count the blocks
    // disagree with.
    t += "'Species' " + (nspec.empty() ? std::to_string(species.size()) : nspec) + "\n";
    for (const auto& s : species) {
        t += "--- species\n'Theta' " + s.itheta + "\n'Phi' " + s.nphi + "\n'Shape' " + s.shape + "\n";
        t += "'Nuclei' " + std::to_string(s.nuclei.size()) + "\n";
        t += "'Int' " + s.intensity + "\n'Widths' " + s.widths + "\n'g' " + s.g + "\n";
        for (const auto& n : s.nuclei) t += "'Nuc' " + n + "\n";
    }
    return t;
}

}  // namespace pft
