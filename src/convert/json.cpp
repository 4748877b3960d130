/*
 * Turns JSON text into a JsonValue tree by recursive descent. parseJson skips a UTF-8 byte order
 * mark, has a Parser read one value, and refuses anything other than blanks after that value. The
 * Parser keeps one cursor i into the text: each routine starts at i, leaves it just past what it
 * read, and fail reports i + 1 as the byte position. Objects and arrays recurse through value with
 * a depth bounded by kMaxDepth. looksLikeJsonObject is a cheap test of the first characters and
 * parses nothing.
 */
#include "convert/json.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "convert/import.hpp"

namespace pf::imp {

// members holds each key once, since the parser keeps the first value of a repeated key.
const JsonValue* JsonValue::get(const std::string& key) const {
    if (kind != Object) return nullptr;
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

namespace {

// Depth 0 is the document itself; a value more than 64 levels in fails before recursing any
// further.
constexpr int kMaxDepth = 64;

// s and file are references, so a Parser must not outlive the strings it was given; parseJson
// keeps both alive for the whole parse.
struct Parser {
    const std::string& s;
    const std::string& file;
    std::size_t i = 0;

    // The position is 1-based. number and the unknown-escape case move i back before failing, so
    // their message points at the start of the bad token.
    [[noreturn]] void fail(const std::string& what) const {
        throw ImportError(file + ": JSON: " + what + " at byte " + std::to_string(i + 1));
    }
    // Only the four characters that JSON counts as whitespace are skipped.
    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    // A literal match with no check of the next character: for 'truex', 'true' is taken and the
    // 'x' then fails as text after the document. Near the end of the text, compare sees fewer
    // characters and simply returns false.
    bool take(const char* word) {
        const std::size_t n = std::strlen(word);
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }
    unsigned hex4() {
        if (i + 4 > s.size()) fail("a \\u escape cut short");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("a \\u escape of no hex digits");
        }
        return v;
    }
    // Encodes a code point in 1 to 4 bytes. Example: U+00E9 is below 0x800, giving 0xC0|3 = 0xC3
    // and 0x80|0x29 = 0xA9.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Called with i on the opening quote; returns the unescaped text and leaves i past the closing
    // quote. Raw bytes from 0x20 upward are copied as they stand, so UTF-8 in the file passes
    // through unchanged.
    std::string string() {
        ++i;  // the opening quote
        std::string out;
        while (true) {
            if (i >= s.size()) fail("a string without its closing quote");
            const char c = s[i++];
            if (c == '"') return out;
            // JSON requires control characters inside a string to be written as escapes.
            if (static_cast<unsigned char>(c) < 0x20) fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) fail("an escape cut short");
            const char e = s[i++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
                        i += 2;
                        const unsigned lo = hex4();
                        cp = lo >= 0xDC00 && lo < 0xE000 ? 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00) : 0xFFFD;
                    } else if (cp >= 0xD800 && cp < 0xE000) {
                        cp = 0xFFFD;
                    }
                    utf8(out, cp);
                    break;
                }
                // Moving i back onto the escape letter makes the message point at that letter.
                default: --i; fail("an unknown escape");
            }
        }
    }
    // Takes the longest run of characters that can occur in a number, then requires strtod to
    // consume all of it, so '1.2.3' or '1e' fails as a whole. An infinite result such as '1e999'
    // also fails. On failure, i is moved back to where the token began.
    double number() {
        const std::size_t b = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == 'e' ||
                                s[i] == 'E' || s[i] == '+' || s[i] == '-'))
            ++i;
        const std::string t = s.substr(b, i - b);
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(t.c_str(), &end);
        if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v)) {
            i = b;
            fail("not a number");
        }
        return v;
    }
    // Dispatches on the first non-blank character: '{', '[', '"', one of the three literals, and
    // otherwise a number. For null the default JsonValue is returned, whose kind is Null.
    JsonValue value(int depth) {
        if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth));
        blanks();
        if (i >= s.size()) fail("a value missing");
        JsonValue v;
        const char c = s[i];
        if (c == '{') {
            v.kind = JsonValue::Object;
            ++i;
            blanks();
            if (i < s.size() && s[i] == '}') {
                ++i;
                return v;
            }
            while (true) {
                blanks();
                // A ',' must be followed by a member name, so a trailing comma as in {"a":1,}
                // fails here.
                if (i >= s.size() || s[i] != '"') fail("a member name expected");
                std::string key = string();
                blanks();
                if (i >= s.size() || s[i] != ':') fail("':' expected");
                ++i;
                JsonValue m = value(depth + 1);
                // emplace leaves an existing key untouched, so a repeated key keeps its first
                // value; the later value is still parsed and then dropped.
                v.members.emplace(std::move(key), std::move(m));
                blanks();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    ++i;
                    return v;
                }
                fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Array;
            ++i;
            blanks();
            if (i < s.size() && s[i] == ']') {
                ++i;
                return v;
            }
            while (true) {
                // After a ',' another value is required, so '[1,]' fails when value reaches ']'
                // and tries to read a number.
                v.items.push_back(value(depth + 1));
                blanks();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    ++i;
                    return v;
                }
                fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::String;
            v.text = string();
            return v;
        }
        if (take("true") || take("false")) {
            v.kind = JsonValue::Bool;
            // take leaves i just past the word; 'true' ends in 'ue' and 'false' in 'se', so the
            // last two characters tell which literal matched.
            v.boolean = s[i - 1] == 'e' && s[i - 2] == 'u';
            return v;
        }
        if (take("null")) return v;
        v.kind = JsonValue::Number;
        v.number = number();
        return v;
    }
};

// The length of a UTF-8 byte order mark at the start of the text, 3 or 0, so that both functions
// below begin past it.
std::size_t afterMark(const std::string& text) { return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; }

}  // namespace

JsonValue parseJson(const std::string& text, const std::string& file) {
    Parser p{text, file};
    p.i = afterMark(text);
    JsonValue v = p.value(0);
    p.blanks();
    // Only blanks may follow the top-level value.
    if (p.i != text.size()) p.fail("text after the document");
    return v;
}

// True only when the first non-blank character is '{' and the next non-blank one is '"' or '}', as
// in an object with a member name or an empty object. Arrays and a lone '{' give false; nothing
// after those two characters is checked.
bool looksLikeJsonObject(const std::string& text) {
    const std::size_t b = text.find_first_not_of(" \t\r\n", afterMark(text));
    if (b == std::string::npos || text[b] != '{') return false;
    const std::size_t q = text.find_first_not_of(" \t\r\n", b + 1);
    return q != std::string::npos && (text[q] == '"' || text[q] == '}');
}

}  // namespace pf::imp
