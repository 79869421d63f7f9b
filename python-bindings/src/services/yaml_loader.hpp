// YAML loading: rapidyaml events into a compact value tree, core-schema scalar resolution, environment
// interpolation on the raw text, and file reading. This header is the service's face: the tree that the binding
// converts and the entry points. Failures are "Invalid YAML: ..." (ValueError) and "Failed to read file: ..."
// (OSError), with the texts of yaml_errors.hpp.
//
// Thread-safety: every function works on its own values only (getenv aside, which the interpreter lock
// serialises against os.environ changes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::yaml_loader {

// A document as a DAG of nodes: aliases share the anchored node's index.
enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, Str, Seq, Map };

// 48 bytes: a large document holds one per scalar and container, so the layout is kept tight.
struct Node {
    Kind kind = Kind::Null;
    bool flag = false;           // Bool
    std::uint32_t count = 0;     // Seq: items; Map: keys and values, interleaved
    std::uint32_t line = 0;      // 1-based start position, for messages
    std::uint32_t column = 0;
    std::uint32_t expanded = 1;  // node count after alias expansion, saturating at 2^32 - 1
    std::size_t first = 0;       // Str: offset into Tree::text; Seq/Map: offset into Tree::links
    union {
        std::int64_t i;    // Int
        std::uint64_t u;   // UInt
        double f;          // Float
        std::size_t len;   // Str: byte length
    };
    std::uint64_t hash = 0;  // structural hash, equal for equal values
    Node() : i(0) {}
};
static_assert(sizeof(Node) == 48);

struct Tree {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> links;
    std::string text;   // scalar bytes of every Str node
    bool empty = true;  // no document, or a document without content: converts to None
    std::uint32_t root = 0;

    std::string_view str(const Node& n) const { return {text.data() + n.first, n.len}; }
    const std::uint32_t* children(const Node& n) const { return links.data() + n.first; }
};

// One document (Value error "Invalid YAML: ..." otherwise).
Result<Tree> parse(std::string_view text);
// Whether parse() succeeds, without building the values that no check reads again.
bool validate(std::string_view text);
// $env.NAME, then ${NAME} and ${NAME:-default}, substituted in the raw text.
std::string interpolate(std::string_view text);
// The whole file as UTF-8 text (OS error "Failed to read file: ..." otherwise).
Result<std::string> read_file(std::string_view path);
Result<Tree> parse_with_env(std::string_view text);
Result<Tree> parse_file(std::string_view path);
Result<Tree> parse_file_with_env(std::string_view path);
// "Invalid YAML: duplicate mapping key" with a string key's text and the repeated key's position; also for
// keys that differ in YAML but that a converted mapping finds equal.
std::string duplicate_key_message(const Tree& tree, const Node& key);
// String keys naming workflows: the keys of a "workflows" mapping, else root keys whose mapping has "nodes".
std::vector<std::string> workflow_names(const Tree& tree);
Result<std::vector<std::string>> extract_workflow_names(std::string_view text);

}  // namespace ombrix::yaml_loader
