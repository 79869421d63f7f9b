// Python declarations of the source indexer.
#include "services/ast_indexer.hpp"
#include "binding/registry.hpp"

namespace ombrix::bindings::ast_indexer {

namespace core = ombrix::ast_indexer;
using py::arg;

// Exposed to Python as is_stdlib_module, but bound to core::is_known_module. The docstring also
// counts ubiquitous packages, so a True result does not only mean the standard library.
constexpr auto is_stdlib_module = py::function(
    "is_stdlib_module", &core::is_known_module,
    "Whether the module (or the package before its first dot) is standard library or a ubiquitous package.",
    arg("module_name"));
// The batch form gives one answer per name, in the same order as the input list.
constexpr auto batch_is_stdlib_modules =
    py::function("batch_is_stdlib_modules", &core::batch_is_known_modules,
                 "is_stdlib_module for each name, in input order.", arg("module_names"));
// Bound to core::split_known_modules. Names are sorted into the two lists without reordering or
// removing duplicates.
constexpr auto filter_stdlib_imports = py::function(
    "filter_stdlib_imports", &core::split_known_modules,
    "(stdlib_imports, non_stdlib_imports): the names split by is_stdlib_module, order and duplicates kept.",
    arg("imports"));
constexpr auto extract_identifiers = py::function(
    "extract_identifiers", &core::identifiers, "Each distinct ASCII identifier of the text once.", arg("source"));
// The offsets here are UTF-8 byte offsets, whereas the chunking functions use character offsets.
// extract_identifiers returns each distinct name once; this returns every occurrence.
constexpr auto extract_identifiers_with_positions = py::function(
    "extract_identifiers_with_positions", &core::identifiers_with_positions,
    "Every identifier occurrence as (identifier, start, end), UTF-8 byte offsets, in text order.", arg("source"));

}  // namespace ombrix::bindings::ast_indexer

OMBRIX_UNIT(ast_indexer, is_stdlib_module, batch_is_stdlib_modules, filter_stdlib_imports, extract_identifiers,
            extract_identifiers_with_positions);
