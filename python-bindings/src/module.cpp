// Module creation: multi-phase initialisation whose single execution slot registers every class and
// function in the order of registry.def, appending each name to __all__.
#include "binding.hpp"

namespace ombrix::registry {
// The first expansion of registry.def only declares things: a type accessor for each class entry
// and an external method definition for each function entry, whose addresses kRegistration takes
// below.
#define OMBRIX_REGISTER_CLASS(name) PyTypeObject* cls_##name();
#define OMBRIX_REGISTER_FUNCTION(name) extern PyMethodDef fn_##name;
#include "registry.def"
#undef OMBRIX_REGISTER_CLASS
#undef OMBRIX_REGISTER_FUNCTION
}  // namespace ombrix::registry

namespace {

using ombrix::py::FaultError;
using ombrix::py::Owned;
using ombrix::py::PythonError;

// In each row exactly one of type and function is set, and exec_module chooses its branch by
// whether type is non-null.
struct Registration {
    const char* name;
    PyTypeObject* (*type)();
    PyMethodDef* function;
};

// The second expansion reads registry.def in the same order as the declarations, so __all__ lists
// the names in registry order.
const Registration kRegistration[] = {
#define OMBRIX_REGISTER_CLASS(name) {#name, &ombrix::registry::cls_##name, nullptr},
#define OMBRIX_REGISTER_FUNCTION(name) {#name, nullptr, &ombrix::registry::fn_##name},
#include "registry.def"
#undef OMBRIX_REGISTER_CLASS
#undef OMBRIX_REGISTER_FUNCTION
};

constexpr const char kVersion[] = "0.12.0";

constexpr const char kModuleDoc[] =
    "Ombrix Native Extensions Module\n"
    "\n"
    "Fast native implementations of the assistant's hot paths: token counting and context fitting, streamed\n"
    "thinking filters, tool-call extraction and response sanitising, JSON repair and YAML loading, repetition\n"
    "signatures, multi-pattern matching, task classification, secret scanning, text chunking, graph ranking,\n"
    "vector search and usage-log analytics. Every function reports failures as Python exceptions.";

// The interned name of __all__, made on the first add and reused by every later call.
PyObject* g_all_name = nullptr;

// Appends `name` to the module's __all__ (creating it on first use), then sets the attribute.
void add(PyObject* module, PyObject* name, PyObject* value) {
    // If interning fails, the pointer stays null and the next call tries again.
    if (!g_all_name) {
        g_all_name = PyUnicode_InternFromString("__all__");
        if (!g_all_name) throw PythonError{};
    }
    PyObject* all = PyObject_GetAttr(module, g_all_name);
    // The only error accepted is a missing __all__. Any other lookup failure propagates, and the
    // new empty list is stored before use so later calls find it.
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = PyList_New(0);
        if (!all) throw PythonError{};
        if (PyObject_SetAttr(module, g_all_name, all) < 0) {
            Py_DECREF(all);
            throw PythonError{};
        }
    }
    Owned all_list(all);
    // A non-list __all__ or a failed append clears any pending Python error, so the exception
    // raised is the FaultError.
    if (!PyList_Check(all) || PyList_Append(all, name) < 0) {
        PyErr_Clear();
        throw FaultError("could not append to __all__");
    }
    if (PyObject_SetAttr(module, name, value) < 0) throw PythonError{};
}

int exec_module(PyObject* module) {
    // A null result from barrier counts as failure and is mapped to -1, the Py_mod_exec failure
    // code. On success the returned reference to None is dropped.
    PyObject* ok = ombrix::py::barrier([&]() -> PyObject* {
        if (!PyModule_Check(module)) ombrix::py::throw_not_instance(module, "PyModule");
        // __version__ is added before the loop, so it comes first in __all__.
        Owned version_name = Owned::checked(PyUnicode_InternFromString("__version__"));
        Owned version = Owned::checked(PyUnicode_FromString(kVersion));
        add(module, version_name.get(), version.get());
        Owned module_name = Owned::checked(PyUnicode_FromString("ombrix_native"));
        for (const Registration& entry : kRegistration) {
            Owned name = Owned::checked(PyUnicode_InternFromString(entry.name));
            if (entry.type) {
                PyTypeObject* type = entry.type();
                add(module, name.get(), reinterpret_cast<PyObject*>(type));
            } else {
                // Each function becomes a builtin with no self, and the module name sets its
                // __module__.
                Owned function = Owned::checked(PyCMethod_New(entry.function, nullptr, module_name.get(), nullptr));
                add(module, name.get(), function.get());
            }
        }
        // Reachable for `except ombrix_native.FaultException`, but not part of __all__.
        if (PyModule_AddObjectRef(module, "FaultException", ombrix::py::fault_exception_type()) < 0)
            throw PythonError{};
        return Py_NewRef(Py_None);
    });
    if (!ok) return -1;
    Py_DECREF(ok);
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// With size 0 and no method table, every name comes from the exec slot.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "ombrix_native",
    kModuleDoc,
    0,        // no per-module state
    nullptr,  // functions are created by the execution slot
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the initialised definition rather than a module; the interpreter then creates the module
// and runs g_slots.
PyMODINIT_FUNC PyInit_ombrix_native(void) { return PyModuleDef_Init(&g_module); }
