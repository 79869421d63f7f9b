// Cleaning and judging model replies: tag stripping, removal of malformed tool-call markup, thinking
// markers and leaked prompt sentences, garbage and leakage detection, tool-name plausibility.
//
// Thread-safety: all functions are pure; their patterns are compiled once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ombrix::sanitizer {

// Every tag-like <...> construct removed, whitespace collapsed to single spaces.
std::string strip_markup(std::string_view text);
// Malformed tool-call markup, thinking markers and leaked instruction sentences removed.
std::string sanitize_response(std::string_view input);
// Whether the text looks like malformed tool-call output.
bool is_garbage_content(std::string_view content);

// (start byte, end byte, pattern name) of a leaked instruction sentence.
using LeakageRecord = std::tuple<std::uint64_t, std::uint64_t, std::string_view>;
// Every leaked instruction sentence, sorted by start.
std::vector<LeakageRecord> detect_leakage_patterns(std::string_view text);

// (is_valid, rejection reason); the reason is absent exactly when the name is valid.
std::pair<bool, std::optional<std::string>> validate_tool_name(std::string_view name);

}  // namespace ombrix::sanitizer
