// Building the heap types of the module's classes.
#include "binding/classes.hpp"

#include <memory>

namespace ombrix::py {

PyTypeObject* make_type(const char* qualified_name, const char* doc, Py_ssize_t basicsize,
                        void (*dealloc)(PyObject*), TypeParts parts, bool instantiable) {
    // The slot, getter and method arrays must outlive the type, which lives for the whole process. They are
    // kept in one process-wide list so they stay reachable (a leak checker sees them as owned, not lost).
    // Types are created with the GIL held, which serialises the appends.
    struct Storage {
        TypeParts parts;
        PyType_Spec definition;
    };
    static auto* const kept = new std::vector<std::unique_ptr<Storage>>();
    auto& storage = *kept->emplace_back(std::make_unique<Storage>());
    storage.parts = std::move(parts);
    auto& p = storage.parts;
    p.getters.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    p.methods.push_back({nullptr, nullptr, 0, nullptr});
    p.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    p.slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    p.slots.push_back({Py_tp_getset, p.getters.data()});
    p.slots.push_back({Py_tp_methods, p.methods.data()});
    p.slots.push_back({0, nullptr});
    // Immutable, as CPython's own types are: setting or deleting a class attribute raises TypeError, so no
    // caller can change a class (or an enumeration's variants) for the whole process.
    storage.definition = PyType_Spec{
        qualified_name, static_cast<int>(basicsize), 0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                  (instantiable ? Py_TPFLAGS_BASETYPE : Py_TPFLAGS_DISALLOW_INSTANTIATION)),
        p.slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&storage.definition));
}

// The type is immutable to Python code, so its own set-up writes into the type's dict while it is built.
bool add_class_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    Owned dict(PyType_GetDict(type));
    if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0) return false;
    PyType_Modified(type);
    return true;
}

}  // namespace ombrix::py
