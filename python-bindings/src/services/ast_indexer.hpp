// Cheap facts about Python source: the identifiers a text mentions (with byte positions), and whether an
// imported module is part of the standard library or one of a few ubiquitous packages.
//
// Thread-safety: all functions are pure; the pattern and the module-name set are built once per process.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ombrix::ast_indexer {

// Whether the module (or the package before its first dot) is standard library or a ubiquitous package.
bool is_known_module(std::string_view name);
std::vector<bool> batch_is_known_modules(const std::vector<std::string_view>& names);
// (known, unknown): the names split by is_known_module, order and duplicates kept.
std::pair<std::vector<std::string_view>, std::vector<std::string_view>> split_known_modules(
    const std::vector<std::string_view>& imports);
// Each distinct identifier once, in order of first occurrence.
std::vector<std::string_view> identifiers(std::string_view source);

// (identifier, start byte, end byte), end exclusive.
using Occurrence = std::tuple<std::string_view, std::uint64_t, std::uint64_t>;
std::vector<Occurrence> identifiers_with_positions(std::string_view source);

}  // namespace ombrix::ast_indexer
