#pragma once
// The few pieces the units of powderfit::Model share: how a value is
// refused (a ValueError naming the allowed range), numbers in those
// messages, a console that drops every record, and two facts of how the
// state stores things (g values in their stored form, blank-padded names).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "powderfit/console.hpp"
#include "powderfit/errors.hpp"

namespace powderfit::support {

// A console that drops every record.
class NullConsole : public Console {
protected:
    void emit(std::string_view, bool) override {}
};

inline std::string fmt(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

[[noreturn]] inline void refuse(const std::string& what) { throw ValueError(what); }

inline void needFinite(std::string_view name, double v) {
    if (!std::isfinite(v)) refuse(std::string(name) + " must be a finite number, not " + fmt(v));
}

// A whole number from lo to hi, or a ValueError naming the range.
inline std::int32_t needWhole(std::string_view name, double v, long lo, long hi) {
    if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi)) || v != std::floor(v))
        refuse(std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", not " + fmt(v));
    return static_cast<std::int32_t>(v);
}

// The g columns of the parameter table (4..6), kept in their stored form.
inline bool isG(int col) { return col >= 4 && col <= 6; }

// A blank-padded name of the state without its padding.
inline std::string trimmed(const std::string& s) {
    const auto e = s.find_last_not_of(' ');
    return e == std::string::npos ? "" : s.substr(0, e + 1);
}

}  // namespace powderfit::support
