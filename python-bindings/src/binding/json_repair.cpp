// Python declarations of JSON repair and object extraction.
#include "binding/registry.hpp"
#include "services/json_repair.hpp"

namespace ombrix::bindings::json_repair {

namespace core = ombrix::json_repair;
using py::arg;

// Per the docstring, {'a': True, 'b': None} comes back as {"a": true, "b": null}. Nothing checks
// the result, so json.loads can still reject it.
constexpr auto repair_json = py::function(
    "repair_json", &core::repair,
    "Turn Python-dict-style text into JSON: single-quoted strings become double-quoted, and True,\n"
    "False and None outside strings become true, false and null. Valid JSON without those patterns\n"
    "is returned unchanged; the result is not validated.",
    arg("input"));
// The offsets count bytes, so for non-ASCII text slice text.encode("utf-8")[start:end] rather than
// text[start:end].
constexpr auto extract_json_objects = py::function(
    "extract_json_objects", &core::extract_objects,
    "Find the JSON objects and arrays embedded in text, repairing candidates where needed.\n"
    "Returns (start_pos, end_pos, json_string) tuples in ascending order, never overlapping;\n"
    "positions are byte offsets into the UTF-8 encoding of text (end exclusive).",
    arg("text"));

}  // namespace ombrix::bindings::json_repair

// The arguments must list this unit's registry.def names in table order, or the static_assert
// inside OMBRIX_UNIT stops the build.
OMBRIX_UNIT(json_repair, repair_json, extract_json_objects);
