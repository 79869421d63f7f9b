// Failures at the boundary: exception texts, the FaultException class and the barrier's catch.
#include "binding/errors.hpp"

#include <cstring>
#include <new>
#include <string>

namespace ombrix::py {

namespace {

// g_fault_type is set on first need and never released. If building the type fails it stays
// nullptr, so a later call tries again.
PyObject* g_fault_type = nullptr;  // built once, owned for the life of the process
// The interned "add_note" name is made on the first add_parameter_note call. If interning fails it
// stays nullptr and is retried.
PyObject* g_add_note = nullptr;

// Fault goes through fault_exception_type, which may return nullptr. In that case raise returns
// false and leaves the build failure as the pending exception.
PyObject* exception_type(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::OS: return PyExc_OSError;
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::Runtime: return PyExc_RuntimeError;
        case ErrorKind::Fault: return fault_exception_type();
        case ErrorKind::Overflow: return PyExc_OverflowError;
    }
    // Reached only for a kind outside the enumerators, such as one cast from a raw integer. Such a
    // kind falls back to ValueError.
    return PyExc_ValueError;
}

}  // namespace

// Returns the text after the last dot: "ombrix_native.FaultException" gives "FaultException", and
// "int" has no dot and is returned whole. The pointer points into tp_name itself.
const char* short_type_name(PyTypeObject* type) noexcept {
    const char* name = type->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

PyObject* fault_exception_type() noexcept {
    if (!g_fault_type) {
        // Built from a type definition, as the module's classes are, so that it is immutable like them.
        static PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(
                            "An internal fault of the native module: a violated invariant, never bad input. Derives "
                            "from BaseException so that `except Exception` does not swallow it.")},
            {0, nullptr}};
        static PyType_Spec definition = {"ombrix_native.FaultException", 0, 0,
                                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
        // With BaseException as the base, `except Exception` misses it. On failure g_fault_type
        // stays nullptr with CPython's exception set.
        g_fault_type = PyType_FromSpecWithBases(&definition, PyExc_BaseException);
    }
    return g_fault_type;
}

bool raise(PyObject* type, std::string_view message) noexcept {
    if (!type) return false;  // building the exception class failed; its own exception is set
    // Cutting at the first NUL makes a message read as a C string would, so "ab\0cd" becomes "ab".
    message = message.substr(0, message.find('\0'));  // as a C string would end
    // Decoding is strict. For invalid UTF-8 the decode error stays pending instead of an exception
    // of `type`, since PyErr_SetObject is skipped.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict");
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    return false;
}

bool raise(const Error& error) noexcept { return raise(exception_type(error.kind), error.message); }

bool raise(PyObject* type, Reason reason, std::initializer_list<message::Arg> args) noexcept {
    // With no arguments the text is used as written: nothing is formatted and nothing here can
    // throw.
    if (args.size() == 0) return raise(type, kReasonText[reason]);
    try {
        // format may allocate and throw. Any throw becomes MemoryError, so this function can stay
        // noexcept.
        return raise(type, kReasonText.format(reason, args));
    } catch (...) {
        PyErr_NoMemory();
        return false;
    }
}

bool raise_fault(Reason reason) noexcept { return raise(fault_exception_type(), reason); }

bool raise_not_instance(PyObject* obj, const char* expected) noexcept {
    if (obj == Py_None) return raise(PyExc_TypeError, Reason::NoneNotInstance, {expected});
    return raise(PyExc_TypeError, Reason::NotInstance, {short_type_name(Py_TYPE(obj)), expected});
}

bool raise_already_borrowed() noexcept { return raise(PyExc_RuntimeError, Reason::AlreadyBorrowed); }
bool raise_already_mutably_borrowed() noexcept { return raise(PyExc_RuntimeError, Reason::AlreadyMutablyBorrowed); }

PyObject* null_result() noexcept {
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
        // PyErr_WriteUnraisable reports the pending exception and clears it, so the FaultException
        // raised next is the only one pending.
        PyErr_WriteUnraisable(nullptr);
    }
    raise_fault(Reason::NullResult);
    return nullptr;
}

void add_parameter_note(std::string_view parameter) noexcept {
    // Taking the exception out of the indicator lets the add_note call run with no exception
    // pending. If none is pending, there is nothing to annotate.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (!g_add_note) g_add_note = PyUnicode_InternFromString("add_note");
    // %.*s reads exactly parameter.size() bytes, so the name need not be NUL-terminated. The
    // precision must be an int, hence the cast.
    PyObject* note = PyUnicode_FromFormat("while processing '%.*s'", static_cast<int>(parameter.size()),
                                          parameter.data());
    // The call's result is discarded. If the call fails, its exception is dropped by the
    // PyErr_Clear below.
    if (note && g_add_note) Py_XDECREF(PyObject_CallMethodOneArg(exc, g_add_note, note));
    Py_XDECREF(note);
    PyErr_Clear();  // a failed note leaves the exception without it
    // Restores the original exception and hands back the reference PyErr_GetRaisedException
    // returned.
    PyErr_SetRaisedException(exc);
}

void set_exception_from_current() noexcept {
    try {
        // Rethrowing the exception being handled lets one catch chain classify it. Outside a catch
        // block, `throw;` calls std::terminate.
        throw;
    } catch (const PythonError&) {
        // A PythonError means an exception is already set. If none is, SystemError is set so the
        // caller never returns nullptr with no exception.
        if (!PyErr_Occurred()) raise(PyExc_SystemError, Reason::ErrorWithoutException);
    } catch (const std::bad_alloc&) {
        // Running out of native memory for one request must not end the process.
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // std::length_error, which a standard container throws when asked to grow past its
        // max_size, becomes FaultException "capacity overflow".
        raise_fault(Reason::CapacityOverflow);
    } catch (const std::exception& e) {
        // Any other standard exception, FaultError included, becomes FaultException with its
        // what() text.
        raise(fault_exception_type(), e.what());
    } catch (...) {
        raise_fault(Reason::UnknownFault);
    }
}

}  // namespace ombrix::py
