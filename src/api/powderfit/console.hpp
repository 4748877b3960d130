#pragma once
// Where the library's console lines go: the run report, the fit's lines and
// the error stop's message block are written record by record to a Console
// that the front end chooses (the terminal, a string, nothing).  A program's
// own standard output is opened and closed here too, so that every program
// ends the same way when it fails.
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

// How the programs end when their standard output fails.  A full device or
// an I/O error on standard output is a failure of the run: a message on
// standard error and a non-zero exit status.  A pipe whose reader has gone
// (`powderfit x.par | head -1`) is not: the rest of the console output is
// dropped without a word and the run goes on to write its files.  For that,
// SIGPIPE and SIGXFSZ are ignored, so that a closed pipe and the file size
// limit come back from write() as the errors EPIPE and EFBIG.

// Ignores the two signals, and sends std::cout through a buffer that
// remembers the first write error and drops what follows it (so the stream
// itself never fails and the run is not disturbed).  Called once, first
// thing in main.
void openConsole();

// Flushes std::cout and C's stdout.  Returns status when everything was
// written or the reader of the pipe had gone; otherwise writes
// "PROGRAM: error writing standard output: REASON" to standard error and
// returns failStatus, or status if that is already an error.
int closeConsole(int status, int failStatus, const char* program);

}  // namespace powderfit
