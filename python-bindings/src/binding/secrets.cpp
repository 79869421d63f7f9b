// Python declarations of the secret scanner.
#include "binding/registry.hpp"
#include "services/secrets.hpp"

// {"total_matches": int, "has_secrets": bool, "by_type": {...}, "by_severity": {...}}
template <>
struct ombrix::py::ToPython<ombrix::secrets::Summary> {
    // Builds a fixed four-key dict. has_secrets is not stored but derived from total, so a total
    // of 0 always gives False.
    static PyObject* convert(const secrets::Summary& s) {
        // The by_type and by_severity maps pass through as_dict, so each becomes a Python dict.
        return keyed_dict(item("total_matches", s.total), item("has_secrets", s.total > 0),
                          item("by_type", as_dict(s.by_type)), item("by_severity", as_dict(s.by_severity)));
    }
};

namespace ombrix::bindings::secrets {

namespace core = ombrix::secrets;
using core::SecretMatch;
using py::arg;

// Never shows the matched text: reprs end up in logs.
std::string match_repr(const SecretMatch& m) {
    // Produces, for example, SecretMatch(type='T', severity='high', line=3). matched_text, start
    // and end are left out.
    std::string out = "SecretMatch(type='";
    out += m.secret_type;
    out += "', severity='";
    out += m.severity;
    out += "', line=";
    // line_number is numeric, so it is appended without quotes, unlike the two string fields.
    out += std::to_string(m.line_number);
    out += ')';
    return out;
}

// The default repr is replaced by match_repr so the secret never appears. The matched_text field
// still exposes it to callers.
constexpr auto secret_match = py::record_class<SecretMatch>(
    "SecretMatch", "Secret match result",
    py::field("secret_type", &SecretMatch::secret_type, "The kind of secret, as named by list_secret_patterns()."),
    py::field("matched_text", &SecretMatch::matched_text, "The matched text."),
    py::field("severity", &SecretMatch::severity, "\"critical\", \"high\" or \"medium\"."),
    py::field("start", &SecretMatch::start, "Byte offset of the match in the UTF-8 text."),
    py::field("end", &SecretMatch::end, "Byte offset just past the match in the UTF-8 text."),
    py::field("line_number", &SecretMatch::line_number, "1-based line of the match start."), py::repr(&match_repr));

// Results are grouped by pattern, not sorted by offset, so sort by start when text order is
// needed.
constexpr auto scan_secrets = py::function(
    "scan_secrets", &core::scan, "Every match of every secret pattern, pattern by pattern, each left to right.",
    arg("text"));
constexpr auto has_secrets = py::function(
    "has_secrets", &core::has_secrets, "Whether any secret pattern matches anywhere in the text.", arg("text"));
// Uses the same order and names as list_secret_patterns().
constexpr auto get_secret_types =
    py::function("get_secret_types", &core::secret_types,
                 "The names of the secret patterns that match, in table order.", arg("text"));
// mask_char defaults to "*" and visible_chars to 4, so a 20-byte match keeps 4 bytes at each end
// and masks the middle 12.
constexpr auto mask_secrets =
    py::function("mask_secrets", &core::mask_secrets,
                 "The text with every matched secret, and every copy of it, masked except for its first and last "
                 "visible_chars bytes.",
                 arg("text"), arg("mask_char", "*"), arg("visible_chars", 4));
// The count 20 in this docstring is written by hand and must change along with the pattern table.
constexpr auto list_secret_patterns = py::function(
    "list_secret_patterns", &core::pattern_names, "The names of the 20 secret patterns, in table order.");
constexpr auto scan_secrets_summary = py::function(
    "scan_secrets_summary", &core::summarize,
    "Counts of the scan's matches: total_matches, has_secrets, by_type and by_severity.", arg("text"));

}  // namespace ombrix::bindings::secrets

OMBRIX_CLASS_OF(secrets, secret_match);
// The arguments must follow this unit's lines in registry.def, with the class first.
OMBRIX_UNIT(secrets, secret_match, scan_secrets, has_secrets, get_secret_types, mask_secrets, list_secret_patterns,
            scan_secrets_summary);
