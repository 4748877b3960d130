#pragma once
// A small reader of JSON for the spectrometer files written as JSON (Adani
// e-Spinoza, CIQTEK).  It builds the whole tree of values at once, numbers as
// double, and refuses what is not JSON with the position of the fault; the
// nesting depth is bounded so that a hostile file cannot exhaust the stack.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pf::imp {

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;               // Array
    std::map<std::string, JsonValue> members;   // Object (a repeated key: the first)

    // The member of that name, or nullptr (also when this is no object).
    const JsonValue* get(const std::string& key) const;
    bool isNumber() const { return kind == Number; }
};

// The document, or an ImportError "FILE: JSON: ... at byte N".
JsonValue parseJson(const std::string& text, const std::string& file);

// Whether the text opens as a JSON object (after blanks and a UTF-8 mark).
bool looksLikeJsonObject(const std::string& text);

}  // namespace pf::imp
