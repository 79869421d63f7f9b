// Literal multi-pattern matching: a reusable matcher (leftmost-longest, non-overlapping) and one-shot
// functions over a pattern list, whose automata a small process-wide cache keeps.
//
// Thread-safety: a MatcherRecord is immutable and shares its automaton between copies; the cache is the one
// structure behind a lock, held only to look up and to insert.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/aho_corasick.hpp"
#include "platform/result.hpp"

namespace ombrix::pattern_match {

namespace ac = ombrix::aho_corasick;
using AutomatonPtr = std::shared_ptr<const ac::Automaton>;

struct MatchRecord {
    std::uint64_t pattern_idx = 0;
    std::string matched_text;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct MatcherRecord {
    std::vector<std::string> patterns;
    AutomatonPtr automaton;  // leftmost-longest, shared between copies of the record
    bool case_insensitive = true;
};

// ---- the matcher

Result<MatcherRecord> make_matcher(std::vector<std::string> patterns, bool case_insensitive);
// Every non-overlapping leftmost-longest match, in text order.
std::vector<MatchRecord> matcher_find_all(const MatcherRecord& m, std::string_view text);
bool matcher_contains_any(const MatcherRecord& m, std::string_view text);
std::uint64_t matcher_count_matches(const MatcherRecord& m, std::string_view text);
// Distinct pattern indices in order of their first match.
std::vector<std::uint64_t> matcher_matched_patterns(const MatcherRecord& m, std::string_view text);
std::vector<std::string> matcher_matched_pattern_strings(const MatcherRecord& m, std::string_view text);
// Matches per pattern index, for the patterns that match.
std::unordered_map<std::uint64_t, std::uint64_t> matcher_count_by_pattern(const MatcherRecord& m,
                                                                          std::string_view text);
std::optional<std::string> matcher_get_pattern(const MatcherRecord& m, std::uint64_t idx);
std::string matcher_replace_all(const MatcherRecord& m, std::string_view text, std::string_view replacement);
// Value error unless there is one replacement per pattern.
Result<std::string> matcher_replace_all_with(const MatcherRecord& m, std::string_view text,
                                             const std::vector<std::string>& replacements);

// ---- one-shot functions over a pattern list (leftmost-longest for the matches, else earliest-ending)

std::vector<MatchRecord> find_all_patterns(std::string_view text, std::span<const std::string_view> patterns,
                                           bool case_insensitive);
bool contains_any_pattern(std::string_view text, std::span<const std::string_view> patterns, bool case_insensitive);
std::vector<bool> batch_contains_any(std::span<const std::string_view> texts,
                                     std::span<const std::string_view> patterns, bool case_insensitive);
std::uint64_t count_pattern_matches(std::string_view text, std::span<const std::string_view> patterns,
                                    bool case_insensitive);
std::vector<std::uint64_t> get_matched_pattern_indices(std::string_view text,
                                                       std::span<const std::string_view> patterns,
                                                       bool case_insensitive);
// Value error unless there is one weight per pattern.
Result<double> weighted_pattern_score(std::string_view text, std::span<const std::string_view> patterns,
                                      std::span<const double> weights, bool case_insensitive);

}  // namespace ombrix::pattern_match
