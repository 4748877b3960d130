#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "textio/records.hpp"

// Warnings about input that a run accepts but that is probably not what the
// user meant: a setting replaced by its default, a measured spectrum on
// another field axis.  The readers collect them here instead of printing
// them, and the front end decides where they go (the console program writes
// them to standard error), so that standard output and the files of a run
// stay exactly as they are and each reader can be tested on its own.

namespace pf {

struct Warnings {
    std::vector<std::string> list;  // each a whole sentence naming its file

    void add(std::string text) { list.push_back(std::move(text)); }
    // "FILE, line N: what" for the record read last from `in`.
    void at(const RecordFile& in, std::string_view what) { atLine(in, in.line(), what); }
    void atLine(const RecordFile& in, int line, std::string_view what) {
        add(in.name() + ", line " + std::to_string(line) + ": " + std::string(what));
    }
};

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
