#include "textio/outfile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "textio/errors.hpp"
#include "textio/records.hpp"

namespace pf {

OutFile::OutFile(std::string_view rawName) : name_(trimBlanks(rawName)) {
    if (name_.empty()) throw TextError("*ERR* file name is blank: no file to write");
    tmp_ = name_ + ".tmp" + std::to_string(static_cast<long>(::getpid()));
    os_.open(tmp_, std::ios::binary | std::ios::trunc);
    if (!os_) {
        int err = errno;
        throw TextError("*ERR* cannot create file '" + name_ + "': " +
                        (err ? std::strerror(err) : "open failed"));
    }
}

OutFile::~OutFile() {
    if (!done_) {
        os_.close();
        std::remove(tmp_.c_str());
    }
}

void OutFile::emit(std::string_view rec, bool lineEnd) {
    os_ << rec;
    if (lineEnd) os_ << "\r\n";
}

void OutFile::commit() {
    os_.flush();
    bool ok = static_cast<bool>(os_);
    os_.close();
    ok = ok && !os_.fail();
    if (!ok) throw TextError("*ERR* error writing file '" + name_ + "'");
    if (std::rename(tmp_.c_str(), name_.c_str()) != 0) {
        int err = errno;
        throw TextError("*ERR* cannot replace file '" + name_ + "': " + std::strerror(err));
    }
    done_ = true;
}

}  // namespace pf
