// The fit options file: a small TOML document read with toml++ (header only).
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "fitting/fitopts.hpp"
#include "textio/errors.hpp"

namespace pf {

namespace {

// "*ERR* FILE: line N: key 'K': what".
[[noreturn]] void bad(const std::string& file, const toml::node& at, const std::string& key, const std::string& what) {
    throw TextError("*ERR* " + file + ": line " + std::to_string(at.source().begin.line) + ": key '" + key + "': " + what);
}

double number(const std::string& file, const toml::node& n, const std::string& key, const std::string& expected) {
    if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
    if (const auto* f = n.as_floating_point()) return f->get();
    bad(file, n, key, "expected " + expected);
}

// A pair [lo, hi] of numbers.
std::array<double, 2> rangeOf(const std::string& file, const toml::node& n, const std::string& key, const std::string& expected) {
    const auto* a = n.as_array();
    if (!a || a->size() != 2) bad(file, n, key, "expected " + expected);
    return {number(file, *a->get(0), key, expected), number(file, *a->get(1), key, expected)};
}

long long whole(const std::string& file, const toml::node& n, const std::string& key, long long lo, long long hi) {
    const auto* i = n.as_integer();
    if (!i || i->get() < lo || i->get() > hi)
        bad(file, n, key, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return i->get();
}

std::string word(const std::string& file, const toml::node& n, const std::string& key,
                 std::initializer_list<const char*> allowed) {
    std::string list;
    for (const char* a : allowed) list += (list.empty() ? "\"" : ", \"") + std::string(a) + "\"";
    const auto* s = n.as_string();
    if (s)
        for (const char* a : allowed)
            if (s->get() == a) return a;
    bad(file, n, key, "expected one of " + list);
}

// A bounds key: species 1..7, optional nucleus n1..n5, a parameter name.
bool validKey(const std::string& key) {
    const auto dot = key.find('.');
    if (dot != 1 || key[0] < '1' || key[0] > '0' + MAXSPEC) return false;
    std::string rest = key.substr(2);
    int first = 1, last = 6;
    if (rest.size() > 3 && rest[0] == 'n' && rest[1] >= '1' && rest[1] <= '0' + MAXNUC && rest[2] == '.') {
        rest = rest.substr(3);
        first = 7, last = 10;
    }
    for (int c = first; c <= last; ++c)
        if (rest == columnName(c)) return true;
    return false;
}

}  // namespace

FitExtras parseFitOptions(const std::string& text, const std::string& name) {
    toml::table doc;
    try {
        doc = toml::parse(std::string_view(text), std::string_view(name));
    } catch (const toml::parse_error& e) {
        throw TextError("*ERR* " + name + ": line " + std::to_string(e.source().begin.line) + ", column " +
                        std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
    }
    FitExtras o;
    bool startsGiven = false;
    for (auto&& [k, v] : doc) {
        const std::string key(k.str());
        if (key == "baseline") {
            o.baseline = static_cast<int>(whole(name, v, key, 0, MAXBASE));
        } else if (key == "scale") {
            o.scale = word(name, v, key, {"max", "lsq"});
        } else if (key == "search") {
            o.search = word(name, v, key, {"none", "grid", "random"});
        } else if (key == "starts") {
            o.starts = static_cast<int>(whole(name, v, key, 1, 100000));
            startsGiven = true;
        } else if (key == "mask") {
            const auto* a = v.as_array();
            if (!a) bad(name, v, key, "expected an array of field ranges [[lo, hi], ...]");
            for (const toml::node& r : *a) {
                const auto p = rangeOf(name, r, key, "field ranges [lo, hi] in gauss");
                if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && p[0] < p[1]))
                    bad(name, r, key, "a field range needs two finite values lo < hi");
                o.mask.push_back(p);
            }
        } else if (key == "bounds") {
            const auto* t = v.as_table();
            if (!t) bad(name, v, key, "expected a table of \"species.name\" = [lo, hi]");
            for (auto&& [bk, bv] : *t) {
                const std::string b(bk.str()), full = "bounds." + b;
                if (!validKey(b))
                    bad(name, bv, full,
                        "not a parameter key: species.name or species.nN.name, e.g. \"1.lw_pp\", \"1.g_x\", \"1.n1.A_z\"");
                const auto p = rangeOf(name, bv, full, "[lo, hi] (inf or -inf for an open side)");
                if (std::isnan(p[0]) || std::isnan(p[1]) || !(p[0] < p[1])) bad(name, bv, full, "expected lo < hi");
                o.bounds[b] = p;
            }
        } else {
            bad(name, v, key, "unknown key (known: baseline, scale, mask, search, starts, [bounds])");
        }
    }
    if (startsGiven && o.search == "none")
        throw TextError("*ERR* " + name + ": key 'starts': given without search = \"grid\" or \"random\"");
    return o;
}

FitExtras readFitOptions(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TextError("*ERR* cannot open file '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw TextError("*ERR* cannot read file '" + path + "'");
    return parseFitOptions(text.str(), path);
}

}  // namespace pf
