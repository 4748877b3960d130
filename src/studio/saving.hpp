#pragma once
// What Save may write, and what it must leave alone.  The only files the
// studio writes are the parameter file it was started with and the results
// file beside it; no path ever comes from a request.  Save writes through no
// symbolic link but one the parameter file already was when the studio
// opened it, never onto a file the studio reads, and asks before it
// overwrites a change someone else made since the studio opened or last
// saved the files: the guard keeps what the files held then and compares.
// What a save killed half-way left beside the files (the output writer's
// temporary files) is removed when the studio opens them.
#include <string>
#include <vector>

namespace studio {

// The results file of a parameter file: its name with .json for the
// extension (NAME.results.json when that would be the parameter file).
std::string resultsPathFor(const std::string& parfile);

class SaveGuard {
public:
    // Removes the leftovers of a killed save beside the parameter and
    // results files, and notes what both hold and where the parameter file
    // links.
    explicit SaveGuard(std::string parfile);

    const std::string& resultsPath() const { return results_; }
    // Refuses (409) a save through a link the studio was not opened with or
    // onto one of `inputs` (the files the studio reads), and (412) one that
    // would undo a change made outside the studio, unless `overwrite`.
    void check(const std::vector<std::string>& inputs, bool overwrite) const;
    // The parameter file, then the results file, as the studio just wrote it.
    void wroteParameterFile();
    void wroteResults();

private:
    std::string parfile_, results_;
    std::string parSeen_, resultsSeen_;
    std::string parLink_;  // "" for none
};

}  // namespace studio
