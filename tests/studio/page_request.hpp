#pragma once
// The requests a studio page sends, for the studio's tests: the right Host,
// the token in its header and, on POST, the page's own Origin; and a check
// of the answers a table of such requests gets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// A request of the page and the answer it must get: the status and, for a
// refusal, the whole message.
struct PageAnswer {
    std::string method, path, body;
    int status;
    std::string error;  // "" for a 200
};

// Sends each request as the page would and compares its answer.
inline void expectPageAnswers(const std::function<studio::Response(const studio::Request&)>& send,
                              const std::vector<PageAnswer>& cases) {
    for (const PageAnswer& c : cases) {
        const studio::Response r = send(pageRequest(c.method, c.path, c.body));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump()) << c.method << " " << c.path;
        }
    }
}

}  // namespace pft
