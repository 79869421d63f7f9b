// Protocol value types: immutable records that cross the Python boundary as copies.
#include "protocol.hpp"

#include <cstdio>

#include "platform/unicode.hpp"

namespace ombrix::protocol {

std::string_view provider_string(Role role) noexcept {
    switch (role) {
        case Role::System: return "system";
        case Role::User: return "user";
        case Role::Assistant: return "assistant";
        case Role::Tool: return "tool";
    }
    return "user";
}

namespace {

constexpr const char* kRoleReprs[] = {"Role.System", "Role.User", "Role.Assistant", "Role.Tool"};
constexpr std::string_view kArgumentsError = "arguments is not valid JSON: ";
constexpr std::string_view kDefaultArguments = "{}";

void append_escaped_code_point(std::string& out, char32_t c) {
    char buffer[16];
    int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
    out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* start = p;
        char32_t c = unicode::decode(p, end);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case 0: out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
            append_escaped_code_point(out, c);
        } else {
            out.append(start, static_cast<std::size_t>(p - start));
        }
    }
    out += '"';
}

// ---- Role

static std::string_view role_as_str(const Role& role) { return provider_string(role); }
static std::string role_repr(const Role& role) { return kRoleReprs[static_cast<int>(role)]; }
static std::int64_t role_int(const Role& role) { return static_cast<std::int64_t>(role); }

// ---- ToolCall

static Result<ToolCallRecord> make_tool_call(std::string id, std::string name,
                                             py::Defaulted<std::string_view> arguments) {
    auto parsed = json::parse(arguments.value_or(kDefaultArguments));
    if (!parsed.ok()) return value_error(std::string(kArgumentsError) + parsed.error().message);
    return ToolCallRecord{std::move(id), std::move(name), std::move(parsed).value()};
}
static std::string_view tool_call_id(const ToolCallRecord& r) { return r.id; }
static std::string_view tool_call_name(const ToolCallRecord& r) { return r.name; }
static std::string tool_call_arguments(const ToolCallRecord& r) { return json::write(r.arguments); }
static std::string tool_call_repr(const ToolCallRecord& r) {
    std::string out = "ToolCall(id=";
    append_quoted(out, r.id);
    out += ", name=";
    append_quoted(out, r.name);
    out += ')';
    return out;
}

// ---- Usage

static UsageRecord make_usage(py::Defaulted<std::uint64_t> prompt_tokens, py::Defaulted<std::uint64_t> completion_tokens,
                              py::Defaulted<std::uint64_t> total_tokens) {
    return UsageRecord{prompt_tokens.value_or(0), completion_tokens.value_or(0), total_tokens.value_or(0)};
}
static std::uint64_t usage_prompt(const UsageRecord& r) { return r.prompt_tokens; }
static std::uint64_t usage_completion(const UsageRecord& r) { return r.completion_tokens; }
static std::uint64_t usage_total(const UsageRecord& r) { return r.total_tokens; }

// ---- Message

static MessageRecord make_message(Role role, py::Nullable<std::string> content,
                                  py::Nullable<std::vector<ToolCallRecord>> tool_calls,
                                  py::Nullable<std::string> tool_call_id) {
    return MessageRecord{role, std::move(content), std::move(tool_calls), std::move(tool_call_id)};
}
static Role message_role(const MessageRecord& r) { return r.role; }
static std::optional<std::string> message_content(const MessageRecord& r) { return r.content; }
static std::optional<std::vector<ToolCallRecord>> message_tool_calls(const MessageRecord& r) { return r.tool_calls; }
static std::optional<std::string> message_tool_call_id(const MessageRecord& r) { return r.tool_call_id; }
static std::string message_repr(const MessageRecord& r) {
    std::string out = "Message(role=";
    out += provider_string(r.role);
    out += ", content=";
    if (r.content) {
        out += "Some(";
        append_quoted(out, *r.content);
        out += ')';
    } else {
        out += "None";
    }
    out += ')';
    return out;
}

// ---- StreamChunk

static StreamChunkRecord make_stream_chunk(py::Nullable<std::string> content,
                                           py::Nullable<std::vector<ToolCallRecord>> tool_calls,
                                           py::Defaulted<bool> is_final, py::Nullable<UsageRecord> usage) {
    return StreamChunkRecord{std::move(content), std::move(tool_calls), is_final.value_or(false), std::move(usage)};
}
static std::optional<std::string> chunk_content(const StreamChunkRecord& r) { return r.content; }
static std::optional<std::vector<ToolCallRecord>> chunk_tool_calls(const StreamChunkRecord& r) { return r.tool_calls; }
static bool chunk_is_final(const StreamChunkRecord& r) { return r.is_final; }
static std::optional<UsageRecord> chunk_usage(const StreamChunkRecord& r) { return r.usage; }

// ---- Round trips: the argument is already a field-by-field copy.

static MessageRecord echo_message(MessageRecord msg) { return msg; }
static StreamChunkRecord echo_stream_chunk(StreamChunkRecord chunk) { return chunk; }

}  // namespace ombrix::protocol

// ---------------------------------------------------------------------------------------------------
// Bindings

using namespace ombrix::protocol;

OMBRIX_CLASS(Role, Role, "Sender role for a chat message.",
             variant("System", Role::System), variant("User", Role::User),
             variant("Assistant", Role::Assistant), variant("Tool", Role::Tool),
             method<role_as_str>("as_str",
                                 "as_str($self)\n--\n\n"
                                 "Provider/API string representation (\"system\" | \"user\" | \"assistant\" | \"tool\")."),
             str<role_as_str>(), repr<role_repr>(), as_int<role_int>(), enum_equality(), unhashable())

OMBRIX_CLASS(ToolCall, ToolCallRecord,
             "ToolCall(id, name, arguments=...)\n--\n\nA tool invocation requested by the model.",
             constructor<make_tool_call>("id", "name", "arguments"),
             getter<tool_call_id>("id", "The tool call's id."),
             getter<tool_call_name>("name", "The name of the tool to call."),
             getter<tool_call_arguments>("arguments", "The tool arguments as a JSON string."),
             repr<tool_call_repr>())

OMBRIX_CLASS(Usage, UsageRecord,
             "Usage(prompt_tokens=0, completion_tokens=0, total_tokens=0)\n--\n\nToken usage statistics.",
             constructor<make_usage>("prompt_tokens", "completion_tokens", "total_tokens"),
             getter<usage_prompt>("prompt_tokens", "Tokens in the prompt."),
             getter<usage_completion>("completion_tokens", "Tokens in the completion."),
             getter<usage_total>("total_tokens", "Total tokens, as reported (never computed)."))

OMBRIX_CLASS(Message, MessageRecord,
             "Message(role, content=None, tool_calls=None, tool_call_id=None)\n--\n\nA chat message.",
             constructor<make_message>("role", "content", "tool_calls", "tool_call_id"),
             getter<message_role>("role", "The sender role."),
             getter<message_content>("content", "The text content, or None."),
             getter<message_tool_calls>("tool_calls", "The tool calls, or None."),
             getter<message_tool_call_id>("tool_call_id", "The id of the tool call this message answers, or None."),
             repr<message_repr>())

OMBRIX_CLASS(StreamChunk, StreamChunkRecord,
             "StreamChunk(content=None, tool_calls=None, is_final=False, usage=None)\n--\n\n"
             "One chunk of a streamed response.",
             constructor<make_stream_chunk>("content", "tool_calls", "is_final", "usage"),
             getter<chunk_content>("content", "The text content, or None."),
             getter<chunk_tool_calls>("tool_calls", "The tool calls, or None."),
             getter<chunk_is_final>("is_final", "Whether this is the final chunk."),
             getter<chunk_usage>("usage", "Token usage, or None."))

OMBRIX_FUNCTION(echo_message, echo_message,
                "echo_message(msg)\n--\n\nReturn a field-by-field copy of a Message (a round trip through native code).",
                "msg")
OMBRIX_FUNCTION(echo_stream_chunk, echo_stream_chunk,
                "echo_stream_chunk(chunk)\n--\n\nReturn a field-by-field copy of a StreamChunk.", "chunk")
