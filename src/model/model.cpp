/*
 * Helpers for the model's stored forms: the position range of a theta grid code, g in its stored
 * offset form and back, twice a nuclear spin, the field axis of the simulation, and 128-character
 * file names padded with blanks and checked for fit.
 */
#include "model/model.hpp"

#include <cmath>
#include <limits>

namespace pf {

// Codes 1..4 pick their own block; 0 and any other code fall to positions 1..10.
ThetaRange thetaRange(int itheta) {
    switch (itheta) {
        case 1: return {11, 28};
        case 2: return {29, 58};
        case 3: return {59, 92};
        case 4: return {93, 164};
        default: return {1, 10};
    }
}

float gToStored(float g) { return static_cast<float>((static_cast<double>(g) - 2.0) * 100.0); }
float storedToG(float stored) { return static_cast<float>(0.01 * stored + 2.0); }

// The g value whose stored form is exactly `stored` (the reader stores
// (g - 2) * 100 rounded to single precision, so not every g maps back).
float gForStored(float stored) {
    const float g0 = pf::storedToG(stored);
    if (pf::gToStored(g0) == stored) return g0;
    // Searches outward one representable float at a time, up to 64 steps each way, taking the
    // first that stores exactly; otherwise keeps g0.
    float up = g0, down = g0;
    for (int k = 0; k < 64; ++k) {
        up = std::nextafter(up, std::numeric_limits<float>::infinity());
        down = std::nextafter(down, -std::numeric_limits<float>::infinity());
        if (pf::gToStored(up) == stored) return up;
        if (pf::gToStored(down) == stored) return down;
    }
    return g0;
}

// Spin 1.5 gives 3; spin 0.7 gives 1, since 1.4 truncates.
std::int32_t spinToIspin2(float spin) { return static_cast<std::int32_t>(std::trunc(2.0 * spin)); }

FieldAxis fieldAxis(float HCENT, float HSWEEP, std::int32_t NPTS) {
    // For example HCENT 3400, HSWEEP 100, NPTS 400 give start 3350 and step 0.25.
    return {static_cast<float>(HCENT - HSWEEP * 0.5), static_cast<float>(static_cast<double>(HSWEEP) / NPTS)};
}

std::string blankName(std::string_view s) {
    // Longer names are cut to NAMELEN; shorter ones are filled with blanks.
    std::string r(s.substr(0, NAMELEN));
    r.resize(NAMELEN, ' ');
    return r;
}

std::string nameProblem(std::string_view s, std::string_view what) {
    const std::size_t len = s.find_last_not_of(' ') + 1;  // 0 for an all-blank name
    if (len > NAMELEN)
        return std::string(what) + " has " + std::to_string(len) + " characters; at most " + std::to_string(NAMELEN) +
               " are allowed";
    // Length is checked first, so an over-long name with a NUL is reported for its length.
    if (s.find('\0') != std::string_view::npos) return std::string(what) + " contains a NUL byte";
    return {};
}

}  // namespace pf
