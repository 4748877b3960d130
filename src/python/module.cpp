// The compiled part of the Python package powderfit (powderfit._core): the
// library's model, simulation, measured spectra and fit, with NumPy arrays
// for the spectra.  The package's modules (model.py, spectrum.py, results.py,
// modelfile.py, ...) build the classes users see on these; every value goes
// through the library's checked accessors, so Python computes the same bits as
// the console program.
//
// The engine runs without the GIL.  A model wrapper therefore has its own
// mutex: a simulation running in one thread and a change made from another
// never overlap.  A fit works on its own copy of the model, so threads can fit
// one model, or different models, at the same time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "powderfit/model.hpp"
#include "powderfit/modelfile.hpp"
#include "powderfit/plot.hpp"
#include "powderfit/results.hpp"

namespace py = pybind11;
using powderfit::Model;

namespace {

using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;

// One model as Python holds it.
struct Core {
    // The wrapped model; the bound methods lock mu around each read or change of it.
    Model m;
    std::mutex mu;  // held while the model is read or changed
    Core() = default;
    // Used by copyOf, read and unpickled; the new Core always gets a fresh, unlocked mutex of its
    // own.
    explicit Core(const Model& from) : m(from) {}
    explicit Core(Model&& from) : m(std::move(from)) {}
};
using Lock = std::lock_guard<std::mutex>;

// Spectra reach Python read-only: a spectrum is a result, not a buffer.
void freeze(py::array& a) { py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_; }

// Allocates a new NumPy array, copies n floats into it and marks it read-only, so the caller's
// buffer may be freed once this returns.
F32 toArray(const float* p, std::size_t n) {
    F32 a(static_cast<py::ssize_t>(n));
    std::copy_n(p, n, a.mutable_data());
    freeze(a);
    return a;
}

// The source's lock is held only while the model is copied; the copy has its own mutex, so later
// work on either Core does not block the other.
std::shared_ptr<Core> copyOf(Core& c) {
    Lock l(c.mu);
    return std::make_shared<Core>(c.m);
}

// The measured values as the program scales them: single precision, then a
// largest magnitude of 400 (left as they are when there is no signal).
std::vector<float> scaled400(const std::vector<double>& v) {
    // The values are rounded to float first, so the largest magnitude is taken from the
    // single-precision values.
    std::vector<float> y(v.begin(), v.end());
    float ymax = 0;
    for (float x : y) ymax = std::max(ymax, std::fabs(x));
    // Below 1e-6 the spectrum counts as having no signal, and the rounded values come back
    // unscaled.
    if (ymax < 1.0e-6f) return y;
    // The scale is formed in double and rounded to float, and each product is formed in double
    // again before rounding; for example, with a largest magnitude of 0.5 the scale is 800, and
    // -0.5 becomes -400.
    const float scale = static_cast<float>(400.0 / ymax);
    for (float& x : y) x = static_cast<float>(static_cast<double>(scale) * x);
    return y;
}

// Exact equality on points, centre and sweep, so any change to one of them makes fit refuse a
// spectrum loaded onto the other model.
bool sameAxis(const Model& a, const Model& b) {
    return a.points() == b.points() && a.get("centre") == b.get("centre") && a.get("sweep") == b.get("sweep");
}

// ---- pickling ----------------------------------------------------------------------

// A model as bytes for pickle (process pools, deep copies) and back: the
// library's snapshot (Model::snapshot).
py::bytes pickled(Core& c) {
    // Locked so that a set from another thread cannot change the model partway through the
    // snapshot.
    Lock l(c.mu);
    return py::bytes(c.m.snapshot());
}

std::shared_ptr<Core> unpickled(const py::bytes& b) {
    // The bytes are read through a string_view, without a copy of their own here, and the rebuilt
    // model gets a new Core.
    return std::make_shared<Core>(Model::fromSnapshot(std::string_view(b)));
}

// ---- measured spectra ------------------------------------------------------------

py::dict readSpectrumPy(const std::string& path, int xcol, int ycol) {
    // Reads the file without a model: the intensities are scaled to 400, but nothing is resampled
    // onto an axis. The dict has the keys of load_onto except source, and its warnings list is
    // always empty.
    powderfit::SpectrumFile f = powderfit::readSpectrum(path, xcol, ycol);
    const std::vector<float> y = scaled400(f.intensity);
    const std::vector<float> x(f.field.begin(), f.field.end());
    py::dict d;
    d["format"] = f.format;
    d["field"] = toArray(x.data(), x.size());
    d["intensity"] = toArray(y.data(), y.size());
    // A frequency of zero or less comes back as None.
    d["frequency"] = f.freqGHz > 0 ? py::object(py::float_(f.freqGHz)) : py::none();
    d["warnings"] = py::list();
    return d;
}

// The spectrum of a file as `grid` compares it, brought in as every front end
// brings it (Model::loadMeasuredFile).  The returned model holds the spectrum.
py::dict loadOnto(Core& grid, const std::string& path, int xcol, int ycol) {
    // The file is loaded into a copy, so grid keeps its own measured spectrum; the copy has grid's
    // axis and is returned as source for fit to take the values from.
    auto src = copyOf(grid);
    Model& m = src->m;
    const powderfit::ImportSummary s = m.loadMeasuredFile(path, xcol, ycol);
    const std::vector<float> axis = m.fieldAxis();
    const std::vector<float> y = m.measured();
    py::list warnings;
    for (const std::string& w : s.warnings) warnings.append(w);
    py::dict d;
    // The format word gets ", resampled" when the library put the data onto the model's axis.
    d["format"] = s.format + (s.resampled ? ", resampled" : "");
    d["field"] = toArray(axis.data(), axis.size());
    d["intensity"] = toArray(y.data(), y.size());
    d["frequency"] = s.freqGHz > 0 ? py::object(py::float_(s.freqGHz)) : py::none();
    d["warnings"] = warnings;
    d["source"] = src;
    return d;
}

// ---- fit --------------------------------------------------------------------------

// What a fit leaves: the fitted model, the library's result, the final
// simulation and its spectral error, and the results document.
struct FitOutcome {
    // The copy the fit worked on, holding the fitted values and the measured spectrum.
    std::shared_ptr<Core> model;
    powderfit::FitResult r;
    // The spectral error of the final simulation, computed with the fit's options.
    double error = 0;
    std::vector<float> field, measured, simulated;
    std::string json;
};

// Needs the GIL, so the callers ask before releasing it. Python runs signal handlers only on the
// main thread, which is why Ctrl-C is looked for only there.
bool onMainThread() {
    py::module_ t = py::module_::import("threading");
    return t.attr("current_thread")().is(t.attr("main_thread")());
}

std::shared_ptr<FitOutcome> fit(Core& self, std::shared_ptr<Core> source, std::optional<F32> values,
                                std::optional<long long> seed, std::optional<double> maxIterations,
                                std::optional<double> restarts, std::optional<double> tolerance, py::object progress,
                                const powderfit::FitExtras& extras) {
    // The fit's option overrides, measured spectrum and fitted values all go to out->model; self
    // is locked only while it is copied and is left unchanged.
    auto out = std::make_shared<FitOutcome>();
    out->model = copyOf(self);
    Model& m = out->model->m;
    if (maxIterations) m.set("max_iterations", *maxIterations);
    if (restarts) m.set("restarts", *restarts);
    if (tolerance) m.set("tolerance", *tolerance);
    // Checked after the overrides and before any measured spectrum is looked at, so a model with
    // no flagged parameter fails first.
    if (m.fitted().empty())
        throw powderfit::ValueError("no parameter is flagged for the fit (for example model.species[0].fit.lw_pp = True)");
    // When both are given, source is used and values are ignored.
    if (source) {
        // copyOf has already released self's lock, so source may be the very Core that self is
        // without a deadlock.
        Lock l(source->mu);
        if (!sameAxis(source->m, m))
            throw powderfit::ValueError(
                "the measured spectrum was loaded onto another field axis (points, centre or sweep differ): "
                "load it with grid=this model");
        // The values exactly as they were loaded and scaled; setMeasured would
        // scale them once more, which can move the last bit.
        m.setMeasuredFrom(source->m);
    } else if (values) {
        // forcecast and c_style guarantee a contiguous float32 buffer, so the NumPy data can be
        // viewed as a span directly; setMeasured then scales these values.
        m.setMeasured(std::span<const float>(values->data(), static_cast<std::size_t>(values->size())));
    } else {
        throw powderfit::ValueError("there is no measured spectrum to fit");
    }

    powderfit::FitOptions o;
    // Only the FitExtras part of the options is assigned; the remaining members keep their
    // defaults until they are set below.
    static_cast<powderfit::FitExtras&>(o) = extras;
    m.checkFitOptions(o);  // also options that leave the fit plain, such as a baseline of -2
    if (seed) {
        // For example, -1 and 2147483648 are both rejected, while 0 and 2147483647 are accepted.
        if (*seed < 0 || *seed > 2147483647)
            throw powderfit::ValueError("seed must be a whole number from 0 to 2147483647, not " + std::to_string(*seed));
        o.clock.seed = static_cast<std::uint32_t>(*seed);
    }
    o.writePrintout = false;
    // The callback captures cancel, raised, stopped and last by reference; all of them outlive
    // m.fit, which returns before this function does.
    std::atomic<bool> cancel{false};
    o.cancel = &cancel;
    // Python is entered from the fit only when there is something to do
    // there: the caller's progress function, or (on the main thread, a few
    // times a second) a look for Ctrl-C.
    const bool callback = !progress.is_none();
    // Decided while the GIL is still held, because onMainThread calls into Python.
    const bool checkSignals = onMainThread();
    std::optional<py::error_already_set> raised;
    bool stopped = false;
    auto last = std::chrono::steady_clock::now();
    // With neither a callback nor the main thread, no progress function is set, and the engine
    // never re-enters Python.
    if (callback || checkSignals)
        o.progress = [&](const powderfit::FitProgressInfo& p) {
            // Once a stop has been asked for, later reports return without taking the GIL.
            if (cancel) return;
            // The throttle applies only to the Ctrl-C check: a caller's progress function sees
            // every report, while a bare signal check runs at most every 50 ms, for example on
            // every fifth report when reports come every 10 ms.
            if (!callback) {
                const auto now = std::chrono::steady_clock::now();
                if (now - last < std::chrono::milliseconds(50)) return;
                last = now;
            }
            // The fit runs with the GIL released, so it must be taken back before anything in
            // Python is touched.
            py::gil_scoped_acquire gil;
            try {
                // PyErr_CheckSignals runs the pending handlers; a KeyboardInterrupt they raise is
                // left as the Python error and captured as error_already_set.
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                // A true return from the caller's function stops the fit without an error, and the
                // outcome is still returned.
                if (callback && py::bool_(progress(p.evaluations, p.error))) stopped = true;
            } catch (py::error_already_set& e) {
                // The error is kept rather than thrown through the engine, and is rethrown after
                // the fit has returned.
                raised.emplace(std::move(e));
            }
            if (raised || stopped) cancel = true;
        };
    {
        // No lock is taken on out->model here, because no other thread can reach it before this
        // function returns.
        py::gil_scoped_release nogil;
        out->r = m.fit(o);
        const std::size_t n = static_cast<std::size_t>(m.points());
        out->field.resize(n);
        out->simulated.resize(n);
        // The final simulation fills field and simulated, point for point, over the model's axis.
        m.simulate(out->field, out->simulated);  // the final simulation, as the console program runs it
        out->measured = m.measured();
        // The spectral error is rounded to single precision before it is stored as a double.
        out->error = static_cast<float>(m.spectralError(o));  // with extras over the unmasked points, as fitted
    }
    // Thrown once the GIL is held again; a Ctrl-C or an exception from the progress function
    // discards the outcome.
    if (raised) throw std::move(*raised);
    out->json = powderfit::resultsJson(m, &out->r, out->error);
    return out;
}

// Options left at their off values come back as None: a negative baseline, no search, and starts
// of zero or starts without a search.
py::dict extrasDict(const powderfit::FitExtras& x) {
    py::dict d;
    d["baseline"] = x.baseline >= 0 ? py::object(py::int_(x.baseline)) : py::none();
    d["scale"] = powderfit::toWord(x.scale);
    py::list mask;
    for (const auto& r : x.mask) mask.append(py::make_tuple(r[0], r[1]));
    d["mask"] = mask;
    py::dict bounds;
    // Keys stay in the library's form, such as "1.lw_pp", with (low, high) tuples as values.
    for (const auto& [key, b] : x.bounds) bounds[py::str(key)] = py::make_tuple(b[0], b[1]);
    d["bounds"] = bounds;
    const bool search = x.search != powderfit::Search::None;
    d["search"] = search ? py::object(py::str(powderfit::toWord(x.search))) : py::none();
    d["starts"] = search && x.starts > 0 ? py::object(py::int_(x.starts)) : py::none();
    d["method"] = x.method;
    return d;
}

// ---- errors ---------------------------------------------------------------------

PyObject* stopErrorType = nullptr;

// A file that cannot be opened, created or written is an OSError (of the
// matching subclass); a malformed file is a ValueError.
void raiseFileError(const powderfit::FileError& e) {
    using Kind = powderfit::FileError::Kind;
    // OSError is the default and is also used for TooLarge and Io.
    PyObject* type = PyExc_OSError;
    switch (e.kind()) {
        case Kind::Malformed: type = PyExc_ValueError; break;
        case Kind::NotFound: type = PyExc_FileNotFoundError; break;
        case Kind::Permission: type = PyExc_PermissionError; break;
        case Kind::IsDirectory: type = PyExc_IsADirectoryError; break;
        case Kind::TooLarge:
        case Kind::Io: type = PyExc_OSError; break;
    }
    PyErr_SetString(type, e.what());
}

// Exceptions of other types leave this function uncaught, which lets pybind11's other translators
// deal with them.
void translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const powderfit::ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const powderfit::StopError& e) {
        py::list records;
        for (const std::string& r : e.records()) records.append(r);
        // The exception object is built first so that records can be attached to it before it is
        // raised.
        py::object exc = py::reinterpret_borrow<py::object>(stopErrorType)(e.what());
        exc.attr("records") = records;
        PyErr_SetObject(stopErrorType, exc.ptr());
    } catch (const powderfit::FileError& e) {
        raiseFileError(e);
    } catch (const powderfit::PlotError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    }
}

}  // namespace

PYBIND11_MODULE(_core, mod) {
    mod.doc() = "The compiled part of powderfit; use the package powderfit.";
    // Created as a subclass of ValueError, so "except ValueError" in Python also catches an error
    // stop.
    stopErrorType = PyErr_NewExceptionWithDoc(
        "powderfit.StopError",
        "The program's error stop: a condition found in the model or the measured spectrum\n"
        "(a simulation that is zero everywhere, an inconsistent rhombic species, a measured\n"
        "spectrum without signal, a malformed measured file).  A subclass of ValueError; its\n"
        "message says what stopped the run and `records` holds the console lines of the stop.",
        PyExc_ValueError, nullptr);
    mod.add_object("StopError", py::handle(stopErrorType));
    py::register_exception_translator(&translate);

    mod.attr("version") = POWDERFIT_VERSION;
    mod.attr("species_parameters") = powderfit::speciesParamNames();
    mod.attr("nucleus_parameters") = powderfit::nucleusParamNames();
    // For example, species 1, nucleus 0 and lw_pp give "1.lw_pp".
    mod.def("parameter_key", [](int species, int nucleus, const std::string& name) {
        return powderfit::ParamId{species, nucleus, name}.key();
    }, "The library's key of a parameter: \"1.lw_pp\", \"1.n1.A_z\" (species and nucleus 1-based, nucleus 0: none).");
    mod.def("seed_from_name", [](const std::string& name) { return powderfit::seedFromName(name); },
            "The seed of a named fit given no seed, as powderfit-batch takes it.");

    // The shared_ptr holder lets the Cores made by copyOf, fit and load_onto be owned jointly by
    // C++ results and Python.
    py::class_<Core, std::shared_ptr<Core>>(mod, "Core")
        .def(py::init<>())
        .def_static("read", [](const std::string& path) { return std::make_shared<Core>(Model::read(path)); })
        .def("copy", &copyOf)
        .def("__deepcopy__", [](Core& c, py::dict) { return copyOf(c); })
        .def(py::pickle(&pickled, &unpickled))
        .def("get",
             [](Core& c, const std::string& name, int s, int n) {
                 Lock l(c.mu);
                 return c.m.get(name, s, n);
             })
        .def("set",
             [](Core& c, const std::string& name, double v, int s, int n) {
                 Lock l(c.mu);
                 c.m.set(name, v, s, n);
             })
        .def("fit_flag",
             [](Core& c, const std::string& name, int s, int n) {
                 Lock l(c.mu);
                 return c.m.fitFlag(name, s, n);
             })
        .def("remove_species",
             [](Core& c, int s) {
                 Lock l(c.mu);
                 c.m.removeSpecies(s);
             })
        .def("remove_nucleus",
             [](Core& c, int s, int n) {
                 Lock l(c.mu);
                 c.m.removeNucleus(s, n);
             })
        .def("set_fit_flag",
             [](Core& c, const std::string& name, int s, int n, bool f) {
                 Lock l(c.mu);
                 c.m.setFitFlag(name, s, n, f);
             })
        .def("fitted",
             [](Core& c) {
                 Lock l(c.mu);
                 std::vector<std::tuple<int, int, std::string>> r;
                 for (const powderfit::ParamId& id : c.m.fitted()) r.emplace_back(id.species, id.nucleus, id.name);
                 return r;
             })
        .def("file",
             [](Core& c, const std::string& which) {
                 Lock l(c.mu);
                 return c.m.file(which);
             })
        .def("set_file",
             [](Core& c, const std::string& which, const std::string& name) {
                 Lock l(c.mu);
                 c.m.setFile(which, name);
             })
        .def("text",
             [](Core& c) {
                 Lock l(c.mu);
                 return c.m.parameterText();
             })
        .def("write",
             [](Core& c, const std::string& path) {
                 Lock l(c.mu);
                 c.m.write(path);
             })
        .def("report",
             [](Core& c) {
                 Lock l(c.mu);
                 // The report contains the current system date, so its text changes from one day
                 // to the next.
                 powderfit::StringConsole out("\n");
                 c.m.report(out, powderfit::Clock::system().date());
                 return out.str();
             })
        .def("field_axis",
             [](Core& c) {
                 Lock l(c.mu);
                 const std::vector<float> h = c.m.fieldAxis();
                 return toArray(h.data(), h.size());
             })
        .def("simulate",
             [](Core& c) {
                 // The arrays are allocated while the GIL is held, since NumPy needs it, and the
                 // lock is held only to read the point count.
                 F32 field, y;
                 {
                     Lock l(c.mu);
                     field = F32(c.m.points());
                     y = F32(c.m.points());
                 }
                 const auto n = static_cast<std::size_t>(field.size());
                 float* fp = field.mutable_data();
                 float* yp = y.mutable_data();
                 {
                     // The GIL is released before waiting on mu, so other Python threads keep
                     // running while another thread's simulation holds the lock.
                     py::gil_scoped_release nogil;
                     Lock l(c.mu);
                     c.m.simulate(std::span<float>(fp, n), std::span<float>(yp, n));
                 }
                 // Frozen only after simulate has written into them through the raw pointers.
                 freeze(field);
                 freeze(y);
                 return py::make_tuple(field, y);
             });

    py::class_<FitOutcome, std::shared_ptr<FitOutcome>>(mod, "FitOutcome")
        .def_property_readonly("model", [](const FitOutcome& o) { return o.model; })
        .def_property_readonly("cancelled", [](const FitOutcome& o) { return o.r.cancelled; })
        .def_property_readonly("seed", [](const FitOutcome& o) { return o.r.seed; })
        .def_property_readonly("evaluations", [](const FitOutcome& o) { return o.r.evaluations; })
        .def_property_readonly("fit_error", [](const FitOutcome& o) { return o.r.finalError; })
        .def_property_readonly("error", [](const FitOutcome& o) { return o.error; })
        .def_property_readonly("restarts", [](const FitOutcome& o) { return o.r.restarts; })
        .def_property_readonly("zero_spectra", [](const FitOutcome& o) { return o.r.zeroSpectra; })
        .def_property_readonly("has_uncertainties", [](const FitOutcome& o) { return o.r.hasUncertainties; })
        .def_property_readonly("noise", [](const FitOutcome& o) { return o.r.noise; })
        .def_property_readonly("reduced_chi2", [](const FitOutcome& o) { return o.r.reducedChi2; })
        .def_property_readonly("warnings", [](const FitOutcome& o) { return o.r.warnings; })
        .def_property_readonly("parameters",
                               [](const FitOutcome& o) {
                                   py::list l;
                                   for (const powderfit::FittedParam& p : o.r.parameters)
                                       l.append(py::make_tuple(p.id.species, p.id.nucleus, p.id.name, p.start, p.value,
                                                               p.sigma ? py::object(py::float_(*p.sigma)) : py::none(),
                                                               p.ci95lo, p.ci95hi));
                                   return l;
                               })
        .def_property_readonly("correlation",
                               [](const FitOutcome& o) {
                                   // The matrix is n by n for n rows; a row shorter than n is
                                   // padded with NaN, so if row 1 has two entries and n is 3, w(1,
                                   // 2) is NaN.
                                   const std::size_t n = o.r.correlation.size();
                                   py::array_t<double> a({n, n});
                                   auto w = a.mutable_unchecked<2>();
                                   for (std::size_t i = 0; i < n; ++i)
                                       for (std::size_t j = 0; j < n; ++j)
                                           w(i, j) = j < o.r.correlation[i].size() ? o.r.correlation[i][j] : NAN;
                                   freeze(a);
                                   return a;
                               })
        .def_property_readonly("field", [](const FitOutcome& o) { return toArray(o.field.data(), o.field.size()); })
        .def_property_readonly("measured",
                               [](const FitOutcome& o) { return toArray(o.measured.data(), o.measured.size()); })
        .def_property_readonly("simulated",
                               [](const FitOutcome& o) { return toArray(o.simulated.data(), o.simulated.size()); })
        .def_property_readonly("json", [](const FitOutcome& o) { return o.json; })
        .def_property_readonly("options",
                               [](const FitOutcome& o) { return o.r.hasExtras ? py::object(extrasDict(o.r.extras)) : py::none(); })
        .def_property_readonly("run",
                               [](const FitOutcome& o) {
                                   // Like options, this is None when the result carries no extras.
                                   if (!o.r.hasExtras) return py::object(py::none());
                                   py::dict d;
                                   d["method"] = o.r.run.method;
                                   d["search"] = powderfit::toWord(o.r.run.search);
                                   d["starts"] = o.r.run.starts;
                                   d["refined"] = o.r.run.refined;
                                   d["in_best_basin"] = o.r.run.inBestBasin;
                                   return py::object(d);
                               })
        .def_property_readonly("scale", [](const FitOutcome& o) { return o.r.scale; })
        .def_property_readonly("baseline",
                               [](const FitOutcome& o) {
                                   return py::make_tuple(o.r.baseline, o.r.baselineCentre, o.r.baselineHalfSweep);
                               })
        .def_property_readonly("linear", [](const FitOutcome& o) {
            py::list l;
            for (const powderfit::LinearParam& p : o.r.linear)
                l.append(py::make_tuple(p.name, p.value, p.sigma ? py::object(py::float_(*p.sigma)) : py::none(),
                                        p.ci95lo, p.ci95hi));
            return l;
        });

    // The fit options as the package passes them on (bounds keys already in
    // the library's form, "1.lw_pp"); the library checks them against the model.
    py::class_<powderfit::FitExtras>(mod, "FitExtras")
        .def(py::init([](int baseline, const std::string& scale, std::vector<std::array<double, 2>> mask,
                         std::map<std::string, std::array<double, 2>> bounds, const std::string& search, int starts,
                         std::string method) {
                 // The scale and search words go through fromWord; the bounds keys are passed on
                 // unchanged for the library to check.
                 return powderfit::FitExtras{baseline,
                                             powderfit::fromWord<powderfit::Scale>(scale),
                                             std::move(mask),
                                             std::move(bounds),
                                             powderfit::fromWord<powderfit::Search>(search),
                                             starts,
                                             std::move(method)};
             }),
             py::arg("baseline"), py::arg("scale"), py::arg("mask"), py::arg("bounds"), py::arg("search"),
             py::arg("starts"), py::arg("method"));

    // No argument has a default here; the package passes every one, with None for the ones left
    // unset.
    mod.def("fit", &fit, py::arg("model"), py::arg("source"), py::arg("values"), py::arg("seed"),
            py::arg("max_iterations"), py::arg("restarts"), py::arg("tolerance"), py::arg("progress"), py::arg("extras"));
    // A fit options file (TOML) as the fit's keywords.
    mod.def("read_fit_options", [](const std::string& path) { return extrasDict(powderfit::readFitOptions(path)); },
            py::arg("path"));
    // For the benchmark (bench/python_bench.py): seconds per call of the
    // library's simulation into caller arrays, run from C++ on this model.
    mod.def("time_simulate", [](Core& c, int calls) {
        // Returns the mean seconds per call, timing only the simulations, without array allocation
        // or Python overhead.
        std::vector<float> field(static_cast<std::size_t>(c.m.points())), y(field.size());
        py::gil_scoped_release nogil;
        Lock l(c.mu);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) c.m.simulate(field, y);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
    });
    mod.def("read_spectrum", &readSpectrumPy, py::arg("path"), py::arg("xcol") = 1, py::arg("ycol") = 2);
    mod.def("load_onto", &loadOnto, py::arg("grid"), py::arg("path"), py::arg("xcol") = 1, py::arg("ycol") = 2);
    mod.def(
        "plot_svg",
        [](F32 field, F32 simulated, std::optional<F32> measured, const std::string& title) {
            powderfit::SimData d;
            d.field.assign(field.data(), field.data() + field.size());
            d.simulated.assign(simulated.data(), simulated.data() + simulated.size());
            if (measured) {
                d.measured.assign(measured->data(), measured->data() + measured->size());
                d.hasMeasured = true;
            }
            // For example, an empty field array, or a measured array one point shorter than field,
            // raises ValueError.
            if (d.field.empty() || d.simulated.size() != d.field.size() ||
                (d.hasMeasured && d.measured.size() != d.field.size()))
                throw powderfit::ValueError("a plot needs field and intensity arrays of one non-zero length");
            return powderfit::plotSvg(d, title);
        },
        py::arg("field"), py::arg("simulated"), py::arg("measured"), py::arg("title"));
    // Model files and parameter files as one model: read_model(path).simulate().
    py::class_<powderfit::ModelFile>(mod, "ModelFile")
        .def_static(
            "read", [](const std::string& path) { return powderfit::ModelFile::read(path); }, py::arg("path"))
        .def_static("from_text", &powderfit::ModelFile::fromText, py::arg("text"), py::arg("name"))
        .def("text", &powderfit::ModelFile::text)
        .def("write", &powderfit::ModelFile::write, py::arg("path"))
        .def("file", &powderfit::ModelFile::file)
        .def("spectrum_names",
             [](const powderfit::ModelFile& m) {
                 std::vector<std::string> r;
                 for (const auto& s : m.spectra()) r.push_back(s.name);
                 return r;
             })
        .def("species_names", &powderfit::ModelFile::speciesNames)
        .def(
            "fit",
            [](const powderfit::ModelFile& m, std::optional<std::uint32_t> seed) {
                powderfit::ModelFit f;
                powderfit::ModelFitOptions o;
                o.seed = seed;
                std::atomic<bool> cancel{false};
                o.cancel = &cancel;
                std::optional<py::error_already_set> raised;
                const bool mainThread = onMainThread();
                {
                    py::gil_scoped_release free;
                    // Away from the main thread, Python does not deliver signals, so the fit
                    // simply runs here without any Ctrl-C check.
                    if (!mainThread) {
                        f = m.fit(o);
                    } else {
                        // The fit runs on a worker; this thread looks for
                        // Ctrl-C a few times a second and stops the fit on it.
                        auto done = std::async(std::launch::async, [&] { return m.fit(o); });
                        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                            // After a Ctrl-C, the loop keeps waiting without taking the GIL until
                            // the cancelled fit returns.
                            if (raised) continue;
                            py::gil_scoped_acquire gil;
                            if (PyErr_CheckSignals() != 0) {
                                // error_already_set built with no arguments takes the Python error
                                // that the signal handler left set.
                                raised.emplace();
                                cancel = true;
                            }
                        }
                        // get rethrows any exception from the worker on this thread.
                        f = done.get();
                    }
                }
                if (raised) throw std::move(*raised);
                py::list spectra;
                for (const auto& s : f.spectra) {
                    // With no base object given, pybind11 copies the data into the new array, so
                    // the arrays do not depend on f.
                    py::array_t<double> field(static_cast<py::ssize_t>(s.field.size()), s.field.data());
                    py::array_t<double> sim(static_cast<py::ssize_t>(s.simulated.size()), s.simulated.data());
                    py::object measured = py::none();
                    if (s.hasMeasured)
                        measured = py::array_t<double>(static_cast<py::ssize_t>(s.measured.size()), s.measured.data());
                    // Copied one element at a time, because std::vector<bool> has no contiguous
                    // data() to copy from.
                    py::array_t<bool> masked(static_cast<py::ssize_t>(s.masked.size()));
                    for (std::size_t i = 0; i < s.masked.size(); ++i) masked.mutable_at(static_cast<py::ssize_t>(i)) = s.masked[i];
                    py::object baseline = py::none();
                    if (s.hasMeasured)
                        baseline = py::array_t<double>(static_cast<py::ssize_t>(s.baselineCurve.size()), s.baselineCurve.data());
                    spectra.append(py::make_tuple(s.name, field, sim, measured, masked, baseline));
                }
                // The results document, one tuple per spectrum, and the fitted model.
                return py::make_tuple(f.json(), spectra, f.fittedModel);
            },
            py::arg("seed") = py::none())
        .def("simulate", [](const powderfit::ModelFile& m) {
            std::vector<powderfit::SimulatedSpectrum> spectra;
            {
                py::gil_scoped_release free;
                // The simulation runs without the GIL and takes no mutex, since a ModelFile is not
                // a Core.
                spectra = m.simulate();
            }
            py::list out;
            for (const auto& s : spectra) {
                py::array_t<double> field(static_cast<py::ssize_t>(s.field.size()), s.field.data());
                py::array_t<double> y(static_cast<py::ssize_t>(s.intensity.size()), s.intensity.data());
                out.append(py::make_tuple(s.name, field, y, s.parameterFileEngine));
            }
            return out;
        });
}
