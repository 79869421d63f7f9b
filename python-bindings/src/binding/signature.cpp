// Python declarations of tool-call signatures.
#include <array>
#include <string_view>
#include <tuple>
#include <vector>

#include "binding/registry.hpp"
#include "services/signature.hpp"

// ---- The walk over a call's arguments ---------------------------------------------------------------
//
// Rendering runs arbitrary Python code (repr(), __index__, __float__) that may change the arguments dict
// while it is walked, so every key is held by a strong reference until the text is written. Failures
// unwind as py::PythonError with the Python exception set, inside the binding's fault barrier.

namespace ombrix::bindings::signature {
namespace {

using ombrix::signature::CanonicalBuilder;

std::string_view text_of(PyObject* v) {
    std::string_view text;
    if (!py::text_view(v, text)) throw py::PythonError{};
    return text;
}

// Adds one argument under key in the notation of its kind. Throws PythonError for a failing repr() or a
// str that cannot be encoded.
void add_value(CanonicalBuilder& builder, std::string_view key, PyObject* v) {
    if (PyUnicode_Check(v)) {
        builder.add_text(key, text_of(v));
        return;
    }
    if (PyBool_Check(v) || py::is_numpy_bool(v)) {
        py::Keep keep;
        bool truth = false;
        if (!py::From<bool>::convert(v, truth, keep)) throw py::PythonError{};
        builder.add_bool(key, truth);
        return;
    }
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    const bool has_index = PyLong_Check(v) || (nb && nb->nb_index);
    if (has_index) {
        // Out of the signed 64-bit range, or a failing __index__: not an error, the next notation is tried.
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0 && !(i == -1 && PyErr_Occurred())) {
            builder.add_integer(key, i);
            return;
        }
        PyErr_Clear();
    }
    if (PyFloat_Check(v) || has_index || (nb && nb->nb_float)) {
        const double d = PyFloat_AsDouble(v);
        if (!(d == -1.0 && PyErr_Occurred())) {
            builder.add_real(key, d);
            return;
        }
        PyErr_Clear();
    }
    if (v == Py_None) {
        builder.add_null(key);
        return;
    }
    py::Owned repr(PyObject_Repr(v));
    if (!repr) throw py::PythonError{};
    builder.add_verbatim(key, text_of(repr.get()));
}

// Strong references to the keys of one call; the first 16 need no heap allocation.
class HeldKeys {
public:
    HeldKeys() = default;
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    ~HeldKeys() {
        for (std::size_t i = 0; i < count_ && i < inline_.size(); ++i) Py_DECREF(inline_[i]);
        for (PyObject* k : spill_) Py_DECREF(k);
    }
    void hold(PyObject* key) {
        Py_INCREF(key);
        if (count_ < inline_.size()) {
            inline_[count_] = key;
        } else {
            spill_.push_back(key);
        }
        ++count_;
    }

private:
    std::array<PyObject*, 16> inline_{};
    std::vector<PyObject*> spill_;
    std::size_t count_ = 0;
};

py::Owned signature_of(std::string_view tool_name, py::BorrowedDict arguments_dict) {
    PyObject* arguments = arguments_dict.ptr;
    CanonicalBuilder builder(tool_name);
    HeldKeys keys;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    const Py_ssize_t size = PyDict_GET_SIZE(arguments);
    while (PyDict_Next(arguments, &pos, &key, &value)) {
        keys.hold(key);
        const std::string_view k = text_of(key);
        py::Owned held_value(Py_NewRef(value));
        add_value(builder, k, value);
        // A repr() that edits the dict would otherwise leave pairs out or meet them twice.
        if (PyDict_GET_SIZE(arguments) != size) {
            py::raise(PyExc_RuntimeError, py::Reason::DictChangedSize);
            throw py::PythonError{};
        }
    }
    const ombrix::signature::Signature hex = builder.finish();
    return py::Owned(py::text_to_python(std::string_view(hex.data(), hex.size())));
}

std::vector<py::Owned> batch_signatures(
    const std::vector<std::tuple<std::string_view, py::BorrowedDict>>& tool_calls) {
    std::vector<py::Owned> out;
    out.reserve(tool_calls.size());
    for (const auto& [name, arguments] : tool_calls) out.push_back(signature_of(name, arguments));
    return out;
}

}  // namespace

namespace core = ombrix::signature;
using py::arg;

constexpr auto compute_signature = py::function(
    "compute_signature", &signature_of,
    "Signature of a tool call: 16 hex digits of XXH3-128 (low half) over the tool name and the\n"
    "arguments rendered with their keys sorted.",
    arg("tool_name"), arg("arguments"));
constexpr auto compute_batch_signatures =
    py::function("compute_batch_signatures", &batch_signatures,
                 "Signatures of a list of (tool_name, arguments) tuples, in input order.", arg("tool_calls"));
constexpr auto signature_similarity = py::function(
    "signature_similarity", &core::similarity,
    "Fraction of character positions at which two signatures agree; 0.0 for different lengths.", arg("sig1"),
    arg("sig2"));

}  // namespace ombrix::bindings::signature

OMBRIX_UNIT(signature, compute_signature, compute_batch_signatures, signature_similarity);
