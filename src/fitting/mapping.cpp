#include "fitting/mapping.hpp"

namespace pf {

int countFit(Model& m) {
    int n = 0;
    forEachFlagged(m, [&](int, int) { ++n; });
    return n;
}

std::vector<std::pair<int, int>> flaggedParams(Model& m) {
    std::vector<std::pair<int, int>> r;
    forEachFlagged(m, [&](int s, int c) { r.emplace_back(s, c); });
    return r;
}

int PACKX(Model& m, float* vec) {
    int n = 0;
    forEachFlagged(m, [&](int s, int c) {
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
