/*
 * Splits a file held wholly in memory into records and tracks their line numbers for diagnostics.
 * open trims the name and loads the file. next hands out one record per call until the end, rewind
 * starts over from the first line, and fail reports at the line read last.
 */
#include "textio/records.hpp"

#include <sstream>

#include "textio/fileio.hpp"

namespace pf {

std::string trimBlanks(std::string_view s) {
    // Only spaces are trimmed; tabs stay, and an all-blank name becomes empty.
    std::size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(' ');
    return std::string(s.substr(b, e - b + 1));
}

RecordFile RecordFile::open(std::string_view rawName) {
    std::string name = trimBlanks(rawName);
    if (name.empty()) throw TextError("*ERR* file name is blank: no file to open", TextError::Kind::Io);
    std::string data;
    if (ReadFailure f = readWholeFile(name, data))
        throw TextError("*ERR* " + std::string(f.step()) + " file '" + name + "': " + f.reason(), TextError::kindOf(f.err));
    return RecordFile(name, std::move(data));
}

RecordFile::RecordFile(std::string displayName, std::string contents)
    : name_(std::move(displayName)), data_(std::move(contents)) {}

bool RecordFile::next(std::string& rec) {
    rec.clear();
    // Once ended_ is set, next keeps returning false until rewind.
    if (ended_ || pos_ >= data_.size()) {
        ended_ = true;
        return false;
    }
    std::size_t start = pos_;
    std::size_t end = start;
    bool sawEof = false;
    while (end < data_.size() && data_[end] != '\n') {
        if (data_[end] == '\x1a') {
            sawEof = true;
            break;
        }
        ++end;
    }
    if (sawEof) {
        ended_ = true;
        // A byte 26 at the start of a record ends the file without a record, and line_ is not
        // advanced.
        if (end == start) return false;  // no record in progress before byte 26
        pos_ = data_.size();
    } else {
        pos_ = (end < data_.size()) ? end + 1 : end;
    }
    std::size_t len = end - start;
    // The carriage return is dropped only before a line feed, so a last line without one, or a
    // line cut by byte 26, keeps it.
    if (!sawEof && end < data_.size() && len > 0 && data_[end - 1] == '\r') --len;
    // pos_ already points past the line feed, so the cut-off tail of a long line is skipped.
    if (len > RECLEN) len = RECLEN;
    rec.assign(data_, start, len);
    ++line_;
    return true;
}

// Line numbers restart with the position, so they match those of the first pass.
void RecordFile::rewind() {
    pos_ = 0;
    line_ = 0;
    ended_ = false;
}

void RecordFile::fail(std::string_view what) const {
    std::ostringstream os;
    os << "*ERR* " << name_ << ", line " << line_ << ": " << what;
    throw TextError(os.str());
}

}  // namespace pf
