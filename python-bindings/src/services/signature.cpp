// Tool-call signatures: a call's name and its arguments, rendered to a canonical text (pairs sorted by
// key, values in a fixed notation), reduced to the low 64 bits of XXH3-128 as 16 hex digits.

#include "services/signature.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/hash.hpp"
#include "platform/unicode.hpp"

namespace ombrix::signature {

// ---- Value notation ---------------------------------------------------------------------------------

void CanonicalBuilder::append_quoted(std::string& out, std::string_view s) {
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

void CanonicalBuilder::append_integer(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void CanonicalBuilder::append_fixed6(std::string& out, double v) {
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

// The text is written after the rendered values in the same buffer (reserved first, so appending from the
// buffer to itself never reallocates).
Signature CanonicalBuilder::finish() {
    Pair* first = count_ <= inline_.size() ? inline_.data() : spill_.data();
    Pair* last = first + count_;
    std::sort(first, last, [](const Pair& a, const Pair& b) { return a.key < b.key; });
    std::size_t size = tool_name_.size() + 1;
    for (Pair* p = first; p != last; ++p) size += p->key.size() + 2 + p->value_size;
    const std::size_t start = values_.size();
    values_.reserve(start + size);
    values_.append(tool_name_);
    values_.push_back(':');
    for (Pair* p = first; p != last; ++p) {
        if (p != first) values_.push_back(',');
        values_.append(p->key);
        values_.push_back('=');
        values_.append(values_.data() + p->value_begin, p->value_size);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    Signature hex;
    std::uint64_t h = hash::xxh3_128_low(std::string_view(values_).substr(start));
    for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = kHex[h & 15];
    return hex;
}

// ---- Similarity -------------------------------------------------------------------------------------

// Fraction of character positions that agree, over the byte length; 0 for different byte lengths.
double similarity(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return 0.0;
    if (a == b) return 1.0;
    std::size_t i = 0, j = 0, equal = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t la = std::min(unicode::utf8_length(static_cast<unsigned char>(a[i])), a.size() - i);
        const std::size_t lb = std::min(unicode::utf8_length(static_cast<unsigned char>(b[j])), b.size() - j);
        if (la == lb && a.compare(i, la, b, j, lb) == 0) ++equal;
        i += la;
        j += lb;
    }
    return static_cast<double>(equal) / static_cast<double>(a.size());
}

}  // namespace ombrix::signature
