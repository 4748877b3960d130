// Measured spectra: the console program's loader, any importer format
// resampled onto the model's field axis, and the one choice front ends make
// between them (a file already on the axis is loaded point for point,
// anything else resampled); values given directly, and reading a file in
// its own points.
#include "powderfit/model.hpp"

#include "api/state.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "api/support.hpp"
#include "convert/import.hpp"
#include "report/errstop.hpp"
#include "textio/fixed.hpp"
#include "textio/freeformat.hpp"
#include "textio/records.hpp"
#include "traces/loadexp.hpp"

namespace powderfit {

using support::fmt;
using support::needFinite;
using support::NullConsole;
using support::refuse;

void Model::loadMeasured(Console* console, Warnings* warnings) {
    NullConsole none;
    pf::LOADEXP(*m_, console ? *console : none, warnings);
    loaded_ = true;
}

SpectrumFile readSpectrum(const std::string& path, int xcol, int ycol) {
    namespace imp = pf::imp;
    SpectrumFile r;
    std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.'));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".dsc" && ext != ".dta" && ext != ".spc" && ext != ".par") {
        // The HP-PC layout, told apart as the loader tells it: by its first
        // four characters.  A file that cannot be opened is left to the
        // importer, which says so as it does for every format.
        std::optional<pf::RecordFile> opened;
        try {
            opened.emplace(pf::RecordFile::open(path));
        } catch (const FileError&) {
        }
        std::string first;
        if (opened && opened->next(first) &&
            (first.rfind("ESRF", 0) == 0 || first.rfind("esrf", 0) == 0 || first.rfind("\"ESF", 0) == 0 ||
             first.rfind("\"esf", 0) == 0)) {
            pf::Model m;
            std::int32_t n = 0;
            pf::readFree(*opened, {pf::tgt(m.HSWEEP)});
            pf::readFree(*opened, {pf::tgt(m.HCENT)});
            pf::readFree(*opened, {pf::tgt(n)});
            if (n < 128 || n > 512) pf::ERRSTOP("Error in exp file !");
            m.NPTS = n;
            r.format = "HP-PC ASCII";
            r.field = imp::gridPoints(imp::gridOf(m));
            for (int i = 0; i < n; ++i) {
                float v = 0;
                pf::readFree(*opened, {pf::tgt(v)});
                r.intensity.push_back(v);
            }
            return r;
        }
    }
    try {
        imp::Spectrum s = imp::readAny(path, xcol, ycol);
        imp::normaliseAxis(s, path);
        r.format = s.format;
        r.field = std::move(s.field);
        r.intensity = std::move(s.intensity);
        r.freqGHz = s.freqGHz;
    } catch (const imp::ImportError& e) {
        throw FileError(std::string("*ERR* ") + e.what(), e.kind());
    }
    return r;
}

namespace {

// A spectrum read by the importer (field rising), resampled onto the model's axis.
ImportSummary resampledOnto(Model& model, const pf::Model& state, const pf::imp::Spectrum& s, const std::string& path) {
    namespace imp = pf::imp;
    std::vector<double> y;
    try {
        y = imp::resample(s, imp::gridOf(state), path);
    } catch (const imp::ImportError& e) {
        throw FileError(std::string("*ERR* ") + e.what(), e.kind());
    }
    ImportSummary r;
    r.format = s.format;
    r.points = s.field.size();
    r.fieldFirst = s.field.front();
    r.fieldLast = s.field.back();
    r.freqGHz = s.freqGHz;
    const double f = state.FREQ;
    if (s.freqGHz > 0 && f > 0 && std::fabs(s.freqGHz - f) > 0.001 * f)
        r.warnings.push_back(path + ": the file's microwave frequency " + fmt(s.freqGHz) +
                             " GHz differs from the model's " + fmt(f) + " GHz by more than 0.1 %");
    std::vector<float> v(y.begin(), y.end());
    model.setMeasured(v);
    return r;
}

// Records collected in a StringOut, written to another console.
void replay(const std::string& text, Console& to) {
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        to.record(std::string_view(text).substr(at, nl - at));
}

// True when every field of the file (rising) lies within a quarter of a step
// of the model's point of the same rank.
bool onAxis(const std::vector<double>& field, const Model& model) {
    const std::vector<float> axis = model.fieldAxis();
    if (axis.empty() || field.size() != axis.size()) return false;
    const double quarter = std::fabs(model.get("sweep") / model.points()) * 0.25;
    std::vector<double> h(axis.begin(), axis.end());
    std::sort(h.begin(), h.end());
    for (std::size_t i = 0; i < h.size(); ++i)
        if (!(std::fabs(field[i] - h[i]) <= quarter)) return false;
    return true;
}

}  // namespace

ImportSummary Model::importMeasured(const std::string& path, int xcol, int ycol) {
    namespace imp = pf::imp;
    imp::Spectrum s;
    try {
        s = imp::readAny(path, xcol, ycol);
        imp::normaliseAxis(s, path);
    } catch (const imp::ImportError& e) {
        throw FileError(std::string("*ERR* ") + e.what(), e.kind());
    }
    return resampledOnto(*this, *m_, s, path);
}

ImportSummary Model::loadMeasuredFile(const std::string& path, int xcol, int ycol, Console* console,
                                      Warnings* warnings) {
    SpectrumFile f = readSpectrum(path, xcol, ycol);
    const bool hppc = f.format == "HP-PC ASCII";
    if (hppc && f.field.size() != static_cast<std::size_t>(points()))
        refuse(path + ": the file holds " + std::to_string(f.field.size()) + " points; the model has " +
               std::to_string(points()));
    ImportSummary r;
    r.points = f.field.size();
    r.fieldFirst = f.field.empty() ? 0 : f.field.front();
    r.fieldLast = f.field.empty() ? 0 : f.field.back();
    r.freqGHz = f.freqGHz;
    if (hppc || (f.format == "text columns" && xcol == 1 && ycol == 2 && onAxis(f.field, *this))) {
        // The loader's lines and warnings are passed on only when it takes the
        // file (or stops the run): header lines it refuses send a text file to
        // the importer instead.
        pf::StringOut lines;
        Warnings found;
        const auto passOn = [&] {
            if (console) replay(lines.str(), *console);
            if (warnings) warnings->list.insert(warnings->list.end(), found.list.begin(), found.list.end());
        };
        try {
            pf::LOADEXP(*m_, lines, &found, path);
            m_->ILOAD = 1;
            loaded_ = true;
            passOn();
            r.format = hppc ? "HP-PC ASCII" : "Two column ASCII";
            r.resampled = false;
            return r;
        } catch (const FileError&) {
            if (hppc) throw;
        } catch (const StopError&) {
            passOn();
            throw;
        }
    }
    pf::imp::Spectrum s;
    s.format = f.format;
    s.field = std::move(f.field);
    s.intensity = std::move(f.intensity);
    s.freqGHz = f.freqGHz;
    return resampledOnto(*this, *m_, s, path);
}

void Model::setMeasured(std::span<const float> values) {
    pf::Model& m = *m_;
    if (values.size() != static_cast<std::size_t>(m.NPTS))
        refuse("the measured spectrum must have " + std::to_string(m.NPTS) + " points, not " + std::to_string(values.size()));
    for (float v : values) needFinite("a measured value", v);
    m.YEXP_.fill(0.0f);
    std::copy(values.begin(), values.end(), m.YEXP_.begin());
    pf::scaleMeasured(m, m.NPTS, pf::measuredMax(m, m.NPTS));
    m.ILOAD = 1;
    loaded_ = true;
}

bool Model::hasMeasured() const { return loaded_; }

void Model::setMeasuredFrom(const Model& source) {
    setMeasured(source.measured());
    m_->YEXP_ = source.m_->YEXP_;
}

std::vector<float> Model::measured() const {
    if (!loaded_) return {};
    return std::vector<float>(m_->YEXP_.begin(), m_->YEXP_.begin() + m_->NPTS);
}

}  // namespace powderfit
