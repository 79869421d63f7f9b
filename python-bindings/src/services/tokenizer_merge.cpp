// Byte-pair merging (see tokenizer_merge.hpp).
#include "services/tokenizer_merge.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace ombrix::tokenizer {

void RankBuckets::clear() {
    for (std::uint32_t slot : used_) keys_[slot] = 0;
    used_.clear();
    ranks_.clear();
    live_ = 0;
}

void RankBuckets::push(std::uint32_t rank, std::uint32_t left) {
    std::vector<std::uint32_t>& b = bucket(rank);
    if (b.empty()) {
        ranks_.push_back(rank);
        std::push_heap(ranks_.begin(), ranks_.end(), std::greater<>());
    }
    b.push_back(left);
    std::push_heap(b.begin(), b.end(), std::greater<>());
}

std::pair<std::uint32_t, std::uint32_t> RankBuckets::pop() {
    const std::uint32_t rank = ranks_.front();
    std::vector<std::uint32_t>& b = bucket(rank);
    std::pop_heap(b.begin(), b.end(), std::greater<>());
    const std::uint32_t left = b.back();
    b.pop_back();
    if (b.empty()) {
        std::pop_heap(ranks_.begin(), ranks_.end(), std::greater<>());
        ranks_.pop_back();
    }
    return {rank, left};
}

std::vector<std::uint32_t>& RankBuckets::bucket(std::uint32_t rank) {
    if (2 * (live_ + 1) > keys_.size()) grow();
    const std::uint64_t key = std::uint64_t(rank) + 1;
    const std::size_t mask = keys_.size() - 1;
    std::size_t i = platform::seeded_mix(key, seed_) & mask;
    while (keys_[i] != key) {
        if (keys_[i] == 0) {
            keys_[i] = key;
            used_.push_back(std::uint32_t(i));
            if (live_ == buckets_.size()) buckets_.emplace_back();
            buckets_[live_].clear();
            slot_bucket_[i] = std::uint32_t(live_++);
            break;
        }
        i = (i + 1) & mask;
    }
    return buckets_[slot_bucket_[i]];
}

void RankBuckets::grow() {
    std::vector<std::uint64_t> old_keys = std::move(keys_);
    std::vector<std::uint32_t> old_bucket = std::move(slot_bucket_);
    const std::size_t size = std::max<std::size_t>(64, old_keys.size() * 2);
    keys_.assign(size, 0);
    slot_bucket_.assign(size, 0);
    used_.clear();
    for (std::size_t j = 0; j < old_keys.size(); ++j) {
        if (!old_keys[j]) continue;
        std::size_t i = platform::seeded_mix(old_keys[j], seed_) & (size - 1);
        while (keys_[i]) i = (i + 1) & (size - 1);
        keys_[i] = old_keys[j];
        slot_bucket_[i] = old_bucket[j];
        used_.push_back(std::uint32_t(i));
    }
}

namespace {

// Every form calls emit(start, end, rank) for every final part of the piece in order, with the part's rank
// when the merge knows it (kNone otherwise), and joined(offset) for every merge, with the offset where its
// two parts met.
struct NoMergeWatch {
    void operator()(std::size_t) const noexcept {}
};

// The rescanning merge. Parts are linked by their starts: for the part at byte i, next[i] is its end, prev[i]
// the start of the part before it, rank[i] the rank of the pair it starts (kNone for the last part) and
// own[i] its own rank (kNone for a byte not yet joined); find(b, e) ranks the bytes [b, e). A joined part's
// rank is the rank of the pair that made it, so the parts are emitted without another lookup. The caller
// sets the arrays up for the n bytes (see link_bytes).
template <class Index, class Find, class Emit, class Joined>
void merge_rescan(std::size_t n, Index* next, Index* prev, std::uint64_t* rank, std::uint64_t* own, Find&& find,
                  Emit&& emit, Joined&& joined) {
    for (;;) {
        std::uint64_t best = RankTable::kNone;
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; i = next[i])
            if (rank[i] < best) best = rank[i], at = i;
        if (best == RankTable::kNone) break;
        const std::size_t right = next[at], end = next[right];
        joined(right);
        own[at] = best;
        next[at] = Index(end);
        if (end < n) {
            prev[end] = Index(at);
            rank[at] = find(at, std::size_t(next[end]));
        } else {
            rank[at] = RankTable::kNone;
        }
        if (at > 0) rank[prev[at]] = find(std::size_t(prev[at]), end);
    }
    for (std::size_t i = 0; i < n; i = next[i]) emit(i, std::size_t(next[i]), own[i]);
}

// Every byte its own part, each pair ranked from the flat pair table.
template <class Index>
void link_bytes(const RankTable& t, const char* p, std::size_t n, Index* next, Index* prev, std::uint64_t* rank,
                std::uint64_t* own) {
    for (std::size_t i = 0; i < n; ++i) {
        next[i] = Index(i + 1);
        prev[i] = Index(i - 1);
        rank[i] = i + 1 < n ? t.pair_rank(p + i) : RankTable::kNone;
        own[i] = RankTable::kNone;
    }
}

// Pieces shorter than kLongPiece: the parts live on the stack, and the piece is copied into a buffer with
// 8 bytes of slack so that the head of every string asked about is one load.
template <class Emit, class Joined>
void merge_small(const RankTable& t, const char* p, std::size_t n, Emit&& emit, Joined&& joined) {
    // Copied a word at a time (the last word overlapping the one before), never reading past the piece.
    char bytes[kLongPiece + 8] = {};
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(bytes + i, p + i, 8);
        std::memcpy(bytes + n - 8, p + n - 8, 8);
    } else {
        const std::uint64_t head = load_head(p, n);
        std::memcpy(bytes, &head, 8);
    }
    std::uint8_t next[kLongPiece], prev[kLongPiece];
    std::uint64_t rank[kLongPiece], own[kLongPiece];
    link_bytes(t, bytes, n, next, prev, rank, own);
    merge_rescan(n, next, prev, rank, own, [&](std::size_t b, std::size_t e) { return t.find_padded(bytes + b, e - b); },
                 emit, joined);
}

// Pieces of 4 GiB or more do not fit the packed candidates of the bucketed merge: they rescan too, from
// arrays in the scratch memory.
template <class Emit, class Joined>
void merge_huge(const RankTable& t, const char* p, std::size_t n, MergeScratch& m, Emit&& emit, Joined&& joined) {
    m.next.resize(n);
    m.prev.resize(n);
    m.ranks.resize(n);
    m.own_ranks.resize(n);
    link_bytes(t, p, n, m.next.data(), m.prev.data(), m.ranks.data(), m.own_ranks.data());
    merge_rescan(n, m.next.data(), m.prev.data(), m.ranks.data(), m.own_ranks.data(),
                 [&](std::size_t b, std::size_t e) { return t.find(p + b, e - b); }, emit, joined);
}

template <class Emit, class Joined>
void merge_large(const RankTable& t, const char* p, std::size_t n, MergeScratch& m, Emit&& emit, Joined&& joined) {
    auto& node = m.nodes;
    auto& queue = m.candidates;
    node.resize(n + 1);
    queue.clear();
    for (std::size_t i = 0; i <= n; ++i) {
        std::uint64_t r = i + 1 < n ? t.find(p + i, 2) : RankTable::kNone;
        node[i] = {std::uint32_t(i + 1), std::uint32_t(i - 1), r};
        if (r != RankTable::kNone) queue.push(std::uint32_t(r), std::uint32_t(i));
    }
    // Sets the rank of the pair starting at `left` (kNone at the last part) and queues it.
    auto refresh = [&](std::size_t left) {
        std::size_t right = node[left].next;
        std::uint64_t r = RankTable::kNone;
        if (right < n) r = t.find(p + left, node[right].next - left);
        node[left].rank = r;
        if (r != RankTable::kNone) queue.push(std::uint32_t(r), std::uint32_t(left));
    };
    // A queued candidate is current when its left part still exists and its pair still has that rank; a
    // pair that changed but kept the same rank is the same choice, so taking it is still right.
    while (!queue.empty()) {
        const auto [r, left] = queue.pop();
        if (node[left].next == 0 || node[left].rank != r) continue;
        const std::size_t right = node[left].next;
        const std::size_t end = node[right].next;
        joined(right);
        node[left].next = std::uint32_t(end);
        node[end].prev = std::uint32_t(left);
        node[right].next = 0;
        if (left > 0) refresh(node[left].prev);
        refresh(left);
    }
    for (std::size_t i = 0; i < n; i = node[i].next) emit(i, node[i].next, RankTable::kNone);
}

template <class Emit, class Joined = NoMergeWatch>
void merge_piece(const RankTable& t, const char* p, std::size_t n, MergeScratch& m, Emit&& emit,
                 Joined&& joined = {}) {
    if (n == 0) return;
    if (n < kLongPiece) merge_small(t, p, n, emit, joined);
    else if (n < 0xFFFFFFFFu) merge_large(t, p, n, m, emit, joined);
    else merge_huge(t, p, n, m, emit, joined);
}

}  // namespace

void merge_ids(const RankTable& t, const char* p, std::size_t n, MergeScratch& m) {
    auto& out = m.tokens;
    // A part's rank comes from the merge when it was joined there, else from the table.
    auto emit = [&](std::size_t b, std::size_t e, std::uint64_t r) {
        if (r != RankTable::kNone) {
            out.push_back(std::uint32_t(r));
        } else if (e - b == 1) {
            r = t.byte_rank(static_cast<unsigned char>(p[b]));
            out.push_back(r != RankTable::kNone ? std::uint32_t(r) : std::uint32_t(static_cast<unsigned char>(p[b])));
        } else {
            r = t.find(p + b, e - b);
            out.push_back(r != RankTable::kNone ? std::uint32_t(r) : 0u);
        }
    };
    merge_piece(t, p, n, m, emit);
}

std::optional<std::size_t> last_merge_of_whole(const RankTable& t, const char* p, std::size_t n, MergeScratch& m) {
    bool single = true;
    std::size_t parts = 0, last_join = 0;
    auto emit = [&](std::size_t b, std::size_t e, std::uint64_t) {
        ++parts;
        single = single && b == 0 && e == n;
    };
    merge_piece(t, p, n, m, emit, [&](std::size_t at) { last_join = at; });
    if (single && parts == 1) return last_join;
    return std::nullopt;
}

}  // namespace ombrix::tokenizer
