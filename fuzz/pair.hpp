#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// A fuzz input that stands for a pair of files (a descriptor and its binary
// data): the bytes before the first "@@DATA@@" are the descriptor, the bytes
// after it the data.  Without the marker the data file is empty.
inline std::pair<std::string, std::string> splitPair(const std::uint8_t* data, std::size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::string mark = "@@DATA@@";
    const std::size_t at = all.find(mark);
    if (at == std::string::npos) return {all, std::string()};
    return {all.substr(0, at), all.substr(at + mark.size())};
}
