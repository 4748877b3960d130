// The fit options file: a small TOML document read with toml++ (header only).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <toml++/toml.h>

#include "fitting/fitopts.hpp"
#include "powderfit/errors.hpp"
#include "textio/errors.hpp"
#include "textio/fileio.hpp"

namespace pf {

namespace {

// "*ERR* FILE: line N: key 'K': what".
[[noreturn]] void bad(const std::string& file, const toml::node& at, const std::string& key, const std::string& what) {
    // The line comes from the source region toml++ recorded for the node, so the message points at
    // the offending value; it always throws, so callers can end on it without a return.
    throw TextError("*ERR* " + file + ": line " + std::to_string(at.source().begin.line) + ": key '" + key + "': " + what);
}

double number(const std::string& file, const toml::node& n, const std::string& key, const std::string& expected) {
    // TOML integers are accepted as well as floats, so 1 and 1.0 both give 1.0; strings, booleans
    // and arrays end in bad.
    if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
    if (const auto* f = n.as_floating_point()) return f->get();
    bad(file, n, key, "expected " + expected);
}

// A pair [lo, hi] of numbers.
std::array<double, 2> rangeOf(const std::string& file, const toml::node& n, const std::string& key, const std::string& expected) {
    const auto* a = n.as_array();
    // Exactly two elements are needed; their order is left to the callers, and the braced list
    // evaluates lo before hi, so a bad lo is the one reported.
    if (!a || a->size() != 2) bad(file, n, key, "expected " + expected);
    return {number(file, *a->get(0), key, expected), number(file, *a->get(1), key, expected)};
}

long long whole(const std::string& file, const toml::node& n, const std::string& key, long long lo, long long hi) {
    // Only a TOML integer passes, so 2.0 is refused; the range is inclusive, e.g. baseline = 4
    // with a highest order of 3 gives "expected a whole number from 0 to 3".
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
    // The dot must sit at index 1, so the species is a single digit from 1 to MAXSPEC: "10.g_x"
    // and "0.g_x" are refused, and key[0] exists because a dot follows it.
    if (dot != 1 || key[0] < '1' || key[0] > '0' + MAXSPEC) return false;
    std::string rest = key.substr(2);
    int first = 1, last = 6;
    // A prefix nK. with K from 1 to MAXNUC switches to columns 7 to 10, whose names every nucleus
    // shares: "1.n2.A_z" leaves "A_z", matching columnName(9), while "1.A_z" stays with columns 1
    // to 6 and fails.
    if (rest.size() > 3 && rest[0] == 'n' && rest[1] >= '1' && rest[1] <= '0' + MAXNUC && rest[2] == '.') {
        rest = rest.substr(3);
        first = 7, last = 10;
    }
    for (int c = first; c <= last; ++c)
        if (rest == columnName(c)) return true;
    return false;
}

}  // namespace

// The text as toml++ gets it: ASCII only.  toml++ 3.3 decides whether a
// character after a value or between tokens is whitespace from a table with
// holes (most of U+00A1..U+0499 among them) where it has undefined behaviour.
// No key or value of this file is outside ASCII, so such a character is
// refused outside comments and handed on as '?' inside them.  Columns count
// characters, as toml++ counts them.
std::string asciiText(const std::string& text, const std::string& name) {
    // The scan tracks TOML's lexical context, because a non-ASCII character is allowed only inside
    // a comment, and '#' or a quote means different things inside and outside strings.
    enum { BARE, COMMENT, BASIC, LITERAL, ML_BASIC, ML_LITERAL } st = BARE;
    std::string out;
    out.reserve(text.size());
    long line = 1, column = 1;
    auto run = [&](std::size_t i, char q) {  // length of the run of q at i
        std::size_t n = 0;
        while (i + n < text.size() && text[i + n] == q) ++n;
        return n;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (st != COMMENT)
                throw TextError("*ERR* " + name + ": line " + std::to_string(line) + ", column " + std::to_string(column) +
                                ": a character outside ASCII (only comments may hold one)");
            // The UTF-8 lead byte gives the sequence length, and a stray continuation byte counts
            // as 1. Only real continuation bytes are consumed, so a cut-off sequence never
            // swallows the next ASCII character; é becomes one '?' and one column.
            const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            std::size_t n = 1;
            while (n < len && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
            out += '?';
            i += n;
            ++column;
            continue;
        }
        std::size_t n = 1;  // bytes taken as they are
        switch (st) {
            case BARE:
                if (c == '#') st = COMMENT;
                else if (c == '"') n = run(i, '"') >= 3 ? (st = ML_BASIC, 3) : (st = BASIC, 1);
                else if (c == '\'') n = run(i, '\'') >= 3 ? (st = ML_LITERAL, 3) : (st = LITERAL, 1);
                break;
            case COMMENT:
                if (c == '\n') st = BARE;
                break;
            case BASIC:
            case ML_BASIC:
                // A backslash takes the next byte with it, so an escaped quote does not end the
                // string; a non-ASCII byte is left so it is still refused, and a newline is left
                // so it can end a single-line string.
                if (c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80 && text[i + 1] != '\n')
                    n = 2;
                else if (st == BASIC && (c == '"' || c == '\n')) st = BARE;
                else if (st == ML_BASIC && c == '"' && run(i, '"') >= 3) n = std::min<std::size_t>(run(i, '"'), 5), st = BARE;
                break;
            case LITERAL:
                // A newline also ends a single-line string, so an unclosed one does not hide the
                // rest of the file from the scan.
                if (c == '\'' || c == '\n') st = BARE;
                break;
            case ML_LITERAL:
                if (c == '\'' && run(i, '\'') >= 3) n = std::min<std::size_t>(run(i, '\''), 5), st = BARE;
                break;
        }
        for (std::size_t k = 0; k < n; ++k) {
            out += text[i + k];
            if (text[i + k] == '\n') ++line, column = 1;
            else ++column;
        }
        i += n;
    }
    return out;
}

namespace {

FitExtras parseOptionsText(const std::string& text, const std::string& name) {
    // A byte order mark (some Windows editors write one) opens the file
    // unseen; columns count from the character after it, as editors show them.
    const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    toml::table doc;
    try {
        doc = toml::parse(asciiText(bom ? text.substr(3) : text, name), std::string_view(name));
    } catch (const toml::parse_error& e) {
        // toml++ parse errors are rewritten in the same line and column form as this file's other
        // errors.
        throw TextError("*ERR* " + name + ": line " + std::to_string(e.source().begin.line) + ", column " +
                        std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
    }
    FitExtras o;
    // The starts check needs the value of search, which may come before or after it, so it waits
    // until every key has been read.
    bool startsGiven = false;
    for (auto&& [k, v] : doc) {
        const std::string key(k.str());
        if (key == "baseline") {
            o.baseline = static_cast<int>(whole(name, v, key, 0, MAXBASE));
        } else if (key == "scale") {
            o.scale = powderfit::fromWord<powderfit::Scale>(word(name, v, key, {"max", "lsq"}));
        } else if (key == "search") {
            o.search = powderfit::fromWord<powderfit::Search>(word(name, v, key, {"none", "grid", "random"}));
        } else if (key == "method") {
            o.method = word(name, v, key, {"simplex", "lm"});
        } else if (key == "starts") {
            o.starts = static_cast<int>(whole(name, v, key, 1, 100000));
            startsGiven = true;
        } else if (key == "mask") {
            const auto* a = v.as_array();
            if (!a) bad(name, v, key, "expected an array of field ranges [[lo, hi], ...]");
            for (const toml::node& r : *a) {
                const auto p = rangeOf(name, r, key, "field ranges [lo, hi] in gauss");
                // The test is written as a negation so that NaN fails too; infinite ends and empty
                // or reversed ranges are refused, while overlapping ranges are kept as given.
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
                // Unlike a mask, a bound may use an infinite end for an open side, e.g. [0, inf];
                // NaN, equal ends and [inf, inf] are refused, since inf < inf is false.
                if (std::isnan(p[0]) || std::isnan(p[1]) || !(p[0] < p[1])) bad(name, bv, full, "expected lo < hi");
                o.bounds[b] = p;
            }
        } else {
            bad(name, v, key, "unknown key (known: baseline, scale, mask, search, starts, method, [bounds])");
        }
    }
    // This error has no line number because it concerns two keys rather than one value.
    if (startsGiven && o.search == powderfit::Search::None)
        throw TextError("*ERR* " + name + ": key 'starts': given without search = \"grid\" or \"random\"");
    return o;
}

}  // namespace

}  // namespace pf

powderfit::FitExtras powderfit::parseFitOptions(const std::string& text, const std::string& name) {
    return pf::parseOptionsText(text, name);
}

powderfit::FitExtras powderfit::readFitOptions(const std::string& path) {
    std::string text;
    // A read failure becomes a TextError that names the failed step and keeps the failure's kind.
    if (pf::ReadFailure f = pf::readWholeFile(path, text))
        throw pf::TextError("*ERR* " + std::string(f.step()) + " file '" + path + "': " + f.reason(),
                            pf::TextError::kindOf(f.err));
    return pf::parseOptionsText(text, path);
}

// ---- the words of the enums ------------------------------------------------------

std::string_view powderfit::toWord(Scale s) { return s == Scale::Lsq ? "lsq" : "max"; }

std::string_view powderfit::toWord(Search s) {
    switch (s) {
        case Search::Grid: return "grid";
        case Search::Random: return "random";
        case Search::None: break;
    }
    return "none";
}

template <>
powderfit::Scale powderfit::fromWord<powderfit::Scale>(std::string_view word) {
    // The words come from toWord, so reading and writing share one spelling; an unknown word
    // throws a ValueError listing the valid ones.
    for (Scale s : {Scale::Max, Scale::Lsq})
        if (word == toWord(s)) return s;
    throw ValueError("scale must be \"max\" or \"lsq\", not \"" + std::string(word) + "\"");
}

template <>
powderfit::Search powderfit::fromWord<powderfit::Search>(std::string_view word) {
    for (Search s : {Search::None, Search::Grid, Search::Random})
        if (word == toWord(s)) return s;
    throw ValueError("search must be \"none\", \"grid\" or \"random\", not \"" + std::string(word) + "\"");
}
