// Free-format input: the first byte chooses a list of up to eight targets
// (integer, real or text), the rest is the file; operations repeat to its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "textio/freeformat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned sel = data[0];
    pf::RecordFile in("fuzz", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::int32_t ints[8] = {};
    float reals[8] = {};
    std::string texts[8];
    pf::Target t[8];
    const int count = 1 + static_cast<int>(sel % 8);
    for (int i = 0; i < count; ++i) {
        switch ((sel / 8 + i) % 3) {
            case 0: t[i] = pf::tgt(ints[i]); break;
            case 1: t[i] = pf::tgt(reals[i]); break;
            default: texts[i].assign(i == 0 ? 3 : 128, ' '); t[i] = pf::tgt(texts[i]); break;
        }
    }
    try {
        for (int op = 0; op < 10000; ++op)
            if (!pf::readFree(in, t, static_cast<std::size_t>(count), true)) break;
    } catch (const pf::TextError&) {
    }
    for (int i = 0; i < 8; ++i)
        if (texts[i].size() != 0 && texts[i].size() != 3 && texts[i].size() != 128) __builtin_trap();
    return 0;
}
