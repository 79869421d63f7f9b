// Python declarations of the multi-pattern matcher.
#include "binding/registry.hpp"
#include "services/pattern_match.hpp"

namespace ombrix::bindings::pattern_match {

namespace core = ombrix::pattern_match;
using core::MatcherRecord;
using core::MatchRecord;
using py::arg;

// The constructor keeps the patterns and the case flag in a MatcherRecord, and every method reuses
// that record. The module-level functions below instead take the patterns as an argument on each
// call. case_insensitive defaults to true, and only ASCII letters fold.
constexpr auto pattern_matcher = py::record_class<MatcherRecord>(
    "PatternMatcher", "Fast multi-pattern matcher using Aho-Corasick algorithm",
    py::constructor(&core::make_matcher, arg("patterns"), arg("case_insensitive", true)),
    py::method("find_all", &core::matcher_find_all, "Every non-overlapping leftmost-longest match, in text order.",
               arg("text")),
    py::method("contains_any", &core::matcher_contains_any, "Whether any pattern occurs.", arg("text")),
    py::method("count_matches", &core::matcher_count_matches, "Number of matches find_all returns.", arg("text")),
    py::method("matched_patterns", &core::matcher_matched_patterns,
               "Distinct pattern indices in order of their first match.", arg("text")),
    py::method("matched_pattern_strings", &core::matcher_matched_pattern_strings,
               "The patterns for matched_patterns(text), same order.", arg("text")),
    py::method("count_by_pattern", &core::matcher_count_by_pattern,
               "Matches per pattern index, for patterns that match (order unspecified).", arg("text")),
    py::method("get_pattern", &core::matcher_get_pattern, "The pattern at idx, or None past the end.", arg("idx")),
    py::method(
        "pattern_count", +[](const MatcherRecord& m) -> std::uint64_t { return m.patterns.size(); },
        "Number of patterns."),
    py::method("replace_all", &core::matcher_replace_all, "text with every match replaced by replacement.",
               arg("text"), arg("replacement")),
    py::method("replace_all_with", &core::matcher_replace_all_with,
               "text with each match replaced by the entry for its pattern index.", arg("text"), arg("replacements")),
    py::field("case_insensitive", &MatcherRecord::case_insensitive, "Whether ASCII letters match in either case."));

// The registry compares the Python name "PatternMatch", not the C++ variable name, against
// registry.def. The start and end offsets are UTF-8 byte offsets, so slice the encoded bytes, not
// the str.
constexpr auto match_result = py::record_class<MatchRecord>(
    "PatternMatch", "One match of a pattern in a text (byte offsets, end exclusive).",
    py::field("pattern_idx", &MatchRecord::pattern_idx, "Index of the pattern that matched."),
    py::field("matched_text", &MatchRecord::matched_text, "The matched text as it occurs in the searched text."),
    py::field("start", &MatchRecord::start, "Byte offset of the match in the UTF-8 text."),
    py::field("end", &MatchRecord::end, "Byte offset just past the match."));

// Takes the patterns on every call, unlike PatternMatcher.contains_any, which reuses its stored
// record.
constexpr auto contains_any_pattern =
    py::function("contains_any_pattern", &core::contains_any_pattern, "Whether any of the patterns occurs in text.",
                 arg("text"), arg("patterns"), arg("case_insensitive", true));
constexpr auto find_all_patterns = py::function(
    "find_all_patterns", &core::find_all_patterns, "Every non-overlapping leftmost-longest match, in text order.",
    arg("text"), arg("patterns"), arg("case_insensitive", true));
// Matches are reported as soon as they end rather than leftmost-longest. The count can therefore
// differ from len(find_all_patterns(...)) for the same arguments.
constexpr auto count_pattern_matches = py::function(
    "count_pattern_matches", &core::count_pattern_matches,
    "Number of non-overlapping matches, each reported as soon as it ends.", arg("text"), arg("patterns"),
    arg("case_insensitive", true));
// The ordering follows earliest-ending matches, so it can differ from
// PatternMatcher.matched_patterns, which follows the leftmost-longest matches of find_all.
constexpr auto get_matched_pattern_indices = py::function(
    "get_matched_pattern_indices", &core::get_matched_pattern_indices,
    "Distinct indices of matching patterns in order of first match (earliest-ending matches).", arg("text"),
    arg("patterns"), arg("case_insensitive", true));
// Returns one boolean per text, in the order the texts were given.
constexpr auto batch_contains_any = py::function(
    "batch_contains_any", &core::batch_contains_any, "For each text, whether any of the patterns occurs in it.",
    arg("texts"), arg("patterns"), arg("case_insensitive", true));
// Each pattern adds its weight at most once, however often it matches. For example, patterns ["a",
// "b"] with weights [1.0, 2.0] on "aa" score 1.0.
constexpr auto weighted_pattern_score =
    py::function("weighted_pattern_score", &core::weighted_pattern_score,
                 "Sum of the weights of the distinct patterns that match.", arg("text"), arg("patterns"),
                 arg("weights"), arg("case_insensitive", true));

}  // namespace ombrix::bindings::pattern_match

// entry_of checks that py::ClassOf<MatcherRecord>::decl is this declaration. Without this line the
// unit below fails to compile.
OMBRIX_CLASS_OF(pattern_match, pattern_matcher);
OMBRIX_CLASS_OF(pattern_match, match_result);
// The order must match the unit's lines in registry.def exactly, with classes and functions
// interleaved as the table lists them.
OMBRIX_UNIT(pattern_match, pattern_matcher, match_result, contains_any_pattern, find_all_patterns,
            count_pattern_matches, get_matched_pattern_indices, batch_contains_any, weighted_pattern_score);
