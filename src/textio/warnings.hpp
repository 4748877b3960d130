#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "powderfit/errors.hpp"
#include "textio/records.hpp"

// Warnings about input that a run accepts but that is probably not what the
// user meant: a setting replaced by its default, a measured spectrum on
// another field axis.  The readers collect them here instead of printing
// them, and the front end decides where they go (the console program writes
// them to standard error), so that standard output and the files of a run
// stay exactly as they are and each reader can be tested on its own.

namespace pf {

using Warnings = powderfit::Warnings;

// "FILE, line N: what" for line `line` of `in`.
inline void warnAtLine(Warnings& w, const RecordFile& in, int line, std::string_view what) {
    w.add(in.name() + ", line " + std::to_string(line) + ": " + std::string(what));
}
// The same for the record read last from `in`.
inline void warnAt(Warnings& w, const RecordFile& in, std::string_view what) { warnAtLine(w, in, in.line(), what); }

// A number for a message: at most 7 significant digits, no trailing zeros.
inline std::string shortNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", v);
    return buf;
}

// A field value for a message: gauss with four decimals, enough to tell a
// difference from half a step of the finest sweep.
inline std::string fieldText(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.4f G", v);
    return buf;
}

}  // namespace pf
