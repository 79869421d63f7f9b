// Vector arguments and results of the vector services (similarity, embeddings).
//
// A core parameter `std::span<const float>` takes one vector, `const vec::RowsView&` a list of vectors. A
// vector is read element by element as a 64-bit float rounded to a 32-bit float: exact float and int
// objects are read directly, any other number through its own conversion. Objects exposing a float16,
// float32, float64 or integer buffer (numpy arrays, array.array, memoryview) are read without per-element
// conversion; the values are the same either way. A str is never taken as a vector.
//
// A list of vectors that a C-contiguous two-dimensional float32 buffer provides is read in place (the buffer
// held, so it cannot be resized or freed) by calls that keep the GIL, so no Python code can write to it while
// it is read; a call that releases the GIL (`without_gil`) reads every list into a copy of its own.
//
// Results: a vec::Grid or vec::Rows is a list of rows, each a list of floats; a vec::Scored an
// (index, score) tuple. Everything here needs the GIL.
#pragma once

#include <span>
#include <vector>

#include "binding/functions.hpp"
#include "services/vector_math.hpp"

namespace ombrix::py {

// Appends the elements of one vector argument; false with the exception set.
bool append_vector(PyObject* obj, std::vector<float>& out, Keep& keep);
// Reads the rows of a list-of-vectors argument into `out`, always as a copy.
bool read_rows(PyObject* obj, vec::Rows& out, Keep& keep);

// A list of vectors read in place where a float32 matrix buffer allows it, else copied.
class VectorList {
public:
    VectorList() = default;
    VectorList(VectorList&& other) noexcept;
    VectorList& operator=(VectorList&&) = delete;
    ~VectorList();

    bool read(PyObject* obj, Keep& keep);
    vec::RowsView view() const noexcept { return held_ ? borrowed_ : rows_.view(); }

private:
    vec::Rows rows_;
    Py_buffer buffer_{};
    bool held_ = false;
    vec::RowsView borrowed_;
};

template <bool Detached>
struct Converter<std::span<const float>, Detached> {
    using Storage = std::vector<float>;
    static bool convert(PyObject* obj, Storage& out, Keep& keep) { return append_vector(obj, out, keep); }
    template <class A>
    static std::span<const float> pass(Storage& value) {
        return value;
    }
};

template <class A, bool Detached>
    requires std::is_same_v<std::remove_cvref_t<A>, vec::RowsView>
struct ConverterFor<A, Detached> {
    struct type {
        using Storage = std::conditional_t<Detached, vec::Rows, VectorList>;
        static bool convert(PyObject* obj, Storage& out, Keep& keep) {
            if constexpr (Detached) {
                return read_rows(obj, out, keep);
            } else {
                return out.read(obj, keep);
            }
        }
        template <class>
        static vec::RowsView pass(Storage& value) {
            return value.view();
        }
    };
};

PyObject* floats_to_python(std::span<const float> values);

template <>
struct ToPython<vec::Grid> {
    static PyObject* convert(const vec::Grid& grid);
};
template <>
struct ToPython<vec::Rows> {
    static PyObject* convert(const vec::Rows& rows);
};
template <>
struct ToPython<vec::Scored> {
    static PyObject* convert(const vec::Scored& s) { return to_python(std::pair<std::uint64_t, float>{s.index, s.score}); }
};

}  // namespace ombrix::py
