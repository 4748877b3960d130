#include "collect.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "manifest.hpp"
#include "powderfit/model.hpp"

namespace fs = std::filesystem;

namespace pf::batch {

namespace {

using Json = nlohmann::ordered_json;

struct Entry {
    std::uint64_t row = 0;
    std::string name, parfile, measured, status, finalError, evaluations, message;
    std::map<std::string, std::pair<std::string, std::string>> params;  // key: value, sigma
    std::vector<std::pair<std::string, std::string>> columns;  // the manifest's own columns: header, cell
};

// Where a parameter key sorts: species, nucleus, column of the parameter table.
using Order = std::tuple<int, int, int, std::string>;

Order orderOf(const Json& p) {
    const std::string name = p.value("name", "");
    const int species = p.value("species", 0);
    const int nucleus = p.contains("nucleus") && p["nucleus"].is_number() ? p["nucleus"].get<int>() : 0;
    const auto& names = nucleus > 0 ? powderfit::nucleusParamNames() : powderfit::speciesParamNames();
    const int col = static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
    return {species, nucleus, col, name};
}

std::string numberText(const Json& j) { return j.is_number() ? j.dump() : ""; }

// The document in a file; discarded when it is not JSON.
Json readJson(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Json::parse(in, nullptr, false);
}

// A text member of a record ("" when absent).
std::string text(const Json& obj, const char* key, const fs::path& p) {
    if (!obj.contains(key)) return "";
    if (!obj[key].is_string()) throw UsageError(p.string() + ": expected text in the member \"" + key + "\", got " +
                                                obj[key].type_name());
    return obj[key].get<std::string>();
}

void takeBatch(Entry& e, const Json& doc, const fs::path& p) {
    if (!doc.contains("batch") || !doc["batch"].is_object())
        throw UsageError(p.string() + ": expected a \"batch\" member naming the row (written by powderfit-batch)");
    const Json& b = doc["batch"];
    e.name = text(b, "name", p);
    e.parfile = text(b, "parfile", p);
    e.measured = text(b, "measured", p);
    if (b.contains("row") && !b["row"].is_number_unsigned())
        throw UsageError(p.string() + ": expected a row number from 1 in the member \"row\", got " + b["row"].dump());
    e.row = b.value("row", std::uint64_t{0});
    if (b.contains("columns")) {
        if (!b["columns"].is_object())
            throw UsageError(p.string() + ": expected an object of the manifest's columns in the member \"columns\", got " +
                             b["columns"].type_name());
        for (const auto& [header, value] : b["columns"].items())
            e.columns.emplace_back(header, text(b["columns"], header.c_str(), p));
    }
}

// The parameters of a model file's results document: fitted and tied ones by
// their paths (in name order, after every parameter-file parameter), then
// each spectrum's linear terms ("X.scale", "X.baseline.c0", ...).
void takeModelFit(Entry& e, const Json& f, std::map<Order, std::string>& keys) {
    constexpr int kModel = std::numeric_limits<int>::max() - 1;
    for (const char* group : {"parameters", "tied"})
        for (const Json& q : f.value(group, Json::array())) {
            const std::string path = q.value("path", "");
            keys[Order{kModel, 0, 0, path}] = path;
            e.params[path] = {numberText(q.value("value", Json())), numberText(q.value("stderr", Json()))};
        }
    for (const Json& q : f.value("linear", Json::array())) {
        const std::string key = q.value("spectrum", "") + "." + q.value("name", "");
        keys[Order{kModel, 1, 0, key}] = key;
        e.params[key] = {numberText(q.value("value", Json())), numberText(q.value("stderr", Json()))};
    }
}

// A text cell of the table: quoted as CSV needs, and one that a spreadsheet
// would take for a formula (beginning with =, +, -, @, a tab or a carriage
// return) led by an apostrophe, which shows it as the text it is.
std::string cell(const std::string& s) {
    const bool formula = !s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos;
    return csvField(formula ? "'" + s : s);
}

// The row of a batch record, its parameter keys added to `keys`; false for
// a document that is no batch record.
bool takeRecord(Entry& e, const Json& doc, const std::string& format, const fs::path& p,
                std::map<Order, std::string>& keys) {
    if (format == "powderfit-batch-failure") {
        takeBatch(e, doc, p);
        e.status = "failed";
        e.message = text(doc, "message", p);
    } else if (format == "powderfit-results") {
        if (!doc.contains("batch")) return false;  // a results file of another run kept in the folder
        takeBatch(e, doc, p);
        e.status = "ok";
        if (doc.contains("final_error")) e.finalError = numberText(doc["final_error"]);
        if (doc.contains("fit") && doc["fit"].is_object()) {
            const Json& f = doc["fit"];
            if (f.contains("evaluations")) e.evaluations = numberText(f["evaluations"]);
            for (const Json& q : f.value("parameters", Json::array())) {
                const Order o = orderOf(q);
                const std::string key = powderfit::ParamId{std::get<0>(o), std::get<1>(o), std::get<3>(o)}.key();
                keys[o] = key;
                const Json none;
                const Json& sigma = q.contains("sigma") ? q["sigma"] : q.contains("stderr") ? q["stderr"] : none;
                e.params[key] = {numberText(q.value("value", Json())), numberText(sigma)};
            }
            // The linear terms of fits with options, after every fitted
            // parameter: the scale, then the baseline coefficients.
            for (const Json& q : f.value("linear_parameters", Json::array())) {
                const std::string name = q.value("name", "");
                const bool coef = name.size() == 11 && name.starts_with("baseline.c") && name[10] >= '0' && name[10] <= '9';
                const int at = name == "scale" ? 0 : coef ? 1 + (name[10] - '0') : 11;
                keys[Order{std::numeric_limits<int>::max(), 0, at, name}] = name;
                e.params[name] = {numberText(q.value("value", Json())), numberText(q.value("stderr", Json()))};
            }
        }
    } else if (format.empty() && doc.is_object() && doc.contains("model_file") && doc.contains("batch")) {
        takeBatch(e, doc, p);  // a model-file row: parfile names the model
        e.status = "ok";
        if (doc.contains("fit") && doc["fit"].is_object()) {
            const Json& f = doc["fit"];
            if (f.contains("error")) e.finalError = numberText(f["error"]);
            if (f.contains("evaluations")) e.evaluations = numberText(f["evaluations"]);
            takeModelFit(e, f, keys);
        }
    } else {
        return false;  // not a batch record
    }
    return true;
}

}  // namespace

Table collectTable(const std::string& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw UsageError(dir + ": not a folder");
    std::vector<fs::path> files;
    for (const auto& de : fs::directory_iterator(dir, ec)) {
        const std::string fn = de.path().filename().string();
        if (de.is_regular_file() && fn.ends_with(".json")) files.push_back(de.path());
    }
    if (ec) throw UsageError(dir + ": " + ec.message());
    std::sort(files.begin(), files.end());
    std::map<std::string, Entry> byName;
    std::map<std::string, fs::file_time_type> when;
    std::map<Order, std::string> keys;  // every fitted parameter in table order
    std::vector<std::string> columns;   // the manifest's own columns, as first met in row order
    Table t;
    for (const fs::path& p : files) {
        const Json doc = readJson(p);
        if (doc.is_discarded()) {
            t.warnings.push_back(p.string() + ": not a JSON document; passed over");
            continue;
        }
        const std::string format = doc.is_object() && doc.contains("format") && doc["format"].is_string()
                                       ? doc["format"].get<std::string>()
                                       : "";
        Entry e;
        try {
            if (!takeRecord(e, doc, format, p, keys)) continue;
        } catch (const Json::exception& ex) {
            throw UsageError(p.string() + ": a batch record with a value of the wrong type: " + ex.what());
        }
        // A row with both records (a run stopped between the two writes): the newer tells.
        const auto written = fs::last_write_time(p, ec);
        if (auto it = byName.find(e.name); it != byName.end() && !(when[e.name] < written)) continue;
        when[e.name] = written;
        byName[e.name] = std::move(e);
    }
    std::vector<const Entry*> rows;
    for (const auto& [name, e] : byName) rows.push_back(&e);
    // By manifest row, rows of one number (from other manifests) by name.
    std::sort(rows.begin(), rows.end(), [](const Entry* a, const Entry* b) {
        return a->row != b->row ? a->row < b->row : a->name < b->name;
    });

    for (const Entry* e : rows)
        for (const auto& [header, value] : e->columns)
            if (std::find(columns.begin(), columns.end(), header) == columns.end()) columns.push_back(header);
    std::string& s = t.csv;
    s = "name,parfile,measured";
    for (const std::string& c : columns) s += "," + cell(c);
    s += ",status,final_error,evaluations";
    for (const auto& [o, key] : keys) s += "," + cell(key) + "," + cell(key + "_sigma");
    s += ",message\n";
    for (const Entry* e : rows) {
        s += cell(e->name) + "," + cell(e->parfile) + "," + cell(e->measured);
        for (const std::string& c : columns) {
            auto it = std::find_if(e->columns.begin(), e->columns.end(), [&](const auto& hv) { return hv.first == c; });
            s += "," + (it == e->columns.end() ? std::string() : cell(it->second));
        }
        s += "," + e->status + "," + e->finalError + "," + e->evaluations;
        for (const auto& [o, key] : keys) {
            auto it = e->params.find(key);
            if (it == e->params.end()) s += ",,";
            else s += "," + it->second.first + "," + it->second.second;
        }
        s += "," + cell(e->message) + "\n";
        (e->status == "ok" ? t.ok : t.failed)++;
    }
    return t;
}

}  // namespace pf::batch
