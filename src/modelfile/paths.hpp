#pragma once
// Parameters of a model by their paths ("Cu.g_par", "Cu.Cu.A_z", "X.offset"),
// and the tied parameters that follow expressions of other paths.
//
// The one idea: a path resolves once to the number it names inside the model
// (a value of a tensor by the form it was given in, a species' weight, a
// nucleus' Q or lw_m, a spectrum's offset, phase, modulation or frequency),
// and a fit then reads and writes that number directly.  The ties compile to
// small programs over the same numbers and run in dependency order, so that a
// tie of a tie sees its source's new value; nothing is allocated while they
// run.
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "modelfile/types.hpp"

namespace pf::mf {

// The number a path names inside m (nullptr when it names none: see
// pathProblem for why).  A tensor quantity that was not given (an absent
// A_strain, say) becomes the scalar 0 so that its one path has a number.
// The pointer stays valid while m is not resized or copied.
double* parameter(Model& m, const std::string& path);

// The [tie] table compiled against one model.
class Ties {
public:
    Ties() = default;
    // Compiles every tie of m.tie against m (which must outlive this and stay
    // in place).  TextError "*ERR* FILE:LINE: key 'tie.PATH': what" on an
    // expression that does not read, a path that names no parameter, a tied
    // path that also varies, a path tied twice or a cycle of ties.
    explicit Ties(Model& m);
    // Sets every tied parameter from its expression, in dependency order.
    // False when an expression divides by zero (`why`, when given, then
    // names the tie as above).
    bool apply(std::string* why = nullptr);
    std::size_t size() const { return ties_.size(); }
    const std::string& path(std::size_t i) const { return ties_[order_[i]].path; }
    const std::string& expression(std::size_t i) const { return ties_[order_[i]].expression; }
    double value(std::size_t i) const { return *ties_[order_[i]].target; }

private:
    struct Op {
        char kind;  // 'n' number, 'p' parameter, '+', '-', '*', '/', 'm' (unary minus)
        double number = 0;
        const double* ref = nullptr;
    };
    struct Compiled {
        std::string path, expression, file;
        int line = 0;
        double* target = nullptr;
        std::vector<Op> program;  // postfix
        std::vector<std::size_t> needs;  // ties whose targets it reads
    };
    std::vector<Compiled> ties_;
    std::vector<std::size_t> order_;  // dependency order
    std::vector<double> stack_;
};

// Copies the numbers of m into the engine's view made by engineSpecies and
// engineSpectrum (same model, same structure): what a fit changes between
// evaluations, with nothing allocated.
void refreshEngine(const Model& m, std::vector<engine::Species>& species);
void refreshEngine(const Model& m, std::size_t k, engine::Spectrum& spectrum);

}  // namespace pf::mf
