// Python declarations of usage-log scanning.
#include "binding/registry.hpp"
#include "services/usage.hpp"

namespace ombrix::bindings::usage {

namespace core = ombrix::usage;
using core::SessionStatsRecord;
using py::arg;

// A worked completion_score: 10 calls with 2 failures give 1 - 1.5 * 0.2 = 0.7, while 10 calls
// with 7 failures give 1 - 1.05, which is clamped to 0. tokens is always 0 and carries nothing
// about the session.
constexpr auto session_stats = py::record_class<SessionStatsRecord>(
    "SessionStats", "Per-session aggregated statistics from usage.jsonl scanning.",
    py::field("session_id", &SessionStatsRecord::session_id, "The session id."),
    py::field("tool_calls", &SessionStatsRecord::tool_calls, "Number of tool_call events."),
    py::field("tool_failures", &SessionStatsRecord::tool_failures, "Number of tool_result events reporting failure."),
    py::field("task_type", &SessionStatsRecord::task_type,
              "The last task type classified for the session, else \"default\"."),
    py::field("tokens", &SessionStatsRecord::tokens, "Token count (always 0: no log member feeds it)."),
    py::field("completion_score", &SessionStatsRecord::completion_score,
              "max(0, 1 - 1.5 * tool_failures / tool_calls)."));

// Whether the log is read as gzip depends only on the .gz suffix of file_path.
constexpr auto scan_usage_file = py::function(
    "scan_usage_file", &core::scan_path,
    "Aggregate one usage log (JSON Lines, gzip when the path ends in .gz) per session, best first.",
    arg("file_path"));
// Sessions from all the files are merged into one result, not one list per file.
constexpr auto scan_usage_files =
    py::function("scan_usage_files", &core::scan_paths,
                 "Aggregate several usage logs into one set of sessions, best first.", arg("file_paths"));

}  // namespace ombrix::bindings::usage

OMBRIX_CLASS_OF(usage, session_stats);
OMBRIX_UNIT(usage, session_stats, scan_usage_file, scan_usage_files);
