#include "batch/collect.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "batch/manifest.hpp"
#include "powderfit/model.hpp"

namespace fs = std::filesystem;

namespace pf::batch {

namespace {

using Json = nlohmann::ordered_json;

struct Entry {
    std::uint64_t row = 0;
    std::string name, parfile, measured, status, finalError, evaluations, message;
    std::map<std::string, std::pair<std::string, std::string>> params;  // key: value, sigma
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

Json readJson(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw UsageError(p.string() + ": not a JSON document: " + e.what());
    }
}

void takeBatch(Entry& e, const Json& doc, const fs::path& p) {
    if (!doc.contains("batch") || !doc["batch"].is_object())
        throw UsageError(p.string() + ": expected a \"batch\" member naming the row (written by powderfit-batch)");
    const Json& b = doc["batch"];
    e.name = b.value("name", "");
    e.parfile = b.value("parfile", "");
    e.measured = b.value("measured", "");
    e.row = b.value("row", std::uint64_t{0});
}

}  // namespace

Table collectTable(const std::string& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw UsageError(dir + ": not a folder");
    std::vector<fs::path> files;
    for (const auto& de : fs::directory_iterator(dir, ec)) {
        const std::string fn = de.path().filename().string();
        if (de.is_regular_file() && fn.ends_with(".json") && fn[0] != '.') files.push_back(de.path());
    }
    if (ec) throw UsageError(dir + ": " + ec.message());
    std::sort(files.begin(), files.end());
    std::map<std::string, Entry> byName;
    std::map<std::string, fs::file_time_type> when;
    std::map<Order, std::string> keys;  // every fitted parameter in table order
    for (const fs::path& p : files) {
        const Json doc = readJson(p);
        const std::string format = doc.is_object() ? doc.value("format", "") : "";
        Entry e;
        if (format == "powderfit-batch-failure") {
            takeBatch(e, doc, p);
            e.status = "failed";
            e.message = doc.value("message", "");
        } else if (format == "powderfit-results") {
            if (!doc.contains("batch")) continue;  // a results file of another run kept in the folder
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
        } else {
            continue;  // not a batch record
        }
        // A row with both records (a run stopped between the two writes): the newer tells.
        const auto t = fs::last_write_time(p, ec);
        if (auto it = byName.find(e.name); it != byName.end() && !(when[e.name] < t)) continue;
        when[e.name] = t;
        byName[e.name] = std::move(e);
    }
    std::vector<const Entry*> rows;
    for (const auto& [name, e] : byName) rows.push_back(&e);
    // By manifest row, rows of one number (from other manifests) by name.
    std::sort(rows.begin(), rows.end(), [](const Entry* a, const Entry* b) {
        return a->row != b->row ? a->row < b->row : a->name < b->name;
    });

    Table t;
    std::string& s = t.csv;
    s = "name,parfile,measured,status,final_error,evaluations";
    for (const auto& [o, key] : keys) s += "," + csvField(key) + "," + csvField(key + "_sigma");
    s += ",message\n";
    for (const Entry* e : rows) {
        s += csvField(e->name) + "," + csvField(e->parfile) + "," + csvField(e->measured) + "," + e->status + "," +
             e->finalError + "," + e->evaluations;
        for (const auto& [o, key] : keys) {
            auto it = e->params.find(key);
            if (it == e->params.end()) s += ",,";
            else s += "," + it->second.first + "," + it->second.second;
        }
        s += "," + csvField(e->message) + "\n";
        (e->status == "ok" ? t.ok : t.failed)++;
    }
    return t;
}

}  // namespace pf::batch
