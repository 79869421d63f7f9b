// Python declarations of the streaming thinking filter.
#include "binding/registry.hpp"
#include "services/streaming_filter.hpp"

namespace ombrix::bindings::streaming_filter {

namespace core = ombrix::streaming_filter;
using core::ChunkResult;
using core::FilterState;
using py::arg;

// Built by core::make_filter, with suppress_thinking off and a limit of 50000 on thinking content
// by default. A response is fed through process_chunk one chunk at a time, ended with flush so
// that held-back text is emitted, and followed by reset before the next response. should_abort,
// get_abort_reason and get_thinking_length read FilterState members directly, while the other
// methods go through core functions.
constexpr auto filter = py::record_class<FilterState>(
    "StreamingFilter", "Removes thinking markers from a streamed response, chunk by chunk.",
    py::constructor(&core::make_filter, arg("suppress_thinking", false), arg("max_thinking_content", 50000)),
    py::method("process_chunk", &core::process_chunk,
               "Filter one chunk; a marker split across chunks is held back until resolved.", arg("chunk")),
    py::method("flush", &core::flush, "Emit the held-back text at the end of the stream."),
    py::method("reset", &core::reset, "Prepare for a new response."),
    py::method("should_abort", &FilterState::abort, "Whether thinking grew past the limit."),
    py::method("get_abort_reason", &FilterState::abort_reason, "Why the stream should abort, or None."),
    py::method("get_state", &core::state_name, "\"normal\" or \"in_thinking\"."),
    py::method("get_thinking_length", &FilterState::thinking_length,
               "Bytes of thinking text seen since construction or reset."));

// Five fields, with its repr supplied by core::chunk_result_repr.
constexpr auto chunk_result = py::record_class<ChunkResult>(
    "StreamingChunkResult", "Result of processing a streaming chunk",
    py::field("content", &ChunkResult::content, "The text to show for this chunk, markers removed."),
    py::field("is_thinking", &ChunkResult::is_thinking, "Whether the stream is inside a thinking block."),
    py::field("state_changed", &ChunkResult::state_changed, "Whether a thinking block opened or closed."),
    py::field("entering_thinking", &ChunkResult::entering_thinking, "Whether an opening marker was consumed."),
    py::field("exiting_thinking", &ChunkResult::exiting_thinking, "Whether a closing marker was consumed."),
    py::repr(&core::chunk_result_repr));

// Works on a whole text in a single call and uses no StreamingFilter.
constexpr auto strip_thinking_tokens =
    py::function("strip_thinking_tokens", &core::strip_thinking_tokens,
                 "Remove every thinking marker, keeping all other text.", arg("content"));
constexpr auto contains_thinking_tokens = py::function(
    "contains_thinking_tokens", &core::contains_thinking_tokens, "Whether any thinking marker occurs.", arg("content"));
// The offsets count bytes, so they match str indices only while every character before them takes
// one byte; pattern_index tells which marker matched.
constexpr auto find_thinking_tokens =
    py::function("find_thinking_tokens", &core::find_thinking_tokens,
                 "(start, end, pattern_index) of every marker, byte offsets, in text order.", arg("content"));
constexpr auto extract_thinking_content =
    py::function("extract_thinking_content", &core::extract_thinking_content,
                 "Split a complete text into (main_content, thinking_content).", arg("content"));

}  // namespace ombrix::bindings::streaming_filter

// Both record classes are registered: the filter and its chunk result.
OMBRIX_CLASS_OF(streaming_filter, filter);
OMBRIX_CLASS_OF(streaming_filter, chunk_result);
OMBRIX_UNIT(streaming_filter, filter, chunk_result, strip_thinking_tokens, contains_thinking_tokens,
            find_thinking_tokens, extract_thinking_content);
