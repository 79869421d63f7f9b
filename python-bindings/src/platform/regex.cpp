// Regular expressions on RE2 with Unicode \s, \d, \w.
//
// RE2 reads \s, \d and \w as ASCII classes, and it cannot nest a negated class inside another class, so each
// of the six escapes is rewritten to an explicit list of code point ranges: the set itself, or its
// complement for \S, \D, \W. Outside a class the list is wrapped in [...] or [^...]; inside a class
// (negated or not) the list is spliced in, which keeps [^\s] and [\W_] exact without nesting. The ranges
// of \d and \w come from ICU once per process, so the regex layer and the unicode layer agree on one
// Unicode version.
#include "platform/regex.hpp"

#include <cstdio>
#include <stdexcept>

#include <unicode/uniset.h>
#include <unicode/utypes.h>

namespace ombrix::regex {
namespace {

// RE2's default budget (8 MiB) is tight for patterns that repeat the ~750-range \w class dozens of times;
// the budget is an upper bound, not an allocation, and also sizes the lazily built DFA cache.
constexpr int64_t kMaxMem = int64_t{64} << 20;

struct ClassText {
    std::string set;         // ranges of the class, without brackets
    std::string complement;  // ranges of its complement over all code points
};

struct Classes {
    ClassText space, digit, word;
};

void append_code_point(std::string& out, UChar32 c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
    out += buf;
}

std::string ranges_of(const icu::UnicodeSet& set) {
    std::string out;
    for (int32_t i = 0, n = set.getRangeCount(); i < n; ++i) {
        UChar32 lo = set.getRangeStart(i), hi = set.getRangeEnd(i);
        append_code_point(out, lo);
        if (hi != lo) {
            out += '-';
            append_code_point(out, hi);
        }
    }
    return out;
}

ClassText class_text(icu::UnicodeSet set) {
    set.removeAllStrings();
    ClassText text;
    text.set = ranges_of(set);
    set.complement();
    text.complement = ranges_of(set);
    return text;
}

icu::UnicodeSet set_from_pattern(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(pattern, -1, US_INV), status);
    if (U_FAILURE(status)) throw std::logic_error(std::string("ICU refused the character set ") + pattern);
    return set;
}

Classes build_classes() {
    icu::UnicodeSet space;
    space.add(0x09, 0x0D).add(0x20).add(0x85).add(0xA0).add(0x1680).add(0x2000, 0x200A);
    space.add(0x2028, 0x2029).add(0x202F).add(0x205F).add(0x3000);
    return Classes{
        class_text(space),
        class_text(set_from_pattern("[\\p{Nd}]")),
        class_text(set_from_pattern("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]")),
    };
}

const Classes& classes() {
    static const Classes table = build_classes();
    return table;
}

const ClassText* class_escape(char e, bool& negated) {
    const Classes& k = classes();
    negated = e == 'S' || e == 'D' || e == 'W';
    switch (e) {
        case 's': case 'S': return &k.space;
        case 'd': case 'D': return &k.digit;
        case 'w': case 'W': return &k.word;
        default: return nullptr;
    }
}

re2::RE2::Options re2_options(const Options& options) {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingUTF8);
    o.set_log_errors(false);
    o.set_never_nl(false);
    o.set_case_sensitive(!options.case_insensitive);
    o.set_dot_nl(options.dot_all);
    o.set_longest_match(options.longest_match);
    o.set_max_mem(kMaxMem);
    return o;
}

// Without posix_syntax RE2 reads ^ and $ as text boundaries; (?m) is the one switch to line boundaries.
std::string prepared(std::string_view pattern, const Options& options) {
    std::string text = translate(pattern);
    if (options.multi_line) text.insert(0, "(?m)");
    return text;
}

}  // namespace

std::string translate(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    bool class_start = false;  // a ']' here is a literal, not the end of the class
    std::size_t i = 0;
    while (i < p.size()) {
        const char ch = p[i];
        if (ch == '\\' && i + 1 < p.size()) {
            const char e = p[i + 1];
            bool negated = false;
            if (const ClassText* k = class_escape(e, negated)) {
                i += 2;
                class_start = false;
                if (!in_class) {
                    out += negated ? "[^" : "[";
                    out += k->set;
                    out += ']';
                    continue;
                }
                out += negated ? k->complement : k->set;
                // The list ends on a code point, so a following '-' would open a range from it; Python's
                // engine reads it as a literal hyphen.
                if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
                    out += "\\-";
                    ++i;
                }
                continue;
            }
            if (e == 'Q' && !in_class) {
                const std::size_t end = p.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop;
                continue;
            }
            out += ch;
            out += e;
            i += 2;
            class_start = false;
            continue;
        }
        if (!in_class) {
            out += ch;
            ++i;
            if (ch == '[') {
                in_class = true;
                class_start = true;
                if (i < p.size() && p[i] == '^') {
                    out += '^';
                    ++i;
                }
            }
            continue;
        }
        if (ch == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            const std::size_t end = p.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(p.substr(i, end + 2 - i));
                i = end + 2;
                class_start = false;
                continue;
            }
        }
        if (ch == ']' && !class_start) in_class = false;
        out += ch;
        ++i;
        class_start = false;
    }
    return out;
}

Result<std::unique_ptr<const re2::RE2>> compile(std::string_view pattern, Options options) {
    auto re = std::make_unique<const re2::RE2>(prepared(pattern, options), re2_options(options));
    if (!re->ok()) return value_error(re->error());
    return std::unique_ptr<const re2::RE2>(std::move(re));
}

const re2::RE2& StaticRegex::get() const {
    if (const re2::RE2* re = compiled_.load(std::memory_order_acquire)) return *re;
    std::call_once(once_, [this] {
        auto re = compile(pattern_, options_);
        if (!re) throw std::logic_error("built-in pattern refused: " + re.error().message);
        compiled_.store(re.value().release(), std::memory_order_release);  // never freed
    });
    return *compiled_.load(std::memory_order_acquire);
}

StaticRegexSet::StaticRegexSet(std::initializer_list<const char*> patterns, Options options)
    : patterns_(patterns), options_(options) {}

StaticRegexSet::StaticRegexSet(std::vector<const char*> patterns, Options options)
    : patterns_(std::move(patterns)), options_(options) {}

const re2::RE2::Set& StaticRegexSet::get() const {
    if (const re2::RE2::Set* set = compiled_.load(std::memory_order_acquire)) return *set;
    std::call_once(once_, [this] {
        auto set = std::make_unique<re2::RE2::Set>(re2_options(options_), re2::RE2::UNANCHORED);
        for (const char* pattern : patterns_) {
            std::string error;
            if (set->Add(prepared(pattern, options_), &error) < 0)
                throw std::logic_error("built-in pattern refused: " + error);
        }
        if (!set->Compile()) throw std::logic_error("built-in pattern set exceeds its memory budget");
        compiled_.store(set.release(), std::memory_order_release);  // never freed
    });
    return *compiled_.load(std::memory_order_acquire);
}

std::optional<bool> StaticRegexSet::match(std::string_view text, std::vector<int>* which) const {
    re2::RE2::Set::ErrorInfo info{};
    const bool hit = get().Match(text, which, &info);
    if (!hit && info.kind != re2::RE2::Set::kNoError) return std::nullopt;
    return hit;
}

}  // namespace ombrix::regex
