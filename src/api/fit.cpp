// The fit of a public model: its options checked against the model and
// handed to the program's fit driver, the run, and the result gathered in
// the user's units with the uncertainties estimated after it.
#include "powderfit/model.hpp"

#include "api/state.hpp"

#include <limits>
#include <optional>

#include "api/support.hpp"
#include "fitting/fitdrv.hpp"
#include "fitting/fitopts.hpp"
#include "fitting/mapping.hpp"
#include "fitting/uncertainty.hpp"

namespace powderfit {

using support::refuse;

std::uint32_t seedFromName(std::string_view name) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h & 0x7fffffffu;
}

void Model::checkFitOptions(const FitExtras& o) const {
    const std::string why = pf::checkExtras(*m_, o);
    if (!why.empty()) refuse(why);
}

FitExtras Model::loadFitOptions(const std::string& path) const {
    const FitExtras o = pf::readFitOptions(path);
    const std::string why = pf::checkExtras(*m_, o);
    if (!why.empty()) throw FileError("*ERR* " + path + ": " + why);
    return o;
}

namespace {

bool isGName(const ParamId& id) { return id.nucleus == 0 && id.name.rfind("g_", 0) == 0; }

// The whole hand-over of the public fit options to the program's fit
// driver: the progress callback and the cancel flag become its observer
// (the best values turned into user units for the callback), the printout
// switch and the extras (checked against the model first; none for the
// plain fit) are set in its storage.  `ids`, `best` and `obs` must outlive
// the driver's run; the caller gives the storage back to its plain state.
void handOver(const Model& model, const FitOptions& o, const std::vector<ParamId>& ids, std::vector<double>& best,
              pf::FitObserver& obs, pf::FitWork& w) {
    if (o.progress || o.cancel) {
        obs.cancel = o.cancel;
        if (o.progress)
            obs.progress = [&o, &ids, &best](const pf::FitProgress& p) {
                for (std::size_t i = 0; i < ids.size() && static_cast<int>(i) < p.NPAR; ++i)
                    best[i] = isGName(ids[i]) ? pf::storedToG(p.best[i]) : p.best[i];
                FitProgressInfo info;
                info.evaluations = p.evaluations;
                info.error = p.error;
                info.bestError = p.bestError;
                info.best = &best;
                o.progress(info);
            };
        w.observer = &obs;
    }
    w.printout = o.writePrintout;
    if (o.any()) {
        model.checkFitOptions(o);
        w.extras = &o;
    }
}

}  // namespace

FitResult Model::fit(const FitOptions& o) {
    pf::Model& m = *m_;
    pf::FitWork& w = *w_;
    if (!loaded_) refuse("there is no measured spectrum to fit: load one first");
    support::NullConsole none;
    Console& con = o.console ? *o.console : none;
    FitResult r;
    const std::vector<ParamId> ids = fitted();
    std::vector<double> start;
    for (const ParamId& id : ids) start.push_back(get(id.name, id.species, id.nucleus));

    // The driver's storage goes back to its plain state however this ends,
    // also when the options are refused halfway through the hand-over.
    struct Reset {
        pf::FitWork& w;
        ~Reset() {
            w.observer = nullptr;
            w.printout = true;
            w.extras = nullptr;
        }
    } reset{w};
    pf::FitObserver obs;
    std::vector<double> best(ids.size());
    handOver(*this, o, ids, best, obs, w);
    const bool extras = w.extras != nullptr;
    try {
        pf::FITDRV(m, w, con, o.clock);
    } catch (const pf::FitCancelled&) {
        r.cancelled = true;
        if (obs.seen) pf::UNPACKX(m, obs.best.data());
        r.finalError = obs.seen ? obs.bestError : 0.0;
    }
    r.seed = m.ISEED;
    r.evaluations = m.NCALC;
    r.zeroSpectra = m.NNOSPEC;
    r.ran = !ids.empty() && static_cast<int>(ids.size()) <= pf::MAXFIT;
    if (!r.ran) return r;
    if (!r.cancelled) {
        for (int k = 0; k < m.NRESTART + 2; ++k) r.restarts.emplace_back(static_cast<int>(w.RCALC[k]), w.RERR[k]);
        r.finalError = w.RERR[m.NRESTART + 1];
    }
    if (extras) {
        r.hasExtras = true;
        r.extras = o;
        r.run = w.run;
        if (!r.cancelled) {
            r.scale = w.terms.scale;
            r.baseline.assign(w.terms.coef.begin(), w.terms.coef.begin() + (w.terms.order + 1));
            for (const auto& [name, value] : pf::linearTerms(w.linear, w.terms))
                r.linear.push_back({name, value, std::nullopt, value, value});
        }
        r.baselineCentre = w.linear.centre;
        r.baselineHalfSweep = w.linear.half;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        FittedParam p;
        p.id = ids[i];
        p.start = start[i];
        p.value = get(ids[i].name, ids[i].species, ids[i].nucleus);
        p.ci95lo = p.ci95hi = p.value;
        r.parameters.push_back(p);
    }
    if (!r.cancelled && o.uncertainties) {
        const pf::Uncertainty u = pf::estimateUncertainty(m, w.sim, {}, w.extras);
        r.hasUncertainties = true;
        r.noise = u.noise;
        r.reducedChi2 = u.reducedChi2.value_or(std::numeric_limits<double>::quiet_NaN());
        // The estimate lists the fitted parameters, then the linear terms in
        // the order of r.linear.
        const std::size_t nFit = r.parameters.size();
        for (std::size_t i = 0; i < u.parameters.size(); ++i) {
            const pf::ParamUncertainty& p = u.parameters[i];
            const bool lin = i >= nFit;
            if (lin && i - nFit >= r.linear.size()) break;
            std::optional<double>& sigma = lin ? r.linear[i - nFit].sigma : r.parameters[i].sigma;
            double& lo = lin ? r.linear[i - nFit].ci95lo : r.parameters[i].ci95lo;
            double& hi = lin ? r.linear[i - nFit].ci95hi : r.parameters[i].ci95hi;
            sigma = p.sigma;
            if (p.ci95) lo = (*p.ci95)[0], hi = (*p.ci95)[1];
        }
        for (const auto& row : u.correlation) {
            std::vector<double> out;
            for (const auto& v : row) out.push_back(v.value_or(std::numeric_limits<double>::quiet_NaN()));
            r.correlation.push_back(out);
        }
        r.warnings = u.warnings;
    }
    return r;
}

}  // namespace powderfit
