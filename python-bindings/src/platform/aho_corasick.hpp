// Aho-Corasick automaton over literal byte strings.
//
// Two match kinds, both iterated without overlap (each search resumes at the end of the reported match):
//   Standard         the match that ends first is reported; among patterns ending there, the longest
//                    (lowest index among equal ones). This is the classic "report on reaching a match state".
//   LeftmostLongest  the match that starts first; among those the longest; then the lowest index.
// Case folding, when asked for, touches only the 26 ASCII letters; every other byte must match exactly.
//
// An empty pattern matches the empty string at every position. Iteration never reports the same empty
// match twice: after an empty match the next search starts one character further on, so a text of n
// characters gives at most n + 1 empty matches and no empty match inside a multi-byte UTF-8 character.
//
// Representation: bytes are mapped to equivalence classes (bytes no pattern uses share one class, ASCII
// letters share their class with their other case when folding). Small sets get a dense transition table
// with every failure resolved ahead of time; large sets keep their edges in a double array and follow
// failure links, which costs several times less memory than a dense table. When the patterns can start
// with at most three distinct bytes, the search skips through the text with a memchr-style scan while it
// is in the start state.
//
// Building takes time linear in the total length of the patterns, whatever their shape: the trie is built
// level by level, failure links and edge rows a level at a time, and each edge row goes to one of a bounded
// number of free places near the end of the array. States are numbered in the order the patterns, one after
// another, first reach them, so that the states of one pattern, and those of the first patterns, share cache
// lines.
//
// Thread-safety: an Automaton is immutable once built; any number of threads may search it at once. The
// one thing built later, the reversed-pattern automaton of a leftmost-longest set, is built once under a
// once-flag on first need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/huge_pages.hpp"
#include "platform/result.hpp"

namespace ombrix::aho_corasick {

enum class MatchKind : std::uint8_t { Standard, LeftmostLongest };

struct Options {
    MatchKind kind = MatchKind::Standard;
    bool ascii_case_insensitive = false;
    // Keep, per pattern, the longest other pattern that is a proper suffix of it (suffix_pattern()): four bytes
    // a pattern, so only where asked for.
    bool pattern_suffix_links = false;
};

struct Match {
    std::uint32_t pattern;  // index of the pattern in the list given to build()
    std::size_t start;      // byte offsets into the searched text, end exclusive
    std::size_t end;
};

class Automaton {
public:
    // Fails (Value error) only when the pattern set exceeds the automaton's size limits.
    static Result<Automaton> build(std::span<const std::string_view> patterns, Options options = {});
    static Result<Automaton> build(std::span<const std::string> patterns, Options options = {});

    // The first match in text[from..] under the automaton's match kind.
    std::optional<Match> find(std::string_view text, std::size_t from = 0) const noexcept;

    // Whether any pattern occurs; stops at the earliest-ending match whatever the kind.
    bool is_match(std::string_view text) const noexcept;

    // The non-overlapping matches of a text, one after another. Leftmost-longest iteration looks ahead past
    // each match to rule out a longer or earlier one; once that look-ahead has cost more than a few passes
    // over the text, the iterator switches to a table of the longest match starting at every remaining position,
    // computed in one backward pass of the reversed patterns, so iteration stays linear on any pattern set.
    class Matches {
    public:
        Matches(const Automaton& automaton, std::string_view text) noexcept : a_(automaton), text_(text) {}
        std::optional<Match> next() {
            if (done_) return std::nullopt;
            std::optional<Match> m = find_from(pos_);
            if (m && m->start == m->end && m->end == last_end_) {
                // The same empty match again: move one character on so that iteration always progresses.
                pos_ = next_char_start(text_, pos_);
                m = find_from(pos_);
            }
            if (!m) {
                done_ = true;
                return std::nullopt;
            }
            pos_ = last_end_ = m->end;
            return m;
        }

    private:
        std::optional<Match> find_from(std::size_t pos) {
            if (pos > text_.size()) return std::nullopt;
            if (table_from_ != SIZE_MAX) return find_in_table(pos);
            if (a_.options_.kind != MatchKind::LeftmostLongest) return a_.find(text_, pos);
            std::size_t scanned_to = 0;
            std::optional<Match> m = a_.find_scanning(text_, pos, &scanned_to);
            // Bytes read past the match end are read again by the next search. Ordinary texts re-read a
            // few bytes per match; a pattern set that makes every match look far ahead switches to the table.
            if (m && scanned_to > m->end) {
                lookahead_ += scanned_to - m->end;
                if (lookahead_ > 4 * text_.size() + 65536) build_table(m->end);
            }
            return m;
        }
        std::optional<Match> find_in_table(std::size_t pos) const noexcept;
        void build_table(std::size_t from);

        const Automaton& a_;
        std::string_view text_;
        std::size_t pos_ = 0;
        std::size_t last_end_ = SIZE_MAX;
        std::size_t lookahead_ = 0;
        bool done_ = false;
        std::size_t table_from_ = SIZE_MAX;  // the table covers [table_from_, text size]
        std::vector<std::uint32_t> longest_;  // pattern of the longest match starting there, or kNone
    };

    // Calls fn(const Match&) for every non-overlapping match in text order. fn may return bool; false
    // stops the iteration.
    template <class Fn>
    void for_each_match(std::string_view text, Fn&& fn) const;

    std::vector<Match> find_all(std::string_view text) const;

    // Overlapping matches, whatever the match kind: calls fn(end, pattern) at every position of the text where
    // a pattern ends, in increasing order, with the longest pattern ending there (the lowest index among equal
    // ones). Together with suffix_pattern() this reaches every occurrence of every pattern: the patterns that
    // end at a position are the reported one and its chain of suffix patterns. An empty pattern ends at every
    // position, 0 included.
    template <class Fn>
    void for_each_longest_ending(std::string_view text, Fn&& fn) const;

    // The longest pattern that is a proper suffix of pattern i (shorter than it), or nullopt. Needs
    // Options::pattern_suffix_links; without it, always nullopt.
    std::optional<std::uint32_t> suffix_pattern(std::uint32_t i) const noexcept {
        if (i >= suffix_pattern_.size() || suffix_pattern_[i] == kNone) return std::nullopt;
        return suffix_pattern_[i];
    }

    // Runs several automata over one text and calls fn(i, match) for every match of automata[i], exactly
    // the matches its for_each_match reports. Each automaton's matches come in text order; how the
    // automata's matches interleave is unspecified. Small standard-kind automata without empty patterns are
    // stepped side by side in a single pass, so that their table lookups overlap; others run one by one.
    template <class Fn>
    static void for_each_match_multi(std::span<const Automaton* const> automata, std::string_view text, Fn&& fn);

    std::size_t pattern_count() const noexcept { return pattern_len_.size(); }
    Options options() const noexcept { return options_; }

private:
    struct Builder;
    struct Placer;
    // The arrays of large sets: huge pages (fewer TLB misses), and elements left uninitialised where no value
    // is given, as every one of them is written before it is read.
    template <class T>
    struct BigAllocator : platform::HugePageAllocator<T> {
        template <class U>
        struct rebind {
            using other = BigAllocator<U>;
        };
        BigAllocator() noexcept = default;
        template <class U>
        BigAllocator(const BigAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    template <class T>
    using BigVector = std::vector<T, BigAllocator<T>>;
    template <class S>
    static Result<Automaton> build_impl(std::span<const S> patterns, Options options);
    template <bool Dense, bool Prefilter>
    std::optional<Match> find_impl(std::string_view text, std::size_t from, bool leftmost,
                                   std::size_t* scanned_to) const noexcept;
    std::optional<Match> find_scanning(std::string_view text, std::size_t from, std::size_t* scanned_to) const noexcept;
    const Automaton* reversed() const;
    std::uint32_t next_sparse(std::uint32_t state, std::uint8_t cls) const noexcept;
    struct PatternEnd;
    void link_suffix_patterns(std::span<const PatternEnd> ends);
    const char* skip_to_start_byte(const char* p, const char* end) const noexcept;
    static std::size_t next_char_start(std::string_view text, std::size_t pos) noexcept;
    std::uint32_t dense_state(std::uint32_t id) const noexcept {
        return static_cast<std::uint32_t>(((id & ~kMatchBit) * stride_inverse_) >> 40);
    }

    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr std::uint32_t kMatchBit = 0x80000000u;

    struct Reversed;

    Options options_{};
    std::uint8_t classes_[256] = {};
    std::uint32_t stride_ = 1;          // dense rows are one entry per class wide
    std::uint64_t stride_inverse_ = 0;  // id / stride_ == (id * stride_inverse_) >> 40 for ids below 2^31
    bool dense_ = false;
    std::uint8_t prefilter_count_ = 0;  // 0: no prefilter
    std::uint8_t prefilter_bytes_[3] = {};

    std::vector<std::uint32_t> pattern_len_;
    std::vector<std::uint32_t> suffix_pattern_;  // with Options::pattern_suffix_links: per pattern, or kNone
    // Leftmost-longest only: the folded patterns, concatenated, and the reversed-pattern automaton built
    // from them on first need (shared by copies; built once under its own once-flag).
    std::string pattern_bytes_;
    std::shared_ptr<Reversed> reversed_;
    // Per state, indexed by state number (root = 0): what a match and the leftmost-longest look-ahead read.
    struct State {
        std::uint32_t out;    // longest pattern ending at this state (own or by suffix), or kNone
        std::uint32_t depth;  // length of the state's path from the root
    };
    BigVector<State> states_;
    // Dense form: premultiplied targets (state * stride_), kMatchBit set when the target matches.
    std::vector<std::uint32_t> table_;
    // Sparse form, a double array: the edge of state s on class c is the slot links_[s].base + c when that
    // slot's owner is s; otherwise s follows its failure link. The root has a full row. Targets carry kMatchBit.
    struct Slot {
        std::uint32_t owner;
        std::uint32_t target;
    };
    struct Link {
        std::uint32_t base;  // where the state's edge row starts among the slots (0 for leaves)
        std::uint32_t fail;  // the failure link
    };
    BigVector<Link> links_;  // per state, what a step reads
    BigVector<Slot> slots_;
    std::vector<std::uint32_t> root_row_;
};

template <class Fn>
void Automaton::for_each_match(std::string_view text, Fn&& fn) const {
    Matches matches(*this, text);
    while (std::optional<Match> m = matches.next()) {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&, const Match&>>) {
            fn(*m);
        } else {
            if (!fn(*m)) return;
        }
    }
}

template <class Fn>
void Automaton::for_each_longest_ending(std::string_view text, Fn&& fn) const {
    const char* const base = text.data();
    const char* const end = base + text.size();
    if (states_[0].out != kNone) fn(std::size_t{0}, states_[0].out);
    std::uint32_t s = 0;  // dense: premultiplied id with match bit; sparse: state number with match bit
    for (const char* p = base; p < end;) {
        if (prefilter_count_ && (s & ~kMatchBit) == 0) {
            p = skip_to_start_byte(p, end);
            if (p == end) return;
        }
        const std::uint8_t cls = classes_[static_cast<unsigned char>(*p++)];
        std::uint32_t state;
        if (dense_) {
            s = table_[(s & ~kMatchBit) + cls];
            state = dense_state(s);
        } else {
            s = next_sparse(s, cls);
            state = s & ~kMatchBit;
        }
        if (s & kMatchBit) fn(static_cast<std::size_t>(p - base), states_[state].out);
    }
}

template <class Fn>
void Automaton::for_each_match_multi(std::span<const Automaton* const> automata, std::string_view text, Fn&& fn) {
    constexpr std::size_t kMaxLockstep = 8;
    bool lockstep = automata.size() <= kMaxLockstep;
    for (const Automaton* a : automata)
        lockstep = lockstep && a->dense_ && a->states_[0].out == kNone && a->options_.kind == MatchKind::Standard;
    if (!lockstep) {
        for (std::size_t i = 0; i < automata.size(); ++i)
            automata[i]->for_each_match(text, [&](const Match& m) { fn(i, m); });
        return;
    }
    // Standard, non-overlapping: after a match the automaton restarts from its start state at the next byte.
    std::uint32_t state[kMaxLockstep] = {};
    const std::uint32_t* tables[kMaxLockstep];
    const std::uint8_t* classes[kMaxLockstep];
    const std::size_t n = automata.size();
    for (std::size_t i = 0; i < n; ++i) {
        tables[i] = automata[i]->table_.data();
        classes[i] = automata[i]->classes_;
    }
    const unsigned char* const data = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const unsigned char b = data[pos];
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            state[i] = tables[i][state[i] + classes[i][b]];
            any |= (state[i] & kMatchBit) != 0;
        }
        if (!any) [[likely]] continue;
        for (std::size_t i = 0; i < n; ++i) {
            if (!(state[i] & kMatchBit)) continue;
            const Automaton& a = *automata[i];
            const std::uint32_t idx = a.states_[a.dense_state(state[i])].out;
            fn(i, Match{idx, pos + 1 - a.pattern_len_[idx], pos + 1});
            state[i] = 0;
        }
    }
}

}  // namespace ombrix::aho_corasick
