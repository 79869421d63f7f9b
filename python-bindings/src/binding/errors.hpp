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

#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "platform/message.hpp"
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

// The binding's own failures (the cores' are Error values). The argument-binding TypeErrors of
// binding/functions.cpp are CPython's own texts, formatted by CPython from the call's objects.
enum class Reason : unsigned char {
    AlreadyBorrowed,
    AlreadyMutablyBorrowed,
    NullResult,
    CapacityOverflow,
    UnknownFault,
    ErrorWithoutException,
    UnknownEnumValue,
    AppendAllFailed,
    NotInstance,
    NoneNotInstance,
    NumberTooLarge,
    NumberTooSmall,
    TupleLength,
    StrAsList,
    DictChangedSize,
    kCount
};

inline constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "Already borrowed",
    "Already mutably borrowed",
    "PyObject pointer is null",
    "capacity overflow",
    "unknown internal fault",
    "error return without exception set",
    "unknown enumeration value",
    "could not append to __all__",
    "'{}' object is not an instance of '{}'",
    "'None' is not an instance of '{}'",
    "number too large to fit in target type",
    "number too small to fit in target type",
    "expected tuple of length {}, but got tuple of length {}",
    "a 'str' cannot be taken as a list: pass a list of items, not one string",
    "dictionary changed size during iteration",
}};

// Each sets the Python exception and returns false, so that a converter can `return raise(...)`.
bool raise(PyObject* type, std::string_view message) noexcept;
bool raise(const Error& error) noexcept;
// The text of `reason` with its slots filled (MemoryError if the text cannot be built).
bool raise(PyObject* type, Reason reason, std::initializer_list<message::Arg> args = {}) noexcept;
// FaultException with the text of `reason`.
bool raise_fault(Reason reason) noexcept;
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
