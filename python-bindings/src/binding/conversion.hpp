// Conversion of arguments (Python -> native) and of results (native -> Python), by native type.
//
// Arguments: From<T>::convert(obj, out, keep) fills `out` and returns true, or returns false with the Python
// exception set; nothing but std::bad_alloc is thrown. A converted value may view into its object (a str's
// UTF-8 bytes, a record read in place). The object is held by the caller's argument array or, for the items
// of a sequence or dict, by `keep`: Python code that a later conversion runs (an __index__ that empties a
// list) cannot free it before the call ends.
//
// Results: to_python(value) returns a new reference, or nullptr with the exception set.
//
// A service's own types (its records, the shapes of its results) get their converters in that service's
// binding file. Everything here runs with the GIL held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/cpython_compat.hpp"
#include "binding/errors.hpp"
#include "platform/result.hpp"

namespace ombrix::py {

// ---------------------------------------------------------------------------------------------------
// Objects held for the rest of a call

class Keep {
public:
    Keep() noexcept = default;
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;
    ~Keep() {
        PyObject** items = data();
        for (std::size_t i = 0; i < size_; ++i) Py_DECREF(items[i]);
        if (heap_) PyMem_Free(heap_);
    }

    // Holds a new reference to obj.
    void hold(PyObject* obj) {
        if (size_ == capacity_) grow(2 * capacity_);
        data()[size_++] = Py_NewRef(obj);
    }
    // Takes over a reference the caller owns (released at once if there is no room for it).
    void adopt(PyObject* obj) {
        if (size_ == capacity_) {
            try {
                grow(2 * capacity_);
            } catch (...) {
                Py_DECREF(obj);
                throw;
            }
        }
        data()[size_++] = obj;
    }
    // Room for n more objects without growing.
    void reserve_more(std::size_t n);
    std::size_t size() const noexcept { return size_; }
    PyObject* const* items() const noexcept { return heap_ ? heap_ : inline_; }

private:
    // The first objects sit in the object itself; it holds no pointer to itself, so a call that holds
    // nothing costs nothing when the object goes.
    PyObject** data() noexcept { return heap_ ? heap_ : inline_; }
    void grow(std::size_t capacity);  // throws std::bad_alloc, leaving the held objects as they are

    static constexpr std::size_t kInline = 8;
    PyObject* inline_[kInline];
    PyObject** heap_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
};

// ---------------------------------------------------------------------------------------------------
// Arguments

template <class T, class = void>
struct From;  // no conversion for this argument type

// A dict argument passed on as the borrowed object, for code that walks its items itself; it is type-checked
// in signature order like every other argument.
struct BorrowedDict {
    PyObject* ptr = nullptr;
};

bool text_view_slow(PyObject* obj, std::string_view& out) noexcept;
bool u64_slow(PyObject* obj, std::uint64_t& out) noexcept;
bool i64_slow(PyObject* obj, std::int64_t& out) noexcept;
bool u8_of(PyObject* obj, std::uint8_t& out) noexcept;
bool f64_slow(PyObject* obj, double& out) noexcept;
bool bool_slow(PyObject* obj, bool& out) noexcept;
// NumPy's boolean scalar (numpy.bool; numpy.bool_ before NumPy 2), told by its static type's full name.
bool is_numpy_bool(PyObject* obj) noexcept;
// The items of one sequence argument, held in a Keep (which may grow, and move them, while they are read).
class HeldItems {
public:
    HeldItems() = default;
    HeldItems(const Keep& keep, std::size_t first, std::size_t count) : keep_(&keep), first_(first), count_(count) {}
    std::size_t size() const noexcept { return count_; }
    PyObject* operator[](std::size_t i) const noexcept { return keep_->items()[first_ + i]; }

private:
    const Keep* keep_ = nullptr;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};
// Holds the items of a sequence argument (not a str) in `keep`, as they are when the conversion starts.
bool hold_sequence_items(PyObject* obj, Keep& keep, HeldItems& items);
bool check_tuple(PyObject* obj, Py_ssize_t length) noexcept;
// TypeError for a number that does not fit a native type narrower than its reader.
bool raise_too_large() noexcept;
bool raise_too_small() noexcept;

// A str as its UTF-8 bytes (strict: lone surrogates raise UnicodeEncodeError), read in place.
inline bool text_view(PyObject* obj, std::string_view& out) noexcept {
    if (PyUnicode_CheckExact(obj) && PyUnicode_IS_COMPACT_ASCII(obj)) {
        out = {static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))};
        return true;
    }
    return text_view_slow(obj, out);
}

template <>
struct From<std::string_view> {
    static bool convert(PyObject* obj, std::string_view& out, Keep&) noexcept { return text_view(obj, out); }
};
template <>
struct From<std::string> {
    static bool convert(PyObject* obj, std::string& out, Keep&) {
        std::string_view view;
        if (!text_view(obj, view)) return false;
        out.assign(view);
        return true;
    }
};

// Sizes, counts and indices: any int, or any object with __index__; CPython's OverflowError outside the range.
template <>
struct From<std::uint64_t> {
    static bool convert(PyObject* obj, std::uint64_t& out, Keep&) noexcept {
        std::int64_t small;
        if (PyLong_CheckExact(obj) && compat::small_int_value(obj, small) && small >= 0) {
            out = static_cast<std::uint64_t>(small);
            return true;
        }
        return u64_slow(obj, out);
    }
};
// Read as an unsigned 64-bit integer; above 2^32 - 1 "number too large to fit in target type".
template <>
struct From<std::uint32_t> {
    static bool convert(PyObject* obj, std::uint32_t& out, Keep& keep) noexcept {
        std::uint64_t wide;
        if (!From<std::uint64_t>::convert(obj, wide, keep)) return false;
        if (wide > 0xFFFFFFFFu) return raise_too_large();
        out = static_cast<std::uint32_t>(wide);
        return true;
    }
};
// Read as a C long: "number too large/small to fit in target type" outside 0-255.
template <>
struct From<std::uint8_t> {
    static bool convert(PyObject* obj, std::uint8_t& out, Keep&) noexcept { return u8_of(obj, out); }
};
template <>
struct From<std::int64_t> {
    static bool convert(PyObject* obj, std::int64_t& out, Keep&) noexcept {
        if (PyLong_CheckExact(obj) && compat::small_int_value(obj, out)) return true;
        return i64_slow(obj, out);
    }
};
// Read as a signed 64-bit integer: "number too large/small to fit in target type" outside -128..127.
template <>
struct From<std::int8_t> {
    static bool convert(PyObject* obj, std::int8_t& out, Keep& keep) noexcept {
        std::int64_t wide;
        if (!From<std::int64_t>::convert(obj, wide, keep)) return false;
        if (wide > 127) return raise_too_large();
        if (wide < -128) return raise_too_small();
        out = static_cast<std::int8_t>(wide);
        return true;
    }
};
// A float, or anything with __float__ or __index__ (so an int too).
template <>
struct From<double> {
    static bool convert(PyObject* obj, double& out, Keep&) noexcept {
        if (PyFloat_CheckExact(obj)) {
            out = PyFloat_AS_DOUBLE(obj);
            return true;
        }
        return f64_slow(obj, out);
    }
};
// Read as a 64-bit float, then rounded to the nearest 32-bit float.
template <>
struct From<float> {
    static bool convert(PyObject* obj, float& out, Keep& keep) noexcept {
        double wide;
        if (!From<double>::convert(obj, wide, keep)) return false;
        out = static_cast<float>(wide);
        return true;
    }
};
// Exactly True or False, or a NumPy boolean scalar by its own truth value; an int is refused.
template <>
struct From<bool> {
    static bool convert(PyObject* obj, bool& out, Keep&) noexcept {
        if (obj == Py_True || obj == Py_False) {
            out = obj == Py_True;
            return true;
        }
        return bool_slow(obj, out);
    }
};
// None (or an omitted argument, which never reaches here) gives the empty value.
template <class T>
struct From<std::optional<T>> {
    static bool convert(PyObject* obj, std::optional<T>& out, Keep& keep) {
        if (obj == Py_None) {
            out.reset();
            return true;
        }
        return From<T>::convert(obj, out.emplace(), keep);
    }
};
// Any sequence but a str: its items as they are when conversion starts, each converted in turn.
template <class T>
struct From<std::vector<T>> {
    static bool convert(PyObject* obj, std::vector<T>& out, Keep& keep) {
        HeldItems items;
        if (!hold_sequence_items(obj, keep, items)) return false;
        out.clear();
        out.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!From<T>::convert(items[i], out.emplace_back(), keep)) return false;
        }
        return true;
    }
};
// A tuple of exactly as many items; ValueError "expected tuple of length 2, but got tuple of length 3".
template <class... Ts>
struct From<std::tuple<Ts...>> {
    static bool convert(PyObject* obj, std::tuple<Ts...>& out, Keep& keep) {
        if (!check_tuple(obj, sizeof...(Ts))) return false;
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (From<Ts>::convert(PyTuple_GET_ITEM(obj, I), std::get<I>(out), keep) && ...);
        }(std::index_sequence_for<Ts...>{});
    }
};
template <class A, class B>
struct From<std::pair<A, B>> {
    static bool convert(PyObject* obj, std::pair<A, B>& out, Keep& keep) {
        return check_tuple(obj, 2) && From<A>::convert(PyTuple_GET_ITEM(obj, 0), out.first, keep) &&
               From<B>::convert(PyTuple_GET_ITEM(obj, 1), out.second, keep);
    }
};
template <>
struct From<BorrowedDict> {
    static bool convert(PyObject* obj, BorrowedDict& out, Keep&) noexcept {
        if (!PyDict_Check(obj)) return raise_not_instance(obj, "dict");
        out.ptr = obj;
        return true;
    }
};
// Token bytes and priorities: a bytes or bytearray object, or a sequence of ints 0-255.
template <>
struct From<std::vector<std::uint8_t>> {
    static bool convert(PyObject* obj, std::vector<std::uint8_t>& out, Keep& keep);
};

// ---------------------------------------------------------------------------------------------------
// Results

// A dict result: the items in the order given.
template <class K, class V>
struct Dict : std::vector<std::pair<K, V>> {
    using std::vector<std::pair<K, V>>::vector;
};

template <class T, class = void>
struct ToPython;  // a service's own result types: static PyObject* convert(const T&)

template <class R>
struct ClassOf;  // the class declaration of a record type (binding/classes.hpp)
template <class R>
concept Record = requires { ClassOf<R>::decl; };
template <class R>
PyObject* new_instance(R&& record);

PyObject* text_to_python(std::string_view text) noexcept;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V>
struct is_map<Dict<K, V>> : std::true_type {};
template <class K, class V, class... Rest>
struct is_map<std::unordered_map<K, V, Rest...>> : std::true_type {};
template <class K, class V, class... Rest>
struct is_map<std::map<K, V, Rest...>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Objects that can never be part of a reference cycle: a tuple of only these is untracked by the collector at
// once, as CPython itself would do at its next collection.
template <class T>
inline constexpr bool is_atomic = std::is_arithmetic_v<T> || std::is_same_v<T, std::string_view> ||
                                  std::is_same_v<T, std::string>;
template <class T>
inline constexpr bool is_atomic<std::optional<T>> = is_atomic<T>;

template <class T>
PyObject* to_python(T&& value);

namespace detail {

template <class Items>
PyObject* list_of(Items&& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return null_result();
    Py_ssize_t i = 0;
    for (auto&& item : items) {
        PyObject* obj;
        if constexpr (std::is_rvalue_reference_v<Items&&>) {
            obj = to_python(std::move(item));
        } else {
            obj = to_python(item);
        }
        if (!obj) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i++, obj);
    }
    return list;
}

template <class Tuple>
PyObject* tuple_of(Tuple&& value) {
    using V = std::remove_cvref_t<Tuple>;
    constexpr std::size_t n = std::tuple_size_v<V>;
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) return null_result();
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ([&] {
            PyObject* item = to_python(std::get<I>(std::forward<Tuple>(value)));
            if (!item) return false;
            PyTuple_SET_ITEM(tuple, I, item);
            return true;
        }() && ...);
    }(std::make_index_sequence<n>{});
    if (!ok) {
        Py_DECREF(tuple);
        return nullptr;
    }
    constexpr bool atomic = []<std::size_t... I>(std::index_sequence<I...>) {
        return (is_atomic<std::remove_cvref_t<std::tuple_element_t<I, V>>> && ...);
    }(std::make_index_sequence<n>{});
    if constexpr (atomic) PyObject_GC_UnTrack(tuple);
    return tuple;
}

}  // namespace detail

// A dict of the (key, value) pairs of a map or a list of pairs, in their order.
template <class Map>
PyObject* dict_of(Map&& map) {
    PyObject* dict = PyDict_New();
    if (!dict) return null_result();
    for (auto&& [key, value] : map) {
        Owned k(to_python(key));
        Owned v(k ? to_python(value) : nullptr);
        if (!v || PyDict_SetItem(dict, k.get(), v.get()) < 0) {
            Py_DECREF(dict);
            return v ? null_result() : nullptr;
        }
    }
    return dict;
}

// A list of (key, value) pairs to be returned as a dict, viewed in place.
template <class Range>
struct AsDict {
    const Range& pairs;
};
template <class Range>
AsDict<Range> as_dict(const Range& pairs) {
    return {pairs};
}
template <class T>
inline constexpr bool is_as_dict = false;
template <class Range>
inline constexpr bool is_as_dict<AsDict<Range>> = true;

// One entry of a dict with fixed keys.
template <class V>
struct KeyedItem {
    const char* key;
    const V& value;
};
template <class V>
KeyedItem<V> item(const char* key, const V& value) {
    return {key, value};
}

// A dict with fixed keys in the order given: {"tool": ..., "args": ..., ...}.
template <class... V>
PyObject* keyed_dict(const KeyedItem<V>&... items) {
    PyObject* dict = compat::new_dict_presized(sizeof...(V));
    if (!dict) return null_result();
    const bool ok = ([&] {
        Owned value(to_python(items.value));
        if (!value) return false;
        if (PyDict_SetItemString(dict, items.key, value.get()) == 0) return true;
        null_result();
        return false;
    }() && ...);
    if (ok) return dict;
    Py_DECREF(dict);
    return nullptr;
}

template <class T>
PyObject* to_python(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, Owned>) {
        return value.release();
    } else if constexpr (std::is_same_v<V, PyObject*>) {
        return value;
    } else if constexpr (std::is_same_v<V, bool>) {
        return Py_NewRef(value ? Py_True : Py_False);
    } else if constexpr (std::is_same_v<V, Status>) {
        if (!value.ok()) return raise(value.error()), nullptr;
        return Py_NewRef(Py_None);
    } else if constexpr (is_result<V>::value) {
        if (!value.ok()) return raise(value.error()), nullptr;
        return to_python(std::forward<T>(value).value());
    } else if constexpr (Record<V>) {
        return new_instance(std::forward<T>(value));
    } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
        PyObject* obj = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
        return obj ? obj : null_result();
    } else if constexpr (std::is_integral_v<V>) {
        PyObject* obj = PyLong_FromLongLong(static_cast<long long>(value));
        return obj ? obj : null_result();
    } else if constexpr (std::is_floating_point_v<V>) {
        PyObject* obj = PyFloat_FromDouble(static_cast<double>(value));
        return obj ? obj : null_result();
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return text_to_python(std::string_view(value));
    } else if constexpr (is_optional<V>::value) {
        if (!value) return Py_NewRef(Py_None);
        return to_python(*std::forward<T>(value));
    } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(value.size()));
        if (!list) return null_result();
        for (std::size_t i = 0; i < value.size(); ++i)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(value[i] ? Py_True : Py_False));
        return list;
    } else if constexpr (is_as_dict<V>) {
        return dict_of(value.pairs);
    } else if constexpr (is_map<V>::value) {
        return dict_of(std::forward<T>(value));
    } else if constexpr (is_vector<V>::value) {
        return detail::list_of(std::forward<T>(value));
    } else if constexpr (is_tuple_like<V>::value) {
        return detail::tuple_of(std::forward<T>(value));
    } else {
        return ToPython<V>::convert(value);
    }
}

}  // namespace ombrix::py
