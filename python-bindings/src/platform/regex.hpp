// Regular expressions on RE2, with the pattern dialect the module's services are written in.
//
// RE2 gives leftmost-first matching in linear time, lazy and bounded quantifiers, captures and the inline
// flags i, m, s, but its \s, \d and \w are ASCII-only. compile() rewrites them (outside and inside character
// classes, and their negations \S, \D, \W) to Unicode sets before RE2 sees the pattern:
//   \s  White_Space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
//       U+202F, U+205F, U+3000
//   \d  decimal digits (\p{Nd})
//   \w  word characters: Alphabetic, marks, decimal digits, connector punctuation, Join_Control
// Texts are matched as UTF-8. `$` without (?m) matches only at the very end of the text. \b and \B stay
// RE2's ASCII word boundaries; (?i) folds case by Unicode simple case folding (s also matches U+017F).
// A pattern whose starts can recur inside its own counted repetition ([a-z_]{36,} after "gh[a-z]_") makes
// RE2's DFA track every combination of counters and thrash on texts dense with such starts: still linear,
// but a thousand times slower. Match such patterns in parts (see the secret scanner).
//
// Every RE2 object of the module is made here, with log_errors off, so neither a refused pattern nor a
// search that runs out of DFA memory writes to stderr. RE2 still logs a few internal complaints whatever
// log_errors says (its simplifier gives up on a regular expression of about a million nodes, and says so),
// so only the module's own fixed patterns are compiled: caller data (special tokens, keyword lists) goes to
// the Aho-Corasick automaton instead.
//
// Thread-safety: a compiled re2::RE2 is immutable and may be used from any thread concurrently.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "platform/result.hpp"

namespace ombrix::regex {

struct Options {
    bool case_insensitive = false;
    bool multi_line = false;  // ^ and $ at line boundaries
    bool dot_all = false;     // . matches \n
    bool longest_match = false;  // leftmost-longest instead of leftmost-first
};

// The pattern as RE2 will see it, with \s \d \w (and negations) made Unicode-aware.
std::string translate(std::string_view pattern);

// Compiles a pattern; a pattern RE2 refuses gives a Value error carrying RE2's error text.
Result<std::unique_ptr<const re2::RE2>> compile(std::string_view pattern, Options options = {});

// A pattern written in the module's own code: compiled once per process on first use and never freed.
// A refusal is a programming error and raises a fault. get() is safe under concurrent first use.
class StaticRegex {
public:
    constexpr explicit StaticRegex(const char* pattern, Options options = {}) noexcept
        : pattern_(pattern), options_(options) {}
    const re2::RE2& get() const;
    const re2::RE2& operator*() const { return get(); }
    const re2::RE2* operator->() const { return &get(); }
    const char* pattern() const noexcept { return pattern_; }

private:
    const char* pattern_;
    Options options_;
    mutable std::atomic<const re2::RE2*> compiled_{nullptr};
    mutable std::once_flag once_;
};

// Several patterns compiled once into one RE2::Set, to answer "which of them match" in one pass.
class StaticRegexSet {
public:
    StaticRegexSet(std::initializer_list<const char*> patterns, Options options = {});
    StaticRegexSet(std::vector<const char*> patterns, Options options = {});
    const re2::RE2::Set& get() const;
    // Indices (ascending) of the patterns that match somewhere in text; with `which` null, only whether any
    // does (stops at the earliest match). Returns nullopt when RE2's DFA gave up on its memory budget: the
    // caller then falls back to the single patterns, which RE2 can still run on its NFA.
    std::optional<bool> match(std::string_view text, std::vector<int>* which) const;

private:
    std::vector<const char*> patterns_;
    Options options_;
    mutable std::atomic<const re2::RE2::Set*> compiled_{nullptr};
    mutable std::once_flag once_;
};

}  // namespace ombrix::regex
