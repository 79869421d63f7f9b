// json::is_valid_streaming and json::is_valid_known_utf8: the strict reader's verdict from a pass that builds
// nothing.
//
// Stage 1 classifies 64 bytes at a time into bit masks (quotes, backslashes, whitespace, the six structural
// characters, control bytes) with the widest vector unit the CPU has, chosen once at load. From the masks it
// derives, with state carried from block to block, which characters are escaped, which lie inside strings,
// and where each structural character, string and scalar (number or literal) starts; it refuses control
// bytes inside strings and checks each escape sequence where it starts. Stage 2 walks only those starts with
// a state machine and a stack of the open containers' closing characters, checking numbers and literals at
// their first byte. UTF-8 is checked (unicode::is_valid_utf8) over the same chunk while it is in cache,
// unless the caller knows the text to be UTF-8 already.
//
// Outside strings any byte that is not whitespace or structural belongs to a scalar run, and a run must be
// one whole number or literal, so stray bytes (backslashes, non-ASCII, controls) are refused there.
//
// Thread-safety: reentrant; the kernel choice is made once while the module loads (OMBRIX_NATIVE_JSON_KERNEL
// can cap it, for tests).
#include "platform/json.hpp"
#include "platform/unicode.hpp"


#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ombrix::json {
namespace {

// The bytes of one 64-byte block, one bit per byte.
struct BlockMasks {
    std::uint64_t quote, backslash, whitespace, structural, control;
};

// State carried from one block to the next, and the chunk's output.
struct Stage1 {
    std::uint64_t escape_carry = 0;  // 1 when the next block's first byte is escaped
    std::uint64_t in_string = 0;     // all ones when the next block starts inside a string
    std::uint64_t scalar_carry = 0;  // 1 when the last byte was part of a scalar run
    std::uint64_t bad = 0;           // non-zero once a fault is seen
    std::size_t skip_escape = SIZE_MAX;  // the low half of a surrogate pair, already checked
};

inline int hex_digit(unsigned char c) noexcept {
    if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
    c |= 0x20;
    if (static_cast<unsigned>(c - 'a') < 6u) return c - 'a' + 10;
    return -1;
}

inline long hex4(const unsigned char* p) noexcept {
    long cp = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_digit(p[i]);
        if (h < 0) return -1;
        cp = cp * 16 + h;
    }
    return cp;
}

// The escape whose backslash is at text[at] (inside a string): a simple escape, or \u with four hex digits
// naming a scalar value, a high surrogate only when a low one follows as a second \u escape.
[[gnu::noinline]] bool escape_ok(const unsigned char* text, std::size_t size, std::size_t at,
                                 std::size_t& skip_escape) noexcept {
    if (at == skip_escape) return true;
    if (at + 1 >= size) return false;
    switch (text[at + 1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return true;
        case 'u':
            break;
        default:
            return false;
    }
    if (size - at < 6) return false;
    const long cp = hex4(text + at + 2);
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    if (size - at < 12 || text[at + 6] != '\\' || text[at + 7] != 'u') return false;
    const long low = hex4(text + at + 8);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    skip_escape = at + 6;
    return true;
}

// Running XOR of the bits from the lowest up: bit i is the parity of bits 0..i.
inline std::uint64_t running_xor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The escapes whose backslashes are marked in `escapes` (bit i: text[at + i]); false at the first bad one.
[[gnu::noinline]] bool escapes_ok(std::uint64_t escapes, const unsigned char* text, std::size_t size, std::size_t at,
                                  std::size_t& skip_escape) noexcept {
    for (; escapes; escapes &= escapes - 1)
        if (!escape_ok(text, size, at + static_cast<std::size_t>(__builtin_ctzll(escapes)), skip_escape)) return false;
    return true;
}

// Appends base + i for each set bit i of `starts`, in order. Up to 16 entries past the last may be written: the
// buffer has room for them.
[[gnu::always_inline]] inline std::uint32_t* flatten_scalar(std::uint64_t starts, std::uint32_t base,
                                                            std::uint32_t* out) noexcept {
    if (!starts) return out;
    // Eight at a time whether or not they exist, so that the common count costs one predictable branch.
    const int count = __builtin_popcountll(starts);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        out[i] = base + static_cast<std::uint32_t>(__builtin_ctzll(starts | (std::uint64_t{1} << 63)));
        starts &= starts - 1;
    }
    if (count > 8) {
#pragma GCC unroll 8
        for (int i = 8; i < 16; ++i) {
            out[i] = base + static_cast<std::uint32_t>(__builtin_ctzll(starts | (std::uint64_t{1} << 63)));
            starts &= starts - 1;
        }
        for (int i = 16; starts; ++i) {
            out[i] = base + static_cast<std::uint32_t>(__builtin_ctzll(starts));
            starts &= starts - 1;
        }
    }
    return out + count;
}

inline constexpr std::size_t kChunk = 4096;             // bytes indexed before stage 2 runs over them
inline constexpr std::size_t kIndexRoom = kChunk + 64;  // every start plus the writes past the last

// The carries of stage 1 from block to block, and what a chunk's blocks leave for after the loop.
struct BlockCarries {
    std::uint64_t escape = 0;     // 1 when the next block's first byte is escaped
    std::uint64_t in_string = 0;  // all ones when the next block starts inside a string
    std::uint64_t scalar = 0;     // 1 when the last byte was part of a scalar run
    std::uint64_t bad = 0;        // non-zero once a fault is seen
    std::uint64_t any_escapes = 0;
};

// One block's masks into its starts (appended to out as offsets from the chunk) and its escapes (into
// escapes[i / 64], checked after the chunk so that the block loop calls nothing).
template <class Kernel>
[[gnu::always_inline]] inline std::uint32_t* digest_block(const unsigned char* block, std::size_t i, BlockCarries& c,
                                                          std::uint64_t* escapes, std::uint32_t* out) noexcept {
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    const BlockMasks m = Kernel::classify(block);
    // Escaped bytes: those after an odd run of backslashes. A run starting on an odd bit is added to itself
    // from its start so that the carry lands just past its end; runs starting on even bits stay as they are.
    // Most blocks of most texts hold no backslash: they skip the arithmetic.
    std::uint64_t escaped = 0;
    if (m.backslash | c.escape) {
        const std::uint64_t backslash = m.backslash & ~c.escape;
        const std::uint64_t follows_backslash = (backslash << 1) | c.escape;
        const std::uint64_t odd_starts = backslash & ~kEven & ~follows_backslash;
        std::uint64_t runs;
        c.escape = __builtin_add_overflow(odd_starts, backslash, &runs) ? 1 : 0;
        escaped = (kEven ^ (runs << 1)) & follows_backslash;
    }

    const std::uint64_t quote = m.quote & ~escaped;
    // Bits from an opening quote up to, not including, its closing quote.
    const std::uint64_t in_string = Kernel::prefix_xor(quote) ^ c.in_string;
    c.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
    const std::uint64_t outside = ~(in_string | quote);

    // Tab, line feed and carriage return are whitespace outside strings and faults inside them.
    c.bad |= m.control & ~(m.whitespace & outside);

    const std::uint64_t scalar = outside & ~(m.whitespace | m.structural);
    const std::uint64_t scalar_start = scalar & ~((scalar << 1) | c.scalar);
    c.scalar = scalar >> 63;
    const std::uint64_t starts = (m.structural & outside) | (quote & in_string) | scalar_start;

    const std::uint64_t block_escapes = m.backslash & in_string & ~escaped;
    escapes[i / 64] = block_escapes;
    c.any_escapes |= block_escapes;
    return Kernel::flatten(starts, static_cast<std::uint32_t>(i), out);
}

// Stage 1 over chunk[0, n) (n a multiple of 64, or less for the final block): the starts go to `out` as
// offsets from the chunk, the carries to `s`. One loop for every kernel; a kernel brings its classifier,
// running XOR and flattening, and its wrapper (with the kernel's target) inlines all of it.
template <class Kernel>
[[gnu::always_inline]] inline std::uint32_t* index_chunk(const unsigned char* chunk, std::size_t n, Stage1& s,
                                                         std::uint32_t* out, const unsigned char* text,
                                                         std::size_t size, std::size_t chunk_base) noexcept {
    // The carries live in registers for the chunk, and the loop over whole blocks makes no call, so that
    // the classifier's constants stay in registers too.
    BlockCarries c{s.escape_carry, s.in_string, s.scalar_carry, s.bad, 0};
    std::uint64_t escapes[kChunk / 64];
    std::size_t i = 0;
    for (; n - i >= 64; i += 64) out = digest_block<Kernel>(chunk + i, i, c, escapes, out);
    if (i < n) {
        // The final partial block, padded with spaces (whitespace changes no verdict).
        alignas(64) unsigned char last[64];
        std::memset(last, ' ', 64);
        std::memcpy(last, chunk + i, n - i);
        out = digest_block<Kernel>(last, i, c, escapes, out);
        i += 64;
    }
    if (c.any_escapes) [[unlikely]] {
        for (std::size_t b = 0; b < i; b += 64)
            if (escapes[b / 64] && !escapes_ok(escapes[b / 64], text, size, chunk_base + b, s.skip_escape)) {
                c.bad = 1;
                break;
            }
    }
    s.escape_carry = c.escape;
    s.in_string = c.in_string;
    s.scalar_carry = c.scalar;
    s.bad = c.bad;
    return out;
}

// Indexes chunk[0, n) (n a multiple of 64, or less for the final block, which is padded with spaces).
using Stage1Kernel = std::uint32_t* (*)(const unsigned char* chunk, std::size_t n, Stage1& s, std::uint32_t* out,
                                        const unsigned char* text, std::size_t size, std::size_t chunk_base);

struct PortableKernel {
    static BlockMasks classify(const unsigned char* p) noexcept {
        BlockMasks m{};
        for (int i = 0; i < 64; ++i) {
            const unsigned char c = p[i];
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (c == '"') m.quote |= bit;
            if (c == '\\') m.backslash |= bit;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') m.whitespace |= bit;
            if ((c | 0x20) == '{' || (c | 0x20) == '}' || c == ',' || c == ':') m.structural |= bit;
            if (c < 0x20) m.control |= bit;
        }
        return m;
    }
    static std::uint64_t prefix_xor(std::uint64_t x) noexcept { return running_xor(x); }
    static std::uint32_t* flatten(std::uint64_t starts, std::uint32_t base, std::uint32_t* out) noexcept {
        return flatten_scalar(starts, base, out);
    }
};

[[gnu::flatten]] std::uint32_t* stage1_portable(const unsigned char* chunk, std::size_t n, Stage1& s,
                                                std::uint32_t* out, const unsigned char* text, std::size_t size,
                                                std::size_t chunk_base) noexcept {
    return index_chunk<PortableKernel>(chunk, n, s, out, text, size, chunk_base);
}

#if defined(__x86_64__)
#define OMBRIX_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt,pclmul")))
#define OMBRIX_AVX512 __attribute__((target("avx512f,avx512bw,bmi,bmi2,popcnt,pclmul")))
#define OMBRIX_AVX512_VBMI2 __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt,pclmul")))

// Carry-less multiplication by all ones is the running XOR in one instruction.
__attribute__((target("pclmul,sse2"))) inline std::uint64_t prefix_xor_clmul(std::uint64_t x) noexcept {
    const __m128i all_ones = _mm_set1_epi8(-1);
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), all_ones, 0)));
}

// Whitespace and the structural characters by table: each has a low nibble of its own within its class, so a
// byte is in the class when the class's entry for its low nibble is the byte itself (a byte from 0x80 looks up
// zero). Structural characters are looked up with bit 5 set, which folds '[' and ']' onto '{' and '}'; it
// also folds the controls 0x0C and 0x1A onto ',' and ':', which is harmless: a control byte outside
// whitespace is a fault wherever it stands.
#define OMBRIX_WHITESPACE_TABLE ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0
#define OMBRIX_STRUCTURAL_TABLE 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0

struct Avx2Kernel {
    OMBRIX_AVX2 static BlockMasks classify(const unsigned char* p) noexcept {
        const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
        const __m256i whitespace = _mm256_setr_epi8(OMBRIX_WHITESPACE_TABLE, OMBRIX_WHITESPACE_TABLE);
        const __m256i structural = _mm256_setr_epi8(OMBRIX_STRUCTURAL_TABLE, OMBRIX_STRUCTURAL_TABLE);
        const __m256i case_bit = _mm256_set1_epi8(0x20), control_max = _mm256_set1_epi8(0x1F);
        std::uint64_t q[2], b[2], w[2], st[2], c[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
            const __m256i folded = _mm256_or_si256(v, case_bit);
            q[h] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)));
            b[h] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, backslash)));
            w[h] = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(whitespace, v), v)));
            st[h] = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(structural, folded), folded)));
            c[h] = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(v, control_max), v)));
        }
        return {q[0] | q[1] << 32, b[0] | b[1] << 32, w[0] | w[1] << 32, st[0] | st[1] << 32, c[0] | c[1] << 32};
    }
    static std::uint64_t prefix_xor(std::uint64_t x) noexcept { return prefix_xor_clmul(x); }
    static std::uint32_t* flatten(std::uint64_t starts, std::uint32_t base, std::uint32_t* out) noexcept {
        return flatten_scalar(starts, base, out);
    }
};

OMBRIX_AVX2 __attribute__((flatten)) std::uint32_t* stage1_avx2(const unsigned char* chunk, std::size_t n, Stage1& s,
                                                        std::uint32_t* out, const unsigned char* text,
                                                        std::size_t size, std::size_t chunk_base) noexcept {
    return index_chunk<Avx2Kernel>(chunk, n, s, out, text, size, chunk_base);
}

struct Avx512Kernel {
    OMBRIX_AVX512 static BlockMasks classify(const unsigned char* p) noexcept {
        const __m512i v = _mm512_loadu_si512(p);
        const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
        alignas(64) static constexpr char kWhitespace[64] = {OMBRIX_WHITESPACE_TABLE, OMBRIX_WHITESPACE_TABLE,
                                                             OMBRIX_WHITESPACE_TABLE, OMBRIX_WHITESPACE_TABLE};
        alignas(64) static constexpr char kStructural[64] = {OMBRIX_STRUCTURAL_TABLE, OMBRIX_STRUCTURAL_TABLE,
                                                             OMBRIX_STRUCTURAL_TABLE, OMBRIX_STRUCTURAL_TABLE};
        const __m512i whitespace = _mm512_load_si512(kWhitespace);
        const __m512i structural = _mm512_load_si512(kStructural);
        return {
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')),
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')),
            _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(whitespace, v), v),
            _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(structural, folded), folded),
            _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F)),
        };
    }
    static std::uint64_t prefix_xor(std::uint64_t x) noexcept { return prefix_xor_clmul(x); }
    // Sixteen bits at a time, each compressed into its lanes' offsets and stored whole: no branch on the count.
    OMBRIX_AVX512 static std::uint32_t* flatten(std::uint64_t starts, std::uint32_t base,
                                                std::uint32_t* out) noexcept {
        __m512i lanes = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(base)),
                                         _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        const __m512i sixteen = _mm512_set1_epi32(16);
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const auto bits = static_cast<__mmask16>(starts >> (16 * q));
            _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(bits, lanes));
            out += __builtin_popcount(bits);
            lanes = _mm512_add_epi32(lanes, sixteen);
        }
        return out;
    }
};

OMBRIX_AVX512 __attribute__((flatten)) std::uint32_t* stage1_avx512(const unsigned char* chunk, std::size_t n, Stage1& s,
                                                            std::uint32_t* out, const unsigned char* text,
                                                            std::size_t size, std::size_t chunk_base) noexcept {
    return index_chunk<Avx512Kernel>(chunk, n, s, out, text, size, chunk_base);
}

// With VBMI2 one byte compression gathers the block's start offsets; they are widened sixteen at a time.
struct Avx512Vbmi2Kernel {
    OMBRIX_AVX512_VBMI2 static BlockMasks classify(const unsigned char* p) noexcept {
        return Avx512Kernel::classify(p);
    }
    static std::uint64_t prefix_xor(std::uint64_t x) noexcept { return prefix_xor_clmul(x); }
    // Bytes 16 * Lane to 16 * Lane + 15 as 32-bit lanes. The zero-masking forms with a full mask compile to
    // the plain instructions; the plain intrinsics draw GCC's warnings about an uninitialised input.
    template <int Lane>
    OMBRIX_AVX512_VBMI2 static __m512i widen(__m512i bytes) noexcept {
        return _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, bytes, Lane));
    }
    // Sixteen offsets are stored whether or not they exist, and 32 while more than sixteen do: one
    // well-predicted branch for the common counts.
    OMBRIX_AVX512_VBMI2 static std::uint32_t* flatten(std::uint64_t starts, std::uint32_t base,
                                                      std::uint32_t* out) noexcept {
        alignas(64) static constexpr unsigned char kIota[64] = {
            0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
            22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
            44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
        const __m512i offsets = _mm512_maskz_compress_epi8(starts, _mm512_load_si512(kIota));
        const __m512i bases = _mm512_set1_epi32(static_cast<int>(base));
        const int count = static_cast<int>(_mm_popcnt_u64(starts));
        _mm512_storeu_si512(out, _mm512_add_epi32(widen<0>(offsets), bases));
        if (count > 16) [[unlikely]] {
            _mm512_storeu_si512(out + 16, _mm512_add_epi32(widen<1>(offsets), bases));
            if (count > 32) {
                _mm512_storeu_si512(out + 32, _mm512_add_epi32(widen<2>(offsets), bases));
                _mm512_storeu_si512(out + 48, _mm512_add_epi32(widen<3>(offsets), bases));
            }
        }
        return out + count;
    }
};

OMBRIX_AVX512_VBMI2 __attribute__((flatten)) std::uint32_t* stage1_avx512_vbmi2(
    const unsigned char* chunk, std::size_t n, Stage1& s, std::uint32_t* out, const unsigned char* text,
    std::size_t size, std::size_t chunk_base) noexcept {
    return index_chunk<Avx512Vbmi2Kernel>(chunk, n, s, out, text, size, chunk_base);
}

#undef OMBRIX_AVX2
#undef OMBRIX_AVX512
#undef OMBRIX_AVX512_VBMI2
#undef OMBRIX_WHITESPACE_TABLE
#undef OMBRIX_STRUCTURAL_TABLE
#endif

// The widest kernel the CPU runs, capped by OMBRIX_NATIVE_JSON_KERNEL ("portable", "avx2", "avx512",
// "avx512vbmi2"; anything else leaves the choice alone) so that one machine can test every kernel. The cap
// only narrows: a kernel the CPU lacks is never chosen.
Stage1Kernel choose_stage1() noexcept {
    const char* const cap_name = std::getenv("OMBRIX_NATIVE_JSON_KERNEL");
    const std::string_view cap = cap_name ? cap_name : "";
    const auto allowed = [cap](int level) {
        constexpr std::array<std::string_view, 4> kLevels{"portable", "avx2", "avx512", "avx512vbmi2"};
        for (int i = 0; i < int(kLevels.size()); ++i)
            if (cap == kLevels[i]) return level <= i;
        return true;
    };
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool base = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
    if (allowed(3) && base && __builtin_cpu_supports("avx512vbmi2")) return stage1_avx512_vbmi2;
    if (allowed(2) && base && __builtin_cpu_supports("avx512bw")) return stage1_avx512;
    if (allowed(1) && base && __builtin_cpu_supports("avx2")) return stage1_avx2;
#endif
    (void)allowed;
    return stage1_portable;
}

// Chosen once while the module loads, before any call can come.
const Stage1Kernel g_stage1 = choose_stage1();

// Bytes that end a scalar run: whitespace, structural characters and the quote that opens a string.
struct ScalarEnds {
    bool ends[256] = {};
    constexpr ScalarEnds() {
        for (unsigned char c : {' ', '\t', '\n', '\r', '{', '}', '[', ']', ',', ':', '"'}) ends[c] = true;
    }
};
constexpr ScalarEnds kScalarEnds;

// The first bytes of numbers and of literals, by table: tested as a chain of comparisons they are turned into
// a jump table, which costs more than the two loads.
struct ValueFirst {
    bool number[256] = {};
    bool literal[256] = {};
    constexpr ValueFirst() {
        for (unsigned char c : {'-', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}) number[c] = true;
        for (unsigned char c : {'t', 'f', 'n'}) literal[c] = true;
    }
};
constexpr ValueFirst kValueFirst;

inline bool ends_scalar(const unsigned char* p, const unsigned char* end) noexcept {
    return p == end || kScalarEnds.ends[*p];
}

inline bool digit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }

inline std::uint64_t load8(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The end of the run of digits that starts at p: eight bytes at a time while eight remain (bit 7 of each
// byte of `other` is set for a byte outside '0'..'9'; no sum carries across bytes).
inline const unsigned char* skip_digits(const unsigned char* p, const unsigned char* end) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    for (; std::endian::native == std::endian::little && end - p >= 8; p += 8) {
        const std::uint64_t x = load8(p) ^ (kOnes * '0');
        const std::uint64_t other = (((x & (kOnes * 0x7F)) + kOnes * 0x76) | x) & (kOnes * 0x80);
        if (other) return p + __builtin_ctzll(other) / 8;
    }
    while (p != end && digit(*p)) ++p;
    return p;
}

// The number whose first byte is at `first` ('-' or a digit) is the whole scalar run, follows the grammar and
// lies in the range of a 64-bit float.
[[gnu::noinline]] bool number_ok_bytewise(const unsigned char* first, const unsigned char* end) noexcept {
    const unsigned char* p = first;
    if (*p == '-' && ++p == end) return false;
    const unsigned char* const digits = p;
    if (*p == '0') {
        ++p;
    } else if (digit(*p)) {
        p = skip_digits(p + 1, end);
    } else {
        return false;
    }
    const std::size_t integer_digits = static_cast<std::size_t>(p - digits);
    if (p != end && *p == '.') {
        if (++p == end || !digit(*p)) return false;
        p = skip_digits(p + 1, end);
    }
    bool exponent = false;
    if (p != end && (*p | 0x20) == 'e') {
        exponent = true;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !digit(*p)) return false;
        p = skip_digits(p + 1, end);
    }
    if (!ends_scalar(p, end)) return false;
    // Without an exponent, fewer than 309 integer digits stay below the largest double.
    if (!exponent && integer_digits < 309) return true;
    double value;
    return read_double({reinterpret_cast<const char*>(first), static_cast<std::size_t>(p - first)}, value);
}

#if defined(__x86_64__)
// Bit i is set when p[i] is a digit, for the 32 bytes from p, which must all be readable (SSE2 is part of
// x86-64).
inline std::uint32_t digit_mask32(const unsigned char* p) noexcept {
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    const __m128i a = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
    const __m128i b = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero);
    const auto lo = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, nine), a)));
    const auto hi = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, nine), b)));
    return lo | hi << 16;
}
#endif

// number_ok_bytewise's verdict. The common shape (an integer part of up to 16 digits, an optional fraction,
// no exponent, all within 32 bytes) is accepted from one digit mask of the next 32 bytes; anything else,
// and every refusal, goes to the byte-by-byte reading.
[[gnu::always_inline]] inline bool number_ok(const unsigned char* first, const unsigned char* end) noexcept {
#if defined(__x86_64__)
    if (end - first > 32) {
        const unsigned char* const q = first + (*first == '-');  // q + 32 <= end
        const std::uint64_t other = ~std::uint64_t{digit_mask32(q)};  // bits from 32 up are set
        const auto integer_digits = static_cast<unsigned>(__builtin_ctzll(other));
        if (integer_digits - 1 < 16u && (q[0] != '0' || integer_digits == 1)) {
            unsigned n = integer_digits;
            if (q[n] == '.') {
                const auto fraction_digits = static_cast<unsigned>(__builtin_ctzll(other >> (n + 1)));
                n = fraction_digits ? n + 1 + fraction_digits : 32;
            }
            // An exponent's 'e' or 'E' does not end a scalar run, so it falls through as well.
            if (n < 32 && kScalarEnds.ends[q[n]]) return true;
        }
    }
#endif
    return number_ok_bytewise(first, end);
}

inline std::uint32_t load4(const unsigned char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The four bytes of a word as load4 reads them from memory.
inline constexpr std::uint32_t as_loaded(const char (&word)[5]) noexcept {
    return std::bit_cast<std::uint32_t>(std::array<char, 4>{word[0], word[1], word[2], word[3]});
}

// true, false or null (first byte 't', 'f' or 'n'), and nothing more in its scalar run. Without a branch on
// which of them it is: true and false follow one another at random in real data.
[[gnu::always_inline]] inline bool literal_ok(const unsigned char* p, const unsigned char* end) noexcept {
    if (end - p < 5) {
        if (end - p < 4) return false;
        const std::uint32_t w = load4(p);
        return w == as_loaded("true") || w == as_loaded("null");
    }
    const std::uint32_t w = load4(p);
    const bool four = (w == as_loaded("true")) | (w == as_loaded("null"));
    const bool five = (w == as_loaded("fals")) & (p[4] == 'e');
    const unsigned char* const after = p + 4 + five;
    return (four | five) & ends_scalar(after, end);
}

// A point at or before `end` that cuts no UTF-8 sequence (a run of more than three continuation bytes is
// malformed wherever it is cut).
inline std::size_t utf8_boundary(const unsigned char* text, std::size_t size, std::size_t end) noexcept {
    if (end >= size) return size;
    for (int back = 0; back < 3 && unicode::is_continuation(text[end]); ++back) --end;
    return end;
}


// The starts of a text, chunk by chunk: stage 1 and the UTF-8 check run over a chunk when stage 2 asks for
// its starts.
class Indexer {
public:
    Indexer(std::string_view input, bool utf8_known) noexcept
        : text_(reinterpret_cast<const unsigned char*>(input.data())),
          size_(input.size()),
          utf8_checked_(utf8_known ? input.size() : 0) {}

    struct Starts {
        const std::uint32_t* next;
        const std::uint32_t* last;   // next == last: no more starts (end of text, or a fault)
        const unsigned char* chunk;  // the byte that offset 0 names
    };

    // Indexes chunks until one has a start. Kept out of line so that the walk's cursor stays in registers.
    [[gnu::noinline]] Starts refill() noexcept {
        while (from_ < size_) {
            const std::size_t n = size_ - from_ < kChunk ? size_ - from_ : kChunk;
            const std::size_t utf8_end = utf8_boundary(text_, size_, from_ + n);
            if (utf8_end > utf8_checked_) {
                if (!unicode::is_valid_utf8({reinterpret_cast<const char*>(text_) + utf8_checked_,
                                             utf8_end - utf8_checked_})) {
                    fault_ = true;
                    break;
                }
                utf8_checked_ = utf8_end;
            }
            const std::uint32_t* last = g_stage1(text_ + from_, n, s_, offsets_, text_, size_, from_);
            const unsigned char* chunk = text_ + from_;
            from_ += n;
            if (s_.bad) {
                fault_ = true;
                break;
            }
            if (last != offsets_) return {offsets_, last, chunk};
        }
        return {offsets_, offsets_, text_};
    }

    // After the walk ran out of starts: whether the text ended cleanly (no fault, no open string).
    bool ended_cleanly() const noexcept { return !fault_ && s_.in_string == 0; }

private:
    const unsigned char* text_;
    std::size_t size_;
    std::size_t from_ = 0, utf8_checked_;
    bool fault_ = false;
    Stage1 s_;
    std::uint32_t offsets_[kIndexRoom];
};

// Stage 2 walks the starts with the grammar's state as the place in the code, so that each decision has a
// branch of its own to predict: objects and arrays have states of their own, so that after a member or an
// element the walk knows without a look at the stack which closer and which separator it expects; the stack
// is read only when a container closes. Starts come chunk by chunk from stage 1.
bool check(std::string_view input, bool utf8_known) noexcept {
    const auto* const end = reinterpret_cast<const unsigned char*>(input.data()) + input.size();
    Indexer indexer(input, utf8_known);
    const std::uint32_t* next = nullptr;
    const std::uint32_t* last = nullptr;
    const unsigned char* chunk = nullptr;
    int depth = 0;
    bool in_object[kMaxDepth + 1];  // by level, whether the open container is an object
    const unsigned char* at = nullptr;
    unsigned char c = 0;
#define OMBRIX_NEXT_START(at_end)                              \
    do {                                                       \
        if (next == last) [[unlikely]] {                       \
            const Indexer::Starts more = indexer.refill();     \
            if (more.next == more.last) goto at_end;           \
            next = more.next;                                  \
            last = more.last;                                  \
            chunk = more.chunk;                                \
        }                                                      \
        at = chunk + *next++;                                  \
        c = *at;                                               \
    } while (0)
// The value that starts at c, then on to `after` (strings and scalars) or into the container it opens.
#define OMBRIX_VALUE(after)                                              \
    do {                                                                 \
        if (c == '"') goto after;                                        \
        if (kValueFirst.number[c]) {                                     \
            if (!number_ok(at, end)) return false;                       \
            goto after;                                                  \
        }                                                                \
        if (kValueFirst.literal[c]) {                                    \
            if (!literal_ok(at, end)) return false;                      \
            goto after;                                                  \
        }                                                                \
        if (c == '{') goto open_object;                                  \
        if (c == '[') goto open_array;                                   \
        return false;                                                    \
    } while (0)

// A container opens: one level more, and its first start.
#define OMBRIX_OPEN(object)                     \
    do {                                        \
        if (depth == kMaxDepth) return false;   \
        in_object[++depth] = object;            \
        OMBRIX_NEXT_START(refused);             \
    } while (0)
// After a member or an element: a comma and the next one, or the container's closer.
#define OMBRIX_AFTER(more, closer)              \
    do {                                        \
        OMBRIX_NEXT_START(refused);             \
        if (c == ',') goto more;                \
        if (c == (closer)) goto close;          \
        return false;                           \
    } while (0)

    OMBRIX_NEXT_START(refused);
    OMBRIX_VALUE(rest);

open_object:
    OMBRIX_OPEN(true);
    if (c == '"') goto member_colon;
    if (c == '}') goto close;
    return false;
member_key:
    OMBRIX_NEXT_START(refused);
    if (c != '"') return false;
member_colon:
    OMBRIX_NEXT_START(refused);
    if (c != ':') return false;
    OMBRIX_NEXT_START(refused);
member_value:
    OMBRIX_VALUE(after_member);
after_member:
    // The comma, key, colon and value of the next member start in the chunk at hand almost always: one bounds
    // test for the four, and one branch for the key and the colon.
    if (last - next >= 4) [[likely]] {
        if (chunk[next[0]] == ',') {
            const bool key_and_colon = (chunk[next[1]] == '"') & (chunk[next[2]] == ':');
            at = chunk + next[3];
            c = *at;
            next += 4;
            if (!key_and_colon) return false;
            goto member_value;
        }
        if (chunk[*next++] == '}') goto close;
        return false;
    }
    OMBRIX_AFTER(member_key, '}');

open_array:
    OMBRIX_OPEN(false);
    if (c == ']') goto close;
    OMBRIX_VALUE(after_element);
element:
    OMBRIX_NEXT_START(refused);
    OMBRIX_VALUE(after_element);
after_element:
    OMBRIX_AFTER(element, ']');

close:
    if (--depth == 0) goto rest;
    if (in_object[depth]) goto after_member;
    goto after_element;

rest:
    // The whole value is read: the rest may hold whitespace only, and stage 1 still checks it.
    OMBRIX_NEXT_START(finished);
    return false;
finished:
    return indexer.ended_cleanly();
refused:
    return false;
#undef OMBRIX_AFTER
#undef OMBRIX_OPEN
#undef OMBRIX_VALUE
#undef OMBRIX_NEXT_START
}

}  // namespace

bool is_valid_streaming(std::string_view text) noexcept { return check(text, false); }

bool is_valid_known_utf8(std::string_view text) noexcept {
    assert(unicode::is_valid_utf8(text));
    return check(text, true);
}

}  // namespace ombrix::json
