#pragma once
// Inside the library: what stands behind the public powderfit::Model, the
// program's model (pf::Model) and the simulation's and fit's working storage.
// The library's own units and its tests include this; no front end does.
#include "fitting/fitdrv.hpp"
#include "model/model.hpp"
#include "powderfit/model.hpp"

namespace powderfit {

struct Model::State : pf::Model {};
struct Model::Work : pf::FitWork {};

namespace detail {

// The program's model under a public Model, for the library's units that
// work on it as a whole (the model file built from a parameter file, a
// parameter-file simulation of a model file) and for the library's tests.
struct ModelAccess {
    static pf::Model& state(Model& m) { return *m.m_; }
    static const pf::Model& state(const Model& m) { return *m.m_; }
};

}  // namespace detail

}  // namespace powderfit
