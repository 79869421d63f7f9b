// Cosine similarity over embeddings: pairs, a query against a corpus, query-by-corpus matrices, batch
// normalisation, top-k search, and the labelled in-memory embedding index.
//
// Thread-safety: the free functions are pure; batch work is spread over the process pool, each piece
// writing only its own output slots. An EmbeddingIndex is guarded by the instance access rule and holds
// no lock of its own.
#include "similarity.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/huge_pages.hpp"
#include "platform/pool.hpp"
#include "platform/result.hpp"
#include "vector_math.hpp"

namespace ombrix::similarity {

using vec::Grid;
using vec::Rows;
using vec::RowsView;
using vec::Scored;

namespace msg {
// Templates for the value errors below; vec::fill replaces each {} in order with the numbers
// listed at the call. For example, kPairLength with {3, 2} reads "Vectors must have same length: 3
// vs 2".
constexpr std::string_view kPairLength = "Vectors must have same length: {} vs {}";
constexpr std::string_view kCorpusDims = "Dimension mismatch: query has {} dims, corpus[{}] has {} dims";
constexpr std::string_view kMatrixQueryDims = "Query dimension mismatch: queries[0] has {} dims, queries[{}] has {}";
constexpr std::string_view kMatrixCorpusDims = "Dimension mismatch: query has {} dims, corpus[{}] has {}";
constexpr std::string_view kLabelCount = "vectors length ({}) must match labels length ({})";
constexpr std::string_view kZeroDim = "Vectors must have non-zero dimension";
constexpr std::string_view kBuildDims = "Dimension mismatch: vectors[0] has {} dims, vectors[{}] has {} dims";
constexpr std::string_view kAddDims = "Dimension mismatch: index has {} dims, vectors[{}] has {} dims";
constexpr std::string_view kQueryDims = "Dimension mismatch: index has {} dims, query has {} dims";
}  // namespace msg

// Batches of more than this many vectors go to the pool.
constexpr std::size_t kPoolThreshold = 100;

namespace {

// Runs body(begin, end) over the rows [0, count). Up to kPoolThreshold rows run as one range on
// the calling thread. More rows are split by pool::parallel_for into pieces sized from the row
// width, so the body must touch only the outputs of its own range.
template <class Body>
void over_rows(std::size_t count, std::size_t width, Body&& body) {
    if (count <= kPoolThreshold)
        body(std::size_t{0}, count);
    else
        pool::parallel_for(count, vec::rows_per_piece(width), body);
}

// first_not_of_length gives the index of the first row whose length differs from the query's, or
// size() when every row matches. For a 3-dim query and corpus rows of lengths 3, 3, 4, bad is 2
// and the message names corpus[2] with 4 dims.
Status check_corpus(std::span<const float> query, const RowsView& corpus) {
    const std::size_t bad = corpus.first_not_of_length(query.size());
    if (bad == corpus.size()) return {};
    return value_error(vec::fill(msg::kCorpusDims, {query.size(), bad, corpus.length(bad)}));
}

// Scales each of `count` rows of width d in place, on the pool.
void scale_rows(float* rows, std::size_t count, std::size_t d, void (*scale)(std::span<float>)) {
    // Rows do not overlap, so each piece scales its own rows without sharing anything with other
    // pieces.
    pool::parallel_for(count, vec::rows_per_piece(d), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) scale({rows + i * d, d});
    });
}

// One norm per row, written to out[i]. The raw matrix path divides every dot product by these
// values, so each norm is computed once rather than once per pair.
void norms_of(const float* rows, std::size_t count, std::size_t d, float* out) {
    pool::parallel_for(count, vec::rows_per_piece(d), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = vec::clamped_norm({rows + i * d, d});
    });
}

// Scales a copy, so the caller's span is never changed.
std::vector<float> unit_copy(std::span<const float> v) {
    std::vector<float> out(v.begin(), v.end());
    vec::unit_scale(out);
    return out;
}

}  // namespace

// The length check comes before the empty case. Two empty vectors give 0 without reaching the
// kernel, while one empty and one non-empty vector is a length error.
Result<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return value_error(vec::fill(msg::kPairLength, {a.size(), b.size()}));
    if (a.empty()) return 0.0f;
    return vec::cosine(a, b);
}

// An empty corpus returns an empty result before the dimension check, so any query length is
// accepted against it.
Result<std::vector<float>> batch_cosine(std::span<const float> query, const RowsView& corpus) {
    if (corpus.empty()) return std::vector<float>{};
    if (Status s = check_corpus(query, corpus); !s) return s.error();
    // The query norm is computed once and reused for every row.
    const float query_norm = vec::clamped_norm(query);
    // After check_corpus, every row has the query's length, so the corpus can be read as
    // fixed-width rows.
    const RowsView rows = corpus.uniform(query.size());
    std::vector<float> out(rows.size());
    over_rows(rows.size(), query.size(), [&](std::size_t begin, std::size_t end) {
        // Each piece looks up the kernel table for itself before scoring its rows.
        const vec::Kernels& k = vec::kernels();
        for (std::size_t i = begin; i < end; ++i) {
            float dot, square;
            // One pass yields both the dot product with the query and the row's squared norm. The
            // row norm is then clamped the same way the query norm was.
            k.dot_and_square(rows.row(i).data(), query.data(), query.size(), &dot, &square);
            out[i] = dot / (vec::clamp_norm(std::sqrt(square)) * query_norm);
        }
    });
    return out;
}

// Only the query is unit-scaled; corpus rows are used as given. The result equals cosine only when
// they are already unit length.
Result<std::vector<float>> batch_normalized_dot(std::span<const float> query, const RowsView& corpus) {
    if (corpus.empty()) return std::vector<float>{};
    if (Status s = check_corpus(query, corpus); !s) return s.error();
    const std::vector<float> unit = unit_copy(query);
    const RowsView rows = corpus.uniform(query.size());
    std::vector<float> out(rows.size());
    over_rows(rows.size(), query.size(), [&](std::size_t begin, std::size_t end) {
        // The rows of one piece are contiguous, so one dot_rows call scores the whole range into
        // out[begin, end).
        vec::dot_rows(unit, rows.row(begin).data(), rows.width, end - begin, out.data() + begin);
    });
    return out;
}

// When either side is empty, the result is an empty grid and no dimensions are checked. Otherwise,
// queries[0] sets the dimension d that every query and every corpus row must have.
Result<Grid> similarity_matrix(const RowsView& queries, const RowsView& corpus, bool normalize) {
    if (queries.empty() || corpus.empty()) return Grid{};
    const std::size_t d = queries.length(0);
    if (std::size_t bad = queries.first_not_of_length(d); bad < queries.size())
        return value_error(vec::fill(msg::kMatrixQueryDims, {d, bad, queries.length(bad)}));
    if (std::size_t bad = corpus.first_not_of_length(d); bad < corpus.size())
        return value_error(vec::fill(msg::kMatrixCorpusDims, {d, bad, corpus.length(bad)}));

    const std::size_t nq = queries.size(), nc = corpus.size();
    const RowsView q_rows = queries.uniform(d);
    // Normalised: both sides guarded-unit-scaled once, then plain dot products. Raw: dot products
    // divided by the two clamped norms, each norm computed once.
    std::vector<float> q_scaled, c_scaled, q_norm, c_norm;
    // These base pointers point at the caller's data. In the normalised case they are moved to the
    // scaled copies, so the inputs are left untouched.
    const float* q_base = q_rows.data;
    const float* c_base = corpus.uniform(d).data;
    // Corpus and query copies are scaled separately on the pool, each row on its own.
    if (normalize) {
        q_scaled.assign(q_base, q_base + nq * d);
        c_scaled.assign(c_base, c_base + nc * d);
        scale_rows(c_scaled.data(), nc, d, vec::guarded_unit_scale);
        scale_rows(q_scaled.data(), nq, d, vec::guarded_unit_scale);
        q_base = q_scaled.data();
        c_base = c_scaled.data();
    } else {
        q_norm.resize(nq);
        c_norm.resize(nc);
        norms_of(q_base, nq, d, q_norm.data());
        norms_of(c_base, nc, d, c_norm.data());
    }

    Grid out;
    out.rows = nq;
    out.cols = nc;
    out.data.resize(nq * nc);
    // Tiles of queries x corpus pieces, each computed on its own.
    const std::size_t piece = std::max<std::size_t>(16, 4096 / std::max<std::size_t>(d, 1));
    // Ceiling division: the last corpus piece may be short.
    const std::size_t c_pieces = (nc + piece - 1) / piece;
    constexpr std::size_t kQueryTile = 64;
    const std::size_t q_tiles = (nq + kQueryTile - 1) / kQueryTile;
    // Each work item is one tile, so the pool gets q_tiles * c_pieces items in pieces of 1.
    pool::parallel_for(q_tiles * c_pieces, 1, [&](std::size_t t_begin, std::size_t t_end) {
        for (std::size_t t = t_begin; t < t_end; ++t) {
            // Tile t covers query tile t / c_pieces and corpus piece t % c_pieces. For nq = 100,
            // nc = 50 and d = 384: piece is 16, c_pieces is 4, q_tiles is 2, giving 8 tiles. Tile
            // 5 starts at query 64 with 36 queries and at corpus row 16 with 16 rows.
            const std::size_t i0 = (t / c_pieces) * kQueryTile, ni = std::min(kQueryTile, nq - i0);
            const std::size_t j0 = (t % c_pieces) * piece, nj = std::min(piece, nc - j0);
            // The output is row-major with row stride nc, so the tile starts at row i0, column j0.
            // cross_dots writes ni by nj values with that same stride.
            float* tile = out.data.data() + i0 * nc + j0;
            vec::cross_dots(q_base + i0 * d, ni, c_base + j0 * d, nj, d, tile, nc);
            // In the raw case each entry is divided by its corpus and query norms. Tiles are
            // disjoint, so no two pieces write the same entry.
            if (!normalize)
                for (std::size_t i = 0; i < ni; ++i)
                    for (std::size_t j = 0; j < nj; ++j) tile[i * nc + j] /= c_norm[j0 + j] * q_norm[i0 + i];
        }
    });
    return out;
}

// Works on a copy, so the input is not scaled. The width here only sizes the pool pieces. For an
// empty input the width is 0 and no rows run.
Rows batch_normalize(const RowsView& vectors) {
    Rows out = Rows::copy_of(vectors);
    const std::size_t width = out.size() ? out.data.size() / out.size() : 0;
    over_rows(out.size(), width, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) vec::unit_scale(out.row(i));
    });
    return out;
}

// k == 0 and an empty corpus both return an empty list before any dimension check. Otherwise a
// length mismatch comes back from batch_cosine as its error.
Result<std::vector<Scored>> top_k_similar(std::span<const float> query, const RowsView& corpus, std::uint64_t k) {
    if (k == 0 || corpus.empty()) return std::vector<Scored>{};
    auto sims = batch_cosine(query, corpus);
    if (!sims) return sims.error();
    std::vector<Scored> items(sims->size());
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = {i, (*sims)[i]};
    // k is capped at the number of rows: k = 10 over 3 rows keeps all 3.
    vec::keep_best(items, static_cast<std::size_t>(std::min<std::uint64_t>(k, items.size())));
    return items;
}

// Unlike top_k_similar, k == 0 is not treated separately: the result holder is simply built with
// room for 0.
Result<std::vector<Scored>> top_k_similar_normalized(std::span<const float> query, const RowsView& corpus,
                                                     std::uint64_t k) {
    auto sims = batch_normalized_dot(query, corpus);
    if (!sims) return sims.error();
    vec::BestScores best(static_cast<std::size_t>(std::min<std::uint64_t>(k, sims->size())));
    for (std::size_t i = 0; i < sims->size(); ++i)
        if (best.admits((*sims)[i])) best.offer(i, (*sims)[i]);
    return best.take_sorted();
}

// ---- Embedding index -------------------------------------------------------------------------

// Labelled unit vectors in one row-major buffer, in insertion order. Every query reads the whole buffer,
// so a large one is given huge pages.
struct EmbeddingIndex {
    // Row i occupies [i * dim, (i + 1) * dim) and has already been unit-scaled.
    std::vector<float, platform::HugePageAllocator<float>> rows;
    // labels[i] belongs to row i. size() counts labels, so rows must always hold exactly size() *
    // dim floats.
    std::vector<std::string> labels;
    // Stays 0 until the first non-empty addition.
    std::uint64_t dim = 0;

    std::size_t size() const noexcept { return labels.size(); }

    // Appends unit-scaled copies of vectors already checked to have length `dim`. Capacity grows by
    // whole batches, at most a sixteenth beyond what is held, so a stream of small additions stays
    // amortised without leaving much slack.
    void append(const RowsView& vectors) {
        // Example: 1600 floats held at capacity 1600. Adding 10 rows of dim 4 needs 1640, and 1600
        // + 100 = 1700 is reserved. Adding 100 rows instead needs 2000, which exceeds 1700, so
        // exactly 2000 is reserved.
        const std::size_t needed = rows.size() + vectors.size() * dim;
        if (needed > rows.capacity()) rows.reserve(std::max(needed, rows.capacity() + rows.capacity() / 16));
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            const auto v = vectors.row(i);
            const std::size_t at = rows.size();
            // After the reserve above, this insert never reallocates. The row is scaled in place
            // in the buffer, at the offset it was copied to.
            rows.insert(rows.end(), v.begin(), v.end());
            vec::unit_scale({rows.data() + at, v.size()});
        }
    }

    // One score per row, in insertion order, from a single dot_rows call over the whole buffer.
    std::vector<float> scores(std::span<const float> query) const {
        const std::vector<float> unit = unit_copy(query);
        std::vector<float> out(size());
        vec::dot_rows(unit, rows.data(), dim, size(), out.data());
        return out;
    }

    // Hands each row's score with the unit-scaled query to keep(row, score), in row order. Rows are scored
    // a block at a time into a buffer that stays in L1, so no score per row is written out to memory.
    template <class Keep>
    void each_score(std::span<const float> query, Keep&& keep) const {
        const std::vector<float> unit = unit_copy(query);
        constexpr std::size_t kBlock = 256;
        float block[kBlock];
        // The last block may be short. For 600 rows, blocks start at 0, 256 and 512 and hold 256,
        // 256 and 88 rows.
        for (std::size_t at = 0; at < size(); at += kBlock) {
            const std::size_t count = std::min(kBlock, size() - at);
            vec::dot_rows(unit, rows.data() + at * dim, dim, count, block);
            for (std::size_t j = 0; j < count; ++j) keep(at + j, block[j]);
        }
    }
};

// The label count is checked first. An empty input then gives an index with dim 0 and no labels.
Result<EmbeddingIndex> make_index(const RowsView& vectors, std::vector<std::string> labels) {
    if (vectors.size() != labels.size())
        return value_error(vec::fill(msg::kLabelCount, {vectors.size(), labels.size()}));
    EmbeddingIndex index;
    if (vectors.empty()) return index;
    const std::size_t d = vectors.length(0);
    if (d == 0) return value_error(std::string(msg::kZeroDim));
    if (std::size_t bad = vectors.first_not_of_length(d); bad < vectors.size())
        return value_error(vec::fill(msg::kBuildDims, {d, bad, vectors.length(bad)}));
    index.dim = d;
    // append reads dim, so dim must be set before the rows are copied. Labels are moved in only
    // after every check has passed.
    index.append(vectors);
    index.labels = std::move(labels);
    return index;
}

// A failed addition leaves rows and labels as they were; the dimension of an empty index is taken
// from the first new vector before the rest are checked, and stays set.
Status add(EmbeddingIndex& index, const RowsView& vectors, std::vector<std::string> labels) {
    if (vectors.size() != labels.size())
        return value_error(vec::fill(msg::kLabelCount, {vectors.size(), labels.size()}));
    if (vectors.empty()) return {};
    // Only an empty index takes its dimension from the new vectors. A non-empty index keeps the
    // dim it already has.
    if (index.size() == 0) {
        index.dim = vectors.length(0);
        if (index.dim == 0) return value_error(std::string(msg::kZeroDim));
    }
    if (std::size_t bad = vectors.first_not_of_length(index.dim); bad < vectors.size())
        return value_error(vec::fill(msg::kAddDims, {index.dim, bad, vectors.length(bad)}));
    index.append(vectors);
    // Labels are added after the rows, so labels[i] still matches row i.
    index.labels.insert(index.labels.end(), std::make_move_iterator(labels.begin()),
                        std::make_move_iterator(labels.end()));
    return {};
}

// An empty index returns an empty list for a query of any length. Otherwise, unlike query(), a
// length mismatch is a value error.
Result<std::vector<float>> similarities(const EmbeddingIndex& index, std::span<const float> query) {
    if (index.size() == 0) return std::vector<float>{};
    if (query.size() != index.dim) return value_error(vec::fill(msg::kQueryDims, {index.dim, query.size()}));
    return index.scores(query);
}

// Best matches at or above the threshold, best first; a query of another length finds nothing.
std::vector<std::pair<std::string_view, float>> query(const EmbeddingIndex& index, std::span<const float> query,
                                                      std::uint64_t k, float threshold) {
    // The returned views point into index.labels and stay valid only while those labels are
    // unchanged.
    std::vector<std::pair<std::string_view, float>> out;
    if (index.size() == 0 || query.size() != index.dim || k == 0) return out;
    // A bounded heap selects the same best entries as selecting among all kept rows, in one pass.
    vec::BestScores best(static_cast<std::size_t>(std::min<std::uint64_t>(k, index.size())));
    // The heap's test first: the threshold test alone passes about half the rows at random, a branch no
    // predictor learns.
    index.each_score(query, [&](std::size_t i, float score) {
        if (best.admits(score) && score >= threshold) best.offer(i, score);
    });
    // Indices come back best first and are then mapped to their labels.
    const std::vector<Scored> kept = best.take_sorted();
    out.reserve(kept.size());
    for (const Scored& s : kept) out.emplace_back(index.labels[s.index], s.score);
    return out;
}

}  // namespace ombrix::similarity

// ---------------------------------------------------------------------------------------------------
// Conversion of vector arguments and results

namespace ombrix::similarity {
namespace {

// Used where the Python exception has already been set by the failing call.
[[noreturn]] void fail() { throw py::PythonError{}; }

// Any number other than an exact float or int, through its own conversion; the item is held while
// that conversion runs Python code that might drop it from its list.
float slow_number(PyObject* item) {
    // The extra reference keeps the item alive even if its __float__ or __index__ removes it from
    // the sequence.
    py::Owned hold(Py_NewRef(item));
    return static_cast<float>(py::to_f64(item));
}

// Appends the items of a list or tuple. The first loop reads exact floats and ints straight from the
// items; once another kind of number turns up, its conversion may change the sequence, so the rest is
// read with the length checked at every step.
void append_items(PyObject* seq, std::vector<float>& out) {
    // The items array is read directly. This is only valid while no Python code runs, which holds
    // for exact floats and exact ints.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(n));
    float* dst = out.data() + base;
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
        PyObject* item = items[i];
        if (PyFloat_CheckExact(item)) {
            dst[i] = static_cast<float>(PyFloat_AS_DOUBLE(item));
        } else if (PyLong_CheckExact(item)) {
            // An exact int too large for a double raises OverflowError, which surfaces here
            // through fail().
            const double v = PyLong_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) fail();
            dst[i] = static_cast<float>(v);
        } else {
            break;
        }
    }
    if (i == n) return;
    // Keeps only the i values already converted. The remaining items are appended one by one,
    // because the sequence may change from here on.
    out.resize(base + static_cast<std::size_t>(i));
    // The length is reread on every step, so a sequence shortened by a conversion ends the loop
    // instead of being read past its end.
    for (; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
        if (PyFloat_CheckExact(item)) {
            out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
        } else {
            out.push_back(slow_number(item));
        }
    }
}

// Element formats read from buffers: native-order floats and integers.
enum class Element { Unsupported, F16, F32, F64, I8, U8, I16, U16, I32, U32, I64, U64 };

Element element_of(const Py_buffer& b) {
    // A buffer without a format describes unsigned bytes.
    const char* f = b.format ? b.format : "B";
    // Drops a native or standard prefix, or '<' on a little-endian host. Any other prefix, such as
    // '>', is left in place and makes the format unsupported below.
    if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
    // Only a single type code is accepted: "f" passes, while "2f" and "ff" do not.
    if (f[0] == '\0' || f[1] != '\0') return Element::Unsupported;
    const bool is_signed = std::strchr("bhilq", f[0]) != nullptr;
    if (f[0] == 'e' && b.itemsize == 2) return Element::F16;
    if (f[0] == 'f' && b.itemsize == 4) return Element::F32;
    if (f[0] == 'd' && b.itemsize == 8) return Element::F64;
    // A code that is neither a float nor an integer code, such as '?' or 'c', is unsupported.
    if (!is_signed && !std::strchr("BHILQ", f[0])) return Element::Unsupported;
    // The integer width comes from itemsize, not from the code, so 'l' with an itemsize of 8 reads
    // as I64.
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
        // Five exponent bits and ten mantissa bits.
        const int exponent = (bits >> 10) & 0x1f;
        const int mantissa = bits & 0x3ff;
        float v;
        // Exponent 0 is zero or subnormal: mantissa * 2^-24, so bits 0x0001 give 2^-24. A normal
        // value adds the implicit bit: 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 =
        // 1.0.
        if (exponent == 0)
            v = std::ldexp(static_cast<float>(mantissa), -24);
        else if (exponent == 31)
            v = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        else
            v = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
        // The sign bit is applied last, so 0x8000 gives -0.0.
        return (bits & 0x8000) ? -v : v;
    }
};

template <class T>
void copy_strided(const char* src, std::size_t n, Py_ssize_t stride, float* dst) {
    // Each element is read with memcpy, because a stride may leave it unaligned. The stride is
    // signed and may be negative.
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

// Unsupported copies nothing. Callers check the element type before they get here.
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
        // PyBUF_RECORDS_RO asks for shape, strides and format. A refusal is cleared so the caller
        // can fall back to reading items.
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        // A buffer with another number of dimensions stays held, so the destructor still releases
        // it, but it tests false.
        if (view_.ndim == ndim) element_ = element_of(view_);
    }
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    explicit operator bool() const { return element_ != Element::Unsupported; }
    const Py_buffer& view() const { return view_; }
    Element element() const { return element_; }
    std::size_t extent(int dim) const { return static_cast<std::size_t>(view_.shape[dim]); }
    // Hands the held buffer over to the caller.
    Py_buffer release() {
        held_ = false;
        return view_;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    Element element_ = Element::Unsupported;
};

void append_vector(PyObject* obj, std::vector<float>& out) {
    // A str is rejected outright, although it is a sequence.
    if (PyUnicode_Check(obj)) py::throw_str_as_list();
    // The order of attempts is lists and tuples, then a one-dimensional numeric buffer, then any
    // other sequence.
    if (PyList_Check(obj) || PyTuple_Check(obj)) return append_items(obj, out);
    if (BufferView buffer(obj, 1); buffer) {
        const std::size_t base = out.size(), n = buffer.extent(0);
        out.resize(base + n);
        // The stride from the buffer is used, so non-contiguous one-dimensional views are read
        // correctly.
        copy_elements(buffer.element(), static_cast<const char*>(buffer.view().buf), n, buffer.view().strides[0],
                      out.data() + base);
        return;
    }
    std::vector<PyObject*> items;
    py::sequence_items(obj, items);
    out.reserve(out.size() + items.size());
    for (PyObject* item : items) out.push_back(static_cast<float>(py::to_f64(item)));
}

// A two-dimensional numeric buffer with at least one column, copied row by row.
bool copy_matrix_buffer(PyObject* obj, vec::Rows& out) {
    BufferView buffer(obj, 2);
    // A buffer with no columns is refused here, so read_rows falls back to reading it as a
    // sequence.
    if (!buffer || buffer.extent(1) == 0) return false;
    const std::size_t rows = buffer.extent(0), cols = buffer.extent(1);
    const Py_buffer& v = buffer.view();
    out.data.resize(rows * cols);
    // Row r spans offsets[r] to offsets[r + 1]. For 2 rows of 3 columns, offsets are 0, 3, 6.
    out.offsets.resize(rows + 1);
    for (std::size_t r = 0; r < rows; ++r) {
        out.offsets[r] = r * cols;
        copy_elements(buffer.element(), static_cast<const char*>(v.buf) + static_cast<Py_ssize_t>(r) * v.strides[0],
                      cols, v.strides[1], out.data.data() + r * cols);
    }
    out.offsets[rows] = rows * cols;
    return true;
}

}  // namespace

void read_rows(PyObject* obj, vec::Rows& out) {
    if (PyUnicode_Check(obj)) py::throw_str_as_list();
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        // Room for every row that is itself a list or tuple, so the buffer is sized once.
        std::size_t total = 0;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* row = PySequence_Fast_GET_ITEM(obj, i);
            if (PyList_Check(row) || PyTuple_Check(row)) total += static_cast<std::size_t>(Py_SIZE(row));
        }
        out.data.reserve(total);
        out.offsets.reserve(static_cast<std::size_t>(n) + 1);
        // Rows are held while read: converting an element may run code that changes the outer list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            py::Owned row(Py_NewRef(PySequence_Fast_GET_ITEM(obj, i)));
            append_vector(row.get(), out.data);
            // Records where each row ends in the flat data.
            out.offsets.push_back(out.data.size());
        }
        return;
    }
    // Next comes a two-dimensional numeric buffer, and then any other sequence of rows.
    if (copy_matrix_buffer(obj, out)) return;
    std::vector<PyObject*> items;
    py::sequence_items(obj, items);
    out.offsets.reserve(items.size() + 1);
    for (PyObject* row : items) {
        append_vector(row, out.data);
        out.offsets.push_back(out.data.size());
    }
}

VectorList::VectorList(VectorList&& other) noexcept
    : rows_(std::move(other.rows_)), buffer_(other.buffer_), held_(other.held_), borrowed_(other.borrowed_) {
    // Only the moved-to object still holds the buffer, so it is released exactly once.
    other.held_ = false;
}

VectorList::~VectorList() {
    if (held_) PyBuffer_Release(&buffer_);
}

VectorList VectorList::read(PyObject* obj) {
    VectorList out;
    // Lists, tuples and str skip the buffer attempt and go straight to read_rows.
    if (!PyList_Check(obj) && !PyTuple_Check(obj) && !PyUnicode_Check(obj)) {
        BufferView buffer(obj, 2);
        // Only a C-contiguous two-dimensional float32 buffer with at least one column is read
        // without copying.
        if (buffer && buffer.element() == Element::F32 && buffer.extent(1) > 0 &&
            PyBuffer_IsContiguous(&buffer.view(), 'C')) {
            out.borrowed_ = {static_cast<const float*>(buffer.view().buf), nullptr, buffer.extent(0), buffer.extent(1)};
            // The buffer stays held for the life of this VectorList, which keeps the borrowed rows
            // valid. Every other input is copied.
            out.buffer_ = buffer.release();
            out.held_ = true;
            return out;
        }
    }
    read_rows(obj, out.rows_);
    return out;
}

py::Owned floats_to_py(std::span<const float> values) {
    py::Owned list = py::Owned::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::checked(PyFloat_FromDouble(values[i])));
    return list;
}

py::Owned grid_to_py(const vec::Grid& grid) {
    py::Owned list = py::Owned::checked(PyList_New(static_cast<Py_ssize_t>(grid.rows)));
    for (std::size_t r = 0; r < grid.rows; ++r) {
        py::Owned row = floats_to_py({grid.data.data() + r * grid.cols, grid.cols});
        // release() hands the row's reference to its slot in the outer list.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
    }
    return list;
}

}  // namespace ombrix::similarity

ombrix::similarity::VectorArg ombrix::py::From<ombrix::similarity::VectorArg>::convert(PyObject* obj) {
    ombrix::similarity::VectorArg out;
    // A single vector is read with the same rules as one row of a matrix.
    ombrix::similarity::append_vector(obj, out.values);
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Bindings

OMBRIX_RECORD(ombrix::similarity::EmbeddingIndex);

namespace ombrix::similarity {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, float>>;

Pairs as_pairs(const std::vector<Scored>& items) {
    Pairs out;
    out.reserve(items.size());
    // Only the index type changes, from size_t to uint64 for Python.
    for (const Scored& s : items) out.emplace_back(s.index, s.score);
    return out;
}

// The four batch forms release the GIL for their numeric work; errors are raised once it is back.
template <class Work>
py::Owned floats_without_gil(Work&& work) {
    // The numeric work runs without the GIL. The error is raised, or the Python list is built,
    // only after the GIL is held again.
    Result<std::vector<float>> out = py::without_gil(work);
    if (!out) py::throw_error(out.error());
    return floats_to_py(*out);
}

Result<float> py_cosine_similarity(VectorArg a, VectorArg b) { return cosine_similarity(a.span(), b.span()); }

py::Owned py_batch_cosine_similarity(VectorArg query, VectorListCopy corpus) {
    return floats_without_gil([&] { return batch_cosine(query.span(), corpus.view()); });
}

py::Owned py_batch_cosine_similarity_normalized(VectorArg query, VectorListCopy normalized_corpus) {
    return floats_without_gil([&] { return batch_normalized_dot(query.span(), normalized_corpus.view()); });
}

py::Owned py_similarity_matrix(VectorListCopy queries, VectorListCopy corpus, py::Defaulted<bool> normalize) {
    // normalize defaults to true.
    Result<Grid> out = py::without_gil([&] { return similarity_matrix(queries.view(), corpus.view(), normalize.value_or(true)); });
    if (!out) py::throw_error(out.error());
    return grid_to_py(*out);
}

py::Owned py_batch_normalize_vectors(VectorListCopy vectors) {
    // Only the scaling runs without the GIL. Building the per-row lists needs it.
    const Rows out = py::without_gil([&] { return batch_normalize(vectors.view()); });
    py::Owned list = py::Owned::checked(PyList_New(static_cast<Py_ssize_t>(out.size())));
    for (std::size_t i = 0; i < out.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), floats_to_py(out.view().row(i)).release());
    return list;
}

Result<Pairs> py_top_k_similar(VectorArg query, VectorList corpus, py::Defaulted<std::uint64_t> k) {
    // k defaults to 10. The top-k forms keep the GIL throughout.
    auto out = top_k_similar(query.span(), corpus.view(), k.value_or(10));
    if (!out) return out.error();
    return as_pairs(*out);
}

Result<Pairs> py_top_k_similar_normalized(VectorArg query, VectorList normalized_corpus,
                                          py::Defaulted<std::uint64_t> k) {
    auto out = top_k_similar_normalized(query.span(), normalized_corpus.view(), k.value_or(10));
    if (!out) return out.error();
    return as_pairs(*out);
}

Result<EmbeddingIndex> py_index_new(VectorList vectors, std::vector<std::string> labels) {
    return make_index(vectors.view(), std::move(labels));
}

Status py_index_add(EmbeddingIndex& index, VectorList vectors, std::vector<std::string> labels) {
    return add(index, vectors.view(), std::move(labels));
}

std::vector<std::pair<std::string_view, float>> py_index_query(const EmbeddingIndex& index, VectorArg q,
                                                                py::Defaulted<std::uint64_t> k,
                                                                py::Defaulted<float> threshold) {
    // Defaults are k = 10 and threshold = 0.0, so negative similarities are dropped unless a lower
    // threshold is passed.
    return query(index, q.span(), k.value_or(10), threshold.value_or(0.0f));
}

py::Owned py_index_similarities(const EmbeddingIndex& index, VectorArg q) {
    Result<std::vector<float>> out = similarities(index, q.span());
    if (!out) py::throw_error(out.error());
    return floats_to_py(*out);
}

// size() counts labels, which equals the number of stored rows.
std::uint64_t py_index_len(const EmbeddingIndex& index) { return index.size(); }
std::uint64_t py_index_dim(const EmbeddingIndex& index) { return index.dim; }

}  // namespace
}  // namespace ombrix::similarity

using namespace ombrix::similarity;

// Each registration names the Python function, the C++ implementation, a docstring whose first
// line and "--" give the text signature, and the parameter names in order.
OMBRIX_FUNCTION(cosine_similarity, py_cosine_similarity,
                "cosine_similarity(a, b)\n--\n\n"
                "Cosine similarity of two vectors of equal length (0.0 for two empty vectors).",
                "a", "b")
OMBRIX_FUNCTION(batch_cosine_similarity, py_batch_cosine_similarity,
                "batch_cosine_similarity(query, corpus)\n--\n\n"
                "Cosine similarity of the query with each corpus vector, in corpus order.",
                "query", "corpus")
OMBRIX_FUNCTION(similarity_matrix, py_similarity_matrix,
                "similarity_matrix(queries, corpus, normalize=True)\n--\n\n"
                "Cosine similarities of every query with every corpus vector: one row per query.",
                "queries", "corpus", "normalize")
OMBRIX_FUNCTION(top_k_similar, py_top_k_similar,
                "top_k_similar(query, corpus, k=10)\n--\n\n"
                "The k corpus vectors most similar to the query, as (index, similarity), best first.",
                "query", "corpus", "k")
OMBRIX_FUNCTION(batch_normalize_vectors, py_batch_normalize_vectors,
                "batch_normalize_vectors(vectors)\n--\n\n"
                "Each vector divided by its norm (a zero vector stays zero).",
                "vectors")
OMBRIX_FUNCTION(batch_cosine_similarity_normalized, py_batch_cosine_similarity_normalized,
                "batch_cosine_similarity_normalized(query, normalized_corpus)\n--\n\n"
                "Dot products of the normalised query with corpus vectors that are already unit length.",
                "query", "normalized_corpus")
OMBRIX_FUNCTION(top_k_similar_normalized, py_top_k_similar_normalized,
                "top_k_similar_normalized(query, normalized_corpus, k=10)\n--\n\n"
                "The k unit-length corpus vectors most similar to the query, as (index, similarity), best first.",
                "query", "normalized_corpus", "k")

OMBRIX_CLASS(EmbeddingIndex, ombrix::similarity::EmbeddingIndex,
             "EmbeddingIndex(vectors, labels)\n--\n\n"
             "Labelled embeddings, normalised once when added, searched by cosine similarity.",
             constructor<py_index_new>("vectors", "labels"),
             method<py_index_add>("add", "add($self, vectors, labels)\n--\n\nAppend vectors with their labels.",
                                  "vectors", "labels"),
             method<py_index_query>("query",
                                    "query($self, query, k=10, threshold=0.0)\n--\n\n"
                                    "Up to k (label, similarity) pairs at or above the threshold, best first.",
                                    "query", "k", "threshold"),
             method<py_index_similarities>("similarities",
                                           "similarities($self, query)\n--\n\n"
                                           "Similarity of the query with every stored vector, in insertion order.",
                                           "query"),
             method<py_index_len>("len", "len($self)\n--\n\nThe number of stored vectors."),
             method<py_index_dim>("dim", "dim($self)\n--\n\nThe length of the stored vectors."))
