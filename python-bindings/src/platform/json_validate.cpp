// json::is_valid_streaming: the strict reader's verdict from a pass that builds nothing.
//
// Stage 1 classifies 64 bytes at a time into bit masks (quotes, backslashes, whitespace, the six structural
// characters, control bytes) with the widest vector unit the CPU has, chosen once at load. From the masks it
// derives, with state carried from block to block, which characters are escaped, which lie inside strings,
// and where each structural character, string and scalar (number or literal) starts; it refuses control
// bytes inside strings and checks each escape sequence where it starts. Stage 2 walks only those starts with
// a state machine and a stack of the open containers' closing characters, checking numbers and literals at
// their first byte. UTF-8 is checked (unicode::is_valid_utf8) over the same chunk while it is in cache.
//
// Outside strings any byte that is not whitespace or structural belongs to a scalar run, and a run must be
// one whole number or literal, so stray bytes (backslashes, non-ASCII, controls) are refused there.
//
// Thread-safety: reentrant; the kernel choice is made once while the module loads.
#include "platform/json.hpp"
#include "platform/unicode.hpp"


#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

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
inline std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// One block's masks into its starts (appended to out as offsets from chunk_base + base) and faults.
// text/size are the whole input, for escapes that run past the block.
template <std::uint64_t (*PrefixXor)(std::uint64_t)>
[[gnu::always_inline]] inline std::uint32_t* digest_block(const BlockMasks& m, Stage1& s, std::uint32_t base,
                                                          std::uint32_t* out, const unsigned char* text,
                                                          std::size_t size, std::size_t chunk_base) noexcept {
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    // Escaped bytes: those after an odd run of backslashes. A run starting on an odd bit is added to itself
    // from its start so that the carry lands just past its end; runs starting on even bits stay as they are.
    const std::uint64_t backslash = m.backslash & ~s.escape_carry;
    const std::uint64_t follows_backslash = (backslash << 1) | s.escape_carry;
    const std::uint64_t odd_starts = backslash & ~kEven & ~follows_backslash;
    std::uint64_t runs;
    s.escape_carry = __builtin_add_overflow(odd_starts, backslash, &runs) ? 1 : 0;
    const std::uint64_t escaped = (kEven ^ (runs << 1)) & follows_backslash;

    const std::uint64_t quote = m.quote & ~escaped;
    // Bits from an opening quote up to, not including, its closing quote.
    const std::uint64_t in_string = PrefixXor(quote) ^ s.in_string;
    s.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
    const std::uint64_t outside = ~(in_string | quote);

    // Tab, line feed and carriage return are whitespace outside strings and faults inside them.
    s.bad |= m.control & ~(m.whitespace & outside);

    const std::uint64_t scalar = outside & ~(m.whitespace | m.structural);
    const std::uint64_t scalar_start = scalar & ~((scalar << 1) | s.scalar_carry);
    s.scalar_carry = scalar >> 63;
    std::uint64_t starts = (m.structural & outside) | (quote & in_string) | scalar_start;

    std::uint64_t escapes = m.backslash & in_string & ~escaped;
    while (escapes) {
        const std::size_t at = chunk_base + base + static_cast<std::uint32_t>(__builtin_ctzll(escapes));
        if (!escape_ok(text, size, at, s.skip_escape)) s.bad = 1;
        escapes &= escapes - 1;
    }

    if (!starts) return out;
    // Eight offsets at a time, written whether or not they exist: the buffer has room past the last.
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

inline constexpr std::size_t kChunk = 4096;         // bytes indexed before stage 2 runs over them
inline constexpr std::size_t kIndexRoom = kChunk + 64;  // every start plus the unconditional writes

// Indexes chunk[0, n) (n a multiple of 64, or less for the final block, which is padded with spaces).
using Stage1Kernel = std::uint32_t* (*)(const unsigned char* chunk, std::size_t n, Stage1& s, std::uint32_t* out,
                                        const unsigned char* text, std::size_t size, std::size_t chunk_base);

inline BlockMasks classify_portable(const unsigned char* p) noexcept {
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

// The block at chunk[i]: in place, or the final partial one copied into `last` and padded with spaces
// (whitespace changes no verdict).
inline const unsigned char* block_at(const unsigned char* chunk, std::size_t n, std::size_t i,
                                     unsigned char* last) noexcept {
    if (n - i >= 64) return chunk + i;
    std::memset(last, ' ', 64);
    std::memcpy(last, chunk + i, n - i);
    return last;
}

std::uint32_t* stage1_portable(const unsigned char* chunk, std::size_t n, Stage1& s, std::uint32_t* out,
                               const unsigned char* text, std::size_t size, std::size_t chunk_base) noexcept {
    alignas(64) unsigned char last[64];
    Stage1 state = s;
    for (std::size_t i = 0; i < n; i += 64)
        out = digest_block<prefix_xor>(classify_portable(block_at(chunk, n, i, last)), state,
                                       static_cast<std::uint32_t>(i), out, text, size, chunk_base);
    s = state;
    return out;
}

#if defined(__x86_64__)
#define OMBRIX_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt,pclmul")))
#define OMBRIX_AVX512 __attribute__((target("avx512f,avx512bw,bmi,bmi2,popcnt,pclmul")))

// Carry-less multiplication by all ones is the running XOR in one instruction.
__attribute__((target("pclmul,sse2"))) inline std::uint64_t prefix_xor_clmul(std::uint64_t x) noexcept {
    const __m128i all_ones = _mm_set1_epi8(-1);
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), all_ones, 0)));
}

OMBRIX_AVX2 inline BlockMasks classify_avx2(const unsigned char* p) noexcept {
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t');
    const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
    const __m256i brace_open = _mm256_set1_epi8('{'), brace_close = _mm256_set1_epi8('}');
    const __m256i comma = _mm256_set1_epi8(','), colon = _mm256_set1_epi8(':');
    const __m256i case_bit = _mm256_set1_epi8(0x20), control_max = _mm256_set1_epi8(0x1F);
    std::uint64_t q[2], b[2], w[2], st[2], c[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
        const __m256i folded = _mm256_or_si256(v, case_bit);  // '[' and ']' fold onto '{' and '}'
        q[h] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)));
        b[h] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, backslash)));
        w[h] = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, space), _mm256_cmpeq_epi8(v, tab)),
                            _mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr)))));
        st[h] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(folded, brace_open), _mm256_cmpeq_epi8(folded, brace_close)),
            _mm256_or_si256(_mm256_cmpeq_epi8(v, comma), _mm256_cmpeq_epi8(v, colon)))));
        c[h] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(v, control_max), v)));
    }
    return {q[0] | q[1] << 32, b[0] | b[1] << 32, w[0] | w[1] << 32, st[0] | st[1] << 32, c[0] | c[1] << 32};
}

OMBRIX_AVX2 std::uint32_t* stage1_avx2(const unsigned char* chunk, std::size_t n, Stage1& s, std::uint32_t* out,
                                       const unsigned char* text, std::size_t size, std::size_t chunk_base) noexcept {
    alignas(64) unsigned char last[64];
    Stage1 state = s;
    for (std::size_t i = 0; i < n; i += 64)
        out = digest_block<prefix_xor_clmul>(classify_avx2(block_at(chunk, n, i, last)), state,
                                             static_cast<std::uint32_t>(i), out, text, size, chunk_base);
    s = state;
    return out;
}

OMBRIX_AVX512 inline BlockMasks classify_avx512(const unsigned char* p) noexcept {
    const __m512i v = _mm512_loadu_si512(p);
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));  // '[' and ']' fold onto '{' and '}'
    return {
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')),
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')),
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(' ')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\t')) |
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r')),
        _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')) | _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}')) |
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(',')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':')),
        _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F)),
    };
}

OMBRIX_AVX512 std::uint32_t* stage1_avx512(const unsigned char* chunk, std::size_t n, Stage1& s, std::uint32_t* out,
                                           const unsigned char* text, std::size_t size,
                                           std::size_t chunk_base) noexcept {
    alignas(64) unsigned char last[64];
    Stage1 state = s;
    for (std::size_t i = 0; i < n; i += 64)
        out = digest_block<prefix_xor_clmul>(classify_avx512(block_at(chunk, n, i, last)), state,
                                             static_cast<std::uint32_t>(i), out, text, size, chunk_base);
    s = state;
    return out;
}

#undef OMBRIX_AVX2
#undef OMBRIX_AVX512
#endif

Stage1Kernel choose_stage1() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool base = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
    if (base && __builtin_cpu_supports("avx512bw")) return stage1_avx512;
    if (base && __builtin_cpu_supports("avx2")) return stage1_avx2;
#endif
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

inline bool ends_scalar(const unsigned char* text, std::size_t size, std::size_t at) noexcept {
    return at == size || kScalarEnds.ends[text[at]];
}

inline bool digit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }

// The number whose first byte is text[at] ('-' or a digit) is the whole scalar run, follows the grammar and
// lies in the range of a 64-bit float.
inline bool number_ok(const unsigned char* text, std::size_t size, std::size_t at) noexcept {
    std::size_t p = at;
    if (text[p] == '-' && ++p == size) return false;
    const std::size_t digits = p;
    if (text[p] == '0') {
        ++p;
    } else if (digit(text[p])) {
        while (p != size && digit(text[p])) ++p;
    } else {
        return false;
    }
    const std::size_t integer_digits = p - digits;
    if (p != size && text[p] == '.') {
        if (++p == size || !digit(text[p])) return false;
        while (p != size && digit(text[p])) ++p;
    }
    bool exponent = false;
    if (p != size && (text[p] | 0x20) == 'e') {
        exponent = true;
        ++p;
        if (p != size && (text[p] == '+' || text[p] == '-')) ++p;
        if (p == size || !digit(text[p])) return false;
        while (p != size && digit(text[p])) ++p;
    }
    if (!ends_scalar(text, size, p)) return false;
    // Without an exponent, fewer than 309 integer digits stay below the largest double.
    if (!exponent && integer_digits < 309) return true;
    double value;
    return read_double({reinterpret_cast<const char*>(text + at), p - at}, value);
}

inline bool literal_ok(const unsigned char* text, std::size_t size, std::size_t at) noexcept {
    const unsigned char* p = text + at;
    const std::size_t avail = size - at;
    switch (*p) {
        case 't': return avail >= 4 && p[1] == 'r' && p[2] == 'u' && p[3] == 'e' && ends_scalar(text, size, at + 4);
        case 'n': return avail >= 4 && p[1] == 'u' && p[2] == 'l' && p[3] == 'l' && ends_scalar(text, size, at + 4);
        case 'f':
            return avail >= 5 && p[1] == 'a' && p[2] == 'l' && p[3] == 's' && p[4] == 'e' &&
                   ends_scalar(text, size, at + 5);
        default: return false;
    }
}

// A point at or before `end` that cuts no UTF-8 sequence (a run of more than three continuation bytes is
// malformed wherever it is cut).
inline std::size_t utf8_boundary(const unsigned char* text, std::size_t size, std::size_t end) noexcept {
    if (end >= size) return size;
    for (int back = 0; back < 3 && unicode::is_continuation(text[end]); ++back) --end;
    return end;
}

}  // namespace

// Stage 2 walks the starts with the grammar's state as the place in the code, so that each decision has a
// branch of its own to predict; starts come chunk by chunk from stage 1.
bool is_valid_streaming(std::string_view input) noexcept {
    const auto* text = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t size = input.size();
    Stage1 s;
    std::uint32_t offsets[kIndexRoom];
    const std::uint32_t* next = offsets;
    const std::uint32_t* last = offsets;
    std::size_t chunk_base = 0, from = 0, utf8_checked = 0;
    bool fault = false;
    // Indexes chunks until one has a start; false at the end of the text or at a fault.
    auto refill = [&]() noexcept {
        while (from < size) {
            const std::size_t n = size - from < kChunk ? size - from : kChunk;
            const std::size_t utf8_end = utf8_boundary(text, size, from + n);
            if (utf8_end > utf8_checked) {
                if (!unicode::is_valid_utf8(input.substr(utf8_checked, utf8_end - utf8_checked))) {
                    fault = true;
                    return false;
                }
                utf8_checked = utf8_end;
            }
            last = g_stage1(text + from, n, s, offsets, text, size, from);
            next = offsets;
            chunk_base = from;
            from += n;
            if (s.bad) {
                fault = true;
                return false;
            }
            if (next != last) return true;
        }
        return false;
    };
    int depth = 0;
    unsigned char closer[kMaxDepth + 1];  // by level, the byte that closes the open container
    std::size_t at = 0;
    unsigned char c = 0;
#define OMBRIX_NEXT_START(at_end)                   \
    do {                                            \
        if (next == last && !refill()) goto at_end; \
        at = chunk_base + *next++;                  \
        c = text[at];                               \
    } while (0)

value:
    OMBRIX_NEXT_START(refused);
value_at_c:
    switch (c) {
        case '"':
            goto after_value;
        case '{':
        case '[':
            if (depth == kMaxDepth) return false;
            closer[++depth] = static_cast<unsigned char>(c + 2);  // '{' + 2 == '}', '[' + 2 == ']'
            OMBRIX_NEXT_START(refused);
            if (closer[depth] == '}') {
                if (c == '}') goto close;
                if (c != '"') return false;
                goto colon;
            }
            if (c == ']') goto close;
            goto value_at_c;
        case 't':
        case 'f':
        case 'n':
            if (!literal_ok(text, size, at)) return false;
            goto after_value;
        default:
            if ((c != '-' && !digit(c)) || !number_ok(text, size, at)) return false;
            goto after_value;
    }
colon:
    OMBRIX_NEXT_START(refused);
    if (c != ':') return false;
    goto value;
close:
    --depth;
after_value:
    if (depth == 0) goto rest;
    OMBRIX_NEXT_START(refused);
    if (c == ',') {
        if (closer[depth] == ']') goto value;
        OMBRIX_NEXT_START(refused);
        if (c != '"') return false;
        goto colon;
    }
    if (c == closer[depth]) goto close;
    return false;
rest:
    // The whole value is read: the rest may hold whitespace only, and stage 1 still checks it.
    OMBRIX_NEXT_START(end);
    return false;
end:
    return !fault && s.in_string == 0;
refused:
    return false;
#undef OMBRIX_NEXT_START
}

}  // namespace ombrix::json
