// Unicode character properties and case mapping, on ICU.
//
// Texts are UTF-8 that came from Python `str` objects, so they are valid UTF-8 without surrogates; the
// decoder still never reads past `end` and maps malformed bytes to U+FFFD, one byte at a time.
// Thread-safety: all functions are pure and safe to call from any thread (ICU's property tables are
// immutable after load).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::unicode {

// Decodes the scalar value at p and advances p past it. Requires p < end.
char32_t decode(const char*& p, const char* end) noexcept;
// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);
// Number of scalar values (Python characters) in a UTF-8 text.
std::size_t count_chars(std::string_view utf8) noexcept;

// White_Space: exactly U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000 (25 code points). Zero-width characters are not whitespace.
constexpr bool is_white_space(char32_t c) noexcept {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphabetic(char32_t c) noexcept;    // Alphabetic property
bool is_numeric(char32_t c) noexcept;       // general category Nd, Nl or No
bool is_decimal_digit(char32_t c) noexcept;  // general category Nd (the regex layer's \d)
bool is_alphanumeric(char32_t c) noexcept;  // Alphabetic or Numeric
bool is_uppercase(char32_t c) noexcept;     // Uppercase property
bool is_lowercase(char32_t c) noexcept;     // Lowercase property
bool is_grapheme_extend(char32_t c) noexcept;
// Printable for repr quoting: not in Cc, Cf, Cs, Co, Cn, Zl, Zp, nor Zs other than U+0020.
bool is_printable(char32_t c) noexcept;

// Full (context-sensitive, locale-independent) lowercase mapping of a UTF-8 text, appended to out.
void to_lower(std::string_view utf8, std::string& out);
std::string to_lower(std::string_view utf8);
// Full uppercase mapping, likewise.
std::string to_upper(std::string_view utf8);

}  // namespace ombrix::unicode
