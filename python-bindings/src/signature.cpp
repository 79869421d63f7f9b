// Tool-call signatures: a call's name and its arguments, rendered to a canonical text (pairs sorted by
// key, values in a fixed notation), reduced to the low 64 bits of XXH3-128 as 16 hex digits.
//
// The core knows only rendered pieces; walking the Python argument values happens in the section at the
// end, which runs Python code (repr, __index__, __float__) and so must hold the GIL.

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <cstring>
#include <tuple>
#include <vector>

#include "binding/conversion.hpp"
#include "signature.hpp"

namespace ombrix::signature {

// ---- Value notation ---------------------------------------------------------------------------------

// A string value in double quotes; only the double quote is escaped (backslashes stay as they are).
void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t from = 0;
    for (std::size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', from)) {
        out.append(s, from, q - from);
        out.append("\\\"");
        from = q + 1;
    }
    out.append(s, from);
    out.push_back('"');
}

void append_integer(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Six decimals, correctly rounded from the exact binary value with ties to even, as Python's
// format(x, ".6f") gives; NaN and the infinities in Python's spelling.
void append_fixed6(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    char buf[320];  // 309 integer digits at most, a sign, a point and six decimals
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
}

// ---- Canonical text and hash ------------------------------------------------------------------------

// Collects key/value pairs and writes the signature input text. Values are rendered straight into the
// builder's text buffer; pairs refer to them by offset. The first 16 pairs need no heap allocation.
class CanonicalBuilder {
public:
    explicit CanonicalBuilder(std::string_view tool_name) {
        values_.reserve(128);
        tool_name_ = tool_name;
    }

    // Value rendering appends here; call add() after each value.
    std::string& values() noexcept { return values_; }
    std::size_t mark() const noexcept { return values_.size(); }

    // key must stay valid until finish(); the value is values()[value_begin, end).
    void add(std::string_view key, std::size_t value_begin) {
        const Pair p{key, value_begin, values_.size() - value_begin};
        if (count_ < inline_.size()) {
            inline_[count_] = p;
        } else {
            if (count_ == inline_.size()) spill_.assign(inline_.begin(), inline_.end());
            spill_.push_back(p);
        }
        ++count_;
    }

    // "name:k1=v1,k2=v2" with keys in byte order, written after the rendered values in the same buffer
    // (reserved first, so appending from the buffer to itself never reallocates). Valid until the next
    // change to the builder.
    std::string_view finish() {
        Pair* first = count_ <= inline_.size() ? inline_.data() : spill_.data();
        Pair* last = first + count_;
        std::sort(first, last, [](const Pair& a, const Pair& b) { return a.key < b.key; });
        std::size_t size = tool_name_.size() + 1;
        for (Pair* p = first; p != last; ++p) size += p->key.size() + 2 + p->value_size;
        const std::size_t start = values_.size();
        values_.reserve(start + size);
        values_.append(tool_name_);
        values_.push_back(':');
        for (Pair* p = first; p != last; ++p) {
            if (p != first) values_.push_back(',');
            values_.append(p->key);
            values_.push_back('=');
            values_.append(values_.data() + p->value_begin, p->value_size);
        }
        return std::string_view(values_).substr(start);
    }

private:
    struct Pair {
        std::string_view key;
        std::size_t value_begin = 0, value_size = 0;
    };
    std::string_view tool_name_;
    std::string values_;
    std::array<Pair, 16> inline_;
    std::vector<Pair> spill_;
    std::size_t count_ = 0;
};

// Low half of XXH3-128 (seed 0, default secret) as 16 lowercase hex digits.
void hash_text(std::string_view text, char (&hex)[16]) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t h = XXH3_128bits(text.data(), text.size()).low64;
    for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = kHex[h & 15];
}

// ---- Similarity -------------------------------------------------------------------------------------

namespace {
inline std::size_t utf8_length(unsigned char lead) noexcept {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
}  // namespace

// Fraction of character positions that agree, over the byte length; 0 for different byte lengths.
double similarity(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return 0.0;
    if (a == b) return 1.0;
    std::size_t i = 0, j = 0, equal = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t la = std::min(utf8_length(static_cast<unsigned char>(a[i])), a.size() - i);
        const std::size_t lb = std::min(utf8_length(static_cast<unsigned char>(b[j])), b.size() - j);
        if (la == lb && a.compare(i, la, b, j, lb) == 0) ++equal;
        i += la;
        j += lb;
    }
    return static_cast<double>(equal) / static_cast<double>(a.size());
}

}  // namespace ombrix::signature

// ---- The walk over a call's arguments ---------------------------------------------------------------
//
// Rendering runs arbitrary Python code (repr(), __index__, __float__) that may change the arguments dict
// while it is walked, so every key is held by a strong reference until the text is written. Failures
// unwind as py::PythonError with the Python exception set, inside the binding's fault barrier.

namespace py = ombrix::py;

namespace {

std::string_view text_of(PyObject* v) {
    std::string_view text;
    if (!py::text_view(v, text)) throw py::PythonError{};
    return text;
}

bool is_numpy_bool(PyObject* v) {
    const char* name = Py_TYPE(v)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// Appends the canonical notation of one argument value. Throws PythonError for a failing repr() or a
// str that cannot be encoded.
void render_value(PyObject* v, std::string& out) {
    using namespace ombrix::signature;
    if (PyUnicode_Check(v)) {
        append_quoted(out, text_of(v));
        return;
    }
    if (PyBool_Check(v) || is_numpy_bool(v)) {
        py::Keep keep;
        bool truth = false;
        if (!py::From<bool>::convert(v, truth, keep)) throw py::PythonError{};
        out.append(truth ? "true" : "false");
        return;
    }
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    const bool has_index = PyLong_Check(v) || (nb && nb->nb_index);
    if (has_index) {
        // Out of the signed 64-bit range, or a failing __index__: not an error, the next notation is tried.
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0 && !(i == -1 && PyErr_Occurred())) {
            append_integer(out, i);
            return;
        }
        PyErr_Clear();
    }
    if (PyFloat_Check(v) || has_index || (nb && nb->nb_float)) {
        const double d = PyFloat_AsDouble(v);
        if (!(d == -1.0 && PyErr_Occurred())) {
            append_fixed6(out, d);
            return;
        }
        PyErr_Clear();
    }
    if (v == Py_None) {
        out.append("null");
        return;
    }
    py::Owned repr(PyObject_Repr(v));
    if (!repr) throw py::PythonError{};
    out.append(text_of(repr.get()));
}

// Strong references to the keys of one call; the first 16 need no heap allocation.
class HeldKeys {
public:
    HeldKeys() = default;
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    ~HeldKeys() {
        for (std::size_t i = 0; i < count_ && i < inline_.size(); ++i) Py_DECREF(inline_[i]);
        for (PyObject* k : spill_) Py_DECREF(k);
    }
    void hold(PyObject* key) {
        Py_INCREF(key);
        if (count_ < inline_.size()) {
            inline_[count_] = key;
        } else {
            spill_.push_back(key);
        }
        ++count_;
    }

private:
    std::array<PyObject*, 16> inline_{};
    std::vector<PyObject*> spill_;
    std::size_t count_ = 0;
};

}  // namespace

namespace ombrix::signature {

py::Owned signature_of(std::string_view tool_name, py::BorrowedDict arguments_dict) {
    PyObject* arguments = arguments_dict.ptr;
    CanonicalBuilder builder(tool_name);
    HeldKeys keys;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    const Py_ssize_t size = PyDict_GET_SIZE(arguments);
    while (PyDict_Next(arguments, &pos, &key, &value)) {
        keys.hold(key);
        const std::string_view k = text_of(key);
        py::Owned held_value(Py_NewRef(value));
        const std::size_t mark = builder.mark();
        render_value(value, builder.values());
        builder.add(k, mark);
        // A repr() that edits the dict would otherwise leave pairs out or meet them twice.
        if (PyDict_GET_SIZE(arguments) != size) {
            py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::PythonError{};
        }
    }
    char hex[16];
    hash_text(builder.finish(), hex);
    return py::Owned(py::text_to_python(std::string_view(hex, sizeof hex)));
}

std::vector<py::Owned> batch_signatures(
    const std::vector<std::tuple<std::string_view, py::BorrowedDict>>& tool_calls) {
    std::vector<py::Owned> out;
    out.reserve(tool_calls.size());
    for (const auto& [name, arguments] : tool_calls) out.push_back(signature_of(name, arguments));
    return out;
}

}  // namespace ombrix::signature
