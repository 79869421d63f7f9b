// Every place where the module reaches past CPython's public C API, each beside a public-API fallback.
//
// Private functions, the unstable API and direct reads and writes of an object's own fields live here and
// nowhere else. They are used only on the releases whose headers they were checked against (3.12 and 3.13,
// builds with the GIL); any other release, a free-threaded build included, takes the public path, which gives
// identical results a little slower. Supporting a new release means checking the items below against its
// headers and widening OMBRIX_CPYTHON_INTERNALS.
//
// Thread-safety: everything here needs the GIL, like the C API calls it wraps; nothing is shared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "binding/errors.hpp"

// A build may set it to 0 to try the public path on a release that has the internals.
#ifndef OMBRIX_CPYTHON_INTERNALS
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define OMBRIX_CPYTHON_INTERNALS 1
#else
#define OMBRIX_CPYTHON_INTERNALS 0
#endif
#endif

namespace ombrix::py::compat {

// A new empty dict with room for n items, so that filling it never resizes its table (nullptr on failure).
inline PyObject* new_dict_presized(std::size_t n) noexcept {
#if OMBRIX_CPYTHON_INTERNALS
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
#else
    (void)n;
    return PyDict_New();
#endif
}

// The value of an int (or int subclass) object when it fits in one internal digit, read without a call; false
// for any other int, which the caller reads through the C API.
inline bool small_int_value(PyObject* obj, std::int64_t& out) noexcept {
#if OMBRIX_CPYTHON_INTERNALS
    const auto* number = reinterpret_cast<const PyLongObject*>(obj);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    out = PyUnstable_Long_CompactValue(number);
    return true;
#else
    (void)obj;
    (void)out;
    return false;
#endif
}

// The hash of a str's contents as str.__hash__ computes it (also for a subclass that redefines __hash__): the
// value cached in the object, computed and cached on first need.
inline Py_hash_t str_hash(PyObject* s) {
#if OMBRIX_CPYTHON_INTERNALS
    const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(s)->hash;
    if (cached != -1) return cached;
#endif
    return PyUnicode_Type.tp_hash(s);
}

// A list filled by appending items whose count is known only at the end. With the internals the items go
// straight into the list's own item array, grown the way list.append grows it; without, they gather in an
// array of ours and move into a list of the final length at the end (one more pass over the pointers).
class GrowingList {
public:
    // Throws on failure (it fills a result inside the fault barrier).
    explicit GrowingList(std::size_t expected) {
#if OMBRIX_CPYTHON_INTERNALS
        list_ = Owned(PyList_New(0));
        if (!list_) {
            null_result();
            throw PythonError{};
        }
#endif
        reserve(std::max<std::size_t>(expected, 16));
    }
    GrowingList(const GrowingList&) = delete;
    GrowingList& operator=(const GrowingList&) = delete;
    ~GrowingList() {
#if OMBRIX_CPYTHON_INTERNALS
        // Only filled slots hold references; an early exit leaves the list consistent for its release.
        if (list_) Py_SET_SIZE(list_.get(), static_cast<Py_ssize_t>(size_));
#else
        for (std::size_t i = 0; i < size_; ++i) Py_DECREF(items_[i]);
        PyMem_Free(items_);
#endif
    }

    // Takes over the reference to item.
    void append(PyObject* item) {
        if (size_ == capacity_) reserve(capacity_ + capacity_ / 2);
        items_[size_++] = item;
    }

    Owned finish() {
#if OMBRIX_CPYTHON_INTERNALS
        Py_SET_SIZE(list_.get(), static_cast<Py_ssize_t>(size_));
        if (capacity_ > size_ + size_ / 4 + 16) reserve(size_);
        return std::move(list_);
#else
        Owned list(PyList_New(static_cast<Py_ssize_t>(size_)));
        if (!list) {
            null_result();
            throw PythonError{};
        }
        for (std::size_t i = 0; i < size_; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items_[i]);
        size_ = 0;  // the list holds the references now
        return list;
#endif
    }

private:
    void reserve(std::size_t capacity) {
        if (capacity > std::size_t(PY_SSIZE_T_MAX) / sizeof(PyObject*)) throw std::bad_alloc();
        auto* fresh = static_cast<PyObject**>(PyMem_Realloc(items_, std::max<std::size_t>(capacity, 1) * sizeof(PyObject*)));
        if (!fresh) throw std::bad_alloc();
        items_ = fresh;
        capacity_ = capacity;
#if OMBRIX_CPYTHON_INTERNALS
        auto* list = reinterpret_cast<PyListObject*>(list_.get());
        list->ob_item = fresh;
        list->allocated = static_cast<Py_ssize_t>(capacity);
#endif
    }

#if OMBRIX_CPYTHON_INTERNALS
    Owned list_;  // owns items_ (the list frees its item array)
#endif
    PyObject** items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The ints 0 to count - 1, each created on first use and shared by every result that holds it afterwards:
// a result of many small ints (token ids) repeats few distinct values, and allocating an int per item is
// most of the cost of returning them. Never freed, so a call made while the process exits still finds them.
//
// With the internals the ints sit in one block in value order and are immortal: handing one out writes
// nothing to it (an immortal object's count is never changed, so a reference needs no increment), its
// address is the block plus the value, and the values a text uses most (low ids) share a few cache lines.
// Without, a table of ordinary ints, each reference counted.
class SharedInts {
public:
    // Throws std::bad_alloc when the (lazily committed) block cannot be had. count <= 2^30: every value is
    // one internal digit, which is what the block's records hold.
    explicit SharedInts(std::uint32_t count) {
#if OMBRIX_CPYTHON_INTERNALS
        block_ = static_cast<PyLongObject*>(std::calloc(count, sizeof(PyLongObject)));
        made_ = static_cast<std::uint64_t*>(std::calloc((std::size_t(count) + 63) / 64, sizeof(std::uint64_t)));
        if (!block_ || !made_) throw std::bad_alloc();
#else
        table_ = static_cast<PyObject**>(std::calloc(count, sizeof(PyObject*)));
        if (!table_) throw std::bad_alloc();
#endif
    }
    SharedInts(const SharedInts&) = delete;
    SharedInts& operator=(const SharedInts&) = delete;

    // A new reference to the int v < count; throws PythonError (with the Python error set) on failure.
    PyObject* take(std::uint32_t v) {
#if OMBRIX_CPYTHON_INTERNALS
        if (!(made_[v >> 6] >> (v & 63) & 1)) [[unlikely]] make(v);
        return reinterpret_cast<PyObject*>(block_ + v);
#else
        PyObject*& slot = table_[v];
        if (!slot) [[unlikely]] slot = fresh(v);
        return Py_NewRef(slot);
#endif
    }

private:
    static PyObject* fresh(std::uint32_t v) {
        PyObject* obj = PyLong_FromUnsignedLong(v);
        if (!obj) {
            null_result();
            throw PythonError{};
        }
        return obj;
    }
#if OMBRIX_CPYTHON_INTERNALS
    // A copy of an int the interpreter made, which holds no pointer into its own memory, then made
    // immortal; the original goes back.
    [[gnu::noinline]] void make(std::uint32_t v) {
        PyObject* obj = fresh(v);
        // The interpreter allocates an int up to its last digit, which ends before sizeof(PyLongObject) with its
        // padding: only that much is read. The rest of the slot stays zero from calloc.
        constexpr std::size_t kOneDigitInt = offsetof(PyLongObject, long_value.ob_digit) + sizeof(digit);
        std::memcpy(static_cast<void*>(block_ + v), obj, kOneDigitInt);
        Py_DECREF(obj);
        auto* copy = reinterpret_cast<PyObject*>(block_ + v);
        Py_SET_REFCNT(copy, _Py_IMMORTAL_REFCNT);
        made_[v >> 6] |= std::uint64_t{1} << (v & 63);
    }
    PyLongObject* block_ = nullptr;
    std::uint64_t* made_ = nullptr;  // one bit per value already in the block
#else
    PyObject** table_ = nullptr;
#endif
};

}  // namespace ombrix::py::compat
