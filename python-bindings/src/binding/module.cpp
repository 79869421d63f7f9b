// Module creation: multi-phase initialisation whose single execution slot registers every class and function
// in the order of registry.def, appending each name to __all__.
#include "binding/registry.hpp"

#ifndef OMBRIX_VERSION
#error "OMBRIX_VERSION (the project version of pyproject.toml) is set by CMakeLists.txt"
#endif

namespace {

using ombrix::py::Owned;
using ombrix::registry::Entry;
using ombrix::registry::Unit;

const Unit* const kUnits[] = {
#define UNIT(unit) &ombrix::registry::unit_##unit,
#define CLASS(name)
#define FUNCTION(name)
#include "binding/registry.def"
#undef UNIT
#undef CLASS
#undef FUNCTION
};

constexpr const char kModuleDoc[] =
    "Ombrix Native Extensions Module\n"
    "\n"
    "Fast native implementations of the assistant's hot paths: token counting and context fitting, streamed\n"
    "thinking filters, tool-call extraction and response sanitising, JSON repair and YAML loading, repetition\n"
    "signatures, multi-pattern matching, task classification, secret scanning, text chunking, graph ranking,\n"
    "vector search and usage-log analytics. Every function reports failures as Python exceptions.";

PyObject* g_all_name = nullptr;

// Appends `name` to the module's __all__ (creating it on first use), then sets the attribute.
bool add(PyObject* module, PyObject* name, PyObject* value) {
    if (!g_all_name && !(g_all_name = PyUnicode_InternFromString("__all__"))) return false;
    PyObject* all = PyObject_GetAttr(module, g_all_name);
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (!all) return false;
        if (PyObject_SetAttr(module, g_all_name, all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    Owned all_list(all);
    if (!PyList_Check(all) || PyList_Append(all, name) < 0) {
        PyErr_Clear();
        return ombrix::py::raise_fault(ombrix::py::Reason::AppendAllFailed);
    }
    return PyObject_SetAttr(module, name, value) == 0;
}

bool add_entry(PyObject* module, PyObject* module_name, const Entry& entry) {
    Owned name(PyUnicode_InternFromString(entry.name.data()));
    if (!name) return false;
    Owned value;
    if (entry.type) {
        PyTypeObject* type = entry.type();
        if (!type) return false;
        value = Owned(Py_NewRef(reinterpret_cast<PyObject*>(type)));
    } else {
        // A plain built-in function of the module: no self, so __self__ is None.
        value = Owned(PyCMethod_New(entry.function, nullptr, module_name, nullptr));
        if (!value) return false;
    }
    return add(module, name.get(), value.get());
}

int exec_module(PyObject* module) {
    PyObject* ok = ombrix::py::guarded([&]() -> PyObject* {
        if (!PyModule_Check(module)) return ombrix::py::raise_not_instance(module, "PyModule"), nullptr;
        Owned version_name(PyUnicode_InternFromString("__version__"));
        Owned version(PyUnicode_FromString(OMBRIX_VERSION));
        if (!version_name || !version || !add(module, version_name.get(), version.get())) return nullptr;
        Owned module_name(PyUnicode_FromString("ombrix_native"));
        if (!module_name) return nullptr;
        for (const Unit* unit : kUnits) {
            for (std::size_t i = 0; i < unit->count; ++i) {
                if (!add_entry(module, module_name.get(), unit->entries[i])) return nullptr;
            }
        }
        // Reachable for `except ombrix_native.FaultException`, but not part of __all__.
        PyObject* fault = ombrix::py::fault_exception_type();
        if (!fault || PyModule_AddObjectRef(module, "FaultException", fault) < 0) return nullptr;
        return Py_NewRef(Py_None);
    });
    if (!ok) return -1;
    Py_DECREF(ok);
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Classes, enumeration members, compiled pattern tables and the pool are process-wide and hold no
    // interpreter of their own, so they cannot be shared between isolated interpreters: an isolated
    // subinterpreter's import fails with ImportError rather than meeting another interpreter's objects.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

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

PyMODINIT_FUNC PyInit_ombrix_native(void) { return PyModuleDef_Init(&g_module); }
