// Failures at the boundary: how a call's failure becomes the pending Python exception.
//
// Argument binding and conversion report a failure by returning false (or nullptr) with the Python exception
// set; nothing on those paths throws. The cores report failures as Error values, turned into exceptions by
// `raise`, and may throw standard exceptions (std::bad_alloc, a capacity overflow): `guarded`, the fault
// barrier every entry point runs its body in, is the one place those are caught.
//
// Everything here needs the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdexcept>
#include <string_view>

#include "platform/result.hpp"

namespace ombrix::py {

// Thrown by code that reports an already-set Python exception by unwinding (the YAML builder); the barrier
// passes the exception on.
struct PythonError {};

// A violated invariant found by binding code; raised in Python as FaultException.
class FaultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process-wide FaultException class (derives directly from BaseException), built on first need;
// nullptr with the exception set if building it fails.
PyObject* fault_exception_type() noexcept;

// A type's name without its module: "int", "ToolCall".
const char* short_type_name(PyTypeObject* type) noexcept;

// Each sets the Python exception and returns false, so that a converter can `return raise(...)`.
bool raise(PyObject* type, std::string_view message) noexcept;
bool raise(const Error& error) noexcept;
// TypeError "'int' object is not an instance of 'str'" ("'None' is not an instance of 'str'" for None).
bool raise_not_instance(PyObject* obj, const char* expected) noexcept;
bool raise_already_borrowed() noexcept;
bool raise_already_mutably_borrowed() noexcept;

// For a result object CPython failed to create: a MemoryError stays as it is; any other pending exception
// is reported through the unraisable hook and replaced by FaultException "PyObject pointer is null".
// Returns nullptr.
PyObject* null_result() noexcept;

// Adds the note "while processing '<parameter>'" to the pending exception; left without it if that fails.
void add_parameter_note(std::string_view parameter) noexcept;

// Sets the Python exception for the C++ exception being handled (inside a catch block only).
void set_exception_from_current() noexcept;

// The fault barrier: runs body, returning its result, or nullptr with the Python exception set.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_exception_from_current();
        return nullptr;
    }
}

// An owned reference, released when it goes out of scope.
class Owned {
public:
    Owned() = default;
    explicit Owned(PyObject* p) noexcept : p_(p) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : p_(o.release()) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.release();
        }
        return *this;
    }
    ~Owned() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace ombrix::py
