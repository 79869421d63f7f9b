// Tool-call signatures: a call's name and its arguments rendered to a canonical text (pairs sorted by key,
// values in a fixed notation), reduced to the low 64 bits of XXH3-128 as 16 hex digits.
//
// Thread-safety: all functions are pure.
#pragma once

#include <string_view>

namespace ombrix::signature {

// Fraction of character positions at which two signatures agree, over the byte length; 0.0 for different
// lengths.
double similarity(std::string_view a, std::string_view b) noexcept;

}  // namespace ombrix::signature
