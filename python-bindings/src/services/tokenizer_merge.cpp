// Byte-pair merging (see tokenizer_merge.hpp).
#include "services/tokenizer_merge.hpp"

#include <algorithm>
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

// Both forms call emit(start, end) for every final part of the piece in order, and joined(offset) for
// every merge, with the offset where its two parts met.
struct NoMergeWatch {
    void operator()(std::size_t) const noexcept {}
};

template <class Emit, class Joined>
void merge_small(const RankTable& t, const char* p, std::size_t n, MergeScratch& m, Emit&& emit, Joined&& joined) {
    auto& parts = m.parts;
    parts.clear();
    for (std::size_t i = 0; i + 1 < n; ++i) parts.emplace_back(i, t.find(p + i, 2));
    parts.emplace_back(n - 1, RankTable::kNone);
    parts.emplace_back(n, RankTable::kNone);
    // Rank of the pair starting at part i, given the parts array (i + 2 < size).
    auto pair_rank = [&](std::size_t i) {
        if (i + 2 >= parts.size()) return RankTable::kNone;
        std::size_t b = parts[i].first, e = parts[i + 2].first;
        return t.find(p + b, e - b);
    };
    while (parts.size() > 2) {
        std::uint64_t best = RankTable::kNone;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            if (parts[i].second < best) best = parts[i].second, at = i;
        if (best == RankTable::kNone) break;
        joined(parts[at + 1].first);
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        parts[at].second = pair_rank(at);
        if (at > 0) parts[at - 1].second = pair_rank(at - 1);
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) emit(parts[i].first, parts[i + 1].first);
}

// Pieces of 4 GiB or more do not fit the packed candidates and take the rescanning form.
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
    for (std::size_t i = 0; i < n; i = node[i].next) emit(i, node[i].next);
}

template <class Emit, class Joined = NoMergeWatch>
void merge_piece(const RankTable& t, const char* p, std::size_t n, MergeScratch& m, Emit&& emit,
                 Joined&& joined = {}) {
    if (n < kLongPiece || n >= 0xFFFFFFFFu) merge_small(t, p, n, m, emit, joined);
    else merge_large(t, p, n, m, emit, joined);
}

}  // namespace

void merge_ids(const RankTable& t, const char* p, std::size_t n, MergeScratch& m) {
    auto& out = m.tokens;
    auto emit = [&](std::size_t b, std::size_t e) {
        if (e - b == 1) {
            std::uint64_t r = t.byte_rank(static_cast<unsigned char>(p[b]));
            out.push_back(r != RankTable::kNone ? std::uint32_t(r) : std::uint32_t(static_cast<unsigned char>(p[b])));
        } else {
            std::uint64_t r = t.find(p + b, e - b);
            out.push_back(r != RankTable::kNone ? std::uint32_t(r) : 0u);
        }
    };
    merge_piece(t, p, n, m, emit);
}

std::optional<std::size_t> last_merge_of_whole(const RankTable& t, const char* p, std::size_t n, MergeScratch& m) {
    bool single = true;
    std::size_t parts = 0, last_join = 0;
    auto emit = [&](std::size_t b, std::size_t e) {
        ++parts;
        single = single && b == 0 && e == n;
    };
    merge_piece(t, p, n, m, emit, [&](std::size_t at) { last_join = at; });
    if (single && parts == 1) return last_join;
    return std::nullopt;
}

}  // namespace ombrix::tokenizer
