/*
 * Runs the model's simulation and builds the JSON state document from a StudioView.
 * Simulation::run fills the field and intensity curves, or keeps the library's stop or value error
 * as a note instead. stateDocument() reads only the view it is given, including the fit of the
 * current history entry. From it, the function builds the settings, the species and nucleus tree,
 * the plot curves, the history, the saved sets, the options and the fit summary. Every number
 * shown passes through text(), errorText() or plotArray().
 */
#include "statedoc.hpp"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "pagenumbers.hpp"
#include "requestfields.hpp"

namespace studio {

using json = nlohmann::json;
using powderfit::ParamId;

void Simulation::run(powderfit::Model& model) {
    // Both curves are sized to the model's point count before simulate() writes into them.
    const auto n = static_cast<std::size_t>(model.points());
    field.resize(n);
    intensity.resize(n);
    note.clear();
    const auto t0 = std::chrono::steady_clock::now();
    try {
        model.simulate(field, intensity);
    } catch (const powderfit::StopError& e) {
        note = e.what();
    } catch (const powderfit::ValueError& e) {
        note = e.what();
    }
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // After a caught error the intensity is emptied, so stateDocument() plots no simulation and no
    // residual. The time is measured either way.
    if (!note.empty()) intensity.clear();
}

std::string stateDocument(const StudioView& v) {
    const powderfit::Model& model = v.model;
    const std::vector<float>& sim = v.simulation.intensity;
    const Entry& cur = v.history.current();
    const powderfit::FitResult* fit = cur.fit ? &cur.fit->result : nullptr;
    // Builds one parameter's entry. Its key and its match against the fit's parameters both use
    // ParamId{s, n, name}, with n = 0 for a species parameter.
    auto param = [&](const std::string& name, int s, int n) {
        json p = {{"name", name}, {"species", s}, {"nucleus", n}, {"key", ParamId{s, n, name}.key()}, {"value", text(model.get(name, s, n))},
                  {"fit", model.fitFlag(name, s, n)}};
        if (fit)
            for (const powderfit::FittedParam& f : fit->parameters)
                if (f.id == ParamId{s, n, name}) {
                    p["start"] = text(f.start);
                    // Without uncertainties only the start is added: continue skips sigma and the
                    // lo and hi bounds but keeps scanning.
                    if (!fit->hasUncertainties) continue;
                    p["sigma"] = f.sigma ? json(text(*f.sigma)) : json(nullptr);
                    p["lo"] = text(f.ci95lo);
                    p["hi"] = text(f.ci95hi);
                }
        return p;
    };
    json settings = json::object();
    for (const std::string& s : kRunSettings) settings[s] = text(model.get(s));
    json species = json::array();
    // Species are numbered from 1 up to the model's "species" setting, and each species' nuclei
    // from 1 up to its "nuclei" setting; the int cast truncates the value read.
    for (int s = 1; s <= static_cast<int>(model.get("species")); ++s) {
        json sp = {{"index", s}, {"settings", json::object()}, {"params", json::array()}, {"nuclei", json::array()}};
        for (const std::string& k : kSpeciesSettings) sp["settings"][k] = text(model.get(k, s));
        for (const std::string& name : powderfit::speciesParamNames()) sp["params"].push_back(param(name, s, 0));
        for (int n = 1; n <= static_cast<int>(model.get("nuclei", s)); ++n) {
            json nu = {{"index", n}, {"spin", text(model.get("spin", s, n))}, {"params", json::array()}};
            for (const std::string& name : powderfit::nucleusParamNames()) nu["params"].push_back(param(name, s, n));
            sp["nuclei"].push_back(nu);
        }
        species.push_back(sp);
    }
    // When the simulation has a note, the field axis is sent empty as well as the intensity.
    json plot = {{"field", plotArray(v.simulation.note.empty() ? v.simulation.field : std::vector<float>{})}, {"sim", plotArray(sim)}};
    // The measured spectrum as the error shown compares it: with the options
    // of the last fit, without the fitted baseline and on the simulation's
    // scale (as the simulation file holds it), the baseline drawn apart.
    std::vector<float> meas, baseline;
    // The compared form is used only when there is a simulation and v.extras.any() is true;
    // otherwise the raw measured curve is plotted.
    if (!sim.empty() && v.extras.any()) meas = model.comparedMeasured(v.extras, &baseline);
    else meas = model.measured();
    plot["measured"] = plotArray(meas);
    // The baseline curve is added only when a baseline was chosen (not -1) and comparedMeasured
    // filled one.
    if (!meas.empty() && v.extras.baseline >= 0 && !baseline.empty()) plot["baseline"] = plotArray(baseline);
    if (!meas.empty() && !sim.empty()) {
        std::vector<float> res(meas.size());
        // The residual is measured minus simulated, computed in double and then narrowed; for
        // example, 1.5 and 1.2 give 0.3.
        for (std::size_t i = 0; i < meas.size(); ++i)
            res[i] = static_cast<float>(static_cast<double>(meas[i]) - static_cast<double>(sim[i]));
        plot["residual"] = plotArray(res);
    }
    json hist = json::array();
    for (const Entry& e : v.history.entries()) hist.push_back({{"label", e.label}, {"error", e.error}});
    json sets = json::array();
    for (const Entry& e : v.sets) {
        json values = json::object();
        // A saved set lists only the parameters its own model marks as fitted, keyed as the page
        // sends them back. Its seed is text, as in the fit summary.
        for (const ParamId& id : e.model.fitted()) values[id.key()] = text(e.model.get(id.name, id.species, id.nucleus));
        sets.push_back({{"name", e.label}, {"error", e.error}, {"values", values},
                        {"seed", e.fit ? json(std::to_string(e.fit->result.seed)) : json(nullptr)}});
    }
    // simMs is rounded to three decimals of a millisecond (12.34567 becomes 12.346). canFit needs
    // measured data and at least one fitted parameter.
    json st = {{"file", v.file},
               {"results", v.results},
               {"dirty", v.history.dirty()},
               {"saved", v.savedNote},
               {"fitting", v.fitting},
               {"settings", settings},
               {"species", species},
               {"plot", plot},
               {"error", cur.error.empty() ? json(nullptr) : json(cur.error)},
               {"simNote", v.simulation.note},
               {"measuredNote", v.measuredNote},
               {"simMs", std::round(v.simulation.ms * 1000.0) / 1000.0},
               {"canFit", model.hasMeasured() && !model.fitted().empty()},
               {"history", {{"entries", hist}, {"cursor", v.history.cursor()}}},
               {"sets", sets},
               {"hasFit", v.hasFit},
               {"options", extrasJson(v.extras)},
               {"fitMessage", v.fitMessage}};
    if (fit) {
        json restarts = json::array();
        // Each restart goes out as a pair: its number, and its error in the console program's
        // ten-decimal form.
        for (const auto& [n, e] : fit->restarts) restarts.push_back({n, errorText(e)});
        json f = {{"seed", std::to_string(fit->seed)}, {"evaluations", fit->evaluations},
                  {"finalError", errorText(fit->finalError)}, {"cancelled", fit->cancelled},
                  {"restarts", restarts}, {"warnings", fit->warnings}, {"hasUncertainties", fit->hasUncertainties}};
        json linear = json::array();
        for (const powderfit::LinearParam& l : fit->linear)
            linear.push_back({{"name", l.name}, {"value", text(l.value)},
                              {"sigma", l.sigma ? json(text(*l.sigma)) : json(nullptr)}});
        f["linear"] = linear;
        if (fit->hasUncertainties) {
            f["noise"] = text(fit->noise);
            f["reducedChi2"] = text(fit->reducedChi2);
            json corr = json::array();
            for (const auto& row : fit->correlation) {
                json r = json::array();
                // A non-finite correlation is sent as null rather than through text().
                for (double c : row) r.push_back(std::isfinite(c) ? json(text(c)) : json(nullptr));
                corr.push_back(r);
            }
            f["correlation"] = corr;
            // The keys of fit->parameters come first, then the names of fit->linear, in their
            // stored order.
            json names = json::array();
            for (const powderfit::FittedParam& p : fit->parameters) names.push_back(p.id.key());
            for (const powderfit::LinearParam& l : fit->linear) names.push_back(l.name);  // the correlation covers them too
            f["names"] = names;
        }
        st["fit"] = f;
    } else {
        // With no fit on the current history entry, "fit" is null rather than absent.
        st["fit"] = nullptr;
    }
    return st.dump();
}

}  // namespace studio
