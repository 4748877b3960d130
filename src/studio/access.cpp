/*
 * Decides whether the studio server answers a request. allowedHosts builds the Host values that
 * name this server, and admit checks each request's Host against that list. admitInterface then
 * checks an interface request's bearer token, its client's rate, its body size, its method and its
 * Origin. hostsMu_ guards the host list, which setPort rebuilds once the real port is known;
 * rateMu_ guards the per-client token buckets. admit comes first, because admitInterface compares
 * the Origin with the host that admit returned.
 */
#include "access.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace studio {

namespace {

// Each byte goes through unsigned char, so bytes above 127 never reach tolower as negative values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A steady clock, so rate refills measure elapsed time that changes to the wall clock cannot move.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The addresses of this computer's interfaces (IPv4 only, or both families).
std::vector<std::string> interfaceAddresses(bool withIPv6) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, and the caller keeps only the loopback names and the host
    // name.
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface may have no address; it is skipped.
        if (!a->ifa_addr) continue;
        char b[INET6_ADDRSTRLEN] = "";
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, b, sizeof b);
        else if (withIPv6 && a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, b, sizeof b);
        // b stays empty for families not converted, including IPv6 when not asked for, so only
        // converted addresses are kept.
        if (*b) out.push_back(b);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

// Four 32-bit draws, each printed as 8 zero-padded hex digits, give 4 × 8 = 32 characters; b holds
// the 8 digits and the NUL.
std::string newToken() {
    std::random_device rd;
    std::string t;
    char b[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(rd()));
        t += b;
    }
    return t;
}

std::vector<std::string> allowedHosts(const std::string& bind, int port) {
    // Appended, not ":" + ...: GCC 12 warns falsely (-Wrestrict) of the inlined concatenation.
    const std::string p = std::string(":").append(std::to_string(port));
    const auto host = [&](const std::string& a) { return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + p; };
    if (bind == "127.0.0.1" || bind == "localhost") return {host("127.0.0.1"), "localhost" + p};
    if (bind == "::1") return {host("::1"), "localhost" + p};
    if (bind != "0.0.0.0" && bind != "::") return {host(bind)};  // only that address reaches the server
    std::vector<std::string> h = {host("127.0.0.1"), "localhost" + p};
    const bool v6 = bind == "::";  // listens on both families
    if (v6) h.push_back(host("::1"));
    for (const std::string& a : interfaceAddresses(v6))
        if (std::find(h.begin(), h.end(), host(a)) == h.end()) h.push_back(host(a));
    char name[256] = "";
    // name starts zeroed and one byte is held back, so it stays NUL-terminated even if gethostname
    // truncates; an empty name adds nothing.
    if (::gethostname(name, sizeof name - 1) == 0 && *name) h.push_back(lower(name) + p);
    return h;
}

// Unequal lengths return at once. For equal lengths every byte pair is XORed into d with no early
// exit, so the time does not depend on where the first difference lies.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

AccessGuard::AccessGuard(std::string bind, int port, std::string token, Limits limits)
    : bind_(std::move(bind)), token_(std::move(token)), limits_(limits), hosts_(allowedHosts(bind_, port)) {}

std::string AccessGuard::admit(const Request& req) {
    // Addressed to this server by a loopback name (no DNS rebinding).
    const std::string host = lower(header(req, "host"));
    std::lock_guard lk(hostsMu_);
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end())
        refuse(403, "Host '" + header(req, "host") + "' is not this server's address");
    return host;
}

void AccessGuard::admitInterface(const Request& req, const std::string& host) {
    // The token first: requests without it spend nobody's rate limit.
    const std::string auth = header(req, "authorization");
    // rfind at position 0 is a prefix test, and substr(7) skips the 7 characters of "Bearer ".
    if (auth.rfind("Bearer ", 0) != 0 || !sameSecret(auth.substr(7), token_))
        refuse(403, "missing or wrong access token: open the address the studio printed");
    if (!takeToken(req.client)) refuse(429, "too many requests: slow down");
    if (req.body.size() > limits_.maxBody)
        refuse(413, "the request body is larger than " + std::to_string(limits_.maxBody) + " bytes");
    if (req.method != "GET" && req.method != "POST") refuse(405, "only GET and POST are served");
    if (req.method == "POST" && header(req, "origin") != "http://" + host)
        refuse(403, "a request that changes the model must come from the studio's own page (Origin)");
}

void AccessGuard::setPort(int port) {
    std::lock_guard lk(hostsMu_);
    hosts_ = allowedHosts(bind_, port);
}

std::vector<std::string> AccessGuard::hosts() {
    std::lock_guard lk(hostsMu_);
    return hosts_;
}

// front() is the first allowed host, which is the loopback address or the bound address.
std::string AccessGuard::url() { return "http://" + hosts().front() + "/#token=" + token_; }

bool AccessGuard::takeToken(const std::string& client) {
    std::lock_guard lk(rateMu_);
    const double now = nowSeconds();
    // A bucket whose refill would already have reached burst is in the same state as a fresh one,
    // so forgetting it changes no client's budget.
    if (buckets_.size() > 1000)  // forget the clients whose budget is whole again
        std::erase_if(buckets_, [&](const auto& b) {
            return b.second.tokens + (now - b.second.last) * limits_.ratePerSecond >= limits_.burst;
        });
    // A client seen for the first time starts with a full budget of burst requests.
    Bucket& b = buckets_.try_emplace(client, Bucket{limits_.burst, now}).first->second;
    // Refill is elapsed seconds times rate, capped at burst: with rate 5 and burst 20, a client at
    // 0 tokens has 10 after 2 s and 20 after 10 s.
    b.tokens = std::min(limits_.burst, b.tokens + (now - b.last) * limits_.ratePerSecond);
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

}  // namespace studio
