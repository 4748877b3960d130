#pragma once
#include <cstddef>
#include <string>

namespace pf {

// Whole-file reads and name checks for every program's inputs.  A name may be
// a regular file or a stream (a FIFO, a terminal, /dev/stdin): streams are
// read to their end like files.  Nothing here opens a name only to see whether
// it exists, because opening a FIFO waits for a writer.

// The most any input may hold: far above a real spectrum (a 2D set of a
// million float64 points is 8 MiB) or settings file, and well below the memory
// of the machines the programs run on.  An endless stream (/dev/zero) or a
// huge file ends with a read error instead of exhausting memory.
constexpr std::size_t kInputLimit = std::size_t{256} << 20;

// Why a read failed: the errno value, and whether the file had been opened
// (a read error in the middle of it, or more than kInputLimit bytes: EFBIG) or
// not (missing, unreadable, a directory).  err is 0 after a successful read.
struct ReadFailure {
    int err = 0;
    bool opened = false;
    explicit operator bool() const { return err != 0; }
    // "cannot open" or "cannot read", as the failure was.
    const char* step() const { return opened ? "cannot read" : "cannot open"; }
    const char* reason() const;
};

// Reads the whole of the named file into data (left empty on a failure).
ReadFailure readWholeFile(const std::string& name, std::string& data);

// True when the name exists (any kind of file), found without opening it.
bool nameExists(const std::string& name);

}  // namespace pf
