#pragma once
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "powderfit/console.hpp"
#include "textio/errors.hpp"

namespace pf {

// ---- Field formatting -------------------------------------------------------
// Each writes exactly w characters into dst (no terminator) and allocates nothing.

// Integer right-justified in w columns; w asterisks when sign and digits do not fit.
void putInt(char* dst, int w, long long v);
// Real right-justified in w columns with d decimals: round half to even on the
// exact value, at most 16 significant digits, no sign on an all-zero result,
// a leading zero only when a column is free, w asterisks when it does not fit.
void putReal(char* dst, int w, int d, double v);

std::string fmtInt(long long v, int w);
std::string fmtReal(double v, int w, int d);
// Text in w columns: right-justified when shorter, else its first w characters.
std::string fmtText(std::string_view s, int w);

// ---- Output channels ----------------------------------------------------------
// The library's consoles (powderfit/console.hpp): a record sink, records to a
// stream, records collected in memory.
using Out = powderfit::Console;
using StreamOut = powderfit::StreamConsole;
using StringOut = powderfit::StringConsole;

// ---- Layouts -------------------------------------------------------------------
// A layout is an ordered list of elements; each data element takes the next item.
struct Elem {
    enum Kind { Lit, Skip, Int, Real, Text, TextFull, Break, Group, Open } kind;
    std::string text;
    int n = 0, w = 0, d = 0;
    std::vector<Elem> sub;
};
using Layout = std::vector<Elem>;
using Item = std::variant<long long, double, std::string_view>;

namespace lay {
inline Elem mk(Elem::Kind k, std::string_view t = {}, int n = 0, int w = 0, int d = 0, Layout sub = {}) {
    Elem e{k, std::string(t), n, w, d, std::move(sub)};
    return e;
}
inline Elem lit(std::string_view s) { return mk(Elem::Lit, s); }
inline Elem skip(int n) { return mk(Elem::Skip, {}, n); }
inline Elem I(int w) { return mk(Elem::Int, {}, 0, w); }
inline Elem F(int w, int d) { return mk(Elem::Real, {}, 0, w, d); }
inline Elem A(int w) { return mk(Elem::Text, {}, 0, w); }
inline Elem A() { return mk(Elem::TextFull); }
inline Elem br() { return mk(Elem::Break); }
inline Elem open() { return mk(Elem::Open); }
inline Elem rep(int n, Layout sub) { return mk(Elem::Group, {}, n, 0, 0, std::move(sub)); }
}  // namespace lay

// Helpers to build items: integers, reals (REAL values widen exactly), texts.
inline Item iv(long long v) { return Item(v); }
inline Item rv(double v) { return Item(v); }
inline Item tv(std::string_view s) { return Item(s); }

// One fixed-column write operation: processes the layout against the items,
// with record breaks, the open-line marker and the reversion rule for items
// left over at the end of the layout.
void writeFixed(Out& out, const Layout& layout, std::initializer_list<Item> items);
void writeFixed(Out& out, const Layout& layout, const std::vector<Item>& items);

}  // namespace pf
