/*
 * Runs a local web studio around one powderfit Model: it reads a parameter file and, when asked, a
 * measured spectrum, simulates the model, and answers the page's HTTP requests. Each request
 * passes through handle and route, which check the Host header, a bearer token, a per-client rate
 * limit, the body size and, for POSTs, the Origin, and then edit the model, move through an undo
 * history of model snapshots, keep named fit sets, start or stop a fit, or save. Edits and history
 * are guarded by mu_. A fit runs on its own thread on a copy of the model, reports progress under
 * progressMu_, and applies its result under mu_ when it ends. When a model file is configured, API
 * requests go to routeModelPage instead.
 */
#include "studio.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "powderfit/results.hpp"
#include "assets.hpp"
#include "modelpage.hpp"

namespace studio {

using json = nlohmann::json;
using powderfit::Model;
using powderfit::ParamId;

namespace {

// A request the studio refuses, with its status and message.
struct Refused {
    // The HTTP status the refusal is answered with; handle turns it into errorResponse(status,
    // message).
    int status;
    std::string message;
};

// Throws rather than returns, so any helper at any depth can end a request; handle catches Refused
// and answers with its status and message.
[[noreturn]] void refuse(int status, const std::string& message) { throw Refused{status, message}; }

// push drops the oldest history entry once the history grows beyond this many.
constexpr std::size_t kHistoryLimit = 500;
// The /api/sets request refuses a new fit set once this many are kept.
constexpr std::size_t kSetLimit = 50;
// The progress error history stops growing at this many points; startFit reserves this much up
// front.
constexpr std::size_t kErrorHistoryLimit = 4096;

// The run settings the page edits, and the species settings.
const std::vector<std::string> kRunSettings = {"frequency", "centre", "sweep", "points", "harmonic",
                                               "max_iterations", "restarts", "tolerance"};
// Species settings are edited only with a species above 0 and nucleus 0; run settings only with
// both at 0 (see /api/set).
const std::vector<std::string> kSpeciesSettings = {"theta_code", "phi_points", "line_shape"};

// Linear search; the lists are short.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The shortest decimal text that reads back as this single-precision value:
// plain decimals where they stay short, otherwise with an exponent.
std::string text(double v) {
    // Rounding to float first means the text only has to read back as that float, not as the
    // double; for example 0.1 gives float 0.100000001…, and "0.1" already reads back as it at one
    // decimal.
    const float f = static_cast<float>(v);
    char b[48];
    const double a = std::fabs(static_cast<double>(f));
    // Zero and magnitudes from 1e-4 to below 1e9 try 0 to 12 decimals, and the first text that
    // reads back wins; zero returns "0" at once.
    if (a == 0 || (a >= 1e-4 && a < 1e9))
        for (int d = 0; d <= 12; ++d) {
            std::snprintf(b, sizeof b, "%.*f", d, static_cast<double>(f));
            if (std::strtof(b, nullptr) == f) return b;
        }
    // Otherwise %g with growing precision; nine significant digits read back as any finite float,
    // so the loop stops by then. For NaN the equality never holds and the last try is returned.
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(b, sizeof b, "%.*g", p, static_cast<double>(f));
        if (std::strtof(b, nullptr) == f) break;
    }
    return b;
}

// A spectral error as the console program prints it (ten decimals of the
// single-precision value).
std::string errorText(double e) {
    char b[64];
    // Fixed ten decimals, so errors of similar size line up in the page.
    std::snprintf(b, sizeof b, "%.10f", static_cast<double>(static_cast<float>(e)));
    return b;
}

// Plot values: six significant digits are plenty and keep the answer small.
json plotArray(const std::vector<float>& v) {
    json a = json::array();
    char b[32];
    for (float x : v) {
        // Rounded through text so the JSON number has at most six significant digits when dumped.
        std::snprintf(b, sizeof b, "%.6g", static_cast<double>(x));
        a.push_back(std::strtod(b, nullptr));
    }
    return a;
}

double nowSeconds() {
    // Steady clock: only differences between calls matter, in takeToken.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Constant-time comparison, so the token cannot be found byte by byte.
bool sameSecret(const std::string& a, const std::string& b) {
    // Every byte is XORed and ORed into d with no early exit, so the time taken depends on the
    // length only.
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

std::string lower(std::string s) {
    // Cast to unsigned char because std::tolower is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string header(const Request& r, const std::string& name) {
    // A missing header reads as "", which matches no allowed host and no "Bearer " prefix.
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

// ---- request bodies ---------------------------------------------------------

json parseBody(const Request& r) {
    // An empty body counts as an empty object, so requests without fields get each field's
    // fallback.
    if (r.body.empty()) return json::object();
    // With exceptions off, nlohmann returns a discarded value instead of throwing on bad JSON.
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) refuse(400, "the request body is not valid JSON");
    if (!j.is_object()) refuse(400, "the request body must be a JSON object");
    return j;
}

int intField(const json& j, const char* name, int fallback, int lo, int hi) {
    if (!j.contains(name)) return fallback;
    const json& v = j[name];
    if (!v.is_number_integer()) refuse(400, std::string("'") + name + "' must be a whole number");
    const auto x = v.get<long long>();
    if (x < lo || x > hi)
        refuse(400, std::string("'") + name + "' must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(x);
}

// The index of an entry of a list of `size` (at least one): required, from 0 to size - 1.
std::size_t indexField(const json& j, std::size_t size) {
    // Needs size of at least 1, as size - 1 would wrap at 0; callers pass the history (never
    // empty) or the sets after checking they are not empty.
    const std::string range = "from 0 to " + std::to_string(size - 1);
    if (!j.contains("index") || !j["index"].is_number_integer()) refuse(400, "'index' must be a whole number " + range);
    const auto i = j["index"].get<long long>();
    // Negatives are refused before the unsigned cast, so the cast compares only non-negative
    // values.
    if (i < 0 || static_cast<unsigned long long>(i) >= size)
        refuse(400, "'index' must be " + range + ", not " + std::to_string(i));
    return static_cast<std::size_t>(i);
}

std::string stringField(const json& j, const char* name, std::size_t maxLength) {
    if (!j.contains(name) || !j[name].is_string()) refuse(400, std::string("'") + name + "' must be a string");
    // The length limit counts bytes of the UTF-8 text.
    const std::string s = j[name].get<std::string>();
    if (s.size() > maxLength)
        refuse(400, std::string("'") + name + "' has at most " + std::to_string(maxLength) + " characters");
    return s;
}

// A number given as a JSON number or as decimal text.
double numberField(const json& j, const char* name) {
    if (!j.contains(name)) refuse(400, std::string("'") + name + "' is missing");
    const json& v = j[name];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        // Text is accepted only when strtod consumes all of it, it is shorter than 64 bytes, and
        // it has no leading space (which strtod would skip); "3350.5" gives 3350.5, while "1x" and
        // " 1" are refused.
        const double x = std::strtod(s.c_str(), &end);
        if (!s.empty() && s.size() < 64 && end && *end == '\0' && !std::isspace(static_cast<unsigned char>(s[0])))
            return x;
    }
    // refuse does not return, so no value is needed after it.
    refuse(400, std::string("'") + name + "' must be a number");
}

// A field range of mask text: "lo-hi" (also "lo..hi" or "lo to hi").
std::array<double, 2> maskRange(const std::string& part) {
    // bad never returns; its declared return type lets each "return bad();" compile.
    const auto bad = [&]() -> std::array<double, 2> {
        refuse(400, "'mask': '" + part + "' is not a field range lo-hi in gauss (e.g. 3350-3360)");
    };
    const char* p = part.c_str();
    char* end = nullptr;
    // For "3350-3360", lo reads 3350 and stops at '-', which is consumed; hi then reads 3360 and
    // the end is reached.
    const double lo = std::strtod(p, &end);
    if (end == p) return bad();
    p = end;
    while (*p == ' ') ++p;
    if (p[0] == '.' && p[1] == '.') p += 2;
    else if (p[0] == 't' && p[1] == 'o') p += 2;
    else if (*p == '-') p += 1;
    else return bad();
    const double hi = std::strtod(p, &end);
    if (end == p) return bad();
    while (*end == ' ') ++end;
    // Trailing spaces are allowed; any other text after hi is refused.
    if (*end != '\0') return bad();
    return {lo, hi};
}

// The field ranges of "mask": a JSON array of [lo, hi] pairs, or text such as
// "3350-3360, 3400-3405".
std::vector<std::array<double, 2>> maskOf(const json& v) {
    std::vector<std::array<double, 2>> r;
    if (v.is_null()) return r;
    if (v.is_string()) {
        const std::string t = v.get<std::string>();
        std::size_t at = 0;
        // The "<=" visits the piece after the last comma; an empty piece (text "", or a trailing
        // comma) trims to nothing and is skipped, so "" yields no ranges.
        while (at <= t.size()) {
            std::size_t end = t.find_first_of(",;", at);
            if (end == std::string::npos) end = t.size();
            std::string part = t.substr(at, end - at);
            const std::size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
            // Each piece is trimmed of spaces before it is read, e.g. " 3400-3405" becomes
            // "3400-3405".
            if (b != std::string::npos) r.push_back(maskRange(part.substr(b, e - b + 1)));
            at = end + 1;
        }
    } else if (v.is_array()) {
        for (const json& p : v) {
            if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
                refuse(400, "'mask' must hold field ranges [lo, hi] in gauss");
            r.push_back({p[0].get<double>(), p[1].get<double>()});
        }
    } else {
        refuse(400, "'mask' must be text such as \"3350-3360, 3400-3405\" or a list of [lo, hi]");
    }
    return r;
}

// One side of a bound: a number (JSON or decimal text); null or "" for an open side.
double boundSide(const std::string& name, const json& v, double open) {
    // open is -infinity for the low side and +infinity for the high side, as fitExtrasOf passes
    // them.
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return open;
    // Wrapping the value lets numberField apply its rules; its refusal is replaced by one naming
    // the parameter.
    const json one = {{"bounds", v}};
    try {
        return numberField(one, "bounds");
    } catch (const Refused&) {
        refuse(400, "'bounds': '" + name + "' needs numbers [lo, hi] (empty or null for an open side)");
    }
}

// A word of the fit options ("scale", "search") as the library's value.
template <class E>
E wordField(const json& o, const char* key) {
    try {
        // The word is at most 16 characters; the library's ValueError message becomes a 400
        // answer.
        return powderfit::fromWord<E>(stringField(o, key, 16));
    } catch (const powderfit::ValueError& e) {
        refuse(400, e.what());
    }
}

// The fit options of a fit request ("options": {...}); checked against the
// model by the library, so whole numbers of any size reach it and its
// message names the allowed range.
constexpr int kAnyWhole = 1000000000;
powderfit::FitExtras fitExtrasOf(const json& body) {
    powderfit::FitExtras x;
    // Applies even when the request sends no options.
    x.starts = 64;  // the panel's starts box opens with 64
    if (!body.contains("options") || body["options"].is_null()) return x;
    const json& o = body["options"];
    if (!o.is_object()) refuse(400, "'options' must be a JSON object");
    // Each key is handled by its own branch, and any key outside the six names is refused.
    for (const auto& [key, v] : o.items()) {
        if (key == "baseline") {
            // null stores -1, which extrasJson and stateJson read as no baseline (they test
            // baseline >= 0); the wide range leaves the real limits to checkFitOptions in
            // startFit.
            x.baseline = v.is_null() ? -1 : intField(o, "baseline", -1, -kAnyWhole, kAnyWhole);
        } else if (key == "scale") {
            x.scale = wordField<powderfit::Scale>(o, "scale");
        } else if (key == "search") {
            // null selects no search.
            x.search = v.is_null() ? powderfit::Search::None : wordField<powderfit::Search>(o, "search");
        } else if (key == "starts") {
            x.starts = intField(o, "starts", 64, -kAnyWhole, kAnyWhole);
        } else if (key == "mask") {
            x.mask = maskOf(v);
            // More than 100 ranges are refused.
            if (x.mask.size() > 100) refuse(400, "'mask': at most 100 field ranges");
        } else if (key == "bounds") {
            if (!v.is_object()) refuse(400, "'bounds' must map parameters (\"1.lw_pp\") to [lo, hi]");
            for (const auto& [name, b] : v.items()) {
                if (name.size() > 32) refuse(400, "'bounds': a parameter name has at most 32 characters");
                if (!b.is_array() || b.size() != 2) refuse(400, "'bounds': '" + name + "' needs [lo, hi]");
                const double inf = std::numeric_limits<double>::infinity();
                // Parameter names are taken as text here; whether they name a fitted parameter is
                // left to the library's check in startFit.
                x.bounds[name] = {boundSide(name, b[0], -inf), boundSide(name, b[1], inf)};
            }
        } else {
            refuse(400, "'" + key + "' is not a fit option (baseline, scale, mask, search, starts, bounds)");
        }
    }
    return x;
}

json extrasJson(const powderfit::FitExtras& x) {
    json mask = json::array(), bounds = json::object();
    // Values go out as text() strings, and infinite bound sides as null, the same form fitExtrasOf
    // accepts back.
    for (const auto& r : x.mask) mask.push_back({text(r[0]), text(r[1])});
    for (const auto& [key, b] : x.bounds)
        bounds[key] = {std::isfinite(b[0]) ? json(text(b[0])) : json(nullptr),
                       std::isfinite(b[1]) ? json(text(b[1])) : json(nullptr)};
    // A baseline below 0 is sent as null.
    return {{"baseline", x.baseline >= 0 ? json(x.baseline) : json(nullptr)},
            {"scale", std::string(powderfit::toWord(x.scale))},
            {"mask", mask},
            {"search", std::string(powderfit::toWord(x.search))},
            {"starts", x.starts},
            {"bounds", bounds}};
}

}  // namespace

// ---- free functions -----------------------------------------------------------

std::string newToken() {
    // Four draws printed as eight hex digits each give a 32-character token.
    std::random_device rd;
    std::string t;
    char b[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(rd()));
        t += b;
    }
    return t;
}

std::string resultsPathFor(const std::string& parfile) {
    std::filesystem::path p(parfile);
    // "run.par" gives "run.json", while "run.JSON" gives "run.results.json", so the results file
    // is not the JSON parameter file itself.
    if (lower(p.extension().string()) == ".json") return p.replace_extension(".results.json").string();
    return p.replace_extension(".json").string();
}

namespace {

// The addresses of this computer's interfaces (IPv4 only, or both families).
std::vector<std::string> interfaceAddresses(bool withIPv6) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty and allowedHosts still has its loopback names.
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char b[INET6_ADDRSTRLEN] = "";
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, b, sizeof b);
        else if (withIPv6 && a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, b, sizeof b);
        // Interfaces of other families leave b empty and are skipped.
        if (*b) out.push_back(b);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

std::vector<std::string> allowedHosts(const std::string& bind, int port) {
    const std::string p = ":" + std::to_string(port);
    // IPv6 literals are bracketed as a Host header writes them: "::1" with port 8080 gives
    // "[::1]:8080".
    const auto host = [&](const std::string& a) { return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + p; };
    if (bind == "127.0.0.1" || bind == "localhost") return {host("127.0.0.1"), "localhost" + p};
    if (bind == "::1") return {host("::1"), "localhost" + p};
    // A specific bind address is the only name reaching the server, so only it is allowed.
    if (bind != "0.0.0.0" && bind != "::") return {host(bind)};  // only that address reaches the server
    std::vector<std::string> h = {host("127.0.0.1"), "localhost" + p};
    const bool v6 = bind == "::";  // listens on both families
    if (v6) h.push_back(host("::1"));
    // Duplicates are skipped; the loopback interface usually repeats 127.0.0.1.
    for (const std::string& a : interfaceAddresses(v6))
        if (std::find(h.begin(), h.end(), host(a)) == h.end()) h.push_back(host(a));
    char name[256] = "";
    // One byte is kept back for the terminator; the name is lower-cased because route compares
    // against the lower-cased Host header.
    if (::gethostname(name, sizeof name - 1) == 0 && *name) h.push_back(lower(name) + p);
    return h;
}

Response errorResponse(int status, const std::string& message) {
    Response r;
    r.status = status;
    // handle also calls this with an empty message only to copy these security headers onto
    // successful answers.
    r.body = json({{"error", message}}).dump();
    r.headers = {{"Content-Security-Policy",
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                  "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"X-Frame-Options", "DENY"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-store"}};
    return r;
}

namespace {

// What a file holds, to notice a change made by someone else: "" for no
// file, else "+" and its bytes (the size alone for one over 16 MiB, which no
// file the studio writes comes near).
std::string snapshot(const std::string& path) {
    // Whole contents are compared, so any edit by another program changes the snapshot.
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A file too large, or whose size cannot be read, is reduced to its size text, so two such
    // snapshots of equal size compare equal.
    if (ec || size > (16u << 20)) return "+size " + std::to_string(ec ? 0 : size);
    std::string s = "+";
    s.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return s;
}

// The target of the symbolic link at path; "" when path is not a link.
std::string linkAt(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself rather than its target; an error counts as no link.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return "";
    const std::string target = std::filesystem::read_symlink(path, ec).string();
    // A link whose target cannot be read gives "?", which still differs from "" for the checks in
    // save.
    return target.empty() ? "?" : target;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    // equivalent fails when either path does not exist, which counts as different files.
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Removes what a save killed half-way left beside a file: its temporary
// files, named as the writer of output files names them (the file's name,
// ".tmp" and ten letters and digits), regular files only.
void removeLeftovers(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Links are resolved so leftovers are looked for beside the real file; without a resolvable
    // path nothing is removed.
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return;
    const std::string prefix = target.filename().string() + ".tmp";
    fs::directory_iterator it(target.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // Only names of exactly the prefix plus ten letters or digits match, e.g.
        // "run.par.tmpAb3dE5fG7h".
        if (n.size() != prefix.size() + 10 || n.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(n.begin() + static_cast<std::ptrdiff_t>(prefix.size()), n.end(),
                         [](unsigned char c) { return std::isalnum(c); }))
            continue;
        std::error_code e2;
        // symlink_status keeps a link with such a name from being followed or removed; errors are
        // ignored.
        if (fs::is_regular_file(it->symlink_status(e2)) && !e2) fs::remove(it->path(), e2);
    }
}

}  // namespace

// ---- state --------------------------------------------------------------------

struct Studio::Fit {
    // The fit result with the model it started from and the model it ended at; /api/start and
    // /api/best restore these.
    powderfit::FitResult result;
    Model start, best;
};

struct Studio::Entry {
    // Taken from nextId_, so ids grow and are not reused; comparing with savedId_ gives the page
    // its dirty flag.
    unsigned long id = 0;
    std::string label, key;  // key: the value an edit changed, so a drag makes one entry
    Model model;
    // Shared between history entries, fit sets and lastFit_, which point at the same fit.
    std::shared_ptr<const Fit> fit;
    std::string error;  // spectral error text, "" without one
};

struct Studio::Progress {
    // Written by the fit thread's progress callback under progressMu_ and copied by progressJson.
    std::uint32_t seed = 0;
    std::vector<ParamId> ids;
    int evaluations = 0;
    double error = 0, bestError = 0;
    // The best values in the order of ids; progressJson uses them only when the two sizes match.
    std::vector<double> best;
    std::vector<std::array<double, 2>> history;  // evaluations, best error: at every improvement
};

Studio::Studio(Config config) : cfg_(std::move(config)) {
    // Without a configured token a random one is made; url puts it into the printed address.
    if (cfg_.token.empty()) cfg_.token = newToken();
    hosts_ = allowedHosts(cfg_.bind, cfg_.port);
    if (!cfg_.modelFile.empty()) {
        // Model page mode skips all parameter-file work: no history, simulation or save state is
        // built.
        modelPage_ = std::make_unique<ModelPage>(cfg_.modelFile);
        return;
    }
    resultsPath_ = resultsPathFor(cfg_.parfile);
    // Temporary files of an interrupted save are cleared before the snapshots, so they do not sit
    // beside the files being watched.
    removeLeftovers(cfg_.parfile);
    removeLeftovers(resultsPath_);
    // The link target and both snapshots are what save later compares against.
    parLink_ = linkAt(cfg_.parfile);
    parSeen_ = snapshot(cfg_.parfile);
    resultsSeen_ = snapshot(resultsPath_);
    model_ = Model::read(cfg_.parfile);
    if (!cfg_.measured.empty()) {
        // Loaded as the console program and batch load it: point for point
        // when the file lies on the model's field axis, else converted from
        // any of the importer's formats and resampled; the file's own load
        // flag is kept for saving.
        const double load = model_.get("load");
        const powderfit::ImportSummary s = model_.loadMeasuredFile(cfg_.measured);
        model_.set("load", load);
        measuredFromImport_ = true;
        // E.g. a note naming the format followed by ", 1024 points resampled", then each warning
        // after a semicolon.
        measuredNote_ = s.format + ", " + std::to_string(s.points) + (s.resampled ? " points resampled" : " points");
        for (const std::string& w : s.warnings) measuredNote_ += "; " + w;
    } else if (model_.get("load") == 1) {
        reloadMeasured();
        // A parameter file asking for its measured spectrum that cannot be loaded stops the
        // studio, with the note as the message.
        if (!model_.hasMeasured()) throw powderfit::FileError("*ERR* " + measuredNote_);
    }
    // The first history entry is made after the simulation, since errorNow reads the simulation;
    // marking it saved starts the page clean.
    simulateCurrent();
    Entry e;
    e.id = nextId_++;
    e.label = "opened " + std::filesystem::path(cfg_.parfile).filename().string();
    e.model = model_;
    history_.push_back(std::move(e));
    history_.back().error = errorNow();
    savedId_ = history_.back().id;
}

Studio::~Studio() {
    // Asks a running fit to stop and waits, since runFit uses this object's members.
    cancel_ = true;
    if (fitThread_.joinable()) fitThread_.join();
}

void Studio::setPort(int port) {
    std::lock_guard lk(mu_);
    cfg_.port = port;
    // The allowed hosts include the port, so they are rebuilt.
    hosts_ = allowedHosts(cfg_.bind, port);
}

// The token follows '#', a part browsers do not send in requests.
std::string Studio::url() const { return "http://" + hosts_.front() + "/#token=" + cfg_.token; }

std::vector<std::string> Studio::hosts() {
    std::lock_guard lk(mu_);
    return hosts_;
}

void Studio::waitForFit() {
    while (fitting_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lk(mu_);
    if (fitThread_.joinable()) fitThread_.join();
}

// The measured spectrum again, after a change of the field axis (or at the
// start): the importer's file resampled, or the experiment file named in the
// parameter file, found beside the parameter file when the name is relative.
void Studio::reloadMeasured() {
    // Cleared first, so a successful load leaves no note.
    measuredNote_.clear();
    try {
        if (measuredFromImport_) {
            // loadMeasuredFile may change the load flag, so it is saved and put back.
            const double load = model_.get("load");
            model_.loadMeasuredFile(cfg_.measured);
            model_.set("load", load);
            return;
        }
        const std::string name = model_.file("experiment");
        std::filesystem::path p(name);
        // A relative experiment name is resolved against the parameter file's directory.
        if (p.is_relative()) p = std::filesystem::path(cfg_.parfile).parent_path() / p;
        // The resolved path is used only when it differs and is at most 128 characters; the name
        // as written is put back whether loading succeeds or throws, so saving keeps it unchanged.
        const bool rename = p.string().size() <= 128 && p.string() != name;
        if (rename) model_.setFile("experiment", p.string());
        try {
            model_.loadMeasured();
        } catch (...) {
            if (rename) model_.setFile("experiment", name);
            throw;
        }
        if (rename) model_.setFile("experiment", name);
    } catch (const powderfit::StopError& e) {
        measuredNote_ = std::string("measured spectrum not loaded: ") + e.what();
    } catch (const powderfit::FileError& e) {
        measuredNote_ = std::string("measured spectrum not loaded: ") + e.what();
    } catch (const powderfit::ValueError& e) {
        measuredNote_ = std::string("measured spectrum not loaded: ") + e.what();
    }
}

void Studio::simulateCurrent() {
    // The buffers are sized to the model's point count before the simulation fills them.
    const auto n = static_cast<std::size_t>(model_.points());
    field_.resize(n);
    sim_.resize(n);
    simNote_.clear();
    const auto t0 = std::chrono::steady_clock::now();
    try {
        model_.simulate(field_, sim_);
    } catch (const powderfit::StopError& e) {
        simNote_ = e.what();
    } catch (const powderfit::ValueError& e) {
        simNote_ = e.what();
    }
    // simMs_ is the simulation's wall time in milliseconds, shown in the state.
    simMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // A failed simulation leaves sim_ empty; stateJson then sends an empty field axis too.
    if (!simNote_.empty()) sim_.clear();
}

// A new step of the history after the current one (the redo steps are
// dropped); successive edits of the same value make one step.
void Studio::push(const std::string& label, const std::string& key, std::shared_ptr<const Fit> fit) {
    // Cuts the entries after the cursor, dropping the redo steps; history_ holds at least one
    // entry here.
    history_.resize(cursor_ + 1);
    const std::string err = errorNow();
    Entry& last = history_.back();
    // Merges when the key is non-empty and equals the last entry's, that entry is not the saved
    // one, and it is not the only entry: three edits of "set 1.g" in a row leave one entry showing
    // the last value.
    if (!key.empty() && last.key == key && last.id != savedId_ && history_.size() > 1) {
        last.model = model_;
        last.label = label;
        last.error = err;
        last.id = nextId_++;
        return;
    }
    Entry e;
    e.id = nextId_++;
    e.label = label;
    e.key = key;
    e.model = model_;
    e.fit = std::move(fit);
    e.error = err;
    history_.push_back(std::move(e));
    // At 501 entries the oldest goes, and the cursor moves to the new last entry.
    if (history_.size() > kHistoryLimit) history_.erase(history_.begin());
    cursor_ = history_.size() - 1;
}

// The spectral error of the current simulation, with the options of the
// last fit (the plain error before any); "" without a measured spectrum or a
// simulation.
std::string Studio::errorNow() const {
    // extras_ holds default options until the first fit sets them.
    return model_.hasMeasured() && simNote_.empty() ? errorText(model_.spectralError(extras_)) : "";
}

void Studio::restore(std::size_t index) {
    // The entry keeps the error stored with it; only the simulation is recomputed.
    cursor_ = index;
    model_ = history_[index].model;
    simulateCurrent();
}

// Save: the parameter file, then the results file, unless that would write
// through a link the studio was not opened with or onto an input, or undo a
// change someone else made since the studio opened or last saved the files
// (412 until the page has asked and sends overwrite).
void Studio::save(bool overwrite) {
    namespace fs = std::filesystem;
    const std::string parName = fs::path(cfg_.parfile).filename().string();
    const std::string resName = fs::path(resultsPath_).filename().string();
    // The parameter file must still be what it was at opening: the same link target, or still no
    // link.
    if (linkAt(cfg_.parfile) != parLink_)
        refuse(409, "not saved: " + parName + (parLink_.empty() ? " has become a symbolic link" : " now links elsewhere") +
                        " since the studio opened it, and the studio writes through no link it was not opened with");
    // The results file must not be a link at all.
    if (!linkAt(resultsPath_).empty())
        refuse(409, "not saved: " + resName + " is a symbolic link, and the studio writes through no link it was not "
                    "opened with (remove the link and save again)");
    // The inputs are the parameter file, plus the imported file or the experiment file (resolved
    // as in reloadMeasured) when one is read.
    std::vector<std::string> inputs = {cfg_.parfile};
    if (measuredFromImport_) {
        inputs.push_back(cfg_.measured);
    } else if (model_.get("load") == 1) {
        fs::path e(model_.file("experiment"));
        inputs.push_back((e.is_relative() ? fs::path(cfg_.parfile).parent_path() / e : e).string());
    }
    // A results file that does not exist yet matches no input.
    for (const std::string& in : inputs)
        if (sameFile(resultsPath_, in))
            refuse(409, "not saved: " + resName + " is the same file as " + in + ", which the studio reads");
    // overwrite skips only this outside-change check; the link and input checks above still apply.
    if (!overwrite) {
        std::string changed;
        if (snapshot(cfg_.parfile) != parSeen_) changed = parName;
        if (snapshot(resultsPath_) != resultsSeen_) changed += (changed.empty() ? "" : " and ") + resName;
        if (!changed.empty())
            refuse(412, changed + " changed outside the studio since it opened or last saved it: saving would undo that change");
    }
    const Entry& cur = history_[cursor_];
    std::optional<double> err;
    if (model_.hasMeasured() && simNote_.empty())
        err = static_cast<float>(model_.spectralError(cur.fit ? cur.fit->result.extras : extras_));
    try {
        model_.write(cfg_.parfile);
        // Each snapshot is taken right after its own write, so a failed results write still leaves
        // the parameter snapshot current.
        parSeen_ = snapshot(cfg_.parfile);
        powderfit::writeResults(resultsPath_, model_, cur.fit ? &cur.fit->result : nullptr, err);
        resultsSeen_ = snapshot(resultsPath_);
    } catch (const std::exception& e) {
        // Any write failure becomes a 500 answer; savedId_ stays unchanged then.
        refuse(500, std::string("could not save: ") + e.what());
    }
    // The current entry becomes the saved one, so the page is no longer dirty.
    savedId_ = cur.id;
    savedNote_ = "saved " + parName + " and " + resName;
}

std::string Studio::stateJson() {
    const Entry& cur = history_[cursor_];
    const powderfit::FitResult* fit = cur.fit ? &cur.fit->result : nullptr;
    // Builds one parameter's JSON; start and, when the fit has uncertainties, sigma and the 95%
    // interval come from the matching fitted parameter of the current entry's fit.
    auto param = [&](const std::string& name, int s, int n) {
        json p = {{"name", name}, {"species", s}, {"nucleus", n}, {"key", ParamId{s, n, name}.key()}, {"value", text(model_.get(name, s, n))},
                  {"fit", model_.fitFlag(name, s, n)}};
        if (fit)
            for (const powderfit::FittedParam& f : fit->parameters)
                if (f.id == ParamId{s, n, name}) {
                    p["start"] = text(f.start);
                    // Without uncertainties only the start value is added.
                    if (!fit->hasUncertainties) continue;
                    p["sigma"] = f.sigma ? json(text(*f.sigma)) : json(nullptr);
                    p["lo"] = text(f.ci95lo);
                    p["hi"] = text(f.ci95hi);
                }
        return p;
    };
    json settings = json::object();
    for (const std::string& s : kRunSettings) settings[s] = text(model_.get(s));
    json species = json::array();
    // Species and nuclei are numbered from 1, up to the model's counts.
    for (int s = 1; s <= static_cast<int>(model_.get("species")); ++s) {
        json sp = {{"index", s}, {"settings", json::object()}, {"params", json::array()}, {"nuclei", json::array()}};
        for (const std::string& k : kSpeciesSettings) sp["settings"][k] = text(model_.get(k, s));
        for (const std::string& name : powderfit::speciesParamNames()) sp["params"].push_back(param(name, s, 0));
        for (int n = 1; n <= static_cast<int>(model_.get("nuclei", s)); ++n) {
            json nu = {{"index", n}, {"spin", text(model_.get("spin", s, n))}, {"params", json::array()}};
            for (const std::string& name : powderfit::nucleusParamNames()) nu["params"].push_back(param(name, s, n));
            sp["nuclei"].push_back(nu);
        }
        species.push_back(sp);
    }
    // The field axis is left empty while the simulation failed, matching the empty sim_.
    json plot = {{"field", plotArray(simNote_.empty() ? field_ : std::vector<float>{})}, {"sim", plotArray(sim_)}};
    // The measured spectrum as the error shown compares it: with the options
    // of the last fit, without the fitted baseline and on the simulation's
    // scale (as the simulation file holds it), the baseline drawn apart.
    std::vector<float> meas, baseline;
    // The compared form is used only when a simulation exists and the fit options differ from the
    // defaults (any()); otherwise the raw measured spectrum.
    if (!sim_.empty() && extras_.any()) meas = model_.comparedMeasured(extras_, &baseline);
    else meas = model_.measured();
    plot["measured"] = plotArray(meas);
    if (!meas.empty() && extras_.baseline >= 0 && !baseline.empty()) plot["baseline"] = plotArray(baseline);
    if (!meas.empty() && !sim_.empty()) {
        std::vector<float> res(meas.size());
        for (std::size_t i = 0; i < meas.size(); ++i)
            res[i] = static_cast<float>(static_cast<double>(meas[i]) - static_cast<double>(sim_[i]));
        plot["residual"] = plotArray(res);
    }
    json hist = json::array();
    // The page gets each entry's label and error, plus the cursor position.
    for (const Entry& e : history_) hist.push_back({{"label", e.label}, {"error", e.error}});
    json sets = json::array();
    for (const Entry& e : sets_) {
        json values = json::object();
        // Each set lists the values of the parameters flagged for the fit in its model, keyed by
        // parameter key.
        for (const ParamId& id : e.model.fitted()) values[id.key()] = text(e.model.get(id.name, id.species, id.nucleus));
        sets.push_back({{"name", e.label}, {"error", e.error}, {"values", values},
                        {"seed", e.fit ? json(std::to_string(e.fit->result.seed)) : json(nullptr)}});
    }
    json st = {{"file", std::filesystem::path(cfg_.parfile).filename().string()},
               {"results", std::filesystem::path(resultsPath_).filename().string()},
               {"dirty", cur.id != savedId_},
               {"saved", savedNote_},
               {"fitting", fitting_.load()},
               {"settings", settings},
               {"species", species},
               {"plot", plot},
               {"error", cur.error.empty() ? json(nullptr) : json(cur.error)},
               {"simNote", simNote_},
               {"measuredNote", measuredNote_},
               {"simMs", std::round(simMs_ * 1000.0) / 1000.0},
               {"canFit", model_.hasMeasured() && !model_.fitted().empty()},
               {"history", {{"entries", hist}, {"cursor", cursor_}}},
               {"sets", sets},
               {"hasFit", lastFit_ != nullptr},
               {"options", extrasJson(extras_)},
               {"fitMessage", fitMessage_}};
    if (fit) {
        json restarts = json::array();
        // Each restart goes out as [number, error text].
        for (const auto& [n, e] : fit->restarts) restarts.push_back({n, errorText(e)});
        json f = {{"seed", std::to_string(fit->seed)}, {"evaluations", fit->evaluations},
                  {"finalError", errorText(fit->finalError)}, {"cancelled", fit->cancelled},
                  {"restarts", restarts}, {"warnings", fit->warnings}, {"hasUncertainties", fit->hasUncertainties}};
        json linear = json::array();
        for (const powderfit::LinearParam& l : fit->linear)
            linear.push_back({{"name", l.name}, {"value", text(l.value)},
                              {"sigma", l.sigma ? json(text(*l.sigma)) : json(nullptr)}});
        f["linear"] = linear;
        if (fit->hasUncertainties) {
            f["noise"] = text(fit->noise);
            f["reducedChi2"] = text(fit->reducedChi2);
            json corr = json::array();
            for (const auto& row : fit->correlation) {
                json r = json::array();
                for (double c : row) r.push_back(std::isfinite(c) ? json(text(c)) : json(nullptr));
                corr.push_back(r);
            }
            f["correlation"] = corr;
            json names = json::array();
            for (const powderfit::FittedParam& p : fit->parameters) names.push_back(p.id.key());
            for (const powderfit::LinearParam& l : fit->linear) names.push_back(l.name);  // the correlation covers them too
            f["names"] = names;
        }
        st["fit"] = f;
    } else {
        st["fit"] = nullptr;
    }
    return st.dump();
}

// ---- the fit ---------------------------------------------------------------------

void Studio::startFit(std::optional<std::uint32_t> seed, const powderfit::FitExtras& extras) {
    // A fit needs a measured spectrum and at least one flagged parameter; the options are checked
    // by the library before anything changes.
    if (!model_.hasMeasured()) refuse(409, "there is no measured spectrum to fit");
    if (model_.fitted().empty()) refuse(409, "no parameter is flagged for the fit");
    try {
        model_.checkFitOptions(extras);
    } catch (const powderfit::ValueError& e) {
        refuse(400, e.what());
    }
    extras_ = extras;
    // route refuses fits while fitting_ is set, so any earlier thread has finished or is just
    // returning.
    if (fitThread_.joinable()) fitThread_.join();  // the last fit, already finished
    // A random seed is kept below 2^31, the same 0 to 2147483647 that route accepts.
    const std::uint32_t s = seed ? *seed : static_cast<std::uint32_t>(std::random_device{}() % 2147483648u);
    // The fit works on its own copy, and progressJson simulates on another under previewMu_, so
    // model_ stays readable for state requests.
    fitModel_ = std::make_unique<Model>(model_);
    {
        std::lock_guard lk(previewMu_);
        preview_ = std::make_unique<Model>(model_);
    }
    {
        std::lock_guard lk(progressMu_);
        progress_ = std::make_unique<Progress>();
        progress_->seed = s;
        progress_->ids = model_.fitted();
        // Reserving the cap keeps the progress callback from reallocating the history.
        progress_->history.reserve(kErrorHistoryLimit);
    }
    cancel_ = false;
    // The flags are set before the thread starts, so a poll right after sees the fit running.
    fitting_ = true;
    fitMessage_.clear();
    // The starting model is kept for the Fit record built when the fit ends.
    auto start = std::make_shared<const Model>(model_);
    fitThread_ = std::thread([this, s, start] { runFit(s, start); });
}

void Studio::runFit(std::uint32_t seed, std::shared_ptr<const Model> start) {
    powderfit::FitOptions o;
    // FitOptions extends FitExtras, so the static_cast copies the option fields from extras_.
    static_cast<powderfit::FitExtras&>(o) = extras_;  // not changed while the fit runs (requests wait)
    o.clock.seed = seed;
    o.cancel = &cancel_;
    o.writePrintout = false;  // the studio writes no file but the parameter and results files
    o.progress = [this](const powderfit::FitProgressInfo& p) {
        std::lock_guard lk(progressMu_);
        Progress& pr = *progress_;
        pr.evaluations = p.evaluations;
        pr.error = p.error;
        if (p.best) pr.best.assign(p.best->begin(), p.best->end());
        // A point is added only when the best error improves, and only until the cap is reached.
        if ((pr.history.empty() || p.bestError < pr.history.back()[1]) && pr.history.size() < kErrorHistoryLimit)
            pr.history.push_back({static_cast<double>(p.evaluations), p.bestError});
        pr.bestError = p.bestError;
    };
    powderfit::FitResult r;
    std::string message;
    bool ok = false;
    try {
        r = fitModel_->fit(o);
        ok = true;
    } catch (const std::exception& e) {
        message = e.what();
    }
    // mu_ is taken only after the fit has returned; applying the result waits for any request
    // being handled.
    std::lock_guard lk(mu_);
    // A fit that did not run gives the message below and leaves the model unchanged.
    if (ok && r.ran) {
        auto fit = std::make_shared<Fit>(Fit{r, *start, *fitModel_});
        model_ = *fitModel_;
        simulateCurrent();
        lastFit_ = fit;
        // The empty key keeps successive fits from merging in the history.
        push("fit, seed " + std::to_string(r.seed) + (r.cancelled ? " (stopped)" : ""), "", fit);
        if (r.cancelled) message = "stopped after " + std::to_string(r.evaluations) + " evaluations";
    } else if (ok) {
        message = "no parameter is flagged for the fit";
    }
    fitMessage_ = message;
    // Cleared last, under mu_, after the model and message are set, so waitForFit and polls see
    // the finished result.
    fitting_ = false;
}

std::string Studio::progressJson() {
    // Progress is copied under its lock, so the JSON is built without holding it.
    Progress pr;
    {
        std::lock_guard lk(progressMu_);
        // Before the first fit there is no progress to report.
        if (!progress_) return json({{"running", false}}).dump();
        pr = *progress_;
    }
    json j = {{"running", fitting_.load()}, {"seed", std::to_string(pr.seed)}, {"evaluations", pr.evaluations},
              {"error", errorText(pr.error)}, {"bestError", errorText(pr.bestError)}};
    json hist = json::array();
    for (const auto& h : pr.history) hist.push_back({h[0], errorText(h[1])});
    j["history"] = hist;
    json values = json::object();
    // A trace is drawn only once best holds one value per fitted parameter.
    if (pr.best.size() == pr.ids.size() && !pr.best.empty()) {
        std::lock_guard lk(previewMu_);
        std::vector<float> f(static_cast<std::size_t>(preview_->points())), y(f.size());
        try {
            for (std::size_t i = 0; i < pr.ids.size(); ++i) {
                // The preview model takes the best values so far and is simulated on its own
                // buffers; a library error drops the trace but keeps the values set before it.
                preview_->set(pr.ids[i].name, pr.best[i], pr.ids[i].species, pr.ids[i].nucleus);
                values[pr.ids[i].key()] = text(pr.best[i]);
            }
            preview_->simulate(f, y);
            j["trace"] = plotArray(y);
        } catch (const std::exception&) {
            // A point the preview cannot show (no spectrum): the trace is left out.
        }
    }
    j["values"] = values;
    return j.dump();
}

// ---- requests --------------------------------------------------------------------

bool Studio::takeToken(const std::string& client) {
    std::lock_guard lk(rateMu_);
    const double now = nowSeconds();
    // Above 1000 clients, buckets already refilled to the burst are dropped, since a new bucket
    // would start just as full.
    if (buckets_.size() > 1000)  // forget the clients whose budget is whole again
        std::erase_if(buckets_, [&](const auto& b) {
            return b.second.tokens + (now - b.second.last) * cfg_.ratePerSecond >= cfg_.burst;
        });
    // A new client starts with a full budget.
    Bucket& b = buckets_.try_emplace(client, Bucket{cfg_.burst, now}).first->second;
    // Refill at ratePerSecond, capped at burst: with a rate of 5, burst 20, 3 tokens and 0.5 s
    // since last, tokens become 5.5 and the request leaves 4.5.
    b.tokens = std::min(cfg_.burst, b.tokens + (now - b.last) * cfg_.ratePerSecond);
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

Response Studio::asset(const std::string& path) const {
    // "/" serves model.html in model page mode, else index.html; other paths drop the leading
    // slash, so "/app.js" looks for "app.js" among the embedded assets only.
    const std::string name = path == "/" ? (modelPage_ ? "model.html" : "index.html") : path.substr(1);
    for (std::size_t i = 0; i < kAssetCount; ++i)
        if (name == kAssets[i].name) {
            Response r;
            r.type = kAssets[i].type;
            r.body.assign(reinterpret_cast<const char*>(kAssets[i].data), kAssets[i].size);
            return r;
        }
    refuse(404, "no such page: " + path);
}

Response Studio::handle(const Request& req) {
    try {
        Response r = route(req);
        // Successful answers get the same security headers as errors.
        const Response plain = errorResponse(r.status, "");
        r.headers.insert(r.headers.end(), plain.headers.begin(), plain.headers.end());
        return r;
    } catch (const Refused& e) {
        return errorResponse(e.status, e.message);
    } catch (const std::exception& e) {
        return errorResponse(500, std::string("internal error: ") + e.what());
    }
}

Response Studio::route(const Request& req) {
    // Addressed to this server by a loopback name (no DNS rebinding).
    const std::string host = lower(header(req, "host"));
    {
        std::lock_guard lk(mu_);
        // The Host must match an allowed name exactly, port included.
        if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end())
            refuse(403, "Host '" + header(req, "host") + "' is not this server's address");
    }
    // The page's own files are the same for everyone and hold no data: they
    // are served without the token (a browser cannot send a header with them).
    const bool api = req.path.rfind("/api/", 0) == 0;
    if (!api) {
        if (req.method != "GET") refuse(405, "only GET and POST are served");
        return asset(req.path);
    }
    // The token first: requests without it spend nobody's rate limit.
    const std::string auth = header(req, "authorization");
    // The header must start with "Bearer "; the rest is compared with the token in constant time.
    if (auth.rfind("Bearer ", 0) != 0 || !sameSecret(auth.substr(7), cfg_.token))
        refuse(403, "missing or wrong access token: open the address the studio printed");
    // The rate limit is kept per client address after the token check.
    if (!takeToken(req.client)) refuse(429, "too many requests: slow down");
    if (req.body.size() > cfg_.maxBody)
        refuse(413, "the request body is larger than " + std::to_string(cfg_.maxBody) + " bytes");
    if (req.method != "GET" && req.method != "POST") refuse(405, "only GET and POST are served");
    if (req.method == "POST" && header(req, "origin") != "http://" + host)
        refuse(403, "a request that changes the model must come from the studio's own page (Origin)");
    if (modelPage_) return routeModelPage(*modelPage_, req);

    Response r;
    if (req.method == "GET" && req.path == "/api/state") {
        std::lock_guard lk(mu_);
        r.body = stateJson();
        return r;
    }
    if (req.method == "GET" && req.path == "/api/fit") {
        // Taken without mu_: progressJson uses its own locks, so polls answer even while a request
        // waits on mu_.
        r.body = progressJson();
        return r;
    }
    if (req.method != "POST") refuse(405, "no such request: " + req.method + " " + req.path);

    const json body = parseBody(req);
    std::lock_guard lk(mu_);
    // Stop is accepted while fitting; the fit thread sees cancel_ and ends.
    if (req.path == "/api/stop") {
        cancel_ = true;
        r.body = stateJson();
        return r;
    }
    // Every other change is refused while a fit runs, which keeps model_ and extras_ fixed for
    // runFit.
    if (fitting_) refuse(409, "a fit is running: stop it first");
    const std::string& p = req.path;
    if (p == "/api/set" || p == "/api/flag") {
        const std::string name = stringField(body, "name", 32);
        // Species and nucleus default to 0 and range from 0 to 99.
        const int s = intField(body, "species", 0, 0, 99);
        const int n = intField(body, "nucleus", 0, 0, 99);
        const bool isParam = contains(powderfit::speciesParamNames(), name) || contains(powderfit::nucleusParamNames(), name);
        // Run settings need species and nucleus 0; species settings need a species and nucleus 0.
        const bool isSetting = (s == 0 && n == 0 && contains(kRunSettings, name)) ||
                               (s > 0 && n == 0 && contains(kSpeciesSettings, name));
        const ParamId id{s, n, name};
        try {
            if (p == "/api/flag") {
                if (!isParam) refuse(400, "'" + name + "' is not a parameter that can be fitted");
                if (!body.contains("fit") || !body["fit"].is_boolean()) refuse(400, "'fit' must be true or false");
                const bool on = body["fit"].get<bool>();
                model_.setFitFlag(name, s, n, on);
                push((on ? "fit " : "fix ") + id.key(), "", nullptr);
            } else {
                if (!isParam && !isSetting) refuse(400, "'" + name + "' is not a value the studio edits");
                const double v = numberField(body, "value");
                model_.set(name, v, s, n);
                // A spectrum that should be loaded but is missing, for instance after a field-axis
                // change, is read again before simulating.
                if (!model_.hasMeasured() && (measuredFromImport_ || model_.get("load") == 1)) reloadMeasured();
                simulateCurrent();
                // The label shows the value as the model now holds it; the key makes successive
                // sets of one value a single step.
                push((s > 0 ? id.key() : name) + " = " + text(model_.get(name, s, n)), "set " + id.key(), nullptr);
            }
        } catch (const powderfit::ValueError& e) {
            refuse(400, e.what());
        }
    } else if (p == "/api/undo" || p == "/api/redo" || p == "/api/goto") {
        // Undo, redo and goto move the cursor and restore that model without adding an entry.
        std::size_t to = cursor_;
        if (p == "/api/undo") {
            if (cursor_ == 0) refuse(409, "nothing to undo");
            to = cursor_ - 1;
        } else if (p == "/api/redo") {
            if (cursor_ + 1 >= history_.size()) refuse(409, "nothing to redo");
            to = cursor_ + 1;
        } else {
            to = indexField(body, history_.size());
        }
        restore(to);
    } else if (p == "/api/fit") {
        std::optional<std::uint32_t> seed;
        // Absent or null asks startFit for a random seed.
        if (body.contains("seed") && !body["seed"].is_null()) {
            if (!body["seed"].is_number_integer() || body["seed"].get<long long>() < 0 ||
                body["seed"].get<long long>() > 2147483647LL)
                refuse(400, "'seed' must be a whole number from 0 to 2147483647");
            seed = static_cast<std::uint32_t>(body["seed"].get<long long>());
        }
        startFit(seed, fitExtrasOf(body));
    } else if (p == "/api/start" || p == "/api/best") {
        if (!lastFit_) refuse(409, "there has been no fit yet");
        const bool best = p == "/api/best";
        // Best keeps the fit with its entry, so saving writes its results; start has no fit
        // attached.
        model_ = best ? lastFit_->best : lastFit_->start;
        simulateCurrent();
        push(best ? "start from best" : "evaluate at start", "", best ? lastFit_ : nullptr);
    } else if (p == "/api/sets") {
        const std::string name = stringField(body, "name", 60);
        if (name.empty()) refuse(400, "a fit set needs a name");
        if (sets_.size() >= kSetLimit) refuse(409, "at most " + std::to_string(kSetLimit) + " fit sets are kept");
        // A set is a copy of the current history entry under the given name.
        Entry e = history_[cursor_];
        e.label = name;
        sets_.push_back(std::move(e));
    } else if (p == "/api/sets/restore" || p == "/api/sets/delete") {
        if (sets_.empty()) refuse(409, "there are no saved fit sets");
        const std::size_t i = indexField(body, sets_.size());
        if (p == "/api/sets/delete") {
            // Deleting shifts the later sets' indexes down by one.
            sets_.erase(sets_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            model_ = sets_[i].model;
            simulateCurrent();
            // Restoring a set adds a history step carrying the set's fit, if any.
            push("restored set " + sets_[i].label, "", sets_[i].fit);
        }
    } else if (p == "/api/save") {
        if (body.contains("overwrite") && !body["overwrite"].is_boolean()) refuse(400, "'overwrite' must be true or false");
        // overwrite defaults to false, so outside changes are reported first.
        save(body.value("overwrite", false));
    } else {
        refuse(404, "no such request: POST " + p);
    }
    // Each successful POST answers with the whole state.
    r.body = stateJson();
    return r;
}

}  // namespace studio
