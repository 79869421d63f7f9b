// Classification and normalisation of tool-call argument strings.
//
// Builds on the strict reader's validity check and the repair pass of the JSON repair unit. Every
// function is pure; the batch forms run on the calling thread in input order.
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "services/coercion.hpp"
#include "services/json_repair.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace ombrix::coercion {

namespace {

// Type names the coercion results carry. Every result also reports the same fixed confidence,
// kConfidence.
constexpr std::string_view kNull = "null", kBool = "bool", kInt = "int", kFloat = "float", kDict = "dict",
                           kList = "list", kString = "string";
constexpr double kConfidence = 1.0;

// The unsigned subtraction wraps any char below '0' to a large value, so one comparison rejects
// both sides of the range. For example, '/' gives a huge number and ':' gives 10.
inline bool is_digit(char c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }
inline bool is_json_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Only ASCII A-Z in `text` is folded, so `lower` must already be lower-case. Other bytes,
// including non-ASCII ones, must match exactly.
inline bool equals_ascii_nocase(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// A signed 64-bit decimal integer: optional sign, then ASCII digits only (leading zeros allowed).
std::optional<std::int64_t> parse_int(std::string_view t) noexcept {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // A lone sign such as "-" is rejected.
    if (t.empty()) return std::nullopt;
    // Every character is checked first because from_chars stops at the first non-digit and would
    // accept a prefix like "12" from "12a".
    for (char c : t) {
        if (!is_digit(c)) return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
    if (ec != std::errc{}) return std::nullopt;
    // Negatives may reach 2^63 so that "-9223372036854775808" parses as the minimum int64;
    // positives stop at 2^63 - 1.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    // The negation is done in unsigned arithmetic, which wraps 2^63 to the minimum int64 instead
    // of overflowing a signed value.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// A 64-bit float: optional sign, then inf / infinity / nan in any case, or digits with an optional point
// (at least one digit on either side) and an optional exponent.
std::optional<double> parse_float(std::string_view t) noexcept {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // The sign was already stripped, so "-Infinity" gives negative infinity. NaN returns before
    // the sign is applied, so "-nan" loses its sign.
    if (equals_ascii_nocase(t, "inf") || equals_ascii_nocase(t, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ascii_nocase(t, "nan")) return std::nan("");
    // `digits` counts both sides of the point, so ".5" and "5." pass and a bare "." fails.
    std::size_t i = 0, digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    // An exponent needs at least one digit, so "1e" and "1e+" are rejected.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        if (i == exponent_start) return std::nullopt;
    }
    // Any leftover character, as in "1.5x", rejects the whole text.
    if (i != t.size()) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // An out-of-range value does not fail. It becomes HUGE_VAL when json::decimal_overflows
    // reports the text too large, otherwise 0.0.
    if (ec == std::errc::result_out_of_range) {
        value = json::decimal_overflows(t) ? HUGE_VAL : 0.0;
    } else if (ec != std::errc{} || ptr != t.data() + t.size()) {
        return std::nullopt;
    }
    // The sign is applied after parsing because the text given to from_chars had it removed.
    return negative ? -value : value;
}

// Shortest round-trip digits written out in full: no exponent, no fractional part for integral values.
std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The branches below read the value as 0.DIGITS × 10^exponent. For example, digits "15" with
    // exponent 1 gives "1.5", with exponent 4 gives "1500", and digits "5" with exponent -1 gives
    // "0.05".
    const json::Decimal d = json::shortest_decimal(value);
    const int n = d.count, k = d.exponent;
    std::string out;
    // The reservation covers the digits, any padding zeros, and up to three more characters for a
    // sign and "0.".
    out.reserve(static_cast<std::size_t>(n + (k < 0 ? -k : k) + 3));
    if (d.negative) out.push_back('-');
    if (k <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out.append(d.digits, static_cast<std::size_t>(n));
    } else if (n <= k) {
        out.append(d.digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(k - n), '0');
    } else {
        out.append(d.digits, static_cast<std::size_t>(k));
        out.push_back('.');
        out.append(d.digits + k, static_cast<std::size_t>(n - k));
    }
    return out;
}

// Drops each comma outside strings whose next non-White_Space character is '}' or ']'.
std::string remove_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* const end = p + text.size();
    bool in_string = false, escaped = false;
    while (p != end) {
        const char c = *p++;
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            in_string = !in_string;
        } else if (c == ',' && !in_string) {
            const char* q = p;
            while (q != end) {
                const char* at = q;
                if (!unicode::is_white_space(unicode::decode(q, end))) {
                    // The first non-White_Space code point is not consumed, so `q` is rewound to
                    // its start to test it as '}' or ']'.
                    q = at;
                    break;
                }
            }
            // Only the comma is dropped; the whitespace after it is still copied, so "[1, ]"
            // becomes "[1 ]".
            if (q != end && (*q == '}' || *q == ']')) continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::optional<std::string_view> json_type(std::string_view value) {
    if (!json_repair::is_valid_json(value)) return std::nullopt;
    std::size_t i = 0;
    while (is_json_ws(value[i])) ++i;  // valid JSON holds a value after its leading whitespace
    switch (value[i]) {
        case '{': return kDict;
        case '[': return kList;
        case '"': return kString;
        case 't':
        case 'f': return kBool;
        case 'n': return kNull;
        default: break;
    }
    // A number: the reader holds it as an integer when it has no fraction or exponent and fits 64 bits
    // (unsigned when non-negative, signed when negative).
    std::string_view number = value.substr(i);
    std::size_t n = 0;
    while (n < number.size() && !is_json_ws(number[n])) ++n;
    number = number.substr(0, n);
    // Any fraction or exponent makes it a float, even "1.0".
    if (number.find_first_of(".eE") != std::string_view::npos) return kFloat;
    const bool negative = number[0] == '-';
    if (negative) number.remove_prefix(1);
    std::uint64_t magnitude = 0;
    // A magnitude beyond uint64 fails here and is typed float. So 18446744073709551616 is a float,
    // while -9223372036854775809 fails the check below.
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    if (ec != std::errc{}) return kFloat;
    if (negative && magnitude > (std::uint64_t{1} << 63)) return kFloat;
    return kInt;
}

// With only single quotes, all of them become double quotes. With both kinds, the first quote
// opens a string and only that same quote closes it. A single quote inside a double-quoted string
// is kept as is, and escaped characters are copied unchanged. For example, {'a': 'say "hi"'}
// becomes {"a": "say \"hi\""}.
std::string repair_quotes(std::string_view value) {
    if (value.find('\'') == std::string_view::npos) return std::string(value);
    std::string out;
    if (value.find('"') == std::string_view::npos) {
        out.assign(value);
        for (char& c : out) {
            if (c == '\'') c = '"';
        }
        return out;
    }
    out.reserve(value.size() + 10);
    bool in_string = false, escaped = false;
    char quote = '"';
    for (const char c : value) {
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"' || c == '\'') {
            if (!in_string) {
                in_string = true;
                quote = c;
                out.push_back('"');
                continue;
            }
            if (c == quote) {
                in_string = false;
                out.push_back('"');
                continue;
            }
            if (c == '"') {  // a double quote inside a single-quoted string
                out += "\\\"";
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// Checks run in a fixed order: keywords, then integer, then float, then JSON container, then
// string. So "42" is an int, "+007" becomes int "7", "1e5" becomes float "100000", and "nan"
// becomes float "NaN". Surrounding White_Space is trimmed before any check.
Coerced coerce(std::string_view value) {
    const std::string_view t = unicode::trim_white_space(value);
    if (equals_ascii_nocase(t, "false")) return {kBool, "false", kConfidence};
    if (equals_ascii_nocase(t, "true")) return {kBool, "true", kConfidence};
    if (equals_ascii_nocase(t, "null") || equals_ascii_nocase(t, "none") || equals_ascii_nocase(t, "nil")) {
        return {kNull, "null", kConfidence};
    }
    if (const auto integer = parse_int(t)) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, *integer);
        return {kInt, std::string(buf, res.ptr), kConfidence};
    }
    if (const auto real = parse_float(t)) return {kFloat, plain_decimal(*real), kConfidence};
    // A container needs matching brackets at both ends and must be fully valid JSON. Anything
    // else, including a quoted JSON string, comes back as trimmed text typed string.
    if (t.size() >= 2) {
        if (t.front() == '{' && t.back() == '}' && json_repair::is_valid_json(t)) {
            return {kDict, std::string(t), kConfidence};
        }
        if (t.front() == '[' && t.back() == ']' && json_repair::is_valid_json(t)) {
            return {kList, std::string(t), kConfidence};
        }
    }
    return {kString, std::string(t), kConfidence};
}

// Three candidates are tried in order: the input unchanged, the repair pass, and the repair pass
// with trailing commas removed. If none is valid JSON, the original is returned flagged false.
Normalized normalize(std::string_view value) {
    if (json_repair::is_valid_json(value)) return {std::string(value), true};
    // The repair shortcut would only return a valid text unchanged, and this one is not valid.
    std::string repaired = json_repair::repair_pass(value);
    if (json_repair::is_valid_json(repaired)) return {std::move(repaired), true};
    std::string without_commas = remove_trailing_commas(repaired);
    if (json_repair::is_valid_json(without_commas)) return {std::move(without_commas), true};
    return {std::string(value), false};
}

// One result per input, in input order.
std::vector<Coerced> batch_coerce(const std::vector<std::string_view>& values) {
    std::vector<Coerced> out;
    out.reserve(values.size());
    for (const std::string_view value : values) out.push_back(coerce(value));
    return out;
}

std::vector<Normalized> batch_normalize(const std::vector<std::string_view>& values) {
    std::vector<Normalized> out;
    out.reserve(values.size());
    for (const std::string_view value : values) out.push_back(normalize(value));
    return out;
}

}  // namespace ombrix::coercion
