// Rank table of the byte-pair encoder: byte strings to 32-bit ranks, in one arena behind an open-addressing
// table hashed with the process seed, so keys a caller picks cannot crowd one probe run. Single bytes and
// byte pairs, where every merge starts, also sit in flat arrays that skip the hash.
//
// Thread-safety: built by one thread (insert, reserve, mark_whole_keys); afterwards immutable, and read by
// any number of threads at once (pool workers read it without locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/message.hpp"
#include "platform/seeded_hash.hpp"

namespace ombrix::tokenizer {

// The tokenizer's failures. Input errors are the binding's conversions; what is left is a table past the
// 32-bit offsets (thrown as std::length_error with this text).
enum class Reason : unsigned char { CapacityOverflow, kCount };
constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "capacity overflow",
}};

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

class RankTable {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    // Later insertions of the same key replace the rank, as in the caller's list.
    void reserve(std::size_t n);
    void insert(std::string_view key, std::uint32_t rank);

    // The rank of a byte string, or kNone.
    std::uint64_t find(const char* p, std::size_t n) const noexcept {
        if (n == 2) return pair_rank(p);
        const Slot* s = lookup(p, n, load_head(p, n));
        return s ? s->rank : kNone;
    }
    // As find, for a string followed by at least 8 - n readable bytes (the head is one load).
    [[gnu::always_inline]] std::uint64_t find_padded(const char* p, std::size_t n) const noexcept {
        if (n == 2) return pair_rank(p);
        const Slot* s = lookup(p, n, padded_head(p, n));
        return s ? s->rank : kNone;
    }
    // The rank of a piece when merging its bytes is known to give back the piece itself, else kNone.
    // The filter stays in front of the slots: on prose it answers little, but a text of pieces that are no
    // token (random identifiers, encoded blobs) would otherwise pay a probe of the large table for each.
    std::uint64_t find_whole(const char* p, std::size_t n) const noexcept {
        return find_whole_at(p, n, load_head(p, n));
    }
    // As find_whole, for a piece followed by at least 8 - n readable bytes (the head is one load).
    [[gnu::always_inline]] std::uint64_t find_whole_padded(const char* p, std::size_t n) const noexcept {
        return find_whole_at(p, n, padded_head(p, n));
    }
    // load_head for a string with at least 8 bytes readable from p.
    [[gnu::always_inline]] static std::uint64_t padded_head(const char* p, std::size_t n) noexcept {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return n >= 8 ? v : v & ((std::uint64_t{1} << (8 * n)) - 1);
    }
    // find_whole for a piece whose head (load_head) is known.
    [[gnu::always_inline]] std::uint64_t find_whole_at(const char* p, std::size_t n, std::uint64_t head) const noexcept {
        if (slots_.empty()) return kNone;
        const std::uint64_t h = hash(head, p, n);
        const std::uint64_t bit = h >> filter_shift_;
        if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return kNone;
        // An empty slot's length has the top bit clear.
        const Slot& s = slots_[probe(p, n, head, h)];
        return s.len & kWhole ? s.rank : kNone;
    }
    // Rank of a single byte, or kNone.
    std::uint64_t byte_rank(unsigned char b) const noexcept { return byte_ranks_[b]; }
    // Rank of a two-byte string, or kNone: every merge starts from these, so they skip the hash table.
    std::uint64_t pair_rank(const char* p) const noexcept {
        return pair_ranks_[static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1])];
    }

    std::size_t size() const noexcept { return count_; }

    // A key of two or more bytes that merges back into itself, with the offset at which its last merge
    // joined two parts. `bytes` points into the table and stays valid while the table is not changed.
    struct MergedKey {
        const char* bytes;
        std::uint32_t length;
        std::uint32_t rank;
        std::uint32_t split;
    };

    // Marks every key whose bytes merge back into exactly that key, so encoding may take it in one lookup;
    // returns those of two or more bytes.
    std::vector<MergedKey> mark_whole_keys();

    RankTable();

private:
    // Keys of up to 8 bytes live wholly in `head` (zero-padded), so the common lookup needs no memcmp;
    // longer ones continue in the arena at the slot's offset, kept apart so a slot is 16 bytes.
    struct Slot {
        std::uint64_t head = 0;
        std::uint32_t len = kEmpty;  // top bit: the key merges back into itself
        std::uint32_t rank = 0;
    };
    static constexpr std::uint32_t kEmpty = 0x7FFFFFFFu;
    static constexpr std::uint32_t kWhole = 0x80000000u;

    [[gnu::always_inline]] const Slot* lookup(const char* p, std::size_t n, std::uint64_t head) const noexcept {
        if (slots_.empty()) return nullptr;
        const std::uint64_t h = hash(head, p, n);
        // Most strings asked about during merging have no rank: the filter answers them from a table an
        // eighth of the slots' size.
        const std::uint64_t bit = h >> filter_shift_;
        if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return nullptr;
        const Slot& s = slots_[probe(p, n, head, h)];
        return s.len != kEmpty ? &s : nullptr;
    }
    // The slot holding the key, or the empty slot where it would go.
    [[gnu::always_inline]] std::size_t probe(const char* p, std::size_t n, std::uint64_t head,
                                             std::uint64_t h) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.len == kEmpty) return i;
            if ((s.len & ~kWhole) == n && s.head == head && (n <= 8 || same_tail(arena_.data() + offsets_[i], p, n)))
                return i;
        }
    }
    // Bytes 8 to n of two keys of n > 8 bytes are equal; compared a word at a time, the last word
    // overlapping the one before, since long keys are mostly a few bytes past 8.
    static bool same_tail(const char* a, const char* b, std::size_t n) noexcept {
        std::uint64_t x, y;
        for (std::size_t i = 8; i + 8 < n; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    const char* key_bytes(std::size_t slot) const noexcept;
    // Keys of up to 16 bytes, most of the table and nearly every piece of text, hash inline from their
    // first and last words; longer ones take XXH3.
    [[gnu::always_inline]] std::uint64_t hash(std::uint64_t head, const char* p, std::size_t n) const noexcept {
        if (n <= 8) return platform::seeded_mix(head ^ (std::uint64_t(n) << 59), seed_);
        if (n > 16) return hash_long(p, n);
        std::uint64_t last;
        std::memcpy(&last, p + n - 8, 8);
        return platform::seeded_mix(head ^ platform::seeded_mix(last ^ n, seed_), seed_);
    }
    std::uint64_t hash_long(const char* p, std::size_t n) const noexcept;
    void set_filter_bit(std::uint64_t h) noexcept {
        const std::uint64_t bit = h >> filter_shift_;
        filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }

    std::string arena_;  // bytes of the keys longer than 8
    std::vector<Slot> slots_;  // slot index: the hash's low bits
    std::vector<std::uint32_t> offsets_;
    std::vector<std::uint64_t> filter_;  // one bit per key, at the hash's high bits
    unsigned filter_shift_ = 64;
    std::size_t count_ = 0;
    std::uint64_t seed_;
    std::uint64_t byte_ranks_[256];
    std::vector<std::uint64_t> pair_ranks_;
};

}  // namespace ombrix::tokenizer
