// Recovering actions a model described in prose: file paths, fenced or indented code blocks, shell
// commands, and from them a tool call of one of four families with a fixed confidence.
//
// Thread-safety: all functions are pure; the patterns are compiled once per process and shared read-only,
// also by pool workers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::extractor {

struct ToolCall {
    std::string_view tool;
    std::vector<std::pair<std::string_view, std::string>> args;  // in output order
    double confidence = 0;
    std::string_view source;  // a prefix of the input text
};

// The first file path the text mentions, or none.
std::optional<std::string_view> file_path(std::string_view text);
// Fenced blocks when there are any, else dedented indented blocks; at most `limit` of them.
std::vector<std::string> code_blocks(std::string_view text, std::size_t limit);
// Fenced shell blocks, then 'run:'/'execute:'/'command:' quotes, then '$ ' lines; at most `limit`.
std::vector<std::string_view> shell_commands(std::string_view text, std::size_t limit);
// A call of the family tool_name names (list, read, write, shell), rebuilt from prose.
std::optional<ToolCall> tool_call(std::string_view text, std::string_view tool_name,
                                  std::optional<std::string_view> current_file);
// file_path of each text, in input order; from 10 texts on the work runs on the pool.
std::vector<std::optional<std::string_view>> batch_file_paths(const std::vector<std::string_view>& texts);

}  // namespace ombrix::extractor
