// Core-schema scalar resolution (contract in yaml_resolver.hpp).
//
// Most plain scalars in real documents are words: a first-byte dispatch sends them to "string", and keywords
// to their own test, before any number test runs.

#include "services/yaml_resolver.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::yaml_loader {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_null_text(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

int digit_value(char c, int base) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return -1;
    return v < base ? v : -1;
}

// Magnitude of digits in a base; nullopt when empty, a digit is foreign, or it passes 2^64 - 1.
std::optional<std::uint64_t> magnitude(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                    static_cast<std::uint64_t>(base))
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return v;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A decimal float in the usual notation: [+-]? (d+ .? d* | . d+) ([eE] [+-]? d+)?
bool float_syntax(std::string_view s) {
    std::size_t p = 0, n = s.size();
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t int_digits = 0, frac_digits = 0;
    while (p < n && is_digit(s[p])) ++p, ++int_digits;
    if (p < n && s[p] == '.') {
        ++p;
        while (p < n && is_digit(s[p])) ++p, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (p < n && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
        std::size_t exp_digits = 0;
        while (p < n && is_digit(s[p])) ++p, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return p == n;
}

std::optional<double> parse_decimal(std::string_view s) {
    std::string buf(s);  // strtod needs a terminator
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(buf.c_str(), &end);
    if (end != buf.c_str() + buf.size()) return std::nullopt;
    return v;
}

// Integer rule: optional sign, then decimal digits without a leading zero, or 0x / 0o / 0b digits.
// Sets node to Int, UInt (2^63 .. 2^64-1) or Float (decimal beyond the 64-bit range); false if no match.
bool resolve_int(std::string_view s, Node& node) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        body.remove_prefix(2);
        if (body.empty() || magnitude(body, base) == std::nullopt) {
            // Radix digits that overflow 64 bits, or that are not digits at all, leave a string.
            return false;
        }
    } else {
        if (!all_digits(body)) return false;
        if (body.size() > 1 && body[0] == '0') return false;  // 0123 is a string
    }
    std::optional<std::uint64_t> mag = magnitude(body, base);
    if (!mag) {
        // Only decimal digits get here: beyond 2^64 - 1 they are kept as the nearest float.
        std::optional<double> v = parse_decimal(s);
        if (!v || !std::isfinite(*v)) return false;
        node.kind = Kind::Float;
        node.f = *v;
        return true;
    }
    if (!negative) {
        if (*mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            node.kind = Kind::Int;
            node.i = static_cast<std::int64_t>(*mag);
        } else {
            node.kind = Kind::UInt;
            node.u = *mag;
        }
        return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (*mag <= kMinMagnitude) {
        node.kind = Kind::Int;
        node.i = *mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(*mag);
        return true;
    }
    if (base != 10) return false;
    std::optional<double> v = parse_decimal(s);
    if (!v) return false;
    node.kind = Kind::Float;
    node.f = *v;
    return true;
}

bool resolve_float(std::string_view s, Node& node) {
    std::string_view unsigned_text = s;
    if (!s.empty() && s[0] == '+') unsigned_text.remove_prefix(1);
    if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
        node.kind = Kind::Float;
        node.f = std::numeric_limits<double>::infinity();
        return true;
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
        node.kind = Kind::Float;
        node.f = -std::numeric_limits<double>::infinity();
        return true;
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        node.kind = Kind::Float;
        node.f = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (!float_syntax(s)) return false;
    std::optional<double> v = parse_decimal(s);
    if (!v || !std::isfinite(*v)) return false;
    node.kind = Kind::Float;
    node.f = *v;
    return true;
}

// Leading zero followed only by digits (with an optional sign): a string, never a number.
bool zero_padded_digits(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s.size() > 1 && s[0] == '0' && all_digits(s.substr(1));
}

}  // namespace

namespace {
constexpr std::string_view kCoreTagNames[] = {"", "null", "bool", "int", "float", "str"};
}  // namespace

CoreTag core_tag(std::string_view t) {
    constexpr std::string_view prefix = "tag:yaml.org,2002:";
    if (t.substr(0, prefix.size()) != prefix) return CoreTag::None;
    t.remove_prefix(prefix.size());
    for (std::size_t k = 1; k < std::size(kCoreTagNames); ++k)
        if (t == kCoreTagNames[k]) return static_cast<CoreTag>(k);
    return CoreTag::None;
}

std::string_view core_tag_name(CoreTag tag) { return kCoreTagNames[static_cast<std::size_t>(tag)]; }

// A core tag applies its own rule to the scalar, whatever its style; false when the text does not fit.
bool resolve_tagged(CoreTag tag, std::string_view s, Node& node) {
    switch (tag) {
        case CoreTag::Null:
            if (!is_null_text(s)) return false;
            node.kind = Kind::Null;
            return true;
        case CoreTag::Bool:
            if (auto b = bool_text(s)) {
                node.kind = Kind::Bool;
                node.flag = *b;
                return true;
            }
            return false;
        case CoreTag::Int:
            return resolve_int(s, node);
        case CoreTag::Float:
            // An integer written under !!float is that number as a float.
            if (!zero_padded_digits(s) && resolve_int(s, node)) {
                if (node.kind == Kind::Int) node.f = static_cast<double>(node.i);
                else if (node.kind == Kind::UInt) node.f = static_cast<double>(node.u);
                node.kind = Kind::Float;
                return true;
            }
            return resolve_float(s, node);
        default:
            return true;  // Str and foreign tags: the caller keeps the string
    }
}

// Plain scalar: null, bool, int, float, else string (left as Str by the caller). The first byte decides which
// rules can apply at all: a letter can only start a null or bool keyword, '~' only null, and only a digit, a
// sign or a point can start a number; every other first byte is a string at once.
bool resolve_plain(std::string_view s, Node& node) {
    if (s.empty()) {
        node.kind = Kind::Null;
        return true;
    }
    switch (s[0]) {
        case 'n': case 'N': case '~':
            if (!is_null_text(s)) return false;
            node.kind = Kind::Null;
            return true;
        case 't': case 'T': case 'f': case 'F':
            if (auto b = bool_text(s)) {
                node.kind = Kind::Bool;
                node.flag = *b;
                return true;
            }
            return false;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        case '+': case '-': case '.':
            if (resolve_int(s, node)) return true;
            if (zero_padded_digits(s)) return false;
            return resolve_float(s, node);
        default:
            return false;
    }
}

}  // namespace ombrix::yaml_loader
