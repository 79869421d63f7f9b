// Python declarations of the chat protocol's value types and their round trips.
#include "binding/registry.hpp"
#include "services/protocol.hpp"

// A JSON value crosses the boundary as its compact JSON text.
template <>
struct ombrix::py::ToPython<ombrix::json::Value> {
    // Python therefore receives the text produced by json::write rather than a nested object, and
    // has to parse it to inspect the value.
    static PyObject* convert(const json::Value& value) { return text_to_python(json::write(value)); }
};

namespace ombrix::bindings::protocol {

namespace core = ombrix::protocol;
using core::MessageRecord;
using core::Role;
using core::StreamChunkRecord;
using core::ToolCallRecord;
using core::UsageRecord;
using py::arg;
using py::None;

// as_str and __str__ both call provider_string, so str(Role.User) equals Role.User.as_str().
constexpr auto role = py::record_class<Role>(
    "Role", "Sender role for a chat message.",  //
    py::variant("System", Role::System), py::variant("User", Role::User), py::variant("Assistant", Role::Assistant),
    py::variant("Tool", Role::Tool),
    py::method("as_str", &core::provider_string,
               "Provider/API string representation (\"system\" | \"user\" | \"assistant\" | \"tool\")."),
    py::str(&core::provider_string), py::repr(&core::role_repr), py::enum_behaviour);

// arguments defaults to the JSON text "{}" when omitted. The stored value is a JSON string, not a
// dict.
constexpr auto tool_call = py::record_class<ToolCallRecord>(
    "ToolCall", "A tool invocation requested by the model.",
    py::constructor(&core::make_tool_call, arg("id"), arg("name"), arg("arguments", "{}").shown_as("...")),
    py::field("id", &ToolCallRecord::id, "The tool call's id."),
    py::field("name", &ToolCallRecord::name, "The name of the tool to call."),
    py::field("arguments", &ToolCallRecord::arguments, "The tool arguments as a JSON string."),
    py::repr(&core::tool_call_repr));

// All three counts default to 0, and total_tokens is kept as passed. Usage(prompt_tokens=3,
// completion_tokens=4) therefore still has total_tokens 0.
constexpr auto usage = py::record_class<UsageRecord>(
    "Usage", "Token usage statistics.",
    py::init<std::uint64_t, std::uint64_t, std::uint64_t>(arg("prompt_tokens", 0), arg("completion_tokens", 0),
                                                          arg("total_tokens", 0)),
    py::field("prompt_tokens", &UsageRecord::prompt_tokens, "Tokens in the prompt."),
    py::field("completion_tokens", &UsageRecord::completion_tokens, "Tokens in the completion."),
    py::field("total_tokens", &UsageRecord::total_tokens, "Total tokens, as reported (never computed)."));

// Only role is required. The three optional members default to None, and None is kept distinct
// from an empty string or an empty list.
constexpr auto message = py::record_class<MessageRecord>(
    "Message", "A chat message.",
    py::init<Role, std::optional<std::string>, std::optional<std::vector<ToolCallRecord>>, std::optional<std::string>>(
        arg("role"), arg("content", None), arg("tool_calls", None), arg("tool_call_id", None)),
    py::field("role", &MessageRecord::role, "The sender role."),
    py::field("content", &MessageRecord::content, "The text content, or None."),
    py::field("tool_calls", &MessageRecord::tool_calls, "The tool calls, or None."),
    py::field("tool_call_id", &MessageRecord::tool_call_id, "The id of the tool call this message answers, or None."),
    py::repr(&core::message_repr));

// Unlike Message and ToolCall, StreamChunk declares no repr. is_final defaults to false, and usage
// is an optional Usage record.
constexpr auto stream_chunk = py::record_class<StreamChunkRecord>(
    "StreamChunk", "One chunk of a streamed response.",
    py::init<std::optional<std::string>, std::optional<std::vector<ToolCallRecord>>, bool, std::optional<UsageRecord>>(
        arg("content", None), arg("tool_calls", None), arg("is_final", false), arg("usage", None)),
    py::field("content", &StreamChunkRecord::content, "The text content, or None."),
    py::field("tool_calls", &StreamChunkRecord::tool_calls, "The tool calls, or None."),
    py::field("is_final", &StreamChunkRecord::is_final, "Whether this is the final chunk."),
    py::field("usage", &StreamChunkRecord::usage, "Token usage, or None."));


// Converts the Message into its native record and back, which exercises both conversion directions
// for every field.
constexpr auto echo_message = py::function(
    "echo_message", &core::echo_message,
    "Return a field-by-field copy of a Message (a round trip through native code).", arg("msg"));
constexpr auto echo_stream_chunk =
    py::function("echo_stream_chunk", &core::echo_stream_chunk, "Return a field-by-field copy of a StreamChunk.",
                 arg("chunk"));

}  // namespace ombrix::bindings::protocol

// Each record class needs its OMBRIX_CLASS_OF before OMBRIX_UNIT, because entry_of checks that the
// class's declaration is the one being exported.
OMBRIX_CLASS_OF(protocol, role);
OMBRIX_CLASS_OF(protocol, tool_call);
OMBRIX_CLASS_OF(protocol, usage);
OMBRIX_CLASS_OF(protocol, message);
OMBRIX_CLASS_OF(protocol, stream_chunk);
// Classes come first and the two functions last, in the order registry.def lists them for this
// unit.
OMBRIX_UNIT(protocol, role, tool_call, usage, message, stream_chunk, echo_message, echo_stream_chunk);
