// Detecting thinking that loops or stalls: exact repetition, similar word sets within a window, and
// repeated announcements of intent; and the circular intent phrases themselves.
//
// Thread-safety: the free functions are pure; a DetectorState is guarded by the instance access rule of its
// owner and holds no lock.
#pragma once

#include <algorithm>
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

#include "platform/seeded_hash.hpp"

namespace ombrix::thinking {

inline constexpr std::size_t kWordSetCacheCapacity = 100;

using platform::SeededHash;

// The distinct words of one block: their bytes in one arena, behind an open-addressing table of positions
// in the word list, hashed with the process seed. A block of many words is one arena and two flat arrays
// rather than a heap node and a string per word, which at a few hundred thousand words cost more than
// finding them. Never changed once built; shared read-only between the cache and the history.
class WordSet {
public:
    void insert(std::string_view word) {
        if ((words_.size() + 1) * 2 > slots_.size()) grow();
        const std::uint64_t h = hash(word);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = h & mask;
        for (; slots_[i].word != kEmpty; i = (i + 1) & mask)
            if (slots_[i].hash == h && text(slots_[i].word) == word) return;
        slots_[i] = {h, words_.size()};
        words_.push_back({arena_.size(), word.size()});
        arena_.append(word);
    }

    std::size_t size() const noexcept { return words_.size(); }
    bool empty() const noexcept { return words_.empty(); }

    // How many words of this set the other one holds.
    std::size_t common_with(const WordSet& other) const noexcept {
        std::size_t common = 0;
        for (const Slot& s : slots_)
            if (s.word != kEmpty) common += other.contains(s.hash, text(s.word));
        return common;
    }

private:
    // The hash sits in the slot: a probe past another word reads no word list and no arena.
    struct Slot {
        std::uint64_t hash;
        std::size_t word;  // position in words_, or kEmpty
    };
    struct Word {
        std::size_t offset, length;
    };
    static constexpr std::size_t kEmpty = ~std::size_t{0};

    static std::uint64_t hash(std::string_view word) noexcept;  // seeded with the process seed
    std::string_view text(std::size_t word) const noexcept {
        return {arena_.data() + words_[word].offset, words_[word].length};
    }
    bool contains(std::uint64_t h, std::string_view word) const noexcept {
        if (slots_.empty()) return false;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask; slots_[i].word != kEmpty; i = (i + 1) & mask)
            if (slots_[i].hash == h && text(slots_[i].word) == word) return true;
        return false;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{0, kEmpty});
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.word == kEmpty) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].word != kEmpty) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::string arena_;
    std::vector<Word> words_;
    std::vector<Slot> slots_;
};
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
