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

std::string escape(std::string_view s) {
    std::string r;
    for (char c : s) {
        switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            case '\'': r += "&apos;"; break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') r += c;
        }
    }
    return r;
}

Doc::Doc(double width, double height) : w_(width), h_(height) {}

void Doc::line(double x1, double y1, double x2, double y2, std::string_view stroke, double width, std::string_view dash) {
    body_ += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
             "\" stroke=\"" + escape(stroke) + "\" stroke-width=\"" + num(width) + "\"";
    if (!dash.empty()) body_ += " stroke-dasharray=\"" + escape(dash) + "\"";
    body_ += "/>\n";
}

void Doc::rect(double x, double y, double w, double h, std::string_view stroke, std::string_view fill) {
    body_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
             "\" stroke=\"" + escape(stroke) + "\" fill=\"" + escape(fill) + "\"/>\n";
}

void Doc::polyline(const std::vector<double>& xs, const std::vector<double>& ys, std::string_view stroke, double width) {
    body_ += "<polyline fill=\"none\" stroke=\"" + escape(stroke) + "\" stroke-width=\"" + num(width) + "\" points=\"";
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        if (i) body_ += ' ';
        body_ += num(xs[i]) + "," + num(ys[i]);
    }
    body_ += "\"/>\n";
}

void Doc::text(double x, double y, std::string_view s, std::string_view anchor, double size, double rotate) {
    body_ += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-family=\"sans-serif\" font-size=\"" + num(size) +
             "\" text-anchor=\"" + escape(anchor) + "\"";
    if (rotate != 0) body_ += " transform=\"rotate(" + num(rotate) + " " + num(x) + " " + num(y) + ")\"";
    body_ += ">" + escape(s) + "</text>\n";
}

std::string Doc::str() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(w_) + "\" height=\"" + num(h_) +
           "\" viewBox=\"0 0 " + num(w_) + " " + num(h_) + "\">\n"
           "<rect x=\"0\" y=\"0\" width=\"" + num(w_) + "\" height=\"" + num(h_) + "\" fill=\"white\"/>\n" +
           body_ + "</svg>\n";
}

}  // namespace pf::svg
