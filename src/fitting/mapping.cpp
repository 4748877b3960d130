#include "fitting/mapping.hpp"

namespace pf {

namespace {

// Calls fn(column) for every parameter column of the packing walk whose flag is 1.
template <class Fn>
void walkFlagged(Model& m, Fn fn) {
    for (int s = 1; s <= m.NSPEC; ++s) {
        const int nn = m.NNUC(s) < 0 ? 0 : (m.NNUC(s) > MAXNUC ? MAXNUC : m.NNUC(s));
        const int last = 6 + 4 * nn;
        for (int c = 1; c <= last; ++c)
            if (m.IFIT(s, c) == 1) fn(s, c);
    }
}

}  // namespace

int countFit(Model& m) {
    int n = 0;
    walkFlagged(m, [&](int, int) { ++n; });
    return n;
}

std::vector<std::pair<int, int>> flaggedParams(Model& m) {
    std::vector<std::pair<int, int>> r;
    walkFlagged(m, [&](int s, int c) { r.emplace_back(s, c); });
    return r;
}

int PACKX(Model& m, float* vec) {
    int n = 0;
    walkFlagged(m, [&](int s, int c) {
        if (n < MAXFIT) vec[n] = m.X(s, c);
        ++n;
    });
    return n;
}

void UNPACKX(Model& m, const float* vec) {
    int n = 0;
    walkFlagged(m, [&](int s, int c) {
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
