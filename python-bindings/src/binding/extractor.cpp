// Python declarations of tool-call and code extraction.
#include "binding/registry.hpp"
#include "services/extractor.hpp"

// {"tool": str, "args": {str: str}, "confidence": float, "source": str}, keys in this order.
template <>
struct ombrix::py::ToPython<ombrix::extractor::ToolCall> {
    // keyed_dict keeps the order of the items given. args is passed through as_dict, so it
    // converts as a nested str-to-str dict.
    static PyObject* convert(const extractor::ToolCall& call) {
        return keyed_dict(item("tool", call.tool), item("args", as_dict(call.args)),
                          item("confidence", call.confidence), item("source", call.source));
    }
};

namespace ombrix::bindings::extractor {

namespace core = ombrix::extractor;
using py::arg;
using py::None;

// Every block or command: the cores stop early only for the tool-call rebuilder.
inline constexpr std::size_t kAll = SIZE_MAX;

// Only text is a parameter. The result is None when no path is found.
constexpr auto extract_file_path = py::function(
    "extract_file_path", &core::file_path,
    "The first file path the text mentions (after a verb such as 'update', at a line start before\n"
    "'with'/'should'/'will', after 'the file', or in backticks), or None.",
    arg("text"));
// py::fixed<kAll> supplies SIZE_MAX as the core's second argument without a Python parameter, so
// the count never limits the blocks returned.
constexpr auto extract_code_blocks = py::function(
    "extract_code_blocks", &core::code_blocks,
    "The trimmed contents of the fenced code blocks, or, when there are none, the dedented indented blocks.",
    arg("text"), py::fixed<kAll>);
// The same fixed kAll applies here, so no command is dropped because of a count.
constexpr auto extract_shell_commands = py::function(
    "extract_shell_commands", &core::shell_commands,
    "Shell commands: fenced shell blocks, then 'run:'/'execute:'/'command:' quotes, then '$ ' lines.", arg("text"),
    py::fixed<kAll>);
// current_file defaults to None and shows in the signature as current_file=None. A found call
// converts through the ToolCall specialisation above.
constexpr auto extract_tool_call = py::function(
    "extract_tool_call", &core::tool_call,
    "Rebuild a tool call of the family tool_name names (list, read, write, shell) from prose, as a dict\n"
    "with the keys 'tool', 'args', 'confidence' and 'source', or None.",
    arg("text"), arg("tool_name"), arg("current_file", None));
// Each element is what extract_file_path returns for that text, so it is None for a text without a
// path.
constexpr auto batch_extract_file_paths = py::function(
    "batch_extract_file_paths", &core::batch_file_paths,
    "extract_file_path for each text, in input order; from 10 texts on the work runs in parallel.", arg("texts"));

}  // namespace ombrix::bindings::extractor

OMBRIX_UNIT(extractor, extract_file_path, extract_code_blocks, extract_shell_commands, extract_tool_call,
            batch_extract_file_paths);
