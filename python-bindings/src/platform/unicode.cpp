// Unicode properties and case mapping on ICU, with ASCII handled inline; UTF-8 validation on simdjson.
#include "platform/unicode.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <simdjson.h>

namespace ombrix::unicode {
namespace {

// Returned by decode() for any malformed or truncated sequence, which consumes exactly one byte.
constexpr char32_t kReplacement = 0xFFFD;

// Eight bytes at a time while they are all ASCII.
inline bool ascii_word(const char* p) noexcept {
    // memcpy reads the eight bytes without needing alignment; the mask keeps the high bit of each
    // byte, so any byte at 0x80 or above makes the word non-ASCII. The caller must guarantee eight
    // readable bytes at p.
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ull) == 0;
}

// ICU's case mapping takes an int32_t length; a longer text is cut after a line feed, which is neither
// cased nor case-ignorable and so ends every context the mapping looks at (the final-sigma rule).
constexpr std::size_t kPieceLimit = std::size_t{1} << 30;

// Maps the text in pieces of at most kPieceLimit bytes and appends each piece's result to out
// through a StringByteSink, calling map with the root locale "", no options and no edits. An
// allocation failure becomes std::bad_alloc; any other ICU failure becomes runtime_error with
// ICU's error name.
template <class Map>
void map_case(std::string_view utf8, std::string& out, Map map) {
    while (!utf8.empty()) {
        std::size_t len = utf8.size();
        if (len > kPieceLimit) {
            // The search starts at kPieceLimit - 1, so len = nl + 1 never exceeds kPieceLimit. A
            // line feed at byte 100 gives a 101-byte piece. Without a line feed, the following
            // loop steps back off continuation bytes so the cut never splits a UTF-8 sequence.
            const std::size_t nl = utf8.rfind('\n', kPieceLimit - 1);
            len = nl == std::string_view::npos ? kPieceLimit : nl + 1;
            while (len < utf8.size() && is_continuation(static_cast<unsigned char>(utf8[len]))) --len;
        }
        icu::StringByteSink<std::string> sink(&out);
        UErrorCode status = U_ZERO_ERROR;
        // len is at most 2^30 here, so the int32_t cast cannot wrap.
        map("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(len)), sink, nullptr, status);
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
        utf8.remove_prefix(len);
    }
}

}  // namespace

// Requires p < end. Lead bytes 0xC0 and 0xC1 are skipped, and overlong, surrogate and
// above-U+10FFFF forms are rejected. A rejected byte advances p by one, so decoding resynchronises
// at the next byte. Example: E2 82 AC gives (2<<12) | (2<<6) | 0x2C = U+20AC.
char32_t decode(const char*& p, const char* end) noexcept {
    const auto b0 = static_cast<unsigned char>(*p);
    if (b0 < 0x80) {
        ++p;
        return b0;
    }
    const auto avail = end - p;
    // Bounded by avail, so a sequence truncated at the end is never read past end and becomes
    // U+FFFD.
    auto cont = [&](int i) { return i < avail && is_continuation(static_cast<unsigned char>(p[i])); };
    auto byte = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(p[i]) & 0x3F); };
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        char32_t c = (char32_t{b0} & 0x1F) << 6 | byte(1);
        p += 2;
        return c;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        char32_t c = (char32_t{b0} & 0x0F) << 12 | byte(1) << 6 | byte(2);
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            p += 3;
            return c;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t c = (char32_t{b0} & 0x07) << 18 | byte(1) << 12 | byte(2) << 6 | byte(3);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            p += 4;
            return c;
        }
    }
    ++p;
    return kReplacement;
}

// The byte count follows the value's range. For example, U+20AC falls below 0x10000 and is written
// as three bytes, E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Empty input is ASCII.
bool is_ascii(std::string_view s) noexcept {
    const char* p = s.data();
    const char* end = p + s.size();
    for (; end - p >= 8; p += 8)
        if (!ascii_word(p)) return false;
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

// Each run of white space becomes one space, written only before the next non-space character and
// only once out is non-empty, so leading and trailing white space is dropped. pending_space
// carries across calls, so a text fed in parts collapses as if it were whole. Example: "  a \n b "
// appends "a b" and leaves pending_space true.
void append_collapsing_white_space(std::string_view text, std::string& out, bool& pending_space) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* const at = p;
        if (is_white_space(next_char(p, end))) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
        out.append(at, static_cast<std::size_t>(p - at));
    }
}

// Counts characters as decode() sees them, so each malformed byte counts as one. ASCII is skipped
// eight bytes at a time.
std::size_t count_chars(std::string_view utf8) noexcept {
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    std::size_t n = 0;
    while (p < end) {
        if (end - p >= 8 && ascii_word(p)) {
            p += 8;
            n += 8;
            continue;
        }
        decode(p, end);
        ++n;
    }
    return n;
}

bool is_alphabetic(char32_t c) noexcept {
    // OR-ing 0x20 folds ASCII upper case onto lower case: 'A' (0x41) becomes 0x61, 'a'.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Decimal digits, letter numbers and other numbers, which is wider than is_decimal_digit.
bool is_numeric(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    const int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_decimal_digit(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_alphanumeric(char32_t c) noexcept { return is_alphabetic(c) || is_numeric(c); }

bool is_uppercase(char32_t c) noexcept {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) noexcept {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_grapheme_extend(char32_t c) noexcept {
    if (c < 0x80) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

// All separators count as unprintable, so U+00A0 is not printable while the ASCII space is.
bool is_printable(char32_t c) noexcept {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Appends to out without touching its existing content; the ASCII path lowers only the bytes
// appended from `at`. The ICU path applies full case mapping, so the output length can differ from
// the input's.
void to_lower(std::string_view utf8, std::string& out) {
    if (is_ascii(utf8)) {
        const std::size_t at = out.size();
        out.append(utf8);
        for (std::size_t i = at; i < out.size(); ++i)
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] | 0x20);
        return;
    }
    map_case(utf8, out, [](auto&&... a) { icu::CaseMap::utf8ToLower(a...); });
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    to_lower(utf8, out);
    return out;
}

// The non-ASCII path uses ICU full case mapping, so the result can grow, for example ß becomes
// "SS".
std::string to_upper(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    if (is_ascii(utf8)) {
        out.append(utf8);
        for (char& ch : out)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch & ~0x20);
        return out;
    }
    map_case(utf8, out, [](auto&&... a) { icu::CaseMap::utf8ToUpper(a...); });
    return out;
}

}  // namespace ombrix::unicode
