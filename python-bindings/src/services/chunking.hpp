// Text chunking with line metadata, document-type guessing and line utilities. Every size, offset and
// count here is in characters (Python str indices), never in UTF-8 bytes.
//
// Thread-safety: all functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::chunking {

struct ChunkInfo {
    std::string text;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
    std::uint64_t start_offset = 0;
    std::uint64_t end_offset = 0;
    std::uint64_t overlap_prev = 0;
    std::uint64_t chunk_index = 0;
};

// The chunkers fail (Value error) for a zero chunk_size or an overlap not below it.
// Chunks of the first two are views into `text`, valid as long as it is.
Result<std::vector<std::string_view>> chunk_by_chars(std::string_view text, std::uint64_t chunk_size,
                                                     std::uint64_t overlap);
Result<std::vector<std::string_view>> chunk_by_sentences(std::string_view text, std::uint64_t chunk_size,
                                                         std::uint64_t overlap);
Result<std::vector<std::string>> chunk_by_paragraphs(std::string_view text, std::uint64_t chunk_size,
                                                     std::uint64_t overlap);
Result<std::vector<ChunkInfo>> chunk_with_overlap(std::string_view text, std::uint64_t chunk_size,
                                                  std::uint64_t overlap);

std::uint64_t count_lines(std::string_view text) noexcept;
std::uint64_t line_at_offset(std::string_view text, std::uint64_t offset);
std::vector<std::uint64_t> find_line_boundaries(std::string_view text);
std::string detect_doc_type(std::string_view source);
std::uint64_t count_tokens_approx(std::string_view text) noexcept;

}  // namespace ombrix::chunking
