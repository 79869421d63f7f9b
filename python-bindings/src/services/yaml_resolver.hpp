// Scalar resolution under the YAML 1.2 core schema: the text of a scalar to null, bool, int, float or string.
//
// Plain scalars: null ("", "~", "null", "Null", "NULL"), bool ("true"/"True"/"TRUE" and the false forms),
// int (optional sign, then decimal digits without a leading zero, or 0x / 0o / 0b digits), float (decimal
// notation with a finite value, and the .inf / .nan forms), else string. A decimal integer in 2^63 .. 2^64-1
// becomes UInt, one beyond 2^64-1 the nearest float. Quoted scalars never reach the resolver; an explicit core
// tag applies its own rule to a scalar of any style.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "services/yaml_loader.hpp"

namespace ombrix::yaml_loader {

enum class CoreTag : std::uint8_t { None, Null, Bool, Int, Float, Str };

// The core-schema tag a resolved tag names ("tag:yaml.org,2002:int"), None for any other tag.
CoreTag core_tag(std::string_view tag);
// The short name of a core tag ("int" for !!int); empty for None.
std::string_view core_tag_name(CoreTag tag);
// The non-specific tag "!" marks a scalar as not to be resolved: it stays a string.
inline bool non_specific(std::string_view tag) { return tag == "!"; }

// Sets node's kind and value when the plain scalar is null, bool, int or float; false for a string.
bool resolve_plain(std::string_view s, Node& node);
// Applies a core tag's rule (Null, Bool, Int, Float); false when the text does not fit it. Str and None leave
// the node alone and succeed: the caller keeps the string.
bool resolve_tagged(CoreTag tag, std::string_view s, Node& node);

}  // namespace ombrix::yaml_loader
