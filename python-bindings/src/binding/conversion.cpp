// The slow paths of argument conversion, and text results.
#include "binding/conversion.hpp"

#include <cstring>
#include <new>

namespace ombrix::py {

namespace {

// Filled once by hold_sequence_items and kept for the process's life; the reference is never
// released, so later calls skip the import.
PyObject* g_sequence_abc = nullptr;  // collections.abc.Sequence, imported on first need

// The argument as an int object (new reference), through __index__ where it is not one.
PyObject* as_index(PyObject* obj) noexcept {
    // An int, or an int subclass, is passed on as-is with a new reference; anything else goes
    // through __index__, which may run Python code or raise TypeError.
    if (PyLong_Check(obj)) return Py_NewRef(obj);
    return PyNumber_Index(obj);
}

}  // namespace

void Keep::reserve_more(std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
}

void Keep::grow(std::size_t capacity) {
    // Refuses a capacity whose byte size would pass PY_SSIZE_T_MAX, so the multiplication below
    // cannot overflow.
    if (capacity > std::size_t(PY_SSIZE_T_MAX) / sizeof(PyObject*)) throw std::bad_alloc();
    auto* fresh = static_cast<PyObject**>(PyMem_Malloc(capacity * sizeof(PyObject*)));
    if (!fresh) throw std::bad_alloc();
    // Copies from whichever array is current (the inline one or the old heap block). The inline
    // array is left alone, and only an old heap block is freed.
    std::memcpy(fresh, data(), size_ * sizeof(PyObject*));
    if (heap_) PyMem_Free(heap_);
    heap_ = fresh;
    capacity_ = capacity;
}

bool text_view_slow(PyObject* obj, std::string_view& out) noexcept {
    if (!PyUnicode_Check(obj)) return raise_not_instance(obj, "str");
    Py_ssize_t size = 0;
    // The UTF-8 form is cached in the str itself, so the view stays valid while the object is
    // held; strict encoding fails on lone surrogates.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return false;
    out = {data, static_cast<std::size_t>(size)};
    return true;
}

bool u64_slow(PyObject* obj, std::uint64_t& out) noexcept {
    PyObject* index = as_index(obj);
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // -1 is also a real value, so only a set error marks failure; a negative int raises
    // OverflowError here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool i64_slow(PyObject* obj, std::int64_t& out) noexcept {
    PyObject* index = as_index(obj);
    if (!index) return false;
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool raise_too_large() noexcept { return raise(PyExc_OverflowError, Reason::NumberTooLarge); }
bool raise_too_small() noexcept { return raise(PyExc_OverflowError, Reason::NumberTooSmall); }

bool u8_of(PyObject* obj, std::uint8_t& out) noexcept {
    PyObject* index = as_index(obj);
    if (!index) return false;
    // Example: 256 gives "too large"; -1 with no error set falls through to "too small"; a value
    // beyond a C long raises CPython's own OverflowError.
    const long v = PyLong_AsLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return false;
    if (v > 255) return raise_too_large();
    if (v < 0) return raise_too_small();
    out = static_cast<std::uint8_t>(v);
    return true;
}

bool f64_slow(PyObject* obj, double& out) noexcept {
    // PyFloat_AsDouble also takes objects with __float__ or __index__, so an int converts too.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool is_numpy_bool(PyObject* obj) noexcept {
    const char* name = Py_TYPE(obj)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// Called only after the fast path has refused the True and False singletons.
bool bool_slow(PyObject* obj, bool& out) noexcept {
    // NumPy's boolean scalars are accepted by their own truth value.
    if (!is_numpy_bool(obj)) return raise_not_instance(obj, "bool");
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

bool hold_sequence_items(PyObject* obj, Keep& keep, HeldItems& items) {
    // A str is itself a Sequence, so it is refused before any sequence test can accept it.
    if (PyUnicode_Check(obj))
        return raise(PyExc_TypeError, Reason::StrAsList);
    // The items start at this index in keep, since earlier arguments may already hold objects
    // there.
    const std::size_t first = keep.size();
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        // Held before any is converted: converting one may run Python code that shrinks the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) keep.hold(PySequence_Fast_GET_ITEM(obj, i));
        items = HeldItems(keep, first, keep.size() - first);
        return true;
    }
    if (!g_sequence_abc) {
        PyObject* abc = PyImport_ImportModule("collections.abc");
        if (!abc) return false;
        g_sequence_abc = PyObject_GetAttrString(abc, "Sequence");
        Py_DECREF(abc);
        if (!g_sequence_abc) return false;
    }
    // Virtual registration counts, so registered and subclassing types pass; the check may run
    // Python code.
    const int is_sequence = PyObject_IsInstance(obj, g_sequence_abc);
    if (is_sequence < 0) return false;
    if (!is_sequence) return raise_not_instance(obj, "Sequence");
    // A length hint is only a hint: a hostile __len__ must not size an allocation, so the reservation is
    // capped and the held items grow with the items actually produced.
    constexpr Py_ssize_t kMaxReservedFromHint = 1 << 16;
    // A type with no length hint gives 0 here; a negative value means the hint itself raised.
    const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
    if (hint < 0) return false;
    // Example: a hint of 1,000,000 reserves only 65,536 slots, and adopt doubles the room beyond
    // that as items arrive.
    keep.reserve_more(static_cast<std::size_t>(hint < kMaxReservedFromHint ? hint : kMaxReservedFromHint));
    Owned iter(PyObject_GetIter(obj));
    if (!iter) return false;
    while (PyObject* item = PyIter_Next(iter.get())) keep.adopt(item);
    // PyIter_Next returns null both at the end and on error, so only a set error tells them apart.
    if (PyErr_Occurred()) return false;
    items = HeldItems(keep, first, keep.size() - first);
    return true;
}

bool check_tuple(PyObject* obj, Py_ssize_t length) noexcept {
    if (!PyTuple_Check(obj)) return raise_not_instance(obj, "tuple");
    if (PyTuple_GET_SIZE(obj) != length)
        return raise(PyExc_ValueError, Reason::TupleLength, {length, PyTuple_GET_SIZE(obj)});
    return true;
}

bool From<std::vector<std::uint8_t>>::convert(PyObject* obj, std::vector<std::uint8_t>& out, Keep& keep) {
    // Bytes and bytearray are copied whole, with no per-item range check.
    if (PyBytes_Check(obj)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
        out.assign(data, data + PyBytes_GET_SIZE(obj));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
        out.assign(data, data + PyByteArray_GET_SIZE(obj));
        return true;
    }
    HeldItems items;
    if (!hold_sequence_items(obj, keep, items)) return false;
    // Each slot is then written by u8_of. If an item fails, out keeps the bytes already written
    // and zeros after them.
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!u8_of(items[i], out[i])) return false;
    }
    return true;
}

PyObject* text_to_python(std::string_view text) noexcept {
    // Strict decoding raises UnicodeDecodeError on invalid UTF-8, and null_result() is returned in
    // that case.
    PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    return obj ? obj : null_result();
}

}  // namespace ombrix::py
