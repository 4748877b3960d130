/*
 * Turns numbers into the text and JSON values the page shows. Each value is first narrowed to
 * single precision, so what the page shows matches the stored float.
 */
#include "pagenumbers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace studio {

std::string text(double v) {
    const float f = static_cast<float>(v);
    char b[48];
    const double a = std::fabs(static_cast<double>(f));
    // Plain decimals are tried only for zero or magnitudes from 1e-4 up to 1e9. For example, 0.1
    // prints "0" at no decimals, which reads back wrong, then "0.1", which strtof reads back as
    // the same float.
    if (a == 0 || (a >= 1e-4 && a < 1e9))
        for (int d = 0; d <= 12; ++d) {
            std::snprintf(b, sizeof b, "%.*f", d, static_cast<double>(f));
            if (std::strtof(b, nullptr) == f) return b;
        }
    // Nine significant digits read back as any finite float, so this loop finds a match by p = 9
    // at the latest.
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(b, sizeof b, "%.*g", p, static_cast<double>(f));
        if (std::strtof(b, nullptr) == f) break;
    }
    return b;
}

std::string errorText(double e) {
    char b[64];
    std::snprintf(b, sizeof b, "%.10f", static_cast<double>(static_cast<float>(e)));
    return b;
}

nlohmann::json plotArray(const std::vector<float>& v) {
    nlohmann::json a = nlohmann::json::array();
    char b[32];
    for (float x : v) {
        std::snprintf(b, sizeof b, "%.6g", static_cast<double>(x));
        a.push_back(std::strtod(b, nullptr));
    }
    return a;
}

}  // namespace studio
