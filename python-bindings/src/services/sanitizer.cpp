// Cleaning and judging model replies: tag stripping, removal of malformed tool-call markup, thinking
// markers and leaked prompt sentences, garbage and leakage detection, tool-name plausibility.
//
// All patterns are compiled once per process and only read afterwards.

#include <algorithm>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "services/sanitizer.hpp"
#include "platform/message.hpp"
#include "platform/regex.hpp"
#include "platform/scan.hpp"
#include "platform/unicode.hpp"
#include "services/streaming_filter.hpp"

namespace ombrix::sanitizer {

using regex::StaticRegex;

namespace {

const StaticRegex kTag(R"re(<[^>]+>)re");

struct Rule {
    StaticRegex pattern;
    std::string_view replacement;
};

// Applied in this order, each to the result of the one before.
const Rule kCleanupRules[] = {
    {StaticRegex(R"re((</\w+>\s*){3,})re"), ""},
    {StaticRegex(R"re(</?function[^>]*>)re"), ""},
    {StaticRegex(R"re(</?parameter[^>]*>)re"), ""},
    {StaticRegex(R"re(</?tool[^>]*>)re"), ""},
    {StaticRegex(R"re(</?IMPORTANT[^>]*>)re"), ""},
    {StaticRegex(R"re(\{"name":\s*"[^"]+",\s*"arguments":\s*\{[^}]*\}\})re"), ""},
    {StaticRegex(R"re(\n{4,})re"), "\n\n\n"},
};

const StaticRegex kGarbagePatterns[] = {
    StaticRegex(R"re(FUNCTION_CALL\s*\{)re"),
    StaticRegex(R"re(</function>\s*</function>)re"),
    StaticRegex(R"re(<parameter[^>]*>)re"),
    StaticRegex(R"re((?m)^\s*\{\s*"name":\s*"[^"]+",\s*"arguments":)re"),
    StaticRegex(R"re((?m)^\s*<IMPORTANT>)re"),
    StaticRegex(R"re((?m)^\s*Do NOT)re"),
    StaticRegex(R"re((?m)^\s*NEVER\s+)re"),
    StaticRegex(R"re(\[TOOL_REQUEST\])re"),
    StaticRegex(R"re(\[END_TOOL_REQUEST\])re"),
};

struct Leakage {
    std::string_view name;
    StaticRegex pattern;
};

// Sentences of the model's own instructions; "." stops at the line feed, so each match runs to the end
// of its line.
const Leakage kLeakagePatterns[] = {
    {"no_new_params", StaticRegex(R"re((?i)Do not invent any new (?:or additional )?parameters.*)re")},
    {"string_params", StaticRegex(R"re((?i)The parameter value should be passed as a string.*)re")},
    {"multiple_funcs", StaticRegex(R"re((?i)If you want to call multiple functions.*)re")},
    {"no_surround", StaticRegex(R"re((?i)Do NOT surround the function call.*)re")},
    {"required_params", StaticRegex(R"re((?i)All parameters are required unless.*)re")},
    {"no_direct_access", StaticRegex(R"re((?i)The agent is not allowed to directly access.*)re")},
    {"begin_list_dir", StaticRegex(R"re((?i)Begin by calling list_directory.*)re")},
};

const StaticRegex kToolName(R"re(^[a-zA-Z][a-zA-Z0-9_]*$)re");

// Names models invent when they copy an example instead of naming a real tool; byte prefixes.
constexpr std::string_view kHallucinationPrefixes[] = {
    "example_", "func_", "function_", "tool_name", "my_", "test_tool", "sample_",
};

// Rejection reasons reported by validate_tool_name.
enum class Reason : unsigned char { Empty, Prefix, Suffix, StartsWithTag, Whitespace, Number, Characters, kCount };

constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "empty_or_invalid_type",
    "invalid_prefix:{}",
    "invalid_suffix",
    "starts_with_tag",
    "contains_whitespace",
    "starts_with_number",
    "invalid_characters",
}};

// Replaces `text` by the result of one rule when the rule matched.
void apply(const re2::RE2& pattern, std::string_view replacement, std::string& text, std::string& scratch) {
    if (scan::replace_all(pattern, text, replacement, scratch)) text.swap(scratch);
}

// Plain substring removal, in place: kept runs slide left over the removed markers.
void remove_literal(std::string_view needle, std::string& text) {
    std::size_t found = text.find(needle);
    if (found == std::string::npos) return;
    std::size_t out = found;
    std::size_t in = found + needle.size();
    for (;;) {
        const std::size_t next = text.find(needle, in);
        const std::size_t stop = next == std::string::npos ? text.size() : next;
        std::copy(text.begin() + static_cast<std::ptrdiff_t>(in), text.begin() + static_cast<std::ptrdiff_t>(stop),
                  text.begin() + static_cast<std::ptrdiff_t>(out));
        out += stop - in;
        if (next == std::string::npos) break;
        in = next + needle.size();
    }
    text.resize(out);
}

bool starts_with_any(std::string_view line, std::string_view a, std::string_view b) {
    line.remove_prefix(unicode::skip_white_space(line));
    return line.starts_with(a) || line.starts_with(b);
}

// Keeps the lines whose trimmed form starts with neither prefix, joined with bare line feeds.
std::string drop_lines(std::string_view text, std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    scan::for_each_line(text, [&](std::string_view line) {
        if (starts_with_any(line, a, b)) return true;
        if (!first) out.push_back('\n');
        first = false;
        out.append(line);
        return true;
    });
    return out;
}

}  // namespace

std::string strip_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t copied = 0;
    scan::for_each_match(*kTag, text, [&](const re2::StringPiece* g) {
        const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
        unicode::append_collapsing_white_space(text.substr(copied, start - copied), out, pending_space);
        pending_space = true;  // a tag becomes a space
        copied = start + g[0].size();
        return true;
    });
    unicode::append_collapsing_white_space(text.substr(copied), out, pending_space);
    return out;
}

std::string sanitize_response(std::string_view input) {
    if (input.empty()) return {};
    std::string text(input);
    std::string scratch;
    for (const Rule& rule : kCleanupRules) apply(*rule.pattern, rule.replacement, text, scratch);
    for (std::string_view marker : streaming_filter::kThinkingMarkers) remove_literal(marker, text);
    for (const Leakage& leak : kLeakagePatterns) apply(*leak.pattern, "", text, scratch);
    text = drop_lines(text, "</", R"({"name":)");
    text = drop_lines(text, "parameter=", "<parameter");
    return std::string(unicode::trim_white_space(text));
}

bool is_garbage_content(std::string_view content) {
    if (content.empty()) return false;
    const re2::StringPiece piece(content.data(), content.size());
    for (const StaticRegex& pattern : kGarbagePatterns)
        if (re2::RE2::PartialMatch(piece, *pattern)) return true;
    return false;
}

std::vector<LeakageRecord> detect_leakage_patterns(std::string_view text) {
    std::vector<LeakageRecord> records;
    // Each pattern's matches come in text order: merged pattern by pattern, equal starts keep the
    // pattern order.
    for (const Leakage& leak : kLeakagePatterns) {
        const std::size_t from = records.size();
        scan::for_each_match(*leak.pattern, text, [&](const re2::StringPiece* g) {
            const auto start = static_cast<std::uint64_t>(g[0].data() - text.data());
            records.emplace_back(start, start + g[0].size(), leak.name);
            return true;
        });
        scan::merge_run(records, from,
                        [](const LeakageRecord& a, const LeakageRecord& b) { return std::get<0>(a) < std::get<0>(b); });
    }
    return records;
}

// (is_valid, rejection reason); the reason is absent exactly when the name is valid.
std::pair<bool, std::optional<std::string>> validate_tool_name(std::string_view name) {
    auto reject = [](Reason why, std::initializer_list<message::Arg> args = {}) {
        return std::pair{false, std::optional<std::string>(kReasonText.format(why, args))};
    };
    if (name.empty()) return reject(Reason::Empty);
    for (std::string_view prefix : kHallucinationPrefixes)
        if (name.starts_with(prefix)) return reject(Reason::Prefix, {prefix});
    if (name.back() == '/' || name.back() == '>') return reject(Reason::Suffix);
    if (name.front() == '<') return reject(Reason::StartsWithTag);
    if (name.find_first_of(" \t") != std::string_view::npos) return reject(Reason::Whitespace);
    if (name.front() >= '0' && name.front() <= '9') return reject(Reason::Number);
    if (re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *kToolName))
        return {true, std::nullopt};
    return reject(Reason::Characters);
}

}  // namespace ombrix::sanitizer
