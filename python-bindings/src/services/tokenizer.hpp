// Token accounting: the heuristic estimate and the byte-pair encoder over caller-supplied ranks.
//
// Thread-safety: count_fast is pure. A Bpe is immutable after construction and may be used by any number
// of threads at once (pool workers read it without locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::tokenizer {

// Heuristic token estimate from words, ASCII punctuation and non-ASCII characters. One pass, allocates
// nothing.
std::uint64_t count_fast(std::string_view text) noexcept;

// The estimate of every text, computed on the pool; results in input order.
std::vector<std::uint64_t> count_fast_batch(const std::vector<std::string_view>& texts);

// Word count under the same word definition as count_fast (runs of non-White_Space characters).
std::size_t count_words(std::string_view text) noexcept;

// Byte strings to 32-bit ranks, stored in one arena behind an open-addressing table with seeded hashing.
class RankTable {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    // Later insertions of the same key replace the rank, as in the caller's list.
    void reserve(std::size_t n);
    void insert(std::string_view key, std::uint32_t rank);

    // The rank of a byte string, or kNone.
    std::uint64_t find(const char* p, std::size_t n) const noexcept;
    // The rank of a piece when merging its bytes is known to give back the piece itself, else kNone.
    std::uint64_t find_whole(const char* p, std::size_t n) const noexcept;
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

    const Slot* lookup(const char* p, std::size_t n) const noexcept;
    // The slot holding the key, or the empty slot where it would go.
    std::size_t probe(const char* p, std::size_t n, std::uint64_t head, std::uint64_t h) const noexcept;
    const char* key_bytes(std::size_t slot) const noexcept;
    std::uint64_t hash(std::uint64_t head, const char* p, std::size_t n) const noexcept;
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

// Receives the token ids of a text in order, a block at a time, so the encoder's inner loop stays free of
// indirect calls. A take() that throws abandons the encoding; the exception reaches encode_into's caller.
class IdSink {
public:
    static constexpr std::size_t kIdBlock = 256;
    virtual void take(std::span<const std::uint32_t> ids) = 0;

protected:
    ~IdSink() = default;
};

// Ids of tokens and counts of a text, or of many texts on the pool. Copies share the immutable tables.
class Bpe {
public:
    // Special texts with their ids in the caller's order: a text given twice keeps its last id; an empty
    // text would match everywhere without advancing and is left out. Fails (Value error) only when the
    // special texts exceed the automaton's size limits.
    static Result<Bpe> build(std::string name, RankTable ranks,
                             const std::vector<std::pair<std::string, std::uint32_t>>& specials);

    const std::string& name() const noexcept { return name_; }
    // Hands the token ids of the text to sink, in order, in blocks of up to kIdBlock ids.
    void encode_into(std::string_view text, IdSink& sink) const;
    std::size_t count(std::string_view text) const;
    std::vector<std::uint64_t> count_batch(const std::vector<std::string_view>& texts) const;

    struct Tables;

private:
    Bpe(std::string name, std::shared_ptr<const Tables> tables) : name_(std::move(name)), tables_(std::move(tables)) {}
    template <class Sink>
    void run(std::string_view text, Sink& sink) const;

    std::string name_;
    std::shared_ptr<const Tables> tables_;
};

}  // namespace ombrix::tokenizer
