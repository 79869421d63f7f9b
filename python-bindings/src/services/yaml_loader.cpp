// The YAML loader's entry points: parsing with or without interpolation, from text or a file, and the
// workflow names of a document. The jobs live beside this file: yaml_builder (rapidyaml events into a Tree),
// yaml_resolver (core-schema scalars), yaml_source (interpolation and file reading), yaml_errors (messages).
//
// Thread-safety: every function works on its own values only (getenv aside, which the interpreter lock
// serialises against os.environ changes).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "services/yaml_loader.hpp"

namespace ombrix::yaml_loader {

// String keys naming workflows: the keys of a "workflows" mapping, else root keys whose mapping has "nodes".
std::vector<std::string> workflow_names(const Tree& tree) {
    std::vector<std::string> names;
    if (tree.empty) return names;
    const Node& root = tree.nodes[tree.root];
    if (root.kind != Kind::Map) return names;
    const std::uint32_t* c = tree.children(root);
    auto is_str = [&](std::uint32_t idx, std::string_view want) {
        const Node& n = tree.nodes[idx];
        return n.kind == Kind::Str && tree.str(n) == want;
    };
    auto has_key = [&](const Node& map, std::string_view key) {
        const std::uint32_t* mc = tree.children(map);
        for (std::uint32_t k = 0; k < map.count; k += 2)
            if (is_str(mc[k], key)) return true;
        return false;
    };
    for (std::uint32_t k = 0; k < root.count; k += 2) {
        if (!is_str(c[k], "workflows")) continue;
        const Node& value = tree.nodes[c[k + 1]];
        if (value.kind != Kind::Map) break;
        const std::uint32_t* wc = tree.children(value);
        for (std::uint32_t j = 0; j < value.count; j += 2) {
            const Node& key = tree.nodes[wc[j]];
            if (key.kind == Kind::Str) names.emplace_back(tree.str(key));
        }
        return names;
    }
    for (std::uint32_t k = 0; k < root.count; k += 2) {
        const Node& key = tree.nodes[c[k]];
        const Node& value = tree.nodes[c[k + 1]];
        if (key.kind == Kind::Str && value.kind == Kind::Map && has_key(value, "nodes"))
            names.emplace_back(tree.str(key));
    }
    return names;
}

Result<Tree> parse_with_env(std::string_view text) { return parse(interpolate(text)); }

Result<Tree> parse_file(std::string_view path) {
    Result<std::string> text = read_file(path);
    if (!text) return text.error();
    return parse(*text);
}

Result<Tree> parse_file_with_env(std::string_view path) {
    Result<std::string> text = read_file(path);
    if (!text) return text.error();
    return parse(interpolate(*text));
}

Result<std::vector<std::string>> extract_workflow_names(std::string_view text) {
    Result<Tree> tree = parse(text);
    if (!tree) return tree.error();
    return workflow_names(*tree);
}

}  // namespace ombrix::yaml_loader
