// Python declarations of the YAML loader.
#include "binding/registry.hpp"
#include "yaml_loader.hpp"

namespace ombrix::yaml_loader {
// New reference to the document as Python objects, or nullptr with the exception set (an unhashable key
// raises TypeError from the dict itself). It builds Python objects node by node and lives in yaml_loader.cpp
// beside the tree it walks.
PyObject* to_python(const Tree& tree);
}  // namespace ombrix::yaml_loader

template <>
struct ombrix::py::ToPython<ombrix::yaml_loader::Tree> {
    static PyObject* convert(const yaml_loader::Tree& tree) { return yaml_loader::to_python(tree); }
};

namespace ombrix::bindings::yaml_loader {

namespace core = ombrix::yaml_loader;
using py::arg;

constexpr auto parse_yaml =
    py::function("parse_yaml", &core::parse, "Parse one YAML document into Python objects (YAML 1.2 core schema).",
                 arg("yaml_content"));
constexpr auto parse_yaml_with_env = py::function(
    "parse_yaml_with_env", &core::parse_with_env,
    "Substitute $env.VAR and ${VAR:-default} in the text, then parse it as parse_yaml does.", arg("yaml_content"));
constexpr auto parse_yaml_file =
    py::function("parse_yaml_file", &core::parse_file,
                 "Read a UTF-8 file whole and parse it as parse_yaml does.", arg("file_path"));
constexpr auto parse_yaml_file_with_env = py::function(
    "parse_yaml_file_with_env", &core::parse_file_with_env,
    "Read a UTF-8 file whole, substitute environment variables, then parse it.", arg("file_path"));
constexpr auto validate_yaml = py::function(
    "validate_yaml", &core::validate, "Whether the text parses as one YAML document.", arg("yaml_content"));
constexpr auto extract_workflow_names =
    py::function("extract_workflow_names", &core::extract_workflow_names,
                 "Names of the workflows a YAML document defines, in document order.", arg("yaml_content"));

}  // namespace ombrix::bindings::yaml_loader

OMBRIX_UNIT(yaml_loader, parse_yaml, parse_yaml_with_env, parse_yaml_file, parse_yaml_file_with_env, validate_yaml,
            extract_workflow_names);
