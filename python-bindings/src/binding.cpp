// Argument binding, conversions, exceptions and type creation behind binding.hpp.
#include "binding.hpp"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

namespace ombrix::legacy_py {

namespace {

// Attribute and method names used on every failure path, interned once.
PyObject* interned(const char* text, PyObject*& slot) {
    // The slot caches the interned string for the process. The first call creates it, and later
    // calls return the cached object without touching its reference count, so callers only borrow
    // it. If creation fails, the slot stays null and the next call retries.
    if (!slot) {
        slot = PyUnicode_InternFromString(text);
        if (!slot) throw PythonError{};
    }
    return slot;
}
// Filled by interned() the first time add_parameter_note runs.
PyObject* g_add_note = nullptr;
// Filled by fault_exception_type() on first use; it then holds the one FaultException class for
// the rest of the process.
PyObject* g_fault_type = nullptr;
// The collections.abc Sequence class, looked up by sequence_items() only for arguments that are
// neither a list nor a tuple, and never released.
PyObject* g_sequence_abc = nullptr;

// The innermost live CallScope on this thread. Scopes nest through their outer_ pointer, and
// keep() takes nothing while this is null.
thread_local CallScope* t_current_scope = nullptr;

// Heap types made here are named "ombrix_native.Name", so "ombrix_native.Message" gives "Message".
// A name with no dot is returned whole.
const char* short_type_name(PyTypeObject* type) {
    const char* name = type->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// Joins names in the style of CPython's missing-argument message: {"a"} gives 'a', {"a","b"} gives
// 'a' and 'b', and {"a","b","c"} gives 'a', 'b', and 'c'.
std::string quote_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else if (i + 1 == names.size()) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// With three parameters, one required and four given, the message is "f() takes from 1 to 3
// positional arguments but 4 were given". When every parameter is required, the shorter form names
// a single count.
[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    auto count = static_cast<Py_ssize_t>(sig.params.size());
    if (sig.required == count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", sig.display.c_str(), count,
                     given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                     sig.display.c_str(), sig.required, count, given, verb);
    }
    throw PythonError{};
}

void ensure_interned(const Signature& sig) {
    // Equal sizes mean the names were already interned, so this work happens once per signature,
    // on its first call with keywords. A partial list is released on failure, which leaves the
    // signature to retry on a later call.
    if (sig.interned.size() == sig.params.size()) return;
    std::vector<PyObject*> names;
    for (const char* name : sig.params) {
        PyObject* s = PyUnicode_InternFromString(name);
        if (!s) {
            for (PyObject* n : names) Py_DECREF(n);
            throw PythonError{};
        }
        names.push_back(s);  // owned for the life of the process
    }
    sig.interned = std::move(names);
}

// Places one keyword argument; names compare by identity first (CPython interns keyword names).
void place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** slots) {
    const std::size_t n = sig.params.size();
    std::size_t index = n;
    // This first pass is a pointer comparison. It matches whenever the caller's keyword string is
    // the very interned object built by ensure_interned.
    for (std::size_t i = 0; i < n; ++i) {
        if (sig.interned[i] == name) {
            index = i;
            break;
        }
    }
    // The fallback compares contents, for keyword strings that are equal but not the same object,
    // such as keys built at run time in a **kwargs dict. A key that is not a str skips this pass
    // and is reported as unexpected.
    if (index == n && PyUnicode_Check(name)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) == 0) {
                index = i;
                break;
            }
        }
    }
    if (index == n) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.display.c_str(), name);
        throw PythonError{};
    }
    // A filled slot was taken by a positional argument or an earlier keyword. For example, f(1,
    // a=2), where a is the first parameter, reports multiple values for 'a'.
    if (slots[index]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display.c_str(),
                     sig.params[index]);
        throw PythonError{};
    }
    slots[index] = value;
}

void check_required(const Signature& sig, PyObject** slots) {
    std::vector<const char*> missing;
    // Only the leading `required` slots are checked; later slots left null get their defaults in
    // convert_slot. Every missing name is collected so that one message lists them all.
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (!slots[i]) missing.push_back(sig.params[static_cast<std::size_t>(i)]);
    }
    if (missing.empty()) return;
    std::string names = quote_list(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display.c_str(), missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", names.c_str());
    throw PythonError{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Failures

PyObject* fault_exception_type() {
    if (!g_fault_type) {
        // Built from a type definition, as the module's classes are, so that it is immutable like them.
        static PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(
                            "An internal fault of the native module: a violated invariant, never bad input. Derives "
                            "from BaseException so that `except Exception` does not swallow it.")},
            {0, nullptr}};
        static PyType_Spec definition = {"ombrix_native.FaultException", 0, 0,
                                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
        // The sole base is BaseException, so the class sits outside the Exception hierarchy. It
        // has no module object and lives for the whole process.
        g_fault_type = PyType_FromSpecWithBases(&definition, PyExc_BaseException);
        if (!g_fault_type) throw PythonError{};
    }
    return g_fault_type;
}

void throw_type_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The format follows PyUnicode_FromFormat conventions, such as %s, %zd and %S, not printf.
    PyErr_FormatV(PyExc_TypeError, format, args);
    va_end(args);
    throw PythonError{};
}

void throw_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

void throw_error(const Error& error) {
    // This initial value also covers a kind outside the listed cases.
    PyObject* type = PyExc_ValueError;
    switch (error.kind) {
        case ErrorKind::Value: type = PyExc_ValueError; break;
        case ErrorKind::OS: type = PyExc_OSError; break;
        case ErrorKind::Type: type = PyExc_TypeError; break;
        case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
        case ErrorKind::Fault: type = fault_exception_type(); break;
        case ErrorKind::Overflow: type = PyExc_OverflowError; break;
    }
    throw_error(type, error.message);
}

// Must be called from inside a catch handler, because the bare rethrow below re-raises the
// exception in flight so that it can be dispatched on its type.
void set_exception_from_current() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        // A PythonError promises a pending Python exception. If none is set, SystemError is set so
        // that the entry point never returns null without an exception.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        // Running out of native memory for one request must not end the process.
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // fault_exception_type() can itself throw when creating the class fails. The nested try
        // keeps this function noexcept and leaves the exception that the failed creation set.
        try {
            PyErr_SetString(fault_exception_type(), "capacity overflow");
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            PyErr_SetString(fault_exception_type(), e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            PyErr_SetString(fault_exception_type(), "unknown internal fault");
        } catch (...) {
        }
    }
}

void add_parameter_note(const char* parameter) noexcept {
    // The pending exception is taken out of the error indicator so that calling its add_note
    // method runs with no exception set; it is put back at the end.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", parameter);
    PyObject* method = nullptr;
    try {
        method = interned("add_note", g_add_note);
    } catch (const PythonError&) {
    }
    if (note && method) {
        PyObject* r = PyObject_CallMethodOneArg(exc, method, note);
        Py_XDECREF(r);
    }
    Py_XDECREF(note);
    PyErr_Clear();  // a failed note leaves the exception without it
    // Hands the reference to exc back to the error indicator, so the original exception is raised
    // again with at most the added note.
    PyErr_SetRaisedException(exc);
}

void throw_null_result() {
    if (PyErr_Occurred()) {
        // A MemoryError stays pending and propagates as a plain PythonError. Any other pending
        // error is reported as unraisable, which clears it, and is then replaced by the fault
        // below.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
        PyErr_WriteUnraisable(nullptr);
    }
    throw FaultError("PyObject pointer is null");
}

void raise_already_borrowed() { throw_error(PyExc_RuntimeError, "Already borrowed"); }
void raise_already_mutably_borrowed() { throw_error(PyExc_RuntimeError, "Already mutably borrowed"); }

// ---------------------------------------------------------------------------------------------------
// Binding

void init_signature(Signature& sig, std::string display, std::initializer_list<const char*> params,
                    Py_ssize_t required) {
    // Names are not interned here. ensure_interned does that on the first call that passes
    // keywords.
    sig.display = std::move(display);
    sig.params.assign(params.begin(), params.end());
    sig.required = required;
}

void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) {
    // slots must hold at least params.size() entries, all null on entry, and slots nobody fills
    // stay null. Keyword values follow the positional ones in args, so keyword i's value is
    // args[nargs + i].
    const auto count = static_cast<Py_ssize_t>(sig.params.size());
    if (nargs > count) too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames) {
        ensure_interned(sig);
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots);
    }
    // When nargs reaches required, every required slot was filled positionally and the check can
    // be skipped.
    if (nargs < sig.required) check_required(sig, slots);
}

void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
    const auto count = static_cast<Py_ssize_t>(sig.params.size());
    // args may be null, which counts as no positional arguments.
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (nargs > count) too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    // An empty kwargs dict skips interning and keyword placement altogether.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        ensure_interned(sig);
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, slots);
    }
    if (nargs < sig.required) check_required(sig, slots);
}

// Construction pushes this scope as the current one and destruction restores the outer scope.
// Scopes therefore have to end in reverse order of creation, which their stack lifetimes provide.
CallScope::CallScope() noexcept : outer_(t_current_scope) { t_current_scope = this; }

CallScope::~CallScope() {
    t_current_scope = outer_;
    // Drops the references that keep() took, after the outer scope is current again.
    for (PyObject* o : kept_) Py_DECREF(o);
}

void CallScope::keep(PyObject* borrowed) {
    CallScope* scope = t_current_scope;
    if (!scope) return;
    // The push comes before the increment, so a bad_alloc from push_back leaves no extra reference
    // behind.
    scope->kept_.push_back(borrowed);
    Py_INCREF(borrowed);
}

// ---------------------------------------------------------------------------------------------------
// Conversions

const char* class_name(PyTypeObject* type) { return short_type_name(type); }

void throw_not_instance(PyObject* obj, const char* expected) {
    // None gets its own wording because its type name would read 'NoneType'.
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    } else {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", short_type_name(Py_TYPE(obj)),
                     expected);
    }
    throw PythonError{};
}

void throw_str_as_list() {
    throw_error(PyExc_TypeError, "a 'str' cannot be taken as a list: pass a list of items, not one string");
}

void check_tuple_length(PyObject* obj, Py_ssize_t n) {
    if (!PyTuple_Check(obj)) throw_not_instance(obj, "tuple");
    if (PyTuple_GET_SIZE(obj) != n) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n,
                     PyTuple_GET_SIZE(obj));
        throw PythonError{};
    }
}

// The view points into the str object's cached UTF-8 buffer, so it is valid only while obj is
// alive. A str holding lone surrogates fails to encode and throws PythonError.
std::string_view text_view(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw_not_instance(obj, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) throw PythonError{};
    return {data, static_cast<std::size_t>(size)};
}

namespace {
// The argument as an exact int object (new reference), through __index__ where it is not one.
Owned as_index(PyObject* obj) {
    // int subclasses pass PyLong_Check and are used as they are. Anything else goes through
    // __index__, so a float raises TypeError.
    if (PyLong_Check(obj)) return Owned(Py_NewRef(obj));
    PyObject* index = PyNumber_Index(obj);
    if (!index) throw PythonError{};
    return Owned(index);
}
}  // namespace

std::uint64_t to_u64(PyObject* obj) {
    Owned index = as_index(obj);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The maximum value and -1 share a bit pattern, so only a pending error marks failure, for
    // example OverflowError for a negative int.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return v;
}

std::uint8_t to_u8(PyObject* obj) {
    Owned index = as_index(obj);
    // An int beyond long raises OverflowError here. For 256 the range check reports "too large",
    // and for -1, which comes back without an error, it reports "too small".
    long v = PyLong_AsLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    if (v > 255) throw_error(PyExc_OverflowError, "number too large to fit in target type");
    if (v < 0) throw_error(PyExc_OverflowError, "number too small to fit in target type");
    return static_cast<std::uint8_t>(v);
}

std::int64_t to_i64(PyObject* obj) {
    Owned index = as_index(obj);
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    return v;
}

double to_f64(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    // Non-float objects go through __float__, or __index__ when that is absent, so ints are
    // accepted. A real -1.0 is told apart from failure by the error check.
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
    return v;
}

bool to_bool(PyObject* obj) {
    // Only the True and False singletons pass directly, so the int 1 is refused. The only other
    // objects accepted are those whose type's short name is bool_ or bool and whose __module__ is
    // exactly "numpy".
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // NumPy's boolean scalars are accepted by their own truth value.
    PyTypeObject* type = Py_TYPE(obj);
    const char* name = short_type_name(type);
    if (std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0) {
        PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
        // A type without a readable __module__ is not an error by itself; it falls through to the
        // type error below.
        if (!module) {
            PyErr_Clear();
        } else {
            bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
            Py_DECREF(module);
            if (numpy) {
                int truth = PyObject_IsTrue(obj);
                if (truth < 0) throw PythonError{};
                return truth != 0;
            }
        }
    }
    throw_not_instance(obj, "bool");
}

void sequence_items(PyObject* obj, std::vector<PyObject*>& items) {
    if (PyUnicode_Check(obj)) throw_str_as_list();
    // str is refused before anything else because a str is itself a Sequence and would otherwise
    // bind as its characters.
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        items.reserve(static_cast<std::size_t>(n));
        // Items are kept alive for the call: converting one item may run Python code that shrinks the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
            CallScope::keep(item);
            items.push_back(item);
        }
        return;
    }
    if (!g_sequence_abc) {
        PyObject* abc = PyImport_ImportModule("collections.abc");
        if (!abc) throw PythonError{};
        g_sequence_abc = PyObject_GetAttrString(abc, "Sequence");
        Py_DECREF(abc);
        if (!g_sequence_abc) throw PythonError{};
    }
    int is_sequence = PyObject_IsInstance(obj, g_sequence_abc);
    if (is_sequence < 0) throw PythonError{};
    if (!is_sequence) throw_not_instance(obj, "Sequence");
    // A length hint is only a hint: a hostile __len__ must not size an allocation, so the reservation is
    // capped and the vector grows with the items actually produced.
    constexpr Py_ssize_t kMaxReservedFromHint = 1 << 16;
    // The default of 0 applies when the object offers no hint. A hint of one billion reserves only
    // 65536 slots.
    Py_ssize_t hint = PyObject_LengthHint(obj, 0);
    if (hint < 0) throw PythonError{};
    items.reserve(static_cast<std::size_t>(hint < kMaxReservedFromHint ? hint : kMaxReservedFromHint));
    Owned iter(PyObject_GetIter(obj));
    if (!iter) throw PythonError{};
    // PyIter_Next returns a new reference. keep() takes its own, so the local one is dropped. A
    // null result ends the loop on exhaustion or on error, and the check after the loop tells the
    // two apart.
    while (PyObject* item = PyIter_Next(iter.get())) {
        CallScope::keep(item);
        items.push_back(item);
        Py_DECREF(item);
    }
    if (PyErr_Occurred()) throw PythonError{};
}

PyObject* text_to_py(std::string_view text) {
    // Decoding is strict, so invalid UTF-8 in native text sets UnicodeDecodeError. checked() then
    // reports it as unraisable and throws a FaultError.
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// ---------------------------------------------------------------------------------------------------
// Types

PyTypeObject* create_type(const char* name, const char* doc, Py_ssize_t basicsize, void (*dealloc)(PyObject*),
                          std::vector<PyType_Slot> slots, std::vector<PyGetSetDef> getters,
                          std::vector<PyMethodDef> methods, bool instantiable) {
    // The type's name and its slot, getter and method arrays must outlive the type, which lives for the whole
    // process. They are kept in one process-wide list so they stay reachable (a leak checker sees them as
    // owned, not lost). Types are created with the interpreter lock held, which serialises the appends.
    struct Storage {
        std::string qualified;
        std::vector<PyGetSetDef> getset;
        std::vector<PyMethodDef> methods;
        std::vector<PyType_Slot> slots;
        PyType_Spec type_spec;
    };
    // Heap-allocated and never deleted, so its entries stay valid through static destruction at
    // process exit.
    static auto* const kept = new std::vector<std::unique_ptr<Storage>>();
    // emplace_back returns the new unique_ptr, and dereferencing it gives this type's own Storage.
    auto& storage = *kept->emplace_back(std::make_unique<Storage>());
    storage.qualified = std::string("ombrix_native.") + name;
    storage.getset = std::move(getters);
    storage.methods = std::move(methods);
    storage.slots = std::move(slots);
    // Null sentinels end the getter and method arrays that CPython walks.
    storage.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    storage.methods.push_back({nullptr, nullptr, 0, nullptr});
    // These slots are appended after the caller's own slots, so the caller cannot replace dealloc,
    // doc, getset or methods.
    storage.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    storage.slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    // Pointers into getset and methods are taken only after their last push_back. Appending to
    // either vector later could reallocate it and leave these slots dangling.
    storage.slots.push_back({Py_tp_getset, storage.getset.data()});
    storage.slots.push_back({Py_tp_methods, storage.methods.data()});
    storage.slots.push_back({0, nullptr});
    // Immutable, as CPython's own types are: setting or deleting a class attribute raises TypeError, so no
    // caller can change a class (or an enumeration's variants) for the whole process.
    storage.type_spec = PyType_Spec{
        storage.qualified.c_str(), static_cast<int>(basicsize), 0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                  (instantiable ? Py_TPFLAGS_BASETYPE : Py_TPFLAGS_DISALLOW_INSTANTIATION)),
        storage.slots.data()};
    PyObject* type = PyType_FromSpec(&storage.type_spec);
    if (!type) throw PythonError{};
    return reinterpret_cast<PyTypeObject*>(type);
}

// The type is immutable to Python code, so its own set-up writes into the type's dict while it is built.
void add_class_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    // PyType_GetDict returns a new reference, which Owned releases. PyType_Modified then
    // invalidates the type's attribute cache so that lookups see the new entry.
    Owned dict(PyType_GetDict(type));
    if (PyDict_SetItemString(dict.get(), name, value) < 0) throw PythonError{};
    PyType_Modified(type);
}

}  // namespace ombrix::legacy_py
