// Python declarations of context fitting.
#include "binding/registry.hpp"
#include "services/context_fitter.hpp"

namespace ombrix::bindings::context_fitter {

namespace core = ombrix::context_fitter;
using core::FitResult;
using core::MessageSlot;
using py::arg;

// Constructor arguments are positional in this order: index, token_count, priority, role, recency.
// priority is an 8-bit unsigned value, so only 0 to 255 fit.
constexpr auto message_slot = py::record_class<MessageSlot>(
    "MessageSlot", "A single message slot with metadata used by the fitting algorithm.",
    py::init<std::uint64_t, std::uint64_t, std::uint8_t, std::string, float>(
        arg("index"), arg("token_count"), arg("priority"), arg("role"), arg("recency")),
    py::field("index", &MessageSlot::index, "Original index in the conversation"),
    py::field("token_count", &MessageSlot::token_count, "Number of tokens in this message"),
    py::field("priority", &MessageSlot::priority, "Priority level (0 = lowest, 255 = highest)"),
    py::field("role", &MessageSlot::role, "Message role (e.g. \"system\", \"user\", \"assistant\")"),
    py::field("recency", &MessageSlot::recency, "Recency score (0.0 = oldest, 1.0 = newest)"));

// kept_indices keeps the original conversation order, not the order the strategy picked messages
// in.
constexpr auto fit_result = py::record_class<FitResult>(
    "FitResult", "Result of a context-fitting operation.",
    py::field("kept_indices", &FitResult::kept_indices, "Indices of messages that were kept, in original order"),
    py::field("total_tokens", &FitResult::total_tokens, "Total token count of kept messages"),
    py::field("dropped_count", &FitResult::dropped_count, "Number of messages that were dropped"),
    py::field("freed_tokens", &FitResult::freed_tokens, "Number of tokens freed by dropping messages"));

// shown_as changes only how the default appears in the Python signature; the value passed is still
// "smart". preserve_system defaults to true.
constexpr auto fit_context = py::function(
    "fit_context", &core::fit_context,
    "Choose which messages to keep within a token budget.\n\n"
    "Strategies: \"fifo\" keeps the newest, \"priority\" the highest scores, \"smart\" the system\n"
    "messages, the first user message and the last two messages, filled with the best of the rest.",
    // The strategy's default has always been shown in double quotes.
    arg("messages"), arg("budget"), arg("strategy", "smart").shown_as("\"smart\""), arg("preserve_system", true));
// The length is approximate. preserve_lines defaults to 5 and sets how many lines are kept on each
// side of the marker.
constexpr auto truncate_message = py::function(
    "truncate_message", &core::truncate_message,
    "Shorten a message to about max_tokens, keeping its first and last lines around a marker.", arg("content"),
    arg("max_tokens"), arg("preserve_lines", 5));
constexpr auto batch_score_messages = py::function(
    "batch_score_messages", &core::batch_score_messages,
    "Rank messages by score = 0.4 * (priority / 100) + 0.6 * (1 - age / max_age), with\n"
    "max_age = max(ages) or 1.0; returns (index, score) pairs, highest score first.",
    arg("priorities"), arg("timestamps"));

}  // namespace ombrix::bindings::context_fitter

// The two record classes are tied to the unit before OMBRIX_UNIT lists them with the three
// functions.
OMBRIX_CLASS_OF(context_fitter, message_slot);
OMBRIX_CLASS_OF(context_fitter, fit_result);
OMBRIX_UNIT(context_fitter, message_slot, fit_result, fit_context, truncate_message, batch_score_messages);
