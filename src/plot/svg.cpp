/*
 * Builds SVG text. Each drawing call on Doc appends one element to body_, and str wraps them in an
 * XML declaration, an svg root whose viewBox equals its size, and a white background. Every
 * attribute value and every text passes through escape, which keeps well-formed UTF-8, escapes
 * markup characters, drops controls other than tab and replaces invalid bytes with U+FFFD. Numbers
 * are printed with two decimals.
 */
#include "plot/svg.hpp"

#include <cstdio>

namespace pf::svg {

namespace {
std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}
}  // namespace

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate,
// a value past U+10FFFF).
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    std::size_t n;
    // The bounds on the second byte rule out overlong forms (E0 needs A0..BF), surrogates (ED
    // needs 80..9F) and values past U+10FFFF (F4 needs 80..8F). C0 and C1 fall to the last branch.
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length is checked before any continuation byte is read, so a sequence cut off at the end
    // returns 0.
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

std::string escape(std::string_view s) {
    std::string r;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        const std::size_t n = utf8Length(s, i);
        // Each bad byte is replaced on its own, so a three-byte sequence cut after two bytes
        // becomes two U+FFFD.
        if (n == 0) {  // a byte that is not text (a file name in another encoding)
            r += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            ++i;
            continue;
        }
        if (n > 1) {
            r.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            case '\'': r += "&apos;"; break;
            default:
                // Newline and carriage return are dropped along with the other controls.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') r += c;  // other controls are not XML
        }
        ++i;
    }
    return r;
}

Doc::Doc(double width, double height) : w_(width), h_(height) {}

namespace {

// Appends name="value" (the value escaped) to an element being built.
void attr(std::string& out, const char* name, std::string_view value) {
    out.append(" ").append(name).append("=\"").append(escape(value)).append("\"");
}

void attr(std::string& out, const char* name, double value) { attr(out, name, num(value)); }

}  // namespace

void Doc::line(double x1, double y1, double x2, double y2, std::string_view stroke, double width, std::string_view dash) {
    body_.append("<line");
    attr(body_, "x1", x1);
    attr(body_, "y1", y1);
    attr(body_, "x2", x2);
    attr(body_, "y2", y2);
    attr(body_, "stroke", stroke);
    attr(body_, "stroke-width", width);
    if (!dash.empty()) attr(body_, "stroke-dasharray", dash);
    body_.append("/>\n");
}

void Doc::rect(double x, double y, double w, double h, std::string_view stroke, std::string_view fill) {
    body_.append("<rect");
    attr(body_, "x", x);
    attr(body_, "y", y);
    attr(body_, "width", w);
    attr(body_, "height", h);
    attr(body_, "stroke", stroke);
    attr(body_, "fill", fill);
    body_.append("/>\n");
}

void Doc::polyline(const std::vector<double>& xs, const std::vector<double>& ys, std::string_view stroke, double width) {
    body_.append("<polyline");
    attr(body_, "fill", "none");
    attr(body_, "stroke", stroke);
    attr(body_, "stroke-width", width);
    body_.append(" points=\"");
    // Points are paired only up to the shorter vector's length.
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        if (i) body_.push_back(' ');
        body_.append(num(xs[i])).append(",").append(num(ys[i]));
    }
    body_.append("\"/>\n");
}

void Doc::text(double x, double y, std::string_view s, std::string_view anchor, double size, double rotate) {
    body_.append("<text");
    attr(body_, "x", x);
    attr(body_, "y", y);
    attr(body_, "font-family", "sans-serif");
    attr(body_, "font-size", size);
    attr(body_, "text-anchor", anchor);
    // The rotation turns about the text's own anchor point; the y-axis labels use -90.
    if (rotate != 0) {
        std::string t("rotate(");
        t.append(num(rotate)).append(" ").append(num(x)).append(" ").append(num(y)).append(")");
        attr(body_, "transform", t);
    }
    body_.append(">").append(escape(s)).append("</text>\n");
}

// The width, height and viewBox take the same numbers, so one user unit is one unit of the
// declared size.
std::string Doc::str() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(w_) + "\" height=\"" + num(h_) +
           "\" viewBox=\"0 0 " + num(w_) + " " + num(h_) + "\">\n"
           "<rect x=\"0\" y=\"0\" width=\"" + num(w_) + "\" height=\"" + num(h_) + "\" fill=\"white\"/>\n" +
           body_ + "</svg>\n";
}

}  // namespace pf::svg
