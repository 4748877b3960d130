#pragma once
// The requests a studio page sends, for the studio's tests: the right Host,
// the token in its header and, on POST, the page's own Origin.
#include <string>

#include "studio/studio.hpp"

namespace pft {

inline const std::string kStudioToken = "0123456789abcdef0123456789abcdef";
inline const std::string kStudioHost = "127.0.0.1:8080";

inline studio::Request pageRequest(const std::string& method, const std::string& path, const std::string& body = "") {
    studio::Request r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.client = "127.0.0.1";
    r.headers = {{"host", kStudioHost}, {"authorization", "Bearer " + kStudioToken}};
    if (method == "POST") r.headers["origin"] = "http://" + kStudioHost;
    return r;
}

}  // namespace pft
