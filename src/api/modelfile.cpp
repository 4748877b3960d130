/*
 * Reads a model file, or a parameter file converted into one, and serves its spectra, species and
 * varied parameters. Every edit changes a copy of the model, turns it back into text and parses
 * that text again, so the reader's rules apply and a refused edit leaves the object as it was.
 * Each spectrum is simulated by the parameter-file engine when it converts to a parameter model,
 * and by the engine otherwise. Comparison puts the measured file onto the simulated axis and
 * solves the scale and baseline by least squares. The free helpers (paths beside the model,
 * measured data on an axis, key lines, noise) are also used by the joint fit.
 */
#include "powderfit/modelfile.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "api/modelfit.hpp"
#include "api/state.hpp"
#include "api/support.hpp"
#include "engine/engine.hpp"
#include "fitting/fitopts.hpp"
#include "fitting/uncertainty.hpp"
#include "modelfile/modelfile.hpp"
#include "modelfile/paths.hpp"

namespace powderfit {

namespace {

// Every model error names the file and the line of the offending key, after the "*ERR* " prefix.
[[noreturn]] void badModel(const pf::mf::Model& m, int line, const std::string& what) {
    throw FileError("*ERR* " + m.file + ":" + std::to_string(line) + ": " + what);
}

// Linear interpolation of (x, y), x rising, at b; false outside x's range.
bool interpolate(const std::vector<double>& x, const std::vector<double>& y, double b, double& out) {
    // An empty x, or a b outside [front, back], returns false and leaves out untouched;
    // measuredOnAxis relies on this to keep NaN there.
    if (x.empty() || b < x.front() || b > x.back()) return false;
    // lower_bound gives the first x >= b, so j is always a valid index here; j == 0 only when b
    // equals x.front().
    auto it = std::lower_bound(x.begin(), x.end(), b);
    const std::size_t j = static_cast<std::size_t>(it - x.begin());
    if (x[j] == b || j == 0) {
        out = y[j];
        return true;
    }
    // Example: x = {0, 1, 2}, b = 1.5 gives j = 2, t = 0.5 and out = y[1] + 0.5 * (y[2] - y[1]).
    const double t = (b - x[j - 1]) / (x[j] - x[j - 1]);
    out = y[j - 1] + t * (y[j] - y[j - 1]);
    return true;
}

}  // namespace

// Relative names are resolved against the model file's folder: "a.txt" beside "/d/m.toml" becomes
// "/d/a.txt". Absolute names, and any name when the model has no file, are returned unchanged.
std::string besideModel(const pf::mf::Model& m, const std::string& name) {
    std::filesystem::path p(name);
    if (p.is_absolute() || m.file.empty()) return name;
    return (std::filesystem::path(m.file).parent_path() / p).string();
}

// y gets the measured intensity at each field, NaN where the file does not reach. masked is true
// for those points and for points inside any mask range, so a caller that skips masked points
// never sums a NaN.
void measuredOnAxis(const pf::mf::Spectrum& s, const SpectrumFile& file, const std::vector<double>& field,
                    std::vector<double>& y, std::vector<bool>& masked) {
    const std::size_t n = field.size();
    y.assign(n, std::nan(""));
    masked.assign(n, false);
    // The file is read point by point only when both axes match exactly, element for element; any
    // difference sends every point through interpolation.
    const bool sameAxis = file.field == field;
    for (std::size_t i = 0; i < n; ++i) {
        const double b = field[i];
        bool inside = true;
        if (sameAxis) y[i] = file.intensity[i];
        else inside = interpolate(file.field, file.intensity, b, y[i]);
        // Mask ranges are closed: a field equal to either end is masked.
        for (const auto& r : s.mask) inside = inside && !(b >= r[0] && b <= r[1]);
        masked[i] = !inside;
    }
}

// Falls back to the spectrum's own line when the key was not recorded, so errors still point into
// the file.
int keyLine(const pf::mf::Spectrum& s, const std::string& key) {
    const auto it = s.lines.find(key);
    return it == s.lines.end() ? s.line : it->second;
}

// A positive "noise" key wins; with no noise_window the der_snr estimate over the whole file is
// used. Otherwise a least-squares line is fitted in each window and the residual sums are pooled
// over n - 2 degrees of freedom per window. The returned source names which key produced the
// value, and the fit uses it to choose which line to blame.
NoiseEstimate spectrumNoise(const pf::mf::Model& m, std::size_t k, const SpectrumFile& file) {
    const pf::mf::Spectrum& s = m.spectra.at(k);
    // A zero or negative noise falls through to the estimates.
    if (s.noise && *s.noise > 0) return {*s.noise, "noise"};
    if (s.noise_window.empty())
        return {pf::derSnr(file.intensity.data(), static_cast<int>(file.intensity.size())), "der_snr"};
    constexpr int kLeast = 8;
    const int line = keyLine(s, "noise_window");
    double ss = 0;
    long dof = 0;
    for (const auto& r : s.noise_window) {
        // Two passes: the means, then the sums about them (no cancellation
        // on a large baseline offset).
        auto inside = [&](std::size_t i) {
            return file.field[i] >= r[0] && file.field[i] <= r[1] && std::isfinite(file.intensity[i]);
        };
        long n = 0;
        double mx = 0, my = 0;
        for (std::size_t i = 0; i < file.field.size(); ++i)
            if (inside(i)) ++n, mx += file.field[i], my += file.intensity[i];
        // Each window needs 8 finite points or more, so each one adds at least 6 degrees of
        // freedom.
        if (n < kLeast)
            badModel(m, line,
                     "key 'spectrum.noise_window': the range [" + support::fmt(r[0]) + ", " + support::fmt(r[1]) + "] holds " +
                         std::to_string(n) + " point" + (n == 1 ? "" : "s") + " of " + s.measured + "; at least " +
                         std::to_string(kLeast) + " are needed");
        mx /= static_cast<double>(n);
        my /= static_cast<double>(n);
        double sxx = 0, sxy = 0, syy = 0;
        for (std::size_t i = 0; i < file.field.size(); ++i)
            if (inside(i)) {
                const double dx = file.field[i] - mx, dy = file.intensity[i] - my;
                sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
            }
        // syy - sxy^2/sxx is the residual sum of squares about the fitted line, clamped at 0
        // against rounding; points exactly on a line give 0. When every field in the window is
        // equal (sxx = 0), only the mean is removed.
        ss += sxx > 0 ? std::max(syy - sxy * sxy / sxx, 0.0) : syy;
        dof += n - 2;
    }
    // The pooled standard deviation of the residuals over all windows.
    return {std::sqrt(ss / static_cast<double>(dof)), "noise_window"};
}

ModelFile::ModelFile() : impl_(std::make_unique<Impl>()) {}
ModelFile::~ModelFile() = default;
ModelFile::ModelFile(const ModelFile& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
ModelFile::ModelFile(ModelFile&& o) noexcept = default;
ModelFile& ModelFile::operator=(const ModelFile& o) {
    // The target gets a fresh copy of the source's state, which also works for a target that was
    // moved from.
    impl_ = detail::Owned<Impl>(std::make_unique<Impl>(*o.impl_));
    return *this;
}
ModelFile& ModelFile::operator=(ModelFile&& o) noexcept = default;

std::string ModelFile::file() const { return impl_->m.file; }

std::vector<ModelFile::SpectrumInfo> ModelFile::spectra() const {
    std::vector<SpectrumInfo> r;
    for (const auto& s : impl_->m.spectra) r.push_back({s.name, s.measured, s.background, s.frequency, s.mask});
    return r;
}

std::vector<std::string> ModelFile::speciesNames() const {
    std::vector<std::string> r;
    for (const auto& s : impl_->m.species) r.push_back(s.name);
    return r;
}

std::size_t ModelFile::varied() const { return impl_->m.vary.size(); }

// The measured and background files of every spectrum, in spectrum order, resolved beside the
// model; empty names are skipped.
std::vector<std::string> ModelFile::inputs() const {
    std::vector<std::string> r;
    for (const auto& s : impl_->m.spectra)
        for (const std::string& f : {s.measured, s.background})
            if (!f.empty()) r.push_back(besideModel(impl_->m, f));
    return r;
}

std::optional<double> ModelFile::value(const std::string& path) const {
    pf::mf::Model m = impl_->m;  // an absent tensor becomes a number there
    const double* p = pf::mf::parameter(m, path);
    // nullopt when the path names no parameter.
    return p ? std::optional<double>(*p) : std::nullopt;
}

namespace {

// The edited model read anew from its text (the reader's rules), then taken.
void reread(ModelFile& target, pf::mf::Model edited) {
    // The file name is kept so that errors and relative paths of the reread model stay the same as
    // before the edit.
    const std::string file = edited.file;
    // If the edited text fails to parse, this throws before the assignment, and target keeps its
    // old model.
    ModelFile checked = ModelFile::fromText(pf::mf::modelText(edited), file);
    target = std::move(checked);
}

// The entry of `path` in [vary] or [tie]: removed unless `keep`, else
// added at the end when absent, and given its value by `set`.
template <class Entry, class Set>
void upsert(std::vector<Entry>& list, const std::string& path, bool keep, Set set) {
    // The first entry with that path is the one edited or removed.
    auto at = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.path == path; });
    if (!keep) {
        if (at != list.end()) list.erase(at);
        return;
    }
    if (at == list.end()) {
        // A new entry starts from default values, with only its path set, before set fills it in.
        list.push_back({});
        list.back().path = path;
        at = list.end() - 1;
    }
    set(*at);
}

// Edits have no source line, so the message names only the file.
[[noreturn]] void badEdit(const pf::mf::Model& m, const std::string& what) { throw FileError("*ERR* " + m.file + ": " + what); }

}  // namespace

// A non-finite value, or a path naming no parameter, is refused before anything changes.
void ModelFile::setValue(const std::string& path, double v) {
    pf::mf::Model m = impl_->m;
    double* p = pf::mf::parameter(m, path);
    if (!p) badEdit(m, "'" + path + "' names no parameter of the model");
    if (!std::isfinite(v)) badEdit(m, "the value of '" + path + "' must be a finite number");
    *p = v;
    reread(*this, std::move(m));
}

// vary = false removes the entry whatever the bounds; otherwise the bounds replace the entry's
// own, and nullopt clears them. Only finiteness is checked here.
void ModelFile::setVary(const std::string& path, bool vary, const std::optional<std::array<double, 2>>& bounds) {
    pf::mf::Model m = impl_->m;
    if (!pf::mf::parameter(m, path)) badEdit(m, "'" + path + "' names no parameter of the model");
    if (bounds && !(std::isfinite((*bounds)[0]) && std::isfinite((*bounds)[1])))
        badEdit(m, "the bounds of '" + path + "' must be finite numbers");
    upsert(m.vary, path, vary, [&](pf::mf::Vary& v) { v.bounds = bounds; });
    reread(*this, std::move(m));
}

void ModelFile::setTie(const std::string& path, const std::string& expression) {
    pf::mf::Model m = impl_->m;
    if (!pf::mf::parameter(m, path)) badEdit(m, "'" + path + "' names no parameter of the model");
    // An empty expression removes the tie.
    upsert(m.tie, path, !expression.empty(), [&](pf::mf::Tie& t) { t.expression = expression; });
    reread(*this, std::move(m));
}

// Changes the model directly, without rereading, so the name is not checked here; an index out of
// range throws from at().
void ModelFile::setMeasured(std::size_t k, const std::string& name) { impl_->m.spectra.at(k).measured = name; }

bool isModelFile(const std::string& path) {
    // The extension is the part after the last dot. A dot followed later by '/' belongs to a
    // folder name, so "dir.v2/model" is not a model file; the test ignores case, so "m.TOML" is
    // one.
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".toml";
}

ModelFile ModelFile::read(const std::string& path, Warnings* warnings) {
    if (!isModelFile(path)) {
        // Any other path is read as a parameter file and converted.
        ModelFile r = fromParameterModel(Model::read(path, warnings));
        // The converted model takes the parameter file's path, so besideModel and error messages
        // refer to it.
        r.impl_->m.file = path;
        // The parameter file names its measured file from the current folder.
        for (auto& s : r.impl_->m.spectra)
            if (!s.measured.empty()) s.measured = std::filesystem::absolute(s.measured).lexically_normal().string();
        return r;
    }
    ModelFile r;
    r.impl_->m = pf::mf::readModel(path);
    return r;
}

ModelFile ModelFile::fromText(const std::string& toml, const std::string& name) {
    ModelFile r;
    r.impl_->m = pf::mf::parseModel(toml, name);
    return r;
}

ModelFile ModelFile::fromParameterModel(const Model& model) {
    ModelFile r;
    r.impl_->m = pf::mf::fromParameterModel(detail::ModelAccess::state(model));
    r.impl_->m.file = model.file("parameter");
    return r;
}

std::string ModelFile::text() const { return pf::mf::modelText(impl_->m); }
void ModelFile::write(const std::string& path) const { pf::mf::writeModel(impl_->m, path); }

// True when spectrum k can be handed to the parameter-file engine; otherwise why, if given,
// receives the reason.
bool ModelFile::parameterFileEngine(std::size_t k, std::string* why) const {
    return pf::mf::toParameterModel(impl_->m, k, why).has_value();
}

std::string ModelFile::measuredPath(std::size_t k) const { return besideModel(impl_->m, impl_->m.spectra.at(k).measured); }

SpectrumFile ModelFile::measured(std::size_t k) const {
    const pf::mf::Spectrum& s = impl_->m.spectra.at(k);
    // A spectrum without a measured file gives an empty SpectrumFile.
    if (s.measured.empty()) return {};
    try {
        return readSpectrum(measuredPath(k));
    } catch (const FileError& e) {
        // The reader names the file it tried; say which key of the model asked for it.
        std::string why = e.what();
        // The reader's own "*ERR* " prefix is stripped, so the message does not carry it twice
        // once badModel adds its own.
        if (why.rfind("*ERR* ", 0) == 0) why.erase(0, 6);
        badModel(impl_->m, keyLine(s, "measured"), "key 'spectrum.measured': " + why);
    }
}

std::vector<SimulatedSpectrum> ModelFile::simulate() const {
    std::vector<SimulatedSpectrum> r;
    for (std::size_t k = 0; k < impl_->m.spectra.size(); ++k) r.push_back(simulate(k));
    return r;
}

// A spectrum that converts to a parameter model is simulated by the parameter-file engine on that
// model's own axis. Any other spectrum is simulated by the engine on its own axis, or on the
// measured file's axis when it defines none, and a species the engine cannot handle there is
// refused at that species' line.
SimulatedSpectrum ModelFile::simulate(std::size_t k) const {
    const pf::mf::Spectrum& s = impl_->m.spectra.at(k);
    SimulatedSpectrum r;
    r.name = s.name;
    if (auto p = pf::mf::toParameterModel(impl_->m, k)) {
        Model legacy;
        detail::ModelAccess::state(legacy) = *p;
        // The arrays hold exactly NPTS points, since Model::simulate refuses any other size.
        std::vector<float> field(static_cast<std::size_t>(p->NPTS)), y(field.size());
        legacy.simulate(field, y);
        r.field.assign(field.begin(), field.end());
        r.intensity.assign(y.begin(), y.end());
        r.parameterFileEngine = true;
        return r;
    }
    std::vector<double> field = pf::mf::axisOf(s);
    if (field.empty()) field = measured(k).field;
    const pf::engine::Spectrum es = pf::mf::engineSpectrum(impl_->m, k, field);
    const std::vector<pf::engine::Species> species = pf::mf::engineSpecies(impl_->m);
    for (std::size_t i = 0; i < species.size(); ++i) {
        const std::string problem = pf::engine::problem(es, species[i]);
        if (!problem.empty())
            badModel(impl_->m, impl_->m.species[i].line, "species \"" + impl_->m.species[i].name + "\" on spectrum \"" + s.name + "\": " + problem);
    }
    r.field = es.field;
    // The intensity starts from zeros before the engine fills it.
    r.intensity.assign(es.field.size(), 0.0);
    pf::engine::simulate(es, species, r.intensity);
    return r;
}

// Unlike simulate(k), a species the engine cannot handle gives an all-zero trace here instead of
// an error.
std::vector<SimulatedSpectrum> ModelFile::speciesTraces(std::size_t k) const {
    const pf::mf::Spectrum& s = impl_->m.spectra.at(k);
    std::vector<double> field = pf::mf::axisOf(s);
    if (field.empty()) field = measured(k).field;
    // For a parameter-file spectrum the axis is replaced by the one that engine produces, so the
    // traces line up with simulate(k).
    if (pf::mf::toParameterModel(impl_->m, k)) field = simulate(k).field;  // the parameter file's own axis
    const pf::engine::Spectrum es = pf::mf::engineSpectrum(impl_->m, k, field);
    const std::vector<pf::engine::Species> species = pf::mf::engineSpecies(impl_->m);
    std::vector<SimulatedSpectrum> out;
    for (std::size_t i = 0; i < species.size(); ++i) {
        SimulatedSpectrum r;
        r.name = impl_->m.species[i].name;
        r.field = es.field;
        r.intensity.assign(es.field.size(), 0.0);
        if (pf::engine::problem(es, species[i]).empty()) pf::engine::simulateSpecies(es, species[i], r.intensity);
        out.push_back(std::move(r));
    }
    return out;
}

// Puts the measured file on sim's axis, then fits the model a * sim + baseline(t) to the unmasked
// points. The finalError is the mean squared residual of that fit, and the reduced chi-square uses
// the spectrum's noise.
Comparison ModelFile::compare(std::size_t k, const SimulatedSpectrum& sim) const {
    const pf::mf::Spectrum& s = impl_->m.spectra.at(k);
    const SpectrumFile file = measured(k);
    Comparison c;
    c.field = sim.field;
    const std::size_t n = sim.field.size();
    measuredOnAxis(s, file, sim.field, c.measured, c.masked);
    // The linear terms: the scale (lsq) and the baseline in t over [-1, 1].
    const double centre = 0.5 * (sim.field.front() + sim.field.back());
    // The clamp keeps a one-point axis from dividing by zero; t is then 0.
    const double half = std::max(0.5 * (sim.field.back() - sim.field.front()), 1e-300);
    // nb baseline terms c0..c(nb-1); o = 1 when the scale is solved as a linear term; p unknowns
    // in all. Example: baseline 2 with "lsq" gives nb = 3 and p = 4.
    const int nb = s.baseline + 1, o = s.scale == Scale::Lsq ? 1 : 0, p = o + nb;
    double a = 1;
    // "max" fixes the scale at max|measured| / max|sim|, counting masked points but not NaN ones;
    // an all-zero simulation gives scale 0.
    if (s.scale == Scale::Max) {
        double ms = 0, mm = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ms = std::max(ms, std::fabs(sim.intensity[i]));
            if (!std::isnan(c.measured[i])) mm = std::max(mm, std::fabs(c.measured[i]));
        }
        a = ms > 0 ? mm / ms : 0;
    }
    std::array<std::array<double, pf::MAXBASE + 2>, pf::MAXBASE + 2> A{};
    std::array<double, pf::MAXBASE + 2> rhs{}, x{};
    auto basis = [&](std::size_t i, std::array<double, pf::MAXBASE + 2>& f) {
        const double t = (sim.field[i] - centre) / half;
        if (o) f[0] = sim.intensity[i];
        double tk = 1;
        for (int j = 0; j < nb; ++j, tk *= t) f[static_cast<std::size_t>(o + j)] = tk;
    };
    for (std::size_t i = 0; i < n; ++i) {
        // Points outside the measured range are masked as well, so no NaN enters the sums.
        if (c.masked[i]) continue;
        ++c.points;
        std::array<double, pf::MAXBASE + 2> f{};
        basis(i, f);
        // With a fixed scale, the scaled simulation is subtracted and only the baseline is fitted
        // to what remains.
        const double y = c.measured[i] - (o ? 0 : a * sim.intensity[i]);
        for (int u = 0; u < p; ++u) {
            rhs[u] += f[u] * y;
            for (int v = 0; v < p; ++v) A[u][v] += f[u] * f[v];
        }
    }
    // Solves the p by p normal equations A x = rhs.
    if (p > 0) pf::solveSmall(A, rhs, p, x);
    if (o) a = x[0];
    c.scale = a;
    // The baseline coefficients follow the scale slot when there is one.
    for (int j = 0; j < nb; ++j) c.baseline.push_back(x[static_cast<std::size_t>(o + j)]);
    c.simulated.resize(n);
    double rss = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (sim.field[i] - centre) / half;
        double v = a * sim.intensity[i], tk = 1;
        for (int j = 0; j < nb; ++j, tk *= t) v += c.baseline[static_cast<std::size_t>(j)] * tk;
        c.simulated[i] = v;
        if (!c.masked[i]) rss += (c.measured[i] - v) * (c.measured[i] - v);
    }
    // The mean squared residual over the compared points, or 0 when none are left.
    c.finalError = c.points > 0 ? rss / c.points : 0;
    const NoiseEstimate noise = spectrumNoise(impl_->m, k, file);
    c.noise = noise.value;
    c.noiseFrom = noise.from;
    // Left unset unless the noise is positive and there are more points than linear terms.
    if (c.noise > 0 && c.points > p) c.reducedChi2 = rss / (c.points - p) / (c.noise * c.noise);
    return c;
}

}  // namespace powderfit
