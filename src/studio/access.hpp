#pragma once
// The studio's gate: who may be answered at all.  The server listens on a
// loopback address unless told otherwise, but a page from anywhere can make
// a browser on this computer send requests to it, so every request must
// name this server in its Host header (a page reaching it through a name of
// its own, by DNS rebinding, is refused).  A request of the interface
// (/api/...) must then carry the access token in its Authorization header,
// never in a cookie (which a browser would hand to every server on this
// computer) nor in the query; keep to its client's rate limit (spent only by
// requests that carried the token); keep to the size limit; use GET or POST;
// and, when it changes anything, come from the page itself (its Origin
// header).  The token is compared in constant time.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "message.hpp"

namespace studio {

// 32 hexadecimal digits from the system's random source.
std::string newToken();
// The Host header values that name this server, the one the printed address
// uses first: loopback names for 127.0.0.1 and ::1, the bound address for
// another, and for every address (0.0.0.0, ::) the loopback names, this
// computer's own addresses and its host name.
std::vector<std::string> allowedHosts(const std::string& bind, int port);
// Whether two secrets are equal, in a time that depends on their length only.
bool sameSecret(const std::string& a, const std::string& b);

class AccessGuard {
public:
    struct Limits {
        std::size_t maxBody;  // bytes of a request body
        double ratePerSecond;  // requests per second, sustained
        double burst;          // requests at once
    };
    AccessGuard(std::string bind, int port, std::string token, Limits limits);

    // The request names this server: its Host, in lower case (403 otherwise).
    std::string admit(const Request& req);
    // A request of the interface, admitted with `host`: the token, the
    // client's rate, the body's size, the method and, on POST, the Origin
    // (403, 429, 413, 405, 403 in that order).
    void admitInterface(const Request& req, const std::string& host);

    void setPort(int port);  // once the server is bound
    std::vector<std::string> hosts();  // the Host values accepted (HOST:PORT)
    std::string url();  // http://HOST:PORT/#token=... (the fragment never leaves the browser)
    const std::string& token() const { return token_; }

private:
    bool takeToken(const std::string& client);  // the client's rate limit

    const std::string bind_, token_;
    const Limits limits_;
    std::mutex hostsMu_;
    std::vector<std::string> hosts_;

    struct Bucket {
        double tokens, last;
    };
    std::mutex rateMu_;
    std::map<std::string, Bucket> buckets_;  // by client
};

}  // namespace studio
