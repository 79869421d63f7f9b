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
    explicit CanonicalBuilder(std::string_view tool_name);

    // A string in double quotes; only the double quote is escaped (backslashes stay as they are).
    void add_text(std::string_view key, std::string_view value);
    void add_integer(std::string_view key, std::int64_t value);
    // Six decimals, correctly rounded from the exact binary value with ties to even, as Python's
    // format(x, ".6f") gives; NaN and the infinities in Python's spelling.
    void add_real(std::string_view key, double value);
    void add_bool(std::string_view key, bool value);
    void add_null(std::string_view key);
    // Any other value, by a text of its own (its repr), written as it is.
    void add_verbatim(std::string_view key, std::string_view text);

    // Low half of XXH3-128 (seed 0, default secret) of the canonical text.
    Signature finish();

private:
    struct Pair {
        std::string_view key;
        std::size_t value_begin = 0, value_size = 0;
    };
    // Records the value rendered since value_begin under key.
    void add(std::string_view key, std::size_t value_begin);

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
