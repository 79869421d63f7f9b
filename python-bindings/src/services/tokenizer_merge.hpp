// Byte-pair merging of one piece: merge the adjacent pair of lowest rank, the leftmost on ties, until no
// pair has a rank. Short pieces rescan a flat array (cheap for the few bytes a piece usually has); long
// pieces keep candidate pairs in rank buckets so a megabyte without a break stays close to linear.
//
// Thread-safety: the functions only read the rank table; a MergeScratch belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "services/tokenizer_ranks.hpp"

namespace ombrix::tokenizer {

// Pieces from this length on take the bucketed merge (and, for the encoder, the linear encoding).
constexpr std::size_t kLongPiece = 64;

// Candidate pairs of a long piece, grouped by rank: a small heap of the ranks that have candidates, and
// per rank a heap of left starts. Grouping keeps each heap small and warm in cache, where one heap over a
// megabyte of candidates would miss the cache on every level.
class RankBuckets {
public:
    void clear();
    void push(std::uint32_t rank, std::uint32_t left);
    bool empty() const noexcept { return ranks_.empty(); }
    // Removes and returns the lowest rank's leftmost candidate.
    std::pair<std::uint32_t, std::uint32_t> pop();

private:
    // Open addressing from rank + 1 (0: empty slot) to a bucket; buckets are reused across pieces.
    std::vector<std::uint32_t>& bucket(std::uint32_t rank);
    void grow();

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> slot_bucket_;
    std::vector<std::uint32_t> used_;
    std::vector<std::vector<std::uint32_t>> buckets_;
    std::vector<std::uint32_t> ranks_;
    std::size_t live_ = 0;
    std::uint64_t seed_ = platform::process_seed();
};

// Working memory of one thread's encoding, reused from piece to piece.
struct MergeScratch {
    // The linked parts of a piece of 4 GiB or more: next and previous part, the rank of the pair a part
    // starts and the part's own rank.
    std::vector<std::size_t> next, prev;
    std::vector<std::uint64_t> ranks, own_ranks;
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
    // The ids of the piece in hand (merge_ids, the linear encoder) and the linear encoder's positions not
    // yet known to be dead ends.
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint64_t> open_ends;
    // Pair stability answers already worked out in this text, direct-mapped and small enough to stay in
    // the first-level cache: pieces repeat their pairs.
    static constexpr unsigned kStableMemoBits = 12;
    static constexpr std::size_t kStableMemo = std::size_t{1} << kStableMemoBits;
    std::vector<std::uint64_t> stable_memo;
};

// Appends the ids of the piece's merged parts to m.tokens: a part's rank, a lone byte without one its byte
// value, a longer part without one 0 (only a table that ranks a merge but not its parts gives one).
void merge_ids(const RankTable& t, const char* p, std::size_t n, MergeScratch& m);

// When merging the n >= 2 bytes gives back one part, the offset at which its last merge joined two parts.
std::optional<std::size_t> last_merge_of_whole(const RankTable& t, const char* p, std::size_t n, MergeScratch& m);

}  // namespace ombrix::tokenizer
