#pragma once
// Inside the library: what stands behind the public powderfit::Model, the
// program's model (pf::Model) and the simulation's and fit's working storage.
// The library's own units include this; no front end does.
#include "fitting/fitdrv.hpp"
#include "model/model.hpp"
#include "powderfit/model.hpp"

namespace powderfit {

struct Model::State : pf::Model {};
struct Model::Work : pf::FitWork {};

}  // namespace powderfit
