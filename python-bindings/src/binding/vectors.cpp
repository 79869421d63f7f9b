// Reading vector arguments and writing vector results.
#include "binding/vectors.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ombrix::py {

namespace {

// Rejects a str, so its characters are never read as vector elements; the result of raise() is
// handed back as the caller's failure value.
bool str_as_list() { return raise(PyExc_TypeError, Reason::StrAsList); }

// Any number other than an exact float or int, through its own conversion; the item is held while
// that conversion runs Python code that might drop it from its list.
bool slow_number(PyObject* item, float& out, Keep& keep) {
    // The new reference keeps the item alive even if its conversion removes it from the list and
    // the list drops its own reference.
    Owned hold(Py_NewRef(item));
    return From<float>::convert(item, out, keep);
}

// Appends the items of a list or tuple. The first loop reads exact floats and ints straight from the
// items; once another kind of number turns up, its conversion may change the sequence, so the rest is
// read with the length checked at every step.
bool append_items(PyObject* seq, std::vector<float>& out, Keep& keep) {
    // The items array is read directly only while no Python code can run, and exact floats and
    // ints run none.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const std::size_t base = out.size();
    // The slots are sized up front so that the fast loop writes by index; base keeps any values
    // already in out, such as earlier rows.
    out.resize(base + static_cast<std::size_t>(n));
    float* dst = out.data() + base;
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
        PyObject* item = items[i];
        if (PyFloat_CheckExact(item)) {
            dst[i] = static_cast<float>(PyFloat_AS_DOUBLE(item));
        } else if (PyLong_CheckExact(item)) {
            const double v = PyLong_AsDouble(item);
            // An int beyond the range of a double fails here, and its Python exception is left set
            // for the caller.
            if (v == -1.0 && PyErr_Occurred()) return false;
            dst[i] = static_cast<float>(v);
        } else {
            break;
        }
    }
    if (i == n) return true;
    // Trims to the values written so far, so the second loop can append. For [1.0, x, 3.0] where x
    // is some other kind of number, i stops at 1, out ends at base + 1, and reading resumes at x.
    out.resize(base + static_cast<std::size_t>(i));
    // The length is re-read at every step, because a conversion may grow or shrink the list.
    for (; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
        if (PyFloat_CheckExact(item)) {
            out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
        } else if (!slow_number(item, out.emplace_back(), keep)) {
            return false;
        }
    }
    return true;
}

// Element formats read from buffers: native-order floats and integers.
enum class Element { Unsupported, F16, F32, F64, I8, U8, I16, U16, I32, U32, I64, U64 };

// With no format the buffer is read as unsigned bytes. One prefix is skipped: '@', '=', or '<' on
// a little-endian machine. The code must then be a single letter, so "2f" and ">f" are
// Unsupported.
Element element_of(const Py_buffer& b) {
    const char* f = b.format ? b.format : "B";
    if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
    if (f[0] == '\0' || f[1] != '\0') return Element::Unsupported;
    // The size comes from itemsize, not from the letter, so an 'l' with itemsize 8 becomes I64; a
    // float code counts only at its exact size.
    const bool is_signed = std::strchr("bhilq", f[0]) != nullptr;
    if (f[0] == 'e' && b.itemsize == 2) return Element::F16;
    if (f[0] == 'f' && b.itemsize == 4) return Element::F32;
    if (f[0] == 'd' && b.itemsize == 8) return Element::F64;
    if (!is_signed && !std::strchr("BHILQ", f[0])) return Element::Unsupported;
    switch (b.itemsize) {
        case 1: return is_signed ? Element::I8 : Element::U8;
        case 2: return is_signed ? Element::I16 : Element::U16;
        case 4: return is_signed ? Element::I32 : Element::U32;
        case 8: return is_signed ? Element::I64 : Element::U64;
        default: return Element::Unsupported;
    }
}

// IEEE half precision, widened exactly.
struct Half {
    std::uint16_t bits;
    explicit operator float() const {
        // Takes 5 exponent bits and 10 mantissa bits. For 0x3C00, exponent 15 and mantissa 0 give
        // 1024 * 2^(15 - 25) = 1.0; an exponent of 0 is subnormal, scaled by 2^-24.
        const int exponent = (bits >> 10) & 0x1f;
        const int mantissa = bits & 0x3ff;
        float v;
        if (exponent == 0)
            v = std::ldexp(static_cast<float>(mantissa), -24);
        else if (exponent == 31)
            v = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        else
            v = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
        // The sign is applied last, so 0x8000 widens to -0.0.
        return (bits & 0x8000) ? -v : v;
    }
};

// memcpy reads each element whatever its alignment, and the signed stride lets views with negative
// strides work too.
template <class T>
void copy_strided(const char* src, std::size_t n, Py_ssize_t stride, float* dst) {
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, src + static_cast<Py_ssize_t>(i) * stride, sizeof v);
        // Integers go through a double, as an int object would.
        if constexpr (std::is_same_v<T, float>)
            dst[i] = v;
        else if constexpr (std::is_same_v<T, Half>)
            dst[i] = static_cast<float>(v);
        else
            dst[i] = static_cast<float>(static_cast<double>(v));
    }
}

// Unsupported writes nothing; both callers reach this only after BufferView reported a supported
// element.
void copy_elements(Element e, const char* src, std::size_t n, Py_ssize_t stride, float* dst) {
    switch (e) {
        case Element::F16: return copy_strided<Half>(src, n, stride, dst);
        case Element::F32: return copy_strided<float>(src, n, stride, dst);
        case Element::F64: return copy_strided<double>(src, n, stride, dst);
        case Element::I8: return copy_strided<std::int8_t>(src, n, stride, dst);
        case Element::U8: return copy_strided<std::uint8_t>(src, n, stride, dst);
        case Element::I16: return copy_strided<std::int16_t>(src, n, stride, dst);
        case Element::U16: return copy_strided<std::uint16_t>(src, n, stride, dst);
        case Element::I32: return copy_strided<std::int32_t>(src, n, stride, dst);
        case Element::U32: return copy_strided<std::uint32_t>(src, n, stride, dst);
        case Element::I64: return copy_strided<std::int64_t>(src, n, stride, dst);
        case Element::U64: return copy_strided<std::uint64_t>(src, n, stride, dst);
        case Element::Unsupported: return;
    }
}

// A buffer view of a numeric element type, released when it goes out of scope.
class BufferView {
public:
    // Takes the buffer of `obj` if it has one of `ndim` dimensions and a supported element format.
    BufferView(PyObject* obj, int ndim) {
        if (!PyObject_CheckBuffer(obj)) return;
        // PyBUF_RECORDS_RO asks for the strides and format without write access; a failure is
        // cleared so the caller can fall back to the other readers.
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        // With the wrong number of dimensions the buffer is still held and released later, but the
        // view tests false.
        if (view_.ndim == ndim) element_ = element_of(view_);
    }
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // Tests only the element type; a held buffer of the wrong shape still tests false.
    explicit operator bool() const { return element_ != Element::Unsupported; }
    const Py_buffer& view() const { return view_; }
    Element element() const { return element_; }
    // Unchecked; callers test the view first, which ensures ndim matches.
    std::size_t extent(int dim) const { return static_cast<std::size_t>(view_.shape[dim]); }
    // Hands the held buffer over to the caller.
    Py_buffer release() {
        // Once the view is handed over, the destructor no longer releases it, and the new owner
        // must call PyBuffer_Release.
        held_ = false;
        return view_;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    Element element_ = Element::Unsupported;
};

// A two-dimensional numeric buffer with at least one column, copied row by row.
bool copy_matrix_buffer(PyObject* obj, vec::Rows& out) {
    BufferView buffer(obj, 2);
    // A buffer with zero columns is refused here, so read_rows falls through to the generic
    // sequence path.
    if (!buffer || buffer.extent(1) == 0) return false;
    const std::size_t rows = buffer.extent(0), cols = buffer.extent(1);
    const Py_buffer& v = buffer.view();
    out.data.resize(rows * cols);
    out.offsets.resize(rows + 1);
    for (std::size_t r = 0; r < rows; ++r) {
        // Each row begins at r * cols; a 3 by 4 buffer gives offsets 0, 4, 8 and a final 12.
        out.offsets[r] = r * cols;
        // The row start follows strides[0] and the element step follows strides[1], so transposed
        // or sliced arrays are copied correctly.
        copy_elements(buffer.element(), static_cast<const char*>(v.buf) + static_cast<Py_ssize_t>(r) * v.strides[0],
                      cols, v.strides[1], out.data.data() + r * cols);
    }
    out.offsets[rows] = rows * cols;
    return true;
}

}  // namespace

// Tries, in order: a str is refused, then list or tuple, then a one-dimensional numeric buffer,
// then any sequence.
bool append_vector(PyObject* obj, std::vector<float>& out, Keep& keep) {
    if (PyUnicode_Check(obj)) return str_as_list();
    if (PyList_Check(obj) || PyTuple_Check(obj)) return append_items(obj, out, keep);
    // A buffer of another shape or format tests false and falls through to the generic sequence
    // path.
    if (BufferView buffer(obj, 1); buffer) {
        const std::size_t base = out.size(), n = buffer.extent(0);
        out.resize(base + n);
        copy_elements(buffer.element(), static_cast<const char*>(buffer.view().buf), n, buffer.view().strides[0],
                      out.data() + base);
        return true;
    }
    HeldItems items;
    // The items are held for the whole loop, so their conversions cannot free them.
    if (!hold_sequence_items(obj, keep, items)) return false;
    out.reserve(out.size() + items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!From<float>::convert(items[i], out.emplace_back(), keep)) return false;
    }
    return true;
}

bool read_rows(PyObject* obj, vec::Rows& out, Keep& keep) {
    if (PyUnicode_Check(obj)) return str_as_list();
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        // Room for every row that is itself a list or tuple, so the buffer is sized once.
        std::size_t total = 0;
        // Only list and tuple rows are counted; other rows grow the storage as they are read.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* row = PySequence_Fast_GET_ITEM(obj, i);
            if (PyList_Check(row) || PyTuple_Check(row)) total += static_cast<std::size_t>(Py_SIZE(row));
        }
        out.data.reserve(total);
        out.offsets.reserve(static_cast<std::size_t>(n) + 1);
        // Rows are held while read: converting an element may run code that changes the outer list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            Owned row(Py_NewRef(PySequence_Fast_GET_ITEM(obj, i)));
            if (!append_vector(row.get(), out.data, keep)) return false;
            out.offsets.push_back(out.data.size());
        }
        return true;
    }
    // A two-dimensional numeric buffer is copied next, and anything else is read as a sequence of
    // vectors.
    if (copy_matrix_buffer(obj, out)) return true;
    HeldItems items;
    if (!hold_sequence_items(obj, keep, items)) return false;
    out.offsets.reserve(items.size() + 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!append_vector(items[i], out.data, keep)) return false;
        out.offsets.push_back(out.data.size());
    }
    return true;
}

VectorList::VectorList(VectorList&& other) noexcept
    : rows_(std::move(other.rows_)), buffer_(other.buffer_), held_(other.held_), borrowed_(other.borrowed_) {
    // Clearing held_ on the source means only one of the two objects releases the buffer.
    other.held_ = false;
}

VectorList::~VectorList() {
    if (held_) PyBuffer_Release(&buffer_);
}

bool VectorList::read(PyObject* obj, Keep& keep) {
    // The zero-copy path is open only to two-dimensional, C-contiguous float32 buffers with at
    // least one column; all other inputs are copied by read_rows.
    if (!PyList_Check(obj) && !PyTuple_Check(obj) && !PyUnicode_Check(obj)) {
        BufferView buffer(obj, 2);
        if (buffer && buffer.element() == Element::F32 && buffer.extent(1) > 0 &&
            PyBuffer_IsContiguous(&buffer.view(), 'C')) {
            // borrowed_ points into the buffer's memory and stays valid only while the buffer is
            // held.
            borrowed_ = {static_cast<const float*>(buffer.view().buf), nullptr, buffer.extent(0), buffer.extent(1)};
            // Ownership moves from the BufferView to this object, whose destructor releases the
            // buffer.
            buffer_ = buffer.release();
            held_ = true;
            return true;
        }
    }
    return read_rows(obj, rows_, keep);
}

PyObject* floats_to_python(std::span<const float> values) {
    // The float values are widened to double exactly, and each list slot is filled before the list
    // is returned.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (!list) return null_result();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (!item) {
            // Slots still unfilled are null, so dropping the partly built list frees only the
            // floats already made.
            Py_DECREF(list);
            return null_result();
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

namespace {

// A list of n rows, row(i) giving each as floats.
template <class Row>
PyObject* rows_to_python(std::size_t n, Row&& row) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return null_result();
    for (std::size_t r = 0; r < n; ++r) {
        PyObject* item = floats_to_python(row(r));
        if (!item) {
            Py_DECREF(list);
            // floats_to_python already reported its failure, so only the outer list is dropped
            // here.
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), item);
    }
    return list;
}

}  // namespace

PyObject* ToPython<vec::Grid>::convert(const vec::Grid& grid) {
    // The data is stored row-major; with cols = 3, row 2 starts at element 6.
    return rows_to_python(grid.rows, [&](std::size_t r) {
        return std::span<const float>(grid.data.data() + r * grid.cols, grid.cols);
    });
}

PyObject* ToPython<vec::Rows>::convert(const vec::Rows& rows) {
    // Each row's span comes from the offsets, so rows of different lengths are returned as they
    // are.
    const vec::RowsView view = rows.view();
    return rows_to_python(view.size(), [&](std::size_t r) { return view.row(r); });
}

}  // namespace ombrix::py
