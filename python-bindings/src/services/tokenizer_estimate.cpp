// Heuristic token estimate (see tokenizer_estimate.hpp): 64-byte blocks of ASCII as bit masks, every other
// character by itself.
#include "services/tokenizer_estimate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <emmintrin.h>

#include "platform/pool.hpp"
#include "platform/unicode.hpp"
#include "services/tokenizer_pieces.hpp"

namespace ombrix::tokenizer {

namespace {

using unicode::is_white_space;

constexpr bool is_ascii_punct(unsigned char c) noexcept {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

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

}  // namespace ombrix::tokenizer
