// Content block deduplication: splits a text into paragraphs and fenced code blocks, normalises each
// block, hashes it with XXH3-64 and reports blocks that repeat an earlier one.
//
// Every function is pure; the seen set lives for one call only.

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "services/dedup.hpp"
#include "platform/hash.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/unicode.hpp"

namespace ombrix::dedup {

namespace {

constexpr std::string_view kFence = "```";

inline const unsigned char* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Position of the first "\n\n" (twice == false: needle is one '\n' doubled) or "```" at or after from;
// text.size() when absent. memchr finds candidates a vector at a time.
inline std::size_t find_run(std::string_view text, char c, std::size_t run, std::size_t from) noexcept {
    const char* base = text.data();
    const char* end = base + text.size();
    const char* p = base + std::min(from, text.size());
    while (static_cast<std::size_t>(end - p) >= run) {
        p = static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p) - (run - 1)));
        if (!p) break;
        std::size_t k = 1;
        while (k < run && p[k] == c) ++k;
        if (k == run) return static_cast<std::size_t>(p - base);
        p += k;  // p[k] is not c: no run can start before it
    }
    return text.size();
}

// Open-addressing set of 48-bit hashes. The hashes are unseeded (callers see them), so a text can be made
// of blocks whose hashes agree in their low bits; the slot comes from the hash under the process seed.
class SeenSet {
public:
    // Returns true when h was already present.
    bool insert(std::uint64_t h) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = platform::seeded_mix(h) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == kEmpty) {
                slots_[i] = h;
                ++count_;
                return false;
            }
            if (slots_[i] == h) return true;
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    void grow() {
        std::vector<std::uint64_t> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(64, old.size() * 2), kEmpty);
        count_ = 0;
        for (std::uint64_t h : old)
            if (h != kEmpty) insert(h);
    }
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};


// ASCII bytes as normalisation writes them: whitespace as a space, capitals in lower case.
struct AsciiMap {
    unsigned char to[128];
    bool space[128];
    constexpr AsciiMap() : to(), space() {
        for (int c = 0; c < 128; ++c) {
            space[c] = c == ' ' || (c >= 0x09 && c <= 0x0D);
            to[c] = static_cast<unsigned char>(space[c] ? ' ' : (c >= 'A' && c <= 'Z') ? c + 32 : c);
        }
    }
};
constexpr AsciiMap kAscii;

}  // namespace

// Sixteen ASCII bytes normalised at once, when they hold no whitespace run (nor continue one): the common
// case of prose. Returns false, writing nothing, when the bytes need the byte-wise path.
inline bool normalize16(const unsigned char* p, char* o, bool& after_space) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(v) != 0) return false;  // a non-ASCII byte
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    const __m128i control = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E)));
    const __m128i space = _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    const auto ws = static_cast<unsigned>(_mm_movemask_epi8(space));
    if (ws & ((ws << 1) | (after_space ? 1u : 0u))) return false;
    __m128i out = _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(32)));
    out = _mm_or_si128(_mm_andnot_si128(control, out), _mm_and_si128(control, _mm_set1_epi8(' ')));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    after_space = (ws >> 15) != 0;
    return true;
}

// Writes the normalised form of block into out (replacing its contents; its capacity is reused).
void normalize_into(std::string_view block, std::string& out) {
    const std::string_view t = unicode::trim_white_space(block);
    out.resize(t.size());  // normalisation never lengthens: a whitespace run becomes one space
    char* o = out.data();
    const unsigned char* p = bytes(t);
    const unsigned char* end = p + t.size();
    bool after_space = false;
    const unsigned char* stop = p;  // the byte-wise path runs at least to here
    while (p < end) {
        if (p >= stop) {
            if (end - p >= 16 && normalize16(p, o, after_space)) {
                p += 16;
                o += 16;
                continue;
            }
            stop = p + 16;
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            // Branch-free: every byte is written, a space after a space just does not advance.
            const bool space = kAscii.space[c];
            *o = static_cast<char>(kAscii.to[c]);
            o += !(space && after_space);
            after_space = space;
            ++p;
            continue;
        }
        const std::size_t n =
            unicode::white_space_length(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end));
        if (n == 0) {
            *o++ = static_cast<char>(c);
            after_space = false;
            ++p;
        } else {
            if (!after_space) *o++ = ' ';
            after_space = true;
            p += n;
        }
    }
    while (o > out.data()) {
        const char last = o[-1];
        if (last != '.' && last != ',' && last != ';' && last != ':') break;
        --o;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

std::string normalize(std::string_view block) {
    std::string out;
    normalize_into(block, out);
    return out;
}

// Low 48 bits of XXH3-64 of the normalised block.
inline std::uint64_t block_hash(std::string_view normalised) noexcept {
    return hash::xxh3_64(normalised) & ((std::uint64_t{1} << 48) - 1);
}

std::string format_hash(std::uint64_t h48) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(12, '0');
    for (int i = 11; i >= 0; --i, h48 >>= 4) s[static_cast<std::size_t>(i)] = kHex[h48 & 15];
    return s;
}

// Calls emit(block) for every block of text in order. A triple backtick with no later closing triple
// runs to the end of the text as one block, the way an unterminated code fence extends to the end of a
// Markdown document.
template <class Emit>
void split_blocks(std::string_view text, Emit&& emit) {
    const std::size_t n = text.size();
    // Next occurrences at or after the last search start; recomputed only once passed, so the walk
    // stays linear however many blocks precede a distant fence or blank line.
    std::size_t next_blank = 0, next_fence = 0;
    bool blank_valid = false, fence_valid = false;
    auto fence_from = [&](std::size_t from) {
        if (!fence_valid || next_fence < from) {
            next_fence = find_run(text, '`', 3, from);
            fence_valid = true;
        }
        return next_fence;
    };
    auto blank_from = [&](std::size_t from) {
        if (!blank_valid || next_blank < from) {
            next_blank = find_run(text, '\n', 2, from);
            blank_valid = true;
        }
        return next_blank;
    };
    std::size_t p = 0;
    while (p < n) {
        if (text.compare(p, 3, kFence) == 0) {
            const std::size_t close = fence_from(p + 3);
            const std::size_t stop = close == n ? n : close + 3;
            emit(text.substr(p, stop - p));
            p = stop;
            continue;
        }
        const std::size_t blank = blank_from(p);
        const std::size_t fence = fence_from(p);
        const std::size_t m = std::min(blank, fence) - p;
        if (m > 0) {
            const std::string_view piece = text.substr(p, m);
            if (!unicode::trim_white_space(piece).empty()) emit(piece);
        }
        p += m;
        if (blank < n && blank <= fence)
            while (p < n && text[p] == '\n') ++p;
    }
}

// Walks the blocks of content, hashing those at least min_length bytes long once trimmed, and calls
// visit(index, HashedBlock) for each.
template <class Visit>
void walk_blocks(std::string_view content, std::uint64_t min_length, Visit&& visit) {
    SeenSet seen;
    std::string scratch;
    std::size_t index = 0;
    split_blocks(content, [&](std::string_view block) {
        HashedBlock hb{block, 0, false, false};
        if (unicode::trim_white_space(block).size() >= min_length) {
            normalize_into(block, scratch);
            hb.hash48 = block_hash(scratch);
            hb.hashed = true;
            hb.duplicate = seen.insert(hb.hash48);
        }
        visit(index++, hb);
    });
}

std::vector<HashedBlock> hash_blocks(std::string_view content, std::uint64_t min_length) {
    std::vector<HashedBlock> out;
    walk_blocks(content, min_length, [&](std::size_t, const HashedBlock& b) { out.push_back(b); });
    return out;
}

std::vector<Duplicate> find_duplicates(std::string_view content, std::uint64_t min_length) {
    std::vector<Duplicate> out;
    walk_blocks(content, min_length, [&](std::size_t i, const HashedBlock& b) {
        if (b.duplicate) out.push_back({i, b.hash48});
    });
    return out;
}

}  // namespace ombrix::dedup
