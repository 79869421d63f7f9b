// Usage-log scanning: JSON Lines event logs, plain or gzip, aggregated per session.
//
// Unreadable files, malformed lines and damaged gzip data are not errors: a file contributes the lines read
// before the failure and its scan ends there.
//
// Thread-safety: every scan works on its own sessions; the hash seed is a process-wide constant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::usage {

struct SessionStatsRecord {
    std::string session_id;
    std::string task_type;
    std::uint32_t tool_calls = 0;
    std::uint32_t tool_failures = 0;
    std::uint32_t tokens = 0;
    float completion_score = 0.0f;
};

// Sessions with at least two tool calls, best completion score first: of one file (gzip when the path ends
// in .gz), or of several files aggregated into one set of sessions.
std::vector<SessionStatsRecord> scan_path(std::string_view path);
std::vector<SessionStatsRecord> scan_paths(const std::vector<std::string>& paths);

}  // namespace ombrix::usage
