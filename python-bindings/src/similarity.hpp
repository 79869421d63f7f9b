// Vector arguments and results of the vector units (similarity, embeddings) at the Python boundary.
//
// A vector is read element by element as a 64-bit float rounded to a 32-bit float: exact float and int
// objects are read directly, any other number through its own conversion. Objects exposing a float32,
// float64 or integer buffer (numpy arrays, array.array, memoryview) are read without per-element
// conversion; the values are the same either way. A str is never taken as a vector.
#pragma once

#include <span>
#include <vector>

#include "binding.hpp"
#include "vector_math.hpp"

namespace ombrix::similarity {

struct VectorArg {
    std::vector<float> values;
    std::span<const float> span() const noexcept { return values; }
};

// A list of vectors, copied into one buffer: for work that runs with the GIL released.
struct VectorListCopy {
    vec::Rows rows;
    vec::RowsView view() const noexcept { return rows.view(); }
};

// A list of vectors that a C-contiguous two-dimensional float32 buffer provides in place for the call
// (held, so it cannot be resized or freed); anything else is copied. Only for calls that keep the GIL, so
// no Python code can write to the buffer while it is read.
class VectorList {
public:
    VectorList() = default;
    VectorList(VectorList&& other) noexcept;
    VectorList& operator=(VectorList&&) = delete;
    ~VectorList();

    vec::RowsView view() const noexcept { return held_ ? borrowed_ : rows_.view(); }

    static VectorList read(PyObject* obj);

private:
    vec::Rows rows_;
    Py_buffer buffer_{};
    bool held_ = false;
    vec::RowsView borrowed_;
};

// Reads the rows of `obj` into `out` (no in-place reading).
void read_rows(PyObject* obj, vec::Rows& out);

py::Owned floats_to_py(std::span<const float> values);
py::Owned grid_to_py(const vec::Grid& grid);

}  // namespace ombrix::similarity

template <>
struct ombrix::legacy_py::From<ombrix::similarity::VectorArg> {
    static ombrix::similarity::VectorArg convert(PyObject* obj);
};
template <>
struct ombrix::legacy_py::From<ombrix::similarity::VectorListCopy> {
    static ombrix::similarity::VectorListCopy convert(PyObject* obj) {
        ombrix::similarity::VectorListCopy out;
        ombrix::similarity::read_rows(obj, out.rows);
        return out;
    }
};
template <>
struct ombrix::legacy_py::From<ombrix::similarity::VectorList> {
    static ombrix::similarity::VectorList convert(PyObject* obj) { return ombrix::similarity::VectorList::read(obj); }
};
