// The binding conventions every unit uses to expose its native core to CPython (3.12 and 3.13).
//
// A unit writes plain C++ functions over native values and declares them with OMBRIX_FUNCTION /
// OMBRIX_CLASS. This header binds Python arguments by position or keyword with CPython's own TypeError
// texts, converts each argument by its C++ parameter type (adding the note "while processing '<name>'" to a
// failed conversion), runs the function behind a barrier that no C++ exception crosses, and converts the
// result back into new Python objects.
//
// Every entry point runs with the GIL held; nothing here is called from pool workers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::legacy_py {

// ---------------------------------------------------------------------------------------------------
// Failures

// Thrown inside a call when a Python exception is already set.
struct PythonError {};

// A violated internal invariant; raised in Python as FaultException.
class FaultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process-wide FaultException class (derives directly from BaseException).
PyObject* fault_exception_type();

[[noreturn]] void throw_type_error(const char* format, ...);
[[noreturn]] void throw_error(PyObject* type, const std::string& message);
[[noreturn]] void throw_error(const Error& error);
// Sets the Python exception for whatever is being thrown; used by the barrier.
void set_exception_from_current() noexcept;
// Adds "while processing '<parameter>'" to the pending exception (left as is if that fails).
void add_parameter_note(const char* parameter) noexcept;
// For a result that CPython failed to create: reports the pending error as unraisable and throws a fault.
[[noreturn]] void throw_null_result();

// Runs body; returns what it returns, or nullptr with the Python exception set.
template <class Body>
PyObject* barrier(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_exception_from_current();
        return nullptr;
    }
}

// An owned new reference (a function may return one it built itself).
class Owned {
public:
    Owned() = default;
    explicit Owned(PyObject* p) : p_(p) {}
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
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }
    // Wraps a fresh result of a CPython call, turning NULL into the null-result fault.
    static Owned checked(PyObject* p) {
        if (!p) throw_null_result();
        return Owned(p);
    }

private:
    PyObject* p_ = nullptr;
};

// A raw borrowed argument, for units that walk arbitrary Python values themselves.
struct Borrowed {
    PyObject* ptr = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Parameter kinds beyond the plain C++ types

// Optional parameter whose default is None: None or omitted gives an empty value.
template <class T>
struct Nullable : std::optional<T> {
    using std::optional<T>::optional;
    using std::optional<T>::operator=;
};

// Parameter with a default that is not None: omitted gives an empty value, None is refused as for T.
template <class T>
struct Defaulted : std::optional<T> {
    using std::optional<T>::optional;
    using std::optional<T>::operator=;
};

// A dict, as its items in the dict's order (argument), or the items to insert in order (result).
template <class K, class V>
struct Dict : std::vector<std::pair<K, V>> {
    using std::vector<std::pair<K, V>>::vector;
};

// ---------------------------------------------------------------------------------------------------
// Classes: records bound to heap types

template <class R>
PyTypeObject* class_type();  // specialised by OMBRIX_CLASS

template <class R>
inline constexpr bool is_record = false;

// Records are declared with OMBRIX_RECORD(R) before use in conversions.
#define OMBRIX_RECORD(R)                                 \
    template <>                                          \
    inline constexpr bool ombrix::legacy_py::is_record<R> = true; \
    template <>                                          \
    PyTypeObject* ombrix::legacy_py::class_type<R>()

// The shared/exclusive access flag every instance carries: 0 free, >0 readers, -1 a writer.
template <class R>
struct Instance {
    PyObject_HEAD
    Py_ssize_t access;
    R record;
};

template <class R>
Instance<R>* instance_of(PyObject* self) {
    return reinterpret_cast<Instance<R>*>(self);
}

void raise_already_borrowed();
void raise_already_mutably_borrowed();

class SharedAccess {
public:
    explicit SharedAccess(Py_ssize_t& flag) : flag_(flag) {
        if (flag_ < 0) raise_already_mutably_borrowed();
        ++flag_;
    }
    ~SharedAccess() { --flag_; }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;

private:
    Py_ssize_t& flag_;
};

class ExclusiveAccess {
public:
    explicit ExclusiveAccess(Py_ssize_t& flag) : flag_(flag) {
        if (flag_ != 0) raise_already_borrowed();
        flag_ = -1;
    }
    ~ExclusiveAccess() { flag_ = 0; }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

private:
    Py_ssize_t& flag_;
};

// Enumeration singletons, indexed by the enum's integer value.
template <class R>
inline std::vector<PyObject*> enum_singletons;

// Builds a new instance of R's class holding `record`.
template <class R>
PyObject* new_instance(R&& record) {
    using Rec = std::decay_t<R>;
    PyTypeObject* type = class_type<Rec>();
    if constexpr (std::is_enum_v<Rec>) {
        auto index = static_cast<std::size_t>(record);
        auto& singletons = enum_singletons<Rec>;
        if (index >= singletons.size() || !singletons[index]) throw FaultError("unknown enumeration value");
        return Py_NewRef(singletons[index]);
    } else {
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) throw PythonError{};
        auto* inst = instance_of<Rec>(self);
        inst->access = 0;
        new (&inst->record) Rec(std::forward<R>(record));
        return self;
    }
}

// ---------------------------------------------------------------------------------------------------
// Argument binding

struct Signature {
    std::string display;               // "count_tokens_fast()", "Message.__new__()"
    std::vector<const char*> params;   // parameter names in order
    Py_ssize_t required = 0;           // leading parameters without a default
    mutable std::vector<PyObject*> interned;  // the names as interned str, built on first use
};

// Fills slots[0..params) with borrowed argument objects (nullptr where not given); throws PythonError with
// CPython's TypeError texts on a binding failure.
void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots);
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// Keeps objects alive until the current call ends: a borrowed UTF-8 view into a list item must outlive
// conversion code (an __index__ of a later item) that could drop the item from its list.
class CallScope {
public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    static void keep(PyObject* borrowed);

private:
    CallScope* outer_;
    std::vector<PyObject*> kept_;
};

// ---------------------------------------------------------------------------------------------------
// Conversion of arguments (Python -> native)

[[noreturn]] void throw_not_instance(PyObject* obj, const char* expected);
void check_tuple_length(PyObject* obj, Py_ssize_t n);
[[noreturn]] void throw_str_as_list();
std::string_view text_view(PyObject* obj);
std::uint64_t to_u64(PyObject* obj);
std::uint8_t to_u8(PyObject* obj);
std::int64_t to_i64(PyObject* obj);
double to_f64(PyObject* obj);
bool to_bool(PyObject* obj);
// The items of a sequence argument (not a str), each kept alive for the call.
void sequence_items(PyObject* obj, std::vector<PyObject*>& items);

template <class T>
struct From;

template <class T>
T from_py(PyObject* obj) {
    return From<T>::convert(obj);
}

template <>
struct From<std::string_view> {
    static std::string_view convert(PyObject* o) { return text_view(o); }
};
template <>
struct From<std::string> {
    static std::string convert(PyObject* o) { return std::string(text_view(o)); }
};
template <>
struct From<std::uint64_t> {
    static std::uint64_t convert(PyObject* o) { return to_u64(o); }
};
template <>
struct From<std::uint8_t> {
    static std::uint8_t convert(PyObject* o) { return to_u8(o); }
};
template <>
struct From<std::int64_t> {
    static std::int64_t convert(PyObject* o) { return to_i64(o); }
};
template <>
struct From<double> {
    static double convert(PyObject* o) { return to_f64(o); }
};
template <>
struct From<float> {
    static float convert(PyObject* o) { return static_cast<float>(to_f64(o)); }
};
template <>
struct From<bool> {
    static bool convert(PyObject* o) { return to_bool(o); }
};
template <>
struct From<Borrowed> {
    static Borrowed convert(PyObject* o) { return Borrowed{o}; }
};
template <class T>
struct From<Nullable<T>> {
    static Nullable<T> convert(PyObject* o) {
        if (o == Py_None) return Nullable<T>{};
        return Nullable<T>{From<T>::convert(o)};
    }
};
template <class T>
struct From<Defaulted<T>> {
    static Defaulted<T> convert(PyObject* o) { return Defaulted<T>{From<T>::convert(o)}; }
};
template <class T>
struct From<std::vector<T>> {
    static std::vector<T> convert(PyObject* o) {
        std::vector<PyObject*> items;
        sequence_items(o, items);
        std::vector<T> out;
        out.reserve(items.size());
        for (PyObject* item : items) out.push_back(From<T>::convert(item));
        return out;
    }
};
template <class... Ts>
struct From<std::tuple<Ts...>> {
    static std::tuple<Ts...> convert(PyObject* o) {
        check_tuple_length(o, sizeof...(Ts));
        return convert_items(o, std::index_sequence_for<Ts...>{});
    }
    template <std::size_t... I>
    static std::tuple<Ts...> convert_items(PyObject* o, std::index_sequence<I...>) {
        return std::tuple<Ts...>{From<Ts>::convert(PyTuple_GET_ITEM(o, I))...};
    }
};
template <class K, class V>
struct From<Dict<K, V>> {
    static Dict<K, V> convert(PyObject* o) {
        if (!PyDict_Check(o)) throw_not_instance(o, "dict");
        Dict<K, V> out;
        out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(o, &pos, &key, &value)) {
            CallScope::keep(key);
            CallScope::keep(value);
            K k = From<K>::convert(key);
            out.emplace_back(std::move(k), From<V>::convert(value));
        }
        return out;
    }
};

const char* class_name(PyTypeObject* type);

template <class R>
    requires is_record<R>
struct From<R> {
    static R convert(PyObject* o) {
        PyTypeObject* type = class_type<R>();
        if (!PyObject_TypeCheck(o, type)) throw_not_instance(o, class_name(type));
        auto* inst = instance_of<R>(o);
        SharedAccess access(inst->access);
        return inst->record;
    }
};

// ---------------------------------------------------------------------------------------------------
// Conversion of results (native -> Python)

PyObject* text_to_py(std::string_view text);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<Nullable<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_dict : std::false_type {};
template <class K, class V>
struct is_dict<Dict<K, V>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class T>
PyObject* to_py(T&& value);

inline PyObject* checked(PyObject* p) {
    if (!p) throw_null_result();
    return p;
}

template <class T>
PyObject* to_py(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, Owned>) {
        if (!value) throw PythonError{};
        return value.release();
    } else if constexpr (std::is_same_v<V, PyObject*>) {
        if (!value) throw PythonError{};
        return value;
    } else if constexpr (std::is_same_v<V, bool>) {
        return Py_NewRef(value ? Py_True : Py_False);
    } else if constexpr (std::is_same_v<V, Status>) {
        if (!value.ok()) throw_error(value.error());
        return Py_NewRef(Py_None);
    } else if constexpr (is_result<V>::value) {
        if (!value.ok()) throw_error(value.error());
        return to_py(std::move(value).value());
    } else if constexpr (std::is_enum_v<V> || is_record<V>) {
        return new_instance(std::forward<T>(value));
    } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
        return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
    } else if constexpr (std::is_integral_v<V>) {
        return checked(PyLong_FromLongLong(static_cast<long long>(value)));
    } else if constexpr (std::is_floating_point_v<V>) {
        return checked(PyFloat_FromDouble(static_cast<double>(value)));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return text_to_py(std::string_view(value));
    } else if constexpr (is_optional<V>::value) {
        if (!value) return Py_NewRef(Py_None);
        return to_py(std::move(*value));
    } else if constexpr (is_dict<V>::value) {
        Owned dict = Owned::checked(PyDict_New());
        for (auto& [k, v] : value) {
            Owned key(to_py(std::move(k)));
            Owned item(to_py(std::move(v)));
            if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw_null_result();
        }
        return dict.release();
    } else if constexpr (is_vector<V>::value) {
        Owned list = Owned::checked(PyList_New(static_cast<Py_ssize_t>(value.size())));
        Py_ssize_t i = 0;
        for (auto& item : value) PyList_SET_ITEM(list.get(), i++, to_py(std::move(item)));
        return list.release();
    } else if constexpr (is_tuple_like<V>::value) {
        constexpr std::size_t n = std::tuple_size_v<V>;
        Owned tuple = Owned::checked(PyTuple_New(n));
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (PyTuple_SET_ITEM(tuple.get(), I, to_py(std::move(std::get<I>(value)))), ...);
        }(std::make_index_sequence<n>{});
        return tuple.release();
    } else {
        static_assert(sizeof(V) == 0, "no Python conversion for this result type");
    }
}

// ---------------------------------------------------------------------------------------------------
// Calling a native function with bound arguments

template <class T>
struct is_defaultable : std::false_type {};
template <class T>
struct is_defaultable<Nullable<T>> : std::true_type {};
template <class T>
struct is_defaultable<Defaulted<T>> : std::true_type {};

template <class F>
struct FnTraits;
template <class Ret, class... Args>
struct FnTraits<Ret (*)(Args...)> {
    using Result = Ret;
    using Params = std::tuple<std::remove_cvref_t<Args>...>;
    static constexpr std::size_t arity = sizeof...(Args);
};

template <class Params>
constexpr Py_ssize_t required_count() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        Py_ssize_t count = 0;
        bool optional_seen = false;
        ((optional_seen = optional_seen || is_defaultable<std::tuple_element_t<I, Params>>::value,
          count += optional_seen ? 0 : 1),
         ...);
        return count;
    }(std::make_index_sequence<std::tuple_size_v<Params>>{});
}

template <class T>
T convert_slot(PyObject* slot, const char* name) {
    if (!slot) {
        if constexpr (is_defaultable<T>::value) {
            return T{};
        } else {
            throw FaultError("required argument not bound");
        }
    }
    try {
        return From<T>::convert(slot);
    } catch (const PythonError&) {
        add_parameter_note(name);
        throw;
    }
}

// Converts slots[offset..] into the parameters of Params starting at index `first`, in signature order.
template <class Params, std::size_t First>
auto convert_params(const Signature& sig, PyObject** slots) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Braced initialisation evaluates left to right: conversion follows signature order.
        return std::tuple<std::tuple_element_t<First + I, Params>...>{
            convert_slot<std::tuple_element_t<First + I, Params>>(slots[I], sig.params[I])...};
    }(std::make_index_sequence<std::tuple_size_v<Params> - First>{});
}

// One signature per bound native function, constructed on first use (a function-local static, so that
// load-time declarations never meet an unconstructed object).
template <auto Fn>
Signature& signature_of() {
    static Signature signature;
    return signature;
}

void init_signature(Signature& sig, std::string display, std::initializer_list<const char*> params,
                    Py_ssize_t required);

template <auto Fn, class... Names>
void declare_signature(std::string display, std::size_t skip, Names... names) {
    using Params = typename FnTraits<decltype(Fn)>::Params;
    static_assert(sizeof...(Names) + 0 <= std::tuple_size_v<Params>);
    if (sizeof...(Names) + skip != std::tuple_size_v<Params>)
        throw FaultError("parameter names do not match the native signature");
    Py_ssize_t required = 0;
    if (skip == 0) {
        required = required_count<Params>();
    } else {
        required = required_count<Params>() - static_cast<Py_ssize_t>(skip);
    }
    init_signature(signature_of<Fn>(), std::move(display), {names...}, required);
}

// Whether converting a parameter of this type can need a CallScope (sequences and dicts keep their items
// alive for the call). Calls whose parameters are all plain skip the scope and its thread-local access.
template <class T>
struct needs_scope : std::true_type {};
template <class T>
    requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string> ||
             is_record<T>)
struct needs_scope<T> : std::false_type {};
template <class T>
struct needs_scope<Nullable<T>> : needs_scope<T> {};
template <class T>
struct needs_scope<Defaulted<T>> : needs_scope<T> {};
template <class Params>
inline constexpr bool params_need_scope = []<std::size_t... I>(std::index_sequence<I...>) {
    return (false || ... || needs_scope<std::tuple_element_t<I, Params>>::value);
}(std::make_index_sequence<std::tuple_size_v<Params>>{});

// A CallScope when the parameters need one, else nothing.
template <bool Needed>
struct MaybeCallScope {
    CallScope scope;
};
template <>
struct MaybeCallScope<false> {};

template <class Ret, class Call>
PyObject* call_and_convert(Call&& call) {
    if constexpr (std::is_void_v<Ret>) {
        call();
        return Py_NewRef(Py_None);
    } else {
        return to_py(call());
    }
}

template <auto Fn>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Traits = FnTraits<decltype(Fn)>;
    return barrier([&]() -> PyObject* {
        [[maybe_unused]] MaybeCallScope<params_need_scope<typename Traits::Params>> scope;
        const Signature& sig = signature_of<Fn>();
        PyObject* slots[Traits::arity + 1] = {};
        bind_fastcall(sig, args, nargs, kwnames, slots);
        auto params = convert_params<typename Traits::Params, 0>(sig, slots);
        return call_and_convert<typename Traits::Result>([&]() -> decltype(auto) {
            return std::apply(Fn, std::move(params));
        });
    });
}

template <auto Fn>
PyObject* function_noargs_entry(PyObject*, PyObject*) {
    if constexpr (FnTraits<decltype(Fn)>::arity == 0) {
        return barrier([&]() -> PyObject* {
            return call_and_convert<typename FnTraits<decltype(Fn)>::Result>([&]() -> decltype(auto) { return Fn(); });
        });
    } else {
        return nullptr;
    }
}

// Registers a module function: fills its signature at load time and defines the PyMethodDef that the
// registration table (registry.def) refers to.
struct FunctionDecl {
    template <class Init>
    explicit FunctionDecl(Init&& init) {
        init();
    }
};

template <auto Fn>
PyCFunction function_pointer() {
    if constexpr (FnTraits<decltype(Fn)>::arity == 0) {
        return function_noargs_entry<Fn>;
    } else {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function_entry<Fn>));
    }
}

template <auto Fn>
constexpr int function_flags() {
    return (FnTraits<decltype(Fn)>::arity == 0 ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS) | METH_STATIC;
}

// Defines a module function at global scope: its PyMethodDef (referred to by registry.def) and its
// signature, filled at load time.
#define OMBRIX_FUNCTION(py_name, impl, doc, ...)                                                       \
    namespace ombrix::registry {                                                                       \
    PyMethodDef fn_##py_name = {#py_name, ::ombrix::legacy_py::function_pointer<&impl>(),                     \
                                ::ombrix::legacy_py::function_flags<&impl>(), doc};                           \
    static ::ombrix::legacy_py::FunctionDecl fn_decl_##py_name{                                               \
        [] { ::ombrix::legacy_py::declare_signature<&impl>(#py_name "()", 0 __VA_OPT__(, ) __VA_ARGS__); }}; \
    }

// ---------------------------------------------------------------------------------------------------
// Class members

template <class R>
struct ClassBuilder;

template <class R>
struct MemberSlots {
    std::vector<PyType_Slot> slots;
    std::vector<PyGetSetDef> getters;
    std::vector<PyMethodDef> methods;
    std::vector<std::pair<const char*, R>> variants;
    bool has_constructor = false;
};

template <class Self>
struct ReceiverTraits {
    using Record = std::remove_cvref_t<Self>;
    static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<Self>>;
};

template <auto Fn>
struct MethodTraits;
template <class Ret, class Self, class... Args, Ret (*Fn)(Self, Args...)>
struct MethodTraits<Fn> {
    using Result = Ret;
    using Record = std::remove_cvref_t<Self>;
    static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<Self>>;
    using Params = std::tuple<std::remove_cvref_t<Args>...>;
    static constexpr std::size_t arity = sizeof...(Args);
};

// Runs body under exclusive access (a changing method) or shared access (any other), released on return.
template <bool Exclusive, class Body>
PyObject* with_access(Py_ssize_t& flag, Body&& body) {
    if constexpr (Exclusive) {
        ExclusiveAccess access(flag);
        return body();
    } else {
        SharedAccess access(flag);
        return body();
    }
}

template <auto Fn>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Traits = MethodTraits<Fn>;
    using R = typename Traits::Record;
    return barrier([&]() -> PyObject* {
        [[maybe_unused]] MaybeCallScope<params_need_scope<typename Traits::Params>> scope;
        auto* inst = instance_of<R>(self);
        // The receiver is acquired before any argument is converted.
        auto run = [&]() -> PyObject* {
            const Signature& sig = signature_of<Fn>();
            PyObject* slots[Traits::arity + 1] = {};
            bind_fastcall(sig, args, nargs, kwnames, slots);
            auto params = convert_params<typename Traits::Params, 0>(sig, slots);
            return call_and_convert<typename Traits::Result>([&]() -> decltype(auto) {
                return std::apply([&](auto&&... a) -> decltype(auto) { return Fn(inst->record, std::move(a)...); },
                                  std::move(params));
            });
        };
        return with_access<Traits::exclusive>(inst->access, run);
    });
}

template <auto Fn>
PyObject* method_noargs_entry(PyObject* self, PyObject*) {
    using Traits = MethodTraits<Fn>;
    using R = typename Traits::Record;
    return barrier([&]() -> PyObject* {
        auto* inst = instance_of<R>(self);
        auto run = [&]() -> PyObject* {
            return call_and_convert<typename Traits::Result>([&]() -> decltype(auto) { return Fn(inst->record); });
        };
        return with_access<Traits::exclusive>(inst->access, run);
    });
}

template <auto Fn>
PyObject* getter_entry(PyObject* self, void*) {
    using Traits = MethodTraits<Fn>;
    using R = typename Traits::Record;
    return barrier([&]() -> PyObject* {
        auto* inst = instance_of<R>(self);
        SharedAccess access(inst->access);
        return to_py(Fn(inst->record));
    });
}

template <auto Fn>
PyObject* constructor_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    using Traits = FnTraits<decltype(Fn)>;
    using Ret = typename Traits::Result;
    return barrier([&]() -> PyObject* {
        [[maybe_unused]] MaybeCallScope<params_need_scope<typename Traits::Params>> scope;
        const Signature& sig = signature_of<Fn>();
        PyObject* slots[Traits::arity + 1] = {};
        bind_tuple(sig, args, kwargs, slots);
        auto params = convert_params<typename Traits::Params, 0>(sig, slots);
        auto made = std::apply(Fn, std::move(params));
        auto build = [&](auto&& record) -> PyObject* {
            using Rec = std::remove_cvref_t<decltype(record)>;
            PyObject* self = subtype->tp_alloc(subtype, 0);
            if (!self) throw PythonError{};
            auto* inst = instance_of<Rec>(self);
            inst->access = 0;
            new (&inst->record) Rec(std::move(record));
            return self;
        };
        if constexpr (is_result<Ret>::value) {
            if (!made.ok()) throw_error(made.error());
            return build(std::move(made).value());
        } else {
            return build(std::move(made));
        }
    });
}

template <class R>
void instance_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    instance_of<R>(self)->record.~R();
    type->tp_free(self);
    Py_DECREF(type);
}

template <auto Fn>
PyObject* repr_entry(PyObject* self) {
    using R = typename MethodTraits<Fn>::Record;
    return barrier([&]() -> PyObject* {
        auto* inst = instance_of<R>(self);
        SharedAccess access(inst->access);
        return to_py(Fn(inst->record));
    });
}

template <auto Fn>
PyObject* int_entry(PyObject* self) {
    return repr_entry<Fn>(self);
}

template <auto Fn>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) {
    using R = typename MethodTraits<Fn>::Record;
    return barrier([&]() -> PyObject* {
        auto* inst = instance_of<R>(self);
        SharedAccess access(inst->access);
        return to_py(Fn(inst->record, other, op));
    });
}

// Member descriptors used inside OMBRIX_CLASS.
template <auto Fn>
struct constructor {
    std::vector<const char*> names;
    template <class... Names>
    explicit constructor(Names... n) : names{n...} {}
    template <class R>
    void apply(MemberSlots<R>& m, const char* class_name) const {
        Signature& sig = signature_of<Fn>();
        using Params = typename FnTraits<decltype(Fn)>::Params;
        if (names.size() != std::tuple_size_v<Params>) throw FaultError("constructor names do not match");
        sig.display = std::string(class_name) + ".__new__()";
        sig.params = names;
        sig.required = required_count<Params>();
        m.slots.push_back({Py_tp_new, reinterpret_cast<void*>(constructor_entry<Fn>)});
        m.has_constructor = true;
    }
};

template <auto Fn>
struct getter {
    const char* name;
    const char* doc;
    getter(const char* n, const char* d = nullptr) : name(n), doc(d) {}
    template <class R>
    void apply(MemberSlots<R>& m, const char*) const {
        m.getters.push_back({name, getter_entry<Fn>, nullptr, doc, nullptr});
    }
};

template <auto Fn>
struct method {
    const char* name;
    const char* doc;
    std::vector<const char*> names;
    template <class... Names>
    method(const char* n, const char* d, Names... params) : name(n), doc(d), names{params...} {}
    template <class R>
    void apply(MemberSlots<R>& m, const char* class_name) const {
        using Traits = MethodTraits<Fn>;
        if (names.size() != Traits::arity) throw FaultError("method names do not match");
        if constexpr (Traits::arity == 0) {
            m.methods.push_back({name, reinterpret_cast<PyCFunction>(method_noargs_entry<Fn>), METH_NOARGS, doc});
        } else {
            Signature& sig = signature_of<Fn>();
            sig.display = std::string(class_name) + "." + name + "()";
            sig.params = names;
            sig.required = required_count<typename Traits::Params>();
            m.methods.push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(method_entry<Fn>)),
                                 METH_FASTCALL | METH_KEYWORDS, doc});
        }
    }
};

template <auto Fn>
struct repr {
    template <class R>
    void apply(MemberSlots<R>& m, const char*) const {
        m.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr_entry<Fn>)});
    }
};

template <auto Fn>
struct str {
    template <class R>
    void apply(MemberSlots<R>& m, const char*) const {
        m.slots.push_back({Py_tp_str, reinterpret_cast<void*>(repr_entry<Fn>)});
    }
};

template <auto Fn>
struct as_int {
    template <class R>
    void apply(MemberSlots<R>& m, const char*) const {
        m.slots.push_back({Py_nb_int, reinterpret_cast<void*>(int_entry<Fn>)});
    }
};

template <auto Fn>
struct richcompare {
    template <class R>
    void apply(MemberSlots<R>& m, const char*) const {
        m.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(richcompare_entry<Fn>)});
    }
};

// Equality of enumeration members: equal to a member of the same class or to any integer (an int, a bool,
// anything with __index__) of the same value; NotImplemented otherwise, so Python falls back to identity.
// Ordering is not supported.
template <class R>
PyObject* enum_richcompare_entry(PyObject* self, PyObject* other, int op) {
    static_assert(std::is_enum_v<R>);
    if (op != Py_EQ && op != Py_NE) return Py_NewRef(Py_NotImplemented);
    long long value = 0;
    if (PyObject_TypeCheck(other, Py_TYPE(self))) {
        value = static_cast<long long>(instance_of<R>(other)->record);
    } else if (PyIndex_Check(other)) {
        PyObject* index = PyNumber_Index(other);
        value = index ? PyLong_AsLongLong(index) : -1;
        Py_XDECREF(index);
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // not a 64-bit integer: not equal to any member
            return Py_NewRef(Py_NotImplemented);
        }
    } else {
        return Py_NewRef(Py_NotImplemented);
    }
    const bool equal = value == static_cast<long long>(instance_of<R>(self)->record);
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
}

struct enum_equality {
    template <class R>
    void apply(MemberSlots<R>& m, const char*) const {
        m.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare_entry<R>)});
    }
};

struct unhashable {
    template <class R>
    void apply(MemberSlots<R>& m, const char*) const {
        m.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)});
    }
};

template <class E>
struct variant {
    const char* name;
    E value;
    variant(const char* n, E v) : name(n), value(v) {}
    template <class R>
    void apply(MemberSlots<R>& m, const char*) const {
        m.variants.emplace_back(name, value);
    }
};

// Creates the heap type from collected members; the arrays live as long as the process.
PyTypeObject* create_type(const char* name, const char* doc, Py_ssize_t basicsize, void (*dealloc)(PyObject*),
                          std::vector<PyType_Slot> slots, std::vector<PyGetSetDef> getters,
                          std::vector<PyMethodDef> methods, bool instantiable);
void add_class_attribute(PyTypeObject* type, const char* name, PyObject* value);

template <class R, class... Members>
PyTypeObject* build_class(const char* name, const char* doc, const Members&... members) {
    MemberSlots<R> m;
    (members.apply(m, name), ...);
    PyTypeObject* type = create_type(name, doc, sizeof(Instance<R>), instance_dealloc<R>, std::move(m.slots),
                                     std::move(m.getters), std::move(m.methods), m.has_constructor);
    if constexpr (std::is_enum_v<R>) {
        auto& singletons = enum_singletons<R>;
        for (auto& [variant_name, value] : m.variants) {
            auto index = static_cast<std::size_t>(value);
            if (singletons.size() <= index) singletons.resize(index + 1, nullptr);
            PyObject* self = type->tp_alloc(type, 0);
            if (!self) throw PythonError{};
            auto* inst = instance_of<R>(self);
            inst->access = 0;
            inst->record = value;
            singletons[index] = self;  // owned for the life of the process
            add_class_attribute(type, variant_name, self);
        }
    }
    return type;
}

// The type object is created once, on first need, under the GIL; a racing second creation (possible
// only if CPython released the GIL inside type creation) is discarded.
#define OMBRIX_CLASS(py_name, Record, doc, ...)                                                  \
    template <>                                                                                  \
    PyTypeObject* ombrix::legacy_py::class_type<Record>() {                                             \
        static PyTypeObject* type = nullptr;                                                     \
        if (!type) {                                                                             \
            using namespace ::ombrix::py;                                                        \
            PyTypeObject* made = build_class<Record>(#py_name, doc __VA_OPT__(, ) __VA_ARGS__);  \
            if (type) {                                                                          \
                Py_DECREF(made);                                                                 \
            } else {                                                                             \
                type = made;                                                                     \
            }                                                                                    \
        }                                                                                        \
        return type;                                                                             \
    }                                                                                            \
    namespace ombrix::registry {                                                                 \
    PyTypeObject* cls_##py_name() { return ::ombrix::legacy_py::class_type<Record>(); }                 \
    }

// ---------------------------------------------------------------------------------------------------
// Releasing the GIL around native work that touches no Python object.

template <class F>
decltype(auto) without_gil(F&& work) {
    struct Restore {
        PyThreadState* state;
        ~Restore() { PyEval_RestoreThread(state); }
    } restore{PyEval_SaveThread()};
    return work();
}

}  // namespace ombrix::legacy_py

// Units not yet moved to binding/ still name it ombrix::py.
namespace ombrix {
namespace py = legacy_py;
}
