// The descriptor files of the BES3T and ESP pairs (.DSC, .par): lines of
// "KEY value", the first of a repeated key winning, and the checked reads of a
// key as text, as a number and as a point count, each refusal naming the file
// and the key.
#include "convert/descriptor.hpp"

#include <cmath>

#include "convert/common.hpp"

namespace pf::imp::detail {

Keys parseDescriptor(const std::string& text, bool bes3t) {
    Keys k;
    for (const std::string& raw : splitLines(text)) {
        std::string line = trim(raw);
        if (line.empty()) continue;
        if (bes3t) {
            if (line[0] == '*') continue;
            if (line[0] == '#') {
                if (line.rfind("#MHL", 0) == 0) break;
                continue;
            }
        }
        std::size_t sp = line.find_first_of(" \t");
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : trim(line.substr(sp));
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        if (!k.count(key)) k[key] = value;
    }
    return k;
}

const std::string& need(const Keys& k, const std::string& key, const std::string& file) {
    auto it = k.find(key);
    if (it == k.end()) throw ImportError(file + ": key " + key + " is missing");
    return it->second;
}

double numberKey(const Keys& k, const std::string& key, const std::string& file) {
    double v;
    if (!parseNumber(need(k, key, file), v)) throw ImportError(file + ": key " + key + " is not a number: '" + k.at(key) + "'");
    return v;
}

long countKey(const Keys& k, const std::string& key, const std::string& file) {
    double v = numberKey(k, key, file);
    if (v != std::floor(v) || v < 1 || v > 1.0e8) throw ImportError(file + ": key " + key + " is not a valid point count: '" + k.at(key) + "'");
    return static_cast<long>(v);
}

std::string keyOr(const Keys& k, const std::string& key, const std::string& fallback) {
    auto it = k.find(key);
    return it == k.end() ? fallback : it->second;
}

}  // namespace pf::imp::detail
