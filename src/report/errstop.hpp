#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "textio/fixed.hpp"

namespace pf {

// The error stop: a condition found by the program ends the run.  It carries
// the console records of its message block; main writes them and ends the
// run with exit status 1.
class ErrStop : public std::runtime_error {
public:
    explicit ErrStop(std::vector<std::string> records, std::string what)
        : std::runtime_error(std::move(what)), records_(std::move(records)) {}
    const std::vector<std::string>& records() const { return records_; }
    void print(Out& con) const;

private:
    std::vector<std::string> records_;
};

// Ends the run with "ERROR:  " and the message (at most 64 characters) and
// "*** STOP ***".
[[noreturn]] void ERRSTOP(std::string_view message);

}  // namespace pf
