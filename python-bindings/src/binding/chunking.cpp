// Python declarations of text chunking and the line utilities.
#include "binding/registry.hpp"
#include "services/chunking.hpp"

namespace ombrix::bindings::chunking {

namespace core = ombrix::chunking;
using core::ChunkInfo;
using py::arg;

// This is the default chunk_size for all four chunkers (sentences, chars, paragraphs,
// with_overlap), so changing it changes the Python default of each.
constexpr std::uint64_t kDefaultChunkSize = 1344;
// This is the default overlap for the same four chunkers: 128 characters, about a tenth of the
// 1344-character default chunk.
constexpr std::uint64_t kDefaultOverlap = 128;

// A sentence longer than chunk_size is kept whole, so one chunk can exceed chunk_size.
constexpr auto chunk_by_sentences = py::function(
    "chunk_by_sentences", &core::chunk_by_sentences,
    "Split text into chunks of whole sentences below chunk_size characters, overlapping by up to\n"
    "overlap characters; a longer sentence stays whole.",
    arg("text"), arg("chunk_size", kDefaultChunkSize), arg("overlap", kDefaultOverlap));
// These chunks are trimmed, whereas ChunkInfo.text from chunk_with_overlap is not.
constexpr auto chunk_by_chars = py::function(
    "chunk_by_chars", &core::chunk_by_chars,
    "Split text into trimmed chunks of chunk_size characters, each overlapping the previous one.", arg("text"),
    arg("chunk_size", kDefaultChunkSize), arg("overlap", kDefaultOverlap));
constexpr auto chunk_by_paragraphs = py::function(
    "chunk_by_paragraphs", &core::chunk_by_paragraphs,
    "Group paragraphs (separated by blank lines) into chunks of about chunk_size characters.", arg("text"),
    arg("chunk_size", kDefaultChunkSize), arg("overlap", kDefaultOverlap));
// Despite the argument name source, this takes a file name and judges it by its ending.
constexpr auto detect_doc_type = py::function(
    "detect_doc_type", &core::detect_doc_type,
    "Guess the document type (\"html\", \"markdown\", \"code\", \"json\", \"yaml\", \"xml\", \"csv\" or\n"
    "\"text\") from a file name's ending.",
    arg("source"));
// For example, "foo, bar1" counts as 3 tokens: foo, the comma, and bar1.
constexpr auto count_tokens_approx = py::function(
    "count_tokens_approx", &core::count_tokens_approx,
    "Approximate token count: one per run of letters and digits, one per ASCII punctuation mark.", arg("text"));

// init builds ChunkInfo{...} from its arguments in order, so the seven types and names must follow
// the record's field order. No method changes the record, so the class is immutable and skips the
// access flag. Because it has a constructor, it can be subclassed.
constexpr auto chunk_info = py::record_class<ChunkInfo>(
    "ChunkInfo", "Chunk information with line numbers and offsets.",
    py::init<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>(
        arg("text"), arg("start_line"), arg("end_line"), arg("start_offset"), arg("end_offset"), arg("overlap_prev"),
        arg("chunk_index")),
    py::field("text", &ChunkInfo::text, "The chunk's characters, not trimmed."),
    py::field("start_line", &ChunkInfo::start_line, "Line of the chunk's first character (1-based)."),
    py::field("end_line", &ChunkInfo::end_line, "Line of the chunk's last character (1-based)."),
    py::field("start_offset", &ChunkInfo::start_offset, "Character index of the first character."),
    py::field("end_offset", &ChunkInfo::end_offset, "Character index one past the last character."),
    py::field("overlap_prev", &ChunkInfo::overlap_prev, "Characters shared with the previous chunk."),
    py::field("chunk_index", &ChunkInfo::chunk_index, "Position in the result, from 0."));

// For example, "" gives 0, "a" gives 1, "a\n" gives 2, and "a\nb" gives 2.
constexpr auto count_lines = py::function("count_lines", &core::count_lines,
                                          "Number of lines: 0 for the empty text, else line feeds plus one.",
                                          arg("text"));
constexpr auto find_line_boundaries = py::function(
    "find_line_boundaries", &core::find_line_boundaries, "Character offsets at which lines start.", arg("text"));
// An offset at or past the end is treated as the last character, so it gives the last line rather
// than an error.
constexpr auto line_at_offset = py::function(
    "line_at_offset", &core::line_at_offset,
    "1-based line of the character at offset (offsets past the end count as the last character).", arg("text"),
    arg("offset"));
// A chunk ends just after a line feed when one is found within chunk_size; otherwise it ends at
// chunk_size characters.
constexpr auto chunk_with_overlap = py::function(
    "chunk_with_overlap", &core::chunk_with_overlap,
    "Split text into chunks of at most chunk_size characters, ending after a line feed where one is\n"
    "found, with line numbers and character offsets.",
    arg("text"), arg("chunk_size", kDefaultChunkSize), arg("overlap", kDefaultOverlap));

}  // namespace ombrix::bindings::chunking

// This must come after chunk_info and before OMBRIX_UNIT. It ties ChunkInfo records returned from
// core functions to this class, which is built on first need.
OMBRIX_CLASS_OF(chunking, chunk_info);
OMBRIX_UNIT(chunking, chunk_by_sentences, chunk_by_chars, chunk_by_paragraphs, detect_doc_type, count_tokens_approx,
            chunk_info, count_lines, find_line_boundaries, line_at_offset, chunk_with_overlap);
