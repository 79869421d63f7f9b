// Secret scanning: a fixed table of credential patterns, their matches with line numbers, summaries, and
// masking of every copy of every matched secret.
//
// Thread-safety: all functions are pure; the compiled table is built once per process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::secrets {

struct SecretMatch {
    std::string_view secret_type;  // names and severities are the table's literals
    std::string_view severity;
    std::string matched_text;
    std::uint64_t start = 0, end = 0, line_number = 0;
};

struct Summary {
    std::uint64_t total = 0;
    std::vector<std::pair<std::string_view, std::uint64_t>> by_type, by_severity;  // first-seen order
};

// Every match of every pattern, pattern by pattern, each left to right.
std::vector<SecretMatch> scan(std::string_view text);
bool has_secrets(std::string_view text);
// The names of the patterns that match, in table order.
std::vector<std::string_view> secret_types(std::string_view text);
// The names of all patterns, in table order.
std::vector<std::string_view> pattern_names();
Summary summarize(std::string_view text);
// The text with every matched secret, and every copy of it, masked except for its first and last `visible`
// bytes; Value error "expected a string of length 1" unless mask_char is one character.
Result<std::string> mask_secrets(std::string_view text, std::string_view mask_char, std::uint64_t visible);

}  // namespace ombrix::secrets
