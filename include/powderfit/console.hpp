#pragma once
// Where the library's console lines go: the run report, the fit's lines and
// the error stop's message block are written record by record to a Console
// that the front end chooses (the terminal, a string, nothing).
#include <ostream>
#include <string>
#include <string_view>

namespace powderfit {

// A record sink.  Files end their records with CR LF; the console uses the
// platform line end.  A record past column 256 is a FileError.
class Console {
public:
    virtual ~Console() = default;
    // Writes one record; with lineEnd false the record is left open (prompt).
    void record(std::string_view rec, bool lineEnd = true);

protected:
    virtual void emit(std::string_view rec, bool lineEnd) = 0;
};

// Records to a stream, each ended with `eol`.
class StreamConsole : public Console {
public:
    StreamConsole(std::ostream& os, const char* eol) : os_(os), eol_(eol) {}

protected:
    void emit(std::string_view rec, bool lineEnd) override;

private:
    std::ostream& os_;
    const char* eol_;
};

// Collects records in memory.
class StringConsole : public Console {
public:
    explicit StringConsole(const char* eol = "\n") : eol_(eol) {}
    const std::string& str() const { return buf_; }
    void clear() { buf_.clear(); }

protected:
    void emit(std::string_view rec, bool lineEnd) override;

private:
    std::string buf_;
    const char* eol_;
};

}  // namespace powderfit
