// Content block deduplication: a text split into paragraphs and fenced code blocks, each normalised and
// hashed with XXH3-64 (low 48 bits), and the blocks that repeat an earlier one.
//
// Every function is pure; the seen set lives for one call only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::dedup {

struct HashedBlock {
    std::string_view text;
    std::uint64_t hash48;
    bool hashed;  // false: shorter than the threshold, no hash
    bool duplicate;
};

struct Duplicate {
    std::uint64_t index;
    std::uint64_t hash48;
};

// Trimmed, whitespace runs collapsed to one space, ASCII letters lower-cased, trailing . , ; : dropped.
std::string normalize(std::string_view block);
// 12 lowercase hex digits.
std::string format_hash(std::uint64_t h48);
// Every block in order; blocks shorter than min_length bytes once trimmed are not hashed.
std::vector<HashedBlock> hash_blocks(std::string_view content, std::uint64_t min_length);
// The blocks whose hash occurred for an earlier block.
std::vector<Duplicate> find_duplicates(std::string_view content, std::uint64_t min_length);

}  // namespace ombrix::dedup
