/*
 * Reads a named input whole into a string, capped at kInputLimit, and reports a failure as an
 * errno value plus whether the file was opened. nameExists checks a name with stat alone.
 */
#include "textio/fileio.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pf {

static_assert(kInputLimit == std::size_t{256} << 20, "the message below names the limit");

const char* ReadFailure::reason() const {
    // The size checks below record EFBIG with opened set, so that case gets the limit message
    // instead of the system's text.
    if (err == EFBIG && opened) return "larger than 256 MiB, the most an input may hold";
    return std::strerror(err);
}

ReadFailure readWholeFile(const std::string& name, std::string& data) {
    data.clear();
    ReadFailure f;
    if (name.find('\0') != std::string::npos) {  // the system would open the name up to the NUL: another file
        f.err = EINVAL;
        return f;
    }
    int fd;
    do fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        f.err = errno;
        return f;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) f.err = errno;
    else if (S_ISDIR(st.st_mode)) f.err = EISDIR;
    else if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kInputLimit) f = {EFBIG, true};
    else if (S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // The loop is skipped when fstat failed, on a directory, or on an oversized regular file. A
    // stream's st_size says nothing about its length, so the running total inside the loop
    // enforces the limit.
    while (!f) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 && data.size() + static_cast<std::size_t>(n) > kInputLimit) f = {EFBIG, true};
        else if (n > 0) data.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) break;
        else if (errno != EINTR) f = {errno, true};
    }
    ::close(fd);
    if (f) data.clear();
    return f;
}

bool nameExists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

}  // namespace pf
