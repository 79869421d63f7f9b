// The running replacement behind mask_secrets: match after match, every non-overlapping occurrence of the
// match's text in the running result, scanning left to right, is replaced by its masked form (the first and
// last `visible` bytes kept, one mask character for every byte between them).
//
// Time: O((n + m) log n) for a text of n bytes whose matched texts come to m bytes, plus the length of the
// result, which a multi-byte mask character inside matched texts can make grow faster than the text. A
// matched text that holds the mask character looks up the masked runs it could line up with, by its text
// around its runs: for a text with one run (the usual shape) each run of the result is filed under the
// lengths of text such texts ask for, and a lookup meets only runs it lines up with. A text with several
// runs has each of them line up with a run of the result, one that masking made or one the text had, so the
// text's own runs are filed too and such a text is looked up by the one of its runs whose key has the fewest
// filings (the text on both sides of that run, and its count); its candidates can still fail at its other
// runs, and past a budget in proportion to the result a lookup gives way to one search of it.
//
// Thread-safety: a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ombrix::secrets {

struct MatchedSpan {
    std::size_t start, end;  // byte offsets of a match in the text, end exclusive
};

// The byte range of a match that the mask hides: all of it when it is at most 2v bytes long, else all but the
// first and last v bytes. A cut that would split a multi-byte character moves outward into the hidden part,
// so the visible ends stay whole characters and never reveal more than v bytes each.
std::pair<std::size_t, std::size_t> hidden_range(std::string_view m, std::uint64_t visible);

// `matches` in the order their replacements run; `mask_char` is one whole UTF-8 character.
std::string replace_matches_masked(std::string_view text, std::span<const MatchedSpan> matches,
                                   std::string_view mask_char, std::uint64_t visible);

}  // namespace ombrix::secrets
