#pragma once
#include <stdexcept>
#include <string>

namespace pf {

// A fatal condition found by the text record layer: a missing input file, a
// malformed value, an unexpected end of file, an overlong output record.  The
// message is the whole diagnostic record and always begins with "*ERR*".
class TextError : public std::runtime_error {
public:
    explicit TextError(const std::string& record) : std::runtime_error(record) {}
};

}  // namespace pf
