#include "textio/outfile.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "textio/errors.hpp"
#include "textio/records.hpp"

namespace pf {

namespace {

constexpr std::size_t kBuffer = 1 << 16;  // bytes gathered before each write
constexpr int kMaxLinks = 40;            // as the kernel allows in one path

int openRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The descriptors of a process (/dev/stdout leads to /proc/self/fd/1): their
// links are not paths that could be followed, and the file behind one is
// already open in this process, so it is written where it is.
bool isProcessLink(const std::string& path) { return path.rfind("/proc/", 0) == 0; }

// N for /proc/self/fd/N, else -1.
int ownDescriptor(const std::string& path) {
    const std::string prefix = "/proc/self/fd/";
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size() || path.size() > prefix.size() + 6) return -1;
    int n = 0;
    for (std::size_t i = prefix.size(); i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9') return -1;
        n = n * 10 + (path[i] - '0');
    }
    return n;
}

// Follows symbolic links from name to the final target (which need not exist
// yet), stopping at a process's descriptor.  Returns 0, or the errno value of
// the failure.
int followLinks(std::string& path) {
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        if (isProcessLink(path)) return 0;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        link.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.find_last_of('/');
        path = (link[0] == '/' || slash == std::string::npos) ? link : path.substr(0, slash + 1) + link;
    }
    return ELOOP;
}

// A name that no one can guess: the target's name, ".tmp" and 10 random letters and digits.
constexpr std::string_view kTmp = ".tmp";
constexpr std::size_t kTmpLetters = 10;
std::string tempName(const std::string& target, std::random_device& rd) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string t = target + std::string(kTmp);
    for (std::size_t i = 0; i < kTmpLetters; ++i) t += kChars[rd() % (sizeof kChars - 1)];
    return t;
}

[[noreturn]] void refuse(const std::string& name, int err) {
    throw TextError("*ERR* cannot create file '" + name + "': " + std::strerror(err), TextError::kindOf(err));
}

// Where an output name leads: the final target with its links followed, and
// what is there.  A blank name, a NUL byte, a link loop, a directory and a
// kind of file that is not written (a block device, a socket) are refused.
struct Place {
    std::string name, target;
    bool exists = false;
    struct stat st {};
    // Written in place: a device, a FIFO, or a file behind a process's descriptor.
    bool inPlace() const { return exists && (!S_ISREG(st.st_mode) || isProcessLink(target)); }
};

Place locate(std::string name) {
    if (name.empty()) throw TextError("*ERR* file name is blank: no file to write", TextError::Kind::Io);
    if (name.find('\0') != std::string::npos)
        throw TextError("*ERR* cannot create file '" + name.substr(0, name.find('\0')) + "...': the name contains a NUL byte",
                        TextError::Kind::Io);
    Place p;
    p.name = p.target = name;
    if (int err = followLinks(p.target)) refuse(name, err);
    p.exists = ::stat(p.target.c_str(), &p.st) == 0;
    if (!p.exists && errno != ENOENT) refuse(name, errno);  // a path through a file, a folder that may not be read
    if (p.exists && S_ISDIR(p.st.st_mode)) refuse(name, EISDIR);
    if (p.exists && !S_ISREG(p.st.st_mode) && !S_ISCHR(p.st.st_mode) && !S_ISFIFO(p.st.st_mode))
        throw TextError("*ERR* cannot create file '" + name + "': not a regular file, character device or FIFO",
                        TextError::Kind::Io);
    return p;
}

}  // namespace

}  // namespace pf

namespace powderfit {

using namespace pf;

OutputFile::OutputFile(std::string_view rawName) : name_(trimBlanks(rawName)) {
    const Place p = locate(name_);
    target_ = p.target;
    const bool exists = p.exists;
    const struct stat& st = p.st;
    if (p.inPlace()) {
        // One of this process's own descriptors (/dev/stdout) is shared, not
        // opened anew, so that the file goes on where the console stands.
        const int own = ownDescriptor(target_);
        fd_ = own >= 0 ? ::fcntl(own, F_DUPFD_CLOEXEC, 0) : openRetry(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) fail("cannot open", errno);
        shared_ = own >= 0;
        return;
    }
    const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
    std::random_device rd;
    for (int tries = 0; fd_ < 0 && tries < 100; ++tries) {
        tmp_ = tempName(target_, rd);
        fd_ = openRetry(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int err = errno;
        tmp_.clear();
        fail("cannot create", err);
    }
    if (exists) {
        // The old file's owner and permissions, as far as this user may set them
        // (the umask has narrowed the mode given to open).
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
            // another user's file: it becomes this user's, as any new file would
        }
        if (::fchmod(fd_, mode) != 0) fail("cannot create", errno);
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

void OutputFile::fail(const char* what, int err) const {
    throw TextError("*ERR* " + std::string(what) + " file '" + name_ + "': " + std::strerror(err), TextError::kindOf(err));
}

void OutputFile::put(std::string_view bytes) {
    buf_.append(bytes);
    if (buf_.size() >= kBuffer) drain();
}

void OutputFile::emit(std::string_view rec, bool lineEnd) {
    put(rec);
    if (lineEnd) put("\r\n");
}

void OutputFile::drain() {
    if (shared_) std::cout.flush();  // what the console printed before comes first
    std::size_t off = 0;
    while (off < buf_.size()) {
        ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            buf_.clear();
            fail("error writing", n < 0 ? errno : EIO);
        }
        off += static_cast<std::size_t>(n);
    }
    buf_.clear();
}

void OutputFile::commit() {
    drain();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail("error writing", errno);
    if (!tmp_.empty() && std::rename(tmp_.c_str(), target_.c_str()) != 0) fail("cannot replace", errno);
    done_ = true;
}

void checkWritable(std::string_view rawName) {
    const Place p = locate(trimBlanks(rawName));
    if (p.inPlace()) {
        if (::access(p.target.c_str(), W_OK) != 0) refuse(p.name, errno);
        return;
    }
    const auto slash = p.target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.target.substr(0, slash);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) refuse(p.name, errno);
}

namespace {

// What tells a file apart from every other (see checkDistinct); none for a
// file written in place or a name that cannot be followed (its own open
// reports that).
std::optional<std::string> identity(const std::string& name) {
    std::string target = trimBlanks(name);
    if (target.empty() || target.find('\0') != std::string::npos || followLinks(target) != 0 || isProcessLink(target))
        return std::nullopt;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(target, ec);
    if (ec) return std::nullopt;
    const fs::path resolved = fs::weakly_canonical(p, ec);
    return "path " + (ec ? p.lexically_normal() : resolved).string();
}

}  // namespace

void checkDistinct(const std::vector<RunFile>& files) {
    std::vector<std::optional<std::string>> ids;
    for (const RunFile& f : files) ids.push_back(identity(f.name));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].output || !ids[i]) continue;
        for (std::size_t j = 0; j < files.size(); ++j) {
            if (j == i || ids[j] != ids[i] || (files[j].output && j > i)) continue;
            throw TextError("*ERR* " + std::string(files[i].role) + " '" + trimBlanks(files[i].name) +
                            "' is the same file as the " + files[j].role + " '" + trimBlanks(files[j].name) + "': " +
                            (files[j].output ? "each output needs a file of its own" : "an output may not replace an input"));
        }
    }
}

std::optional<std::string> temporaryTarget(std::string_view name) {
    const std::size_t tail = kTmp.size() + kTmpLetters;
    if (name.size() <= tail || name.substr(name.size() - tail, kTmp.size()) != kTmp) return std::nullopt;
    for (char c : name.substr(name.size() - kTmpLetters))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    return std::string(name.substr(0, name.size() - tail));
}

}  // namespace powderfit
