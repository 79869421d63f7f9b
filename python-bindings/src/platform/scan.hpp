// Walking texts with compiled patterns: non-overlapping match iteration, literal replacement, line
// splitting and White_Space trimming, shared by the services that read model output and source text.
//
// Everything here works on UTF-8 views and allocates only what it returns. Thread-safety: all functions
// are reentrant; a compiled re2::RE2 may be shared by any number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "platform/unicode.hpp"

namespace ombrix::scan {

// Merges the run out[from, end), just appended, into out[0, from), already in order: stable, so among
// equals the earlier part comes first. Match lists of several patterns, each in text order, are put in
// text order one pattern at a time in linear time, where one sort at the end would cost n log n. A run
// out of order is sorted (stably) first, so the result always equals a stable sort of the whole.
template <class T, class Less>
void merge_run(std::vector<T>& out, std::size_t from, Less less) {
    const auto run = out.begin() + static_cast<std::ptrdiff_t>(from);
    if (!std::is_sorted(run, out.end(), less)) std::stable_sort(run, out.end(), less);
    std::inplace_merge(out.begin(), run, out.end(), less);
}

// Length of the UTF-8 sequence that starts with byte b (1 for stray continuation bytes, so a walk
// always advances).
constexpr std::size_t utf8_length(unsigned char b) noexcept {
    return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Byte length of the first `chars` scalar values of `text` (all of it when shorter).
inline std::size_t prefix_bytes(std::string_view text, std::size_t chars) noexcept {
    std::size_t i = 0;
    for (; chars > 0 && i < text.size(); --chars) i += utf8_length(static_cast<unsigned char>(text[i]));
    return i < text.size() ? i : text.size();
}

// Calls fn(groups) for every non-overlapping match of `re` in `text`, left to right, where groups[0] is
// the whole match and groups[1..N-1] the first captures (an unset capture has a null data pointer).
// fn returns false to stop early. An empty match moves the search on by one character, as Python does.
template <int N = 1, class Fn>
void for_each_match(const re2::RE2& re, std::string_view text, Fn&& fn) {
    const re2::StringPiece whole(text.data(), text.size());
    re2::StringPiece groups[N];
    std::size_t pos = 0;
    while (pos <= text.size() &&
           re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups, N)) {
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        if (!fn(static_cast<const re2::StringPiece*>(groups))) return;
        if (end > start) {
            pos = end;
        } else {
            if (end >= text.size()) return;
            pos = end + utf8_length(static_cast<unsigned char>(text[end]));
        }
    }
}

inline std::string_view view(const re2::StringPiece& piece) noexcept {
    return {piece.data(), piece.size()};
}

// Replaces every non-overlapping match with the literal `replacement`. Returns false and leaves `out`
// untouched when nothing matches, so a caller can keep its current text without a copy.
inline bool replace_all(const re2::RE2& re, std::string_view text, std::string_view replacement,
                        std::string& out) {
    bool any = false;
    std::size_t copied = 0;
    for_each_match(re, text, [&](const re2::StringPiece* g) {
        const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
        if (!any) {
            out.clear();
            out.reserve(text.size());
            any = true;
        }
        out.append(text, copied, start - copied);
        out.append(replacement);
        copied = start + g[0].size();
        return true;
    });
    if (any) out.append(text, copied, std::string_view::npos);
    return any;
}

// Decodes the character at p and moves p past it (ASCII without a call). Requires p < end.
inline char32_t next_char(const char*& p, const char* end) noexcept {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
        ++p;
        return b;
    }
    return unicode::decode(p, end);
}

// Byte offset of the first character of `text` that is not White_Space (text.size() if none).
inline std::size_t skip_white_space(std::string_view text) noexcept {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* at = p;
        if (!unicode::is_white_space(next_char(p, end))) return static_cast<std::size_t>(at - text.data());
    }
    return text.size();
}

// `text` without White_Space characters at either end.
inline std::string_view trim(std::string_view text) noexcept {
    text.remove_prefix(skip_white_space(text));
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const char* p = text.data() + start;
        if (!unicode::is_white_space(next_char(p, text.data() + text.size()))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Calls fn(line) for each line: lines end at line feeds, a carriage return right before a line feed goes
// with it, and a final line feed starts no extra empty line. fn returns false to stop early.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            fn(text.substr(pos));
            return;
        }
        std::size_t end = nl;
        if (end > pos && text[end - 1] == '\r') --end;
        if (!fn(text.substr(pos, end - pos))) return;
        pos = nl + 1;
    }
}

}  // namespace ombrix::scan
