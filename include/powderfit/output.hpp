#pragma once
// Output files that never leave a half-written file behind: every program's
// results, simulations, logs and tables are written through OutputFile, and
// the checks a run makes before any work (that an output can be written, and
// that no output lands on an input or on another output) are here too.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "powderfit/console.hpp"

namespace powderfit {


// An output file.  A regular file or a new name is written to a temporary
// file beside its target and renamed over it only when commit() is called, so
// a failure never leaves a half-written file in place of a good one: without
// commit() (an error or an exception) the temporary file is removed and the
// target is untouched.  The temporary file has an unpredictable name, is
// created exclusively and never through a link, and gets the target's
// permissions (a new file: 0666 less the umask).  A symbolic link is followed
// to its final target, so the new file is renamed there and the link stays.
// An existing character device or FIFO (/dev/null, /dev/stdout) is written
// directly and never replaced; so is a file reached through one of the
// process's own descriptors (/dev/stdout sent to a file), written where the
// console's output stands.  Every failure, including one found when the
// file is closed, is a FileError naming the file and the reason.  Records end
// with CR LF.
class OutputFile : public Console {
public:
    explicit OutputFile(std::string_view name);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void commit();
    // Bytes written as they are, without record rules (documents such as SVG).
    void raw(std::string_view bytes) { put(bytes); }
    const std::string& name() const { return name_; }

protected:
    void emit(std::string_view rec, bool lineEnd) override;

private:
    void put(std::string_view bytes);
    void drain();
    [[noreturn]] void fail(const char* what, int err) const;

    std::string name_;    // as given, for messages
    std::string target_;  // the file finally written, links followed
    std::string tmp_;     // the temporary file; empty when written directly
    std::string buf_;
    int fd_ = -1;
    bool shared_ = false;  // a descriptor of this process's own (/dev/stdout)
    bool done_ = false;
};

// Checks, before any work is done, that the file can be written: not a folder,
// in a folder that exists and may be written (or a device or pipe that may be
// written).  Throws the FileError that creating it would give.
void checkWritable(std::string_view name);

// A file a run reads or writes, named for checkDistinct.
struct RunFile {
    std::string name;
    const char* role;  // "parameter file", "results file", ...
    bool output;
};

// Checks, before any work is done, that no output of a run lands on one of its
// inputs or on another of its outputs.  Files are compared by identity: the
// device and inode of an existing file (links followed, so a link to the
// parameter file is the parameter file), else the absolute path with its
// links resolved.  Devices, FIFOs and the process's own descriptors
// (/dev/null, /dev/stdout) are written in place and may be shared.  Throws
// the FileError "*ERR* ROLE 'NAME' is the same file as the ROLE 'NAME': ...".
void checkDistinct(const std::vector<RunFile>& files);

// The name of the file that `name` is a temporary file of (TARGET.tmp and 10
// letters or digits, as OutputFile makes them), nothing for any other name.  A
// process killed while writing leaves one; whoever owns TARGET may remove it.
std::optional<std::string> temporaryTarget(std::string_view name);

}  // namespace powderfit
