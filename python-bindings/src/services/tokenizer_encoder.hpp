// Byte-pair encoder: special texts are found by one automaton; the text between them is cut into pieces
// by the pre-tokenising scanner; a piece that is one byte or one whole token takes one lookup, any other
// is split by the linear encoder or, failing that, by merging.
//
// The encoding loop is a template over the id sink, in this header, so that the binding's list-filling
// sink is inlined into it: no indirect call per id or per block of ids.
//
// Thread-safety: a Bpe is immutable after construction and may be used by any number of threads at once
// (pool workers read it without locks); each encoding has its own scratch memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/aho_corasick.hpp"
#include "platform/result.hpp"
#include "services/tokenizer_linear.hpp"
#include "services/tokenizer_merge.hpp"
#include "services/tokenizer_pieces.hpp"
#include "services/tokenizer_ranks.hpp"

namespace ombrix::tokenizer {

// The ids of pieces already split during one encoding, by their bytes: a text repeats its rare words, and
// a split costs dozens of lookups where a repeat costs one hash and one compare. Direct-mapped, so a
// collision replaces the older entry and text made to collide only causes misses; the arenas start over
// past a fixed size, so the memory stays bounded whatever the text.
class PieceMemo {
public:
    // Pieces of 2 to kMaxPiece - 1 bytes are kept: the long ones too, since source code repeats its long
    // rule lines ("# -----...") whose split costs many steps per byte.
    static constexpr std::size_t kMaxPiece = 4096;

    // False while the memory rests: a text whose split pieces rarely repeat (random identifiers, encoded
    // blobs) would pay a hash and a copy per piece for nothing, so a window of puts with few hits pauses it
    // for a stretch of pieces, after which it tries again.
    bool active() noexcept {
        if (paused_ == 0) return true;
        --paused_;
        return false;
    }
    static std::uint64_t hash(const char* p, std::size_t n) noexcept;
    // The ids of the piece, or an empty span.
    std::span<const std::uint32_t> find(const char* p, std::size_t n, std::uint64_t h) const noexcept;
    void put(const char* p, std::size_t n, std::uint64_t h, std::span<const std::uint32_t> ids);

private:
    // The table starts small, for short texts, and doubles while half its slots are taken, up to a size
    // that holds the distinct split pieces of megabytes of source code.
    static constexpr unsigned kFirstSlotBits = 12;
    static constexpr std::size_t kMaxSlots = std::size_t{1} << 16;
    static constexpr std::size_t kArenaLimit = std::size_t{1} << 20;
    static constexpr std::uint32_t kWindow = 4096, kFewHits = kWindow / 8, kPause = 16 * kWindow;
    struct Entry {
        std::uint64_t hash = 0;
        std::uint32_t key = 0;  // offset in keys_
        std::uint32_t ids = 0;  // offset in ids_
        std::uint16_t key_length = 0;  // 0: empty
        std::uint16_t id_count = 0;
    };
    void grow();

    std::vector<Entry> slots_;
    unsigned slot_shift_ = 64 - kFirstSlotBits;
    std::size_t live_ = 0;  // slots taken
    std::string keys_;
    std::vector<std::uint32_t> ids_;
    mutable std::uint32_t window_hits_ = 0;
    std::uint32_t window_puts_ = 0;
    std::uint32_t paused_ = 0;
};

// Whole-token answers for the pieces of 2 to 8 bytes met so far in one text, by their bytes: a text's
// pieces are mostly a few thousand distinct words and marks, and a hit here is one multiply and one read
// of a table that stays in the nearer caches, where the rank table mixes the seed and reads a filter and
// a slot of megabytes. Direct-mapped and unseeded: pieces made to collide only miss, and a miss adds a
// compare and a store to the lookup it takes anyway.
class WholeCache {
public:
    // Texts from this length on repay the table's setup.
    static constexpr std::size_t kMinText = 16384;

    struct Entry {
        std::uint64_t head = 0;    // the piece's bytes, zero above
        std::uint32_t length = 0;  // 0: empty; kMiss set: the piece is no whole token
        std::uint32_t rank = 0;
    };
    static constexpr std::uint32_t kMiss = 0x80000000u;

    void start() { slots_.assign(std::size_t{1} << kSlotBits, Entry{}); }
    bool active() const noexcept { return !slots_.empty(); }
    Entry& slot(std::uint64_t head, std::size_t n) noexcept {
        return slots_[((head ^ n) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
    }

private:
    static constexpr unsigned kSlotBits = 12;
    std::vector<Entry> slots_;
};

// Working memory of one encoding.
struct EncodeScratch {
    MergeScratch merge;
    PieceMemo memo;
    WholeCache whole;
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
    // Calls sink(id) with the token ids of the text, in order. A sink that throws abandons the encoding;
    // the exception reaches the caller.
    template <class Sink>
    void encode(std::string_view text, Sink&& sink) const;
    std::size_t count(std::string_view text) const;
    std::vector<std::uint64_t> count_batch(const std::vector<std::string_view>& texts) const;

    struct Tables {
        RankTable ranks;
        std::unique_ptr<const LinearEncoder> linear;
        // Special texts, found leftmost-longest (the earliest start, the longest text there) by one
        // automaton, so their number is bounded by memory alone; a match's pattern index picks its id.
        std::optional<aho_corasick::Automaton> specials;
        std::vector<std::uint32_t> special_ids;
    };

private:
    Bpe(std::string name, std::shared_ptr<const Tables> tables) : name_(std::move(name)), tables_(std::move(tables)) {}

    // `padded`: at least 8 bytes are readable from p.
    template <class Sink>
    static void encode_piece(const Tables& t, const char* p, std::size_t n, bool padded, EncodeScratch& m, Sink& sink);
    // The ids of a piece of two or more bytes that is not one whole token.
    static std::span<const std::uint32_t> split_piece(const Tables& t, const char* p, std::size_t n, EncodeScratch& m);

    std::string name_;
    std::shared_ptr<const Tables> tables_;
};

template <class Sink>
[[gnu::always_inline]] inline void Bpe::encode_piece(const Tables& t, const char* p, std::size_t n, bool padded,
                                                     EncodeScratch& m, Sink& sink) {
    if (n == 1) {
        std::uint64_t r = t.ranks.byte_rank(static_cast<unsigned char>(p[0]));
        sink(r != RankTable::kNone ? std::uint32_t(r) : std::uint32_t(static_cast<unsigned char>(p[0])));
        return;
    }
    std::uint64_t whole;
    if (padded && n <= 8 && m.whole.active()) {
        const std::uint64_t head = RankTable::padded_head(p, n);
        WholeCache::Entry& e = m.whole.slot(head, n);
        if (e.head == head && (e.length & ~WholeCache::kMiss) == n) {
            whole = e.length & WholeCache::kMiss ? RankTable::kNone : e.rank;
        } else {
            whole = t.ranks.find_whole_at(p, n, head);
            e = {head, std::uint32_t(n) | (whole == RankTable::kNone ? WholeCache::kMiss : 0u), std::uint32_t(whole)};
        }
    } else {
        whole = padded ? t.ranks.find_whole_padded(p, n) : t.ranks.find_whole(p, n);
    }
    if (whole != RankTable::kNone) {
        sink(std::uint32_t(whole));
        return;
    }
    for (std::uint32_t id : split_piece(t, p, n, m)) sink(id);
}

template <class Sink>
void Bpe::encode(std::string_view text, Sink&& sink) const {
    const Tables& t = *tables_;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char* bmp = bmp_classes();
    EncodeScratch scratch;
    if (n >= WholeCache::kMinText) scratch.whole.start();
    // One pass over the text finds every special text; each segment ends where the next one starts.
    std::optional<aho_corasick::Automaton::Matches> specials;
    if (t.specials) specials.emplace(*t.specials, text);
    std::size_t pos = 0;
    while (pos < n) {
        const std::optional<aho_corasick::Match> found = specials ? specials->next() : std::nullopt;
        const std::size_t seg_end = found ? found->start : n;
        // The segment is scanned on its own, so its end is the end the pattern sees.
        Scanner sc{s, seg_end, bmp};
        for (std::size_t i = pos; i < seg_end;) {
            std::size_t e = sc.piece_end(i);
            encode_piece(t, text.data() + i, e - i, i + 8 <= n, scratch, sink);
            i = e;
        }
        if (!found) break;
        sink(t.special_ids[found->pattern]);
        pos = found->end;
    }
}

}  // namespace ombrix::tokenizer
