// Text chunking with line metadata, document-type guessing and line utilities. Every size, offset and
// count here is in characters (Python str indices), never in UTF-8 bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/chunking.hpp"
#include "platform/message.hpp"
#include "platform/result.hpp"
#include "platform/unicode.hpp"

namespace ombrix::chunking {

namespace {

enum class Reason : unsigned char { ChunkSizeZero, OverlapTooLarge, kCount };

constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "chunk_size must be positive",
    "overlap must be less than chunk_size",
}};

constexpr std::array<std::string_view, 30> kAbbreviations = {
    "Mr.", "Mrs.", "Ms.", "Dr.", "Prof.", "Sr.", "Jr.", "vs.", "etc.", "i.e.", "e.g.", "cf.", "viz.", "Inc.", "Corp.",
    "Ltd.", "Co.", "No.", "Vol.", "Jan.", "Feb.", "Mar.", "Apr.", "Jun.", "Jul.", "Aug.", "Sep.", "Oct.", "Nov.", "Dec."};

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kDocTypes = {{
    {".html", "html"}, {".htm", "html"}, {".xhtml", "html"}, {".md", "markdown"}, {".markdown", "markdown"},
    {".rst", "markdown"}, {".py", "code"}, {".js", "code"}, {".ts", "code"}, {".java", "code"}, {".go", "code"},
    {".rs", "code"}, {".c", "code"}, {".cpp", "code"}, {".json", "json"}, {".yaml", "yaml"}, {".yml", "yaml"},
    {".xml", "xml"}, {".csv", "csv"}, {".txt", "text"},
}};

Status check_sizes(std::uint64_t chunk_size, std::uint64_t overlap) {
    if (chunk_size == 0) return value_error(kReasonText.format(Reason::ChunkSizeZero));
    if (overlap >= chunk_size) return value_error(kReasonText.format(Reason::OverlapTooLarge));
    return {};
}

// Character positions of a UTF-8 text: identity for ASCII; otherwise the byte offset of every 64th
// character, from which a position is reached in at most 63 steps. A full per-character table would cost
// eight bytes per character, which on a 10 MB text is mostly page faults.
class Chars {
public:
    // A checkpoint every 64 characters keeps the index at about one eighth of a word per
    // character, while byte() still decodes at most 63 characters.
    static constexpr std::size_t kStride = 64;

    // ASCII text keeps no checkpoints, because character and byte indices coincide. Otherwise one
    // decode pass counts the characters and records the byte offset of characters 0, 64, 128 and
    // so on.
    explicit Chars(std::string_view text) : text_(text), ascii_(unicode::is_ascii(text)) {
        if (ascii_) {
            count_ = text.size();
            return;
        }
        // Characters never outnumber bytes, so size/64 + 2 entries cover every checkpoint without
        // a reallocation.
        checkpoints_.reserve(text.size() / kStride + 2);
        const char* p = text.data();
        const char* end = p + text.size();
        std::size_t i = 0;
        for (; p < end; ++i) {
            if (i % kStride == 0) checkpoints_.push_back(static_cast<std::size_t>(p - text.data()));
            unicode::decode(p, end);
        }
        count_ = i;
    }

    std::size_t size() const noexcept { return count_; }

    // Example: i = 130 starts at checkpoint 2, the byte of character 128, and decodes two
    // characters forward.
    std::size_t byte(std::size_t i) const noexcept {
        if (ascii_) return i;
        // Any index at or past the end maps to the text's byte length, so byte(size()) is a valid
        // slice end.
        if (i >= count_) return text_.size();
        const char* p = text_.data() + checkpoints_[i / kStride];
        const char* end = text_.data() + text_.size();
        for (std::size_t k = i % kStride; k > 0; --k) unicode::decode(p, end);
        return static_cast<std::size_t>(p - text_.data());
    }

    // Takes character indices, half-open like Python slicing; a and b must satisfy a <= b.
    std::string_view slice(std::size_t a, std::size_t b) const noexcept {
        const std::size_t from = byte(a);
        return text_.substr(from, byte(b) - from);
    }

    // Index of the character starting at byte offset b.
    std::size_t char_at_byte(std::size_t b) const noexcept {
        if (ascii_) return b;
        // This finds the last checkpoint at or below b. The first checkpoint is always 0, so for
        // non-ASCII text the iterator never falls before begin().
        const auto it = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), b) - 1;
        std::size_t i = static_cast<std::size_t>(it - checkpoints_.begin()) * kStride;
        const char* p = text_.data() + *it;
        const char* end = text_.data() + text_.size();
        // b must be the first byte of a character; a byte inside one would be counted as the next
        // character.
        while (static_cast<std::size_t>(p - text_.data()) < b) {
            unicode::decode(p, end);
            ++i;
        }
        return i;
    }

    std::string_view text() const noexcept { return text_; }

private:
    std::string_view text_;
    bool ascii_;
    std::size_t count_ = 0;
    std::vector<std::size_t> checkpoints_;
};

template <class Out>
void push_trimmed(std::vector<Out>& out, std::string_view piece) {
    // Chunks that trim to nothing are dropped, so a window of pure white space produces no output.
    piece = unicode::trim_white_space(piece);
    if (!piece.empty()) out.emplace_back(piece);
}

// Counts line feeds in [0, x) for positions that move both ways, in steps proportional to the distance.
class LineCursor {
public:
    // The cursor keeps the byte reached so far and the number of line feeds before it. Only the
    // stretch between the old and the new position is counted, so consecutive chunks cost their
    // distance rather than a rescan from the start.
    explicit LineCursor(const Chars& chars) : chars_(chars) {}
    // Line of character x: the number of line starts <= x.
    std::uint64_t line_of(std::size_t x) {
        const std::string_view t = chars_.text();
        const std::size_t b = chars_.byte(x);
        if (b >= byte_) {
            count_ += static_cast<std::uint64_t>(std::count(t.begin() + byte_, t.begin() + b, '\n'));
        } else {
            count_ -= static_cast<std::uint64_t>(std::count(t.begin() + b, t.begin() + byte_, '\n'));
        }
        byte_ = b;
        return count_ + 1;
    }

private:
    const Chars& chars_;
    std::size_t byte_ = 0;
    std::uint64_t count_ = 0;
};

// The match is a case-sensitive suffix test on the text up to and including the terminator. Every
// entry ends in '.', so '!' and '?' never match.
bool ends_with_abbreviation(std::string_view upto) noexcept {
    for (std::string_view a : kAbbreviations)
        if (upto.size() >= a.size() && upto.substr(upto.size() - a.size()) == a) return true;
    return false;
}

// Character indices just after each sentence end, framed by 0 and the text length. The terminators are
// ASCII, so the scan jumps from one to the next and counts the characters in between.
std::vector<std::size_t> sentence_boundaries(std::string_view t, std::size_t n) {
    std::vector<std::size_t> bounds{0};
    const char* const begin = t.data();
    const char* const end = begin + t.size();
    std::size_t i = 0;  // character index of `counted`
    const char* counted = begin;
    for (const char* p = begin;; ++p) {
        while (p < end && *p != '.' && *p != '!' && *p != '?') ++p;
        if (p == end) break;
        // This turns the bytes skipped since the last terminator into a character count by
        // counting the bytes that begin a character.
        for (; counted < p; ++counted) i += !unicode::is_continuation(static_cast<unsigned char>(*counted));
        const char* after = p + 1;
        // Text after an abbreviation like "Dr." never ends a sentence, whatever follows it.
        if (ends_with_abbreviation(t.substr(0, static_cast<std::size_t>(after - begin)))) continue;
        bool ends = false;
        if (after == end) {
            ends = true;
        } else {
            const char* q = after;
            const char32_t next = unicode::decode(q, end);
            // A terminator ends a sentence at the end of the text, or when a space or line feed
            // follows and the next non-space within two characters is not a lowercase letter. So
            // "end. The" splits, "end. the" and "3.14" do not, and "..." splits only after its
            // last dot.
            if (next == ' ' || next == '\n') {
                ends = true;
                for (int k = 0; k < 2 && q < end; ++k) {
                    const char32_t d = unicode::decode(q, end);
                    if (unicode::is_white_space(d)) continue;
                    ends = !(unicode::is_alphabetic(d) && !unicode::is_uppercase(d));
                    break;
                }
            }
        }
        // The boundary is the character just after the terminator; the terminator is ASCII, so it
        // is one character wide.
        if (ends) bounds.push_back(i + 1);
    }
    // The text length closes the list unless a sentence already ends exactly there.
    if (bounds.back() != n) bounds.push_back(n);
    return bounds;
}

// The last `count` characters of a UTF-8 text (all of it when shorter), with their number.
std::pair<std::string_view, std::size_t> tail_chars(std::string_view s, std::size_t count) {
    // Each iteration steps back over one whole character from the end. `taken` stops at `count`,
    // or is smaller when the text runs out first.
    std::size_t start = s.size(), taken = 0;
    while (start > 0 && taken < count) {
        start = unicode::char_start(s, start - 1);
        ++taken;
    }
    return {s.substr(start), taken};
}

}  // namespace

std::uint64_t count_lines(std::string_view text) noexcept {
    // Empty text has no lines, while "a\n" counts 2, since the final line feed starts an empty
    // line.
    if (text.empty()) return 0;
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::uint64_t line_at_offset(std::string_view text, std::uint64_t offset) {
    if (text.empty() || offset == 0) return 1;
    const Chars c(text);
    const std::size_t d = static_cast<std::size_t>(std::min<std::uint64_t>(offset, c.size() - 1));
    return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + c.byte(d), '\n'));
}

std::vector<std::uint64_t> find_line_boundaries(std::string_view text) {
    std::vector<std::uint64_t> out;
    if (text.empty()) return out;
    out.push_back(0);
    const bool ascii = unicode::is_ascii(text);
    std::size_t chars = 0;
    for (std::size_t b = 0; b < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[b]);
        // Records the character index after each line feed, except a line feed that is the text's
        // last byte. So "a\nb\n" yields [0, 2].
        if (byte == '\n' && b + 1 < text.size()) out.push_back(ascii ? b + 1 : chars + 1);
        if (ascii || byte < 0x80) {
            ++b;
        } else {
            const char* p = text.data() + b;
            unicode::decode(p, text.data() + text.size());
            b = static_cast<std::size_t>(p - text.data());
        }
        ++chars;
    }
    return out;
}

std::string detect_doc_type(std::string_view source) {
    const std::string lower = unicode::to_lower(source);
    const std::string_view s = lower;
    // Only the lowercased ending is tested, against the table in order; no match falls back to
    // "text".
    for (const auto& [suffix, type] : kDocTypes)
        if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) return std::string(type);
    return "text";
}

std::uint64_t count_tokens_approx(std::string_view text) noexcept {
    std::uint64_t count = 0;
    bool in_run = false;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const unsigned char b = static_cast<unsigned char>(*p);
        char32_t ch;
        if (b < 0x80) {
            ch = b;
            ++p;
        } else {
            ch = unicode::decode(p, end);
        }
        // (ch | 0x20) folds ASCII capitals onto lowercase, so only letters land in a..z. Each
        // maximal run of letters and digits counts once.
        if (ch < 0x80 ? ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') || (ch >= '0' && ch <= '9')
                      : unicode::is_alphanumeric(ch)) {
            if (!in_run) ++count, in_run = true;
            continue;
        }
        in_run = false;
        // Every ASCII punctuation character counts as one token on its own, including '_'. White
        // space and non-alphanumeric characters beyond ASCII count nothing. Example: "foo_bar(x)"
        // gives 6.
        if ((ch >= 0x21 && ch <= 0x2F) || (ch >= 0x3A && ch <= 0x40) || (ch >= 0x5B && ch <= 0x60) ||
            (ch >= 0x7B && ch <= 0x7E))
            ++count;
    }
    return count;
}

// Chunks are views into `text`, valid as long as it is.
Result<std::vector<std::string_view>> chunk_by_chars(std::string_view text, std::uint64_t chunk_size,
                                                     std::uint64_t overlap) {
    if (Status s = check_sizes(chunk_size, overlap); !s) return s.error();
    std::vector<std::string_view> out;
    const Chars c(text);
    const std::size_t n = c.size();
    for (std::size_t s = 0;;) {
        // Fixed windows step forward by chunk_size - overlap. With n = 25, size 10 and overlap 3,
        // the windows are [0,10), [7,17), [14,24) and [21,25). Empty text yields one empty window,
        // which push_trimmed drops.
        const bool last = chunk_size >= n - s;
        const std::size_t e = last ? n : s + chunk_size;
        push_trimmed(out, c.slice(s, e));
        if (last) break;
        s = e - overlap;  // e = s + chunk_size > overlap
    }
    return out;
}

// Chunks are views into `text`, valid as long as it is.
Result<std::vector<std::string_view>> chunk_by_sentences(std::string_view text, std::uint64_t chunk_size,
                                                         std::uint64_t overlap) {
    if (Status s = check_sizes(chunk_size, overlap); !s) return s.error();
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    const Chars c(text);
    const std::vector<std::size_t> bounds = sentence_boundaries(text, c.size());
    // [a, z) is the pending chunk; z always sits on a sentence boundary, while a may fall
    // mid-sentence after an overlap.
    std::size_t a = 0, z = 0;
    std::size_t overlap_from = 0;  // first boundary at or after the overlap target; targets only grow
    for (std::size_t k = 1; k < bounds.size(); ++k) {
        const std::size_t b = bounds[k];
        // The pending sentences are emitted once the next sentence would bring the span to
        // chunk_size or more. A single sentence longer than chunk_size stays whole.
        if (z > a && b - a >= chunk_size) {
            push_trimmed(out, c.slice(a, z));
            if (overlap > 0) {
                const std::size_t target = z > overlap ? z - overlap : 0;
                while (bounds[overlap_from] < target) ++overlap_from;  // target <= z, a boundary
                const std::size_t first = bounds[overlap_from];
                // The next chunk starts at the first boundary within the last `overlap`
                // characters. If no boundary lies there, it starts at exactly z - overlap.
                // Example: bounds [0,40,90,120], size 100 and overlap 20 give [0,90) and then
                // [70,120).
                a = first < z ? first : target;
            } else {
                a = z;
            }
        }
        z = b;
    }
    if (z > a) push_trimmed(out, c.slice(a, z));
    return out;
}

Result<std::vector<std::string>> chunk_by_paragraphs(std::string_view text, std::uint64_t chunk_size,
                                                     std::uint64_t overlap) {
    if (Status s = check_sizes(chunk_size, overlap); !s) return s.error();
    std::vector<std::string> out;
    std::string buffer;
    std::uint64_t buffer_chars = 0;
    // The buffer joins paragraphs with "\n\n", and buffer_chars tracks its length in characters,
    // counting each separator as 2.
    auto add = [&](std::string_view para) {
        const std::uint64_t c = unicode::count_chars(para);
        // The buffer is flushed before it would pass chunk_size. The first paragraph never
        // triggers this, so a paragraph longer than chunk_size becomes a chunk on its own.
        if (!buffer.empty() && chunk_size < buffer_chars + c + 2) {
            out.emplace_back(unicode::trim_white_space(buffer));
            if (overlap > 0) {
                // The untrimmed last `overlap` characters of the flushed buffer begin the next
                // chunk, possibly mid-paragraph.
                auto [tail, taken] = tail_chars(buffer, overlap);
                buffer.erase(0, buffer.size() - tail.size());
                buffer_chars = taken;
            } else {
                buffer.clear();
                buffer_chars = 0;
            }
        }
        if (!buffer.empty()) {
            buffer.append("\n\n");
            buffer_chars += 2;
        }
        buffer.append(para);
        buffer_chars += c;
    };
    for (std::size_t start = 0;;) {
        const std::size_t sep = text.find("\n\n", start);
        // Pieces between "\n\n" separators are trimmed, and empty ones are skipped, so runs of
        // blank lines add no paragraphs.
        const std::string_view piece = unicode::trim_white_space(text.substr(start, sep == std::string_view::npos ? sep : sep - start));
        if (!piece.empty()) add(piece);
        if (sep == std::string_view::npos) break;
        start = sep + 2;
    }
    if (!buffer.empty()) push_trimmed(out, buffer);
    return out;
}

Result<std::vector<ChunkInfo>> chunk_with_overlap(std::string_view text, std::uint64_t chunk_size,
                                                  std::uint64_t overlap) {
    if (Status s = check_sizes(chunk_size, overlap); !s) return s.error();
    std::vector<ChunkInfo> out;
    const Chars c(text);
    const std::size_t n = c.size();
    if (n == 0) return out;
    LineCursor first_line(c), last_line(c);
    std::size_t start = 0, prev_end = 0;
    for (std::uint64_t index = 0;; ++index) {
        const bool short_of_end = chunk_size < n - start;  // M < n
        std::size_t end = short_of_end ? start + chunk_size : n;
        // Searching from start + 1 keeps a cut chunk at least two characters long, ending just
        // after its last line feed. With no line feed in range, the chunk keeps the full
        // chunk_size.
        if (short_of_end) {
            // The last line feed in (start, end): the chunk then ends just after it.
            const std::string_view window = text.substr(c.byte(start + 1), c.byte(end) - c.byte(start + 1));
            const std::size_t nl = window.rfind('\n');
            if (nl != std::string_view::npos) end = c.char_at_byte(c.byte(start + 1) + nl) + 1;
        }
        ChunkInfo info;
        info.text = std::string(c.slice(start, end));
        info.start_line = first_line.line_of(start);
        // end - 1 is the chunk's last character, so a chunk ending in a line feed reports the line
        // that feed closes.
        info.end_line = last_line.line_of(end - 1);
        info.start_offset = start;
        info.end_offset = end;
        info.overlap_prev = prev_end > start ? prev_end - start : 0;
        info.chunk_index = index;
        out.push_back(std::move(info));
        if (end == n) break;
        // The start moves forward by at least one character even when a line-feed cut leaves end -
        // overlap at or before the old start. Example: size 10, overlap 5 and a line feed at
        // character 3 give end 4, so the next start is 1.
        start = std::max(start + 1, end > overlap ? end - overlap : 0);
        prev_end = end;
    }
    return out;
}

}  // namespace ombrix::chunking

