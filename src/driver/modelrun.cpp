/*
 * Drives a model file through the console program: it reads the model, checks that no requested
 * output would overwrite the model or one of its input files, and then either fits the model or
 * simulates each spectrum. Both paths end in a list of SpectrumFit records. writeModelCsv turns
 * that list into the CSV, and resultsDocument or the fit's json() turns it into the results file;
 * the model itself is written back last. writeModelOfParameterFile converts a parameter file into
 * a model file and rewrites its measured-file names relative to the target's folder. Errors arrive
 * as FileError or StopError and become the exit statuses of run.hpp.
 */
#include "modelrun.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "powderfit/modelfile.hpp"
#include "powderfit/output.hpp"
#include "run.hpp"

namespace pf {

namespace {

// Gives the shortest text that reads back as the same double, which std::to_chars produces when no
// format is given.
std::string num(double v) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

// Quotes a CSV field only when it holds a comma, quote, CR or LF, and doubles each inner quote:
// a"b,c becomes "a""b,c", while plain names pass unchanged.
std::string csvText(const std::string& t) {
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string r = "\"";
    for (char c : t) r += c == '"' ? std::string("\"\"") : std::string(1, c);
    return r + "\"";
}

// An output that would replace one of the run's inputs is refused before any work.
void notAnInput(const std::string& out, const std::vector<std::string>& inputs, const std::string& option) {
    namespace fs = std::filesystem;
    // The error_code overloads keep a missing or unreadable path from throwing. An output that
    // does not exist yet cannot be an input, and the writability check still runs for it.
    std::error_code ec;
    for (const std::string& in : inputs)
        if (fs::exists(out, ec) && fs::equivalent(out, in, ec))
            throw powderfit::FileError("*ERR* " + option + " " + out + " would overwrite the input file " + in);
    powderfit::checkWritable(out);
}

// Sends the whole text in one raw() call and then commits the OutputFile; this is how the CSV and
// the results documents here reach disk.
void writeText(const std::string& path, const std::string& text) {
    powderfit::OutputFile f(path);
    f.raw(text);
    f.commit();
}

// One spectrum of a simulation-only run: its simulation, plus its comparison with measured data
// when the spectrum names a measured file.
struct SpectrumRun {
    powderfit::SimulatedSpectrum sim;
    std::optional<powderfit::Comparison> cmp;
};

}  // namespace

void writeModelCsv(const std::string& target, const std::vector<powderfit::SpectrumFit>& spectra) {
    // Writes one row per field point of every spectrum, in order. A row with no measured value
    // leaves measured and residual empty, as in S,3400,0.5,,,0. A row with a measured value gives
    // residual = measured - simulated, as in S,3400,0.5,0.75,0.25,0.
    std::string csv = "spectrum,field,simulated,measured,residual,masked\n";
    for (const powderfit::SpectrumFit& s : spectra) {
        const std::string name = csvText(s.name);
        for (std::size_t i = 0; i < s.field.size(); ++i) {
            csv += name + "," + num(s.field[i]) + "," + num(s.simulated[i]) + ",";
            // NaN marks a missing value in two cases: the spectrum has no measured data, in which
            // case measured is never indexed, or a measured entry is itself NaN.
            const double y = s.hasMeasured ? s.measured[i] : std::nan("");
            csv += std::isnan(y) ? "," : num(y) + "," + num(y - s.simulated[i]);
            csv += s.masked[i] ? ",1\n" : ",0\n";
        }
    }
    writeText(target, csv);
}

namespace {

std::string fmtG(double v, int digits = 6) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*g", digits, v);
    return b;
}

// A value and its standard deviation, the value to the σ's second significant digit.
std::string valuePm(double v, const std::optional<double>& sigma) {
    // With no sigma, the value gets 8 significant digits and "+- (not determined)"; a zero,
    // negative or NaN sigma prints "+- 0" instead.
    if (!sigma || !(*sigma > 0)) return fmtG(v, 8) + (sigma ? " +- 0" : " +- (not determined)");
    // The number of decimals puts the last digit at sigma's second significant digit, clamped to
    // 0..12. Sigma 0.0234 has floor(log10) = -2, so 3 decimals, and 1.2346 prints as 1.235 +-
    // 0.023. Sigma 250 gives -1, clamped to 0, so 1234.6 prints as 1235 +- 250.
    const int dec = std::clamp(1 - static_cast<int>(std::floor(std::log10(*sigma))), 0, 12);
    char b[96];
    std::snprintf(b, sizeof b, "%.*f +- %.*f", dec, v, dec, *sigma);
    return b;
}

// The fit of a model file: the table of spectra and parameters, the results
// document and the simulation CSV.
int fitModelFile(const powderfit::ModelFile& model, const std::string& path, powderfit::Console& con, const ModelRunOptions& opts,
                 std::ostream& err) {
    // Only the seed is taken from the run options; an unset seed is passed on unset.
    powderfit::ModelFitOptions fo;
    fo.seed = opts.seed;
    const powderfit::ModelFit f = model.fit(fo);
    // The table is printed before either output file is written.
    printModelFit(f, path, con, err);
    if (!opts.simulation.empty()) writeModelCsv(opts.simulation, f.spectra);
    if (!opts.results.empty()) writeText(opts.results, f.json());
    return EXIT_NORMAL;
}

}  // namespace

void printModelFit(const powderfit::ModelFit& f, const std::string& path, powderfit::Console& con, std::ostream& err) {
    char line[512];
    int fitted = 0;
    // Only spectra with measured data count as fitted; the rest appear in the table as
    // (simulated).
    for (const auto& s : f.spectra) fitted += s.hasMeasured ? 1 : 0;
    con.record("Model file " + path + ": fit of " + std::to_string(fitted) + (fitted == 1 ? " spectrum, " : " spectra, ") +
               std::to_string(f.parameters.size()) + " varied and " + std::to_string(f.tied.size()) + " tied parameter(s)");
    con.record(" method: " + f.method + ", seed " + std::to_string(f.seed) + ", " + std::to_string(f.evaluations) +
               " evaluations");
    con.record("");
    // Columns have fixed widths, but %-12s never cuts, so a longer spectrum name widens its own
    // row.
    std::snprintf(line, sizeof line, " %-12s %7s %14s %12s %12s", "spectrum", "points", "final error", "noise", "reduced chi2");
    con.record(line);
    for (const auto& s : f.spectra) {
        if (!s.hasMeasured) {
            std::snprintf(line, sizeof line, " %-12s %7d %14s %12s %12s", s.name.c_str(), s.points, "-", "-", "(simulated)");
        } else {
            std::snprintf(line, sizeof line, " %-12s %7d %14.6g %12.6g %12s", s.name.c_str(), s.points, s.finalError, s.noise,
                          s.reducedChi2 ? fmtG(*s.reducedChi2, 5).c_str() : "-");
        }
        con.record(line);
    }
    con.record("");
    std::snprintf(line, sizeof line, " %-24s %14s  %-30s  %s", "parameter", "start", "value +- sigma", "95 % interval");
    con.record(line);
    for (const auto& p : f.parameters) {
        std::string ci = "-";
        // The interval prints as [low, high] with 8 significant digits, or as - when the fit gave
        // none.
        if (p.ci95) {
            ci.assign(1, '[');
            ci.append(fmtG((*p.ci95)[0], 8)).append(", ").append(fmtG((*p.ci95)[1], 8)).append("]");
        }
        std::snprintf(line, sizeof line, " %-24s %14s  %-30s  %s", p.path.c_str(), fmtG(p.start, 8).c_str(),
                      valuePm(p.value, p.sigma).c_str(), ci.c_str());
        con.record(line);
    }
    for (const auto& t : f.tied) {
        // Tied parameters have no start column; their defining expression follows the value.
        std::snprintf(line, sizeof line, " %-24s %14s  %-30s  tied: = %s", t.path.c_str(), "", valuePm(t.value, t.sigma).c_str(),
                      t.expression.c_str());
        con.record(line);
    }
    for (const auto& l : f.linear) {
        // Linear terms belong to one spectrum, so each is labelled with the spectrum name and then
        // the term's name.
        std::snprintf(line, sizeof line, " %-24s %14s  %s", (l.spectrum + " " + l.name).c_str(), "",
                      valuePm(l.value, l.sigma).c_str());
        con.record(line);
    }
    // Each warning goes both to err, prefixed for the terminal, and into the console record.
    for (const std::string& w : f.warnings) {
        err << "powderfit: warning: " << path << ": " << w << "\n";
        con.record(" warning: " + w);
    }
}

int runModelFile(const std::string& path, powderfit::Console& con, const ModelRunOptions& opts, std::ostream& err) {
    try {
        const powderfit::ModelFile model = powderfit::ModelFile::read(path);
        const std::vector<powderfit::ModelFile::SpectrumInfo> spectra = model.spectra();
        // The inputs: the model file, the measured and background files by the names they are read under.
        std::vector<std::string> inputs{path};
        for (const std::string& f : model.inputs()) inputs.push_back(f);
        // All three outputs are checked before any simulation or fit, so a clash costs no work.
        // notAnInput throws FileError, which is caught below.
        if (!opts.results.empty()) notAnInput(opts.results, inputs, "--results");
        if (!opts.simulation.empty()) notAnInput(opts.simulation, inputs, "--simulation");
        if (!opts.writeModel.empty()) notAnInput(opts.writeModel, inputs, "--write-model");
        // A [vary] table without measured data is not an error: the run warns and takes the
        // simulation path.
        if (model.varied() > 0 && !model.fits())
            err << "powderfit: warning: " << path << ": [vary] names " << model.varied()
                << " parameter(s), but no spectrum has a measured file: simulating only\n";
        // The fit path returns here and never reaches the per-spectrum simulation below. The model
        // is written back only after the fit's own files.
        if (model.fits()) {
            const int status = fitModelFile(model, path, con, opts, err);
            if (!opts.writeModel.empty()) model.write(opts.writeModel);
            con.record("Finished !");
            return status;
        }
        con.record("Model file " + path + ": " + std::to_string(spectra.size()) +
                   (spectra.size() == 1 ? " spectrum, " : " spectra, ") + std::to_string(model.speciesNames().size()) +
                   " species");
        std::vector<SpectrumRun> runs;
        for (std::size_t k = 0; k < spectra.size(); ++k) {
            SpectrumRun r;
            // Index k selects both the simulation and the entry of spectra that supplies the
            // frequency, measured file and mask.
            r.sim = model.simulate(k);
            const auto& s = r.sim;
            double big = 0;
            // Finds the largest absolute intensity, which is 0 for an all-zero spectrum, as a
            // quick check of scale.
            for (double y : s.intensity) big = std::max(big, std::fabs(y));
            char line[400];
            std::snprintf(line, sizeof line, " spectrum \"%s\": %zu points, %.6g to %.6g G at %.6g GHz, %s, largest magnitude %.6g",
                          s.name.c_str(), s.field.size(), s.field.front(), s.field.back(), spectra[k].frequency,
                          s.parameterFileEngine ? "parameter file's simulation" : "model engine", big);
            con.record(line);
            // A comparison is made only when the spectrum names a measured file.
            if (!spectra[k].measured.empty()) {
                r.cmp = model.compare(k, s);
                const auto& c = *r.cmp;
                std::snprintf(line, sizeof line, "   measured %s: final error %.6g, noise %.6g, reduced chi2 %s",
                              spectra[k].measured.c_str(), c.finalError, c.noise,
                              c.reducedChi2 ? num(*c.reducedChi2).c_str() : "-");
                con.record(line);
            }
            runs.push_back(std::move(r));
        }
        // The spectra as the results and the CSV give them (a fit gives the same).
        std::vector<powderfit::SpectrumFit> out;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const SpectrumRun& r = runs[k];
            powderfit::SpectrumFit f;
            f.name = r.sim.name;
            f.engine = r.sim.parameterFileEngine ? "parameter file" : "model";
            f.field = r.sim.field;
            // With a comparison, every array of the record comes from the comparison, not from the
            // raw simulation.
            if (r.cmp) {
                f.hasMeasured = true;
                f.points = r.cmp->points;
                f.finalError = r.cmp->finalError;
                f.noise = r.cmp->noise;
                f.noiseFrom = r.cmp->noiseFrom;
                f.reducedChi2 = r.cmp->reducedChi2;
                f.scale = r.cmp->scale;
                f.baseline = r.cmp->baseline;
                f.simulated = r.cmp->simulated;
                f.measured = r.cmp->measured;
                f.masked = r.cmp->masked;
            } else {
                // Without a comparison, all points count and simulated is the raw intensity. A
                // point is masked when it lies in any mask interval, ends included: with mask
                // [3400, 3420], fields 3400 and 3420 are masked and 3420.5 is not.
                f.points = static_cast<int>(r.sim.field.size());
                f.simulated = r.sim.intensity;
                f.masked.assign(f.field.size(), false);
                for (std::size_t i = 0; i < f.field.size(); ++i)
                    for (const auto& q : spectra[k].mask) f.masked[i] = f.masked[i] || (f.field[i] >= q[0] && f.field[i] <= q[1]);
            }
            out.push_back(std::move(f));
        }
        if (!opts.simulation.empty()) writeModelCsv(opts.simulation, out);
        // The third argument is null here because no fit ran.
        if (!opts.results.empty()) writeText(opts.results, powderfit::resultsDocument(path, out, nullptr));
        if (!opts.writeModel.empty()) model.write(opts.writeModel);
        con.record("Finished !");
        return EXIT_NORMAL;
    } catch (const powderfit::FileError& e) {
        con.record(e.what());
        return EXIT_TEXTERROR;
    } catch (const powderfit::StopError& e) {
        e.print(con);
        return EXIT_ERRSTOP;
    }
}

int writeModelOfParameterFile(const std::string& parfile, const std::string& target, powderfit::Console& con, std::ostream& err) {
    try {
        powderfit::Warnings warnings;
        powderfit::ModelFile model = powderfit::ModelFile::read(parfile, &warnings);
        // Read warnings go only to err, one line each.
        for (const std::string& w : warnings.list) err << "powderfit: warning: " << w << "\n";
        std::vector<std::string> inputs{parfile};
        // A model file names its measured file from its own folder.
        const auto folder = std::filesystem::absolute(target).parent_path();
        const auto spectra = model.spectra();
        for (std::size_t k = 0; k < spectra.size(); ++k)
            if (!spectra[k].measured.empty()) {
                inputs.push_back(spectra[k].measured);
                // The overwrite check keeps each measured name as read, while the model records it
                // relative to the target's folder. Run in /w with measured data/x.csv and target
                // out/m.toml, the model records ../data/x.csv.
                model.setMeasured(k, std::filesystem::proximate(spectra[k].measured, folder).string());
            }
        // This check runs after the measured names are collected but before anything is written.
        notAnInput(target, inputs, "--write-model");
        model.write(target);
        con.record("Model file written: " + target);
        return EXIT_NORMAL;
    } catch (const powderfit::FileError& e) {
        con.record(e.what());
        return EXIT_TEXTERROR;
    }
}

}  // namespace pf
