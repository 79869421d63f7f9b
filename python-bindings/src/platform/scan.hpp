// Walking texts with compiled patterns: non-overlapping match iteration, literal replacement and line
// splitting, shared by the services that read model output and source text.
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

// Byte length of the first `chars` scalar values of `text` (all of it when shorter).
inline std::size_t prefix_bytes(std::string_view text, std::size_t chars) noexcept {
    std::size_t i = 0;
    for (; chars > 0 && i < text.size(); --chars)
        i += unicode::utf8_length(static_cast<unsigned char>(text[i]));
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
            pos = end + unicode::utf8_length(static_cast<unsigned char>(text[end]));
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
