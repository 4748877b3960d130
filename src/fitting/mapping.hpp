#pragma once
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"

namespace pf {

constexpr int MAXFIT = 60;  // largest number of fit parameters

using PackedVec = std::array<float, MAXFIT>;
using Simplex = std::array<std::array<float, MAXFIT>, MAXFIT + 1>;  // [vertex-1][param-1]
using VertVals = std::array<float, MAXFIT + 1>;

// Calls fn(species, column) for every parameter of the packing walk whose flag is 1.
template <class Fn>
void forEachFlagged(const Model& m, Fn fn) {
    for (int s = 1; s <= m.NSPEC; ++s) {
        const int nn = m.NNUC(s) < 0 ? 0 : (m.NNUC(s) > MAXNUC ? MAXNUC : m.NNUC(s));
        const int last = 6 + 4 * nn;
        for (int c = 1; c <= last; ++c)
            if (m.IFIT(s, c) == 1) fn(s, c);
    }
}

// Number of flagged parameters in packing order (species 1..NSPEC, columns 1..6,
// then the four columns of each nucleus 1..NNUC).
int countFit(const Model& m);
// Species and column of every flagged parameter, in packing order.
std::vector<std::pair<int, int>> flaggedParams(const Model& m);
// Name of parameter column c (1..26) as front ends know it: intensity, lw_pp,
// lw_perp, g_x, g_y, g_z, then A_x, A_y, A_z, Q of each nucleus.
const char* columnName(int c);
// Key of column c of species s: "1.lw_pp", "1.n2.A_z".
std::string paramKey(int s, int c);
// Copies the flagged parameters into the vector (at most MAXFIT); returns the count.
int PACKX(const Model& m, float* vec);
// Stores the vector back into the flagged parameters, in packing order.
void UNPACKX(Model& m, const float* vec);
void PUTVX(Simplex& simplx, const float* vec, int row, int NPAR);
void GETVX(const Simplex& simplx, float* vec, int row, int NPAR);
// Copies the vertex with the lowest value (ties to the lowest row) into vec.
float BESTVX(const Simplex& simplx, const VertVals& yvert, float* vec, int NPAR);

}  // namespace pf
