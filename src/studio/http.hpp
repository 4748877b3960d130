#pragma once
// The studio's HTTP side: a server on one address and port whose every
// request goes to Studio::handle().  Requests are served by the HTTP
// library's pool of threads; bodies over the studio's limit are refused
// before they are read whole, and slow clients time out.
#include <memory>
#include <string>

#include "studio/studio.hpp"

namespace studio {

class HttpServer {
public:
    // Binds to bind:port (port 0: a free port the system picks) and tells
    // the studio the port; throws std::runtime_error when it cannot.
    HttpServer(Studio& studio, const std::string& bind, int port, std::size_t maxBody);
    ~HttpServer();
    int port() const { return port_; }
    void run();   // serves until stop()
    void stop();  // from any thread

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace studio
