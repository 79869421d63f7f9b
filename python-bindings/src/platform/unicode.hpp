// Unicode character properties and case mapping, on ICU; UTF-8 validation, on simdjson.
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

// As decode, with ASCII handled without a call.
inline char32_t next_char(const char*& p, const char* end) noexcept {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
        ++p;
        return b;
    }
    return decode(p, end);
}

// Whether byte b continues a UTF-8 sequence (10xxxxxx) rather than starting a character.
constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts with byte b, read from the lead byte alone: 1 for ASCII and for
// a stray continuation byte (so that a walk always advances one byte over malformed input), else 2, 3 or 4.
constexpr std::size_t utf8_length(unsigned char b) noexcept {
    return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Start of the character that byte `pos` of `text` belongs to (pos itself on a character boundary).
// Requires pos < text.size().
inline std::size_t char_start(std::string_view text, std::size_t pos) noexcept {
    while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
    return pos;
}

// True when every byte is below 0x80 (eight bytes at a time).
bool is_ascii(std::string_view s) noexcept;
// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;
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

// Byte length of the White_Space character whose encoding starts at p, or 0, read from the bytes without
// decoding (multi-byte White_Space is C2 85, C2 A0, E1 9A 80, E2 80 80-8A, E2 80 A8/A9/AF, E2 81 9F or
// E3 80 80). p may point inside a character: a continuation byte never starts White_Space. Requires p < end.
inline std::size_t white_space_length(const char* p, const char* end) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const unsigned char c = s[0];
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (c == 0xC2) return (left >= 2 && (s[1] == 0x85 || s[1] == 0xA0)) ? 2 : 0;
    if (left < 3) return 0;
    if (c == 0xE1) return (s[1] == 0x9A && s[2] == 0x80) ? 3 : 0;
    if (c == 0xE2) {
        if (s[1] == 0x80) return (s[2] <= 0x8A || s[2] == 0xA8 || s[2] == 0xA9 || s[2] == 0xAF) ? 3 : 0;
        return (s[1] == 0x81 && s[2] == 0x9F) ? 3 : 0;
    }
    if (c == 0xE3) return (s[1] == 0x80 && s[2] == 0x80) ? 3 : 0;
    return 0;
}

// Byte offset of the first character of `text` that is not White_Space (text.size() if none).
inline std::size_t skip_white_space(std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const std::size_t n = white_space_length(p, end);
        if (n == 0) break;
        p += n;
    }
    return static_cast<std::size_t>(p - text.data());
}

// `text` without White_Space characters at either end.
inline std::string_view trim_white_space(std::string_view text) noexcept {
    text.remove_prefix(skip_white_space(text));
    while (!text.empty()) {
        const std::size_t start = char_start(text, text.size() - 1);
        const char* const end = text.data() + text.size();
        if (white_space_length(text.data() + start, end) != text.size() - start) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Appends `text` to `out` with each run of White_Space as one space. A run is held in `pending_space` until
// a character follows, and written only when `out` is not empty, so neither end of `out` gets a space; a
// caller sets pending_space itself to put a break between pieces (a removed tag, say).
void append_collapsing_white_space(std::string_view text, std::string& out, bool& pending_space);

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
