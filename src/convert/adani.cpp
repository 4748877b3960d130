// Adani e-Spinoza files.  The JSON file keeps, for every field point, the
// detector's samples over one modulation period; the spectrum is the first
// Fourier component of those samples at the file's phase,
//   y = (2/M) sum_k p_k cos(2 pi k / M - phase),
// the amplitude a lock-in amplifier set to that phase would give (phase in
// degrees).  The field axis is CenterMagneticField -+ SweepWidth/2 in mT over
// PointsCount points.  The text export (.dat) is Latin-1 with decimal commas:
// a header between "==== Parameters: ====" and a line of '=', then columns
// index, field (mT), intensity.
#include <cmath>
#include <numbers>
#include <string>

#include "convert/common.hpp"
#include "convert/json.hpp"
#include "convert/vendors.hpp"

namespace pf::imp {

using namespace detail;

namespace {

// Takes a possibly null pointer so callers can chain `get()` through missing objects and still get
// an error naming the key.
double numberAt(const JsonValue* v, const std::string& file, const std::string& key) {
    if (!v || !v->isNumber()) throw ImportError(file + ": key " + key + " is missing or not a number");
    return v->number;
}

}  // namespace

Spectrum adaniJsonFromBytes(const std::string& text, const std::string& name, const ImportOptions& o) {
    refuseEmpty(text, name, true);
    const JsonValue doc = parseJson(text, name);
    const JsonValue* opts = doc.get("ExperimentOptions");
    const JsonValue* common = opts ? opts->get("CommonOptions") : nullptr;
    // This check also guarantees `opts` is non-null for the `ExperimentType` lookup below.
    if (!common) throw ImportError(name + ": key ExperimentOptions.CommonOptions is missing");
    const double type = numberAt(opts->get("ExperimentType"), name, "ExperimentType");
    if (type != 0)
        throw ImportError(name + ": experiment type " + std::to_string(static_cast<long>(type)) +
                          ", not the cw field sweep (type 0) this reader knows");
    const double centre = numberAt(common->get("CenterMagneticField"), name, "CenterMagneticField");
    const double width = numberAt(common->get("SweepWidth"), name, "SweepWidth");
    const double count = numberAt(common->get("PointsCount"), name, "PointsCount");
    // PointsCount must be a whole number from 1 to 1e7; 512.5 or 0 is refused before the cast.
    if (count != std::floor(count) || count < 1 || count > 1.0e7)
        throw ImportError(name + ": key PointsCount is not a valid point count");
    const long n = static_cast<long>(count);
    const JsonValue* c2 = opts->get("Count2D");
    // A missing, non-numeric or out-of-range Count2D falls back to 1, so a file with several sets
    // then fails the size check below.
    const long ny = c2 && c2->isNumber() && c2->number >= 1 && c2->number <= 1.0e6 ? static_cast<long>(c2->number) : 1;
    const JsonValue* sets = doc.get("Values");
    if (!sets || sets->kind != JsonValue::Array) throw ImportError(name + ": key Values is missing");
    if (static_cast<long>(sets->items.size()) != ny)
        throw ImportError(name + ": Count2D is " + std::to_string(ny) + ", but Values holds " +
                          std::to_string(sets->items.size()) + " sets of points");
    // `pickSlice` gives a 1-based slice, hence the `slice - 1` index.
    const long slice = pickSlice(ny, o.slice, "", name);
    if (o.channel != 1) throw ImportError(name + ": --channel " + std::to_string(o.channel) + ": the file holds one channel");
    const JsonValue* points = sets->items[static_cast<std::size_t>(slice - 1)].get("Values");
    if (!points || points->kind != JsonValue::Array || static_cast<long>(points->items.size()) != n)
        throw ImportError(name + ": set " + std::to_string(slice) + " does not hold PointsCount (" + std::to_string(n) + ") points");
    const JsonValue* ph = doc.get("Phase");
    // Phase is converted from degrees to radians; with no Phase the sum projects onto a plain
    // cosine.
    const double phase = ph && ph->isNumber() ? ph->number * std::numbers::pi / 180.0 : 0.0;

    Spectrum s;
    s.unit = "mT";
    s.format = "Adani e-Spinoza JSON (first harmonic of each modulation period)";
    for (long i = 0; i < n; ++i) {
        const JsonValue* p = points->items[static_cast<std::size_t>(i)].get("Points");
        if (!p || p->kind != JsonValue::Array || p->items.empty())
            throw ImportError(name + ": point " + std::to_string(i + 1) + " holds no samples (key Points)");
        // Example: M = 4, samples (1, 0, -1, 0), phase 0 gives sum = 1·cos 0 + (−1)·cos π = 2, so
        // y = 2/4 · 2 = 1, the cosine's amplitude.
        const double m = static_cast<double>(p->items.size());
        double sum = 0;
        for (std::size_t k = 0; k < p->items.size(); ++k) {
            if (!p->items[k].isNumber())
                throw ImportError(name + ": point " + std::to_string(i + 1) + ", sample " + std::to_string(k + 1) + " is not a number");
            sum += p->items[k].number * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / m - phase);
        }
        s.intensity.push_back(2.0 / m * sum);
        // Spaced over n − 1 intervals so the ends are centre ∓ width/2: centre 340, width 10, n =
        // 3 gives 335, 340, 345 mT. A single point sits at the centre.
        const double mt = n > 1 ? centre - width / 2.0 + width * static_cast<double>(i) / static_cast<double>(n - 1) : centre;
        // Times 10 converts millitesla to gauss.
        s.field.push_back(mt * 10.0);
    }
    const JsonValue* f = doc.get("MwFrequencyKHz");
    // kHz to GHz is a division by 1e6; a missing or non-positive value leaves `freqGHz` unset.
    if (f && f->isNumber() && f->number > 0) s.freqGHz = f->number / 1.0e6;
    if (ny > 1) s.notes.push_back("slice " + std::to_string(slice) + " of " + std::to_string(ny));
    checkFinite(s, name);
    return s;
}

namespace {

// A number written with a decimal comma ("337,512" or "-1,5E-3").
bool commaNumber(std::string t, double& v) {
    // Every comma becomes a point, so "337,512" parses as 337.512.
    for (char& c : t)
        if (c == ',') c = '.';
    return parseNumber(t, v);
}

}  // namespace

Spectrum adaniTextFromBytes(const std::string& text, const std::string& name, const ImportOptions& o) {
    refuseEmpty(text, name, true);
    if (o.slice > 1) throw ImportError(name + ": --slice " + std::to_string(o.slice) + " asked for, but the file holds one spectrum");
    if (o.channel != 1) throw ImportError(name + ": --channel " + std::to_string(o.channel) + ": the file holds one channel");
    Spectrum s;
    s.unit = "mT";
    s.format = "Adani text (.dat)";
    int lineNo = 0;
    // Lines before "==== Parameters:" are ignored. The first all-'=' line after it opens the
    // table; header lines in between are only searched for a frequency.
    bool header = false, table = false;
    for (const std::string& raw : splitLines(text)) {
        ++lineNo;
        const std::string line = trim(raw);
        if (!table) {
            if (line.find("==== Parameters:") != std::string::npos) {
                header = true;
                continue;
            }
            if (header && !line.empty() && line.find_first_not_of('=') == std::string::npos) {
                table = true;
                continue;
            }
            // The search stops at the first header line that yields a non-zero frequency.
            if (header && s.freqGHz == 0) {  // as in any text file, with its commas made points
                std::string dotted = line;
                for (char& c : dotted)
                    if (c == ',') c = '.';
                s.freqGHz = headerFrequency(dotted);
            }
            continue;
        }
        if (line.empty()) continue;
        std::vector<std::string> cols;
        std::string cur;
        // The appended tab flushes the last column. Tabs, spaces and semicolons all separate
        // columns, and runs of them collapse because empty pieces are dropped.
        for (char c : line + "\t") {
            if (c == '\t' || c == ' ' || c == ';') {
                if (!cur.empty()) cols.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        double idx, field, y;
        if (cols.size() < 3 || !commaNumber(cols[0], idx) || !commaNumber(cols[1], field) || !commaNumber(cols[2], y)) {
            // Lines that do not parse are skipped only until the first row is read; after that
            // they are fatal.
            if (s.field.empty()) continue;  // the table's heading
            throw ImportError(name + ", line " + std::to_string(lineNo) + ": expected index, field and intensity, got '" +
                              line.substr(0, 60) + "'");
        }
        // Field in mT times 10 gives gauss.
        s.field.push_back(field * 10.0);
        s.intensity.push_back(y);
    }
    // Covers both a missing Parameters line and a header never closed by a line of '='.
    if (!table) throw ImportError(name + ": no '==== Parameters: ====' header closed by a line of '='");
    if (s.field.empty()) throw ImportError(name + ": no rows of index, field and intensity after the header");
    return s;
}

}  // namespace pf::imp
