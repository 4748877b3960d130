/*
 * Turns a model and an optional fit into the results document and writes it to a file, and prints
 * the fit's console report: the uncertainty table, the completion banner and the final error. The
 * document holds the run settings, every species with its nuclei, the final error and, for a fit
 * that ran, its seed, restarts, parameters, correlation and warnings; the fit's options, run,
 * scale, baseline and linear terms appear only with extras. Single-precision values go through
 * real() so that they appear as their shortest decimal rather than as their full double expansion.
 */
#include "powderfit/results.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "textio/fixed.hpp"
#include "textio/outfile.hpp"

namespace powderfit {

namespace {

using Json = nlohmann::ordered_json;

// A single-precision value as the double of its shortest decimal text, which
// the JSON writer prints as that text.
Json real(double v) {
    // JSON has no NaN or infinity, so a non-finite value becomes null.
    if (!std::isfinite(v)) return nullptr;
    const float f = static_cast<float>(v);
    if (static_cast<double>(f) != v) return v;  // a double quantity: printed to round-trip as double
    char b[40];
    // Tries 1 to 9 significant digits and stops at the first text that reads back as the same
    // float. Nine digits are enough for any float, so b always holds a usable text. Example:
    // float(0.1) is 0.100000001490116... as a double, and at p = 1 "0.1" reads back as the same
    // float.
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(b, sizeof b, "%.*g", p, static_cast<double>(f));
        if (std::strtof(b, nullptr) == f) break;
    }
    return std::strtod(b, nullptr);
}

// The value comes through Model::get, so it is in user units (g as g), together with the
// parameter's fit flag.
Json param(const Model& m, const std::string& name, int s, int n) {
    Json j;
    j["value"] = real(m.get(name, s, n));
    j["fit"] = m.fitFlag(name, s, n);
    return j;
}

}  // namespace

// ordered_json keeps insertion order, so the keys appear in the order they are set here. The fit
// block appears only when a fit is given and it ran.
std::string resultsJson(const Model& model, const FitResult* fit, std::optional<double> finalError) {
    Json doc;
    doc["format"] = "powderfit-results";
    doc["format_version"] = 1;
    doc["program"] = {{"name", "powderfit"}, {"version", POWDERFIT_VERSION}};
    doc["parameter_file"] = model.file("parameter");
    Json settings;
    settings["frequency"] = real(model.get("frequency"));
    settings["centre"] = real(model.get("centre"));
    settings["sweep"] = real(model.get("sweep"));
    // points and harmonic are whole numbers and are written as integers. harmonic is 1 or 2, as
    // get reports it.
    settings["points"] = static_cast<int>(model.get("points"));
    settings["harmonic"] = static_cast<int>(model.get("harmonic"));
    doc["settings"] = settings;
    Json species = Json::array();
    const int nspec = static_cast<int>(model.get("species"));
    for (int s = 1; s <= nspec; ++s) {
        Json sp;
        for (const std::string& name : speciesParamNames()) sp[name] = param(model, name, s, 0);
        Json nuclei = Json::array();
        const int nnuc = static_cast<int>(model.get("nuclei", s));
        for (int n = 1; n <= nnuc; ++n) {
            Json nu;
            nu["spin"] = real(model.get("spin", s, n));
            for (const std::string& name : nucleusParamNames()) nu[name] = param(model, name, s, n);
            nuclei.push_back(nu);
        }
        sp["nuclei"] = nuclei;
        species.push_back(sp);
    }
    doc["species"] = species;
    // A missing final error is written as null rather than left out, so the key is always present.
    doc["final_error"] = finalError ? real(*finalError) : Json(nullptr);
    if (fit && fit->ran) {
        Json f;
        f["seed"] = fit->seed;
        f["evaluations"] = fit->evaluations;
        f["cancelled"] = fit->cancelled;
        Json rows = Json::array();
        for (const auto& [evaluation, error] : fit->restarts)
            rows.push_back({{"evaluation", evaluation}, {"error", real(error)}});
        f["restarts"] = rows;
        // Without uncertainties, both noise and reduced chi-square are null.
        f["noise"] = fit->hasUncertainties ? real(fit->noise) : Json(nullptr);
        f["reduced_chi2"] = fit->hasUncertainties ? real(fit->reducedChi2) : Json(nullptr);
        Json params = Json::array();
        for (const FittedParam& p : fit->parameters) {
            Json j;
            j["species"] = p.id.species;
            // A species parameter carries nucleus 0 and gets null here.
            j["nucleus"] = p.id.nucleus > 0 ? Json(p.id.nucleus) : Json(nullptr);
            j["name"] = p.id.name;
            j["start"] = real(p.start);
            j["value"] = real(p.value);
            // A parameter without a standard deviation gets null for both its stderr and its
            // interval.
            j["stderr"] = p.sigma ? real(*p.sigma) : Json(nullptr);
            j["ci95"] = p.sigma ? Json::array({real(p.ci95lo), real(p.ci95hi)}) : Json(nullptr);
            params.push_back(j);
        }
        f["parameters"] = params;
        Json corr = Json::array();
        for (const auto& row : fit->correlation) {
            Json r = Json::array();
            for (double v : row) r.push_back(real(v));
            corr.push_back(r);
        }
        f["correlation"] = corr;
        f["warnings"] = fit->warnings;
        if (fit->hasExtras) {
            const FitExtras& x = fit->extras;
            Json o;
            // A negative baseline value is written as null.
            o["baseline"] = x.baseline >= 0 ? Json(x.baseline) : Json(nullptr);
            o["scale"] = std::string(toWord(x.scale));
            Json mask = Json::array();
            for (const auto& r : x.mask) mask.push_back(Json::array({r[0], r[1]}));
            o["mask"] = mask;
            Json bounds = Json::object();
            for (const auto& [key, b] : x.bounds) bounds[key] = Json::array({real(b[0]), real(b[1])});
            o["bounds"] = bounds;
            o["search"] = std::string(toWord(x.search));
            // starts is null when there is no search or when the count is not positive.
            o["starts"] = x.search != Search::None && x.starts > 0 ? Json(x.starts) : Json(nullptr);
            o["method"] = x.method;
            f["options"] = o;
            Json run;  // what ran: the method, the search and its starts
            run["method"] = fit->run.method;
            run["search"] = std::string(toWord(fit->run.search));
            run["starts"] = fit->run.starts;
            run["refined"] = fit->run.refined;
            run["in_best_basin"] = fit->run.inBestBasin;
            f["run"] = run;
            f["scale"] = real(fit->scale);
            Json base;
            base["centre"] = real(fit->baselineCentre);
            base["half_sweep"] = real(fit->baselineHalfSweep);
            Json coef = Json::array();
            for (double c : fit->baseline) coef.push_back(real(c));
            base["coefficients"] = coef;
            f["baseline"] = base;
            Json linear = Json::array();
            for (const LinearParam& p : fit->linear) {
                Json j;
                j["name"] = p.name;
                j["value"] = real(p.value);
                j["stderr"] = p.sigma ? real(*p.sigma) : Json(nullptr);
                j["ci95"] = p.sigma ? Json::array({real(p.ci95lo), real(p.ci95hi)}) : Json(nullptr);
                linear.push_back(j);
            }
            f["linear_parameters"] = linear;
        }
        doc["fit"] = f;
    }
    // Indented by two spaces and ended with a newline.
    return doc.dump(2) + "\n";
}

void writeResults(const std::string& path, const Model& model, const FitResult* fit,
                  std::optional<double> finalError) {
    pf::OutFile f(path);
    f.raw(resultsJson(model, fit, finalError));
    f.commit();
}

void printUncertainties(const FitResult& fit, Console& con) {
    // Each table row is formatted into this buffer, and snprintf cuts any row longer than 159
    // characters.
    char rec[160];
    con.record("");
    if (!fit.hasUncertainties) {
        // Without uncertainties the section is a single line plus the warnings. Each warning is
        // cut to 250 characters so that its record stays within the 256 columns a Console accepts.
        con.record(fit.cancelled ? " Uncertainties: not estimated (the fit was cancelled)" : " Uncertainties: not estimated");
        for (const std::string& w : fit.warnings) con.record((" Warning: " + w).substr(0, 250));
        return;
    }
    con.record(" Fitted parameters, standard deviation and 95 % interval:");
    con.record("");
    con.record("   Species Nucleus Parameter           Value           Sigma     95 % interval");
    for (const FittedParam& p : fit.parameters) {
        // A species parameter leaves the nucleus column blank.
        const std::string nuc = p.id.nucleus > 0 ? std::to_string(p.id.nucleus) : "";
        // A parameter whose sigma could not be found shows "undetermined" in the Sigma column and
        // has no interval.
        if (p.sigma)
            std::snprintf(rec, sizeof rec, "   %7d %7s %-9s %15.7g %15.7g     %.7g .. %.7g", p.id.species, nuc.c_str(),
                          p.id.name.c_str(), p.value, *p.sigma, p.ci95lo, p.ci95hi);
        else
            std::snprintf(rec, sizeof rec, "   %7d %7s %-9s %15.7g %15s", p.id.species, nuc.c_str(), p.id.name.c_str(),
                          p.value, "undetermined");
        con.record(rec);
    }
    // The linear terms of a fit with extras, named across the species and
    // nucleus columns.
    for (const LinearParam& p : fit.linear) {
        // The %-25s name spans the species, nucleus and parameter columns: 7 + 1 + 7 + 1 + 9 = 25.
        // This keeps Value and Sigma aligned with the rows above.
        if (p.sigma)
            std::snprintf(rec, sizeof rec, "   %-25s %15.7g %15.7g     %.7g .. %.7g", p.name.c_str(), p.value, *p.sigma,
                          p.ci95lo, p.ci95hi);
        else
            std::snprintf(rec, sizeof rec, "   %-25s %15.7g %15s", p.name.c_str(), p.value, "undetermined");
        con.record(rec);
    }
    con.record("");
    // A non-finite reduced chi-square is reported as not available, so the line never prints nan
    // or inf.
    if (std::isfinite(fit.reducedChi2))
        std::snprintf(rec, sizeof rec, " Noise of the measured spectrum = %.6g   Reduced chi-square = %.6g", fit.noise,
                      fit.reducedChi2);
    else
        std::snprintf(rec, sizeof rec, " Noise of the measured spectrum = %.6g   Reduced chi-square: not available",
                      fit.noise);
    con.record(rec);
    for (const std::string& w : fit.warnings) con.record((" Warning: " + w).substr(0, 250));
}

void printFitCompleted(Console& con) {
    con.record("");
    con.record("");
    con.record(" ****** FIT COMPLETED! ******");
}

void printFinalError(float error, Console& con) {
    using namespace pf::lay;
    con.record("");
    // The message line sits between two blank records, one column in.
    pf::writeFixed(con, {skip(1), lit("Final spectral error = "), F(20, 10)}, {pf::rv(error)});
    con.record("");
}

}  // namespace powderfit
