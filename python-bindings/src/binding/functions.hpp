// Declaring callables to Python: one declaration per exported name, and the call path it derives.
//
//     inline constexpr auto truncate_message = py::function(
//         "truncate_message", &context_fitter::truncate_message,
//         "Shorten a message to about max_tokens, keeping its first and last lines around a marker.",
//         py::arg("content"), py::arg("max_tokens"), py::arg("preserve_lines", 5));
//
// A declaration names the Python callable, the core function it calls directly (noexcept ones too), the
// docstring's text and one entry per parameter of the core function: a Python parameter with its name and
// optional default (`arg`), or a constant the Python caller does not see (`fixed<V>`). From it derive the
// signature line of the docstring (__text_signature__), CPython's binding messages, the conversion of each
// argument by the core parameter's type, and the conversion of the result. Checks on the declaration
// (counts, defaults that fit their types, no required parameter after an optional one) fail compilation.
//
// The call path: METH_FASTCALL | METH_KEYWORDS exactly (the flags the interpreter specializes), a positional
// call binds by position alone, conversions report failure by their return value, and the only try block
// is the fault barrier around the whole call. Everything runs with the GIL held unless a declaration asks
// for it to be released around the core call (`without_gil`), which then sees only native copies.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/conversion.hpp"
#include "binding/docstrings.hpp"

namespace ombrix::py {

// ---------------------------------------------------------------------------------------------------
// Declarations

// One Python parameter: its name, its default (NoDefault: required) and, rarely, a text to show in the
// signature in place of the default's repr ("arguments=..." where the default is an implementation detail).
template <class D>
struct Arg {
    std::string_view name;
    D value{};
    std::string_view shown{};

    static constexpr bool has_default = !std::is_same_v<D, NoDefault>;
    constexpr Arg shown_as(std::string_view text) const {
        Arg copy = *this;
        copy.shown = text;
        return copy;
    }
};

constexpr Arg<NoDefault> arg(std::string_view name) { return {name}; }
constexpr Arg<NoneDefault> arg(std::string_view name, NoneDefault) { return {name}; }
constexpr Arg<bool> arg(std::string_view name, bool value) { return {name, value}; }
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
constexpr Arg<long long> arg(std::string_view name, I value) {
    return {name, static_cast<long long>(value)};
}
constexpr Arg<double> arg(std::string_view name, double value) { return {name, value}; }
constexpr Arg<std::string_view> arg(std::string_view name, const char* value) { return {name, value}; }

// A core parameter fixed by the declaration, not seen by the Python caller.
template <auto V>
struct Fixed {
    static constexpr auto value = V;
};
template <auto V>
inline constexpr Fixed<V> fixed{};

template <class T>
inline constexpr bool is_fixed = false;
template <auto V>
inline constexpr bool is_fixed<Fixed<V>> = true;

template <class Fn, class... Params>
struct Function {
    std::string_view name;
    Fn fn;
    std::string_view doc;
    std::tuple<Params...> params;
    bool releases_gil = false;

    // The core call runs with the GIL released; arguments are then converted into copies that no Python
    // code can change (an array's buffer is copied, not read in place).
    constexpr Function without_gil() const {
        Function copy = *this;
        copy.releases_gil = true;
        return copy;
    }
};

template <class Fn, class... Params>
constexpr Function<Fn, Params...> function(std::string_view name, Fn fn, std::string_view doc, Params... params) {
    return {name, fn, doc, {params...}};
}

// ---------------------------------------------------------------------------------------------------
// What a core callable takes and returns

template <class F>
struct Callable;
template <class R, class... A, bool NE>
struct Callable<R (*)(A...) noexcept(NE)> {
    using Result = R;
    using Params = std::tuple<A...>;
};

// ---------------------------------------------------------------------------------------------------
// Arguments: the native value each core parameter type is converted into and handed over as

// Converter<T>: Storage is what the argument converts into (T itself by default); pass<A>(storage) is what
// the core parameter of type A receives. Detached: the core call runs without the GIL.
template <class T, bool Detached>
struct Converter {
    using Storage = T;
    static bool convert(PyObject* obj, Storage& out, Keep& keep) { return From<T>::convert(obj, out, keep); }
    template <class A>
    static decltype(auto) pass(Storage& value) {
        if constexpr (std::is_lvalue_reference_v<A>) {
            return (value);
        } else {
            return std::move(value);
        }
    }
};

// A span parameter reads a list into a vector it views (vectors of floats have their own reader,
// binding/vectors.hpp).
template <class T, bool Detached>
    requires(!std::is_same_v<T, float>)
struct Converter<std::span<const T>, Detached> {
    using Storage = std::vector<T>;
    static bool convert(PyObject* obj, Storage& out, Keep& keep) { return From<Storage>::convert(obj, out, keep); }
    template <class A>
    static std::span<const T> pass(Storage& value) {
        return value;
    }
};

// The converter for a core parameter type (records read in place specialise this, binding/classes.hpp).
template <class A, bool Detached>
struct ConverterFor {
    using type = Converter<std::remove_cvref_t<A>, Detached>;
};
template <class A, bool Detached>
using ConverterOf = typename ConverterFor<A, Detached>::type;

// ---------------------------------------------------------------------------------------------------
// Binding Python arguments to parameters

// What the slow binding path needs of a callable, as constants.
struct Binding {
    const char* display;            // "truncate_message()", "PatternMatcher.find_all()", "ToolCall.__new__()"
    const std::string_view* names;  // the Python parameters in order
    Py_ssize_t count;
    Py_ssize_t required;  // leading parameters without a default
};

// Fills slots[0..count) with the arguments (nullptr where one was not given), with CPython's TypeError texts
// for too many positional arguments, an unknown or repeated keyword and missing required arguments.
bool bind_fastcall(const Binding& binding, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) noexcept;
bool bind_tuple(const Binding& binding, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept;

// A declaration's parameters, seen through a Site: a type whose decl() returns the declaration (a module
// function, or a method or constructor inside a class declaration) and whose write_display() writes the
// callable's name as the binding messages show it.
template <class Site>
struct Parameters {
    using Elements = std::remove_cvref_t<decltype(Site::decl().params)>;
    static constexpr std::size_t size = std::tuple_size_v<Elements>;
    template <std::size_t I>
    using Element = std::tuple_element_t<I, Elements>;

    // Index of element I among the Python parameters.
    template <std::size_t I>
    static constexpr std::size_t python_index = []<std::size_t... J>(std::index_sequence<J...>) {
        return (std::size_t{0} + ... + (is_fixed<Element<J>> ? 0 : 1));
    }(std::make_index_sequence<I>{});
    static constexpr std::size_t python_count = python_index<size>;

    static constexpr auto names = [] {
        std::array<std::string_view, python_count> out{};
        std::apply(
            [&](const auto&... element) {
                [[maybe_unused]] std::size_t i = 0;
                (([&] {
                     if constexpr (!is_fixed<std::remove_cvref_t<decltype(element)>>) out[i++] = element.name;
                 }()),
                 ...);
            },
            Site::decl().params);
        return out;
    }();

    static constexpr Py_ssize_t required = [] {
        Py_ssize_t count = 0;
        bool optional_seen = false;
        bool ok = true;
        std::apply(
            [&](const auto&... element) {
                (([&] {
                     using E = std::remove_cvref_t<decltype(element)>;
                     if constexpr (!is_fixed<E>) {
                         if (E::has_default) {
                             optional_seen = true;
                         } else if (optional_seen) {
                             ok = false;
                         } else {
                             ++count;
                         }
                     }
                 }()),
                 ...);
            },
            Site::decl().params);
        return ok ? count : Py_ssize_t{-1};
    }();
    static_assert(required >= 0, "a required parameter follows one with a default");
    static_assert([] {
        for (std::size_t i = 0; i < names.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (names[i] == names[j]) return false;
        return true;
    }(), "two parameters share a name");

    struct Display {
        static constexpr void write(TextWriter& w) {
            Site::write_display(w);
            w.put("()");
        }
    };
    static constexpr auto display = render<Display>();
    static constexpr Binding binding = {display.c_str(), names.data(), static_cast<Py_ssize_t>(python_count),
                                        required};

    // "(a, b=5)", with "$self" first for a method.
    static constexpr void write_signature(TextWriter& w, bool self) {
        w.put('(');
        bool first = true;
        if (self) {
            w.put("$self");
            first = false;
        }
        std::apply(
            [&](const auto&... element) {
                (([&] {
                     using E = std::remove_cvref_t<decltype(element)>;
                     if constexpr (!is_fixed<E>) {
                         if (!first) w.put(", ");
                         first = false;
                         w.put(element.name);
                         if constexpr (E::has_default) {
                             w.put('=');
                             if (!element.shown.empty()) {
                                 w.put(element.shown);
                             } else {
                                 put_repr(w, element.value);
                             }
                         }
                     }
                 }()),
                 ...);
            },
            Site::decl().params);
        w.put(')');
    }
};

// The initial value of a parameter's storage: its default, or a value any given argument replaces.
template <class S, class D>
constexpr S initial_value(const D& value) {
    if constexpr (std::is_same_v<D, NoDefault>) {
        return S{};
    } else if constexpr (std::is_same_v<D, NoneDefault>) {
        static_assert(is_optional<S>::value, "a None default needs an optional parameter");
        return S{};
    } else if constexpr (std::is_same_v<D, bool>) {
        static_assert(std::is_same_v<S, bool>, "a bool default needs a bool parameter");
        return value;
    } else if constexpr (std::is_same_v<D, long long>) {
        static_assert(std::is_arithmetic_v<S> && !std::is_same_v<S, bool>, "an int default needs a number parameter");
        return static_cast<S>(value);
    } else if constexpr (std::is_same_v<D, double>) {
        static_assert(std::is_floating_point_v<S>, "a float default needs a float parameter");
        return static_cast<S>(value);
    } else {
        static_assert(std::is_same_v<S, std::string_view> || std::is_same_v<S, std::string>,
                      "a text default needs a text parameter");
        return S(value);
    }
}

// Whether a default survives the trip into its parameter's type unchanged.
template <class S, class D>
constexpr bool default_fits(const D& value) {
    if constexpr (std::is_same_v<D, long long> && std::is_integral_v<S>) {
        if (value < 0) return std::is_signed_v<S> && value >= static_cast<long long>(std::numeric_limits<S>::min());
        return static_cast<unsigned long long>(value) <= static_cast<unsigned long long>(std::numeric_limits<S>::max());
    } else if constexpr (std::is_same_v<D, double> && std::is_same_v<S, float>) {
        return static_cast<double>(static_cast<float>(value)) == value;
    } else {
        return true;
    }
}

// Runs work with the GIL released; it must touch no Python object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    struct Restore {
        PyThreadState* state;
        ~Restore() { PyEval_RestoreThread(state); }
    } restore{PyEval_SaveThread()};
    return work();
}

// Storage for a fixed parameter.
struct Unused {};

template <class Site, class Params, bool Detached, std::size_t I>
using StorageAt = std::conditional_t<is_fixed<typename Parameters<Site>::template Element<I>>, Unused,
                                     typename ConverterOf<std::tuple_element_t<I, Params>, Detached>::Storage>;

template <class Site, class Params, bool Detached, class Indices>
struct StorageTuple;
template <class Site, class Params, bool Detached, std::size_t... I>
struct StorageTuple<Site, Params, Detached, std::index_sequence<I...>> {
    using type = std::tuple<StorageAt<Site, Params, Detached, I>...>;
};

// The arguments of one call: bound, converted in signature order into native storage, then handed to the
// core callable. Params are the core callable's parameter types, without the receiver of a method.
template <class Site, class Params, bool Detached>
struct Call {
    using P = Parameters<Site>;
    static_assert(std::tuple_size_v<Params> == P::size,
                  "the declaration does not give one entry per parameter of the core function");

    template <std::size_t I>
    using Param = std::tuple_element_t<I, Params>;
    template <std::size_t I>
    using Conv = ConverterOf<Param<I>, Detached>;
    template <std::size_t I>
    using StorageOf = StorageAt<Site, Params, Detached, I>;
    using Storage = typename StorageTuple<Site, Params, Detached, std::make_index_sequence<P::size>>::type;

    template <std::size_t I>
    static StorageOf<I> initial() {
        const auto& element = std::get<I>(Site::decl().params);
        using E = std::remove_cvref_t<decltype(element)>;
        if constexpr (is_fixed<E>) {
            return {};
        } else {
            static_assert(default_fits<StorageOf<I>>(std::get<I>(Site::decl().params).value),
                          "a default does not fit its parameter's type");
            return initial_value<StorageOf<I>>(element.value);
        }
    }

    static Storage initial_storage() {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Storage{initial<I>()...};
        }(std::make_index_sequence<P::size>{});
    }

    // Converts the given arguments: slots[0..given), nullptr where one was not given.
    static bool convert(PyObject* const* slots, Py_ssize_t given, Storage& storage, Keep& keep) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (convert_one<I>(slots, given, storage, keep) && ...);
        }(std::make_index_sequence<P::size>{});
    }

    template <std::size_t I>
    static bool convert_one(PyObject* const* slots, Py_ssize_t given, Storage& storage, Keep& keep) {
        if constexpr (is_fixed<typename P::template Element<I>>) {
            return true;
        } else {
            constexpr std::size_t j = P::template python_index<I>;
            if (static_cast<Py_ssize_t>(j) >= given || !slots[j]) return true;
            if (Conv<I>::convert(slots[j], std::get<I>(storage), keep)) [[likely]]
                return true;
            add_parameter_note(P::names[j]);
            return false;
        }
    }

    // callee(args...) with each argument as its core parameter takes it.
    template <class Callee>
    static decltype(auto) invoke(Callee&& callee, Storage& storage) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
            return callee(pass<I>(storage)...);
        }(std::make_index_sequence<P::size>{});
    }

    template <std::size_t I>
    static decltype(auto) pass(Storage& storage) {
        using E = typename P::template Element<I>;
        if constexpr (is_fixed<E>) {
            return static_cast<Param<I>>(E::value);
        } else {
            return Conv<I>::template pass<Param<I>>(std::get<I>(storage));
        }
    }

    // Binds a vectorcall's arguments, converts them and calls callee; returns its result as a new object.
    // Positional arguments within the parameter counts bind without looking at names.
    template <class Callee>
    static PyObject* run(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Callee&& callee) {
        PyObject* bound[P::python_count > 0 ? P::python_count : 1];
        PyObject* const* slots = args;
        Py_ssize_t given = nargs;
        if (kwnames || nargs < P::required || nargs > static_cast<Py_ssize_t>(P::python_count)) [[unlikely]] {
            if (!bind_fastcall(P::binding, args, nargs, kwnames, bound)) return nullptr;
            slots = bound;
            given = static_cast<Py_ssize_t>(P::python_count);
        }
        return finish(slots, given, callee);
    }

    // The same for a constructor's argument tuple and keyword dict.
    template <class Callee>
    static PyObject* run_tuple(PyObject* args, PyObject* kwargs, Callee&& callee) {
        PyObject* bound[P::python_count > 0 ? P::python_count : 1];
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        PyObject* const* slots = PySequence_Fast_ITEMS(args);
        Py_ssize_t given = nargs;
        if ((kwargs && PyDict_GET_SIZE(kwargs) > 0) || nargs < P::required ||
            nargs > static_cast<Py_ssize_t>(P::python_count)) [[unlikely]] {
            if (!bind_tuple(P::binding, args, kwargs, bound)) return nullptr;
            slots = bound;
            given = static_cast<Py_ssize_t>(P::python_count);
        }
        return finish(slots, given, callee);
    }

    template <class Callee>
    static PyObject* finish(PyObject* const* slots, Py_ssize_t given, Callee& callee) {
        return guarded([&]() -> PyObject* {
            Storage storage = initial_storage();
            Keep keep;
            if (!convert(slots, given, storage, keep)) return nullptr;
            using Result = decltype(invoke(callee, storage));
            if constexpr (Detached) {
                static_assert(!std::is_void_v<Result> && !std::is_reference_v<Result>);
                auto result = without_gil([&] { return invoke(callee, storage); });
                return to_python(std::move(result));
            } else if constexpr (std::is_void_v<Result>) {
                invoke(callee, storage);
                return Py_NewRef(Py_None);
            } else {
                return to_python(invoke(callee, storage));
            }
        });
    }
};

// ---------------------------------------------------------------------------------------------------
// Module functions

template <const auto& D>
struct FunctionSite {
    static constexpr const auto& decl() { return D; }
    static constexpr void write_display(TextWriter& w) { w.put(D.name); }
};

template <const auto& D>
struct FunctionText {
    using P = Parameters<FunctionSite<D>>;
    static constexpr void write(TextWriter& w) {
        w.put(D.name);
        P::write_signature(w, false);
        w.put("\n--\n\n");
        w.put(D.doc);
    }
};
template <const auto& D>
inline constexpr auto function_doc = render<FunctionText<D>>();

template <const auto& D>
struct FunctionName {
    static constexpr void write(TextWriter& w) { w.put(D.name); }
};

template <const auto& D>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Fn = std::remove_cvref_t<decltype(D.fn)>;
    using C = Call<FunctionSite<D>, typename Callable<Fn>::Params, D.releases_gil>;
    return C::run(args, nargs, kwnames, [](auto&&... a) -> decltype(auto) {
        return D.fn(std::forward<decltype(a)>(a)...);
    });
}

// list_secret_patterns() and its kind: no parameters at all.
template <const auto& D>
PyObject* function_noargs_entry(PyObject*, PyObject*) {
    if constexpr (std::tuple_size_v<decltype(D.params)> == 0) {
        return guarded([]() -> PyObject* {
            if constexpr (std::is_void_v<decltype(D.fn())>) {
                D.fn();
                return Py_NewRef(Py_None);
            } else {
                return to_python(D.fn());
            }
        });
    } else {
        return nullptr;  // never registered for a function with parameters
    }
}

template <const auto& D>
inline constexpr auto function_name = render<FunctionName<D>>();
template <const auto& D>
inline constexpr bool takes_no_arguments = std::tuple_size_v<decltype(D.params)> == 0;

// The method definition CPython keeps for the function object. Initialised with constants only, so the
// compiler writes it into the binary: no code runs at load time.
template <const auto& D>
inline PyMethodDef function_def = {
    function_name<D>.c_str(),
    takes_no_arguments<D> ? function_noargs_entry<D>
                          : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_entry<D>)),
    takes_no_arguments<D> ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS, function_doc<D>.c_str()};

}  // namespace ombrix::py
