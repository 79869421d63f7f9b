// Heuristic token estimate: words (runs of non-White_Space characters), ASCII punctuation and non-ASCII
// characters, summed as documented and rounded. No tables, no model.
//
// Thread-safety: every function is pure; count_fast_batch runs on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ombrix::tokenizer {

// Heuristic token estimate from words, ASCII punctuation and non-ASCII characters. One pass, allocates
// nothing.
std::uint64_t count_fast(std::string_view text) noexcept;

// The estimate of every text, computed on the pool; results in input order.
std::vector<std::uint64_t> count_fast_batch(const std::vector<std::string_view>& texts);

// Word count under the same word definition as count_fast (runs of non-White_Space characters).
std::size_t count_words(std::string_view text) noexcept;

}  // namespace ombrix::tokenizer
