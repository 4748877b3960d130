#pragma once
// The studio's HTTP side: a small HTTP/1.1 server on one address and port
// whose every request goes to Studio::handle().
//
// The one idea: no client can make the server hold more than a bounded
// amount for a bounded time.  One thread waits on every connection at once
// (poll), so slow clients hold no thread; each connection gets a fixed time
// to deliver its whole request (and to take its answer) and is closed when
// the time is up; header blocks, bodies (by Content-Length and chunked alike)
// and the number of connections are capped before anything is buffered, and
// compressed bodies are refused rather than inflated.  The port is bound
// exclusively, so a second server on a taken port fails at once.
#include <cstddef>
#include <memory>
#include <string>

#include "studio.hpp"

namespace studio {

// What one connection may take (the defaults serve the studio's page).
struct HttpLimits {
    std::size_t maxBody = 64 * 1024;    // bytes of a request body, after chunked decoding
    std::size_t maxHeader = 16 * 1024;  // bytes of the request line and headers
    std::size_t maxHeaderCount = 100;
    std::size_t maxConnections = 256;   // open at once; the oldest unfinished one gives way
    double requestSeconds = 10;         // to deliver a whole request, from the connection's start or the last answer
    double writeSeconds = 10;           // to take an answer
};

class HttpServer {
public:
    // Binds to bind:port (port 0: a free port the system picks) and tells
    // the studio the port; throws std::runtime_error when it cannot (a port
    // in use by any program: "port N is taken").
    HttpServer(Studio& studio, const std::string& bind, int port, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    int port() const { return port_; }
    void run();   // serves until stop()
    void stop();  // from any thread or a signal handler

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace studio
