/*
 * Reads list-directed free-format values from a RecordFile into typed targets. Each readFree call
 * starts at a new record and takes values left to right, letting them run on to later records. A
 * Reader holds the current record and cursor, and turns failures into fatal diagnostics through
 * RecordFile::fail. Values are separated by blanks or one comma and may carry a repeat count r*.
 * An empty comma slot or a bare r* is null and leaves its target as it was, and a slash ends the
 * operation early. Numeric tokens are checked per target by parseInt and parseReal, and quoted
 * texts fill fixed-length strings.
 */
#include "textio/freeformat.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace pf {

namespace {

// Only space and tab count as blanks; any other character belongs to a value.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The terminating character is not consumed, so a comma or slash after a number is still there for
// the main loop to see.
bool endsNumber(char c) { return isBlank(c) || c == ',' || c == '/' || c == ')'; }

// Shows at most the first 40 characters between apostrophes, adding ... when the text is longer,
// so a long token cannot swamp the diagnostic.
std::string quoteForMessage(std::string_view s) {
    std::string r(1, '\'');
    r.append(s.substr(0, 40));
    if (s.size() > 40) r.append("...");
    r.push_back('\'');
    return r;
}

// Text is the only kind that reaches the default branch.
const char* kindName(Target::Kind k) {
    switch (k) {
        case Target::Int: return "an integer";
        case Target::Real: return "a real number";
        default: return "a quoted text";
    }
}

// Parses an integer token: optional sign and decimal digits only.
bool parseInt(std::string_view tok, std::int32_t& out, bool& range) {
    // range is set only when the digits exceed 32 bits, so the caller can tell a too-large integer
    // from a malformed one.
    range = false;
    std::size_t i = 0;
    bool neg = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
    // A token holding nothing but a sign is malformed.
    if (i >= tok.size()) return false;
    long long v = 0;
    for (; i < tok.size(); ++i) {
        if (!isDigit(tok[i])) return false;
        v = v * 10 + (tok[i] - '0');
        // Clamping at 2147483648 keeps v from overflowing on long digit strings while still
        // letting -2147483648 (INT32_MIN) through; +2147483648 is rejected below.
        if (v > 2147483648LL) range = true, v = 2147483648LL;
    }
    if (neg) v = -v;
    if (range || v > INT32_MAX || v < INT32_MIN) {
        range = true;
        return false;
    }
    // out is written only on success, so a failed read leaves the target untouched.
    out = static_cast<std::int32_t>(v);
    return true;
}

// Parses a real token into its normalised form "[-]digits.digitsEexp" and
// rounds it once to single precision.
bool parseReal(std::string_view tok, float& out, bool& range) {
    range = false;
    std::string norm;
    std::size_t i = 0;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) norm += tok[i++];
    int nd = 0;
    bool point = false;
    // Collects digits and at most one point; a second point stops the mantissa and then fails
    // below as a bad exponent start.
    for (; i < tok.size(); ++i) {
        char c = tok[i];
        if (isDigit(c)) {
            norm += c;
            ++nd;
        } else if (c == '.' && !point) {
            point = true;
            norm += c;
        } else {
            break;
        }
    }
    // A lone point or sign has no digit and is malformed.
    if (nd == 0) return false;
    if (i < tok.size()) {
        char c = tok[i];
        // E and D exponents are both accepted, and a sign right after the mantissa also starts an
        // exponent, so 1.5D-3 and 1.5-3 both become 1.5e-3 in norm.
        if (c == 'E' || c == 'e' || c == 'D' || c == 'd') ++i;
        else if (c != '+' && c != '-') return false;
        std::size_t es = i;
        if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
        std::size_t ed = i;
        for (; i < tok.size(); ++i)
            if (!isDigit(tok[i])) return false;
        // An exponent letter or sign with no digit after it, as in 2E or 2E+, is malformed.
        if (ed == i) return false;
        norm += 'e';
        norm.append(tok.substr(es, i - es));
    }
    errno = 0;
    char* end = nullptr;
    float v = std::strtof(norm.c_str(), &end);
    // Only overflow to infinity is reported as out of range.
    if (std::isinf(v)) {
        range = true;
        return false;
    }
    out = v;
    return true;
}

// Holds the state of one readFree call, shared by the scanning steps and fail: the current record,
// the cursor into it and the line of the first value.
struct Reader {
    explicit Reader(RecordFile& f) : in(f) {}
    RecordFile& in;
    std::string rec;
    std::size_t pos = 0;
    bool have = false;  // a record is current
    int firstLine = 0;  // line of the operation's first value (0 before it)

    // The fatal diagnostic; when the values ran past the end of the record
    // where they began, it also names that line, since a value missing
    // there is the usual cause ("values of line 24 continue on line 25").
    [[noreturn]] void fail(const std::string& what, bool atEnd = false) const {
        const std::string from = " (values of line " + std::to_string(firstLine);
        // in.fail never returns, so only the first matching message is built: end of file first,
        // then a change of line, then the bare diagnostic.
        if (firstLine != 0 && atEnd) in.fail(what + from + " continue to the end of the file)");
        if (firstLine != 0 && firstLine != in.line())
            in.fail(what + from + " continue on line " + std::to_string(in.line()) + ")");
        in.fail(what);
    }

    // Moves to the next character that is not a blank or tab, fetching new
    // records while the current one is used up.  False at the end of the file.
    bool skipToValue() {
        for (;;) {
            while (pos < rec.size() && isBlank(rec[pos])) ++pos;
            if (pos < rec.size()) return true;
            // A fetched record replaces rec and restarts pos, so an empty record is passed over
            // like a blank line.
            if (!in.next(rec)) return false;
            pos = 0;
        }
    }
    // Consumes the blanks after a value and at most one comma, without fetching a record; a second
    // comma is left to be read as a null, so 1,,2 gives 1, null, 2 while 1 , 2 gives two values.
    void skipSeparator() {
        while (pos < rec.size() && isBlank(rec[pos])) ++pos;
        if (pos < rec.size() && rec[pos] == ',') {
            ++pos;
            while (pos < rec.size() && isBlank(rec[pos])) ++pos;
        }
    }
};

enum class Val { Null, Number, Quoted };

}  // namespace

// k counts the targets dealt with; each one takes one value in order, and nulls skip a target
// without changing it.
bool readFree(RecordFile& in, const Target* t, std::size_t count, bool eofBranch) {
    Reader r(in);
    // Every operation starts with a fresh record, so whatever the previous operation left on its
    // record is never read.
    if (!in.next(r.rec)) {
        if (eofBranch) return false;
        in.fail("unexpected end of file");
    }
    std::size_t k = 0;
    while (k < count) {
        // Records are fetched as needed, so the values of one operation can span several lines.
        if (!r.skipToValue()) {
            if (eofBranch) return false;
            r.fail("unexpected end of file while reading " + std::string(kindName(t[k].kind)), true);
        }
        // firstLine keeps the line of the first value so fail can tell when the values ran on.
        if (r.firstLine == 0) r.firstLine = in.line();
        char c = r.rec[r.pos];
        long long repeat = 1;
        // Repeat count r*: digits directly followed by an asterisk.
        if (isDigit(c)) {
            std::size_t q = r.pos;
            long long v = 0;
            while (q < r.rec.size() && isDigit(r.rec[q])) {
                v = v * 10 + (r.rec[q] - '0');
                // Clamping at one billion keeps v from overflowing; the count is limited further
                // by the targets left.
                if (v > 1000000000LL) v = 1000000000LL;
                ++q;
            }
            if (q < r.rec.size() && r.rec[q] == '*') {
                // A repeat count of zero is fatal.
                if (v == 0) r.fail("repeat count of 0 in '" + r.rec.substr(r.pos, q + 1 - r.pos) + "'");
                repeat = v;
                r.pos = q + 1;
                // Past the end of the record c becomes a blank, so 3* at the end of a line counts
                // as three nulls.
                c = r.pos < r.rec.size() ? r.rec[r.pos] : ' ';
                if (r.pos >= r.rec.size() || isBlank(c) || c == ',') {
                    // r null values
                    k += static_cast<std::size_t>(std::min<long long>(repeat, count - k));
                    r.skipSeparator();
                    continue;
                }
            }
        }
        // A comma where a value should start is a null: the target keeps its value.
        if (c == ',') {  // null value
            ++r.pos;
            ++k;
            continue;
        }
        // The remaining targets keep their values, and the rest of the record is dropped because
        // the next call fetches a new one.
        if (c == '/') return true;
        // Scan the value itself.
        std::string text;
        Val kind;
        std::string token;
        // A quoted text may run across records; a record end adds no character, so the text joins
        // straight onto the next line.
        if (c == '\'') {
            kind = Val::Quoted;
            ++r.pos;
            for (;;) {
                if (r.pos >= r.rec.size()) {
                    if (!in.next(r.rec)) {
                        if (eofBranch) return false;
                        r.fail("unexpected end of file inside a quoted text", true);
                    }
                    r.pos = 0;
                    continue;
                }
                char q = r.rec[r.pos++];
                if (q == '\'') {
                    // A doubled apostrophe stands for one apostrophe inside the text, so 'it''s'
                    // reads as it's.
                    if (r.pos < r.rec.size() && r.rec[r.pos] == '\'') {
                        text += '\'';
                        ++r.pos;
                        continue;
                    }
                    break;
                }
                text += q;
            }
        } else {
            bool dot = c == '.';
            // Looking one character ahead tells .T and .F apart from numbers such as .5.
            char after = (r.pos + 1 < r.rec.size()) ? r.rec[r.pos + 1] : ' ';
            bool logical = c == 'T' || c == 't' || c == 'F' || c == 'f' ||
                           (dot && (after == 'T' || after == 't' || after == 'F' || after == 'f'));
            // The token runs to the next blank, comma, slash or parenthesis and never continues
            // onto another record.
            std::size_t q = r.pos;
            while (q < r.rec.size() && !endsNumber(r.rec[q])) ++q;
            token = r.rec.substr(r.pos, q - r.pos);
            // A logical value (T, F, .T, .F) suits no target of this program.
            if (logical || !(c == '+' || c == '-' || dot || isDigit(c)))
                r.fail(std::string(kindName(t[k].kind)) + " was expected and " +
                        quoteForMessage(token) + " was found" +
                        (t[k].kind == Target::Text ? " (texts must be quoted)" : ""));
            // Here the token is only checked to start like a number; each target checks it fully,
            // so an Int target rejects 1.5 while a Real target accepts it.
            kind = Val::Number;
            r.pos = q;
        }
        // Give the value to the next `repeat` targets.
        for (long long n = 0; n < repeat && k < count; ++n, ++k) {
            const Target& tg = t[k];
            if (kind == Val::Quoted) {
                if (tg.kind != Target::Text)
                    r.fail(std::string(kindName(tg.kind)) + " was expected and the quoted text " +
                            quoteForMessage(text) + " was found");
                // The string's current length is the field width: with length 4, 'abcdef' stores
                // abcd and 'ab' stores ab and two blanks.
                auto& s = *static_cast<std::string*>(tg.p);
                std::size_t len = s.size();
                s = text.substr(0, len);
                s.resize(len, ' ');
            } else if (tg.kind == Target::Text) {
                // An unquoted token is never taken as text.
                r.fail("a quoted text was expected and " + quoteForMessage(token) + " was found");
            } else if (tg.kind == Target::Int) {
                bool range;
                // Each repeated target parses the same token again, so 3*7 fills three integers
                // with 7.
                if (!parseInt(token, *static_cast<std::int32_t*>(tg.p), range))
                    r.fail(range ? "integer " + quoteForMessage(token) + " is out of range"
                                  : "an integer was expected and " + quoteForMessage(token) + " was found");
            } else {
                bool range;
                if (!parseReal(token, *static_cast<float*>(tg.p), range))
                    r.fail(range ? "real number " + quoteForMessage(token) + " is out of range"
                                  : "a real number was expected and " + quoteForMessage(token) + " was found");
            }
        }
        // A slash is not consumed here, so it ends the operation in the next round.
        r.skipSeparator();
    }
    return true;
}

// Passes the list's own array, which lives until the call returns.
bool readFree(RecordFile& in, std::initializer_list<Target> targets, bool eofBranch) {
    return readFree(in, targets.begin(), targets.size(), eofBranch);
}

}  // namespace pf
