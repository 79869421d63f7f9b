// Linear encoding of long pieces (see tokenizer_linear.hpp): building the prefix tree and the merge
// records, and the left-to-right encoder with its stability walk.
#include "services/tokenizer_linear.hpp"

#include <algorithm>
#include <bit>

namespace ombrix::tokenizer {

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

}  // namespace ombrix::tokenizer
