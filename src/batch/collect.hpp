#pragma once
// The table of a batch: one CSV row per fit found in an output folder, from
// the results files (NAME.json) and the failure records (NAME.error.json).
//
// Columns, in this order: name, parfile, measured, status ("ok" or
// "failed"), final_error, evaluations, then for every fitted parameter of any
// row (ordered by species, nucleus and the parameter table) its value and its
// standard deviation (KEY and KEY_sigma, e.g. 1.lw_pp, 1.lw_pp_sigma; empty
// where the fit did not determine it or did not fit it), and last the error
// message of a failed row.  Rows are in manifest order (then by name); numbers
// are the results file's own text, so the table is the same bytes wherever
// and however the fits ran.
#include <string>
#include <vector>

namespace pf::batch {

// The table as text (LF line ends).  Files that are not JSON are passed
// over with a warning naming them, JSON documents that are not batch records
// silently; throws UsageError when the folder cannot be read or a batch
// record holds a value of the wrong type (naming the file).  Text cells that
// a spreadsheet would take for a formula (=, +, -, @ first) begin with an
// apostrophe.
struct Table {
    std::string csv;
    int ok = 0, failed = 0;
    std::vector<std::string> warnings;  // each naming its file
};
Table collectTable(const std::string& dir);

}  // namespace pf::batch
