// Removing thinking blocks from streamed and complete model output; the thinking-block markers are shared
// with the response sanitizer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/aho_corasick.hpp"

namespace ombrix::streaming_filter {

// The six markers in their fixed order: opening and closing markers interleaved.
inline constexpr std::string_view kThinkingMarkers[6] = {
    "<\xEF\xBD\x9C" "begin\xE2\x96\x81of\xE2\x96\x81thinking\xEF\xBD\x9C>",  // <｜begin▁of▁thinking｜>
    "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81thinking\xEF\xBD\x9C>",    // <｜end▁of▁thinking｜>
    "<|begin_of_thinking|>",
    "<|end_of_thinking|>",
    "<think>",
    "</think>",
};

// Process-wide automata (standard kind, exact bytes), built on first use; safe from any thread.
const aho_corasick::Automaton& start_markers();   // the opening markers, in marker order
const aho_corasick::Automaton& end_markers();     // the closing markers, in marker order
const aho_corasick::Automaton& inline_markers();  // all six; pattern index = position in kThinkingMarkers

// ---- streaming

struct FilterState {
    bool suppress_thinking = false;
    std::uint64_t max_thinking_content = 50000;
    bool in_thinking = false;
    bool abort = false;
    std::optional<std::string> abort_reason;
    std::uint64_t thinking_length = 0;
    std::string residual;  // a proper prefix of a marker of the set the current state looks for
};

struct ChunkResult {
    std::string content;
    bool is_thinking = false;
    bool state_changed = false;
    bool entering_thinking = false;
    bool exiting_thinking = false;
};

FilterState make_filter(bool suppress_thinking, std::uint64_t max_thinking_content);
// Filters one chunk; a marker split across chunks is held back until resolved.
ChunkResult process_chunk(FilterState& st, std::string_view chunk);
// Emits the held-back text at the end of the stream.
ChunkResult flush(FilterState& st);
// Prepares for a new response.
void reset(FilterState& st);
// "normal" or "in_thinking"
const char* state_name(const FilterState& st);
std::string chunk_result_repr(const ChunkResult& r);

// ---- complete texts

// (start, end, marker index) of every marker, byte offsets, in text order.
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> find_thinking_tokens(std::string_view content);
std::string strip_thinking_tokens(std::string_view content);
bool contains_thinking_tokens(std::string_view content);
// (main content, thinking content)
std::pair<std::string, std::string> extract_thinking_content(std::string_view content);

}  // namespace ombrix::streaming_filter
