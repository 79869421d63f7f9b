// Strict JSON reader (own, iterative) and compact writer. The validity check is the streaming check in
// json_validate.cpp; the reader is the authority on acceptance and on error text, and the tests hold the
// check to the reader's verdicts.
#include "platform/json.hpp"
#include "platform/message.hpp"
#include "platform/unicode.hpp"


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ombrix::json {
namespace {

// Each reason is looked up as kReasonText[reason] in error_text, so the enumerators must stay in
// the same order as the strings of that table, and a new reason needs its text at the matching
// place; kCount is not a reason but the number of them.
enum class Reason : unsigned char {
    EofValue,
    EofList,
    EofObject,
    EofString,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    KeyMustBeString,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidCodePoint,
    ControlCharacter,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    RecursionLimit,
    InvalidUtf8,
    kCount,
};

// One message per Reason, in enumerator order; error_text is the only reader and adds the line and
// column to it.
constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "EOF while parsing a value",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "key must be a string",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "recursion limit exceeded",
    "invalid UTF-8",
}};

// JSON allows exactly these four whitespace bytes; form feed, vertical tab and non-ASCII spaces
// are not skipped and end up as unexpected characters.
inline bool is_ws(unsigned char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// The unsigned subtraction wraps bytes below '0' to large values, so the single comparison checks
// both ends of '0'..'9'.
inline bool is_digit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }

// End of the run of printable ASCII string bytes at p: the first '"', '\\', control byte or byte >= 0x80.
inline const unsigned char* plain_string_run(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
    // 0x20 is the bound for the signed less-than below, which catches both control bytes and every
    // byte >= 0x80.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed comparison: bytes >= 0x80 are negative, so one test finds controls and non-ASCII bytes.
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmplt_epi8(v, space));
        // Bit i of the mask is set when byte i of the block is special; counting trailing zeros
        // gives the first one, e.g. a quote at byte 5 of a block with no earlier special byte
        // returns p + 5.
        const int mask = _mm_movemask_epi8(special);
        if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p != end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
    // The scalar loop above handles the last fewer than 16 bytes, or the whole run when SSE2 is
    // not available; both stop on the same four kinds of byte.
    return p;
}

// OR-ing 0x20 turns 'A'..'F' into 'a'..'f', so one range test covers both cases; any other byte
// gives -1, which read_hex4 treats as an invalid escape.
inline int hex_value(unsigned char c) noexcept {
    if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
    c |= 0x20;
    if (static_cast<unsigned>(c - 'a') < 6u) return c - 'a' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when malformed
// (overlong forms, surrogates and values above U+10FFFF are malformed).
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept {
    // 0xC0 and 0xC1 would only start overlong two-byte forms, so the two-byte range starts at
    // 0xC2; lead bytes 0x80..0xC1 and 0xF5..0xFF fall through to 0.
    const unsigned char c = p[0];
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i) { return i < avail && unicode::is_continuation(p[i]); };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // p[1] is read directly below, so at least two bytes must remain before the second-byte
        // range checks.
        if (avail < 2) return 0;
        const unsigned char c1 = p[1];
        // After E0 a second byte below 0xA0 would encode a value below U+0800 (overlong); after ED
        // a second byte from 0xA0 up would encode a surrogate U+D800..U+DFFF.
        if (c == 0xE0 && c1 < 0xA0) return 0;
        if (c == 0xED && c1 >= 0xA0) return 0;
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 2) return 0;
        const unsigned char c1 = p[1];
        // After F0 a second byte below 0x90 is overlong (below U+10000); after F4 one from 0x90 up
        // lies above U+10FFFF.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Callers pass at most 0x10FFFF, since read_string combines surrogate pairs before calling; e.g.
// 0x20AC becomes E2 82 AC.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

// Objects keep members sorted by key bytes with unique keys; the later of two equal keys wins. An order of
// indices is sorted rather than the members themselves, so that each member moves exactly once.
void finish_object(Object& members) {
    // Fewer than two members cannot be out of order or duplicated.
    const std::size_t n = members.size();
    if (n < 2) return;
    // Strict less-than between neighbours also rules out equal adjacent keys, so an already
    // sorted, duplicate-free object is left as it is. std::string comparison orders chars as
    // unsigned bytes, matching the prefix order built below.
    bool strictly_sorted = true;
    for (std::size_t i = 1; i < n; ++i) {
        if (!(members[i - 1].first < members[i].first)) {
            strictly_sorted = false;
            break;
        }
    }
    if (strictly_sorted) return;
    // Keys sort by their first eight bytes as one big-endian integer; only equal prefixes compare the
    // whole key. Machine-written objects ("key_1", "key_2", ...) mostly differ within the prefix.
    struct SortKey {
        std::uint64_t prefix;
        std::size_t index;
    };
    // Shorter keys are padded with zero bytes, so "a" and "a\0" share a prefix; the full
    // comparison in the sort tells such keys apart.
    std::vector<SortKey> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& key = members[i].first;
        std::uint64_t prefix = 0;
        const std::size_t take = key.size() < 8 ? key.size() : 8;
        for (std::size_t b = 0; b < take; ++b)
            prefix |= std::uint64_t(static_cast<unsigned char>(key[b])) << (56 - 8 * b);
        order[i] = {prefix, i};
    }
    // Equal keys are ordered by their original index, so in each run of equal keys the last one in
    // the text comes last; the copy loop then keeps only that one. E.g. keys b, a, b at indices 0,
    // 1, 2 sort to a(1), b(0), b(2), and b(0) is dropped.
    std::sort(order.begin(), order.end(), [&](const SortKey& a, const SortKey& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int c = members[a.index].first.compare(members[b.index].first);
        return c < 0 || (c == 0 && a.index < b.index);
    });
    Object sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Member& m = members[order[i].index];
        if (i + 1 < n && m.first == members[order[i + 1].index].first) continue;  // a later one wins
        sorted.push_back(std::move(m));
    }
    members = std::move(sorted);
}

// One pass over the text with an explicit stack. Build = false only checks (no allocation at all);
// Build = true also produces the value.
template <bool Build>
class Reader {
public:
    // The text is read as unsigned bytes so that the comparisons with 0x20 and 0x80 and the UTF-8
    // checks see values 0..255.
    explicit Reader(std::string_view text) noexcept
        : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

    // A goto state machine: value parses one value, close pops a finished container into its
    // parent, and after handles a comma, a closing bracket or the end. Nesting is kept in depth
    // and in_object instead of recursion. On false, reason() and error_offset() describe the
    // failure; root is written only when Build is true, so the check mode passes nullptr.
    bool run(Value* root) {
        int depth = 0;
        // Levels run from 1 to kMaxDepth (0 is the top level and is never read), and the depth
        // test before each increment keeps the index in range.
        bool in_object[kMaxDepth + 1] = {};  // the kind of each open container, by level

    value:
        skip_ws();
        // At top level a missing value is EofValue; inside a container the message names the
        // container kind.
        if (p_ == end_) return fail(eof_reason(depth, in_object), p_);
        switch (*p_) {
            case '{':
                if (depth == kMaxDepth) return fail(Reason::RecursionLimit, p_);
                ++p_;
                in_object[++depth] = true;
                // Each open container gets a stack entry whose second half holds the key of the
                // member being read; emit moves that key into the object.
                if constexpr (Build) stack_.emplace_back(Value{Object{}}, std::string{});
                skip_ws();
                if (p_ == end_) return fail(Reason::EofObject, p_);
                // An empty object goes straight to close; read_key is only called when a member
                // follows.
                if (*p_ == '}') {
                    ++p_;
                    goto close;
                }
                // read_key consumes the key and the colon, leaving p_ at the member's value.
                if (!read_key()) return false;
                goto value;
            case '[':
                if (depth == kMaxDepth) return fail(Reason::RecursionLimit, p_);
                ++p_;
                in_object[++depth] = false;
                if constexpr (Build) stack_.emplace_back(Value{Array{}}, std::string{});
                skip_ws();
                if (p_ == end_) return fail(Reason::EofList, p_);
                if (*p_ == ']') {
                    ++p_;
                    goto close;
                }
                goto value;
            case '"': {
                ++p_;
                if constexpr (Build) {
                    std::string s;
                    if (!read_string(&s)) return false;
                    emit(Value{std::move(s)}, root);
                } else {
                    if (!read_string(nullptr)) return false;
                }
                goto after;
            }
            case 't':
                if (!literal("true")) return false;
                if constexpr (Build) emit(Value{true}, root);
                goto after;
            case 'f':
                if (!literal("false")) return false;
                if constexpr (Build) emit(Value{false}, root);
                goto after;
            case 'n':
                if (!literal("null")) return false;
                if constexpr (Build) emit(Value{}, root);
                goto after;
            default:
                // A number must start with '-' or a digit, so a leading '+' or '.' is reported as
                // ExpectedValue.
                if (*p_ == '-' || is_digit(*p_)) {
                    if (!read_number(root)) return false;
                    goto after;
                }
                return fail(Reason::ExpectedValue, p_);
        }

    // Keys are sorted and duplicates removed when an object closes, before it is placed in its
    // parent or becomes the root.
    close:
        --depth;
        if constexpr (Build) {
            Value done = std::move(stack_.back().first);
            stack_.pop_back();
            if (auto* members = std::get_if<Object>(&done.v)) finish_object(*members);
            emit(std::move(done), root);
        }

    after:
        skip_ws();
        // Depth 0 means the top-level value is complete; only whitespace may follow it.
        if (depth == 0) {
            if (p_ != end_) return fail(Reason::TrailingCharacters, p_);
            return true;
        }
        if (p_ == end_) return fail(in_object[depth] ? Reason::EofObject : Reason::EofList, p_);
        if (*p_ == ',') {
            ++p_;
            skip_ws();
            // After a comma, running out of text gives EofObject inside an object but EofValue
            // inside a list.
            if (p_ == end_) return fail(in_object[depth] ? Reason::EofObject : Reason::EofValue, p_);
            // A closing bracket right after a comma is a trailing comma.
            if (*p_ == (in_object[depth] ? '}' : ']')) return fail(Reason::TrailingComma, p_);
            // Inside an object the next member's key and colon are read before going back to the
            // value label.
            if (in_object[depth] && !read_key()) return false;
            goto value;
        }
        if (*p_ == (in_object[depth] ? '}' : ']')) {
            ++p_;
            goto close;
        }
        return fail(in_object[depth] ? Reason::ExpectedObjectCommaOrEnd : Reason::ExpectedListCommaOrEnd, p_);
    }

    // Meaningful only after run has returned false.
    Reason reason() const noexcept { return reason_; }
    std::size_t error_offset() const noexcept { return static_cast<std::size_t>(error_at_ - begin_); }

private:
    static Reason eof_reason(int depth, const bool* in_object) noexcept {
        if (depth == 0) return Reason::EofValue;
        return in_object[depth] ? Reason::EofObject : Reason::EofList;
    }

    // Returns false so that callers can write return fail(...) and pass the failure up in one
    // statement.
    bool fail(Reason r, const unsigned char* at) noexcept {
        reason_ = r;
        error_at_ = at;
        return false;
    }

    void skip_ws() noexcept {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }

    // With an empty stack the finished value is the whole document. The key is moved out of the
    // stack entry; read_key clears it before reading the next one.
    void emit(Value&& v, Value* root) {
        if (stack_.empty()) {
            *root = std::move(v);
            return;
        }
        auto& [container, key] = stack_.back();
        if (auto* items = std::get_if<Array>(&container.v)) {
            items->push_back(std::move(v));
        } else {
            std::get<Object>(container.v).emplace_back(std::move(key), std::move(v));
        }
    }

    // At a member's key: the key string, whitespace and the colon.
    bool read_key() {
        // Callers have already skipped whitespace and checked that p_ is not at the end, so *p_
        // can be read.
        if (*p_ != '"') return fail(Reason::KeyMustBeString, p_);
        ++p_;
        if constexpr (Build) {
            std::string& key = stack_.back().second;
            key.clear();
            if (!read_string(&key)) return false;
        } else {
            if (!read_string(nullptr)) return false;
        }
        skip_ws();
        if (p_ == end_) return fail(Reason::EofObject, p_);
        if (*p_ != ':') return fail(Reason::ExpectedColon, p_);
        ++p_;
        return true;
    }

    // Compares byte by byte: running out of text reports EofValue at the end, a wrong byte reports
    // ExpectedIdent at that byte, e.g. "tru" versus "trux". Bytes after the word are left to the
    // after label, so "truex" fails there.
    bool literal(std::string_view word) noexcept {
        const std::size_t avail = static_cast<std::size_t>(end_ - p_);
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (i == avail) return fail(Reason::EofValue, end_);
            if (p_[i] != static_cast<unsigned char>(word[i])) return fail(Reason::ExpectedIdent, p_ + i);
        }
        p_ += word.size();
        return true;
    }

    // After the opening quote; leaves p_ after the closing quote.
    bool read_string(std::string* out) {
        // Each turn copies a run of plain bytes in one append, then deals with the single byte
        // that ended it: the closing quote, a control byte, a UTF-8 sequence or an escape.
        for (;;) {
            const unsigned char* run = p_;
            p_ = plain_string_run(p_, end_);
            if constexpr (Build) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return fail(Reason::EofString, p_);
            const unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            // Raw bytes below 0x20 are not allowed in strings and must be escaped.
            if (c < 0x20) return fail(Reason::ControlCharacter, p_);
            // A non-ASCII sequence is checked as a whole and copied unchanged, so the output holds
            // the same bytes as the input.
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence(p_, end_);
                if (n == 0) return fail(Reason::InvalidUtf8, p_);
                if constexpr (Build) out->append(reinterpret_cast<const char*>(p_), n);
                p_ += n;
                continue;
            }
            // A backslash.
            const unsigned char* escape = p_;
            // A backslash as the last byte of the text is an unterminated string.
            if (++p_ == end_) return fail(Reason::EofString, p_);
            char simple = 0;
            switch (*p_) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': break;
                default: return fail(Reason::InvalidEscape, p_);
            }
            if (simple) {
                if constexpr (Build) out->push_back(simple);
                ++p_;
                continue;
            }
            ++p_;
            int cp = read_hex4();
            if (cp < 0) return false;
            // A trailing surrogate without a leading one is reported at the backslash of its
            // escape.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Reason::InvalidCodePoint, escape);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                    // With no bytes left the string is unterminated; with exactly one byte left,
                    // or any other continuation, the surrogate is lone.
                    if (p_ == end_) return fail(Reason::EofString, p_);
                    return fail(Reason::LoneLeadingSurrogate, p_);
                }
                p_ += 2;
                const int low = read_hex4();
                if (low < 0) return false;
                // p_ - 6 points back at the backslash of the second escape (two escape characters
                // and four hex digits).
                if (low < 0xDC00 || low > 0xDFFF) return fail(Reason::LoneLeadingSurrogate, p_ - 6);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if constexpr (Build) append_utf8(*out, static_cast<std::uint32_t>(cp));
        }
    }

    // Reads exactly four hex digits into 0..0xFFFF, or sets the reason and returns -1; the comma
    // expression does both in one return.
    int read_hex4() noexcept {
        int cp = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return fail(Reason::EofString, p_), -1;
            const int h = hex_value(*p_);
            if (h < 0) return fail(Reason::InvalidEscape, p_), -1;
            cp = cp * 16 + h;
            ++p_;
        }
        return cp;
    }

    // Integers that fit uint64_t become uint64_t; negative ones down to -2^63 become int64_t;
    // anything else, fractions, exponents and larger integers, goes through read_double.
    bool read_number(Value* root) {
        const unsigned char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return fail(Reason::EofValue, p_);
        std::uint64_t magnitude = 0;
        bool overflow = false;
        const unsigned char* digits = p_;
        if (*p_ == '0') {
            ++p_;
            // A leading zero may not be followed by another digit: "01" fails at the '1'.
            if (p_ != end_ && is_digit(*p_)) return fail(Reason::InvalidNumber, p_);
        } else if (is_digit(*p_)) {
            while (p_ != end_ && is_digit(*p_)) {
                const unsigned d = *p_ - '0';
                // magnitude * 10 + d exceeds the maximum exactly when magnitude > (max - d) / 10.
                // The loop keeps reading digits after an overflow, but the wrapped value is then
                // not used.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                magnitude = magnitude * 10 + d;
                ++p_;
            }
        } else {
            // A '-' followed by anything but a digit.
            return fail(Reason::InvalidNumber, p_);
        }
        const std::size_t integer_digits = static_cast<std::size_t>(p_ - digits);
        bool integral = true;
        bool has_exponent = false;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_) return fail(Reason::EofValue, p_);
            if (!is_digit(*p_)) return fail(Reason::InvalidNumber, p_);
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            has_exponent = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return fail(Reason::EofValue, p_);
            if (!is_digit(*p_)) return fail(Reason::InvalidNumber, p_);
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (integral && !overflow) {
            // Zero goes to the unsigned branch even with a sign, so "-0" is read as the unsigned
            // integer 0 and not as a negative double.
            if (!negative || magnitude == 0) {
                if constexpr (Build) emit(Value{magnitude}, root);
                return true;
            }
            // 2^63 is the largest magnitude int64_t holds when negated; 0 - magnitude wraps in
            // unsigned arithmetic, and the conversion gives the two's-complement value, e.g.
            // INT64_MIN for 2^63.
            if (magnitude <= (std::uint64_t{1} << 63)) {
                if constexpr (Build) emit(Value{static_cast<std::int64_t>(0 - magnitude)}, root);
                return true;
            }
        }
        if constexpr (!Build) {
            // Without an exponent, fewer than 309 integer digits stay below the largest double.
            if (!has_exponent && integer_digits < 309) return true;
        }
        const std::string_view number(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        double d = 0;
        // Both too large and malformed input are reported as NumberOutOfRange at the first byte of
        // the number.
        if (!read_double(number, d)) return fail(Reason::NumberOutOfRange, start);
        if constexpr (Build) emit(Value{d}, root);
        return true;
    }

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    // The default reason is only replaced by fail; it is what reason() gives if it is read without
    // a failure.
    Reason reason_ = Reason::ExpectedValue;
    const unsigned char* error_at_ = nullptr;
    // Open containers with the pending member key (build mode only).
    std::vector<std::pair<Value, std::string>> stack_;
};

// "{reason} at line {L} column {C}", both 1-based; columns count characters.
std::string error_text(std::string_view text, Reason reason, std::size_t offset) {
    // Counts up to the error offset: a newline starts a new line, and UTF-8 continuation bytes do
    // not advance the column, so each character counts once. E.g. an error at offset 3 of
    // "[\xC3\xA9" is at column 3.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if (!unicode::is_continuation(c)) {
            ++column;
        }
    }
    return message::format("{} at line {} column {}", {kReasonText[reason], line, column});
}

// Check mode: the reader builds no value, and no root is given.
bool reader_accepts(std::string_view text) noexcept {
    Reader<false> reader(text);
    return reader.run(nullptr);
}

}  // namespace

// Parses into root; on failure the message carries the reason and its line and column.
Result<Value> parse(std::string_view text) {
    Reader<true> reader(text);
    Value root;
    if (!reader.run(&root)) return value_error(error_text(text, reader.reason(), reader.error_offset()));
    return root;
}

bool is_valid_stop_early(std::string_view text) noexcept { return reader_accepts(text); }

// The streaming check (json_validate.cpp) builds nothing and beats a tape-building parser at every size.
bool is_valid(std::string_view text) noexcept { return is_valid_streaming(text); }

// The whole string must be consumed and the result finite. Out of range means either overflow or
// underflow: decimal_overflows separates them, e.g. "1e400" fails, "1e-400" gives 0.0 and
// "-1e-400" gives -0.0.
bool read_double(std::string_view number, double& value) noexcept {
    const char* last = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), last, value);
    if (ec == std::errc::result_out_of_range) {
        if (decimal_overflows(number)) return false;
        value = !number.empty() && number.front() == '-' ? -0.0 : 0.0;
        return true;
    }
    return ec == std::errc{} && ptr == last && std::isfinite(value);
}

// Plain bytes are copied in runs; only '"', the backslash and bytes below 0x20 are escaped. '/'
// and bytes >= 0x80 pass through unchanged, so the input's UTF-8 is kept as is.
void write_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    for (; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.append(run, static_cast<std::size_t>(p - run));
    out.push_back('"');
}

// Called on numbers the reader has accepted, so only digits, one point, an 'e' or 'E' and signs
// occur. The result is true when the first significant digit is worth at least 10^0 after the
// exponent is applied, i.e. the value is at least 1 and its range error was an overflow.
bool decimal_overflows(std::string_view number) noexcept {
    const char* first = number.data();
    const char* const last = first + number.size();
    if (first != last && *first == '-') ++first;
    // E.g. "123.4" gives 3; "0.001" gives -2, since each zero after the point and before the first
    // nonzero digit counts down.
    long long position = 0;  // decimal exponent of the first significant digit, plus one
    bool seen_point = false, found = false;
    const char* q = first;
    for (; q != last && *q != 'e' && *q != 'E'; ++q) {
        if (*q == '.') {
            seen_point = true;
            continue;
        }
        if (!found && *q != '0') {
            found = true;
            if (seen_point) break;
        }
        if (found && !seen_point) ++position;
        if (!found && seen_point) --position;
    }
    // An all-zero mantissa is zero whatever the exponent, so it cannot overflow.
    if (!found) return false;
    while (q != last && *q != 'e' && *q != 'E') ++q;
    long long exponent = 0;
    if (q != last) {
        ++q;
        bool neg = false;
        if (q != last && (*q == '+' || *q == '-')) neg = *q++ == '-';
        // The exponent is capped at 10^9, so a very long exponent cannot overflow long long while
        // still deciding the sign of the sum.
        for (; q != last; ++q) exponent = std::min<long long>(exponent * 10 + (*q - '0'), 1'000'000'000);
        if (neg) exponent = -exponent;
    }
    return position + exponent > 0;
}

// to_chars without a precision gives the shortest text that reads back as the same double. The
// digits are kept without the point, and exponent is the scientific exponent plus one, so the
// value is 0.d1d2... × 10^exponent. E.g. 1234.5 gives "1.2345e+03", digits 12345, exponent 4.
Decimal shortest_decimal(double value) noexcept {
    Decimal d;
    d.negative = std::signbit(value);
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    // "d[.ddd]e[+-]XX"
    const char* p = buf;
    const char* end = res.ptr;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    int exponent = 0;
    // A '+' is skipped because from_chars rejects it, while a '-' is left in place and read as
    // part of the integer.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
    d.exponent = exponent + 1;
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

void write_double(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";  // not produced by the reader; the writer never emits invalid JSON
        return;
    }
    const Decimal d = shortest_decimal(value);
    const int n = d.count, k = d.exponent;
    if (d.negative) out.push_back('-');
    // Layouts: plain decimal when 1 <= k <= 16, with ".0" added to whole numbers so that they read
    // back as doubles (100.0 has n 1, k 3 and gives "100.0"; zero gives "0.0"). Leading "0." for
    // -4 <= k <= 0 (0.00012 has k -3 and gives "0.00012"). Scientific otherwise.
    if (k > 0 && k <= 16) {
        if (n <= k) {
            out.append(d.digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(k - n), '0');
            out += ".0";
        } else {
            out.append(d.digits, static_cast<std::size_t>(k));
            out.push_back('.');
            out.append(d.digits + k, static_cast<std::size_t>(n - k));
        }
    } else if (k > -5 && k <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out.append(d.digits, static_cast<std::size_t>(n));
    } else {
        // Scientific form with exponent k - 1 and no '+' or leading zeros: 1e20 gives "1e20",
        // 1.5e-7 gives "1.5e-7".
        out.push_back(d.digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d.digits + 1, static_cast<std::size_t>(n - 1));
        }
        out.push_back('e');
        char buf[8];
        const auto res = std::to_chars(buf, buf + sizeof buf, k - 1);
        out.append(buf, res.ptr);
    }
}

// Depth-first walk: each open container has a frame with the index of its next child. A container
// writes its opening bracket and pushes a frame; then the inner loop finds the next child to
// write, or writes the closing bracket and pops the frame.
void write(const Value& root, std::string& out) {
    // Explicit stack: values built by hand may nest deeper than anything the reader produces.
    struct Frame {
        const Value* container;
        std::size_t next;
    };
    std::vector<Frame> stack;
    const Value* v = &root;
    for (;;) {
        // Write v (opening it if it is a container).
        switch (v->v.index()) {
            case 0: out += "null"; break;
            case 1: out += std::get<bool>(v->v) ? "true" : "false"; break;
            case 2: {
                // 24 bytes holds the 20 digits of any uint64_t and the sign and 19 digits of any
                // int64_t.
                char buf[24];
                out.append(buf, std::to_chars(buf, buf + sizeof buf, std::get<std::uint64_t>(v->v)).ptr);
                break;
            }
            case 3: {
                char buf[24];
                out.append(buf, std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(v->v)).ptr);
                break;
            }
            case 4: write_double(std::get<double>(v->v), out); break;
            case 5: write_string(std::get<std::string>(v->v), out); break;
            case 6: out.push_back('['); stack.push_back({v, 0}); break;
            case 7: out.push_back('{'); stack.push_back({v, 0}); break;
        }
        // Find the next value to write, closing finished containers.
        v = nullptr;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (const auto* items = std::get_if<Array>(&top.container->v)) {
                if (top.next < items->size()) {
                    // A comma goes before every child except the first, so empty containers close
                    // straight after opening.
                    if (top.next) out.push_back(',');
                    v = &(*items)[top.next++];
                    break;
                }
                out.push_back(']');
            } else {
                const auto& members = std::get<Object>(top.container->v);
                if (top.next < members.size()) {
                    if (top.next) out.push_back(',');
                    // Members are written in stored order, which is sorted only for objects built
                    // by the reader.
                    write_string(members[top.next].first, out);
                    out.push_back(':');
                    v = &members[top.next++].second;
                    break;
                }
                out.push_back('}');
            }
            stack.pop_back();
        }
        // No value left and the stack is empty: the root is complete.
        if (!v) return;
    }
}

// Writes into a new string and returns it.
std::string write(const Value& value) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace ombrix::json
