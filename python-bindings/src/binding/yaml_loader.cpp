// Python declarations of the YAML loader.
#include <cstdint>
#include <string_view>
#include <vector>

#include "binding/cpython_compat.hpp"
#include "binding/registry.hpp"
#include "services/yaml_loader.hpp"

// ---- Python objects from the tree (interpreter lock held) ------------------------------------------

namespace ombrix::bindings::yaml_loader {
namespace {

using ombrix::yaml_loader::Kind;
using ombrix::yaml_loader::Node;
using ombrix::yaml_loader::Tree;
using ombrix::yaml_loader::duplicate_key_message;

PyObject* scalar_object(const Tree& tree, const Node& n) {
    switch (n.kind) {
        case Kind::Null: Py_RETURN_NONE;
        case Kind::Bool: return PyBool_FromLong(n.flag);
        case Kind::Int: return PyLong_FromLongLong(n.i);
        case Kind::UInt: return PyFloat_FromDouble(static_cast<double>(n.u));
        case Kind::Float: return PyFloat_FromDouble(n.f);
        case Kind::Str: {
            std::string_view s = tree.str(n);
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
        }
        default: return nullptr;
    }
}

// Short strings repeat across a document, as keys ("id", "name", "nodes") and as values ("shell", "/tmp"): one
// str object per distinct short text saves an allocation on the way in and a free when the result goes, and a
// key's dict reuses the hash cached in it. Direct-mapped by the node's content hash.
class StrCache {
public:
    StrCache() = default;
    StrCache(const StrCache&) = delete;
    StrCache& operator=(const StrCache&) = delete;
    ~StrCache() {
        for (Slot& s : slots_) Py_XDECREF(s.obj);
    }
    // New reference to the str for a Str node, or nullptr with the exception set.
    PyObject* get(const Tree& tree, const Node& n) {
        std::string_view key = tree.str(n);
        if (key.size() > kMaxBytes) return scalar_object(tree, n);
        Slot& slot = slots_[n.hash % kSlots];
        if (slot.obj && slot.hash == n.hash && tree.str(*slot.node) == key) return Py_NewRef(slot.obj);
        PyObject* obj = scalar_object(tree, n);
        if (obj == nullptr) return nullptr;
        Py_XSETREF(slot.obj, Py_NewRef(obj));
        slot.hash = n.hash;
        slot.node = &n;
        return obj;
    }

private:
    static constexpr std::size_t kSlots = 512;
    static constexpr std::size_t kMaxBytes = 64;
    struct Slot {
        PyObject* obj = nullptr;
        std::uint64_t hash = 0;
        const Node* node = nullptr;
    };
    Slot slots_[kSlots];
};

// New reference to the converted document, or nullptr with the Python exception set (an unhashable
// key raises TypeError from the dict itself). Walks the DAG with an explicit stack.
PyObject* to_python(const Tree& tree) {
    if (tree.empty) Py_RETURN_NONE;
    const Node& root = tree.nodes[tree.root];
    if (root.kind != Kind::Seq && root.kind != Kind::Map) return scalar_object(tree, root);

    struct Frame {
        const Node* node;
        PyObject* obj;
        PyObject* key;  // Map: the converted key awaiting its value
        std::uint32_t pos;
    };
    std::vector<Frame> stack;
    StrCache strings;
    auto open = [&](const Node& n) -> bool {
        PyObject* obj = n.kind == Kind::Seq ? PyList_New(n.count) : py::compat::new_dict_presized(n.count / 2);
        if (obj == nullptr) return false;
        stack.push_back({&n, obj, nullptr, 0});
        return true;
    };
    auto fail = [&]() -> PyObject* {
        for (Frame& f : stack) {
            Py_XDECREF(f.key);
            Py_DECREF(f.obj);
        }
        return nullptr;
    };
    // Hands a finished value to the container on top of the stack (steals `value`).
    auto attach = [&](PyObject* value) -> bool {
        Frame& f = stack.back();
        if (f.node->kind == Kind::Seq) {
            PyList_SET_ITEM(f.obj, f.pos - 1, value);
            return true;
        }
        if ((f.pos & 1) == 1) {
            f.key = value;
            return true;
        }
        const Py_ssize_t before = PyDict_GET_SIZE(f.obj);
        int rc = PyDict_SetItem(f.obj, f.key, value);
        Py_DECREF(value);
        Py_CLEAR(f.key);
        if (rc == 0 && PyDict_GET_SIZE(f.obj) == before) {
            // Keys that differ in YAML but are equal in Python (1, 1.0 and true; 0, -0.0 and false): the
            // later one would silently replace the earlier value, so it is refused as a repeated key.
            const Node& key = tree.nodes[tree.children(*f.node)[f.pos - 2]];
            PyErr_SetString(PyExc_ValueError, duplicate_key_message(tree, key).c_str());
            return false;
        }
        return rc == 0;
    };

    auto walk = [&]() -> PyObject* {
        for (;;) {
            Frame& f = stack.back();
            if (f.pos == f.node->count) {
                PyObject* done = f.obj;
                stack.pop_back();
                if (stack.empty()) return done;
                if (!attach(done)) return fail();
                continue;
            }
            const Node& child = tree.nodes[tree.children(*f.node)[f.pos]];
            ++f.pos;
            if (child.kind == Kind::Seq || child.kind == Kind::Map) {
                if (!open(child)) return fail();
                continue;
            }
            PyObject* value = child.kind == Kind::Str ? strings.get(tree, child) : scalar_object(tree, child);
            if (value == nullptr || !attach(value)) return fail();
        }
    };
    if (!open(root)) return nullptr;
    try {
        return walk();
    } catch (...) {
        fail();  // a failed native allocation must not leak the objects built so far
        throw;
    }
}

}  // namespace
}  // namespace ombrix::bindings::yaml_loader

template <>
struct ombrix::py::ToPython<ombrix::yaml_loader::Tree> {
    static PyObject* convert(const yaml_loader::Tree& tree) { return bindings::yaml_loader::to_python(tree); }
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
