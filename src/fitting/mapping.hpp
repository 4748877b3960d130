#pragma once
#include <array>
#include <utility>
#include <vector>

#include "model/model.hpp"

namespace pf {

constexpr int MAXFIT = 60;  // largest number of fit parameters

using PackedVec = std::array<float, MAXFIT>;
using Simplex = std::array<std::array<float, MAXFIT>, MAXFIT + 1>;  // [vertex-1][param-1]
using VertVals = std::array<float, MAXFIT + 1>;

// Number of flagged parameters in packing order (species 1..NSPEC, columns 1..6,
// then the four columns of each nucleus 1..NNUC).
int countFit(Model& m);
// Species and column of every flagged parameter, in packing order.
std::vector<std::pair<int, int>> flaggedParams(Model& m);
// Copies the flagged parameters into the vector (at most MAXFIT); returns the count.
int PACKX(Model& m, float* vec);
// Stores the vector back into the flagged parameters, in packing order.
void UNPACKX(Model& m, const float* vec);
void PUTVX(Simplex& simplx, const float* vec, int row, int NPAR);
void GETVX(const Simplex& simplx, float* vec, int row, int NPAR);
// Copies the vertex with the lowest value (ties to the lowest row) into vec.
float BESTVX(const Simplex& simplx, const VertVals& yvert, float* vec, int NPAR);

}  // namespace pf
