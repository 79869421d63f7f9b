// Secret scanner: a fixed table of credential patterns, scanning, summaries and masking.
//
// The table is compiled once per process (each pattern, and two RE2::Sets: the plain entries' patterns and
// the split entries' start patterns) and is read-only afterwards, so every function here is safe from any
// thread.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "secrets.hpp"
#include "platform/regex.hpp"
#include "platform/result.hpp"
#include "platform/unicode.hpp"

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

struct Messages {
    static constexpr const char* kMaskCharLength = "expected a string of length 1";
};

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

std::size_t next_char(std::string_view text, std::size_t at) {
    const char* p = text.data() + at;
    unicode::decode(p, text.data() + text.size());
    return static_cast<std::size_t>(p - text.data());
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
            pos = end > at ? end : (end >= text.size() ? text.size() + 1 : next_char(text, end));
        } else {
            pos = next_char(text, at);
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
        while (at > floor && (static_cast<unsigned char>(*at) & 0xC0) == 0x80) --at;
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
    const re2::RE2& re = *e.pattern;
    re2::StringPiece m;
    std::size_t pos = 0;
    while (pos <= text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
        const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
        const std::size_t end = start + m.size();
        if (!fn(start, end)) return;
        pos = end > start ? end : (end >= text.size() ? text.size() + 1 : next_char(text, end));
    }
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

namespace {

// The byte range of a match that the mask hides: all of it when it is at most 2v bytes long, else all but
// the first and last v bytes. A cut that would split a multi-byte character moves outward into the hidden
// part, so the visible ends stay whole characters and never reveal more than v bytes each.
std::pair<std::size_t, std::size_t> hidden_range(std::string_view m, uint64_t visible) {
    const std::size_t len = m.size();
    if (len == 0 || visible > (len - 1) / 2) return {0, len};
    auto cont = [&](std::size_t i) { return (static_cast<unsigned char>(m[i]) & 0xC0) == 0x80; };
    std::size_t a = static_cast<std::size_t>(visible);
    std::size_t b = len - static_cast<std::size_t>(visible);
    while (a > 0 && cont(a)) --a;
    while (b < len && cont(b)) ++b;
    return {a, b};
}

std::string masked_form(std::string_view m, std::string_view mask_char, uint64_t visible) {
    const auto [a, b] = hidden_range(m, visible);
    std::string out(m.substr(0, a));
    for (std::size_t i = a; i < b; ++i) out += mask_char;
    out += m.substr(b);
    return out;
}

const char* find_bytes(std::string_view hay, std::size_t from, std::string_view needle) {
    if (from > hay.size()) return nullptr;
    return static_cast<const char*>(
        ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size()));
}

// Plain left-to-right replacement of every non-overlapping occurrence (linear: glibc's two-way memmem).
void replace_all(std::string& s, std::string_view needle, std::string_view with) {
    std::string out;
    std::size_t from = 0;
    bool any = false;
    while (const char* hit = find_bytes(s, from, needle)) {
        const std::size_t at = static_cast<std::size_t>(hit - s.data());
        out.append(s, from, at - from);
        out += with;
        from = at + needle.size();
        any = true;
    }
    if (!any) return;
    out.append(s, from, std::string::npos);
    s = std::move(out);
}

// Polynomial hashes modulo 2^61-1 with a per-process random base, over prefixes of the text, so that the
// hash of any window costs O(1) once the base's power for the window length is known.
class PrefixHash {
public:
    explicit PrefixHash(std::string_view text) : h_(text.size() + 1) {
        const uint64_t b = base();
        for (std::size_t i = 0; i < text.size(); ++i)
            h_[i + 1] = add(mul(h_[i], b), static_cast<unsigned char>(text[i]) + 1u);
    }
    // power = power_of(len)
    uint64_t window(std::size_t pos, std::size_t len, uint64_t power) const {
        return sub(h_[pos + len], mul(h_[pos], power));
    }
    static uint64_t power_of(std::size_t len) {
        uint64_t r = 1, b = base();
        for (; len; len >>= 1, b = mul(b, b))
            if (len & 1) r = mul(r, b);
        return r;
    }
    static uint64_t of(std::string_view s) {
        uint64_t h = 0;
        for (unsigned char c : s) h = add(mul(h, base()), c + 1u);
        return h;
    }

private:
    static constexpr uint64_t kMod = (uint64_t{1} << 61) - 1;
    static uint64_t base() {
        static const uint64_t b = [] {
            std::random_device rd;
            const uint64_t r = (uint64_t{rd()} << 32) ^ rd();
            return 256 + r % (kMod - 512);
        }();
        return b;
    }
    static uint64_t mul(uint64_t a, uint64_t b) {
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        const uint64_t r = static_cast<uint64_t>(p & kMod) + static_cast<uint64_t>(p >> 61);
        return r >= kMod ? r - kMod : r;
    }
    static uint64_t add(uint64_t a, uint64_t b) {
        const uint64_t r = a + b;
        return r >= kMod ? r - kMod : r;
    }
    static uint64_t sub(uint64_t a, uint64_t b) { return a >= b ? a - b : a + kMod - b; }
    std::vector<uint64_t> h_;
};

// Start offsets of every occurrence (overlapping ones included) of each distinct matched text in the
// original text, ascending. Few distinct texts: one linear memmem pass each. Many: one pass over the text
// that looks up each position's eight bytes among the texts' anchor pieces, then compares window hashes, so
// a text packed with thousands of distinct secrets stays near-linear.
std::vector<std::vector<std::size_t>> occurrences(std::string_view text,
                                                  const std::vector<std::string_view>& distinct) {
    std::vector<std::vector<std::size_t>> occ(distinct.size());
    constexpr std::size_t kGram = 8, kFewTexts = 32;
    const bool all_long = std::all_of(distinct.begin(), distinct.end(),
                                      [](std::string_view m) { return m.size() >= kGram; });
    if (distinct.size() <= kFewTexts || !all_long) {
        for (std::size_t id = 0; id < distinct.size(); ++id) {
            std::size_t from = 0;
            while (const char* hit = find_bytes(text, from, distinct[id])) {
                const std::size_t at = static_cast<std::size_t>(hit - text.data());
                occ[id].push_back(at);
                from = at + 1;
            }
        }
        return occ;
    }
    auto gram_at = [](const char* p) {
        uint64_t g;
        std::memcpy(&g, p, kGram);
        return g;
    };
    auto for_each_offset = [](std::size_t len, auto&& f) {
        for (std::size_t o = 0; o + kGram <= len; o += kGram) f(o);
        if (len % kGram) f(len - kGram);
    };
    // Each text is looked for through one eight-byte piece of it, the piece the fewest texts share: many
    // matches start with the same keyword, and one piece for all of them would make every position where
    // the keyword stands try every length.
    std::unordered_map<uint64_t, uint32_t> shared;
    shared.reserve(distinct.size() * 4);
    for (std::string_view m : distinct) {
        std::vector<uint64_t> grams;
        for_each_offset(m.size(), [&](std::size_t o) { grams.push_back(gram_at(m.data() + o)); });
        std::sort(grams.begin(), grams.end());
        grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
        for (uint64_t g : grams) ++shared[g];
    }
    struct Anchor {
        std::size_t offset, len;
        uint64_t power;
    };
    std::unordered_map<uint64_t, std::vector<Anchor>> anchors_by_gram;
    std::unordered_multimap<uint64_t, uint32_t> id_by_hash;
    anchors_by_gram.reserve(distinct.size());
    id_by_hash.reserve(distinct.size());
    // A bit filter on the gram, 16 bits or more per anchor, rejects most positions without a lookup.
    const int filter_log2 = std::max(16, static_cast<int>(std::bit_width(distinct.size() * 16)));
    std::vector<uint64_t> filter((std::size_t{1} << filter_log2) / 64);
    auto slot = [&](uint64_t g) { return (g * 0x9E3779B97F4A7C15ull) >> (64 - filter_log2); };
    for (uint32_t id = 0; id < distinct.size(); ++id) {
        const std::string_view m = distinct[id];
        std::size_t best = 0;
        uint32_t best_count = UINT32_MAX;
        for_each_offset(m.size(), [&](std::size_t o) {
            const uint32_t c = shared[gram_at(m.data() + o)];
            if (c < best_count) best = o, best_count = c;
        });
        const uint64_t g = gram_at(m.data() + best);
        auto& anchors = anchors_by_gram[g];
        if (std::none_of(anchors.begin(), anchors.end(),
                         [&](const Anchor& a) { return a.offset == best && a.len == m.size(); }))
            anchors.push_back({best, m.size(), PrefixHash::power_of(m.size())});
        id_by_hash.emplace(PrefixHash::of(m), id);
        filter[slot(g) >> 6] |= uint64_t{1} << (slot(g) & 63);
    }
    const PrefixHash hash(text);
    for (std::size_t t = 0; t + kGram <= text.size(); ++t) {
        const uint64_t g = gram_at(text.data() + t);
        if (!(filter[slot(g) >> 6] >> (slot(g) & 63) & 1)) continue;
        const auto anchors = anchors_by_gram.find(g);
        if (anchors == anchors_by_gram.end()) continue;
        for (const Anchor& a : anchors->second) {
            if (t < a.offset || t - a.offset + a.len > text.size()) continue;
            const std::size_t p = t - a.offset;
            const auto [lo, hi] = id_by_hash.equal_range(hash.window(p, a.len, a.power));
            for (auto it = lo; it != hi; ++it) {
                const std::string_view m = distinct[it->second];
                if (m.size() == a.len && std::memcmp(m.data(), text.data() + p, a.len) == 0)
                    occ[it->second].push_back(p);
            }
        }
    }
    for (auto& list : occ) std::sort(list.begin(), list.end());
    return occ;
}

// Disjoint, merged byte ranges of the original text that the result shows as mask characters.
class MaskedRanges {
public:
    bool intersects(std::size_t lo, std::size_t hi) const {
        auto it = ranges_.lower_bound(hi);
        if (it == ranges_.begin()) return false;
        --it;
        return it->second > lo;
    }
    void add(std::size_t lo, std::size_t hi) {
        if (lo >= hi) return;
        auto it = ranges_.upper_bound(lo);
        if (it != ranges_.begin() && std::prev(it)->second >= lo) {
            --it;
            lo = it->first;
            hi = std::max(hi, it->second);
            it = ranges_.erase(it);
        }
        while (it != ranges_.end() && it->first <= hi) {
            hi = std::max(hi, it->second);
            it = ranges_.erase(it);
        }
        ranges_.emplace(lo, hi);
    }
    std::string render(std::string_view text, std::string_view mask_char) const {
        std::string out;
        out.reserve(text.size());
        std::size_t at = 0;
        for (const auto& [lo, hi] : ranges_) {
            out.append(text.substr(at, lo - at));
            for (std::size_t i = lo; i < hi; ++i) out += mask_char;
            at = hi;
        }
        out.append(text.substr(at));
        return out;
    }

private:
    std::map<std::size_t, std::size_t> ranges_;
};

}  // namespace

// Every match, entry by entry, replaces all non-overlapping occurrences of its text in the running result.
//
// Each masked form keeps or masks byte by byte, so the running result is the original text with a growing
// set of byte ranges shown as mask characters. While a matched text does not contain the mask character,
// its occurrences in the result are exactly its occurrences in the original that touch no masked byte;
// those are found once for all matches up front, so the whole pass is near-linear instead of one search
// of the whole text per match. A matched text that contains the mask character can also occur across
// masked bytes, so its copies are looked for in the rendered result. A one-byte mask character keeps every
// byte where it was, so such a copy only masks more bytes of the original and the model holds on: only
// those matches cost a pass over the text, every other one keeps the indexed path. A longer mask character
// lengthens the result, so from the first such match on the replacements run literally on the rendering.
std::string mask(std::string_view text, std::string_view mask_char, uint64_t visible) {
    struct Step {
        uint32_t id;
    };
    std::vector<std::string_view> distinct;
    std::unordered_map<std::string_view, uint32_t> id_of;
    std::vector<Step> steps;
    for (int i : matching_entries(text)) {
        for_each_match(kTable[static_cast<std::size_t>(i)], text, [&](std::size_t s, std::size_t e) {
            const std::string_view m = text.substr(s, e - s);
            auto [it, fresh] = id_of.try_emplace(m, static_cast<uint32_t>(distinct.size()));
            if (fresh) distinct.push_back(m);
            steps.push_back({it->second});
            return true;
        });
    }
    if (steps.empty()) return std::string(text);

    std::vector<std::vector<std::size_t>> occ = occurrences(text, distinct);
    MaskedRanges masked;
    // The result as text, rendered at the first match that holds the one-byte mask character and kept in
    // step with every range masked after it.
    std::string rendered;
    bool have_rendered = false;
    auto mask_range = [&](std::size_t lo, std::size_t hi) {
        masked.add(lo, hi);
        if (have_rendered) std::fill(rendered.begin() + static_cast<std::ptrdiff_t>(lo),
                                     rendered.begin() + static_cast<std::ptrdiff_t>(hi), mask_char[0]);
    };
    std::size_t step = 0;
    for (; step < steps.size(); ++step) {
        const std::string_view m = distinct[steps[step].id];
        const auto [a, b] = hidden_range(m, visible);
        if (find_bytes(m, 0, mask_char)) {
            if (mask_char.size() != 1) break;
            if (!have_rendered) {
                rendered = masked.render(text, mask_char);
                have_rendered = true;
            }
            // Masking a copy changes only bytes before the next search start, as replacing it would.
            for (std::size_t from = 0; const char* hit = find_bytes(rendered, from, m);) {
                const std::size_t at = static_cast<std::size_t>(hit - rendered.data());
                mask_range(at + a, at + b);
                from = at + m.size();
            }
            continue;
        }
        std::vector<std::size_t>& list = occ[steps[step].id];
        std::vector<std::size_t> kept;  // skipped only for overlapping this step's own replacements
        std::size_t last_end = 0;
        for (std::size_t p : list) {
            if (masked.intersects(p, p + m.size())) continue;  // masking only grows: gone for good
            if (p < last_end) {
                kept.push_back(p);
                continue;
            }
            mask_range(p + a, p + b);
            last_end = p + m.size();
        }
        list = std::move(kept);
    }
    std::string result = have_rendered ? std::move(rendered) : masked.render(text, mask_char);
    for (; step < steps.size(); ++step) {
        const std::string_view m = distinct[steps[step].id];
        replace_all(result, m, masked_form(m, mask_char, visible));
    }
    return result;
}

Result<std::string> mask_secrets(std::string_view text, std::string_view mask_char, uint64_t visible) {
    if (unicode::count_chars(mask_char) != 1) return value_error(Messages::kMaskCharLength);
    return mask(text, mask_char, visible);
}

}  // namespace ombrix::secrets
