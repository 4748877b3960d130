#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "textio/errors.hpp"

namespace pf {

constexpr std::size_t RECLEN = 256;  // record capacity of every line read or written

// Removes leading and trailing blanks: file names are used that way.
std::string trimBlanks(std::string_view s);

// An input file read record by record.  A record is the bytes up to a line
// feed; a carriage return right before the line feed is dropped; byte 26 ends
// the file; a last line without a line end is still a record; a record longer
// than 256 characters keeps its first 256.
class RecordFile {
public:
    // Opens an existing file; a missing or unreadable file is a TextError.
    static RecordFile open(std::string_view name);
    // A record source over text held in memory (tests, console input).
    RecordFile(std::string displayName, std::string contents);

    // Reads the next record into rec; false at the end of the file.
    bool next(std::string& rec);
    void rewind();

    // Line number of the record read last (0 before the first read).
    int line() const { return line_; }
    const std::string& name() const { return name_; }
    // The whole text of the file, as read.
    const std::string& contents() const { return data_; }

    // Builds the diagnostic record "*ERR* <file>, line <n>: <what>".
    [[noreturn]] void fail(std::string_view what) const;

private:
    std::string name_;
    std::string data_;
    std::size_t pos_ = 0;
    int line_ = 0;
    bool ended_ = false;
};

}  // namespace pf
