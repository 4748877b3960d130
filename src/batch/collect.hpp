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

namespace pf::batch {

// The table as text (LF line ends).  Throws UsageError when the folder
// cannot be read or holds a file that is not a batch record.
struct Table {
    std::string csv;
    int ok = 0, failed = 0;
};
Table collectTable(const std::string& dir);

}  // namespace pf::batch
