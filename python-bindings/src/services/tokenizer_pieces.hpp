// Pre-tokenising scanner of the byte-pair encoder, and the UTF-8 step it shares with the estimate.
//
// The scanner is the hand-compiled form of the pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+$|\s+
// under leftmost-first alternation, where `$` is the end of the segment. The last two alternatives both
// end at the end of the whitespace run, so the `$` never changes a piece.
//
// Thread-safety: everything here is pure; the class table is built once on first use (a function-local
// static) and read-only afterwards.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/unicode.hpp"

namespace ombrix::tokenizer {

// ---------------------------------------------------------------------------------------------------
// UTF-8 decoding. Texts come from Python str objects and are valid UTF-8; a malformed byte still only
// advances by one and never reads past the end.

struct Decoded {
    char32_t cp;
    unsigned len;
};

inline Decoded decode_at(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
    unsigned char b = s[i];
    if (b < 0x80) return {b, 1};
    if (b >= 0xC2 && b < 0xE0 && i + 1 < n) return {char32_t((b & 0x1F) << 6 | (s[i + 1] & 0x3F)), 2};
    if (b >= 0xE0 && b < 0xF0 && i + 2 < n)
        return {char32_t((b & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F)), 3};
    if (b >= 0xF0 && b < 0xF5 && i + 3 < n)
        return {char32_t((b & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 |
                         (s[i + 3] & 0x3F)),
                4};
    return {0xFFFD, 1};
}

// ---------------------------------------------------------------------------------------------------
// Character classes of the pattern: letters (\p{L}), numbers (\p{N}), White_Space (\s), everything else.

enum CharClass : unsigned char { kOther = 0, kLetter = 1, kNumber = 2, kSpace = 3 };

CharClass classify_slow(char32_t c) noexcept;

// Classes of the Basic Multilingual Plane, built once on first use; the other planes ask ICU.
const unsigned char* bmp_classes();

struct Scanner {
    const unsigned char* s;
    std::size_t n;
    const unsigned char* bmp;

    struct Char {
        CharClass cls;
        unsigned len;
        char32_t cp;
    };

    [[gnu::always_inline]] Char at(std::size_t i) const noexcept {
        unsigned char b = s[i];
        if (b < 0x80) return {static_cast<CharClass>(bmp[b]), 1, b};
        Decoded d = decode_at(s, i, n);
        CharClass c = d.cp < 0x10000 ? static_cast<CharClass>(bmp[d.cp]) : classify_slow(d.cp);
        return {c, d.len, d.cp};
    }

    [[gnu::always_inline]] std::size_t run_of(std::size_t i, CharClass cls) const noexcept {
        while (i < n) {
            if (s[i] < 0x80) {
                if (bmp[s[i]] != cls) break;
                ++i;
                continue;
            }
            Char c = at(i);
            if (c.cls != cls) break;
            i += c.len;
        }
        return i;
    }

    // Lowercase ASCII letter the character folds to under simple case folding, restricted to the letters
    // of the contractions (U+017F LONG S folds to 's'), else 0.
    char folded(std::size_t i, unsigned& len) const noexcept {
        if (i >= n) return 0;
        unsigned char b = s[i];
        if (b < 0x80) {
            len = 1;
            return static_cast<char>(b | 0x20);
        }
        if (b == 0xC5 && i + 1 < n && s[i + 1] == 0xBF) {
            len = 2;
            return 's';
        }
        return 0;
    }

    std::size_t contraction(std::size_t i) const noexcept {
        unsigned l1 = 0, l2 = 0;
        char a = folded(i, l1);
        switch (a) {
            case 's': case 't': case 'm': case 'd':
                return i + l1;
            case 'r': case 'v':
                return folded(i + l1, l2) == 'e' ? i + l1 + l2 : 0;
            case 'l':
                return folded(i + l1, l2) == 'l' ? i + l1 + l2 : 0;
            default:
                return 0;
        }
    }

    // The end of the run of letters from i. Most text is ASCII: its letters are found 16 bytes at a time,
    // and a run goes on character by character only past a byte of a longer character.
    [[gnu::always_inline]] std::size_t letters_from(std::size_t i) const noexcept {
#if defined(__SSE2__)
        while (i + 16 <= n) {
            // (b | 0x20) - 'a' below 26, as a signed compare of the value moved down by 128.
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i d = _mm_xor_si128(_mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')),
                                            _mm_set1_epi8(char(0x80)));
            const unsigned letters = unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(d, _mm_set1_epi8(char(0x80 + 26)))));
            if (letters != 0xFFFF) {
                i += unsigned(std::countr_one(letters));
                return s[i] < 0x80 ? i : run_of(i, kLetter);
            }
            i += 16;
        }
#endif
        return run_of(i, kLetter);
    }

    // Whitespace from i: up to just past the last line break in the run, else the whole run. The ASCII
    // White_Space bytes (tab to carriage return, space) are taken 16 at a time.
    [[gnu::always_inline]] std::size_t spaces_from(std::size_t i) const noexcept {
        std::size_t e = i, after_break = 0;
#if defined(__SSE2__)
        while (e + 16 <= n) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + e));
            // b - 9 below 5 (tab to carriage return), as a signed compare of the value moved down by 128.
            const __m128i controls = _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(x, _mm_set1_epi8(9)), _mm_set1_epi8(char(0x80))),
                                                    _mm_set1_epi8(char(0x80 + 5)));
            const __m128i space = _mm_or_si128(controls, _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
            const __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
            const unsigned run = unsigned(std::countr_one(unsigned(_mm_movemask_epi8(space))));
            const unsigned in_run = run == 16 ? 0xFFFFu : (1u << run) - 1;
            if (const unsigned b = unsigned(_mm_movemask_epi8(breaks)) & in_run) after_break = e + unsigned(std::bit_width(b));
            e += run;
            if (run < 16) {
                if (s[e] < 0x80) return after_break ? after_break : e;
                break;
            }
        }
#endif
        while (e < n) {
            Char c = at(e);
            if (c.cls != kSpace) break;
            e += c.len;
            if (c.cp == '\r' || c.cp == '\n') after_break = e;
        }
        return after_break ? after_break : e;
    }

    // The end of a run of other characters from i, with the line breaks right after it.
    [[gnu::always_inline]] std::size_t others_from(std::size_t i) const noexcept {
        std::size_t e = run_of(i, kOther);
        while (e < n && (s[e] == '\r' || s[e] == '\n')) ++e;
        return e;
    }

    // The end of the piece that starts at i (i < n).
    [[gnu::always_inline]] std::size_t piece_end(std::size_t i) const noexcept {
        // Source code and prose are nearly all ASCII: when the piece's first two bytes are, their classes
        // decide the alternative without decoding. Apostrophes (contractions) and digits take the general
        // path.
        if (i + 1 < n && (s[i] | s[i + 1]) < 0x80) {
            const unsigned char b = s[i];
            const CharClass c0 = static_cast<CharClass>(bmp[b]), c1 = static_cast<CharClass>(bmp[s[i + 1]]);
            if (c0 == kLetter) return letters_from(i + 1);
            if (c0 != kNumber && b != '\'') {
                const bool line_break = b == '\r' || b == '\n';
                if (c1 == kLetter && !line_break) return letters_from(i + 1);
                if (c0 == kOther) return others_from(i);
                if (b == ' ' && c1 == kOther) return others_from(i + 1);
                return spaces_from(i);
            }
        }
        Char c0 = at(i);
        if (c0.cls == kLetter) return letters_from(i + c0.len);
        if (c0.cp == '\'') {
            if (std::size_t e = contraction(i + 1)) return e;
        }
        std::size_t j = i + c0.len;
        if (c0.cls != kNumber && c0.cp != '\r' && c0.cp != '\n' && j < n && at(j).cls == kLetter)
            return letters_from(j);
        if (c0.cls == kNumber) {
            for (int k = 1; k < 3 && j < n; ++k) {
                Char c = at(j);
                if (c.cls != kNumber) break;
                j += c.len;
            }
            return j;
        }
        std::size_t start = c0.cp == ' ' ? i + 1 : i;
        if (start < n && at(start).cls == kOther) return others_from(start);
        return spaces_from(i);
    }
};

}  // namespace ombrix::tokenizer
