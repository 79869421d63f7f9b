// Detecting thinking that loops (exact repetition, near-identical word sets) or stalls (announcing intent
// without acting), and scanning text for circular intent phrases.
#include <algorithm>
#include <cstdint>
#include <cstdio>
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

#include <xxhash.h>

#include "platform/aho_corasick.hpp"
#include "platform/unicode.hpp"

namespace ombrix::thinking {

namespace ac = ombrix::aho_corasick;

namespace {

// Once this many distinct content hashes are cached, each new one evicts the least recently used
// word set.
constexpr std::size_t kWordSetCacheCapacity = 100;

// A word is dropped when its lowercased form matches one of these entries exactly; extract_words
// checks this only for words longer than three bytes.
constexpr std::string_view kStopWords[] = {
    "let", "me", "i", "the", "a", "an", "to", "and", "of", "in", "for", "is", "it", "this", "that",
    "with", "be", "on", "as", "at", "by", "from", "or", "but", "not", "are", "was", "were", "been",
    "being", "have", "has", "had", "do", "does", "did", "will", "would", "could", "should", "may",
    "might", "must", "shall", "can", "need", "now", "just", "also", "very", "well", "here", "there",
    "when", "where", "what", "which", "who", "how", "why", "all", "each", "every", "both", "few",
    "more", "most", "other", "some", "such", "no", "nor", "only", "own", "same", "so", "than", "too",
    "about", "into", "through", "during", "before", "after", "above", "below", "between",
};

// Patterns of the circular-phrase automaton. Several share a prefix or overlap, so which of them
// are reported for one stretch of text depends on the automaton's Standard match kind.
constexpr std::string_view kCircularPhrases[] = {
    "let me read", "let me check", "let me look at", "let me examine", "let me see", "i need to read",
    "i need to check", "i need to look at", "i need to examine", "i need to see", "first let me",
    "now let me", "let me first", "let me start by", "i'll need to", "i will need to", "i'll have to",
    "i will have to", "let me actually use", "let me use the", "i'll actually read", "i'll read",
    "i will read", "i need to read", "now i'll", "now i will", "i should read", "i should examine",
    "i should check", "i should look", "let me continue", "let me proceed",
};

// Matched with starts_with and no word boundary, so a first sentence such as "nowhere is the
// config set" counts as stalling through "now".
constexpr std::string_view kStallingPrefixes[] = {"let me", "i'll", "i will", "i need to", "i should", "now", "first"};

// The value indexes kStallingAdvice and kLoopAdvice in guidance, so the enumerators must stay in
// the same order as the five strings of each array.
enum class Category : std::uint8_t { FileRead, Search, Analysis, Implementation, General };
enum class LoopType : std::uint8_t { ExactRepetition, SemanticSimilarity, Stalling };

namespace msg {
// One entry per Category in enum order, used only for LoopType::Stalling.
constexpr const char* kStallingAdvice[] = {
    "STOP saying 'let me read' - EXECUTE the read tool NOW. If you've already read the file, use that content.",
    "STOP saying 'let me search' - EXECUTE the search tool NOW. State your query and run the search.",
    "STOP saying 'let me analyze' - provide your analysis NOW. Use the information you have.",
    "STOP planning - EXECUTE the edit/write tool NOW. Write the code based on what you know.",
    "STOP stating intent - TAKE ACTION NOW. Execute a tool or provide your response.",
};
// One entry per Category in enum order, used for exact and semantic loops.
constexpr const char* kLoopAdvice[] = {
    "You've already read this file. Use the content you have. If you need specific information, state what "
    "you're looking for.",
    "You've already searched for this. Either use the results you have or try a different search query.",
    "You've analyzed this enough. Proceed with your current understanding and take action.",
    "Stop planning and start implementing. Write the code now based on what you know.",
    "Take a different approach or proceed with action. Repeated thinking without progress is unproductive.",
};
}  // namespace msg

// Built on the first call as a function-local static. The views point at string literals, so they
// stay valid for the whole process.
const std::unordered_set<std::string_view>& stop_words() {
    static const std::unordered_set<std::string_view> set(std::begin(kStopWords), std::end(kStopWords));
    return set;
}

// Built on the first call and shared by all three circular-phrase functions.
const ac::Automaton& circular_phrases() {
    static const ac::Automaton a =
        ac::Automaton::build(kCircularPhrases, {ac::MatchKind::Standard, true}).value();
    return a;
}

// Hashing for maps keyed by content hashes: mixed with a per-process random seed so that texts chosen to
// collide in the low bits cannot degrade the maps.
struct SeededHash {
    // Joins two random_device draws into 64 bits, once per process. WordSet hashes words with this
    // same seed, so a hash stored in one set can be used to probe another set.
    static std::uint64_t seed() {
        static const std::uint64_t s = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
        return s;
    }
    // XORs in the seed, then shifts and multiplies so that high-bit differences reach the low bits
    // that choose a bucket.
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

}  // namespace

// The distinct words of one block: their bytes in one arena, behind an open-addressing table of positions
// in the word list, hashed with the process seed. A block of many words is one arena and two flat arrays
// rather than a heap node and a string per word, which at a few hundred thousand words cost more than
// finding them. Never changed once built; shared read-only between the cache and the history.
class WordSet {
public:
    // Inserts by linear probing and returns without change on a duplicate. The first insert
    // creates 16 slots. The table doubles before it would be more than half full: with 8 words in
    // 16 slots, (8+1)*2 = 18 > 16, so adding a 9th word grows the table to 32 slots.
    void insert(std::string_view word) {
        if ((words_.size() + 1) * 2 > slots_.size()) grow();
        const std::uint64_t h = hash(word);
        const std::size_t mask = slots_.size() - 1;
        // Masking works because the slot count is always a power of two: 16, then doubled.
        std::size_t i = h & mask;
        // Keeping the table at most half full guarantees an empty slot, so this probe always ends.
        // The text is compared only when the stored hashes are equal.
        for (; slots_[i].word != kEmpty; i = (i + 1) & mask)
            if (slots_[i].hash == h && text(slots_[i].word) == word) return;
        // Stores a position and an arena offset, not pointers, so the arena growing on append
        // leaves every earlier word valid.
        slots_[i] = {h, words_.size()};
        words_.push_back({arena_.size(), word.size()});
        arena_.append(word);
    }

    std::size_t size() const noexcept { return words_.size(); }
    bool empty() const noexcept { return words_.empty(); }

    // How many words of this set the other one holds.
    std::size_t common_with(const WordSet& other) const noexcept {
        // Walks this set's slots and probes the other set with the stored hashes. jaccard calls it
        // on the smaller set, so the number of probes equals the smaller size.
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
    // The largest size_t can never be a position in words_, so it marks a free slot.
    static constexpr std::size_t kEmpty = ~std::size_t{0};

    // Every WordSet uses the process seed, which is what lets common_with reuse a hash across
    // sets.
    static std::uint64_t hash(std::string_view word) noexcept {
        return XXH3_64bits_withSeed(word.data(), word.size(), SeededHash::seed());
    }
    // The returned view points into arena_, so a later insert that appends to the arena can
    // invalidate it.
    std::string_view text(std::size_t word) const noexcept {
        return {arena_.data() + words_[word].offset, words_[word].length};
    }
    bool contains(std::uint64_t h, std::string_view word) const noexcept {
        // A set with no inserts has no slots; without this check the mask would wrap and the probe
        // would index an empty vector.
        if (slots_.empty()) return false;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask; slots_[i].word != kEmpty; i = (i + 1) & mask)
            if (slots_[i].hash == h && text(slots_[i].word) == word) return true;
        return false;
    }
    // Doubles the table (to at least 16) and re-places each slot using its stored hash, without
    // rehashing any text. words_ and arena_ are untouched because slots hold only positions.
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

    // The bytes of every distinct word back to back, with no separators.
    std::string arena_;
    // The offset and length of each word in insertion order; Slot::word indexes this list.
    std::vector<Word> words_;
    // Empty until the first insert; after that its size is a power of two.
    std::vector<Slot> slots_;
};

using WordSetPtr = std::shared_ptr<const WordSet>;

// Least-recently-used map from content hash to word set, kept as an index-linked list inside a vector so
// that copying the owner copies it correctly.
class WordSetCache {
public:
    // Returns null on a miss. A hit makes the entry most recently used. The shared pointer keeps a
    // set alive in the history even after the cache evicts it.
    WordSetPtr get(std::uint64_t key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        touch(it->second);
        return nodes_[it->second].value;
    }

    // Appends a node while fewer than kWordSetCacheCapacity exist. After that it reuses the tail
    // node and drops its old key from the index, so nodes_ never grows past the capacity.
    // record_thinking calls this only after get has missed for the key.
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
    // Marks a missing neighbour; real indices stay below the capacity of 100.
    static constexpr std::uint32_t kNil = UINT32_MAX;
    struct Node {
        std::uint64_t key;
        WordSetPtr value;
        std::uint32_t prev, next;
    };
    // An end node has no neighbour on one side, so head_ or tail_ is updated in place of that
    // neighbour's link.
    void unlink(std::uint32_t i) {
        Node& n = nodes_[i];
        (n.prev == kNil ? head_ : nodes_[n.prev].next) = n.next;
        (n.next == kNil ? tail_ : nodes_[n.next].prev) = n.prev;
        n.prev = n.next = kNil;
    }
    // When the list is empty, the pushed node becomes both head and tail.
    void push_front(std::uint32_t i) {
        nodes_[i].next = head_;
        nodes_[i].prev = kNil;
        if (head_ != kNil) nodes_[head_].prev = i;
        head_ = i;
        if (tail_ == kNil) tail_ = i;
    }
    void touch(std::uint32_t i) {
        // Already most recent: nothing to move.
        if (head_ == i) return;
        unlink(i);
        push_front(i);
    }
    std::vector<Node> nodes_;
    // Maps a content hash to its node's index in nodes_.
    std::unordered_map<std::uint64_t, std::uint32_t, SeededHash> index_;
    std::uint32_t head_ = kNil, tail_ = kNil;
};

// All state of one ThinkingDetector. The thresholds are set once at construction; the rest changes
// with each record_thinking call.
struct DetectorState {
    // The count of identical normalized blocks that triggers an exact loop. It also sets the
    // number of similar past blocks needed for a semantic loop (this value minus one). Zero turns
    // the semantic check off.
    std::uint64_t repetition_threshold = 3;
    // The minimum Jaccard score for a past block to count as similar.
    double similarity_threshold = 0.65;
    // Zero is treated as a window of one by remember.
    std::uint64_t window_size = 10;
    // The number of consecutive stalling blocks needed to report; 0 or 1 reports on the first
    // stall.
    std::uint64_t stalling_threshold = 2;

    // Grows on demand up to window_size entries: a huge window reserves nothing up front.
    std::deque<WordSetPtr> history;
    // Maps a normalized-content hash to the number of times it was seen since the last reset; no
    // window limit applies. Its size is reported as unique_patterns.
    std::unordered_map<std::uint64_t, std::uint64_t, SeededHash> occurrences;
    std::uint64_t consecutive_stalls = 0;
    // These counters are zeroed only by clear_stats, never by reset.
    std::uint64_t total_analyzed = 0;
    std::uint64_t loops_detected = 0;
    std::uint64_t exact_matches = 0;
    std::uint64_t similar_matches = 0;
    std::uint64_t stalling_detected = 0;
    // Kept across reset, so word sets of earlier tasks can still be reused.
    WordSetCache word_sets;
};

struct DetectorStats {
    std::uint64_t total_analyzed, loops_detected, exact_matches, similar_matches, stalling_detected,
        consecutive_stalls;
    double detection_rate;
    std::uint64_t history_size, unique_patterns;
};

// ---- text helpers ------------------------------------------------------------------------------------------

// Whitespace runs become one space; leading and trailing whitespace goes.
static std::string normalize(std::string_view text) {
    // Whitespace sets a pending space only after some output exists, so leading whitespace is
    // dropped. A trailing pending space is never written. For example, "  a \t b  " becomes "a b".
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* const end = p + text.size();
    bool pending_space = false;
    while (p < end) {
        const char* const start = p;
        // decode advances p past one code point, which is how the loop moves forward.
        if (unicode::is_white_space(unicode::decode(p, end))) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        // Copies the code point's original bytes rather than re-encoding it.
        out.append(start, p);
    }
    return out;
}

static std::string_view trim_white_space(std::string_view text) {
    // first is the start of the first non-whitespace code point and last the end of the final one.
    // For empty or all-whitespace text, first stays at end and an empty view is returned.
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* first = end;
    const char* last = p;
    while (p < end) {
        const char* const start = p;
        if (!unicode::is_white_space(unicode::decode(p, end))) {
            if (first == end) first = start;
            last = p;
        }
    }
    return first == end ? std::string_view() : std::string_view(first, static_cast<std::size_t>(last - first));
}

static WordSet extract_words(std::string_view text) {
    // Splits at every non-alphanumeric code point and keeps lowercased words longer than three
    // bytes that are not stop words. Length is counted in bytes, so a short word in a multi-byte
    // script can pass. For example, "Let me read config.yaml now" yields {read, config, yaml}.
    WordSet words;
    const auto& stops = stop_words();
    std::string lower;
    auto take = [&](const char* from, const char* to) {
        if (from == to) return;
        // Cleared before each word so the buffer holds only the current word.
        lower.clear();
        unicode::to_lower(std::string_view(from, static_cast<std::size_t>(to - from)), lower);
        if (lower.size() > 3 && !stops.contains(lower)) words.insert(lower);
    };
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* word = p;
    while (p < end) {
        const char* const start = p;
        if (!unicode::is_alphanumeric(unicode::decode(p, end))) {
            // A word runs from just after the previous separator up to this one. Adjacent
            // separators give empty runs, which take skips.
            take(word, start);
            word = p;
        }
    }
    // The last word ends at the end of the text, since no separator follows it.
    take(word, end);
    return words;
}

// Substring tests in priority order; the first hit wins. For example, "write the file" is FileRead
// because "file" is checked before "write", and "already" matches "read".
static Category categorize(std::string_view text) {
    const std::string lower = unicode::to_lower(text);
    auto has = [&](std::initializer_list<std::string_view> needles) {
        for (std::string_view n : needles)
            if (lower.find(n) != std::string::npos) return true;
        return false;
    };
    if (has({"read", "file", "content"})) return Category::FileRead;
    if (has({"search", "find", "look for"})) return Category::Search;
    if (has({"understand", "analyze", "examine"})) return Category::Analysis;
    if (has({"implement", "create", "write"})) return Category::Implementation;
    return Category::General;
}

static bool is_stalling(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    // A '\r' is stripped only when a newline was actually found.
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    const std::string sentence = unicode::to_lower(trim_white_space(line.substr(0, line.find('.'))));
    if (sentence.empty()) return false;
    for (std::string_view prefix : kStallingPrefixes)
        if (std::string_view(sentence).starts_with(prefix)) return true;
    return false;
}

// A header chosen by type, followed by advice chosen by category. The similarity is printed with
// %.0f, so 0.704 shows as "70".
static std::string guidance(LoopType type, Category category, std::uint64_t count, double similarity) {
    std::string out;
    switch (type) {
        case LoopType::Stalling:
            out = "STALLING DETECTED: You've stated your intent " + std::to_string(count) +
                  " times without taking action. ";
            break;
        case LoopType::SemanticSimilarity: {
            char percent[400];
            std::snprintf(percent, sizeof percent, "%.0f", similarity * 100.0);
            out = std::string("LOOP DETECTED (semantic, ") + percent +
                  "% similar): You've repeated this thought pattern " + std::to_string(count) + " times. ";
            break;
        }
        case LoopType::ExactRepetition:
            out = "LOOP DETECTED (exact_repetition): You've repeated this thought pattern " +
                  std::to_string(count) + " times. ";
            break;
    }
    const auto c = static_cast<std::size_t>(category);
    out += type == LoopType::Stalling ? msg::kStallingAdvice[c] : msg::kLoopAdvice[c];
    return out;
}

static double jaccard(const WordSet& a, const WordSet& b) {
    // Computes |A∩B| / |A∪B|, with the union found as |A| + |B| - common. For example, sets of 4
    // and 6 words sharing 2 give 2 / (4 + 6 - 2) = 0.25. If either set is empty the score is 0, so
    // an empty block is never similar at a positive threshold.
    if (a.empty() || b.empty()) return 0.0;
    const WordSet& small = a.size() <= b.size() ? a : b;
    const WordSet& large = a.size() <= b.size() ? b : a;
    const std::size_t common = small.common_with(large);
    return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

// ---- the detector ------------------------------------------------------------------------------------------

DetectorState make_detector(std::uint64_t repetition_threshold, double similarity_threshold,
                            std::uint64_t window_size, std::uint64_t stalling_threshold) {
    // Stores the values exactly as given, with no range checks.
    DetectorState d;
    d.repetition_threshold = repetition_threshold;
    d.similarity_threshold = similarity_threshold;
    d.window_size = window_size;
    d.stalling_threshold = stalling_threshold;
    return d;
}

static void remember(DetectorState& d, WordSetPtr words) {
    // Drops the oldest entry before pushing, so the history never exceeds the capacity.
    const std::uint64_t capacity = d.window_size == 0 ? 1 : d.window_size;
    if (d.history.size() >= capacity) d.history.pop_front();
    d.history.push_back(std::move(words));
}

std::pair<bool, std::string> record_thinking(DetectorState& d, std::string_view content) {
    // The checks run in order: stalling, then exact repetition, then similarity. Each early return
    // still adds the block's words to the history. A stall report returns before the occurrence
    // count is raised, so that block is never counted as a repeat.
    ++d.total_analyzed;
    const std::string normalized = normalize(content);
    // Hashing the normalized text makes blocks that differ only in whitespace share both a cache
    // entry and an occurrence count. The maps apply the process seed to this hash.
    const std::uint64_t hash = XXH3_64bits(normalized.data(), normalized.size());

    // On a hit, the cached word set is shared by the cache and the history.
    WordSetPtr words = d.word_sets.get(hash);
    if (!words) {
        words = std::make_shared<const WordSet>(extract_words(content));
        d.word_sets.put(hash, words);
    }
    const Category category = categorize(content);

    if (is_stalling(content)) {
        ++d.consecutive_stalls;
        // With a threshold of 2, the first stall gives a count of 1 and no report; the second
        // reports with count 2, and every further consecutive stall reports again.
        if (d.consecutive_stalls >= d.stalling_threshold) {
            ++d.loops_detected;
            ++d.stalling_detected;
            remember(d, std::move(words));
            return {true, guidance(LoopType::Stalling, category, d.consecutive_stalls, 0.0)};
        }
    } else {
        // A non-stalling block ends the streak.
        d.consecutive_stalls = 0;
    }

    // Includes the current block. With a threshold of 3, the third identical block reports with
    // seen = 3. A threshold of 0 reports every block that reaches this check.
    const std::uint64_t seen = ++d.occurrences[hash];
    if (seen >= d.repetition_threshold) {
        ++d.loops_detected;
        ++d.exact_matches;
        remember(d, std::move(words));
        return {true, guidance(LoopType::ExactRepetition, category, seen, 0.0)};
    }

    // Compares against the history before the current block is added to it.
    std::uint64_t similar = 0;
    double best = 0.0;
    for (const WordSetPtr& past : d.history) {
        const double j = jaccard(*words, *past);
        if (j >= d.similarity_threshold) ++similar;
        if (j > best) best = j;
    }
    remember(d, std::move(words));
    // With a threshold of 3, two past blocks in the window must score at least 0.65; the reported
    // count is similar + 1 to include the current block. The zero check also keeps 0 - 1 from
    // wrapping around. With a threshold of 1, every block that reaches this check reports.
    if (d.repetition_threshold != 0 && similar >= d.repetition_threshold - 1) {
        ++d.loops_detected;
        ++d.similar_matches;
        // best is the highest score over the whole window.
        return {true, guidance(LoopType::SemanticSimilarity, category, similar + 1, best)};
    }
    return {false, std::string()};
}

// Keeps the statistics counters and the word-set cache.
void reset(DetectorState& d) {
    d.history.clear();
    d.occurrences.clear();
    d.consecutive_stalls = 0;
}

void clear_stats(DetectorState& d) {
    // Leaves the history, the occurrence counts and consecutive_stalls as they are.
    d.total_analyzed = d.loops_detected = d.exact_matches = d.similar_matches = d.stalling_detected = 0;
}

DetectorStats get_stats(const DetectorState& d) {
    // detection_rate is loops_detected / total_analyzed, or 0 before any block is recorded.
    return DetectorStats{d.total_analyzed,
                         d.loops_detected,
                         d.exact_matches,
                         d.similar_matches,
                         d.stalling_detected,
                         d.consecutive_stalls,
                         d.total_analyzed == 0 ? 0.0
                                               : static_cast<double>(d.loops_detected) /
                                                     static_cast<double>(d.total_analyzed),
                         d.history.size(),
                         d.occurrences.size()};
}

// ---- circular phrases --------------------------------------------------------------------------------------

std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> find_circular_patterns(std::string_view text) {
    // start and end are the byte offsets the automaton reports; the matched bytes are copied into
    // each tuple.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> out;
    circular_phrases().for_each_match(text, [&](const ac::Match& m) {
        out.emplace_back(m.start, m.end, std::string(text.substr(m.start, m.end - m.start)));
    });
    return out;
}

std::uint64_t count_circular_patterns(std::string_view text) {
    std::uint64_t n = 0;
    // Counts every match the automaton reports, including overlapping ones it yields.
    circular_phrases().for_each_match(text, [&](const ac::Match&) { ++n; });
    return n;
}

bool detect_circular_phrases(std::string_view text) { return circular_phrases().is_match(text); }

}  // namespace ombrix::thinking

// ---------------------------------------------------------------------------------------------------
// Bindings

#include "binding.hpp"

namespace ombrix::thinking {

// The detection-result class is part of the module's interface, though no operation produces one.
struct PatternAnalysisRecord {
    // Every field keeps its default, since nothing in this document fills one.
    bool is_loop = false;
    std::string loop_type;
    double similarity_score = 0.0;
    std::uint64_t matching_patterns = 0;
    std::string guidance;
    std::string category;
};

}  // namespace ombrix::thinking

OMBRIX_RECORD(ombrix::thinking::DetectorState);
OMBRIX_RECORD(ombrix::thinking::PatternAnalysisRecord);

namespace ombrix::thinking {

namespace py = ombrix::py;

// Arguments left out fall back to the same defaults as DetectorState.
static DetectorState py_new_detector(py::Defaulted<std::uint64_t> repetition_threshold,
                                     py::Defaulted<double> similarity_threshold,
                                     py::Defaulted<std::uint64_t> window_size,
                                     py::Defaulted<std::uint64_t> stalling_threshold) {
    return make_detector(repetition_threshold.value_or(3), similarity_threshold.value_or(0.65),
                         window_size.value_or(10), stalling_threshold.value_or(2));
}

static py::Owned py_get_stats(const DetectorState& d) {
    const DetectorStats s = get_stats(d);
    py::Owned dict = py::Owned::checked(PyDict_New());
    // A generic lambda, so each field's type picks its own to_py conversion (integer or float). A
    // negative result from PyDict_SetItemString goes to throw_null_result.
    auto put = [&](const char* key, auto value) {
        py::Owned item(py::to_py(value));
        if (PyDict_SetItemString(dict.get(), key, item.get()) < 0) py::throw_null_result();
    };
    put("total_analyzed", s.total_analyzed);
    put("loops_detected", s.loops_detected);
    put("exact_matches", s.exact_matches);
    put("similar_matches", s.similar_matches);
    put("stalling_detected", s.stalling_detected);
    put("consecutive_stalls", s.consecutive_stalls);
    put("detection_rate", s.detection_rate);
    put("history_size", s.history_size);
    put("unique_patterns", s.unique_patterns);
    return dict;
}

static bool analysis_is_loop(const PatternAnalysisRecord& r) { return r.is_loop; }
static std::string_view analysis_loop_type(const PatternAnalysisRecord& r) { return r.loop_type; }
static double analysis_similarity(const PatternAnalysisRecord& r) { return r.similarity_score; }
static std::uint64_t analysis_matching(const PatternAnalysisRecord& r) { return r.matching_patterns; }
static std::string_view analysis_guidance(const PatternAnalysisRecord& r) { return r.guidance; }
static std::string_view analysis_category(const PatternAnalysisRecord& r) { return r.category; }

}  // namespace ombrix::thinking

using namespace ombrix::thinking;

// Each docstring starts with "name(args)\n--\n\n", the CPython convention from which inspect reads
// a callable's signature.
OMBRIX_CLASS(ThinkingDetector, DetectorState,
             "ThinkingDetector(repetition_threshold=3, similarity_threshold=0.65, window_size=10, "
             "stalling_threshold=2)\n--\n\n"
             "Detects thinking that repeats itself or keeps announcing intent without acting.",
             constructor<py_new_detector>("repetition_threshold", "similarity_threshold", "window_size",
                                          "stalling_threshold"),
             method<record_thinking>("record_thinking",
                                     "record_thinking($self, content)\n--\n\n"
                                     "Record a completed thinking block; returns (is_loop, guidance).",
                                     "content"),
             method<reset>("reset", "reset($self)\n--\n\nStart a new task: forget history and repetitions."),
             method<clear_stats>("clear_stats", "clear_stats($self)\n--\n\nZero the statistics, keep the history."),
             method<py_get_stats>("get_stats", "get_stats($self)\n--\n\nThe detector's statistics as a dict."))

OMBRIX_CLASS(PatternAnalysis, PatternAnalysisRecord, "Detection result",
             getter<analysis_is_loop>("is_loop", "Whether a loop was detected."),
             getter<analysis_loop_type>("loop_type", "The kind of loop."),
             getter<analysis_similarity>("similarity_score", "The highest similarity seen."),
             getter<analysis_matching>("matching_patterns", "How many history entries matched."),
             getter<analysis_guidance>("guidance", "Guidance text for the model."),
             getter<analysis_category>("category", "The category of the thinking block."))

OMBRIX_FUNCTION(detect_circular_phrases, detect_circular_phrases,
                "detect_circular_phrases(text)\n--\n\nWhether any circular intent phrase occurs in text.", "text")
OMBRIX_FUNCTION(count_circular_patterns, count_circular_patterns,
                "count_circular_patterns(text)\n--\n\nNumber of circular intent phrases in text.", "text")
OMBRIX_FUNCTION(find_circular_patterns, find_circular_patterns,
                "find_circular_patterns(text)\n--\n\n"
                "(start, end, matched_text) of every circular intent phrase, byte offsets, in text order.",
                "text")
