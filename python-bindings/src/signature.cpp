// Tool-call signatures: a call's name and its arguments, rendered to a canonical text (pairs sorted by
// key, values in a fixed notation), reduced to the low 64 bits of XXH3-128 as 16 hex digits.
//
// The core knows only rendered pieces; walking the Python argument values happens in the binding
// section below, which runs Python code (repr, __index__, __float__) and so must hold the GIL.

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::signature {

// ---- Value notation ---------------------------------------------------------------------------------

// A string value in double quotes; only the double quote is escaped (backslashes stay as they are).
void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t from = 0;
    for (std::size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', from)) {
        out.append(s, from, q - from);
        out.append("\\\"");
        from = q + 1;
    }
    out.append(s, from);
    out.push_back('"');
}

void append_integer(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Six decimals, correctly rounded from the exact binary value with ties to even, as Python's
// format(x, ".6f") gives; NaN and the infinities in Python's spelling.
void append_fixed6(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    char buf[320];  // 309 integer digits at most, a sign, a point and six decimals
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
}

// ---- Canonical text and hash ------------------------------------------------------------------------

// Collects key/value pairs and writes the signature input text. Values are rendered straight into the
// builder's text buffer; pairs refer to them by offset. The first 16 pairs need no heap allocation.
class CanonicalBuilder {
public:
    explicit CanonicalBuilder(std::string_view tool_name) {
        values_.reserve(128);
        tool_name_ = tool_name;
    }

    // Value rendering appends here; call add() after each value.
    std::string& values() noexcept { return values_; }
    std::size_t mark() const noexcept { return values_.size(); }

    // key must stay valid until finish(); the value is values()[value_begin, end).
    void add(std::string_view key, std::size_t value_begin) {
        const Pair p{key, value_begin, values_.size() - value_begin};
        if (count_ < inline_.size()) {
            inline_[count_] = p;
        } else {
            if (count_ == inline_.size()) spill_.assign(inline_.begin(), inline_.end());
            spill_.push_back(p);
        }
        ++count_;
    }

    // "name:k1=v1,k2=v2" with keys in byte order.
    void finish(std::string& text) {
        Pair* first = count_ <= inline_.size() ? inline_.data() : spill_.data();
        Pair* last = first + count_;
        std::sort(first, last, [](const Pair& a, const Pair& b) { return a.key < b.key; });
        text.clear();
        text.append(tool_name_);
        text.push_back(':');
        for (Pair* p = first; p != last; ++p) {
            if (p != first) text.push_back(',');
            text.append(p->key);
            text.push_back('=');
            text.append(values_, p->value_begin, p->value_size);
        }
    }

private:
    struct Pair {
        std::string_view key;
        std::size_t value_begin = 0, value_size = 0;
    };
    std::string_view tool_name_;
    std::string values_;
    std::array<Pair, 16> inline_;
    std::vector<Pair> spill_;
    std::size_t count_ = 0;
};

// Low half of XXH3-128 (seed 0, default secret) as 16 lowercase hex digits.
std::string hash_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t h = XXH3_128bits(text.data(), text.size()).low64;
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 15];
    return out;
}

// ---- Similarity -------------------------------------------------------------------------------------

namespace {
inline std::size_t utf8_length(unsigned char lead) noexcept {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
}  // namespace

// Fraction of character positions that agree, over the byte length; 0 for different byte lengths.
double similarity(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return 0.0;
    if (a == b) return 1.0;
    std::size_t i = 0, j = 0, equal = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t la = std::min(utf8_length(static_cast<unsigned char>(a[i])), a.size() - i);
        const std::size_t lb = std::min(utf8_length(static_cast<unsigned char>(b[j])), b.size() - j);
        if (la == lb && a.compare(i, la, b, j, lb) == 0) ++equal;
        i += la;
        j += lb;
    }
    return static_cast<double>(equal) / static_cast<double>(a.size());
}

}  // namespace ombrix::signature
