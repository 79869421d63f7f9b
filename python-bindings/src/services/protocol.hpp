// The chat protocol's value records: roles, tool calls, usage figures, messages and stream chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace ombrix::protocol {

enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

struct ToolCallRecord {
    std::string id;
    std::string name;
    json::Value arguments;
};

struct UsageRecord {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
};

struct MessageRecord {
    Role role = Role::User;
    std::optional<std::string> content;
    std::optional<std::vector<ToolCallRecord>> tool_calls;  // absent and empty differ
    std::optional<std::string> tool_call_id;
};

struct StreamChunkRecord {
    std::optional<std::string> content;
    std::optional<std::vector<ToolCallRecord>> tool_calls;
    bool is_final = false;
    std::optional<UsageRecord> usage;
};

// "system", "user", "assistant" or "tool".
std::string_view provider_string(Role role) noexcept;
// "Role.System", "Role.User", ...
std::string_view role_repr(Role role) noexcept;

// A text as the reprs quote it: in double quotes, with \\ \" \0 \t \r \n escapes, and combining or
// non-printable characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);

// A tool call whose arguments are the JSON text `arguments`; Value error "arguments is not valid JSON: ..."
// with the reader's error text when it is not one JSON value.
Result<ToolCallRecord> make_tool_call(std::string id, std::string name, std::string_view arguments);
// ToolCall(id="...", name="...")
std::string tool_call_repr(const ToolCallRecord& call);
// Message(role=user, content=Some("...")) or Message(role=user, content=None)
std::string message_repr(const MessageRecord& message);

// Field-by-field copies: the round trips that confirm a record crosses the boundary unchanged.
MessageRecord echo_message(const MessageRecord& message);
StreamChunkRecord echo_stream_chunk(const StreamChunkRecord& chunk);

}  // namespace ombrix::protocol
