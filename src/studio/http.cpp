#include "studio/http.hpp"

#include <httplib.h>

#include <stdexcept>

namespace studio {

struct HttpServer::Impl {
    httplib::Server server;
};

namespace {

Request fromHttp(const httplib::Request& h) {
    Request r;
    r.method = h.method;
    r.path = h.path;
    for (const auto& [k, v] : h.params) r.query.emplace(k, v);
    for (const auto& [k, v] : h.headers) {
        std::string name = k;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace(name, v);
    }
    r.body = h.body;
    return r;
}

}  // namespace

HttpServer::HttpServer(Studio& studio, const std::string& bind, int port, std::size_t maxBody)
    : impl_(std::make_unique<Impl>()) {
    httplib::Server& s = impl_->server;
    auto serve = [&studio](const httplib::Request& req, httplib::Response& res) {
        const Response out = studio.handle(fromHttp(req));
        res.status = out.status;
        for (const auto& [k, v] : out.headers) res.set_header(k, v);
        res.set_content(out.body, out.type);
    };
    s.Get(".*", serve);
    s.Post(".*", serve);
    s.Put(".*", serve);
    s.Patch(".*", serve);
    s.Delete(".*", serve);
    s.Options(".*", serve);
    s.set_payload_max_length(maxBody);
    s.set_tcp_nodelay(true);  // no waiting on delayed acknowledgements between header and body
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    s.set_keep_alive_max_count(1000);
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("{\"error\":\"internal error\"}", "application/json");
    });
    if (port == 0) {
        port_ = s.bind_to_any_port(bind);
        if (port_ < 0) throw std::runtime_error("cannot listen on " + bind);
    } else {
        if (!s.bind_to_port(bind, port)) throw std::runtime_error("cannot listen on " + bind + " port " + std::to_string(port));
        port_ = port;
    }
    studio.setPort(port_);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::run() { impl_->server.listen_after_bind(); }

void HttpServer::stop() { impl_->server.stop(); }

}  // namespace studio
