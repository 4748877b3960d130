// The model file reader and its checks, the writer, and for small accepted
// models a simulation.  A refusal is a TextError (the reader, or a species
// the engine cannot simulate) or the parameter file's error stop (a spectrum
// that is zero everywhere).  An accepted model must hold values inside the
// physics limits the reader promises, write a text that reads back to the
// same text, and simulate to finite numbers on the promised axis.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "modelfile/modelfile.hpp"
#include "powderfit/modelfile.hpp"
#include "report/errstop.hpp"
#include "textio/errors.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_modelfile: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

void checkTensor(const pf::mf::Tensor& t, double lo, bool open) {
    check(t.v.size() <= 3, "a tensor with more than three values");
    for (double x : t.v) check(std::isfinite(x) && (open ? x > lo : x >= lo), "a tensor value outside its limits");
}

// The promises of the reader about an accepted model.
void checkLimits(const pf::mf::Model& m) {
    check(!m.spectra.empty() && !m.species.empty(), "a model without spectra or species");
    for (const auto& s : m.spectra) {
        check(std::isfinite(s.frequency) && s.frequency > 0, "a frequency outside its limits");
        if (s.points) check(*s.points >= pf::mf::MIN_POINTS && *s.points <= pf::mf::MAX_POINTS, "points outside 2..65536");
        check(s.points || !s.measured.empty(), "a spectrum without points or measured file");
        check(s.harmonic >= 0 && s.harmonic <= 2, "a harmonic outside 0..2");
        check(s.modulation >= 0, "a negative modulation");
    }
    for (const auto& sp : m.species) {
        checkTensor(sp.g, 0, true);
        check(sp.g.given(), "a species without g");
        checkTensor(sp.lw_gauss, 0, false);
        checkTensor(sp.lw_lorentz, 0, false);
        check(!(sp.lw_gauss.allZero() && sp.lw_lorentz.allZero()), "a species without a width");
        checkTensor(sp.g_strain, 0, false);
        for (const auto& u : sp.nuclei) {
            check(u.count >= 1 && u.count <= pf::mf::MAX_COUNT, "a count outside its limits");
            check(!u.isotope.empty() || (u.spin && *u.spin >= 0 && 2 * *u.spin == std::floor(2 * *u.spin)), "a bad spin");
            checkTensor(u.A_strain, 0, false);
        }
    }
    for (const auto& v : m.vary) check(pf::mf::pathProblem(m, v.path).empty(), "a [vary] path that names nothing");
}

// Small enough to simulate in a fuzzing moment.
bool cheap(const pf::mf::Model& m) {
    if (m.species.size() > 2 || m.spectra.size() > 2) return false;
    for (const auto& s : m.spectra)
        if (!s.points || *s.points > 512 || !s.measured.empty()) return false;
    for (const auto& sp : m.species) {
        double w = 1e300;
        for (double x : sp.lw_gauss.v) w = std::min(w, x > 0 ? x : 1e300);
        for (double x : sp.lw_lorentz.v) w = std::min(w, x > 0 ? x : 1e300);
        if (w < 0.5) return false;
        // The automatic grid of a strongly anisotropic or a rhombic species
        // costs seconds, not a fuzzing moment (the engine's speed is measured
        // elsewhere): only the parameter file's grids for those.
        const auto g = sp.g.xyz();
        const double spread = *std::max_element(g.begin(), g.end()) / *std::min_element(g.begin(), g.end());
        bool rhombic = sp.g.form() == 3;
        for (const auto& u : sp.nuclei) rhombic = rhombic || u.A.form() == 3;
        if (!sp.theta_code && (rhombic || spread > 1.2)) return false;
        int n = 0;
        for (const auto& u : sp.nuclei) n += u.count;
        if (n > 3) return false;
        for (const auto& u : sp.nuclei)
            if (u.spin && *u.spin > 2) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    pf::mf::Model m;
    try {
        m = pf::mf::parseModel(text, "fuzz.toml");
    } catch (const pf::TextError&) {
        return 0;
    }
    checkLimits(m);
    const std::string written = pf::mf::modelText(m);
    try {
        check(pf::mf::modelText(pf::mf::parseModel(written, "again.toml")) == written, "written text does not read back to itself");
    } catch (const pf::TextError& e) {
        std::fprintf(stderr, "%s\n%s\n", e.what(), written.c_str());
        fail("the written text is refused");
    }
    if (!cheap(m)) return 0;
    try {
        const powderfit::ModelFile model = powderfit::ModelFile::fromText(text, "fuzz.toml");
        for (std::size_t k = 0; k < m.spectra.size(); ++k) {
            const powderfit::SimulatedSpectrum s = model.simulate(k);
            check(s.field.size() == static_cast<std::size_t>(*m.spectra[k].points), "a spectrum off its axis");
            for (std::size_t i = 0; i < s.field.size(); ++i)
                check(std::isfinite(s.field[i]) && std::isfinite(s.intensity[i]), "a simulated value that is not finite");
        }
    } catch (const pf::TextError&) {
    } catch (const pf::ErrStop&) {
    }
    return 0;
}
