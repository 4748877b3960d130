#pragma once
// Gaussian lines for the fast sweep, evaluated in batches of short blocks.
#include <algorithm>
#include <cstdint>

namespace pf {

// Points of a block; the accumulation arrays and field values handed to the
// kernel hold LANES readable values past the last point.
constexpr int LANES = 8;

// Gaussian lines of one accumulation array, in the order they add to it, cut
// into blocks of LANES points inside their windows.  The kernel runs through
// all blocks in one loop: lines are short, and one loop over many of them
// keeps the processor busy where a loop per line would stall at every line's
// end.  Blocks of one line may be followed by blocks of the next line on the
// same points; the kernel adds them in order, so every point still sees its
// lines in the order of the point-by-point sweep.
// AXIAL: D = f(H - c0), acc += ((F * tp) * thw) * rlw3;
// otherwise: D = f(((H - c0) + a1) + a2), acc += F * tp.
struct GaussLine {
    double c0, a1, a2, W2, invW2, tp, thw, rlw3;
};

struct GaussBlock {
    std::int16_t line, count;  // line index; points of the block inside the window (1..LANES)
    std::int32_t start;        // first point
};

struct GaussBatch {
    static constexpr int MAXLINES = 128, MAXBLOCKS = 1024;
    GaussLine lines[MAXLINES];
    GaussBlock blocks[MAXBLOCKS];
    int nlines = 0, nblocks = 0;
    // Whether the window [lo, hi) of one more line fits.
    bool fits(int lo, int hi) const {
        return nlines < MAXLINES && nblocks + (hi - lo + LANES - 1) / LANES <= MAXBLOCKS;
    }
    void add(const GaussLine& g, int lo, int hi) {
        if (lo >= hi) return;
        for (int i = lo; i < hi; i += LANES)
            blocks[nblocks++] = {static_cast<std::int16_t>(nlines), static_cast<std::int16_t>(std::min(LANES, hi - i)), i};
        lines[nlines++] = g;
    }
};

// Adds the lines of the batch to acc.  Two implementations give the same
// bits: a portable one, and one for processors with 512-bit vectors, used
// where the processor has them unless portable is set (tests run both).
void gaussBatch(const float* H, float* acc, const GaussBatch& b, bool second, bool axial, bool portable);

// Whether gaussBatch uses the 512-bit implementation on this processor.
bool gaussBatchUsesWide();

}  // namespace pf
