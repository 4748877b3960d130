/*
 * Builds the studio's refusal answers and reads request headers: errorResponse() puts the message
 * under "error" in a JSON object and adds the security and no-store headers, and header() looks a
 * name up in the request's lower-case header map.
 */
#include "message.hpp"

#include <nlohmann/json.hpp>

namespace studio {

Response errorResponse(int status, const std::string& message) {
    Response r;
    r.status = status;
    // dump() escapes the message, so quotes or newlines in an exception's text still give a valid
    // JSON body.
    r.body = nlohmann::json({{"error", message}}).dump();
    r.headers = {{"Content-Security-Policy",
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                  "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"X-Frame-Options", "DENY"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-store"}};
    return r;
}

std::string header(const Request& r, const std::string& name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

}  // namespace studio
