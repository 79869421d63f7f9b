// Python declarations of argument value coercion.
#include "binding/registry.hpp"
#include "services/coercion.hpp"
#include "services/json_repair.hpp"

namespace ombrix::bindings::coercion {

namespace core = ombrix::coercion;
using py::arg;

// The coerced value comes back as a string, not as a Python object of the guessed type. Callers
// must convert it themselves using type_name.
constexpr auto coerce_string_type = py::function(
    "coerce_string_type", &core::coerce,
    "Guess the type a bare argument string stands for. Returns (type_name, coerced_value_str,\n"
    "confidence), type_name one of \"bool\", \"null\", \"int\", \"float\", \"dict\", \"list\", \"string\".",
    arg("value"));
// Results keep input order, so element i is the triple for values[i].
constexpr auto batch_coerce_string_types = py::function(
    "batch_coerce_string_types", &core::batch_coerce, "coerce_string_type for each string, in input order.",
    arg("values"));
// The three attempts run in order, and the first one that yields valid JSON wins. On failure the
// flag is False and the text is unchanged, so callers should check the flag rather than compare
// the output with the input.
constexpr auto normalize_json_string = py::function(
    "normalize_json_string", &core::normalize,
    "Make near-JSON valid: as is, then repaired (quotes and Python literals), then without trailing\n"
    "commas. Returns (normalized_json, success); on failure the input comes back unchanged.",
    arg("value"));
constexpr auto batch_normalize_json_strings = py::function(
    "batch_normalize_json_strings", &core::batch_normalize, "normalize_json_string for each string, in input order.",
    arg("values"));
constexpr auto repair_quotes = py::function(
    "repair_quotes", &core::repair_quotes,
    "Convert single-quoted strings to double-quoted ones (True, False and None are left alone).", arg("value"));
// Bound straight from the json_repair service rather than the coercion core. Text holding two
// values, such as "{} {}", is not valid.
constexpr auto is_valid_json = py::function("is_valid_json", &ombrix::json_repair::is_valid_json,
                                            "Whether value holds exactly one strict JSON value.", arg("value"));
// Separates int from float, unlike JSON's single number type. Returns None for invalid input
// instead of raising.
constexpr auto get_json_type = py::function(
    "get_json_type", &core::json_type,
    "The JSON type of value (\"null\", \"bool\", \"int\", \"float\", \"string\", \"list\", \"dict\"),\n"
    "or None when value is not valid JSON.",
    arg("value"));

}  // namespace ombrix::bindings::coercion

// Registers the seven coercion functions as one unit; it declares no classes, so no
// OMBRIX_CLASS_OF lines come first.
OMBRIX_UNIT(coercion, coerce_string_type, batch_coerce_string_types, normalize_json_string,
            batch_normalize_json_strings, repair_quotes, is_valid_json, get_json_type);
