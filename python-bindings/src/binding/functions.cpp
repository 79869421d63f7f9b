// The slow binding path: keywords, omitted defaults and CPython's TypeError texts.
#include "binding/functions.hpp"

#include <cstring>
#include <string>

namespace ombrix::py {

namespace {

// Uses CPython's wording: "takes 2 positional arguments but 3 were given" when every parameter is
// required, otherwise "takes from 1 to 3 positional arguments but 4 were given". "was" appears
// only when exactly one was given.
bool too_many_positional(const Binding& b, Py_ssize_t given) noexcept {
    const char* verb = given == 1 ? "was" : "were";
    if (b.required == b.count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", b.display, b.count, given,
                     verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given", b.display,
                     b.required, b.count, given, verb);
    }
    return false;
}

// Whether a keyword names this parameter. CPython's keyword names are str objects, nearly always compact
// ASCII, whose bytes compare directly.
bool names_parameter(PyObject* keyword, std::string_view name) noexcept {
    if (!PyUnicode_Check(keyword)) return false;
    const char* data;
    Py_ssize_t size;
    // A compact ASCII str stores its bytes inline and is compared without encoding. Any other str
    // is encoded to UTF-8, which CPython caches on the object.
    if (PyUnicode_IS_COMPACT_ASCII(keyword)) {
        data = static_cast<const char*>(PyUnicode_DATA(keyword));
        size = PyUnicode_GET_LENGTH(keyword);
    } else {
        data = PyUnicode_AsUTF8AndSize(keyword, &size);
        if (!data) {
            PyErr_Clear();  // a name that cannot be encoded names no parameter
            return false;
        }
    }
    // The length is compared first, so memcmp never reads past either buffer, and "max" does not
    // match "max_len".
    return static_cast<std::size_t>(size) == name.size() && std::memcmp(data, name.data(), name.size()) == 0;
}

// Searches b.names linearly; index == b.count means no parameter has this name.
bool place_keyword(const Binding& b, PyObject* keyword, PyObject* value, PyObject** slots) noexcept {
    Py_ssize_t index = 0;
    while (index < b.count && !names_parameter(keyword, b.names[index])) ++index;
    if (index == b.count) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", b.display, keyword);
        return false;
    }
    // A filled slot means the parameter was already given, positionally or by an earlier keyword.
    // For example, f(1, a=2) where a is the first parameter.
    if (slots[index]) {
        const std::string_view name = b.names[index];
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%.*s'", b.display,
                     static_cast<int>(name.size()), name.data());
        return false;
    }
    // The value is borrowed from the call's arguments, and the slots take no references.
    slots[index] = value;
    return true;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(const Binding& b, PyObject* const* slots) {
    std::string out;
    std::size_t listed = 0;
    Py_ssize_t missing = 0;
    // Counted first so the loop can spot the last name. Three missing give "'a', 'b', and 'c'",
    // and exactly two give "'a' and 'b'".
    for (Py_ssize_t i = 0; i < b.required; ++i) missing += slots[i] ? 0 : 1;
    for (Py_ssize_t i = 0; i < b.required; ++i) {
        if (slots[i]) continue;
        if (listed > 0) {
            if (missing == 2) {
                out += " and ";
            } else if (static_cast<Py_ssize_t>(listed) + 1 == missing) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += '\'';
        out += b.names[i];
        out += '\'';
        ++listed;
    }
    return out;
}

// Only the first b.required slots are checked; empty optional slots stay nullptr.
bool check_required(const Binding& b, PyObject* const* slots) noexcept {
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < b.required; ++i) missing += slots[i] ? 0 : 1;
    if (missing == 0) return true;
    // Building the names may throw std::bad_alloc. That becomes MemoryError so the function stays
    // noexcept.
    try {
        const std::string names = quoted_list(b, slots);
        PyErr_Format(PyExc_TypeError, "%s missing %zd required positional %s: %s", b.display, missing,
                     missing == 1 ? "argument" : "arguments", names.c_str());
    } catch (...) {
        PyErr_NoMemory();
    }
    return false;
}

}  // namespace

bool bind_fastcall(const Binding& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) noexcept {
    // Checked before any slot is written, so at most b.count positional arguments are ever copied.
    if (nargs > b.count) return too_many_positional(b, nargs);
    // Every slot is reset, so no slot keeps a value from an earlier call.
    for (Py_ssize_t i = 0; i < b.count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            // In the vectorcall convention the keyword values follow the nargs positional values
            // in args, in kwnames order.
            if (!place_keyword(b, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots)) return false;
        }
    }
    // When nargs reaches b.required, every required slot is already filled and the count is
    // skipped. Otherwise keywords may have filled them, so they are checked.
    return nargs >= b.required || check_required(b, slots);
}

bool bind_tuple(const Binding& b, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept {
    // The unchecked tuple macros require args to be a tuple, as a tp_call receives.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > b.count) return too_many_positional(b, nargs);
    for (Py_ssize_t i = 0; i < b.count; ++i) slots[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        // PyDict_Next yields borrowed keys and values, which are placed without reference
        // counting.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(b, key, value, slots)) return false;
        }
    }
    return nargs >= b.required || check_required(b, slots);
}

}  // namespace ombrix::py
