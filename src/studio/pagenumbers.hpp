#pragma once
// Numbers as the page shows them.  Every number the page prints comes from
// here, so the page never formats one itself: a stored value as the shortest
// decimal text that reads back as the same single-precision number (what the
// user typed stays what the user typed), a spectral error with the console
// program's ten decimals, and plotted curves with six significant digits
// (plenty for a plot, and the answer stays small).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace studio {

// The shortest decimal text that reads back as this single-precision value:
// plain decimals where they stay short, otherwise with an exponent.
std::string text(double v);
// A spectral error as the console program prints it (ten decimals of the
// single-precision value).
std::string errorText(double e);
// A curve for the plot, six significant digits a point.
nlohmann::json plotArray(const std::vector<float>& v);

}  // namespace studio
