// Classification and normalisation of tool-call argument strings, on the strict reader's validity check
// and the repair pass of the JSON repair unit.
//
// Thread-safety: every function is pure; the batch forms run on the calling thread in input order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ombrix::coercion {

// (type name, coerced value text, confidence); the type name is one of "bool", "null", "int", "float",
// "dict", "list", "string".
using Coerced = std::tuple<std::string_view, std::string, double>;
// (normalised JSON text, whether it is valid JSON)
using Normalized = std::pair<std::string, bool>;

// The JSON type of value ("null", "bool", "int", "float", "string", "list", "dict"), or none when it is not
// valid JSON.
std::optional<std::string_view> json_type(std::string_view value);
// Single-quoted strings made double-quoted (True, False and None are left alone).
std::string repair_quotes(std::string_view value);
// The type a bare argument string stands for.
Coerced coerce(std::string_view value);
// As is, then repaired (quotes and Python literals), then without trailing commas; on failure the input.
Normalized normalize(std::string_view value);
std::vector<Coerced> batch_coerce(const std::vector<std::string_view>& values);
std::vector<Normalized> batch_normalize(const std::vector<std::string_view>& values);

}  // namespace ombrix::coercion
