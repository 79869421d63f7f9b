// Context fitting: which messages of a conversation to keep within a token budget, truncation of one long
// message around a marker, and a priority/age ranking of messages.
//
// Thread-safety: all functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::context_fitter {

struct MessageSlot {
    std::uint64_t index = 0;
    std::uint64_t token_count = 0;
    std::uint8_t priority = 0;
    std::string role;
    float recency = 0.0f;
};

struct FitResult {
    std::vector<std::uint64_t> kept_indices;
    std::uint64_t total_tokens = 0;
    std::uint64_t dropped_count = 0;
    std::uint64_t freed_tokens = 0;
};

// Strategy "fifo", "priority" or "smart" (Value error for any other name).
Result<FitResult> fit_context(const std::vector<MessageSlot>& slots, std::uint64_t budget,
                              std::string_view strategy_name, bool preserve_system);
std::string truncate_message(std::string_view content, std::uint64_t max_tokens, std::uint64_t preserve_lines);
// (index, score) pairs, highest score first, over the shorter of the two lists.
std::vector<std::pair<std::uint64_t, double>> batch_score_messages(const std::vector<std::uint8_t>& priorities,
                                                                   const std::vector<double>& timestamps);

}  // namespace ombrix::context_fitter
