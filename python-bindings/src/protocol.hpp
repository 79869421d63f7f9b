// The chat protocol's value records: roles, tool calls, usage figures, messages and stream chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "platform/json.hpp"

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

// A text as the reprs quote it: in double quotes, with \\ \" \0 \t \r \n escapes, and combining or
// non-printable characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);

}  // namespace ombrix::protocol

OMBRIX_RECORD(ombrix::protocol::Role);
OMBRIX_RECORD(ombrix::protocol::ToolCallRecord);
OMBRIX_RECORD(ombrix::protocol::UsageRecord);
OMBRIX_RECORD(ombrix::protocol::MessageRecord);
OMBRIX_RECORD(ombrix::protocol::StreamChunkRecord);
