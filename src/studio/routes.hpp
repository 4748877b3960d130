#pragma once
// Routing as data: each page of the studio answers its interface from a
// table of (method, path, handler) rows, so what the server answers is read
// off one table instead of a chain of comparisons, and a request that
// matches no row gets the page's one "no such request" answer.  Paths match
// whole (no patterns, no parameters in the path): a request names what it
// wants in its body.
#include <cstddef>
#include <string_view>

#include "message.hpp"

namespace studio {

template <class Handler>
struct Route {
    std::string_view method, path;
    Handler handler;
};

// The row of the request's method and path; nullptr when there is none.
template <class Handler, std::size_t N>
const Route<Handler>* findRoute(const Route<Handler> (&table)[N], const Request& req) {
    for (const Route<Handler>& r : table)
        if (r.method == req.method && r.path == req.path) return &r;
    return nullptr;
}

}  // namespace studio
