// Strict JSON reading and compact JSON writing.
//
// The strict reader accepts a text holding exactly one JSON value of any kind (RFC 8259, no extensions),
// optionally surrounded by whitespace (space, tab, line feed, carriage return only). It refuses single
// quotes, comments, trailing commas, NaN/Infinity, leading zeros, raw control characters in strings, \u
// escapes that do not form Unicode scalar values, numbers beyond the 64-bit float range, and a 128th level
// of nested arrays/objects. Duplicate object keys are accepted; the later value replaces the earlier.
// A refusal carries "{reason} at line {L} column {C}" (1-based).
//
// Numbers: an integer that fits is kept as uint64 (non-negative) or int64 (negative), anything else as a
// double. Objects keep their members in ascending order of the keys' UTF-8 bytes.
//
// Thread-safety: all functions are reentrant; values are plain data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::json {

inline constexpr int kMaxDepth = 127;

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // sorted by key bytes, keys unique

struct Value {
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v;

    bool is_null() const noexcept { return v.index() == 0; }
    bool operator==(const Value&) const = default;
};

// Strict reading: the value, or a Value error whose message is "{reason} at line {L} column {C}".
Result<Value> parse(std::string_view text);

// True exactly when parse() would accept the text; builds no tree (is_valid_streaming at every size).
bool is_valid(std::string_view text) noexcept;
// The same verdict from a pass over 4 KB chunks that keeps no tree (vector classification, then a grammar
// walk over the structural characters).
bool is_valid_streaming(std::string_view text) noexcept;
// is_valid() for text that is valid UTF-8 already, such as the UTF-8 form of a Python str (CPython refuses
// to encode a lone surrogate): the same verdict without the UTF-8 pass, which costs a tenth of the check.
bool is_valid_known_utf8(std::string_view text) noexcept;
// The same verdict from one scalar pass that stops at the first fault: cheaper than is_valid() for text
// that goes wrong early (deep nesting, a bad byte near the start), slower for large valid text.
bool is_valid_stop_early(std::string_view text) noexcept;

// Compact writing: no whitespace, members in stored order, strings escaped (", \, \b \t \n \f \r, other
// controls as \u00xx lowercase, everything else as its UTF-8 bytes, '/' unescaped).
void write(const Value& value, std::string& out);
std::string write(const Value& value);
void write_string(std::string_view text, std::string& out);
// Shortest round-trip digits: plain decimal with at least one fractional digit when the decimal exponent
// k (value = 0.d1..dn x 10^k) satisfies -5 < k <= 16, else d1[.d2..dn]e{k-1}; "-" for negatives.
void write_double(double value, std::string& out);

// The shortest digit string that reads back to |value|: value = 0.d1..dn x 10^exponent (zero is "0" with
// exponent 1). For other layouts of the same digits.
struct Decimal {
    char digits[17] = {};
    int count = 0;
    int exponent = 0;
    bool negative = false;
};
Decimal shortest_decimal(double value) noexcept;  // value must be finite

// A number text of the reader's grammar as a double: false when its magnitude is beyond the largest
// double; one too small for a double reads as a zero of its sign.
bool read_double(std::string_view number, double& value) noexcept;

// For a decimal number text (optional '-', digits with an optional point, optional exponent) whose
// magnitude a float conversion reported out of range: true when too large, false when too small.
bool decimal_overflows(std::string_view number) noexcept;

}  // namespace ombrix::json
