#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pf::svg {

// A small SVG document writer: shapes and text in user units, XML-escaped.
class Doc {
public:
    Doc(double width, double height);
    void line(double x1, double y1, double x2, double y2, std::string_view stroke, double width = 1.0,
              std::string_view dash = {});
    void rect(double x, double y, double w, double h, std::string_view stroke, std::string_view fill);
    void polyline(const std::vector<double>& xs, const std::vector<double>& ys, std::string_view stroke,
                  double width = 1.2);
    void text(double x, double y, std::string_view s, std::string_view anchor = "middle", double size = 12,
              double rotate = 0);
    std::string str() const;  // the whole document

private:
    std::string body_;
    double w_, h_;
};

// Text for XML: markup characters escaped, control characters dropped, bytes
// that are not well-formed UTF-8 replaced by U+FFFD.
std::string escape(std::string_view s);

}  // namespace pf::svg
