// A `dict` argument taken as the raw borrowed object, for units that walk its items themselves. It is
// type-checked in signature order like every other argument, so a wrong type gets the note naming it.
#pragma once

#include "binding.hpp"

namespace ombrix::legacy_py {

struct BorrowedDict {
    PyObject* ptr = nullptr;
};

template <>
struct From<BorrowedDict> {
    static BorrowedDict convert(PyObject* o) {
        if (!PyDict_Check(o)) throw_not_instance(o, "dict");
        return {o};
    }
};

}  // namespace ombrix::legacy_py
