#include "textio/outfile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sys/stat.h>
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

void checkWritable(std::string_view rawName) {
    const std::string name = trimBlanks(rawName);
    if (name.empty()) throw TextError("*ERR* file name is blank: no file to write");
    auto refuse = [&](int err) { throw TextError("*ERR* cannot create file '" + name + "': " + std::strerror(err)); };
    std::string target = name;
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) {  // an existing file, its link followed
        if (S_ISDIR(st.st_mode)) refuse(EISDIR);
        if (!S_ISREG(st.st_mode)) {  // a device or pipe is written in place
            if (::access(name.c_str(), W_OK) != 0) refuse(errno);
            return;
        }
        if (char* real = ::realpath(name.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    } else if (errno != ENOENT) {
        refuse(errno);  // a path through a file, a folder that may not be read, ...
    }
    const auto slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) refuse(errno);
}

}  // namespace pf
