// Multi-pattern literal matching: a reusable compiled matcher and one-off functions backed by a
// process-wide cache of compiled automata.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "services/pattern_match.hpp"
#include "platform/aho_corasick.hpp"
#include "platform/message.hpp"
#include "platform/result.hpp"

namespace ombrix::pattern_match {

namespace {

// kCount is not a reason but the size of kReasonText, so a new reason goes before it, with its
// text at the same position in the table.
enum class Reason : unsigned char { BuildFailed, WeightCount, ReplacementCount, kCount };

// The texts follow Reason's declaration order, and format fills the {} places in argument order:
// ReplacementCount with {3, 2} gives "Expected 3 replacements, got 2".
constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "failed to build pattern automaton",
    "Number of patterns ({}) must match number of weights ({})",
    "Expected {} replacements, got {}",
}};

}  // namespace

// ---- searching -------------------------------------------------------------------------------------------

static std::vector<MatchRecord> collect_matches(const ac::Automaton& a, std::string_view text) {
    std::vector<MatchRecord> out;
    a.for_each_match(text, [&](const ac::Match& m) {
        // The matched bytes are copied, so a record outlives the caller's text. Offsets are bytes
        // with an exclusive end: start 4 and end 7 copy three bytes.
        out.push_back(MatchRecord{m.pattern, std::string(text.substr(m.start, m.end - m.start)), m.start, m.end});
    });
    return out;
}

static std::uint64_t count_matches(const ac::Automaton& a, std::string_view text) {
    std::uint64_t n = 0;
    // Counts every match that for_each_match reports, so the count depends on the match kind the
    // automaton was built with.
    a.for_each_match(text, [&](const ac::Match&) { ++n; });
    return n;
}

// Distinct pattern indices in order of their first match.
static std::vector<std::uint64_t> distinct_indices(const ac::Automaton& a, std::string_view text) {
    std::vector<std::uint64_t> out;
    // Indexed by m.pattern, so every reported index must be below pattern_count(). Matches of
    // patterns 2, 0, 2 give [2, 0].
    std::vector<bool> seen(a.pattern_count(), false);
    a.for_each_match(text, [&](const ac::Match& m) {
        if (!seen[m.pattern]) {
            seen[m.pattern] = true;
            out.push_back(m.pattern);
        }
    });
    return out;
}

// ReplacementFor maps a pattern index to text that out.append accepts.
template <class ReplacementFor>
static std::string replace_matches(const ac::Automaton& a, std::string_view text, ReplacementFor&& replacement) {
    std::string out;
    // Only a first guess: replacements longer than their matches make the string grow.
    out.reserve(text.size());
    std::size_t copied = 0;
    a.for_each_match(text, [&](const ac::Match& m) {
        // Copies the gap since the previous match's end. This relies on each match starting at or
        // after copied. For "abXcd" with a match [2, 3), this appends "ab" and the replacement,
        // then sets copied to 3.
        out.append(text.substr(copied, m.start - copied));
        out.append(replacement(m.pattern));
        copied = m.end;
    });
    // Copies the tail after the last match, or the whole text when nothing matched.
    out.append(text.substr(copied));
    return out;
}

// ---- the matcher -----------------------------------------------------------------------------------------

Result<MatcherRecord> make_matcher(std::vector<std::string> patterns, bool case_insensitive) {
    // The span views patterns, which are moved into the record only after the build has finished
    // with them.
    auto built = ac::Automaton::build(std::span<const std::string>(patterns),
                                      {ac::MatchKind::LeftmostLongest, case_insensitive});
    if (!built) return built.error();
    // A shared const automaton lets copies of the record use one compiled automaton.
    return MatcherRecord{std::move(patterns), std::make_shared<const ac::Automaton>(std::move(built).value()),
                         case_insensitive};
}

std::vector<MatchRecord> matcher_find_all(const MatcherRecord& m, std::string_view text) {
    return collect_matches(*m.automaton, text);
}

bool matcher_contains_any(const MatcherRecord& m, std::string_view text) { return m.automaton->is_match(text); }

std::uint64_t matcher_count_matches(const MatcherRecord& m, std::string_view text) {
    return count_matches(*m.automaton, text);
}

std::vector<std::uint64_t> matcher_matched_patterns(const MatcherRecord& m, std::string_view text) {
    return distinct_indices(*m.automaton, text);
}

std::vector<std::string> matcher_matched_pattern_strings(const MatcherRecord& m, std::string_view text) {
    std::vector<std::string> out;
    // Maps the indices back to the stored strings, keeping the order of first match.
    for (std::uint64_t i : distinct_indices(*m.automaton, text)) out.push_back(m.patterns[i]);
    return out;
}

std::unordered_map<std::uint64_t, std::uint64_t> matcher_count_by_pattern(const MatcherRecord& m,
                                                                          std::string_view text) {
    std::unordered_map<std::uint64_t, std::uint64_t> counts;
    // operator[] starts a pattern at zero on its first match, so only patterns that matched become
    // keys.
    m.automaton->for_each_match(text, [&](const ac::Match& x) { ++counts[x.pattern]; });
    return counts;
}

std::optional<std::string> matcher_get_pattern(const MatcherRecord& m, std::uint64_t idx) {
    // An index out of range gives nullopt instead of reading past the vector.
    if (idx >= m.patterns.size()) return std::nullopt;
    return m.patterns[idx];
}

std::string matcher_replace_all(const MatcherRecord& m, std::string_view text, std::string_view replacement) {
    // Every pattern gets the same replacement, so the index is ignored.
    return replace_matches(*m.automaton, text, [&](std::uint32_t) { return replacement; });
}

Result<std::string> matcher_replace_all_with(const MatcherRecord& m, std::string_view text,
                                             const std::vector<std::string>& replacements) {
    // Checked before any replacing, so replacements[i] is in range for every pattern index i.
    if (replacements.size() != m.patterns.size())
        return value_error(kReasonText.format(Reason::ReplacementCount, {m.patterns.size(), replacements.size()}));
    // Views into replacements, which outlives this call.
    return replace_matches(*m.automaton, text,
                           [&](std::uint32_t i) { return std::string_view(replacements[i]); });
}

// ---- the process-wide automaton cache -----------------------------------------------------------------

namespace {

// Once 512 entries are held, new automata are still built and returned but no longer stored, and
// nothing is evicted.
constexpr std::size_t kCacheCapacity = 512;

struct AutomatonCache {
    std::mutex lock;
    std::unordered_map<std::string, AutomatonPtr> map;
};

AutomatonCache& cache() {
    // Never deleted, so the cache stays usable by calls made while static objects are destroyed at
    // exit.
    static AutomatonCache* c = new AutomatonCache();  // lives until the process ends
    return *c;
}

// Each pattern is written with its length in front, so that no two distinct pattern lists share a key
// (joining with a separator would confuse ["a\0b"] with ["a", "b"]).
std::string cache_key(std::span<const std::string_view> patterns, bool case_insensitive, bool leftmost) {
    // Only a capacity hint: two flag bytes, then each pattern's bytes and room for its length
    // prefix.
    std::size_t size = 2;
    for (std::string_view p : patterns) size += p.size() + 9;
    std::string key;
    key.reserve(size);
    key.push_back(case_insensitive ? '1' : '0');
    key.push_back(leftmost ? '1' : '0');
    for (std::string_view p : patterns) {
        std::uint64_t n = p.size();
        do {
            // Seven bits per byte, low bits first, with the high bit set while more follow. Length
            // 300 gives 0xAC, 0x02.
            key.push_back(static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
            n >>= 7;
        } while (n != 0);
        key.append(p);
    }
    return key;
}

}  // namespace

// The compiled automaton for these patterns and flags, or null when none can be built. The lock is held
// only to look up and to insert, never while building.
AutomatonPtr cached_automaton(std::span<const std::string_view> patterns, bool case_insensitive, bool leftmost) {
    // Built before locking, so the lock covers only the map operations.
    std::string key = cache_key(patterns, case_insensitive, leftmost);
    AutomatonCache& c = cache();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto it = c.map.find(key);
        // Hands out another shared owner, so the automaton stays alive for the caller.
        if (it != c.map.end()) return it->second;
    }
    // Threads that miss on the same key may each build. The later insert replaces the earlier one,
    // and both automata stay valid for their callers.
    auto built = ac::Automaton::build(
        patterns, {leftmost ? ac::MatchKind::LeftmostLongest : ac::MatchKind::Standard, case_insensitive});
    // Failures are not cached, so the same failing pattern list is rebuilt on every call.
    if (!built) return nullptr;
    auto automaton = std::make_shared<const ac::Automaton>(std::move(built).value());
    {
        std::lock_guard<std::mutex> guard(c.lock);
        // insert_or_assign covers a key that another thread inserted after the first lookup.
        if (c.map.size() < kCacheCapacity) c.map.insert_or_assign(std::move(key), automaton);
    }
    return automaton;
}

// ---- module functions ------------------------------------------------------------------------------------

std::vector<MatchRecord> find_all_patterns(std::string_view text, std::span<const std::string_view> patterns,
                                           bool case_insensitive) {
    AutomatonPtr a = cached_automaton(patterns, case_insensitive, true);
    // Leftmost-longest, like the matcher. Empty when the automaton cannot be built.
    return a ? collect_matches(*a, text) : std::vector<MatchRecord>{};
}

bool contains_any_pattern(std::string_view text, std::span<const std::string_view> patterns, bool case_insensitive) {
    AutomatonPtr a = cached_automaton(patterns, case_insensitive, false);
    return a && a->is_match(text);
}

std::vector<bool> batch_contains_any(std::span<const std::string_view> texts,
                                     std::span<const std::string_view> patterns, bool case_insensitive) {
    // Starts all false, which is also the answer when no automaton can be built.
    std::vector<bool> out(texts.size(), false);
    AutomatonPtr a = cached_automaton(patterns, case_insensitive, false);
    if (!a) return out;
    // One cache lookup serves every text.
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = a->is_match(texts[i]);
    return out;
}

std::uint64_t count_pattern_matches(std::string_view text, std::span<const std::string_view> patterns,
                                    bool case_insensitive) {
    AutomatonPtr a = cached_automaton(patterns, case_insensitive, false);
    return a ? count_matches(*a, text) : 0;
}

std::vector<std::uint64_t> get_matched_pattern_indices(std::string_view text,
                                                       std::span<const std::string_view> patterns,
                                                       bool case_insensitive) {
    AutomatonPtr a = cached_automaton(patterns, case_insensitive, false);
    return a ? distinct_indices(*a, text) : std::vector<std::uint64_t>{};
}

Result<double> weighted_pattern_score(std::string_view text, std::span<const std::string_view> patterns,
                                      std::span<const double> weights, bool case_insensitive) {
    // Checked before building, so weights[i] is in range for every index the automaton reports.
    if (weights.size() != patterns.size()) return value_error(kReasonText.format(Reason::WeightCount, {patterns.size(), weights.size()}));
    AutomatonPtr a = cached_automaton(patterns, case_insensitive, true);
    // Unlike the other one-shot functions, a failed build is reported here instead of giving an
    // empty result.
    if (!a) return value_error(kReasonText.format(Reason::BuildFailed));
    double score = 0.0;
    // Each pattern counts once, however often it matches. With weights {0.5, 2.0}, pattern 0
    // matching three times and pattern 1 never scores 0.5.
    for (std::uint64_t i : distinct_indices(*a, text)) score += weights[i];
    return score;
}

}  // namespace ombrix::pattern_match
