#pragma once
#include <fstream>
#include <string>
#include <string_view>

#include "textio/fixed.hpp"

namespace pf {

// An output file that is written beside its target and renamed over it only
// when commit() is called, so a failure never leaves a half-written file in
// place of a good one.  Records end with CR LF.  Without commit() (an error
// or an exception) the temporary file is removed and the target is untouched.
class OutFile : public Out {
public:
    explicit OutFile(std::string_view name);
    ~OutFile() override;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void commit();
    // Bytes written as they are, without record rules (documents such as SVG).
    void raw(std::string_view bytes) { os_ << bytes; }
    const std::string& name() const { return name_; }

protected:
    void emit(std::string_view rec, bool lineEnd) override;

private:
    std::string name_;
    std::string tmp_;
    std::ofstream os_;
    bool done_ = false;
};

// Checks, before any work is done, that the file can be written: not a folder,
// in a folder that exists and may be written (or a device or pipe that may be
// written).  Throws the TextError that creating it would give.
void checkWritable(std::string_view name);

}  // namespace pf
