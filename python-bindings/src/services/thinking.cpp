// Detecting thinking that loops (exact repetition, near-identical word sets) or stalls (announcing intent
// without acting), and scanning text for circular intent phrases.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>


#include "platform/aho_corasick.hpp"
#include "platform/hash.hpp"
#include "platform/message.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/unicode.hpp"
#include "services/thinking.hpp"

namespace ombrix::thinking {

namespace ac = ombrix::aho_corasick;

namespace {

// Matched after lowercasing, but extract_words already drops every word of three bytes or fewer,
// so only the longer entries here ("will", "would", "there", "through", ...) remove anything.
constexpr std::string_view kStopWords[] = {
    "let", "me", "i", "the", "a", "an", "to", "and", "of", "in", "for", "is", "it", "this", "that",
    "with", "be", "on", "as", "at", "by", "from", "or", "but", "not", "are", "was", "were", "been",
    "being", "have", "has", "had", "do", "does", "did", "will", "would", "could", "should", "may",
    "might", "must", "shall", "can", "need", "now", "just", "also", "very", "well", "here", "there",
    "when", "where", "what", "which", "who", "how", "why", "all", "each", "every", "both", "few",
    "more", "most", "other", "some", "such", "no", "nor", "only", "own", "same", "so", "than", "too",
    "about", "into", "through", "during", "before", "after", "above", "below", "between",
};

// Fed to the automaton built in circular_phrases(); a pattern's spelling is what
// find_circular_patterns reports back.
constexpr std::string_view kCircularPhrases[] = {
    "let me read", "let me check", "let me look at", "let me examine", "let me see", "i need to read",
    "i need to check", "i need to look at", "i need to examine", "i need to see", "first let me",
    "now let me", "let me first", "let me start by", "i'll need to", "i will need to", "i'll have to",
    "i will have to", "let me actually use", "let me use the", "i'll actually read", "i'll read",
    "i will read", "i need to read", "now i'll", "now i will", "i should read", "i should examine",
    "i should check", "i should look", "let me continue", "let me proceed",
};

// Compared against the start of the first sentence only, as a plain prefix, so "now" also matches
// a sentence that begins "nowhere".
constexpr std::string_view kStallingPrefixes[] = {"let me", "i'll", "i will", "i need to", "i should", "now", "first"};

enum class Category : std::uint8_t { FileRead, Search, Analysis, Implementation, General };
enum class LoopType : std::uint8_t { ExactRepetition, SemanticSimilarity, Stalling };

// The guidance texts: a headline for the kind of loop, then advice for the category of thought, each run of
// advice in Category order.
enum class Reason : unsigned char {
    StallingHeadline,
    SemanticHeadline,
    ExactHeadline,
    StallingAdvice,  // + Category
    LoopAdvice = StallingAdvice + 5,  // + Category
    kCount = LoopAdvice + 5
};

// Entries must stay in Reason order: three headlines, then five stalling advices, then five loop
// advices, thirteen in all to match kCount.
constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "STALLING DETECTED: You've stated your intent {} times without taking action. ",
    "LOOP DETECTED (semantic, {}% similar): You've repeated this thought pattern {} times. ",
    "LOOP DETECTED (exact_repetition): You've repeated this thought pattern {} times. ",
    "STOP saying 'let me read' - EXECUTE the read tool NOW. If you've already read the file, use that content.",
    "STOP saying 'let me search' - EXECUTE the search tool NOW. State your query and run the search.",
    "STOP saying 'let me analyze' - provide your analysis NOW. Use the information you have.",
    "STOP planning - EXECUTE the edit/write tool NOW. Write the code based on what you know.",
    "STOP stating intent - TAKE ACTION NOW. Execute a tool or provide your response.",
    "You've already read this file. Use the content you have. If you need specific information, state what "
    "you're looking for.",
    "You've already searched for this. Either use the results you have or try a different search query.",
    "You've analyzed this enough. Proceed with your current understanding and take action.",
    "Stop planning and start implementing. Write the code now based on what you know.",
    "Take a different approach or proceed with action. Repeated thinking without progress is unproductive.",
}};

// The Category value is used as an offset into the advice run, e.g. Stalling with Search gives 3 +
// 1 = 4, the "let me search" text; LoopAdvice with General gives 8 + 4 = 12, the last entry.
constexpr Reason advice(LoopType type, Category category) noexcept {
    const Reason first = type == LoopType::Stalling ? Reason::StallingAdvice : Reason::LoopAdvice;
    return static_cast<Reason>(static_cast<unsigned char>(first) + static_cast<unsigned char>(category));
}

// Built once on first call; the views point into the constexpr literals, so they never dangle.
const std::unordered_set<std::string_view>& stop_words() {
    static const std::unordered_set<std::string_view> set(std::begin(kStopWords), std::end(kStopWords));
    return set;
}

// Built once on first call and then shared read-only by the three circular-phrase functions below.
const ac::Automaton& circular_phrases() {
    static const ac::Automaton a =
        ac::Automaton::build(kCircularPhrases, {ac::MatchKind::Standard, true}).value();
    return a;
}

}  // namespace

// ---- text helpers ------------------------------------------------------------------------------------------

// Whitespace runs become one space; leading and trailing whitespace goes.
static std::string normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    unicode::append_collapsing_white_space(text, out, pending_space);
    return out;
}

// Uses the process-wide seed, so equal words hash equally in every WordSet and common_with can
// compare stored hashes directly.
std::uint64_t WordSet::hash(std::string_view word) noexcept {
    return platform::seeded_text_hash(word);
}

// Splits on every non-alphanumeric character, lowercases each piece, and keeps distinct pieces
// longer than three bytes that are not stop words; e.g. "Let me READ config.json" yields {read,
// config, json}.
static WordSet extract_words(std::string_view text) {
    WordSet words;
    const auto& stops = stop_words();
    std::string lower;
    auto take = [&](const char* from, const char* to) {
        if (from == to) return;
        lower.clear();
        unicode::to_lower(std::string_view(from, static_cast<std::size_t>(to - from)), lower);
        // The length test is on the lowercased bytes, so a three-byte word is dropped even if it
        // is not a stop word.
        if (lower.size() > 3 && !stops.contains(lower)) words.insert(lower);
    };
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* word = p;
    while (p < end) {
        const char* const start = p;
        // start still points at the character just decoded, so a word ends before its separator
        // and the next word begins just after it.
        if (!unicode::is_alphanumeric(unicode::decode(p, end))) {
            take(word, start);
            word = p;
        }
    }
    // Flushes a word that runs to the end of the text with no trailing separator.
    take(word, end);
    return words;
}

// The first matching group wins, and needles match anywhere, so "find the file" is FileRead and
// "thread" counts as containing "read".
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

// Only the first line, cut at its first '.', is examined, e.g. "Let me read it.\nDone" becomes
// "let me read it", which starts with "let me".
static bool is_stalling(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    // A CR is removed only when a newline was found, which keeps a CRLF ending out of the
    // sentence.
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    const std::string sentence = unicode::to_lower(unicode::trim_white_space(line.substr(0, line.find('.'))));
    // A blank or dot-first first line never counts as stalling.
    if (sentence.empty()) return false;
    for (std::string_view prefix : kStallingPrefixes)
        if (std::string_view(sentence).starts_with(prefix)) return true;
    return false;
}

// Builds a headline with the count (and, for semantic loops, the rounded percentage), then appends
// the advice for the type and category.
static std::string guidance(LoopType type, Category category, std::uint64_t count, double similarity) {
    std::string out;
    switch (type) {
        case LoopType::Stalling: out = kReasonText.format(Reason::StallingHeadline, {count}); break;
        case LoopType::SemanticSimilarity: {
            char percent[400];
            // Rounded to a whole percent, e.g. 0.714 gives "71".
            std::snprintf(percent, sizeof percent, "%.0f", similarity * 100.0);
            out = kReasonText.format(Reason::SemanticHeadline, {percent, count});
            break;
        }
        case LoopType::ExactRepetition: out = kReasonText.format(Reason::ExactHeadline, {count}); break;
    }
    out += kReasonText[advice(type, category)];
    return out;
}

// Jaccard index: shared words over the union, e.g. 4 and 5 words sharing 3 give 3 / (4 + 5 - 3) =
// 0.5; an empty set scores 0 against anything.
static double jaccard(const WordSet& a, const WordSet& b) {
    if (a.empty() || b.empty()) return 0.0;
    // Probing from the smaller set keeps the work proportional to the smaller size.
    const WordSet& small = a.size() <= b.size() ? a : b;
    const WordSet& large = a.size() <= b.size() ? b : a;
    const std::size_t common = small.common_with(large);
    return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

// ---- the detector ------------------------------------------------------------------------------------------

DetectorState make_detector(std::uint64_t repetition_threshold, double similarity_threshold,
                            std::uint64_t window_size, std::uint64_t stalling_threshold) {
    DetectorState d;
    d.repetition_threshold = repetition_threshold;
    d.similarity_threshold = similarity_threshold;
    d.window_size = window_size;
    d.stalling_threshold = stalling_threshold;
    return d;
}

// Keeps the newest window_size word sets, dropping the oldest; a window of 0 still keeps one.
static void remember(DetectorState& d, WordSetPtr words) {
    const std::uint64_t capacity = d.window_size == 0 ? 1 : d.window_size;
    if (d.history.size() >= capacity) d.history.pop_front();
    d.history.push_back(std::move(words));
}

// The checks run in a fixed order (stalling, then exact, then similarity), and the first to fire
// returns. Whichever returns, the block's words still enter the history.
std::pair<bool, std::string> record_thinking(DetectorState& d, std::string_view content) {
    ++d.total_analyzed;
    const std::string normalized = normalize(content);
    // Texts that differ only in whitespace share this hash, so they count as the same exact
    // repetition and share one cached word set.
    const std::uint64_t hash = hash::xxh3_64(normalized);

    WordSetPtr words = d.word_sets.get(hash);
    if (!words) {
        // The raw content is split; whitespace never forms part of a word, so this equals
        // splitting the normalized text.
        words = std::make_shared<const WordSet>(extract_words(content));
        d.word_sets.put(hash, words);
    }
    const Category category = categorize(content);

    if (is_stalling(content)) {
        ++d.consecutive_stalls;
        // With the default threshold of 2, the second stalling block in a row fires, and every
        // further one keeps firing until a non-stalling block resets the run.
        if (d.consecutive_stalls >= d.stalling_threshold) {
            ++d.loops_detected;
            ++d.stalling_detected;
            remember(d, std::move(words));
            return {true, guidance(LoopType::Stalling, category, d.consecutive_stalls, 0.0)};
        }
    } else {
        d.consecutive_stalls = 0;
    }

    // Reached only when the stalling check did not return, so a block reported as stalling is not
    // counted here.
    const std::uint64_t seen = ++d.occurrences[hash];
    // With the default threshold 3, the third block with the same normalized text fires; so does
    // every later one, since the count is never lowered except by reset.
    if (seen >= d.repetition_threshold) {
        ++d.loops_detected;
        ++d.exact_matches;
        remember(d, std::move(words));
        return {true, guidance(LoopType::ExactRepetition, category, seen, 0.0)};
    }

    std::uint64_t similar = 0;
    double best = 0.0;
    // The history holds only earlier blocks here; the current set is added after the scan, so it
    // is never compared with itself.
    for (const WordSetPtr& past : d.history) {
        const double j = jaccard(*words, *past);
        if (j >= d.similarity_threshold) ++similar;
        if (j > best) best = j;
    }
    remember(d, std::move(words));
    // Counts earlier similar blocks, so with threshold 3, two past blocks at 0.65 or more fire,
    // and the reported count 3 includes the current one.
    if (d.repetition_threshold != 0 && similar >= d.repetition_threshold - 1) {
        ++d.loops_detected;
        ++d.similar_matches;
        return {true, guidance(LoopType::SemanticSimilarity, category, similar + 1, best)};
    }
    return {false, std::string()};
}

// Thresholds, statistics and the word-set cache are kept.
void reset(DetectorState& d) {
    d.history.clear();
    d.occurrences.clear();
    d.consecutive_stalls = 0;
}

// consecutive_stalls and the history are kept, so a stall streak in progress still continues.
void clear_stats(DetectorState& d) {
    d.total_analyzed = d.loops_detected = d.exact_matches = d.similar_matches = d.stalling_detected = 0;
}

// unique_patterns is the number of distinct normalized hashes that reached the exact-repetition
// count; detection_rate is 0 before anything is analyzed.
DetectorStats get_stats(const DetectorState& d) {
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
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> out;
    circular_phrases().for_each_match(text, [&](const ac::Match& m) {
        // Offsets are byte offsets into text, and the copied text is the input's own spelling of
        // the match.
        out.emplace_back(m.start, m.end, std::string(text.substr(m.start, m.end - m.start)));
    });
    return out;
}

std::uint64_t count_circular_patterns(std::string_view text) {
    std::uint64_t n = 0;
    // Counts the same matches that find_circular_patterns lists, without copying any text.
    circular_phrases().for_each_match(text, [&](const ac::Match&) { ++n; });
    return n;
}

bool detect_circular_phrases(std::string_view text) { return circular_phrases().is_match(text); }

}  // namespace ombrix::thinking
