// Thinking-block markers, shared by the streaming filter and the response sanitizer.
#pragma once

#include <string_view>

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

}  // namespace ombrix::streaming_filter
