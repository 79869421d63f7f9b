// Embedding arithmetic shared by the similarity and embeddings units.
//
// Every sum over a vector is an eight-lane sum, so results are reproducible to the last bit on any
// processor: eight partial sums, lane j adding the term of element 8m+j of each whole block (the
// product rounded to float, then added: no fused multiply-add), the partials folded as
// (((p0+p1)+p2)+p3) + (((p4+p5)+p6)+p7), then the n mod 8 trailing terms added one at a time in index
// order. The lanes map onto one 256-bit register; where the processor has AVX2 (checked once at run
// time) the kernels use it, elsewhere the scalar kernels below give the same bits. Units including
// this header are built with floating-point contraction off, so the compiler cannot fuse either.
//
// Thread-safety: all functions are pure; the kernel table is chosen once, under the C++ guarantee for
// function-local statics, and is read-only afterwards.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OMBRIX_VECTOR_AVX2 1
#endif

namespace ombrix::vec {

// The float nearest to 1e-9: norms at or below it are not trusted as divisors.
inline constexpr float kNormFloor = 1e-9f;

// Row-product kernels. `dot4` forms four independent eight-lane sums of one vector with four rows laid out
// `stride` floats apart (throughput: four dependency chains instead of one), for rows already in cache;
// `stream2` does the same for two rows that come from memory, fetching the rows ahead as it goes.
struct Kernels {
    float (*dot)(const float* a, const float* b, std::size_t n);
    // dot of a with b and the sum of squares of a, in one pass over a.
    void (*dot_and_square)(const float* a, const float* b, std::size_t n, float* dot, float* square);
    void (*dot4)(const float* q, const float* rows, std::size_t stride, std::size_t n, float* out);
    void (*stream2)(const float* q, const float* rows, std::size_t stride, std::size_t n, float* out);
    void (*divide)(float* x, std::size_t n, float by);
};

namespace detail {

inline float fold(const float p[8]) {
    return (((p[0] + p[1]) + p[2]) + p[3]) + (((p[4] + p[5]) + p[6]) + p[7]);
}

inline float tail(float total, const float* a, const float* b, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < n; ++i) total += a[i] * b[i];
    return total;
}

inline float dot_scalar(const float* a, const float* b, std::size_t n) {
    float p[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8)
        for (std::size_t j = 0; j < 8; ++j) p[j] += a[i + j] * b[i + j];
    return tail(fold(p), a, b, whole, n);
}

inline void dot_and_square_scalar(const float* a, const float* b, std::size_t n, float* dot,
                                  float* square) {
    *dot = dot_scalar(a, b, n);
    *square = dot_scalar(a, a, n);
}

template <std::size_t Rows>
void dots_scalar(const float* q, const float* rows, std::size_t stride, std::size_t n, float* out) {
    for (std::size_t j = 0; j < Rows; ++j) out[j] = dot_scalar(rows + j * stride, q, n);
}

inline void divide_scalar(float* x, std::size_t n, float by) {
    for (std::size_t i = 0; i < n; ++i) x[i] /= by;
}

#ifdef OMBRIX_VECTOR_AVX2
#define OMBRIX_AVX2 __attribute__((target("avx2")))

OMBRIX_AVX2 inline float fold256(__m256 acc) {
    alignas(32) float p[8];
    _mm256_store_ps(p, acc);
    return fold(p);
}

OMBRIX_AVX2 inline float dot_avx2(const float* a, const float* b, std::size_t n) {
    __m256 acc = _mm256_setzero_ps();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    return tail(fold256(acc), a, b, whole, n);
}

OMBRIX_AVX2 inline void dot_and_square_avx2(const float* a, const float* b, std::size_t n, float* dot,
                                             float* square) {
    __m256 d = _mm256_setzero_ps();
    __m256 s = _mm256_setzero_ps();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        const __m256 x = _mm256_loadu_ps(a + i);
        d = _mm256_add_ps(d, _mm256_mul_ps(x, _mm256_loadu_ps(b + i)));
        s = _mm256_add_ps(s, _mm256_mul_ps(x, x));
    }
    *dot = tail(fold256(d), a, b, whole, n);
    *square = tail(fold256(s), a, a, whole, n);
}

OMBRIX_AVX2 inline void dot4_avx2(const float* q, const float* rows, std::size_t stride, std::size_t n,
                                  float* out) {
    const float *r0 = rows, *r1 = rows + stride, *r2 = rows + 2 * stride, *r3 = rows + 3 * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        const __m256 x = _mm256_loadu_ps(q + i);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(r0 + i), x));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(r1 + i), x));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(r2 + i), x));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(r3 + i), x));
    }
    out[0] = tail(fold256(a0), r0, q, whole, n);
    out[1] = tail(fold256(a1), r1, q, whole, n);
    out[2] = tail(fold256(a2), r2, q, whole, n);
    out[3] = tail(fold256(a3), r3, q, whole, n);
}

// How far ahead of each row the streaming kernel asks for memory: enough for a line to arrive before it is
// read at the single-core memory rate (8 to 64 KB measured alike).
inline constexpr std::size_t kStreamAhead = 16 * 1024;

// A scan of a buffer far larger than the caches keeps pace with memory only if lines are asked for well
// before they are read: left to the hardware prefetcher alone it runs about a fifth slower. So every line
// of each row is fetched kStreamAhead bytes ahead, into L2 (into L1 measured no better). Fetching only some
// of the lines is slower than fetching none, and four rows per pass are no faster than two. A prefetch
// never faults, so asking past the end of the buffer is harmless.
OMBRIX_AVX2 inline void stream2_avx2(const float* q, const float* rows, std::size_t stride, std::size_t n,
                                     float* out) {
    const float *r0 = rows, *r1 = rows + stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        if ((i & 8) == 0) {
            _mm_prefetch(reinterpret_cast<const char*>(r0 + i) + kStreamAhead, _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(r1 + i) + kStreamAhead, _MM_HINT_T1);
        }
        const __m256 x = _mm256_loadu_ps(q + i);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(r0 + i), x));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(r1 + i), x));
    }
    out[0] = tail(fold256(a0), r0, q, whole, n);
    out[1] = tail(fold256(a1), r1, q, whole, n);
}

OMBRIX_AVX2 inline void divide_avx2(float* x, std::size_t n, float by) {
    const __m256 d = _mm256_set1_ps(by);
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8)
        _mm256_storeu_ps(x + i, _mm256_div_ps(_mm256_loadu_ps(x + i), d));
    for (std::size_t i = whole; i < n; ++i) x[i] /= by;
}

#undef OMBRIX_AVX2
#endif

inline Kernels choose_kernels() {
#ifdef OMBRIX_VECTOR_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return {dot_avx2, dot_and_square_avx2, dot4_avx2, stream2_avx2, divide_avx2};
#endif
    return {dot_scalar, dot_and_square_scalar, dots_scalar<4>, dots_scalar<2>, divide_scalar};
}

}  // namespace detail

namespace detail {
// Chosen once while the module loads, before any call can come, so a call tests no guard.
inline const Kernels g_kernels = choose_kernels();
}  // namespace detail

inline const Kernels& kernels() { return detail::g_kernels; }

inline float dot(std::span<const float> a, std::span<const float> b) {
    return kernels().dot(a.data(), b.data(), a.size());
}

inline float square_sum(std::span<const float> a) { return kernels().dot(a.data(), a.data(), a.size()); }

// Sum of squares added one at a time in index order, from negative zero (used where the pairwise
// tools normalise their rows).
inline float sequential_square_sum(std::span<const float> a) {
    float s = -0.0f;
    for (float x : a) s += x * x;
    return s;
}

// A NaN norm fails the comparison and is clamped too.
inline float clamp_norm(float norm) { return norm > kNormFloor ? norm : kNormFloor; }

inline float clamped_norm(std::span<const float> a) { return clamp_norm(std::sqrt(square_sum(a))); }

// Divides by the clamped norm: a zero vector stays zero, a tiny one is scaled by 1/1e-9.
inline void unit_scale(std::span<float> x) {
    kernels().divide(x.data(), x.size(), clamped_norm(x));
}

// As unit_scale, but with the sequential sum of squares.
inline void unit_scale_sequential(std::span<float> x) {
    kernels().divide(x.data(), x.size(), clamp_norm(std::sqrt(sequential_square_sum(x))));
}

// Divides by the norm only when it is trustworthy; a tiny or NaN norm leaves the vector unchanged.
inline void guarded_unit_scale(std::span<float> x) {
    const float norm = std::sqrt(square_sum(x));
    if (norm > kNormFloor) kernels().divide(x.data(), x.size(), norm);
}

inline float cosine(std::span<const float> a, std::span<const float> b) {
    return dot(a, b) / (clamped_norm(a) * clamped_norm(b));
}

namespace detail {

using GroupKernel = void (*)(const float* q, const float* rows, std::size_t stride, std::size_t n, float* out);

// Whole groups of `Group` rows through `group`, the rest one at a time.
template <std::size_t Group>
void dots_in_groups(GroupKernel group, std::span<const float> q, const float* rows, std::size_t stride,
                    std::size_t count, float* out) {
    std::size_t r = 0;
    for (; r + Group <= count; r += Group) group(q.data(), rows + r * stride, stride, q.size(), out + r);
    for (; r < count; ++r) out[r] = kernels().dot(rows + r * stride, q.data(), q.size());
}

}  // namespace detail

// Dot products of `q` with `count` rows laid out `stride` floats apart, written to out[0..count): rows
// read once from memory.
inline void dot_rows(std::span<const float> q, const float* rows, std::size_t stride, std::size_t count,
                     float* out) {
    detail::dots_in_groups<2>(kernels().stream2, q, rows, stride, count, out);
}

// As dot_rows, for rows that are already in cache.
inline void dot_cached_rows(std::span<const float> q, const float* rows, std::size_t stride, std::size_t count,
                            float* out) {
    detail::dots_in_groups<4>(kernels().dot4, q, rows, stride, count, out);
}

// out[i * out_stride + j] = dot of row j of `b` with row i of `a` (rows of width d, back to back).
// Rows of `b` are taken in blocks that stay in cache while every row of `a` passes over them, so `b` is
// read from memory once rather than once per row of `a`.
inline void cross_dots(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t d, float* out,
                       std::size_t out_stride) {
    const std::size_t block = std::max<std::size_t>(4, (128 * 1024) / (4 * std::max<std::size_t>(d, 1)));
    for (std::size_t j0 = 0; j0 < nb; j0 += block) {
        const std::size_t count = std::min(block, nb - j0);
        for (std::size_t i = 0; i < na; ++i)
            dot_cached_rows({a + i * d, d}, b + j0 * d, d, count, out + i * out_stride + j0);
    }
}

// A read-only list of vectors: either rows of one width laid out back to back (`offsets` null), or rows
// of any lengths in one buffer, row i spanning [offsets[i], offsets[i+1]).
struct RowsView {
    const float* data = nullptr;
    const std::size_t* offsets = nullptr;
    std::size_t count = 0;
    std::size_t width = 0;

    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    std::size_t length(std::size_t i) const noexcept {
        return offsets ? offsets[i + 1] - offsets[i] : width;
    }
    std::span<const float> row(std::size_t i) const noexcept {
        return offsets ? std::span<const float>(data + offsets[i], offsets[i + 1] - offsets[i])
                       : std::span<const float>(data + i * width, width);
    }
    // The same rows as one-width rows; only valid once every row is known to have length n.
    RowsView uniform(std::size_t n) const noexcept {
        return {offsets && count ? data + offsets[0] : data, nullptr, count, n};
    }
    // Index of the first row whose length differs from `n`, or size() when all match.
    std::size_t first_not_of_length(std::size_t n) const noexcept {
        if (!offsets) return width == n ? count : 0;
        for (std::size_t i = 0; i < count; ++i)
            if (offsets[i + 1] - offsets[i] != n) return i;
        return count;
    }
};

// An owned list of vectors of any lengths, in one buffer.
struct Rows {
    std::vector<float> data;
    std::vector<std::size_t> offsets{0};

    std::size_t size() const noexcept { return offsets.size() - 1; }
    RowsView view() const noexcept { return {data.data(), offsets.data(), size(), 0}; }
    std::span<float> row(std::size_t i) noexcept {
        return {data.data() + offsets[i], offsets[i + 1] - offsets[i]};
    }
    static Rows copy_of(const RowsView& v) {
        Rows out;
        out.offsets.resize(v.size() + 1);
        std::size_t total = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            out.offsets[i] = total;
            total += v.length(i);
        }
        out.offsets[v.size()] = total;
        out.data.resize(total);
        for (std::size_t i = 0; i < v.size(); ++i) std::copy_n(v.row(i).data(), v.length(i), out.row(i).data());
        return out;
    }
};

// Rows of one width, row-major: the result of a matrix-shaped computation.
struct Grid {
    std::vector<float> data;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Descending similarity, with NaN ranked below every number: "NaN is equal to everything" is not a
// strict weak order, and selection or sorting under it may read outside the range.
inline bool ranks_before(float a, float b) noexcept { return a > b || (b != b && a == a); }

// A corpus position with its similarity.
struct Scored {
    std::uint64_t index;
    float score;
};

inline bool scored_before(const Scored& a, const Scored& b) noexcept { return ranks_before(a.score, b.score); }

// Keeps the m best of `items` (an unstable selection, then a stable sort of the m), best first.
inline void keep_best(std::vector<Scored>& items, std::size_t m) {
    if (m < items.size()) {
        std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(m), items.end(),
                         scored_before);
        items.resize(m);
    }
    std::stable_sort(items.begin(), items.end(), scored_before);
}

// The m best of a stream of scores: a bounded heap with the worst kept entry on top, so a candidate
// that does not beat it costs one comparison.
class BestScores {
public:
    explicit BestScores(std::size_t m) : m_(m) { heap_.reserve(m + 1); }

    // Whether offering `score` now would keep it: false for nearly every candidate of a long stream once
    // the heap is full, so a caller testing this first has one well-predicted branch per candidate.
    bool admits(float score) const noexcept {
        if (heap_.size() < m_) return true;
        return m_ != 0 && ranks_before(score, heap_.front().score);
    }

    void offer(std::uint64_t index, float score) {
        if (m_ == 0) return;
        const Scored s{index, score};
        if (heap_.size() == m_) {
            if (!scored_before(s, heap_.front())) return;
            std::pop_heap(heap_.begin(), heap_.end(), scored_before);
            heap_.back() = s;
        } else {
            heap_.push_back(s);
        }
        std::push_heap(heap_.begin(), heap_.end(), scored_before);
    }

    // The kept entries, best first (stable among equals).
    std::vector<Scored> take_sorted() {
        std::stable_sort(heap_.begin(), heap_.end(), scored_before);
        return std::move(heap_);
    }

private:
    std::size_t m_;
    std::vector<Scored> heap_;
};

// Pool pieces of at least this many rows keep a piece's work well above the hand-off cost.
inline std::size_t rows_per_piece(std::size_t width) noexcept {
    return std::max<std::size_t>(1, 16384 / std::max<std::size_t>(width, 1));
}

}  // namespace ombrix::vec
