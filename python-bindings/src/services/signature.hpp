// Tool-call signatures: a call's name and its arguments rendered to a canonical text (pairs sorted by key,
// values in a fixed notation), reduced to the low 64 bits of XXH3-128 as 16 hex digits.
//
// Thread-safety: all functions are pure; a CanonicalBuilder belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::signature {

// 16 lowercase hex digits.
using Signature = std::array<char, 16>;

// The canonical text of one call, "name:k1=v1,k2=v2" with keys in byte order. The caller walks the call's
// arguments and adds one pair per argument, each value in the notation of its kind; keys must stay valid
// until finish(). Values are rendered straight into one buffer; the first 16 pairs need no heap allocation.
class CanonicalBuilder {
public:
    explicit CanonicalBuilder(std::string_view tool_name) : tool_name_(tool_name) { values_.reserve(128); }

    // A string in double quotes; only the double quote is escaped (backslashes stay as they are).
    void add_text(std::string_view key, std::string_view value) {
        const std::size_t begin = values_.size();
        append_quoted(values_, value);
        add(key, begin);
    }
    void add_integer(std::string_view key, std::int64_t value) {
        const std::size_t begin = values_.size();
        append_integer(values_, value);
        add(key, begin);
    }
    // Six decimals, correctly rounded from the exact binary value with ties to even, as Python's
    // format(x, ".6f") gives; NaN and the infinities in Python's spelling.
    void add_real(std::string_view key, double value) {
        const std::size_t begin = values_.size();
        append_fixed6(values_, value);
        add(key, begin);
    }
    void add_bool(std::string_view key, bool value) { add_verbatim(key, value ? "true" : "false"); }
    void add_null(std::string_view key) { add_verbatim(key, "null"); }
    // Any other value, by a text of its own (its repr), written as it is.
    [[gnu::always_inline]] void add_verbatim(std::string_view key, std::string_view text) {
        const std::size_t begin = values_.size();
        values_.append(text);
        add(key, begin);
    }

    // Low half of XXH3-128 (seed 0, default secret) of the canonical text.
    Signature finish();

private:
    struct Pair {
        std::string_view key;
        std::size_t value_begin = 0, value_size = 0;
    };
    // The adders are inlined, so a caller's walk over its arguments costs no call per value beyond the
    // notations themselves, which are in signature.cpp.
    static void append_quoted(std::string& out, std::string_view s);
    static void append_integer(std::string& out, std::int64_t v);
    static void append_fixed6(std::string& out, double v);

    // Records the value rendered since value_begin under key.
    [[gnu::always_inline]] void add(std::string_view key, std::size_t value_begin) {
        const Pair p{key, value_begin, values_.size() - value_begin};
        if (count_ < inline_.size()) {
            inline_[count_] = p;
        } else {
            if (count_ == inline_.size()) spill_.assign(inline_.begin(), inline_.end());
            spill_.push_back(p);
        }
        ++count_;
    }

    std::string_view tool_name_;
    std::string values_;
    std::array<Pair, 16> inline_;
    std::vector<Pair> spill_;
    std::size_t count_ = 0;
};

// Fraction of character positions at which two signatures agree, over the byte length; 0.0 for different
// lengths.
double similarity(std::string_view a, std::string_view b) noexcept;

}  // namespace ombrix::signature
