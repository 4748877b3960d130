#pragma once
// What can go wrong in the library, as values a front end can act on: a
// value the model refuses (ValueError), a file that cannot be read or written
// or holds a malformed value (FileError), the program's error stop
// (StopError, with the console lines the program prints for it), and the
// warnings about input that is accepted but probably not what was meant.
//
// Every message is the whole diagnostic the console program shows: a
// FileError's begins with "*ERR*" and names the file (and the line).
#include <cerrno>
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
// record.  Its kind says which, so that a caller acts on it without reading
// the message.
class FileError : public std::runtime_error {
public:
    enum class Kind {
        Malformed,    // the file was read; what it holds is not valid (also a refused name or pair of names)
        NotFound,     // no such file, or a folder on the way is missing
        Permission,   // the system refused access
        IsDirectory,  // the name is a folder
        TooLarge,     // more than an input may hold
        Io,           // any other failure of the system to open, read, create or write it
    };
    explicit FileError(const std::string& record, Kind kind = Kind::Malformed)
        : std::runtime_error(record), kind_(kind) {}
    Kind kind() const { return kind_; }
    // The kind of a system call's failure, by its errno value.
    static Kind kindOf(int err) {
        switch (err) {
            case ENOENT: return Kind::NotFound;
            case EACCES: return Kind::Permission;
            case EISDIR: return Kind::IsDirectory;
            case EFBIG: return Kind::TooLarge;
            default: return Kind::Io;
        }
    }

private:
    Kind kind_;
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
