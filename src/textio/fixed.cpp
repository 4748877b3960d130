/*
 * Formats integers, reals and texts into fixed-width columns and writes them as records through
 * the console types, whose record() refuses anything longer than RECLEN. writeFixed walks a Layout
 * with a Formatter, which places each field at a running column of the current record, gives each
 * data element the next item, and flushes the record at each break. Items left over when the
 * layout ends start a new record from the layout's last group.
 */
#include "textio/fixed.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "textio/errors.hpp"
#include "textio/records.hpp"

namespace pf {

void putInt(char* dst, int w, long long v) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%lld", v);
    // The sign counts in the width: -123 needs 4 columns, so putInt(dst, 3, -123) writes three
    // asterisks.
    if (n > w) {
        std::memset(dst, '*', w);
        return;
    }
    std::memset(dst, ' ', w - n);
    std::memcpy(dst + (w - n), buf, n);
}

void putReal(char* dst, int w, int d, double v) {
    // Digits of |v| with exactly d decimals.  printf converts the exact binary
    // value and breaks exact ties to even.
    char digits[400];
    double mag = std::fabs(v);
    if (!std::isfinite(mag)) {
        std::memset(dst, '*', w);
        return;
    }
    int n = std::snprintf(digits, sizeof digits, "%.*f", d, mag);
    // Keep at most 16 significant digits; later digit positions become zeros.
    int sig = 0;
    bool started = false;
    for (int i = 0; i < n; ++i) {
        if (digits[i] == '.') continue;
        if (digits[i] != '0') started = true;
        if (started) ++sig;
    }
    // The digits are rebuilt from the 16-digit mantissa of %.15e, with zeros in later positions.
    // For 123456789012345678 with d=2 the mantissa is 1234567890123457 and ex is 17, giving
    // 123456789012345700.00.
    if (sig > 16) {
        char e[64];
        std::snprintf(e, sizeof e, "%.15e", mag);  // d.ddddddddddddddde+XX
        char mant[17];
        mant[0] = e[0];
        std::memcpy(mant + 1, e + 2, 15);
        mant[16] = '\0';
        int ex = std::atoi(std::strchr(e, 'e') + 1);  // value = mant * 10^(ex-15)
        // Integer digits: ex + 1 of them (ex >= 0 here since sig > 16 and d is small).
        int intDigits = ex + 1;
        int k = 0;
        for (int i = 0; i < intDigits; ++i) digits[k++] = (i < 16) ? mant[i] : '0';
        if (intDigits <= 0) digits[k++] = '0';
        digits[k++] = '.';
        for (int i = 0; i < d; ++i) {
            int p = intDigits + i;
            digits[k++] = (p >= 0 && p < 16) ? mant[p] : '0';
        }
        n = k;
    } else if (d == 0) {
        digits[n++] = '.';
    }
    digits[n] = '\0';
    bool allZero = true;
    for (int i = 0; i < n; ++i)
        if (digits[i] >= '1' && digits[i] <= '9') allZero = false;
    // A negative value that rounds to all zeros loses its sign: -0.004 in width 5 with 2 decimals
    // writes " 0.00".
    bool neg = std::signbit(v) && !allZero;
    // Integer part "0" is written only when a column is free for it.
    const char* body = digits;
    int bodyLen = n;
    bool zeroInt = (digits[0] == '0' && digits[1] == '.');
    if (zeroInt) {
        ++body;
        --bodyLen;
    }
    int len = bodyLen + (neg ? 1 : 0);
    if (len > w) {
        std::memset(dst, '*', w);
        return;
    }
    // The zero is dropped before the width test, so -0.5 with 2 decimals fits width 4 as "-.50"
    // and becomes "-0.50" in width 5.
    bool addZero = zeroInt && len < w;
    if (addZero) ++len;
    std::memset(dst, ' ', w - len);
    char* p = dst + (w - len);
    if (neg) *p++ = '-';
    if (addZero) *p++ = '0';
    std::memcpy(p, body, bodyLen);
}

std::string fmtInt(long long v, int w) {
    std::string s(w, ' ');
    putInt(s.data(), w, v);
    return s;
}

std::string fmtReal(double v, int w, int d) {
    std::string s(w, ' ');
    putReal(s.data(), w, d, v);
    return s;
}

std::string fmtText(std::string_view s, int w) {
    if (static_cast<int>(s.size()) < w) return std::string(w - s.size(), ' ') + std::string(s);
    return std::string(s.substr(0, w));
}

}  // namespace pf

void powderfit::Console::record(std::string_view rec, bool lineEnd) {
    if (rec.size() > pf::RECLEN)
        throw pf::TextError("*ERR* output record longer than 256 characters");
    emit(rec, lineEnd);
}

void powderfit::StreamConsole::emit(std::string_view rec, bool lineEnd) {
    os_ << rec;
    if (lineEnd) os_ << eol_;
    else os_.flush();
}

void powderfit::StringConsole::emit(std::string_view rec, bool lineEnd) {
    buf_ += rec;
    if (lineEnd) buf_ += eol_;
}

namespace pf {

namespace {

// State of one writeFixed call. rec is the record being built, col is where the next field starts,
// and next indexes the next item. stop is set once a data element finds no item left, and it ends
// every enclosing loop.
struct Formatter {
    Formatter(Out& o, const Item* it, std::size_t n) : out(o), items(it), count(n) {}
    Out& out;
    const Item* items;
    std::size_t count;
    std::size_t next = 0;
    std::string rec;
    std::size_t col = 0;
    bool stop = false;
    bool open = false;

    void place(std::string_view s) {
        // A Skip may move col past the record's end; the gap is filled with blanks.
        if (rec.size() < col) rec.resize(col, ' ');
        rec.replace(col, s.size(), s);
        col += s.size();
        if (rec.size() > RECLEN) throw TextError("*ERR* output record longer than 256 characters");
    }
    void flush() {
        out.record(rec);
        rec.clear();
        col = 0;
    }
    bool take(const Item*& it) {
        if (next >= count) {
            stop = true;
            return false;
        }
        it = &items[next++];
        return true;
    }
    static long long asInt(const Item& it) {
        if (auto p = std::get_if<long long>(&it)) return *p;
        // A real given to an integer field is truncated toward zero; a text item gives 0.
        if (auto p = std::get_if<double>(&it)) return static_cast<long long>(*p);
        return 0;
    }
    static double asReal(const Item& it) {
        if (auto p = std::get_if<double>(&it)) return *p;
        if (auto p = std::get_if<long long>(&it)) return static_cast<double>(*p);
        return 0.0;
    }
    static std::string_view asText(const Item& it) {
        if (auto p = std::get_if<std::string_view>(&it)) return *p;
        // A number given to a text field yields empty text: w blanks in A(w), nothing in A().
        return {};
    }
    void elems(const Layout& v, std::size_t from) {
        for (std::size_t i = from; i < v.size() && !stop; ++i) elem(v[i]);
    }
    void elem(const Elem& e) {
        const Item* it = nullptr;
        switch (e.kind) {
            case Elem::Lit: place(e.text); break;
            case Elem::Skip: col += e.n; break;
            case Elem::Int:
                if (take(it)) place(fmtInt(asInt(*it), e.w));
                break;
            case Elem::Real:
                if (take(it)) place(fmtReal(asReal(*it), e.w, e.d));
                break;
            case Elem::Text:
                if (take(it)) place(fmtText(asText(*it), e.w));
                break;
            case Elem::TextFull:
                if (take(it)) place(asText(*it));
                break;
            case Elem::Break: flush(); break;
            case Elem::Open: open = true; break;
            case Elem::Group:
                for (int r = 0; r < e.n && !stop; ++r) elems(e.sub, 0);
                break;
        }
    }
};

}  // namespace

void writeFixed(Out& out, const Layout& layout, const Item* items, std::size_t count) {
    Formatter f(out, items, count);
    f.elems(layout, 0);
    // Leftover items restart at the last Group, or at element 0 when there is none. With
    // lit("X="), rep(2,{I(3)}) and the items 1,2,3, the records are "X=  1  2" and "  3".
    std::size_t revert = 0;
    for (std::size_t i = 0; i < layout.size(); ++i)
        if (layout[i].kind == Elem::Group) revert = i;
    while (!f.stop && f.next < count) {
        std::size_t before = f.next;
        f.flush();
        f.elems(layout, revert);
        if (f.next == before) break;  // a layout without data elements
    }
    // The final record is always emitted, even when empty. It gets no line end after an open
    // element.
    f.out.record(f.rec, !f.open);
}

void writeFixed(Out& out, const Layout& layout, std::initializer_list<Item> items) {
    writeFixed(out, layout, items.begin(), items.size());
}

void writeFixed(Out& out, const Layout& layout, const std::vector<Item>& items) {
    writeFixed(out, layout, items.data(), items.size());
}

}  // namespace pf
