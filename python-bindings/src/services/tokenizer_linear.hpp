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
// Thread-safety: immutable after construction, read by any number of threads; the caller hands in its
// own MergeScratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "services/tokenizer_merge.hpp"
#include "services/tokenizer_ranks.hpp"

namespace ombrix::tokenizer {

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

}  // namespace ombrix::tokenizer
