/*
 * A single-threaded, non-blocking HTTP/1.0 and 1.1 server for the studio. run() polls a wake pipe,
 * the listening socket and every connection. Each Conn moves through reading (receive, advance,
 * parseHead, readBody), answering (serve gives the whole Request to the studio, and answer
 * serializes the Response) and writing (flush). After writing it either takes the next pipelined
 * request or shuts its write side and drains. Bad input is thrown as Malformed, answered with an
 * error and followed by closing. One deadline per connection, reset at each phase, ends
 * connections that are too slow.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace studio {

namespace {

constexpr std::size_t kReadSize = 16 * 1024;  // bytes taken from a socket at a time
// A chunk-size line that reaches this many bytes without CR LF is refused with 400.
constexpr std::size_t kLineLimit = 1024;      // bytes of a chunk-size line

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs at both ends; a value of only blanks gives "".
std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    // Codes not listed get a generic phrase chosen by their class.
    default: return status < 500 ? "Client Error" : "Server Error";
    }
}

// A request the server answers itself, and then closes the connection.
struct Malformed {
    // The code of the error answer sent back for the bad request.
    int status;
    std::string message;
};

// A token is non-empty visible ASCII with none of the separators; it is used for methods and
// header names.
bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
    return true;
}

// Percent-decoding of a path or a query part ('+' is a space in a query).
std::string decoded(const std::string& s, bool query) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // A '%' needs two hex digits after it: "%2F" becomes "/", while a trailing "%2" or
            // "%zz" is refused with 400.
            if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
                throw Malformed{400, "a bad %-escape in the request's address"};
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += query && s[i] == '+' ? ' ' : s[i];
        }
    }
    // The check runs after decoding, so "%00" is caught too.
    if (out.find('\0') != std::string::npos) throw Malformed{400, "a NUL byte in the request's address"};
    return out;
}

// Content-Length is always the body's size, even when withBody is false, so a HEAD answer
// announces the body it leaves out.
std::string serialize(const Response& r, bool withBody, bool keepAlive) {
    std::string s = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    s += "Content-Type: " + r.type + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) s += k + ": " + v + "\r\n";
    s += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (withBody) s += r.body;
    return s;
}

// For any other family the result is "".
std::string peerAddress(const sockaddr_storage& a) {
    char b[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, b, sizeof b);
    if (a.ss_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, b, sizeof b);
    return b;
}

// One client connection: the bytes received, the request being read, the
// answer being written.
struct Conn {
    int fd = -1;
    std::string client;
    // One deadline at a time: first for the request to arrive, then for the answer to be written,
    // then for draining.
    double deadline = 0;
    std::string in;   // received, not yet taken into a request
    std::string out;  // the answer being written
    std::size_t sent = 0;
    bool closeAfter = false;  // close once the answer is written
    bool draining = false;    // answered and shut for writing: what still arrives is read and dropped
    // The request being read.
    std::size_t scanned = 0;  // bytes of `in` searched for the end of the header block
    bool haveHead = false, chunked = false, keepAlive = true;
    std::size_t length = 0;  // Content-Length
    Request req;
    enum class Chunk { Size, Data, DataEnd, Trailer } chunk = Chunk::Size;
    // chunkLeft counts the bytes of the current chunk still to come; trailer counts the bytes of
    // trailer lines so far.
    std::size_t chunkLeft = 0, trailer = 0;

    // Only per-request state is reset; in is kept, since it may already hold the next pipelined
    // request.
    void nextRequest() {
        scanned = 0;
        haveHead = chunked = false;
        keepAlive = true;
        length = chunkLeft = trailer = 0;
        chunk = Chunk::Size;
        req = Request{};
    }
};

}  // namespace

struct HttpServer::Impl {
    Studio& studio;
    HttpLimits limits;
    int listenFd = -1;
    // A byte written to wake[1] makes poll in run() return.
    int wake[2] = {-1, -1};  // stop() writes here
    std::atomic<bool> stopping{false};
    std::vector<Conn> conns;

    Impl(Studio& s, HttpLimits l) : studio(s), limits(l) {}
    ~Impl() {
        for (Conn& c : conns) ::close(c.fd);
        for (int fd : {listenFd, wake[0], wake[1]})
            if (fd >= 0) ::close(fd);
    }

    void parseHead(Conn& c, const std::string& head);
    bool readBody(Conn& c);
    bool advance(Conn& c);
    void serve(Conn& c);
    void answer(Conn& c, const Response& r, bool withBody);
    bool flush(Conn& c, double t);
    void accept(double t);
    void receive(Conn& c);
    bool drain(Conn& c);
};

// The request line and the headers (the header block without its blank line).
void HttpServer::Impl::parseHead(Conn& c, const std::string& head) {
    std::vector<std::string> lines;
    // head ends with the CR LF of its last line, so every line, the last included, is terminated
    // and find never returns npos here.
    for (std::size_t at = 0; at < head.size();) {
        const std::size_t e = head.find("\r\n", at);
        lines.push_back(head.substr(at, e - at));
        at = e + 2;
    }
    const std::string& line = lines.front();
    // The request line needs exactly two spaces: "GET /a?b=1 HTTP/1.1" splits into method, target
    // and version. Fewer spaces, or a third one, give 400.
    const std::size_t s1 = line.find(' '), s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos)
        throw Malformed{400, "the request line is not METHOD PATH HTTP/1.1"};
    Request& r = c.req;
    r.method = line.substr(0, s1);
    const std::string target = line.substr(s1 + 1, s2 - s1 - 1), version = line.substr(s2 + 1);
    if (!isToken(r.method) || target.empty() || target[0] != '/')
        throw Malformed{400, "the request line is not METHOD PATH HTTP/1.1"};
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        // An unknown HTTP version gets 505; anything else in that place gets 400.
        if (version.rfind("HTTP/", 0) == 0) throw Malformed{505, "only HTTP/1.0 and HTTP/1.1 are served"};
        throw Malformed{400, "the request line is not METHOD PATH HTTP/1.1"};
    }
    // Every line after the request line is a header line.
    if (lines.size() - 1 > limits.maxHeaderCount)
        throw Malformed{431, "a request has at most " + std::to_string(limits.maxHeaderCount) + " headers"};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& h = lines[i];
        const std::size_t colon = h.find(':');
        if (colon == std::string::npos || !isToken(h.substr(0, colon)))
            throw Malformed{400, "a header line is not NAME: VALUE"};
        const std::string name = lower(h.substr(0, colon)), value = trim(h.substr(colon + 1));
        // A repeated header is joined with ", ". Host and the three headers that frame the body
        // are refused when repeated, since two values would make them ambiguous.
        const auto [it, fresh] = r.headers.emplace(name, value);
        if (!fresh) {
            if (name == "host" || name == "content-length" || name == "transfer-encoding" || name == "content-encoding")
                throw Malformed{400, "the header " + name + " is given twice"};
            it->second += ", " + value;
        }
    }
    const auto header = [&](const char* name) {
        const auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : lower(it->second);
    };
    const std::string connection = header("connection");
    // HTTP/1.1 keeps the connection unless Connection mentions close; HTTP/1.0 closes it unless
    // Connection mentions keep-alive.
    c.keepAlive = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                        : connection.find("keep-alive") != std::string::npos;
    const std::string coding = header("content-encoding");
    if (!coding.empty() && coding != "identity")
        throw Malformed{415, "compressed request bodies (Content-Encoding: " + coding + ") are not accepted"};
    const std::string transfer = header("transfer-encoding");
    if (!transfer.empty()) {
        if (transfer != "chunked") throw Malformed{501, "the transfer coding '" + transfer + "' is not served (only chunked)"};
        // A body is framed one way only, so giving both framings is refused.
        if (r.headers.count("content-length")) throw Malformed{400, "a request gives both Content-Length and chunked"};
        c.chunked = true;
    }
    const std::string length = header("content-length");
    if (!length.empty()) {
        // At most 18 digits keeps stoull below 10^18, far under its range. Signs, spaces and "0x"
        // are refused by the digit test.
        if (length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos)
            throw Malformed{400, "Content-Length is not a number of bytes"};
        c.length = std::stoull(length);
    }
    if (c.length > limits.maxBody)
        throw Malformed{413, "the request body is larger than " + std::to_string(limits.maxBody) + " bytes"};
    const std::size_t q = target.find('?');
    // The path is decoded without the '+' rule, which applies only to the query.
    r.path = decoded(target.substr(0, q), false);
    if (q != std::string::npos) {
        const std::string query = target.substr(q + 1);
        for (std::size_t at = 0; at <= query.size();) {
            std::size_t e = query.find('&', at);
            if (e == std::string::npos) e = query.size();
            const std::string part = query.substr(at, e - at);
            const std::size_t eq = part.find('=');
            // "?a=1&b&&c=x+y" gives a = "1", b = "" and c = "x y"; empty parts, such as one after
            // a trailing '&', are skipped.
            if (!part.empty()) r.query.emplace(decoded(part.substr(0, eq), true), eq == std::string::npos ? "" : decoded(part.substr(eq + 1), true));
            at = e + 1;
        }
    }
}

// Decodes what has arrived of a chunked body, taking it out of `in`; true
// once the body is whole.  The decoded size is checked before each chunk is
// taken, so a body over the limit is refused after at most one chunk line.
bool HttpServer::Impl::readBody(Conn& c) {
    // at counts the bytes of in consumed during this call, and done erases them. chunk and
    // chunkLeft carry partial progress over to the next call.
    std::size_t at = 0;
    const auto done = [&](bool whole) {
        c.in.erase(0, at);
        return whole;
    };
    for (;;) {
        if (c.chunk == Conn::Chunk::Data) {
            // Takes as much of the chunk as has arrived; the rest comes in a later call.
            const std::size_t take = std::min(c.chunkLeft, c.in.size() - at);
            c.req.body.append(c.in, at, take);
            at += take;
            c.chunkLeft -= take;
            if (c.chunkLeft > 0) return done(false);
            c.chunk = Conn::Chunk::DataEnd;
            continue;
        }
        if (c.chunk == Conn::Chunk::DataEnd) {
            // Both bytes must have arrived before they can be checked.
            if (c.in.size() - at < 2) return done(false);
            if (c.in.compare(at, 2, "\r\n") != 0) throw Malformed{400, "a chunk of the body does not end with CR LF"};
            at += 2;
            c.chunk = Conn::Chunk::Size;
            continue;
        }
        const std::size_t eol = c.in.find("\r\n", at);
        if (eol == std::string::npos) {
            // A line with no end yet may grow to kLineLimit for a size line (400) or to maxHeader
            // for a trailer line (431).
            if (c.in.size() - at > (c.chunk == Conn::Chunk::Size ? kLineLimit : limits.maxHeader))
                throw Malformed{c.chunk == Conn::Chunk::Size ? 400 : 431, "a chunk line of the body is too long"};
            return done(false);
        }
        const std::string line = c.in.substr(at, eol - at);
        at = eol + 2;
        if (c.chunk == Conn::Chunk::Trailer) {
            if (line.empty()) return done(true);
            c.trailer += line.size() + 2;
            if (c.trailer > limits.maxHeader) throw Malformed{431, "the body's trailer is too long"};
            continue;
        }
        // Chunk extensions after ';' are ignored.
        const std::string digits = trim(line.substr(0, line.find(';')));
        if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw Malformed{400, "a chunk of the body has no size"};
        // Leading zeros are skipped, so "0000" is the last chunk and "001a" is 26 bytes. More than
        // 8 significant hex digits are mapped to maxBody + 1, which always fails the size check
        // below.
        const std::size_t nonzero = digits.find_first_not_of('0');
        const std::size_t size = nonzero == std::string::npos ? 0
                                 : digits.size() - nonzero > 8 ? limits.maxBody + 1
                                                               : std::stoul(digits.substr(nonzero), nullptr, 16);
        // The size is checked before any byte of the chunk is appended.
        if (c.req.body.size() + size > limits.maxBody)
            throw Malformed{413, "the request body is larger than " + std::to_string(limits.maxBody) + " bytes"};
        c.chunkLeft = size;
        // A zero size leads to the trailer, read up to its empty line.
        c.chunk = size == 0 ? Conn::Chunk::Trailer : Conn::Chunk::Data;
    }
}

// Reads on in what has arrived; true once a whole request is in c.req.
bool HttpServer::Impl::advance(Conn& c) {
    if (!c.haveHead) {
        // The search restarts 3 bytes before the scanned point, so a "\r\n\r\n" split across two
        // reads is still found without rescanning the whole buffer.
        const std::size_t end = c.in.find("\r\n\r\n", c.scanned > 3 ? c.scanned - 3 : 0);
        // A header block that ends beyond maxHeader counts as not found, so the check below
        // refuses it with 431.
        if (end == std::string::npos || end + 4 > limits.maxHeader) {
            c.scanned = c.in.size();
            if (c.in.size() > limits.maxHeader)
                throw Malformed{431, "the request's headers are larger than " + std::to_string(limits.maxHeader) + " bytes"};
            return false;
        }
        // head keeps the first CR LF of the terminator so its last line stays terminated, and the
        // erase removes all 4 bytes.
        parseHead(c, c.in.substr(0, end + 2));
        c.in.erase(0, end + 4);
        c.haveHead = true;
        const auto expect = c.req.headers.find("expect");
        // 100 Continue is sent only while a body is expected and none of it has arrived.
        if (expect != c.req.headers.end() && lower(expect->second) == "100-continue" && c.in.empty() &&
            (c.length > 0 || c.chunked)) {
            const char go[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (::send(c.fd, go, sizeof go - 1, MSG_NOSIGNAL) < 0) {
                // the client sends its body anyway after a while
            }
        }
    }
    if (c.chunked) return readBody(c);
    // Bytes after the body stay in in as the start of the next request.
    if (c.in.size() < c.length) return false;
    c.req.body = c.in.substr(0, c.length);
    c.in.erase(0, c.length);
    return true;
}

void HttpServer::Impl::answer(Conn& c, const Response& r, bool withBody) {
    // Keep-alive is announced only if the request asked for it and the connection is not to close.
    c.out = serialize(r, withBody, c.keepAlive && !c.closeAfter);
    c.sent = 0;
    // From here the deadline is for writing the answer.
    c.deadline = now() + limits.writeSeconds;
}

// Sends what the socket takes; true while the connection stays open.
bool HttpServer::Impl::flush(Conn& c, double t) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The socket is full: the connection stays open and run() polls it for writability.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A send of 0 bytes or any other error closes the connection.
        if (n <= 0) return false;
        c.sent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.sent = 0;
    if (c.closeAfter || !c.keepAlive) {
        // Closing with a request body still arriving would reset the
        // connection and could lose the answer: the rest is read and dropped
        // for a moment first.
        ::shutdown(c.fd, SHUT_WR);
        c.draining = true;
        c.in.clear();
        // Draining lasts at most 2 s and never beyond the write deadline.
        c.deadline = std::min(c.deadline, t + 2);
        return true;
    }
    c.nextRequest();
    c.deadline = t + limits.requestSeconds;
    // A pipelined request already in in is answered at once.
    serve(c);  // a request that came right behind the last one
    return true;
}

// Reads and drops what arrives after the last answer; false at its end.
bool HttpServer::Impl::drain(Conn& c) {
    char buf[kReadSize];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // True while data arrives or the socket would block; the end of the stream or an error
        // gives false.
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

// Answers the request waiting in `in`, if it is whole.
void HttpServer::Impl::serve(Conn& c) {
    try {
        if (!advance(c)) return;
    } catch (const Malformed& m) {
        // The rest of in is dropped because the request's framing is no longer reliable.
        c.closeAfter = true;
        c.in.clear();
        answer(c, errorResponse(m.status, m.message), true);
        return;
    }
    // The client address is set after parsing, because nextRequest replaces req.
    c.req.client = c.client;
    const Response r = studio.handle(c.req);
    // A HEAD request gets the headers but no body.
    answer(c, r, c.req.method != "HEAD");
}

void HttpServer::Impl::accept(double t) {
    // At most 64 accepts per turn, so a burst of new connections does not keep the others waiting.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // none waiting (or a connection that failed on the way)
        // At the connection limit, the connection with the earliest deadline among those not
        // writing an answer is closed. If every connection is writing, the new one is closed
        // instead.
        if (conns.size() >= limits.maxConnections) {
            // The oldest connection that has not delivered its request gives way.
            auto oldest = conns.end();
            for (auto it = conns.begin(); it != conns.end(); ++it)
                if (it->out.empty() && (oldest == conns.end() || it->deadline < oldest->deadline)) oldest = it;
            if (oldest == conns.end()) {
                ::close(fd);
                continue;
            }
            ::close(oldest->fd);
            conns.erase(oldest);
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn c;
        c.fd = fd;
        c.client = peerAddress(a);
        c.deadline = t + limits.requestSeconds;
        conns.push_back(std::move(c));
    }
}

// Takes what has arrived, as far as the limits let a request grow.
void HttpServer::Impl::receive(Conn& c) {
    char buf[kReadSize];
    // Reading stops at both limits plus one read, until serve has taken a request out of in.
    const std::size_t cap = limits.maxHeader + limits.maxBody + kReadSize;
    while (c.in.size() < cap) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            c.closeAfter = true;  // the client is done sending: a whole request is still answered
            break;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        // Once the headers pass maxHeader, reading stops so advance refuses them with 431 instead
        // of buffering more.
        if (!c.haveHead && c.in.size() > limits.maxHeader) break;
    }
    serve(c);
}

HttpServer::HttpServer(Studio& studio, const std::string& bind, int port, HttpLimits limits)
    : impl_(std::make_unique<Impl>(studio, limits)) {
    // The pipe is non-blocking, so stop()'s write can never block.
    if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot start: ") + std::strerror(errno));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(bind.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) throw std::runtime_error("cannot listen on " + bind + ": " + ::gai_strerror(gai));
    // hold frees the address list on every throw below as well as at the end.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, ::freeaddrinfo);
    // Only the first address that getaddrinfo returns is used.
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot listen on " + bind + ": " + std::strerror(errno));
    impl_->listenFd = fd;
    // SO_REUSEADDR only lets a restarted studio take its port while old
    // connections wind down; it never lets two servers listen on one port
    // (SO_REUSEPORT, which would, is not set).
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        const int err = errno;
        if (err == EADDRINUSE)
            throw std::runtime_error("port " + std::to_string(port) + " is taken (another program listens on it): choose another --port, or 0 for a free one");
        if (err == EADDRNOTAVAIL) throw std::runtime_error("cannot listen on " + bind + ": no such address on this computer");
        throw std::runtime_error("cannot listen on " + bind + " port " + std::to_string(port) + ": " + std::strerror(err));
    }
    if (::listen(fd, 64) != 0) throw std::runtime_error("cannot listen on " + bind + ": " + std::strerror(errno));
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
    // The studio is told the real port.
    studio.setPort(port_);
}

HttpServer::~HttpServer() = default;

void HttpServer::run() {
    Impl& s = *impl_;
    std::vector<pollfd> fds;
    while (!s.stopping) {
        // Slot 0 is the wake pipe and slot 1 the listener, so connection i polls in slot i + 2.
        fds.assign({{s.wake[0], POLLIN, 0}, {s.listenFd, POLLIN, 0}});
        double soonest = now() + 1;
        for (const Conn& c : s.conns) {
            // A connection with an answer pending waits to write, and any other waits to read;
            // draining connections have empty out, so they wait to read.
            fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            soonest = std::min(soonest, c.deadline);
        }
        // The wait lasts until the soonest deadline, at most 1 s. The extra millisecond stops the
        // cast's truncation from waking just before the deadline: 0.3504 s gives 351 ms.
        const int wait = static_cast<int>(std::max(0.0, (soonest - now()) * 1000) + 1);
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
        if (s.stopping) break;
        const double t = now();
        // The connections polled are the first ones of the list; accepted ones come after.
        const std::size_t polled = fds.size() - 2;
        for (std::size_t i = 0; i < polled; ++i) {
            Conn& c = s.conns[i];
            const short ev = fds[i + 2].revents;
            bool open = true;
            if (c.draining) {
                // Any event on a draining connection means something to read, or its end.
                if (ev) open = s.drain(c);
            } else if (ev & POLLOUT) {
                open = s.flush(c, t);
            } else if (ev & (POLLIN | POLLHUP | POLLERR)) {
                s.receive(c);
                // With nothing to send, the connection stays open unless the peer has closed; with
                // an answer ready, it is sent at once.
                open = c.out.empty() ? !c.closeAfter : s.flush(c, t);
            }
            // Reached for a connection that is too slow to send its request or to take its answer.
            if (open && t > c.deadline) open = false;  // too slow to ask or to take the answer
            if (!open) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        // Closed connections are removed only after the loop, so index i lines up with its fds
        // slot for the whole loop.
        s.conns.erase(std::remove_if(s.conns.begin(), s.conns.end(), [](const Conn& c) { return c.fd < 0; }), s.conns.end());
        // Accepting comes after the removal; new connections are appended and first polled on the
        // next turn.
        if (fds[1].revents & POLLIN) s.accept(t);
    }
    for (Conn& c : s.conns) ::close(c.fd);
    s.conns.clear();
}

void HttpServer::stop() {
    // The flag is set before the wake-up, so the loop sees it as soon as poll returns.
    impl_->stopping = true;
    const char b = 1;
    if (::write(impl_->wake[1], &b, 1) < 0) {
        // the pipe is full: a wake-up is already waiting
    }
}

}  // namespace studio
