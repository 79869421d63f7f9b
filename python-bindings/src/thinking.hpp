// Detecting thinking that loops or stalls: exact repetition, similar word sets within a window, and
// repeated announcements of intent; and the circular intent phrases themselves.
//
// Thread-safety: the free functions are pure; a DetectorState is guarded by the instance access rule of its
// owner and holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ombrix::thinking {

inline constexpr std::size_t kWordSetCacheCapacity = 100;

// Hashing for maps keyed by content hashes: mixed with a per-process random seed so that texts chosen to
// collide in the low bits cannot degrade the maps.
struct SeededHash {
    static std::uint64_t seed() {
        static const std::uint64_t s = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
        return s;
    }
    std::size_t operator()(std::uint64_t k) const noexcept {
        std::uint64_t x = k ^ seed();
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};

using WordSet = std::unordered_set<std::string>;
using WordSetPtr = std::shared_ptr<const WordSet>;

// Least-recently-used map from content hash to word set, kept as an index-linked list inside a vector so
// that copying the owner copies it correctly.
class WordSetCache {
public:
    WordSetPtr get(std::uint64_t key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        touch(it->second);
        return nodes_[it->second].value;
    }

    void put(std::uint64_t key, WordSetPtr value) {
        std::uint32_t slot;
        if (nodes_.size() < kWordSetCacheCapacity) {
            slot = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back(Node{key, std::move(value), kNil, kNil});
        } else {
            slot = tail_;  // least recently used
            unlink(slot);
            index_.erase(nodes_[slot].key);
            nodes_[slot].key = key;
            nodes_[slot].value = std::move(value);
        }
        push_front(slot);
        index_[key] = slot;
    }

private:
    static constexpr std::uint32_t kNil = UINT32_MAX;
    struct Node {
        std::uint64_t key;
        WordSetPtr value;
        std::uint32_t prev, next;
    };
    void unlink(std::uint32_t i) {
        Node& n = nodes_[i];
        (n.prev == kNil ? head_ : nodes_[n.prev].next) = n.next;
        (n.next == kNil ? tail_ : nodes_[n.next].prev) = n.prev;
        n.prev = n.next = kNil;
    }
    void push_front(std::uint32_t i) {
        nodes_[i].next = head_;
        nodes_[i].prev = kNil;
        if (head_ != kNil) nodes_[head_].prev = i;
        head_ = i;
        if (tail_ == kNil) tail_ = i;
    }
    void touch(std::uint32_t i) {
        if (head_ == i) return;
        unlink(i);
        push_front(i);
    }
    std::vector<Node> nodes_;
    std::unordered_map<std::uint64_t, std::uint32_t, SeededHash> index_;
    std::uint32_t head_ = kNil, tail_ = kNil;
};

struct DetectorState {
    std::uint64_t repetition_threshold = 3;
    double similarity_threshold = 0.65;
    std::uint64_t window_size = 10;
    std::uint64_t stalling_threshold = 2;

    // Grows on demand up to window_size entries: a huge window reserves nothing up front.
    std::deque<WordSetPtr> history;
    std::unordered_map<std::uint64_t, std::uint64_t, SeededHash> occurrences;
    std::uint64_t consecutive_stalls = 0;
    std::uint64_t total_analyzed = 0;
    std::uint64_t loops_detected = 0;
    std::uint64_t exact_matches = 0;
    std::uint64_t similar_matches = 0;
    std::uint64_t stalling_detected = 0;
    WordSetCache word_sets;
};

struct DetectorStats {
    std::uint64_t total_analyzed, loops_detected, exact_matches, similar_matches, stalling_detected,
        consecutive_stalls;
    double detection_rate;
    std::uint64_t history_size, unique_patterns;
};

DetectorState make_detector(std::uint64_t repetition_threshold, double similarity_threshold,
                            std::uint64_t window_size, std::uint64_t stalling_threshold);
// Records a completed thinking block: (is_loop, guidance).
std::pair<bool, std::string> record_thinking(DetectorState& d, std::string_view content);
// A new task: history and repetitions forgotten.
void reset(DetectorState& d);
// Statistics zeroed, history kept.
void clear_stats(DetectorState& d);
DetectorStats get_stats(const DetectorState& d);

// (start, end, matched text) of every circular intent phrase, byte offsets, in text order.
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> find_circular_patterns(std::string_view text);
std::uint64_t count_circular_patterns(std::string_view text);
bool detect_circular_phrases(std::string_view text);

}  // namespace ombrix::thinking
