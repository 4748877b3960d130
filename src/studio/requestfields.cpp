/*
 * Reads and checks the fields of a request's JSON body. Each reader either returns a usable value
 * or calls refuse() with a 400 whose message names the field. parseBody() turns the raw body into
 * the object the other readers take. fitExtrasOf() walks the "options" object and hands each key
 * to those readers. extrasJson() writes the same options back under the same keys, with numbers as
 * text().
 */
#include "requestfields.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pagenumbers.hpp"
#include "powderfit/errors.hpp"

namespace studio {

using json = nlohmann::json;

json parseBody(const Request& r) {
    if (r.body.empty()) return json::object();
    // With exceptions turned off, nlohmann::json::parse returns a discarded value instead of
    // throwing, so malformed JSON becomes this 400 rather than a library exception.
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) refuse(400, "the request body is not valid JSON");
    if (!j.is_object()) refuse(400, "the request body must be a JSON object");
    return j;
}

int intField(const json& j, const char* name, int fallback, int lo, int hi) {
    if (!j.contains(name)) return fallback;
    const json& v = j[name];
    if (!v.is_number_integer()) refuse(400, std::string("'") + name + "' must be a whole number");
    // The value is read as long long before the range check, so a number too large for int is
    // compared whole and refused instead of wrapping when narrowed.
    const auto x = v.get<long long>();
    if (x < lo || x > hi)
        refuse(400, std::string("'") + name + "' must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(x);
}

std::size_t indexField(const json& j, std::size_t size) {
    const std::string range = "from 0 to " + std::to_string(size - 1);
    if (!j.contains("index") || !j["index"].is_number_integer()) refuse(400, "'index' must be a whole number " + range);
    const auto i = j["index"].get<long long>();
    // The cast to unsigned is reached only after i < 0 has been ruled out, so a negative index
    // cannot wrap into a large one and pass.
    if (i < 0 || static_cast<unsigned long long>(i) >= size)
        refuse(400, "'index' must be " + range + ", not " + std::to_string(i));
    return static_cast<std::size_t>(i);
}

std::string stringField(const json& j, const char* name, std::size_t maxLength) {
    if (!j.contains(name) || !j[name].is_string()) refuse(400, std::string("'") + name + "' must be a string");
    const std::string s = j[name].get<std::string>();
    if (s.size() > maxLength)
        refuse(400, std::string("'") + name + "' has at most " + std::to_string(maxLength) + " characters");
    return s;
}

double numberField(const json& j, const char* name) {
    if (!j.contains(name)) refuse(400, std::string("'") + name + "' is missing");
    const json& v = j[name];
    // A JSON number is taken as it is. Text counts only when strtod consumed all of it, it is
    // non-empty and under 64 bytes, and it does not start with whitespace (which strtod would
    // skip). So "2.5" gives 2.5, while " 3" and "3x" are refused.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        const double x = std::strtod(s.c_str(), &end);
        if (!s.empty() && s.size() < 64 && end && *end == '\0' && !std::isspace(static_cast<unsigned char>(s[0])))
            return x;
    }
    refuse(400, std::string("'") + name + "' must be a number");
}

namespace {

// A field range of mask text: "lo-hi" (also "lo..hi" or "lo to hi").
std::array<double, 2> maskRange(const std::string& part) {
    // The lambda only refuses, so each "return bad()" ends the parse with a 400 that quotes the
    // offending part.
    const auto bad = [&]() -> std::array<double, 2> {
        refuse(400, "'mask': '" + part + "' is not a field range lo-hi in gauss (e.g. 3350-3360)");
    };
    const char* p = part.c_str();
    char* end = nullptr;
    // Trace for "3350-3360": strtod reads 3350 and stops at '-', which is taken as the separator,
    // and then 3360 is read.
    const double lo = std::strtod(p, &end);
    if (end == p) return bad();
    p = end;
    while (*p == ' ') ++p;
    if (p[0] == '.' && p[1] == '.') p += 2;
    else if (p[0] == 't' && p[1] == 'o') p += 2;
    else if (*p == '-') p += 1;
    else return bad();
    // strtod skips leading whitespace itself, so "3350 to 3360" needs no loop for the blank before
    // 3360.
    const double hi = std::strtod(p, &end);
    if (end == p) return bad();
    while (*end == ' ') ++end;
    // Only trailing blanks may follow the upper end; "3350-3360x" is refused.
    if (*end != '\0') return bad();
    return {lo, hi};
}

}  // namespace

std::vector<std::array<double, 2>> maskOf(const json& v) {
    std::vector<std::array<double, 2>> r;
    if (v.is_null()) return r;
    if (v.is_string()) {
        const std::string t = v.get<std::string>();
        std::size_t at = 0;
        // The test at <= t.size() lets the last part run to the end of the text. Parts split at
        // ',' or ';', and a blank part (an empty string, or ",," ) adds no range. For "3350-3360,
        // 3400-3405" the second part is trimmed of its space before maskRange reads it.
        while (at <= t.size()) {
            std::size_t end = t.find_first_of(",;", at);
            if (end == std::string::npos) end = t.size();
            std::string part = t.substr(at, end - at);
            const std::size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
            if (b != std::string::npos) r.push_back(maskRange(part.substr(b, e - b + 1)));
            at = end + 1;
        }
    } else if (v.is_array()) {
        // In the array form each entry must be exactly two JSON numbers; no order between lo and
        // hi is checked here.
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

std::optional<std::uint32_t> seedField(const json& body) {
    // The seed is compared as long long against 2^31 - 1, so the cast to uint32 below never
    // truncates. A null seed counts as absent.
    if (!body.contains("seed") || body["seed"].is_null()) return std::nullopt;
    if (!body["seed"].is_number_integer() || body["seed"].get<long long>() < 0 || body["seed"].get<long long>() > 2147483647LL)
        refuse(400, "'seed' must be a whole number from 0 to 2147483647");
    return static_cast<std::uint32_t>(body["seed"].get<long long>());
}

namespace {

// One side of a bound: a number (JSON or decimal text); null or "" for an open side.
double boundSide(const std::string& name, const json& v, double open) {
    // The value is wrapped in a one-field object so numberField's rules apply (a JSON number or
    // full decimal text). Its refusal is replaced by one that names the parameter.
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return open;
    const json one = {{"bounds", v}};
    try {
        return numberField(one, "bounds");
    } catch (const Refused&) {
        refuse(400, "'bounds': '" + name + "' needs numbers [lo, hi] (empty or null for an open side)");
    }
}

// Whole numbers of any size reach the library, whose message names the
// allowed range.
constexpr int kAnyWhole = 1000000000;

// A word of the fit options ("scale", "search") as the library's value.
template <class E>
E wordField(const json& o, const char* key) {
    // The word is first limited to 16 bytes. The library's ValueError then becomes a 400 carrying
    // the library's own message.
    try {
        return powderfit::fromWord<E>(stringField(o, key, 16));
    } catch (const powderfit::ValueError& e) {
        refuse(400, e.what());
    }
}

}  // namespace

powderfit::FitExtras fitExtrasOf(const json& body) {
    powderfit::FitExtras x;
    x.starts = 64;  // the panel's starts box opens with 64
    // Absent or null options give the defaults, with 64 starts.
    if (!body.contains("options") || body["options"].is_null()) return x;
    const json& o = body["options"];
    if (!o.is_object()) refuse(400, "'options' must be a JSON object");
    for (const auto& [key, v] : o.items()) {
        if (key == "baseline") {
            // A null baseline is stored as -1, which extrasJson() writes back as null. Any other
            // value must be a whole number.
            x.baseline = v.is_null() ? -1 : intField(o, "baseline", -1, -kAnyWhole, kAnyWhole);
        } else if (key == "scale") {
            x.scale = wordField<powderfit::Scale>(o, "scale");
        } else if (key == "search") {
            // A null search means Search::None.
            x.search = v.is_null() ? powderfit::Search::None : wordField<powderfit::Search>(o, "search");
        } else if (key == "starts") {
            x.starts = intField(o, "starts", 64, -kAnyWhole, kAnyWhole);
        } else if (key == "mask") {
            x.mask = maskOf(v);
            // The count is checked after the whole mask has been parsed, so a malformed range is
            // reported before an excess of ranges.
            if (x.mask.size() > 100) refuse(400, "'mask': at most 100 field ranges");
        } else if (key == "bounds") {
            if (!v.is_object()) refuse(400, "'bounds' must map parameters (\"1.lw_pp\") to [lo, hi]");
            for (const auto& [name, b] : v.items()) {
                if (name.size() > 32) refuse(400, "'bounds': a parameter name has at most 32 characters");
                if (!b.is_array() || b.size() != 2) refuse(400, "'bounds': '" + name + "' needs [lo, hi]");
                const double inf = std::numeric_limits<double>::infinity();
                // An open side becomes minus or plus infinity. For example, "1.lw_pp": [null,
                // "2.5"] is stored as {-inf, 2.5}.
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
    // Mask ends go out through text(), so the page sees the float-narrowed values. An infinite
    // bound side becomes null, the form boundSide() reads back as open.
    for (const auto& r : x.mask) mask.push_back({text(r[0]), text(r[1])});
    for (const auto& [key, b] : x.bounds)
        bounds[key] = {std::isfinite(b[0]) ? json(text(b[0])) : json(nullptr),
                       std::isfinite(b[1]) ? json(text(b[1])) : json(nullptr)};
    // A negative baseline is written as null, which fitExtrasOf() reads back as -1.
    return {{"baseline", x.baseline >= 0 ? json(x.baseline) : json(nullptr)},
            {"scale", std::string(powderfit::toWord(x.scale))},
            {"mask", mask},
            {"search", std::string(powderfit::toWord(x.search))},
            {"starts", x.starts},
            {"bounds", bounds}};
}

}  // namespace studio
