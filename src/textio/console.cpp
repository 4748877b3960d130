// The programs' standard output: opened through a buffer that keeps the first
// write error, closed with a message and a status when anything was lost.
#include "powderfit/program.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <streambuf>
#include <unistd.h>

namespace powderfit {

namespace {

// std::cout's buffer: writes to descriptor 1 and keeps the errno value of
// the first failed write.
class ConsoleBuf : public std::streambuf {
public:
    ConsoleBuf() { setp(buf_, buf_ + sizeof buf_); }
    int error() const { return err_; }

protected:
    int_type overflow(int_type c) override {
        drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        drain();
        return 0;
    }

private:
    void drain() {
        const char* p = pbase();
        while (err_ == 0 && p < pptr()) {
            ssize_t n = ::write(1, p, static_cast<std::size_t>(pptr() - p));
            if (n > 0) p += n;
            else if (n == 0) err_ = EIO;
            else if (errno != EINTR) err_ = errno;
        }
        setp(buf_, buf_ + sizeof buf_);
    }

    char buf_[8192];
    int err_ = 0;
};

ConsoleBuf* g_console = nullptr;

// True when standard output is a pipe or socket that no one reads any more.
bool readerGone() {
    pollfd p{1, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

void openConsole() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Never destroyed: std::cout is flushed once more when the program ends,
    // after the destruction of any static buffer.
    g_console = new ConsoleBuf;
    std::cout.rdbuf(g_console);
}

int closeConsole(int status, int failStatus, const char* program) {
    std::cout.flush();
    errno = 0;
    int err = std::fflush(stdout) != 0 || std::ferror(stdout) ? (errno ? errno : EIO) : 0;
    if (g_console && g_console->error()) err = g_console->error();
    if (err == 0 && std::cout.bad()) err = EIO;
    if (err == 0 || err == EPIPE || readerGone()) return status;
    std::fprintf(stderr, "%s: error writing standard output: %s\n", program, std::strerror(err));
    return status != 0 ? status : failStatus;
}

}  // namespace powderfit
