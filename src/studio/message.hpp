#pragma once
// A request of the page and the studio's answer, as plain values: the HTTP
// layer (http.hpp) turns the bytes of a connection into a `Request` and a
// `Response` back into bytes, and everything between knows no socket, so
// the tests send requests straight to Studio::handle().
//
// A request the studio will not serve is refused by throwing `Refused` from
// wherever the fault is found (a field of the body, the access guard, a
// save that would overwrite what the studio does not own); handle() turns
// it into errorResponse(): {"error": message} with the status, and the
// headers every answer carries.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace studio {

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string client;  // the peer's address: each client has its own rate limit
};

struct Response {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// An answer refusing a request: {"error": message} with the headers every
// answer of the studio carries.
Response errorResponse(int status, const std::string& message);

// A request the studio refuses, with its status and message.
struct Refused {
    int status;
    std::string message;
};

[[noreturn]] inline void refuse(int status, const std::string& message) { throw Refused{status, message}; }

// A header's value, "" when the request has none (name in lower case).
std::string header(const Request& r, const std::string& name);

}  // namespace studio
