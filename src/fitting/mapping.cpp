/*
 * Maps a model's flagged parameters onto the flat vectors and simplex rows the minimiser works on.
 * Counting, listing, packing and unpacking all walk through forEachFlagged, so they share one
 * order: species by species, columns 1 to 6, then four columns per nucleus. Simplex rows are
 * 1-based at the call and 0-based in storage.
 */
#include "fitting/mapping.hpp"

namespace pf {

const char* columnName(int c) {
    static const char* const names[] = {"intensity", "lw_pp", "lw_perp", "g_x", "g_y", "g_z", "A_x", "A_y", "A_z", "Q"};
    if (c >= 1 && c <= 6) return names[c - 1];
    // Columns from 7 on repeat the four nucleus names: c = 13 gives (13 - 7) % 4 = 2, so names[8],
    // "A_z", of nucleus 2.
    if (c >= 7 && c < 7 + 4 * MAXNUC) return names[6 + (c - 7) % 4];
    return "?";
}

std::string paramKey(int s, int c) {
    std::string key = std::to_string(s) + ".";
    if (c >= 7) key.append(1, 'n').append(std::to_string((c - 7) / 4 + 1)).append(1, '.');
    return key.append(columnName(c));
}

int countFit(const Model& m) {
    int n = 0;
    forEachFlagged(m, [&](int, int) { ++n; });
    return n;
}

std::vector<std::pair<int, int>> flaggedParams(const Model& m) {
    std::vector<std::pair<int, int>> r;
    forEachFlagged(m, [&](int s, int c) { r.emplace_back(s, c); });
    return r;
}

int PACKX(const Model& m, float* vec) {
    int n = 0;
    forEachFlagged(m, [&](int s, int c) {
        // The count keeps running past MAXFIT, so a return above MAXFIT tells the caller that only
        // the first MAXFIT values were copied.
        if (n < MAXFIT) vec[n] = m.X(s, c);
        ++n;
    });
    return n;
}

void UNPACKX(Model& m, const float* vec) {
    int n = 0;
    forEachFlagged(m, [&](int s, int c) {
        if (n < MAXFIT) m.X(s, c) = vec[n];
        ++n;
    });
}

void PUTVX(Simplex& simplx, const float* vec, int row, int NPAR) {
    for (int j = 0; j < NPAR; ++j) simplx[row - 1][j] = vec[j];
}

void GETVX(const Simplex& simplx, float* vec, int row, int NPAR) {
    for (int j = 0; j < NPAR; ++j) vec[j] = simplx[row - 1][j];
}

float BESTVX(const Simplex& simplx, const VertVals& yvert, float* vec, int NPAR) {
    float best = yvert[0];
    int row = 1;
    for (int i = 2; i <= NPAR + 1; ++i)
        if (yvert[i - 1] < best) {
            best = yvert[i - 1];
            row = i;
        }
    GETVX(simplx, vec, row, NPAR);
    return best;
}

}  // namespace pf
