// Secret scanner: a fixed table of credential patterns, scanning, summaries and masking.
//
// The table is compiled once per process (each pattern, and two RE2::Sets: the plain entries' patterns and
// the split entries' start patterns) and is read-only afterwards, so every function here is safe from any
// thread.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/secrets.hpp"
#include "platform/message.hpp"
#include "platform/regex.hpp"
#include "platform/result.hpp"
#include "platform/scan.hpp"
#include "platform/unicode.hpp"
#include "services/secret_masking.hpp"

namespace ombrix::secrets {

// Split entries. RE2 runs a pattern as one DFA; when new starts of a pattern can begin inside one of its own
// counted repetitions ("gh[pousr]_" inside [A-Za-z0-9_]{36,}, a keyword and quotes inside .{0,20} and a
// 40-character token), the DFA must track every combination of counters, thrashes its cache on texts dense
// with such starts, and slows down a thousandfold (several seconds per megabyte). These entries are
// matched in parts with the same leftmost-first matches in linear time:
//   Anchored  find where a match can start, then match the whole pattern anchored there; a failed try
//             reads at most the counted part, a success jumps past the match.
//   GapToken  keyword, a gap of up to 20 characters none of them a line feed, a token: for each keyword hit
//             the longest gap (the greedy .{0,20}) whose end starts the token, the token matched anchored.
//   RunTail   a start character, a run of at least `min_run` characters of a class, a tail that cannot
//             begin with a run character: the greedy run ends right where a tail begins, so the search
//             is for tails (rare in source text, unlike M and N), and for each tail the leftmost start in
//             the run before it with enough characters after it.
enum class Split : unsigned char { None, Anchored, GapToken, RunTail };

struct Parts {
    Split kind;
    regex::StaticRegex start;  // searched for: a match's start (Anchored), keyword (GapToken), tail (RunTail)
    regex::StaticRegex token{""};    // GapToken: the token after the gap, matched anchored
    std::string_view token_starts{};  // GapToken: the bytes a token can begin with
    bool (*run_start)(char32_t) = nullptr;  // RunTail
    bool (*in_run)(char32_t) = nullptr;     // RunTail
    int min_run = 0;                        // RunTail: characters after the start character
    static constexpr int kMaxGap = 20;

    // A part of every match for the set pass that rules the entry out: the token for GapToken (quoted
    // 40-character tokens are rare, the keyword "aws" is not), else the part searched for.
    const char* filter() const { return kind == Split::GapToken ? token.pattern() : start.pattern(); }
};

constexpr bool discord_start(char32_t c) { return c == 'M' || c == 'N'; }
// [A-Za-z\d] with the Unicode \d of the regex layer
bool discord_run(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return unicode::is_decimal_digit(c);
}

constinit const Parts kAwsSecretParts{Split::GapToken, regex::StaticRegex{R"((?i)aws|amazon)"},
                                      regex::StaticRegex{R"((?i)['"][0-9a-zA-Z/+]{40}['"])"}, "'\""};
constinit const Parts kOpenAiProjectParts{Split::Anchored, regex::StaticRegex{"sk-proj-"}};
constinit const Parts kAnthropicParts{Split::Anchored, regex::StaticRegex{"sk-ant-"}};
constinit const Parts kGoogleParts{Split::Anchored, regex::StaticRegex{"AIza"}};
constinit const Parts kGithubParts{Split::Anchored, regex::StaticRegex{"gh[pousr]_"}};
constinit const Parts kDiscordParts{Split::RunTail, regex::StaticRegex{R"(\.[\w-]{6}\.[\w-]{27})"},
                                    regex::StaticRegex{""}, "", discord_start, discord_run, 23};
constinit const Parts kHerokuParts{
    Split::GapToken, regex::StaticRegex{R"((?i)heroku)"},
    regex::StaticRegex{R"((?i)['"][0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}['"])"}, "'\""};

struct Entry {
    std::string_view name;
    std::string_view severity;
    regex::StaticRegex pattern;  // the whole pattern
    const Parts* parts = nullptr;  // set for a split entry
};

// Vendor prefixes follow each vendor's published key format. Order matters: results list entry by entry.
constinit const std::array<Entry, 20> kTable{{
    {"aws_access_key", "high", regex::StaticRegex{R"((?i)AKIA[0-9A-Z]{16})"}},
    {"aws_secret_key", "critical", regex::StaticRegex{R"((?i)(?:aws|amazon).{0,20}['"][0-9a-zA-Z/+]{40}['"])"},
     &kAwsSecretParts},
    {"openai_api_key", "high", regex::StaticRegex{R"(sk-[a-zA-Z0-9]{20,}T3BlbkFJ[a-zA-Z0-9]{20,})"}},
    {"openai_api_key_v2", "high", regex::StaticRegex{R"(sk-proj-[a-zA-Z0-9_-]{80,})"}, &kOpenAiProjectParts},
    {"anthropic_api_key", "high", regex::StaticRegex{R"(sk-ant-[a-zA-Z0-9_-]{20,})"}, &kAnthropicParts},
    {"google_api_key", "high", regex::StaticRegex{R"(AIza[0-9A-Za-z_-]{35})"}, &kGoogleParts},
    {"github_token", "high", regex::StaticRegex{R"(gh[pousr]_[A-Za-z0-9_]{36,})"}, &kGithubParts},
    {"github_oauth", "high", regex::StaticRegex{R"(gho_[A-Za-z0-9]{36})"}},
    {"slack_token", "high", regex::StaticRegex{R"(xox[baprs]-[0-9]{10,13}-[0-9]{10,13}[a-zA-Z0-9-]*)"}},
    {"slack_webhook", "medium",
     regex::StaticRegex{R"(https://hooks\.slack\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[a-zA-Z0-9]+)"}},
    {"discord_token", "high", regex::StaticRegex{R"([MN][A-Za-z\d]{23,}\.[\w-]{6}\.[\w-]{27})"}, &kDiscordParts},
    {"private_key", "critical", regex::StaticRegex{R"(-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----)"}},
    {"database_url", "critical",
     regex::StaticRegex{R"((?i)(?:postgres|mysql|mongodb|redis)://[^\s'"]+:[^\s'"]+@[^\s'"]+)"}},
    {"generic_api_key", "medium",
     regex::StaticRegex{R"((?i)(?:api[_-]?key|apikey|api[_-]?secret)['":\s=]+['"]?([a-zA-Z0-9_-]{20,})['"]?)"}},
    {"generic_password", "medium",
     regex::StaticRegex{R"((?i)(?:password|passwd|pwd|secret)['":\s=]+['"]?([^\s'"]{8,})['"]?)"}},
    {"jwt_token", "medium", regex::StaticRegex{R"(eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"}},
    {"stripe_key", "high", regex::StaticRegex{R"((?:sk|pk)_(?:live|test)_[a-zA-Z0-9]{24,})"}},
    {"twilio_sid", "medium", regex::StaticRegex{R"(AC[a-f0-9]{32})"}},
    {"sendgrid_key", "high", regex::StaticRegex{R"(SG\.[a-zA-Z0-9_-]{22}\.[a-zA-Z0-9_-]{43})"}},
    {"heroku_api_key", "high",
     regex::StaticRegex{
         R"((?i)heroku.{0,20}['"][0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}['"])"},
     &kHerokuParts},
}};

namespace {

enum class Reason : unsigned char { MaskCharLength, kCount };
constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "expected a string of length 1",
}};

// Entries of one kind (split or not) and one automaton over them: for the plain entries their patterns,
// for the split ones a part every match contains. One pass of each answers which plain entries match and
// which split entries can; those parts have no recurring starts, so cannot thrash. (The access-key entry
// stays plain: its starts do recur inside its 16 characters, but that bounded counter costs little.)
struct EntrySet {
    enum Group { Plain, Split, All };
    explicit EntrySet(Group group) : entries(entries_of(group)), set(patterns(entries)) {}
    std::vector<int> entries;  // table indices, in the set's order
    regex::StaticRegexSet set;

    static std::vector<int> entries_of(Group group) {
        std::vector<int> v;
        for (int i = 0; i < static_cast<int>(kTable.size()); ++i)
            if (group == All || (kTable[static_cast<std::size_t>(i)].parts != nullptr) == (group == Split))
                v.push_back(i);
        return v;
    }
    static std::vector<const char*> patterns(const std::vector<int>& entries) {
        std::vector<const char*> v;
        for (int i : entries) {
            const Entry& e = kTable[static_cast<std::size_t>(i)];
            v.push_back(e.parts ? e.parts->filter() : e.pattern.pattern());
        }
        return v;
    }
};

// has_secrets asks the plain entries first and can stop at their earliest match; the other questions
// need every entry, in one pass.
const EntrySet& plain_set() {
    static const EntrySet set(EntrySet::Plain);
    return set;
}

const EntrySet& split_set() {
    static const EntrySet set(EntrySet::Split);
    return set;
}

const EntrySet& all_set() {
    static const EntrySet set(EntrySet::All);
    return set;
}

// The offset of the character after the one at `at` (< text.size()).
std::size_t after_char(std::string_view text, std::size_t at) {
    return at + unicode::utf8_length(static_cast<unsigned char>(text[at]));
}

// Leftmost-first matches, left to right, non-overlapping: calls fn(start, end), which returns false to stop.
// `attempt(start_hit)` returns the end of the match that begins at the start pattern's hit, or npos.
template <class Attempt, class Fn>
void for_each_start(const re2::RE2& start, std::string_view text, Attempt&& attempt, Fn&& fn) {
    re2::StringPiece hit;
    std::size_t pos = 0;
    while (pos <= text.size() && start.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &hit, 1)) {
        const std::size_t at = static_cast<std::size_t>(hit.data() - text.data());
        const std::size_t end = attempt(hit);
        if (end != std::string_view::npos) {
            if (!fn(at, end)) return;
            pos = end > at ? end : (end >= text.size() ? text.size() + 1 : after_char(text, end));
        } else {
            pos = after_char(text, at);
        }
    }
}

template <class Fn>
void for_each_gap_token_match(const Parts& parts, std::string_view text, Fn&& fn) {
    const re2::RE2& token = *parts.token;
    const char* base = text.data();
    const char* end = base + text.size();
    // Token checks of the last few hundred bytes: keyword hits only move right, and each looks at most
    // 20 characters (80 bytes) ahead, so every position is checked once.
    struct Memo {
        std::size_t at = SIZE_MAX, len = 0;
    };
    std::array<Memo, 256> memo{};
    auto token_len = [&](std::size_t q) {
        Memo& m = memo[q % memo.size()];
        if (m.at != q) {
            re2::StringPiece t;
            m = {q, token.Match(text, q, text.size(), re2::RE2::ANCHOR_START, &t, 1) ? t.size() : 0};
        }
        return m.len;
    };
    auto attempt = [&](re2::StringPiece keyword) {
        std::size_t gap_ends[Parts::kMaxGap + 1];
        int n = 0;
        const char* p = keyword.data() + keyword.size();
        gap_ends[n++] = static_cast<std::size_t>(p - base);
        while (n <= Parts::kMaxGap && p < end && *p != '\n') {
            unicode::decode(p, end);
            gap_ends[n++] = static_cast<std::size_t>(p - base);
        }
        for (int g = n - 1; g >= 0; --g) {
            const std::size_t q = gap_ends[g];
            if (q >= text.size() || parts.token_starts.find(text[q]) == std::string_view::npos) continue;
            if (const std::size_t len = token_len(q)) return q + len;
        }
        return std::string_view::npos;
    };
    for_each_start(*parts.start, text, attempt, fn);
}

template <class Fn>
void for_each_run_tail_match(const Parts& parts, std::string_view text, Fn&& fn) {
    const char* base = text.data();
    const char* end = base + text.size();
    auto char_before = [&](const char* p, const char* floor, const char*& at) {
        at = p - 1;
        while (at > floor && unicode::is_continuation(static_cast<unsigned char>(*at))) --at;
        const char* q = at;
        return unicode::decode(q, end);
    };
    re2::StringPiece tail;
    std::size_t pos = 0;
    while (pos <= text.size() && parts.start->Match(text, pos, text.size(), re2::RE2::UNANCHORED, &tail, 1)) {
        // The run before the tail, not reaching back before pos: matches never overlap.
        const char* floor = base + pos;
        const char* run = tail.data();
        std::size_t chars = 0;
        for (const char* at; run > floor && parts.in_run(char_before(run, floor, at)); run = at) ++chars;
        // The leftmost start with at least min_run characters after it.
        const char* p = run;
        std::size_t found = std::string_view::npos;
        for (std::size_t k = 0; k + parts.min_run < chars; ++k) {
            const char* at = p;
            if (parts.run_start(unicode::decode(p, end))) {
                found = static_cast<std::size_t>(at - base);
                break;
            }
        }
        const std::size_t tail_at = static_cast<std::size_t>(tail.data() - base);
        if (found == std::string_view::npos) {
            pos = tail_at + 1;  // the tail begins with a byte outside every run: matches start after it
            continue;
        }
        if (!fn(found, tail_at + tail.size())) return;
        pos = tail_at + tail.size();
    }
}

template <class Fn>
void for_each_anchored_match(const Entry& e, std::string_view text, Fn&& fn) {
    const re2::RE2& whole = *e.pattern;
    auto attempt = [&](re2::StringPiece hit) {
        re2::StringPiece m;
        const std::size_t at = static_cast<std::size_t>(hit.data() - text.data());
        return whole.Match(text, at, text.size(), re2::RE2::ANCHOR_START, &m, 1) ? at + m.size()
                                                                                  : std::string_view::npos;
    };
    for_each_start(*e.parts->start, text, attempt, fn);
}

// Non-overlapping leftmost-first matches of one entry, left to right; fn(start, end) returns false to stop.
template <class Fn>
void for_each_match(const Entry& e, std::string_view text, Fn&& fn) {
    switch (e.parts ? e.parts->kind : Split::None) {
        case Split::Anchored: return for_each_anchored_match(e, text, fn);
        case Split::GapToken: return for_each_gap_token_match(*e.parts, text, fn);
        case Split::RunTail: return for_each_run_tail_match(*e.parts, text, fn);
        case Split::None: break;
    }
    scan::for_each_match(*e.pattern, text, [&](const re2::StringPiece* match) {
        const std::size_t start = static_cast<std::size_t>(match[0].data() - text.data());
        return fn(start, start + match[0].size());
    });
}

bool entry_matches(const Entry& e, std::string_view text) {
    if (!e.parts) return re2::RE2::PartialMatch(text, *e.pattern);
    bool any = false;
    for_each_match(e, text, [&](std::size_t, std::size_t) { return !(any = true); });
    return any;
}

// Entries that match somewhere in text, in table order: one pass of the automaton, then the split entries
// that can match are tried. Should RE2's DFA give up on its memory budget, every entry answers on its own
// instead (RE2 then runs its NFA).
std::vector<int> matching_entries(std::string_view text) {
    std::vector<int> which;
    std::vector<int> hits;
    const bool passed = all_set().set.match(text, &hits).has_value();
    if (passed) {
        for (int h : hits) which.push_back(all_set().entries[static_cast<std::size_t>(h)]);
    } else {
        which = all_set().entries;
    }
    std::erase_if(which, [&](int i) {
        const Entry& e = kTable[static_cast<std::size_t>(i)];
        return (e.parts || !passed) && !entry_matches(e, text);
    });
    std::sort(which.begin(), which.end());
    return which;
}

// Offsets of line starts: 0 and the offset after every line feed.
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> starts{0};
    const char* base = text.data();
    const char* end = base + text.size();
    for (const char* p = base; p < end;) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!nl) break;
        p = static_cast<const char*>(nl) + 1;
        starts.push_back(static_cast<std::size_t>(p - base));
    }
    return starts;
}

}  // namespace

std::vector<SecretMatch> scan(std::string_view text) {
    std::vector<SecretMatch> out;
    const std::vector<int> which = matching_entries(text);
    if (which.empty()) return out;
    const std::vector<std::size_t> starts = line_starts(text);
    for (int i : which) {
        const Entry& e = kTable[static_cast<std::size_t>(i)];
        for_each_match(e, text, [&](std::size_t start, std::size_t end) {
            const auto line = std::upper_bound(starts.begin(), starts.end(), start) - starts.begin();
            out.push_back({e.name, e.severity, std::string(text.substr(start, end - start)), start, end,
                           static_cast<uint64_t>(line)});
            return true;
        });
    }
    return out;
}

bool has_secrets(std::string_view text) {
    const std::optional<bool> plain = plain_set().set.match(text, nullptr);
    if (plain && *plain) return true;
    std::vector<int> candidates;
    if (!plain) candidates = plain_set().entries;
    std::vector<int> hits;
    if (split_set().set.match(text, &hits)) {
        for (int h : hits) candidates.push_back(split_set().entries[static_cast<std::size_t>(h)]);
    } else {
        candidates.insert(candidates.end(), split_set().entries.begin(), split_set().entries.end());
    }
    for (int i : candidates)
        if (entry_matches(kTable[static_cast<std::size_t>(i)], text)) return true;
    return false;
}

std::vector<std::string_view> secret_types(std::string_view text) {
    std::vector<std::string_view> names;
    for (int i : matching_entries(text)) names.push_back(kTable[static_cast<std::size_t>(i)].name);
    return names;
}

std::vector<std::string_view> pattern_names() {
    std::vector<std::string_view> names;
    for (const Entry& e : kTable) names.push_back(e.name);
    return names;
}

Summary summarize(std::string_view text) {
    Summary s;
    auto bump = [](auto& counts, std::string_view key) {
        for (auto& [k, n] : counts)
            if (k == key) {
                ++n;
                return;
            }
        counts.emplace_back(key, 1);
    };
    for (const SecretMatch& m : scan(text)) {
        ++s.total;
        bump(s.by_type, m.secret_type);
        bump(s.by_severity, m.severity);
    }
    return s;
}

// Every match, entry by entry, replaces all non-overlapping occurrences of its text in the running result.
std::string mask(std::string_view text, std::string_view mask_char, uint64_t visible) {
    std::vector<MatchedSpan> matches;
    for (int i : matching_entries(text)) {
        for_each_match(kTable[static_cast<std::size_t>(i)], text, [&](std::size_t s, std::size_t e) {
            matches.push_back({s, e});
            return true;
        });
    }
    return replace_matches_masked(text, matches, mask_char, visible);
}

Result<std::string> mask_secrets(std::string_view text, std::string_view mask_char, uint64_t visible) {
    if (unicode::count_chars(mask_char) != 1) return value_error(kReasonText.format(Reason::MaskCharLength));
    return mask(text, mask_char, visible);
}

}  // namespace ombrix::secrets
