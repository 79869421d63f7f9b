// Python declarations of the response sanitizer.
#include "binding/registry.hpp"
#include "services/sanitizer.hpp"

namespace ombrix::bindings::sanitizer {

namespace core = ombrix::sanitizer;
using py::arg;

// Returns the cleaned reply text. The docstring names the three kinds of content it removes.
constexpr auto sanitize_response = py::function(
    "sanitize_response", &core::sanitize_response,
    "Remove malformed tool-call markup, thinking markers and leaked instruction sentences from a reply.", arg("text"));
constexpr auto is_garbage_content =
    py::function("is_garbage_content", &core::is_garbage_content,
                 "Whether the text looks like malformed tool-call output.", arg("content"));
// The offsets are UTF-8 bytes, so slice text.encode("utf-8"), not the str. Results are sorted by
// start.
constexpr auto detect_leakage_patterns = py::function(
    "detect_leakage_patterns", &core::detect_leakage_patterns,
    "Leaked instruction sentences as (start, end, pattern_name), UTF-8 byte offsets, sorted by start.", arg("text"));
constexpr auto strip_markup = py::function(
    "strip_markup", &core::strip_markup,
    "Remove every tag-like <...> construct and collapse whitespace to single spaces.", arg("text"));
// Returns a pair rather than raising, so a rejected name is an ordinary result.
constexpr auto validate_tool_name = py::function(
    "validate_tool_name", &core::validate_tool_name,
    "(is_valid, rejection_reason): whether a tool name is plausible rather than hallucinated, and why not.",
    arg("name"));

}  // namespace ombrix::bindings::sanitizer

// Must list exactly this unit's registry.def names, in table order.
OMBRIX_UNIT(sanitizer, sanitize_response, is_garbage_content, detect_leakage_patterns, strip_markup,
            validate_tool_name);
