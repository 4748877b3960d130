#pragma once
// Reading, checking and writing model files (TOML), and the parameter file as
// a model: the one place that knows the model file's keys.
//
// The reader takes every key of the format, checks each value where it is
// read and the names and parameter paths once all is read; the first fault
// ends the read with one TextError "*ERR* FILE:LINE: key 'KEY': what".
// The writer gives a text that reads back to the same model: numbers as the
// shortest text that reads back to the same double (so a parameter file's
// single-precision values stay the same floats), written beside the target
// and renamed over it.
//
// A parameter file's model becomes a model file with a theta code and phi
// points on every species and the parameter file's axis (centre, sweep); a
// model that asks for nothing the parameter file cannot say goes back to a
// pf::Model that simulates to the bit what the parameter file does.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "model/model.hpp"
#include "modelfile/types.hpp"

namespace pf::mf {

// Reads and checks a model file (TextError on a file that cannot be read,
// bad TOML or a bad value).  parseModel reads text; `name` is used in
// messages and as the model's file.
Model readModel(const std::string& path);
Model parseModel(const std::string& text, const std::string& name);

// The file's text, and the file written beside `path` and renamed.
std::string modelText(const Model& m);
void writeModel(const Model& m, const std::string& path);

// Whether a path of [vary] or [tie] names a parameter of the model; "" when
// it does, else what is wrong.
std::string pathProblem(const Model& m, const std::string& path);

// The parameter file's model as a model file (names "1", "2", ...; nuclei
// "n1", "n2", ...; flagged parameters in [vary] unbounded; the measured file
// when the load flag is set).
Model fromParameterModel(const pf::Model& p);

// The parameter file's model that simulates spectrum `k` exactly as the
// parameter file would, when the model asks for nothing beyond it: every
// species with a theta code, the parameter file's axis (centre and sweep,
// 128 to 512 points), harmonic 1 or 2, no modulation, phase or offset, at
// most 7 species, 5 nuclei (count expanded), single isotopes, one line shape
// per species, no strain or lw_m.  Empty otherwise; `why` then says the
// first reason (for the user who expected the parameter file's engine).
std::optional<pf::Model> toParameterModel(const Model& m, std::size_t k, std::string* why = nullptr);

// The engine's view of the species and of spectrum k on its field axis
// (`field`: the fields to simulate at; empty for the spectrum's own axis).
std::vector<engine::Species> engineSpecies(const Model& m);
engine::Spectrum engineSpectrum(const Model& m, std::size_t k, const std::vector<double>& field);

// The field of every point of spectrum k from its axis keys (centre and
// sweep as the parameter file spaces them, else field and points).  Empty
// when the spectrum takes its axis from its measured file.
std::vector<double> axisOf(const Spectrum& s);

}  // namespace pf::mf
