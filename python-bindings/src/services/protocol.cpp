// Protocol value types: immutable records that cross the Python boundary as copies.
#include "services/protocol.hpp"

#include <cstdio>

#include "platform/message.hpp"
#include "platform/unicode.hpp"

namespace ombrix::protocol {

std::string_view provider_string(Role role) noexcept {
    switch (role) {
        case Role::System: return "system";
        case Role::User: return "user";
        case Role::Assistant: return "assistant";
        case Role::Tool: return "tool";
    }
    // Reached only for a value outside the four enumerators, which then reads as "user".
    return "user";
}

namespace {

// Indexed by Role's underlying value, so the order must follow the enum's values 0 to 3.
constexpr const char* kRoleReprs[] = {"Role.System", "Role.User", "Role.Assistant", "Role.Tool"};
enum class Reason : unsigned char { ArgumentsNotJson, kCount };

constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "arguments is not valid JSON: {}",
}};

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
        // decode moves p past one code point. start keeps its first byte so the original bytes can
        // be copied.
        char32_t c = unicode::decode(p, end);
        switch (c) {
            // continue applies to the while loop and skips to the next code point.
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
            // Printable non-ASCII characters keep their original UTF-8 bytes.
            out.append(start, static_cast<std::size_t>(p - start));
        }
    }
    out += '"';
}

// ---- Role

std::string_view role_repr(Role role) noexcept { return kRoleReprs[static_cast<int>(role)]; }

// ---- ToolCall

Result<ToolCallRecord> make_tool_call(std::string id, std::string name, std::string_view arguments) {
    auto parsed = json::parse(arguments);
    // Includes the JSON reader's own error message.
    if (!parsed.ok()) return value_error(kReasonText.format(Reason::ArgumentsNotJson, {parsed.error().message}));
    return ToolCallRecord{std::move(id), std::move(name), std::move(parsed).value()};
}

std::string tool_call_repr(const ToolCallRecord& r) {
    std::string out = "ToolCall(id=";
    append_quoted(out, r.id);
    out += ", name=";
    append_quoted(out, r.name);
    out += ')';
    return out;
}

// ---- Message

std::string message_repr(const MessageRecord& r) {
    std::string out = "Message(role=";
    // Uses the lowercase provider string, not role_repr's "Role.User" form.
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

// ---- Round trips

MessageRecord echo_message(const MessageRecord& message) { return message; }
StreamChunkRecord echo_stream_chunk(const StreamChunkRecord& chunk) { return chunk; }

}  // namespace ombrix::protocol
