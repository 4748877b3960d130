// CIQTEK .epr files: JSON whose dataStore.lineDataList holds one entry per
// recorded line, each with ReData and ImData as [field (G), value] pairs, the
// microwave frequency `freq` (GHz) and the kind of experiment `type`.  The
// real part is channel 1, the imaginary part channel 2; several lines make a
// two-dimensional set taken one slice at a time.
#include <string>

#include "convert/common.hpp"
#include "convert/json.hpp"
#include "convert/vendors.hpp"

namespace pf::imp {

using namespace detail;

Spectrum ciqtekFromBytes(const std::string& text, const std::string& name, const ImportOptions& o) {
    refuseEmpty(text, name, true);
    const JsonValue doc = parseJson(text, name);
    const JsonValue* store = doc.get("dataStore");
    const JsonValue* lines = store ? store->get("lineDataList") : nullptr;
    if (!lines || lines->kind != JsonValue::Array || lines->items.empty())
        throw ImportError(name + ": key dataStore.lineDataList is missing or empty");
    // The experiment: the file's type, else the line's ("1DFieldSweep").
    const JsonValue* fileType = doc.get("type");
    const JsonValue* lineType = lines->items[0].get("type");
    std::string type = fileType && fileType->kind == JsonValue::String ? fileType->text : "";
    if (type.empty() && lineType && lineType->kind == JsonValue::String) type = lineType->text;
    const std::string t = lower(type);
    if (t.find("field") == std::string::npos || t.find("sweep") == std::string::npos)
        throw ImportError(name + ": the experiment is '" + type + "': not a field sweep");
    needFieldAxis("", type, name);
    if (t.find("pulse") != std::string::npos)
        throw ImportError(name + ": the experiment is '" + type + "': a pulse experiment, not a cw field sweep");
    const long ny = static_cast<long>(lines->items.size());
    const long slice = pickSlice(ny, o.slice, "", name);
    if (o.channel < 1 || o.channel > 2)
        throw ImportError(name + ": --channel " + std::to_string(o.channel) + " is outside 1 (real) to 2 (imaginary)");
    const JsonValue& line = lines->items[static_cast<std::size_t>(slice - 1)];
    const char* key = o.channel == 1 ? "ReData" : "ImData";
    const JsonValue* pairs = line.get(key);
    if (!pairs || pairs->kind != JsonValue::Array || pairs->items.empty())
        throw ImportError(name + ": line " + std::to_string(slice) + " has no " + key + " pairs");
    Spectrum s;
    s.unit = "G";
    s.format = "CIQTEK .epr (JSON)";
    for (std::size_t i = 0; i < pairs->items.size(); ++i) {
        const JsonValue& p = pairs->items[i];
        if (p.kind != JsonValue::Array || p.items.size() != 2 || !p.items[0].isNumber() || !p.items[1].isNumber())
            throw ImportError(name + ": " + key + " entry " + std::to_string(i + 1) + " is not a pair [field, value]");
        s.field.push_back(p.items[0].number);
        s.intensity.push_back(p.items[1].number);
    }
    const JsonValue* f = line.get("freq");
    if (f && f->isNumber() && f->number > 0) s.freqGHz = f->number;
    s.notes.push_back(std::string("channel ") + (o.channel == 1 ? "1 of 2, the real part" : "2 of 2, the imaginary part") +
                      (o.channel == 1 ? " (--channel 2 picks the imaginary)" : ""));
    if (ny > 1) s.notes.push_back("slice " + std::to_string(slice) + " of " + std::to_string(ny));
    return s;
}

}  // namespace pf::imp
