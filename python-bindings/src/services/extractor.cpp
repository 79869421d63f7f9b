// Recovering actions a model described in prose: file paths, fenced or indented code blocks, shell
// commands, and from them a tool call of one of four families with a fixed confidence.
//
// Every pattern is compiled once per process and shared read-only, also by pool workers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/extractor.hpp"
#include "platform/pool.hpp"
#include "platform/regex.hpp"
#include "platform/scan.hpp"
#include "platform/unicode.hpp"

namespace ombrix::extractor {

using regex::StaticRegex;

namespace {

// Tried in this order; the first pattern whose first match yields a path wins.
const StaticRegex kFilePathPatterns[] = {
    StaticRegex(R"re((?i)(?:to|file|path|in|create|write|save|modify|update|edit)\s+[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?)re"),
    StaticRegex(R"re((?m)^[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?\s+(?:with|should|will))re"),
    StaticRegex(R"re((?i)(?:the|this)\s+file\s+[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?)re"),
    StaticRegex(R"re(`([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})`)re"),
};

const StaticRegex kDirectoryPattern(R"re(`([a-zA-Z0-9_./-]+)`)re");

const StaticRegex kFencedCode(
    R"re((?is)```(?:python|py|javascript|js|typescript|ts|bash|sh|json|yaml|yml|toml|html|css|markdown|md|sql|go|rust|java|c|cpp|ruby|php)?\s*\n(.*?)```)re");

const StaticRegex kIndentedCode(R"re((?m)(?:^|\n)((?:[ ]{4,}|\t).+(?:\n(?:[ ]{4,}|\t).+)*))re");

// Applied in this order; all commands of one pattern come before those of the next.
const StaticRegex kShellPatterns[] = {
    StaticRegex(R"re((?is)```(?:bash|sh|shell|zsh)?\s*\n(.+?)```)re"),
    StaticRegex(R"re((?i)(?:run|execute|command):\s*[`'"](.+?)[`'"])re"),
    StaticRegex(R"re((?m)(?:^|\n)\$\s+(.+?)(?:\n|$))re"),
};

// Calls fn(group 1) for every match with a participating, non-empty group 1; fn returns false to stop.
template <class Fn>
void for_each_group1(const StaticRegex& pattern, std::string_view text, Fn&& fn) {
    scan::for_each_match<2>(*pattern, text, [&](const re2::StringPiece* g) {
        if (g[1].data() == nullptr || g[1].empty()) return true;
        return fn(scan::view(g[1]));
    });
}

std::optional<std::string_view> first_group1(const StaticRegex& pattern, std::string_view text) {
    re2::StringPiece g[2];
    if (!pattern->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                        re2::RE2::UNANCHORED, g, 2) ||
        g[1].data() == nullptr || g[1].empty())
        return std::nullopt;
    return scan::view(g[1]);
}

// Strips the common leading whitespace of an indented block's lines, then trims the block.
std::string dedent(std::string_view block) {
    std::vector<std::string_view> lines;
    std::size_t indent = std::string_view::npos;
    scan::for_each_line(block, [&](std::string_view line) {
        lines.push_back(line);
        const std::size_t lead = unicode::skip_white_space(line);
        if (lead < line.size() && lead < indent) indent = lead;
        return true;
    });
    if (indent == std::string_view::npos) indent = 0;
    std::string out;
    out.reserve(block.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        std::string_view line = lines[i];
        if (line.size() <= indent) continue;
        // The common indent may end inside a wider whitespace character of a deeper line: cut at the
        // character boundary before it rather than split the character.
        out.append(line.substr(unicode::char_start(line, indent)));
    }
    const std::string_view trimmed = unicode::trim_white_space(out);
    return std::string(trimmed);
}

}  // namespace

std::optional<std::string_view> file_path(std::string_view text) {
    for (const StaticRegex& pattern : kFilePathPatterns)
        if (auto path = first_group1(pattern, text)) return path;
    return std::nullopt;
}

// Fenced blocks when there are any, else dedented indented blocks; at most `limit` of them.
std::vector<std::string> code_blocks(std::string_view text, std::size_t limit = SIZE_MAX) {
    std::vector<std::string> blocks;
    for_each_group1(kFencedCode, text, [&](std::string_view body) {
        const std::string_view code = unicode::trim_white_space(body);
        if (!code.empty()) blocks.emplace_back(code);
        return blocks.size() < limit;
    });
    if (!blocks.empty()) return blocks;
    for_each_group1(kIndentedCode, text, [&](std::string_view body) {
        std::string code = dedent(body);
        if (!code.empty()) blocks.push_back(std::move(code));
        return blocks.size() < limit;
    });
    return blocks;
}

std::vector<std::string_view> shell_commands(std::string_view text, std::size_t limit = SIZE_MAX) {
    std::vector<std::string_view> commands;
    for (const StaticRegex& pattern : kShellPatterns) {
        if (commands.size() >= limit) break;
        for_each_group1(pattern, text, [&](std::string_view body) {
            const std::string_view command = unicode::trim_white_space(body);
            if (!command.empty()) commands.push_back(command);
            return commands.size() < limit;
        });
    }
    return commands;
}

namespace {

enum class Family { None, List, Read, Write, Shell };

Family family_of(std::string_view tool_name) {
    const std::string name = unicode::to_lower(tool_name);
    if (name == "ls" || name == "list") return Family::List;
    if (name == "read" || name == "read_file") return Family::Read;
    if (name == "write" || name == "write_file") return Family::Write;
    if (name == "run" || name == "bash" || name == "shell" || name == "execute") return Family::Shell;
    return Family::None;
}

ToolCall make_call(std::string_view tool, double confidence, std::string_view text, std::size_t source_chars) {
    ToolCall call;
    call.tool = tool;
    call.confidence = confidence;
    call.source = text.substr(0, scan::prefix_bytes(text, source_chars));
    return call;
}

}  // namespace

std::optional<ToolCall> tool_call(std::string_view text, std::string_view tool_name,
                                  std::optional<std::string_view> current_file) {
    switch (family_of(tool_name)) {
    case Family::None:
        return std::nullopt;
    case Family::List: {
        ToolCall call = make_call("ls", 0.8, text, 100);
        call.args.emplace_back("path", first_group1(kDirectoryPattern, text).value_or("."));
        return call;
    }
    case Family::Read: {
        const auto path = file_path(text);
        if (!path) return std::nullopt;
        ToolCall call = make_call("read", 0.9, text, 100);
        call.args.emplace_back("path", *path);
        return call;
    }
    case Family::Write: {
        std::optional<std::string_view> path = file_path(text);
        if (!path) path = current_file;
        if (!path) return std::nullopt;
        std::vector<std::string> blocks = code_blocks(text, 1);
        if (blocks.empty()) return std::nullopt;
        std::string& content = blocks.front();
        const bool python_source = path->ends_with(".py") && (content.find("def ") != std::string::npos ||
                                                              content.find("class ") != std::string::npos);
        ToolCall call = make_call("write", python_source ? 0.95 : 0.85, text, 200);
        call.args.emplace_back("path", *path);
        call.args.emplace_back("content", std::move(content));
        return call;
    }
    case Family::Shell: {
        const std::vector<std::string_view> commands = shell_commands(text, 1);
        if (commands.empty()) return std::nullopt;
        ToolCall call = make_call("shell", 0.75, text, 150);
        call.args.emplace_back("command", commands.front());
        return call;
    }
    }
    return std::nullopt;
}

// From this many texts on the searches run on the pool.
inline constexpr std::size_t kParallelFrom = 10;

std::vector<std::optional<std::string_view>> batch_file_paths(const std::vector<std::string_view>& texts) {
    if (texts.size() < kParallelFrom) {
        std::vector<std::optional<std::string_view>> out;
        out.reserve(texts.size());
        for (std::string_view text : texts) out.push_back(file_path(text));
        return out;
    }
    return pool::parallel_map<std::optional<std::string_view>>(
        texts.size(), 1, [&](std::size_t i) { return file_path(texts[i]); });
}

}  // namespace ombrix::extractor
