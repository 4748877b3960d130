#pragma once
// The fields of a request's JSON body, read and checked.  Each reader either
// returns a value the studio can use as it is or refuses the request with a
// 400 whose message names the field and what it must be, so a handler never
// meets a malformed value and no malformed body ever crashes the server.
//
// The fit options travel both ways: fitExtrasOf() reads them from a fit
// request, extrasJson() writes those of the last fit into the state
// document, with the same names, so the page sends back what it was shown.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "message.hpp"
#include "powderfit/fit.hpp"

namespace studio {

// The body as a JSON object ({} for an empty body).
nlohmann::json parseBody(const Request& r);

// A whole number from lo to hi; `fallback` when the field is absent.
int intField(const nlohmann::json& j, const char* name, int fallback, int lo, int hi);
// The index of an entry of a list of `size` (at least one): required, from 0 to size - 1.
// REQUIRES: size > 0.
std::size_t indexField(const nlohmann::json& j, std::size_t size);
// A string of at most maxLength bytes: required.
std::string stringField(const nlohmann::json& j, const char* name, std::size_t maxLength);
// A number given as a JSON number or as decimal text: required.
double numberField(const nlohmann::json& j, const char* name);
// The field ranges of "mask": a JSON array of [lo, hi] pairs, or text such as
// "3350-3360, 3400-3405" (a range also "lo..hi" or "lo to hi"); none for null.
std::vector<std::array<double, 2>> maskOf(const nlohmann::json& v);
// The seed of a fit request, from 0 to 2^31 - 1; none (a random seed) when
// absent or null.
std::optional<std::uint32_t> seedField(const nlohmann::json& body);

// The fit options of a fit request ("options": {...}), with the panel's 64
// starts when it names none.  Only their form is checked here: the values
// are checked against the model by the library, so whole numbers of any
// size reach it and its message names the allowed range.
powderfit::FitExtras fitExtrasOf(const nlohmann::json& body);
// The fit options as the state document holds them: the names fitExtrasOf()
// reads, numbers as text(), null for an open side or no baseline.
nlohmann::json extrasJson(const powderfit::FitExtras& x);

}  // namespace studio
