// The YAML loader's failures, one text each. Every refusal of a document reads "Invalid YAML: ..." and every
// failed file read "Failed to read file: ..."; positions are 1-based. Texts are built only on the failure path.
//
// Thread-safety: constants only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/message.hpp"

namespace ombrix::yaml_loader {

// A 513th level of nested sequences and mappings is refused.
inline constexpr std::size_t kMaxDepth = 512;
// Nodes that aliases may add to the expanded document, summed over every alias.
inline constexpr std::uint64_t kMaxAliasNodes = 1'000'000;

enum class Reason : unsigned char {
    ParserProblem,           // the parser's description, where it found the problem
    NotPrintable,            // a character YAML does not allow in a stream, by position
    OtherProblem,
    UnknownProblem,  // the description when the parser gives none
    SeveralDocuments,
    UnknownAnchor,
    RecursiveAlias,
    TooDeep,
    AliasBomb,
    BadTaggedValue,
    BadEscape,
    UnknownTagHandle,
    KeyWithoutValue,
    BadEvents,
    TooLarge,
    DuplicateKey,
    DuplicateStringKey,
    ReadFailed,
    NulInPath,
    NotUtf8,
    kCount,
};

inline constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "Invalid YAML: {} at line {} column {}",
    "Invalid YAML: control characters are not allowed at line {} column {}",
    "Invalid YAML: {}",
    "unknown parser error",
    "Invalid YAML: more than one document in the stream at line {} column {}",
    "Invalid YAML: unknown anchor '{}' at line {} column {}",
    "Invalid YAML: alias refers to its own enclosing node '{}' at line {} column {}",
    "Invalid YAML: nesting deeper than {} levels at line {} column {}",
    "Invalid YAML: aliases expand to more than {} nodes at line {} column {}",
    "Invalid YAML: invalid value for tag !!{}: '{}' at line {} column {}",
    "Invalid YAML: escape of a surrogate code point in a double-quoted scalar at line {} column {}",
    "Invalid YAML: tag handle '{}' has no %TAG directive at line {} column {}",
    "Invalid YAML: mapping key without a value in the mapping at line {} column {}",
    "Invalid YAML: the parser lost its place in this document",
    "Invalid YAML: document too large",
    "Invalid YAML: duplicate mapping key at line {} column {}",
    "Invalid YAML: duplicate mapping key \"{}\" at line {} column {}",
    "Failed to read file: {} (os error {})",
    "Failed to read file: file path contains a NUL byte",
    "Failed to read file: stream did not contain valid UTF-8",
}};

}  // namespace ombrix::yaml_loader
