#pragma once
// What can go wrong in the library, as values a front end can act on: a
// value the model refuses (ValueError), a file that cannot be read or written
// or holds a malformed value (FileError), the program's error stop
// (StopError, with the console lines the program prints for it), and the
// warnings about input that is accepted but probably not what was meant.
//
// Every message is the whole diagnostic the console program shows: a
// FileError's begins with "*ERR*" and names the file (and the line).
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace powderfit {

class Console;

// A value or setting that the model refuses.
class ValueError : public std::invalid_argument {
public:
    explicit ValueError(const std::string& m) : std::invalid_argument(m) {}
};

// A fatal condition found while reading or writing a file: a missing input
// file, a malformed value, an unexpected end of file, an overlong output
// record.
class FileError : public std::runtime_error {
public:
    explicit FileError(const std::string& record) : std::runtime_error(record) {}
};

// The program's error stop: a condition found in the model or the measured
// spectrum ends the run.  records() are the console lines of its message
// block; what() is the message itself.
class StopError : public std::runtime_error {
public:
    StopError(std::vector<std::string> records, const std::string& what)
        : std::runtime_error(what), records_(std::move(records)) {}
    const std::vector<std::string>& records() const { return records_; }
    void print(Console& con) const;  // the records, one by one

private:
    std::vector<std::string> records_;
};

// Warnings about input that a run accepts but that is probably not what the
// user meant: a setting replaced by its default, a measured spectrum on
// another field axis.  The readers collect them here instead of printing
// them, and the front end decides where they go (the console program writes
// them to standard error).
struct Warnings {
    std::vector<std::string> list;  // each a whole sentence naming its file

    void add(std::string text) { list.push_back(std::move(text)); }
};

}  // namespace powderfit
