#include "services/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <unordered_map>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <emmintrin.h>
#include <unicode/uchar.h>

#include "platform/aho_corasick.hpp"
#include "platform/pool.hpp"
#include "platform/result.hpp"
#include "platform/unicode.hpp"

namespace ombrix::tokenizer {

namespace ac = ombrix::aho_corasick;

namespace {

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

using unicode::is_white_space;

constexpr bool is_ascii_punct(unsigned char c) noexcept {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// ---------------------------------------------------------------------------------------------------
// Heuristic estimate.

// Byte classes of the estimator: 0 word byte, 1 ASCII whitespace, 2 ASCII punctuation, 3 non-ASCII lead
// or continuation byte.
constexpr auto kFastClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c >= 0x80) t[c] = 3;
        else if (is_white_space(char32_t(c))) t[c] = 1;
        else if (is_ascii_punct(static_cast<unsigned char>(c))) t[c] = 2;
    }
    return t;
}();

struct WordTally {
    double acc = 0.0;
    std::uint64_t words = 0;

    [[gnu::always_inline]] void add(std::uint64_t bytes, std::uint64_t punct, std::uint64_t non_ascii) noexcept {
        // Absent terms are added as 0.0, which leaves a non-negative sum bit-identical, so the additions
        // need no branches and still happen in the documented order.
        ++words;
        const double length_term = bytes > 10 ? double(bytes - 10) * 0.25 : bytes > 6 ? 0.3 : 0.0;
        acc += 1.0;
        acc += length_term;
        acc += double(punct) * 0.8;
        if (non_ascii) acc += double(non_ascii) * 0.5;  // never taken on ASCII text: one link less
    }
};

}  // namespace

namespace {

// Word state carried across 64-byte blocks and the character-wise steps between them.
struct FastScan {
    WordTally tally;
    bool in_word = false;
    std::size_t word_start = 0;
    std::uint64_t punct = 0, non_ascii = 0;

    [[gnu::always_inline]] void end_word(std::size_t at) noexcept {
        tally.add(at - word_start, punct, non_ascii);
        in_word = false;
    }
    [[gnu::always_inline]] void start_word(std::size_t at) noexcept {
        in_word = true, word_start = at, punct = 0, non_ascii = 0;
    }

    // 64 ASCII bytes from i: word starts and ends are the edges of the non-whitespace mask.
    [[gnu::always_inline]] void block(std::uint64_t ws, std::uint64_t punct_bits, std::size_t i) noexcept;

    // One character at s[i]; returns its length.
    [[gnu::always_inline]] std::size_t step(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
        unsigned char cls = kFastClass[s[i]];
        if (cls == 3) {
            Decoded d = decode_at(s, i, n);
            if (is_white_space(d.cp)) {
                if (in_word) end_word(i);
            } else {
                if (!in_word) start_word(i);
                ++non_ascii;
            }
            return d.len;
        }
        if (cls == 1) {
            if (in_word) end_word(i);
        } else {
            if (!in_word) start_word(i);
            punct += cls >> 1;
        }
        return 1;
    }
};

inline __m128i in_range(__m128i v, char lo, char span) {
    __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(span)), t);
}

// Whitespace, punctuation and high-bit masks of the 64 bytes at p (bit k for byte k).
inline void block_masks(const unsigned char* p, std::uint64_t& ws, std::uint64_t& punct, std::uint64_t& high) {
    ws = punct = high = 0;
    for (int c = 0; c < 4; ++c) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * c));
        __m128i space = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), in_range(v, 0x09, 4));
        __m128i alnum = _mm_or_si128(in_range(v, '0', 9), in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 25));
        __m128i pun = _mm_andnot_si128(alnum, in_range(v, 0x21, 0x7E - 0x21));
        const int shift = 16 * c;
        ws |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(space))) << shift;
        punct |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(pun))) << shift;
        high |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(v))) << shift;
    }
}

inline std::uint64_t bits_below(unsigned k) noexcept { return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1; }

inline void FastScan::block(std::uint64_t ws, std::uint64_t punct_bits, std::size_t i) noexcept {
    const std::uint64_t word = ~ws;
    const std::uint64_t before = (word << 1) | std::uint64_t(in_word);
    std::uint64_t edges = (word & ~before) | (ws & before);
    unsigned from = 0;  // punctuation of the current word in this block is counted from this bit
    while (edges) {
        const unsigned k = static_cast<unsigned>(__builtin_ctzll(edges));
        edges &= edges - 1;
        if (!in_word) {
            start_word(i + k);
            from = k;
        } else {
            punct += static_cast<std::uint64_t>(__builtin_popcountll(punct_bits & bits_below(k) & ~bits_below(from)));
            end_word(i + k);
        }
    }
    if (in_word) punct += static_cast<std::uint64_t>(__builtin_popcountll(punct_bits & ~bits_below(from)));
}

// Runs a scan over the text: 64-byte blocks without non-ASCII bytes as masks, every other character by
// itself.
template <class Scan>
[[gnu::always_inline]] inline void scan_text(std::string_view text, Scan& scan) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i + 64 <= n) {
        __builtin_prefetch(s + i + 2048);
        std::uint64_t ws, punct, high;
        block_masks(s + i, ws, punct, high);
        if (high) {
            const std::size_t stop = i + 64;
            while (i < stop) i += scan.step(s, i, n);
            continue;
        }
        scan.block(ws, punct, i);
        i += 64;
    }
    while (i < n) i += scan.step(s, i, n);
}

// The count as documented: one 64-bit float sum, word by word, in order.
[[gnu::always_inline]] inline std::uint64_t count_fast_float(std::string_view text) noexcept {
    if (text.empty()) return 0;
    FastScan st;
    scan_text(text, st);
    if (st.in_word) st.end_word(text.size());
    if (st.tally.words == 0) return 1;
    const double r = std::round(st.tally.acc);
    // Saturates at the top of the range; 2^64 itself is the first double past it.
    const std::uint64_t out = r >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(r);
    return std::max<std::uint64_t>(out, 1);
}

// The same count in whole twentieths. Every term is one: 1.0 is 20, 0.3 is 6, 0.25 a byte is 5, 0.8 is
// 16, 0.5 is 10; and every term but the length term is a sum over the whole text (words, punctuation,
// non-ASCII characters), while the length term is a sum over byte positions: with R(k) the number of
// word bytes that are at least the k-th byte of their word, words of 7 to 10 bytes number
// R(7) - R(8) - R(11) + R(12) and the bytes past the tenth number R(11). So a 64-byte block is a handful of
// mask operations and bit counts, with no step per word and no chain of dependent float additions.
//
// The float sum differs from this exact one only by its rounding errors, which are bounded: each of its
// non-zero additions errs by at most half a unit in the last place of the final sum, and the constants
// 0.3 and 0.8 by less. The exact sum is a whole number of twentieths; unless it lies exactly on a half
// (where the rounding direction depends on the sign of the error), it is at least 0.05 from one, and
// while the bound stays below that both round to the same integer. Otherwise the float sum is computed.
struct FastSums {
    std::uint64_t words = 0, punct = 0, non_ascii = 0;
    std::uint64_t long7 = 0, long8 = 0, long11 = 0, long12 = 0;  // R(7), R(8), R(11), R(12)
    std::uint64_t words_7 = 0;  // words of 7 bytes or more, for the error bound
    std::uint64_t history = 0;  // word bits of the last 64 bytes, the latest in bit 63
    std::uint64_t run = 0;      // word bytes in a row up to here

    // 64 ASCII bytes with their whitespace and punctuation bits.
    [[gnu::always_inline]] void block(std::uint64_t ws, std::uint64_t punct_bits, std::size_t) noexcept {
        const std::uint64_t word = ~ws;
        const std::uint64_t prev = history;
        auto shifted = [&](unsigned j) { return (word << j) | (prev >> (64 - j)); };
        words += std::uint64_t(__builtin_popcountll(word & ~shifted(1)));
        punct += std::uint64_t(__builtin_popcountll(punct_bits));
        // Bytes that are at least the k-th of their word: r2 = word & shifted(1), r4 = r2 & r2 shifted by
        // two, and so on, each shift taking the previous block's bits below.
        const std::uint64_t r2 = word & shifted(1);
        const std::uint64_t r4 = r2 & shifted(2) & shifted(3);
        const std::uint64_t r6 = r4 & shifted(4) & shifted(5);
        const std::uint64_t r7 = r6 & shifted(6);
        const std::uint64_t r8 = r7 & shifted(7);
        const std::uint64_t r10 = r8 & shifted(8) & shifted(9);
        const std::uint64_t r11 = r10 & shifted(10);
        const std::uint64_t r12 = r11 & shifted(11);
        long7 += std::uint64_t(__builtin_popcountll(r7));
        long8 += std::uint64_t(__builtin_popcountll(r8));
        long11 += std::uint64_t(__builtin_popcountll(r11));
        long12 += std::uint64_t(__builtin_popcountll(r12));
        history = word;
        run = word == ~std::uint64_t{0} ? run + 64 : std::uint64_t(std::countl_one(word));
    }

    // One byte, by itself.
    [[gnu::always_inline]] void byte(bool is_word) noexcept {
        history = (history >> 1) | (std::uint64_t(is_word) << 63);
        run = is_word ? run + 1 : 0;
        words += run == 1;
        long7 += run >= 7;
        long8 += run >= 8;
        long11 += run >= 11;
        long12 += run >= 12;
    }

    // One character at s[i], by itself; returns its length.
    [[gnu::always_inline]] std::size_t step(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
        const unsigned char cls = kFastClass[s[i]];
        if (cls != 3) {
            byte(cls != 1);
            punct += cls >> 1;
            return 1;
        }
        const Decoded d = decode_at(s, i, n);
        const bool is_word = !is_white_space(d.cp);
        non_ascii += is_word;
        for (unsigned k = 0; k < d.len; ++k) byte(is_word);
        return d.len;
    }
};

[[gnu::always_inline]] inline std::uint64_t count_fast_body(std::string_view text) noexcept {
    if (text.empty()) return 0;
    FastSums sums;
    scan_text(text, sums);
    if (sums.words == 0) return 1;

    const std::uint64_t twentieths = 20 * sums.words + 6 * (sums.long7 - sums.long8 - sums.long11 + sums.long12) +
                                     5 * sums.long11 + 16 * sums.punct + 10 * sums.non_ascii;
    // Non-zero float additions: one per word, one per word of 7 bytes or more, at most one per word for
    // punctuation and for non-ASCII characters.
    const std::uint64_t words_7 = sums.long7 - sums.long8;
    const double additions = double(sums.words + words_7 + std::min(sums.words, sums.punct) +
                                    std::min(sums.words, sums.non_ascii));
    const double top = double(twentieths) / 20.0 + 1.0;
    int exponent;
    std::frexp(top, &exponent);  // top < 2^exponent
    const double half_ulp = std::ldexp(1.0, exponent - 54);
    const double bound = additions * half_ulp + double(text.size() + sums.words) * 2e-16;
    if (twentieths % 20 == 10 || !(bound < 0.04)) return count_fast_float(text);
    const std::uint64_t rounded = (twentieths + 10) / 20;
    return std::max<std::uint64_t>(rounded, 1);
}

// Expanded twice: with the popcnt instruction where the processor has it (any x86-64 of the last fifteen
// years), and with the portable bit count otherwise.
[[gnu::target("popcnt")]] std::uint64_t count_fast_popcnt(std::string_view text) noexcept {
    return count_fast_body(text);
}

std::uint64_t count_fast_portable(std::string_view text) noexcept { return count_fast_body(text); }

bool cpu_has_popcnt() noexcept {
    __builtin_cpu_init();  // static initialisers may run before the runtime's own detection
    return __builtin_cpu_supports("popcnt");
}

// Read once while the module loads, before any call can come, so a call tests no guard.
const bool g_has_popcnt = cpu_has_popcnt();

}  // namespace

std::uint64_t count_fast(std::string_view text) noexcept {
    return g_has_popcnt ? count_fast_popcnt(text) : count_fast_portable(text);
}

std::vector<std::uint64_t> count_fast_batch(const std::vector<std::string_view>& texts) {
    return pool::parallel_map<std::uint64_t>(texts.size(), 1,
                                             [&](std::size_t i) { return count_fast(texts[i]); });
}

std::size_t count_words(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < n;) {
        bool ws;
        if (s[i] < 0x80) {
            ws = kFastClass[s[i]] == 1;
            ++i;
        } else {
            Decoded d = decode_at(s, i, n);
            ws = is_white_space(d.cp);
            i += d.len;
        }
        if (ws) in_word = false;
        else if (!in_word) in_word = true, ++words;
    }
    return words;
}

// ---------------------------------------------------------------------------------------------------
// Pre-tokenising scanner. It is the hand-compiled form of the pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+$|\s+
// under leftmost-first alternation, where `$` is the end of the segment. The last two alternatives both
// end at the end of the whitespace run, so the `$` never changes a piece.

namespace {

enum CharClass : unsigned char { kOther = 0, kLetter = 1, kNumber = 2, kSpace = 3 };

CharClass classify_slow(char32_t c) noexcept {
    if (is_white_space(c)) return kSpace;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return kLetter;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return kNumber;
        default:
            return kOther;
    }
}

// Classes of the Basic Multilingual Plane, built once on first use; the other planes ask ICU.
const unsigned char* bmp_classes() {
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> t(0x10000);
        for (char32_t c = 0; c < 0x10000; ++c) t[c] = classify_slow(c);
        return t;
    }();
    return table.data();
}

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

    std::size_t piece_end(std::size_t i) const noexcept {
        Char c0 = at(i);
        if (c0.cp == '\'') {
            if (std::size_t e = contraction(i + 1)) return e;
        }
        if (c0.cls == kLetter) return run_of(i + c0.len, kLetter);
        std::size_t j = i + c0.len;
        if (c0.cls != kNumber && c0.cp != '\r' && c0.cp != '\n' && j < n && at(j).cls == kLetter)
            return run_of(j, kLetter);
        if (c0.cls == kNumber) {
            for (int k = 1; k < 3 && j < n; ++k) {
                Char c = at(j);
                if (c.cls != kNumber) break;
                j += c.len;
            }
            return j;
        }
        std::size_t start = c0.cp == ' ' ? i + 1 : i;
        if (start < n && at(start).cls == kOther) {
            std::size_t e = run_of(start, kOther);
            while (e < n && (s[e] == '\r' || s[e] == '\n')) ++e;
            return e;
        }
        // Whitespace: up to just past the last line break in the run, else the whole run.
        std::size_t e = i, after_break = 0;
        while (e < n) {
            Char c = at(e);
            if (c.cls != kSpace) break;
            e += c.len;
            if (c.cp == '\r' || c.cp == '\n') after_break = e;
        }
        return after_break ? after_break : e;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Rank table.

namespace {

std::uint64_t hash_seed() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (std::uint64_t(rd()) << 32) ^ rd();
    }();
    return seed;
}

[[noreturn]] void capacity_overflow() { throw std::length_error("capacity overflow"); }

}  // namespace

// The first min(n, 8) bytes as a little-endian integer, zero above; never reads outside [p, p + n).
inline std::uint64_t load_head(const char* p, std::size_t n) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return std::uint64_t(lo) | (std::uint64_t(hi) << ((n - 4) * 8));
    }
    if (n == 0) return 0;
    return std::uint64_t(u[0]) | (std::uint64_t(u[n / 2]) << (8 * (n / 2))) | (std::uint64_t(u[n - 1]) << (8 * (n - 1)));
}

inline std::uint64_t mix64(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

RankTable::RankTable() : seed_(hash_seed()), pair_ranks_(65536, kNone) {
    std::fill(std::begin(byte_ranks_), std::end(byte_ranks_), kNone);
}

std::uint64_t RankTable::hash(std::uint64_t head, const char* p, std::size_t n) const noexcept {
    return n <= 8 ? mix64(head ^ seed_ ^ (std::uint64_t(n) << 59)) : XXH3_64bits_withSeed(p, n, seed_);
}

void RankTable::reserve(std::size_t n) {
    // At most three quarters full; the filter, sixteen bits per slot, keeps nearly every probe for an
    // absent string from reaching the slots.
    std::size_t want = 16;
    while (want * 3 < 4 * n) want <<= 1;
    if (want <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    std::vector<std::uint32_t> old_offsets = std::move(offsets_);
    slots_.assign(want, Slot{});
    offsets_.assign(want, 0);
    filter_.assign(want / 4, 0);
    filter_shift_ = 64 - unsigned(std::countr_zero(want * 16));
    const std::size_t mask = want - 1;
    for (std::size_t j = 0; j < old.size(); ++j) {
        const Slot& s = old[j];
        if (s.len == kEmpty) continue;
        std::size_t len = s.len & ~kWhole;
        const std::uint64_t h = hash(s.head, arena_.data() + old_offsets[j], len);
        std::size_t i = h & mask;
        while (slots_[i].len != kEmpty) i = (i + 1) & mask;
        slots_[i] = s;
        offsets_[i] = old_offsets[j];
        set_filter_bit(h);
    }
}

void RankTable::insert(std::string_view key, std::uint32_t rank) {
    if (4 * (count_ + 1) > 3 * slots_.size()) reserve(2 * count_ + 2);
    if (key.size() >= kEmpty) capacity_overflow();
    if (key.size() == 1) byte_ranks_[static_cast<unsigned char>(key[0])] = rank;
    if (key.size() == 2) pair_ranks_[static_cast<unsigned char>(key[0]) << 8 | static_cast<unsigned char>(key[1])] = rank;
    const std::uint64_t head = load_head(key.data(), key.size());
    const std::uint64_t h = hash(head, key.data(), key.size());
    const std::size_t i = probe(key.data(), key.size(), head, h);
    Slot& s = slots_[i];
    if (s.len != kEmpty) {
        s.rank = rank;
        return;
    }
    s.head = head;
    s.len = std::uint32_t(key.size());
    s.rank = rank;
    if (key.size() > 8) {
        // Offsets are 32-bit: four gigabytes of long keys is past any rank file.
        if (arena_.size() > 0xFFFFFFFFu - key.size()) capacity_overflow();
        offsets_[i] = std::uint32_t(arena_.size());
        arena_.append(key);
    }
    set_filter_bit(h);
    ++count_;
}

std::size_t RankTable::probe(const char* p, std::size_t n, std::uint64_t head, std::uint64_t h) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.len == kEmpty) return i;
        if ((s.len & ~kWhole) == n && s.head == head &&
            (n <= 8 || std::memcmp(arena_.data() + offsets_[i] + 8, p + 8, n - 8) == 0))
            return i;
    }
}

const RankTable::Slot* RankTable::lookup(const char* p, std::size_t n) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::uint64_t head = load_head(p, n);
    const std::uint64_t h = hash(head, p, n);
    // Most strings asked about during merging have no rank: the filter answers them from a table an
    // eighth of the slots' size.
    const std::uint64_t bit = h >> filter_shift_;
    if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return nullptr;
    const Slot& s = slots_[probe(p, n, head, h)];
    return s.len != kEmpty ? &s : nullptr;
}

const char* RankTable::key_bytes(std::size_t slot) const noexcept {
    const Slot& s = slots_[slot];
    return (s.len & ~kWhole) <= 8 ? reinterpret_cast<const char*>(&s.head) : arena_.data() + offsets_[slot];
}

std::uint64_t RankTable::find(const char* p, std::size_t n) const noexcept {
    if (n == 2) return pair_rank(p);
    const Slot* s = lookup(p, n);
    return s ? s->rank : kNone;
}

std::uint64_t RankTable::find_whole(const char* p, std::size_t n) const noexcept {
    const Slot* s = lookup(p, n);
    return s && (s->len & kWhole) ? s->rank : kNone;
}

// ---------------------------------------------------------------------------------------------------
// Byte-pair merging. Both forms merge the adjacent pair of lowest rank, the leftmost on ties, until no
// pair has a rank; short pieces rescan a flat array (cheap for the few bytes a piece usually has), long
// pieces keep candidate pairs in a heap so a megabyte without a break stays close to linear.

namespace {

constexpr std::size_t kHeapThreshold = 64;

// Candidate pairs of a long piece, grouped by rank: a small heap of the ranks that have candidates, and
// per rank a heap of left starts. Grouping keeps each heap small and warm in cache, where one heap over a
// megabyte of candidates would miss the cache on every level.
class RankBuckets {
public:
    void clear() {
        for (std::uint32_t slot : used_) keys_[slot] = 0;
        used_.clear();
        ranks_.clear();
        live_ = 0;
    }

    void push(std::uint32_t rank, std::uint32_t left) {
        std::vector<std::uint32_t>& b = bucket(rank);
        if (b.empty()) {
            ranks_.push_back(rank);
            std::push_heap(ranks_.begin(), ranks_.end(), std::greater<>());
        }
        b.push_back(left);
        std::push_heap(b.begin(), b.end(), std::greater<>());
    }

    bool empty() const noexcept { return ranks_.empty(); }

    // Removes and returns the lowest rank's leftmost candidate.
    std::pair<std::uint32_t, std::uint32_t> pop() {
        const std::uint32_t rank = ranks_.front();
        std::vector<std::uint32_t>& b = bucket(rank);
        std::pop_heap(b.begin(), b.end(), std::greater<>());
        const std::uint32_t left = b.back();
        b.pop_back();
        if (b.empty()) {
            std::pop_heap(ranks_.begin(), ranks_.end(), std::greater<>());
            ranks_.pop_back();
        }
        return {rank, left};
    }

private:
    // Open addressing from rank + 1 (0: empty slot) to a bucket; buckets are reused across pieces.
    std::vector<std::uint32_t>& bucket(std::uint32_t rank) {
        if (2 * (live_ + 1) > keys_.size()) grow();
        const std::uint64_t key = std::uint64_t(rank) + 1;
        const std::size_t mask = keys_.size() - 1;
        std::size_t i = mix64(key) & mask;
        while (keys_[i] != key) {
            if (keys_[i] == 0) {
                keys_[i] = key;
                used_.push_back(std::uint32_t(i));
                if (live_ == buckets_.size()) buckets_.emplace_back();
                buckets_[live_].clear();
                slot_bucket_[i] = std::uint32_t(live_++);
                break;
            }
            i = (i + 1) & mask;
        }
        return buckets_[slot_bucket_[i]];
    }

    void grow() {
        std::vector<std::uint64_t> old_keys = std::move(keys_);
        std::vector<std::uint32_t> old_bucket = std::move(slot_bucket_);
        const std::size_t size = std::max<std::size_t>(64, old_keys.size() * 2);
        keys_.assign(size, 0);
        slot_bucket_.assign(size, 0);
        used_.clear();
        for (std::size_t j = 0; j < old_keys.size(); ++j) {
            if (!old_keys[j]) continue;
            std::size_t i = mix64(old_keys[j]) & (size - 1);
            while (keys_[i]) i = (i + 1) & (size - 1);
            keys_[i] = old_keys[j];
            slot_bucket_[i] = old_bucket[j];
            used_.push_back(std::uint32_t(i));
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> slot_bucket_;
    std::vector<std::uint32_t> used_;
    std::vector<std::vector<std::uint32_t>> buckets_;
    std::vector<std::uint32_t> ranks_;
    std::size_t live_ = 0;
};

struct MergeScratch {
    std::vector<std::pair<std::size_t, std::uint64_t>> parts;  // part start, rank of (part, next part)
    // Per byte position of a long piece, for the part starting there: its end (0 once absorbed), the start
    // of the part before it, and the rank of the pair it starts (kNone if none). One record per position
    // keeps a merge's reads to one or two cache lines.
    struct Node {
        std::uint32_t next;
        std::uint32_t prev;
        std::uint64_t rank;
    };
    std::vector<Node> nodes;
    RankBuckets candidates;
    // The linear encoder's tokens so far and its positions not yet known to be dead ends.
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint64_t> open_ends;
    // Pair stability answers already worked out in this text, direct-mapped and small enough to stay in
    // the first-level cache: pieces repeat their pairs.
    static constexpr unsigned kStableMemoBits = 12;
    static constexpr std::size_t kStableMemo = std::size_t{1} << kStableMemoBits;
    std::vector<std::uint64_t> stable_memo;
};

// Both forms call emit(start, end) for every final part of the piece in order, and joined(offset) for
// every merge, with the offset where its two parts met.
struct NoMergeWatch {
    void operator()(std::size_t) const noexcept {}
};

template <class Emit, class Joined>
void merge_small(const RankTable& t, const char* p, std::size_t n, MergeScratch& m, Emit&& emit, Joined&& joined) {
    auto& parts = m.parts;
    parts.clear();
    for (std::size_t i = 0; i + 1 < n; ++i) parts.emplace_back(i, t.find(p + i, 2));
    parts.emplace_back(n - 1, RankTable::kNone);
    parts.emplace_back(n, RankTable::kNone);
    // Rank of the pair starting at part i, given the parts array (i + 2 < size).
    auto pair_rank = [&](std::size_t i) {
        if (i + 2 >= parts.size()) return RankTable::kNone;
        std::size_t b = parts[i].first, e = parts[i + 2].first;
        return t.find(p + b, e - b);
    };
    while (parts.size() > 2) {
        std::uint64_t best = RankTable::kNone;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            if (parts[i].second < best) best = parts[i].second, at = i;
        if (best == RankTable::kNone) break;
        joined(parts[at + 1].first);
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        parts[at].second = pair_rank(at);
        if (at > 0) parts[at - 1].second = pair_rank(at - 1);
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) emit(parts[i].first, parts[i + 1].first);
}

// Pieces of 4 GiB or more do not fit the packed candidates and take the rescanning form.
template <class Emit, class Joined>
void merge_large(const RankTable& t, const char* p, std::size_t n, MergeScratch& m, Emit&& emit, Joined&& joined) {
    auto& node = m.nodes;
    auto& queue = m.candidates;
    node.resize(n + 1);
    queue.clear();
    for (std::size_t i = 0; i <= n; ++i) {
        std::uint64_t r = i + 1 < n ? t.find(p + i, 2) : RankTable::kNone;
        node[i] = {std::uint32_t(i + 1), std::uint32_t(i - 1), r};
        if (r != RankTable::kNone) queue.push(std::uint32_t(r), std::uint32_t(i));
    }
    // Sets the rank of the pair starting at `left` (kNone at the last part) and queues it.
    auto refresh = [&](std::size_t left) {
        std::size_t right = node[left].next;
        std::uint64_t r = RankTable::kNone;
        if (right < n) r = t.find(p + left, node[right].next - left);
        node[left].rank = r;
        if (r != RankTable::kNone) queue.push(std::uint32_t(r), std::uint32_t(left));
    };
    // A queued candidate is current when its left part still exists and its pair still has that rank; a
    // pair that changed but kept the same rank is the same choice, so taking it is still right.
    while (!queue.empty()) {
        const auto [r, left] = queue.pop();
        if (node[left].next == 0 || node[left].rank != r) continue;
        const std::size_t right = node[left].next;
        const std::size_t end = node[right].next;
        joined(right);
        node[left].next = std::uint32_t(end);
        node[end].prev = std::uint32_t(left);
        node[right].next = 0;
        if (left > 0) refresh(node[left].prev);
        refresh(left);
    }
    for (std::size_t i = 0; i < n; i = node[i].next) emit(i, node[i].next);
}

template <class Emit, class Joined = NoMergeWatch>
void merge_piece(const RankTable& t, const char* p, std::size_t n, MergeScratch& m, Emit&& emit,
                 Joined&& joined = {}) {
    if (n < kHeapThreshold || n >= 0xFFFFFFFFu) merge_small(t, p, n, m, emit, joined);
    else merge_large(t, p, n, m, emit, joined);
}

}  // namespace

std::vector<RankTable::MergedKey> RankTable::mark_whole_keys() {
    // Flags are gathered apart and applied after the parallel pass: workers only read the table.
    std::vector<std::size_t> occupied;
    occupied.reserve(count_);
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].len != kEmpty) occupied.push_back(i);
    constexpr std::uint32_t kNotWhole = 0xFFFFFFFFu;
    std::vector<std::uint32_t> split(occupied.size(), kNotWhole);
    pool::parallel_for(occupied.size(), 4096, [&](std::size_t begin, std::size_t end) {
        MergeScratch m;
        for (std::size_t k = begin; k < end; ++k) {
            const Slot& s = slots_[occupied[k]];
            std::size_t n = s.len & ~kWhole;
            if (n == 0) continue;
            if (n == 1) {
                split[k] = 0;
                continue;
            }
            const char* p = key_bytes(occupied[k]);
            bool single = true;
            std::size_t parts = 0, last_join = 0;
            auto emit = [&](std::size_t b, std::size_t e) {
                ++parts;
                single = single && b == 0 && e == n;
            };
            merge_piece(*this, p, n, m, emit, [&](std::size_t at) { last_join = at; });
            if (single && parts == 1) split[k] = std::uint32_t(last_join);
        }
    });
    std::vector<MergedKey> merged;
    for (std::size_t k = 0; k < occupied.size(); ++k) {
        if (split[k] == kNotWhole) continue;
        Slot& s = slots_[occupied[k]];
        s.len |= kWhole;
        const std::uint32_t n = s.len & ~kWhole;
        if (n >= 2) merged.push_back({key_bytes(occupied[k]), n, s.rank, split[k]});
    }
    return merged;
}

// ---------------------------------------------------------------------------------------------------
// Linear encoding of long pieces.
//
// Take a rank table learned by merging: every byte has a rank, the keys that merge back into themselves
// ("mergeable" tokens) have distinct ranks, and the last merge of each such token joins two tokens of
// lower rank. Then merging only ever joins neighbours into mergeable tokens, in rank order, and a split
// of a piece into mergeable tokens is the merge result exactly when every neighbour pair (a, b) is
// stable: merging the bytes of a then b gives back a, b. The encoder finds that split left to right:
// take the longest mergeable token at the position, fall back to shorter ones while the pair with the
// previous token is not stable, and at a dead end drop the previous token and mark the position as one
// no split passes (the split of the text before a boundary is unique, so a dead end stays dead). Pair
// stability is decided by replaying, in reverse, the merges at the border of the two tokens' merge trees.
//
// Tables that do not have this shape (ranks given by hand, shared ranks, missing bytes) keep the merge.
// Immutable after construction; read by any number of threads.

namespace {

class LinearEncoder {
public:
    static std::unique_ptr<const LinearEncoder> build(const RankTable& ranks,
                                                      const std::vector<RankTable::MergedKey>& merged);

    // Appends the piece's tokens to m.tokens; false if the piece costs more than its work budget (or no
    // stable split was found, which the table's shape rules out): the caller then merges.
    bool encode(const unsigned char* p, std::size_t n, MergeScratch& m) const;

private:
    static constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;
    static constexpr unsigned kNodeBits = 28;
    static constexpr std::uint64_t kNodeMask = (std::uint64_t{1} << kNodeBits) - 1;
    static constexpr std::uint64_t kPairMask = (std::uint64_t{1} << 56) - 1;
    // Edges leave nodes of depth 2, of depth 3, and deeper: the shallow tables are the ones almost every
    // step reads, and kept apart they stay in cache.
    static constexpr unsigned kEdgeTables = 3;
    // Candidates tried plus stability steps walked, per byte of the piece, before it goes to the merge.
    static constexpr std::size_t kWorkPerByte = 8;
    static constexpr std::size_t kWorkSlack = 8192;

    // A token's left spine is the chain of first parts of its merges, down to its first byte; its right
    // spine the chain of second parts, down to its last byte. The first two links of each are kept in the
    // record, so a stability walk over short tokens reads one record per side.
    struct Token {
        std::uint32_t shorter;  // the longest mergeable token that is a proper prefix, kNoToken for a byte
        std::uint32_t length : 24;  // in bytes; 0: not a mergeable token
        std::uint32_t first_byte : 8;
        std::uint32_t left_steps : 24;  // links from the token to its first byte
        std::uint32_t last_byte : 8;
        std::uint32_t right_steps;      // links from the token to its last byte
        std::uint32_t left[2];          // the left spine's first two links (the first: the last merge's left part)
        std::uint32_t right[2];
    };
    // Walks one spine link by link, moving to a link's own record when the one in hand is used up.
    struct SpineCursor {
        const Token* record;
        std::uint32_t at;         // the current link (a token)
        std::uint32_t remaining;  // links still below it; 0: it is a byte
        unsigned next;            // index in the record of the link below
    };
    // Tokens are walked with 24-bit lengths; a table with a longer mergeable token keeps the merge.
    static constexpr std::uint32_t kMaxLength = (1u << 24) - 1;

    struct Prefix {
        std::uint32_t token;
        std::uint32_t length;
    };

    Prefix longest_prefix(const unsigned char* p, std::size_t n) const noexcept;
    bool stable(std::uint32_t a, std::uint32_t b, std::size_t& steps) const noexcept;
    std::uint32_t joined(std::uint32_t a, std::uint32_t b) const noexcept;
    std::uint32_t child(unsigned depth, std::uint32_t node, unsigned char byte) const noexcept;
    // The slot of the edge with this key, or the empty slot where it would go.
    static std::size_t edge_slot(const std::vector<std::uint64_t>& table, std::uint64_t key) noexcept;

    static std::size_t spread(std::uint64_t key, std::size_t size) noexcept {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(key * 0x9E3779B97F4A7C15ULL) * size) >> 64);
    }
    static unsigned edge_table(std::size_t depth) noexcept { return depth < 4 ? unsigned(depth - 2) : 2; }

    std::vector<Token> tokens_;  // by rank
    std::uint32_t byte_token_[256];
    // The token two bytes join into, kNoToken if none: the check almost every stability walk ends with.
    std::vector<std::uint32_t> byte_join_;
    // Prefix tree of the mergeable tokens: the node of a two-byte prefix by those bytes (0: none), deeper
    // nodes through (parent, byte) edges packed as parent:28 byte:8 child:28 in open-addressing tables.
    // A node value is the node number shifted left once, with a has-children bit below, so a walk stops
    // at a leaf without looking for an edge; the number of a prefix that is itself a token is its rank
    // + 1, so reading a node's token costs no memory access, and other prefixes count on from top_ + 2.
    // After construction the edges leaving two-byte prefixes, the step almost every walk takes, move to
    // a 256-bit mask per prefix with children and the children's values in byte order, found by counting
    // the mask's bits below the byte: a missing child costs one bit test instead of a probe sequence.
    struct Block {
        std::uint64_t mask[4];
        std::uint32_t base;
    };
    std::vector<std::uint64_t> pair_node_;  // low half: the node value; high half: its Block
    std::vector<Block> blocks_;
    std::vector<std::uint32_t> third_;      // values of three-byte prefixes, by Block
    std::vector<std::uint64_t> edges_[kEdgeTables];
    std::uint32_t top_ = 0;
    // The last merge of every mergeable token, (left << 32 | right) -> token, behind a one-bit filter
    // that answers most lookups (pairs that form no token) from a table small enough to stay in cache.
    // Key and token share a slot so that a probe reads one cache line.
    struct Join {
        std::uint64_t key;
        std::uint32_t token;
    };
    static constexpr std::uint64_t kNoJoin = ~std::uint64_t{0};
    std::vector<Join> joins_;
    std::vector<std::uint64_t> join_filter_;
    unsigned join_filter_shift_ = 0;
};

std::unique_ptr<const LinearEncoder> LinearEncoder::build(const RankTable& ranks,
                                                          const std::vector<RankTable::MergedKey>& merged) {
    std::uint32_t byte_token[256];
    std::uint64_t top = 0;
    for (unsigned b = 0; b < 256; ++b) {
        std::uint64_t r = ranks.byte_rank(static_cast<unsigned char>(b));
        if (r == RankTable::kNone) return nullptr;
        byte_token[b] = std::uint32_t(r);
        top = std::max(top, r);
    }
    std::uint64_t total_bytes = 0;
    for (const auto& k : merged) {
        top = std::max<std::uint64_t>(top, k.rank);
        total_bytes += k.length;
    }
    // Arrays are indexed by rank: ranks far above the number of tokens would make them sparse.
    const std::size_t count = merged.size() + 256;
    if (top >= 4 * count + 4096 || top + total_bytes + 2 >= (kNodeMask >> 1)) return nullptr;

    auto e = std::unique_ptr<LinearEncoder>(new LinearEncoder());
    e->tokens_.assign(std::size_t(top) + 1, Token{kNoToken, 0, 0, 0, 0, 0, {kNoToken, kNoToken}, {kNoToken, kNoToken}});
    for (unsigned b = 0; b < 256; ++b) {
        Token& t = e->tokens_[byte_token[b]];
        if (t.length) return nullptr;  // two bytes share a rank
        t = Token{kNoToken, 1, b, 0, b, 0, {byte_token[b], byte_token[b]}, {byte_token[b], byte_token[b]}};
        e->byte_token_[b] = byte_token[b];
    }
    for (const auto& k : merged) {
        if (e->tokens_[k.rank].length || k.length > kMaxLength) return nullptr;
        Token& t = e->tokens_[k.rank];
        t.length = k.length;
        t.first_byte = static_cast<unsigned char>(k.bytes[0]);
        t.last_byte = static_cast<unsigned char>(k.bytes[k.length - 1]);
    }
    e->byte_join_.assign(65536, kNoToken);
    for (const auto& k : merged)
        if (k.length == 2)
            e->byte_join_[static_cast<unsigned char>(k.bytes[0]) << 8 | static_cast<unsigned char>(k.bytes[1])] = k.rank;
    // Parts of every last merge: mergeable themselves (a part of a merge result is one) and of lower rank.
    for (const auto& k : merged) {
        const std::uint64_t l = ranks.find_whole(k.bytes, k.split);
        const std::uint64_t r = ranks.find_whole(k.bytes + k.split, k.length - k.split);
        if (l >= k.rank || r >= k.rank) return nullptr;
        e->tokens_[k.rank].left[0] = std::uint32_t(l);
        e->tokens_[k.rank].right[0] = std::uint32_t(r);
    }
    // Spines: a part's rank is below its token's, so rank order sees every part before its token.
    for (std::size_t rank = 0; rank <= top; ++rank) {
        Token& t = e->tokens_[rank];
        if (t.length < 2) continue;
        const Token& l = e->tokens_[t.left[0]];
        const Token& r = e->tokens_[t.right[0]];
        t.left_steps = l.left_steps + 1;
        t.right_steps = r.right_steps + 1;
        t.left[1] = l.left[0];
        t.right[1] = r.right[0];
    }

    // Prefix tree. The first tables are sized for the most edges there can be; the tree is then copied
    // into tables sized for the edges there are.
    e->top_ = std::uint32_t(top);
    std::vector<std::uint32_t> pair_node(65536, 0);
    std::uint32_t fresh = e->top_ + 2;
    // Tokens go in by length, so a prefix that is a token is in before any token it begins: a node made
    // on the way to a longer token's end is never a token's own.
    std::vector<const RankTable::MergedKey*> by_length;
    by_length.reserve(merged.size());
    for (const auto& k : merged) by_length.push_back(&k);
    std::sort(by_length.begin(), by_length.end(), [](auto* x, auto* y) { return x->length < y->length; });
    auto insert = [](std::vector<std::uint64_t>& table, std::uint64_t key, auto&& make) {
        const std::size_t i = edge_slot(table, key);
        if (table[i]) return std::uint32_t(table[i] & kNodeMask);
        const std::uint32_t child = make();
        table[i] = key << kNodeBits | child;
        return child;
    };
    std::uint64_t bound[kEdgeTables] = {};
    for (const auto& k : merged)
        for (std::size_t d = 2; d < k.length; ++d) ++bound[edge_table(d)];
    std::vector<std::uint64_t> edges[kEdgeTables];
    std::size_t edge_count[kEdgeTables] = {};
    for (unsigned i = 0; i < kEdgeTables; ++i) edges[i].assign(std::max<std::uint64_t>(16, bound[i] + bound[i] / 2), 0);
    for (const RankTable::MergedKey* key : by_length) {
        const RankTable::MergedKey& k = *key;
        const auto* b = reinterpret_cast<const unsigned char*>(k.bytes);
        auto new_node = [&](std::size_t depth) { return depth == k.length ? k.rank + 1 : fresh++; };
        std::uint32_t& first = pair_node[b[0] << 8 | b[1]];
        if (!first) first = new_node(2);
        std::uint32_t node = first;
        for (std::size_t d = 2; d < k.length; ++d) {
            const unsigned table = edge_table(d);
            node = insert(edges[table], std::uint64_t(node) << 8 | b[d], [&] {
                ++edge_count[table];
                return new_node(d + 1);
            });
        }
    }
    std::vector<bool> has_children(fresh, false);
    for (const auto& table : edges)
        for (std::uint64_t edge : table)
            if (edge) has_children[edge >> (kNodeBits + 8)] = true;
    auto value = [&](std::uint32_t node) { return node << 1 | std::uint32_t(has_children[node]); };
    std::vector<std::uint32_t> prefix_of(fresh, 0);  // two-byte prefix of a depth-two node
    for (std::uint32_t i = 0; i < 65536; ++i) {
        if (!pair_node[i]) continue;
        prefix_of[pair_node[i]] = i;
        pair_node[i] = value(pair_node[i]);
    }
    for (unsigned i = 0; i < kEdgeTables; ++i) {
        e->edges_[i].assign(std::max<std::size_t>(16, 2 * edge_count[i] + 16), 0);
        for (std::uint64_t edge : edges[i])
            if (edge) insert(e->edges_[i], edge >> kNodeBits, [&] { return value(std::uint32_t(edge & kNodeMask)); });
    }
    for (const auto& k : merged) {
        const auto* b = reinterpret_cast<const unsigned char*>(k.bytes);
        std::uint32_t best = byte_token[b[0]];
        std::uint32_t node = pair_node[b[0] << 8 | b[1]];
        for (std::size_t d = 2; d < k.length; ++d) {
            if ((node >> 1) <= e->top_ + 1) best = (node >> 1) - 1;
            node = e->child(edge_table(d), node >> 1, b[d]);
        }
        e->tokens_[k.rank].shorter = best;
    }
    // Blocks of the two-byte prefixes' children, in prefix then byte order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> third;  // (prefix << 8 | byte, child value)
    third.reserve(edge_count[0]);
    for (std::uint64_t edge : e->edges_[0])
        if (edge) third.emplace_back(prefix_of[edge >> (kNodeBits + 8)] << 8 | (edge >> kNodeBits & 0xFF),
                                     std::uint32_t(edge & kNodeMask));
    std::sort(third.begin(), third.end());
    e->pair_node_.assign(pair_node.begin(), pair_node.end());
    e->third_.reserve(third.size());
    for (const auto& [key, child_value] : third) {
        const std::uint32_t prefix = key >> 8, byte = key & 0xFF;
        if (!(e->pair_node_[prefix] >> 32)) {
            e->blocks_.push_back(Block{{0, 0, 0, 0}, std::uint32_t(e->third_.size())});
            e->pair_node_[prefix] |= std::uint64_t(e->blocks_.size() - 1) << 32;
        }
        e->blocks_.back().mask[byte >> 6] |= std::uint64_t{1} << (byte & 63);
        e->third_.push_back(child_value);
    }
    e->edges_[0] = {};

    // Last merges, and their filter at sixteen bits or more per entry.
    const std::size_t join_slots = std::max<std::size_t>(16, merged.size() + merged.size() / 2);
    e->joins_.assign(join_slots, Join{kNoJoin, kNoToken});
    std::size_t filter_bits = 1024;
    while (filter_bits < 16 * merged.size()) filter_bits <<= 1;
    e->join_filter_.assign(filter_bits / 64, 0);
    e->join_filter_shift_ = 64 - unsigned(std::countr_zero(filter_bits));
    for (const auto& k : merged) {
        const Token& t = e->tokens_[k.rank];
        const std::uint64_t key = std::uint64_t(t.left[0]) << 32 | t.right[0];
        std::size_t i = spread(key, join_slots);
        while (e->joins_[i].key != kNoJoin) {
            if (++i == join_slots) i = 0;
        }
        e->joins_[i] = {key, k.rank};
        const std::uint64_t bit = (key * 0xD6E8FEB86659FD93ULL) >> e->join_filter_shift_;
        e->join_filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    return e;
}

inline std::size_t LinearEncoder::edge_slot(const std::vector<std::uint64_t>& table, std::uint64_t key) noexcept {
    std::size_t i = spread(key, table.size());
    while (table[i] && (table[i] >> kNodeBits) != key)
        if (++i == table.size()) i = 0;
    return i;
}

inline std::uint32_t LinearEncoder::child(unsigned depth, std::uint32_t node, unsigned char byte) const noexcept {
    const std::vector<std::uint64_t>& table = edges_[depth];
    return std::uint32_t(table[edge_slot(table, std::uint64_t(node) << 8 | byte)] & kNodeMask);  // empty: 0
}

inline std::uint32_t LinearEncoder::joined(std::uint32_t a, std::uint32_t b) const noexcept {
    const std::uint64_t key = std::uint64_t(a) << 32 | b;
    const std::uint64_t bit = (key * 0xD6E8FEB86659FD93ULL) >> join_filter_shift_;
    if (!(join_filter_[bit >> 6] >> (bit & 63) & 1)) return kNoToken;
    for (std::size_t i = spread(key, joins_.size());;) {
        const Join& j = joins_[i];
        if (j.key == key) return j.token;
        if (j.key == kNoJoin) return kNoToken;
        if (++i == joins_.size()) i = 0;
    }
}

inline LinearEncoder::Prefix LinearEncoder::longest_prefix(const unsigned char* p, std::size_t n) const noexcept {
    Prefix best{byte_token_[p[0]], 1};
    if (n < 2) return best;
    const std::uint64_t pair = pair_node_[p[0] << 8 | p[1]];
    std::uint32_t node = std::uint32_t(pair);
    if (!node) return best;
    if ((node >> 1) <= top_ + 1) best = {(node >> 1) - 1, 2};
    if (!(node & 1) || n == 2) return best;
    const Block& block = blocks_[pair >> 32];
    const unsigned byte = p[2], word = byte >> 6;
    const std::uint64_t bits = block.mask[word];
    if (!(bits >> (byte & 63) & 1)) return best;
    std::uint32_t index = block.base + unsigned(std::popcount(bits & ((std::uint64_t{1} << (byte & 63)) - 1)));
    for (unsigned w = 0; w < word; ++w) index += unsigned(std::popcount(block.mask[w]));
    node = third_[index];
    for (std::size_t d = 3;; ++d) {
        if ((node >> 1) <= top_ + 1) best = {(node >> 1) - 1, std::uint32_t(d)};
        if (!(node & 1) || d == n) break;
        node = child(edge_table(d), node >> 1, p[d]);
        if (!node) break;
    }
    return best;
}

// Walks back through the merges at the border of a and b, latest first. A merge of the border pair
// (x, y) into a token of rank c would have happened before the border moved on if c comes before the
// merge that moved it: strictly before a merge on the left side (on equal ranks the leftmost pair goes
// first, and the left side's pair is further left), or not after one on the right side.
inline bool LinearEncoder::stable(std::uint32_t a, std::uint32_t b, std::size_t& steps) const noexcept {
    const Token& ta = tokens_[a];
    const Token& tb = tokens_[b];
    SpineCursor x{&ta, a, ta.right_steps, 0};
    SpineCursor y{&tb, b, tb.left_steps, 0};
    auto down = [&](SpineCursor& c, std::uint32_t const (Token::*links)[2]) {
        c.at = (c.record->*links)[c.next++];
        if (--c.remaining && c.next == 2) c = {&tokens_[c.at], c.at, c.remaining, 0};
    };
    std::uint64_t limit = ~std::uint64_t{0};
    for (;;) {
        const std::uint32_t c = !x.remaining && !y.remaining ? byte_join_[ta.last_byte << 8 | tb.first_byte]
                                                             : joined(x.at, y.at);
        ++steps;
        if (c != kNoToken && c < limit) return false;
        if (x.at > y.at ? x.remaining : !y.remaining) {
            if (!x.remaining) return true;
            limit = x.at;
            down(x, &Token::right);
        } else {
            if (!y.remaining) return true;
            limit = std::uint64_t(y.at) + 1;
            down(y, &Token::left);
        }
    }
}

bool LinearEncoder::encode(const unsigned char* p, std::size_t n, MergeScratch& m) const {
    auto& tokens = m.tokens;
    auto& open_at = m.open_ends;
    const std::size_t base = tokens.size();
    open_at.assign(n / 64 + 1, ~std::uint64_t{0});
    if (m.stable_memo.empty()) m.stable_memo.assign(MergeScratch::kStableMemo, 0);
    std::size_t work = 0;
    auto stable_pair = [&](std::uint32_t a, std::uint32_t b) {
        // Ranks are below 2^28: the pair fills 56 bits, then the answer and a filled-slot bit.
        const std::uint64_t key = std::uint64_t(a) << 28 | b;
        std::uint64_t& slot = m.stable_memo[(key * 0x9E3779B97F4A7C15ULL) >> (64 - MergeScratch::kStableMemoBits)];
        if ((slot & kPairMask) == key && (slot >> 57)) return bool(slot >> 56 & 1);
        const bool answer = stable(a, b, work);
        slot = key | std::uint64_t(answer) << 56 | std::uint64_t{1} << 57;
        return answer;
    };
    std::size_t pos = 0;
    Prefix next = longest_prefix(p, n);
    while (pos < n) {
        // Text needs a few candidates and walk steps per byte; a long run of one repeated character can
        // need dozens, as many as the tokens of that run are long. Past a fixed budget per byte the piece
        // goes to the merge, whose cost does not depend on token lengths.
        if (work > kWorkPerByte * pos + kWorkSlack) {
            tokens.resize(base);
            return false;
        }
        std::uint32_t token = next.token;
        std::size_t length = next.length;
        const std::uint32_t last = tokens.size() > base ? tokens.back() : kNoToken;
        for (;;) {
            const std::size_t end = pos + length;
            ++work;
            if ((open_at[end >> 6] >> (end & 63) & 1) && (last == kNoToken || stable_pair(last, token))) {
                tokens.push_back(token);
                pos = end;
                if (pos < n) next = longest_prefix(p + pos, n - pos);
                break;
            }
            const std::uint32_t shorter = tokens_[token].shorter;
            if (shorter != kNoToken) {
                token = shorter;
                length = tokens_[token].length;
                continue;
            }
            if (last == kNoToken) {
                tokens.resize(base);
                return false;
            }
            open_at[pos >> 6] &= ~(std::uint64_t{1} << (pos & 63));
            tokens.pop_back();
            pos -= tokens_[last].length;
            next = {last, tokens_[last].length};
            break;
        }
    }
    return true;
}

template <class Sink>
void encode_piece(const RankTable& t, const LinearEncoder* linear, const char* p, std::size_t n, MergeScratch& m,
                  Sink& sink) {
    if (n == 1) {
        std::uint64_t r = t.byte_rank(static_cast<unsigned char>(p[0]));
        sink(r != RankTable::kNone ? std::uint32_t(r) : std::uint32_t(static_cast<unsigned char>(p[0])));
        return;
    }
    std::uint64_t whole = t.find_whole(p, n);
    if (whole != RankTable::kNone) {
        sink(std::uint32_t(whole));
        return;
    }
    // Short pieces merge faster by rescanning than through the encoder's setup.
    if (linear && n >= kHeapThreshold) {
        m.tokens.clear();
        if (linear->encode(reinterpret_cast<const unsigned char*>(p), n, m)) {
            for (std::uint32_t id : m.tokens) sink(id);
            return;
        }
    }
    auto emit = [&](std::size_t b, std::size_t e) {
        if (e - b == 1) {
            std::uint64_t r = t.byte_rank(static_cast<unsigned char>(p[b]));
            sink(r != RankTable::kNone ? std::uint32_t(r) : std::uint32_t(static_cast<unsigned char>(p[b])));
        } else {
            std::uint64_t r = t.find(p + b, e - b);
            sink(r != RankTable::kNone ? std::uint32_t(r) : 0u);
        }
    };
    merge_piece(t, p, n, m, emit);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Encoder.

struct Bpe::Tables {
    RankTable ranks;
    std::unique_ptr<const LinearEncoder> linear;
    // Special texts, found leftmost-longest (the earliest start, the longest text there) by one automaton,
    // so their number is bounded by memory alone; a match's pattern index picks its id.
    std::optional<ac::Automaton> specials;
    std::vector<std::uint32_t> special_ids;
};

Result<Bpe> Bpe::build(std::string name, RankTable ranks,
                       const std::vector<std::pair<std::string, std::uint32_t>>& specials) {
    auto t = std::make_shared<Tables>();
    // Distinct texts in first-seen order, each with the id of its last occurrence.
    std::vector<std::string_view> texts;
    std::unordered_map<std::string_view, std::size_t> slot_of;
    for (const auto& [text, id] : specials) {
        if (text.empty()) continue;
        auto [it, fresh] = slot_of.try_emplace(text, texts.size());
        if (fresh) {
            texts.push_back(text);
            t->special_ids.push_back(id);
        } else {
            t->special_ids[it->second] = id;
        }
    }
    if (!texts.empty()) {
        // Bytes, not characters: the texts and the input are both UTF-8, so byte matching is exact.
        auto built = ac::Automaton::build(std::span<const std::string_view>(texts),
                                          ac::Options{ac::MatchKind::LeftmostLongest, false});
        if (!built) return built.error();
        t->specials.emplace(std::move(built).value());
    }
    t->ranks = std::move(ranks);
    t->linear = LinearEncoder::build(t->ranks, t->ranks.mark_whole_keys());
    return Bpe(std::move(name), std::move(t));
}

template <class Sink>
void Bpe::run(std::string_view text, Sink& sink) const {
    const Tables& t = *tables_;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char* bmp = bmp_classes();
    MergeScratch scratch;
    // One pass over the text finds every special text; each segment ends where the next one starts.
    std::optional<ac::Automaton::Matches> specials;
    if (t.specials) specials.emplace(*t.specials, text);
    std::size_t pos = 0;
    while (pos < n) {
        const std::optional<ac::Match> found = specials ? specials->next() : std::nullopt;
        const std::size_t seg_end = found ? found->start : n;
        // The segment is scanned on its own, so its end is the end the pattern sees.
        Scanner sc{s, seg_end, bmp};
        for (std::size_t i = pos; i < seg_end;) {
            std::size_t e = sc.piece_end(i);
            encode_piece(t.ranks, t.linear.get(), text.data() + i, e - i, scratch, sink);
            i = e;
        }
        if (!found) break;
        sink(t.special_ids[found->pattern]);
        pos = found->end;
    }
}

void Bpe::encode_into(std::string_view text, IdSink& sink) const {
    std::array<std::uint32_t, IdSink::kIdBlock> block;
    std::size_t filled = 0;
    auto collect = [&](std::uint32_t id) {
        block[filled++] = id;
        if (filled == block.size()) {
            sink.take(block);
            filled = 0;
        }
    };
    run(text, collect);
    if (filled) sink.take(std::span<const std::uint32_t>(block.data(), filled));
}

std::size_t Bpe::count(std::string_view text) const {
    std::size_t k = 0;
    auto sink = [&](std::uint32_t) { ++k; };
    run(text, sink);
    return k;
}

std::vector<std::uint64_t> Bpe::count_batch(const std::vector<std::string_view>& texts) const {
    return pool::parallel_map<std::uint64_t>(texts.size(), 1, [&](std::size_t i) { return count(texts[i]); });
}

}  // namespace ombrix::tokenizer
