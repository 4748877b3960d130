#pragma once
#include <cstddef>
#include <cstdint>

#include "convert/import.hpp"
#include "spectrum_check.hpp"

// Reads one input with every slice and channel option a user can give (none,
// a second slice; the first and the second channel) and checks what each
// read returns; a refusal is an answer too.
template <class Read>
void readWithEveryOption(Read read) {
    for (int slice : {0, 2})
        for (int channel : {1, 2}) {
            pf::imp::ImportOptions o;
            o.slice = slice;
            o.channel = channel;
            try {
                checkSpectrum(read(o));
            } catch (const pf::imp::ImportError&) {
            }
        }
}
