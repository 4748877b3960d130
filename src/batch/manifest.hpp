#pragma once
// The manifest of a batch run: a CSV file with a header and one row per fit.
//
// Columns `parfile` (a parameter file) and `measured` (a spectrum file in any
// format the importer reads, or the console program's layouts) are required;
// `seed` (the fit's generator seed, 0 to 2147483647), `name` (the base name
// of the row's output files; default the measured file's name without its
// extension; UTF-8, at most 230 bytes) and `options` (a fit options file:
// baseline, scale, masks, bounds, search) are optional; other columns are the
// user's own (a temperature, a sample): each row keeps its cells, which go
// into the row's records and the collected table.  A `parfile` cell naming a
// model file (".toml") makes a model-file row: the model names its measured
// files itself, so its `measured` and `options` cells must be empty.  Fields follow the usual CSV rules: separated
// by commas, optionally in double quotes (a quote inside doubled, commas and
// line breaks allowed inside), blanks around an unquoted field dropped, LF or
// CR LF line ends, blank lines skipped.  Relative paths are taken from the
// manifest's folder.  Every problem is reported as "FILE:LINE: what was
// expected", before any fit runs.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "powderfit/fit.hpp"

namespace pf::batch {

// A manifest or a command line that cannot be used.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& m) : std::runtime_error(m) {}
};

struct Row {
    std::size_t index = 0;  // 0-based, in manifest order
    int line = 0;           // where the row starts in the manifest
    std::string parfile, measured, options;  // as written in the manifest (options may be empty)
    std::string parPath, measuredPath, optionsPath;  // resolved from the manifest's folder
    std::optional<std::uint32_t> seed;  // as given
    std::uint32_t effectiveSeed = 0;  // the seed given, or one derived from the name
    std::string name;
    bool modelFile = false;  // parfile names a model file (measuredPath then empty)
    std::vector<std::pair<std::string, std::string>> columns;  // the manifest's other columns: header, cell
};

struct Manifest {
    std::string path;  // absolute
    std::vector<Row> rows;
};

// The records of a CSV text: fields of each record and the line where it starts.
struct CsvRecord {
    int line = 0;
    std::vector<std::string> fields;
};
std::vector<CsvRecord> parseCsv(const std::string& text, const std::string& file);

Manifest parseManifest(const std::string& text, const std::string& path);
Manifest readManifest(const std::string& path);

// The seed of a row that gives none: a hash of its name, so that reruns and
// Slurm tasks fit with the same seed.
using powderfit::seedFromName;

// A field for a CSV file: quoted when it holds a comma, a quote, a line break
// or blanks at either end.
std::string csvField(const std::string& s);

}  // namespace pf::batch
