// Embedding transforms: matrix-vector products, seeded random projection, pairwise cosine distances,
// the neighbour graph, and int8 quantisation with a scale factor.
//
// Thread-safety: every function is pure; batch work is spread over the process pool, each piece
// writing only its own output slots. QuantizedEmbedding is an immutable record.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/embeddings.hpp"
#include "platform/message.hpp"
#include "platform/pool.hpp"
#include "platform/result.hpp"
#include "services/vector_math.hpp"

namespace ombrix::embeddings {

using vec::Grid;
using vec::RowsView;

enum class Reason : unsigned char { MatrixRow, VectorDims, TargetDim, SameDim, kCount };

constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "Matrix row {} has {} cols, expected {}",
    "Vector has {} dims, expected {}",
    "Target dimension must be <= input dimension",
    "Embeddings must have same dimension",
}};

// Pool thresholds: rows of one product, vectors of one batch, embeddings to quantise or compare.
constexpr std::size_t kProductRowsThreshold = 100;
constexpr std::size_t kVectorsThreshold = 10;
constexpr std::size_t kItemsThreshold = 100;

namespace {

template <class Body>
void spread(std::size_t count, std::size_t threshold, std::size_t min_piece, Body&& body) {
    if (count <= threshold)
        body(std::size_t{0}, count);
    else
        pool::parallel_for(count, min_piece, body);
}

// Rows of a matrix must all have the length of row 0.
Status check_matrix(const RowsView& m) {
    const std::size_t cols = m.empty() ? 0 : m.length(0);
    const std::size_t bad = m.first_not_of_length(cols);
    if (bad == m.size()) return {};
    return value_error(kReasonText.format(Reason::MatrixRow, {bad, m.length(bad), cols}));
}

Status check_vectors(const RowsView& vectors, std::size_t dims) {
    const std::size_t bad = vectors.first_not_of_length(dims);
    if (bad == vectors.size()) return {};
    return value_error(kReasonText.format(Reason::VectorDims, {vectors.length(bad), dims}));
}

// out[r] = row r of `matrix` (rows x cols, row-major) times v.
void product(const float* matrix, std::size_t rows, std::size_t cols, const float* v, float* out) {
    spread(rows, kProductRowsThreshold, vec::rows_per_piece(cols), [&](std::size_t begin, std::size_t end) {
        vec::dot_rows({v, cols}, matrix + begin * cols, cols, end - begin, out + begin);
    });
}

// The same product for a batch of vectors, out row i for vector i (out has `rows` columns).
void batch_product(const float* matrix, std::size_t rows, std::size_t cols, const RowsView& vectors, float* out) {
    spread(vectors.size(), kVectorsThreshold, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) product(matrix, rows, cols, vectors.row(i).data(), out + i * rows);
    });
}

// Copies rows of one width into a grid and unit-scales each with the sequential sum of squares.
Grid sequential_unit_rows(const RowsView& m) {
    Grid g;
    g.rows = m.size();
    g.cols = m.empty() ? 0 : m.length(0);
    const RowsView u = m.uniform(g.cols);
    g.data.assign(u.data, u.data + g.rows * g.cols);
    for (std::size_t i = 0; i < g.rows; ++i) vec::unit_scale_sequential({g.data.data() + i * g.cols, g.cols});
    return g;
}

}  // namespace

Result<std::vector<float>> matmul_vector(const RowsView& matrix, std::span<const float> v) {
    std::vector<float> out;
    if (matrix.empty()) return out;
    if (std::size_t bad = matrix.first_not_of_length(v.size()); bad < matrix.size())
        return value_error(kReasonText.format(Reason::MatrixRow, {bad, matrix.length(bad), v.size()}));
    out.resize(matrix.size());
    product(matrix.uniform(v.size()).data, matrix.size(), v.size(), v.data(), out.data());
    return out;
}

Result<Grid> batch_matmul_vector(const RowsView& matrix, const RowsView& vectors) {
    if (matrix.empty() || vectors.empty()) return Grid{};
    if (Status s = check_matrix(matrix); !s) return s.error();
    const std::size_t cols = matrix.length(0);
    if (Status s = check_vectors(vectors, cols); !s) return s.error();
    Grid out;
    out.rows = vectors.size();
    out.cols = matrix.size();
    out.data.resize(out.rows * out.cols);
    batch_product(matrix.uniform(cols).data, matrix.size(), cols, vectors, out.data.data());
    return out;
}

// The projection matrix is generated a block of rows at a time, so its memory stays bounded by the
// input's size (or a few megabytes) however large target_dim x dimension is; the generator runs
// through the entries in row-major order either way.
Result<Grid> random_projection(const RowsView& embeddings, std::uint64_t target_dim, std::uint64_t seed) {
    if (embeddings.empty()) return Grid{};
    const std::size_t dims = embeddings.length(0);
    if (dims < target_dim) return value_error(kReasonText.format(Reason::TargetDim));
    if (Status s = check_vectors(embeddings, dims); !s) return s.error();
    const std::size_t k = static_cast<std::size_t>(target_dim);
    Grid out;
    out.rows = embeddings.size();
    out.cols = k;
    out.data.resize(out.rows * k);
    if (k == 0) return out;

    const float s = std::sqrt(1.0f / static_cast<float>(k));
    const std::size_t budget = std::max<std::size_t>(embeddings.size() * dims, std::size_t{1} << 22);
    const std::size_t block = std::max<std::size_t>(1, std::min(k, budget / dims));
    std::vector<float> matrix(block * dims);
    std::vector<float> part(block < k ? out.rows * block : 0);
    std::uint64_t state = seed;
    for (std::size_t r0 = 0; r0 < k; r0 += block) {
        const std::size_t rows = std::min(block, k - r0);
        for (std::size_t e = 0; e < rows * dims; ++e) {
            state = state * 6364136223846793005ULL + 1;
            const float u = static_cast<float>(static_cast<std::uint32_t>(state >> 32)) * 0x1p-32f;
            matrix[e] = (2.0f * u - 1.0f) * s;
        }
        const RowsView vectors = embeddings.uniform(dims);
        if (rows == k) {
            batch_product(matrix.data(), rows, dims, vectors, out.data.data());
        } else {
            batch_product(matrix.data(), rows, dims, vectors, part.data());
            for (std::size_t i = 0; i < out.rows; ++i)
                std::copy_n(part.data() + i * rows, rows, out.data.data() + i * k + r0);
        }
    }
    return out;
}

Result<std::vector<float>> pairwise_distances(const RowsView& embeddings) {
    std::vector<float> out;
    if (embeddings.empty()) return out;
    if (Status s = check_matrix(embeddings); !s) return s.error();
    const Grid g = sequential_unit_rows(embeddings);
    const std::size_t n = g.rows, d = g.cols;
    out.resize(n * (n - 1) / 2);
    // Rows are taken a tile at a time, each tile crossed with every row after its first.
    constexpr std::size_t kTile = 16;
    std::vector<float> dots;
    std::size_t at = 0;
    for (std::size_t i0 = 0; i0 + 1 < n; i0 += kTile) {
        const std::size_t tile = std::min(kTile, n - 1 - i0), width = n - i0 - 1;
        dots.resize(tile * width);
        vec::cross_dots(g.data.data() + i0 * d, tile, g.data.data() + (i0 + 1) * d, width, d, dots.data(), width);
        for (std::size_t t = 0; t < tile; ++t)
            for (std::size_t j = t; j < width; ++j) out[at++] = 1.0f - dots[t * width + j];
    }
    return out;
}

Result<std::vector<Neighbours>> knn_graph(const RowsView& embeddings, std::uint64_t k) {
    std::vector<Neighbours> out;
    if (embeddings.empty()) return out;
    if (Status s = check_matrix(embeddings); !s) return s.error();
    const Grid g = sequential_unit_rows(embeddings);
    const std::size_t n = g.rows, d = g.cols;
    out.resize(n);
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    if (keep == 0) return out;
    // Descending similarity, then ascending index: the order a full stable sort of the candidates in
    // index order gives, so a partial sort of the first `keep` yields the same lists.
    const auto before = [](const vec::Scored& a, const vec::Scored& b) {
        if (vec::ranks_before(a.score, b.score)) return true;
        if (vec::ranks_before(b.score, a.score)) return false;
        return a.index < b.index;
    };
    // Tiles of rows share each pass over the matrix; every row's candidates are then ranked on their own.
    constexpr std::size_t kTile = 16;
    const std::size_t tiles = (n + kTile - 1) / kTile;
    pool::parallel_for(tiles, 1, [&](std::size_t t_begin, std::size_t t_end) {
        std::vector<float> sims(kTile * n);
        std::vector<vec::Scored> candidates(n - 1);
        for (std::size_t t = t_begin; t < t_end; ++t) {
            const std::size_t i0 = t * kTile, rows = std::min(kTile, n - i0);
            vec::cross_dots(g.data.data() + i0 * d, rows, g.data.data(), n, d, sims.data(), n);
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t i = i0 + r;
                const float* row_sims = sims.data() + r * n;
                for (std::size_t j = 0, c = 0; j < n; ++j)
                    if (j != i) candidates[c++] = {j, row_sims[j]};
                std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                                  candidates.end(), before);
                Neighbours& entry = out[i];
                entry.first.resize(keep);
                entry.second.resize(keep);
                for (std::size_t k2 = 0; k2 < keep; ++k2) {
                    entry.first[k2] = candidates[k2].index;
                    entry.second[k2] = 1.0f - candidates[k2].score;
                }
            }
        }
    });
    return out;
}

// ---- Quantisation ----------------------------------------------------------------------------

namespace {

// The nearest integer with halves away from zero, clamped to -128..127; NaN gives 0. Quotients are first
// clamped to +-129, where rounding and clamping agree, so the truncation below stays in range.
inline std::int8_t round_to_int8(float x) {
    if (x != x) return 0;
    x = std::clamp(x, -129.0f, 129.0f);
    int whole = static_cast<int>(x);                 // towards zero
    const float rest = x - static_cast<float>(whole);  // exact for |x| < 2^23
    whole += (rest >= 0.5f) - (rest <= -0.5f);
    return static_cast<std::int8_t>(std::clamp(whole, -128, 127));
}

}  // namespace

QuantizedEmbedding quantize(std::span<const float> v) {
    QuantizedEmbedding q;
    if (v.empty()) return q;
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (float x : v) {
        if (x < lo) lo = x;  // NaN fails both comparisons and is skipped
        if (x > hi) hi = x;
    }
    const float scale = std::max(std::fabs(lo), std::fabs(hi)) / 127.0f;
    q.data.resize(v.size());
    if (scale < vec::kNormFloor) {
        q.scale = vec::kNormFloor;
        return q;
    }
    q.scale = scale;
    for (std::size_t i = 0; i < v.size(); ++i) q.data[i] = round_to_int8(v[i] / scale);
    return q;
}

std::vector<QuantizedEmbedding> batch_quantize(const RowsView& vectors) {
    std::vector<QuantizedEmbedding> out(vectors.size());
    spread(vectors.size(), kItemsThreshold, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = quantize(vectors.row(i));
    });
    return out;
}

std::vector<float> dequantize(const QuantizedEmbedding& q) {
    std::vector<float> out(q.data.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(q.data[i] - q.zero_point) * q.scale;
    return out;
}

namespace {

// Exact integer sums (64 bits wide: no overflow at any length).
struct IntSums {
    std::int64_t ab = 0, aa = 0, bb = 0;
};

IntSums int_sums(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b) {
    IntSums s;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::int32_t x = a[i], y = b[i];
        s.ab += x * y;
        s.aa += x * x;
        s.bb += y * y;
    }
    return s;
}

float cosine_of(const QuantizedEmbedding& a, const QuantizedEmbedding& b) {
    if (a.data.empty()) return 0.0f;
    const IntSums s = int_sums(a.data, b.data);
    const float na = std::sqrt(static_cast<float>(s.aa)), nb = std::sqrt(static_cast<float>(s.bb));
    if (na < vec::kNormFloor || nb < vec::kNormFloor) return 0.0f;
    return static_cast<float>(s.ab) / (na * nb);
}

}  // namespace

// The dot product of the two dequantised vectors, from integer sums and the zero points.
Result<float> dot(const QuantizedEmbedding& a, const QuantizedEmbedding& b) {
    if (a.data.size() != b.data.size()) return value_error(kReasonText.format(Reason::SameDim));
    if (a.data.empty()) return 0.0f;
    std::int64_t p = 0;
    float sum_a = -0.0f, sum_b = -0.0f;
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        p += std::int32_t{a.data[i]} * std::int32_t{b.data[i]};
        sum_a += static_cast<float>(a.data[i]);
        sum_b += static_cast<float>(b.data[i]);
    }
    const float n = static_cast<float>(a.data.size());
    const float za = a.zero_point, zb = b.zero_point;
    return ((n * za * zb + ((static_cast<float>(p) - sum_b * za) - sum_a * zb)) * a.scale) * b.scale;
}

Result<float> quantized_cosine(const QuantizedEmbedding& a, const QuantizedEmbedding& b) {
    if (a.data.size() != b.data.size()) return value_error(kReasonText.format(Reason::SameDim));
    return cosine_of(a, b);
}

// Entries of another length score 0.0 instead of failing.
std::vector<float> batch_quantized_cosine(const QuantizedEmbedding& query,
                                          std::span<const QuantizedEmbedding* const> corpus) {
    std::vector<float> out(corpus.size());
    spread(corpus.size(), kItemsThreshold, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[i] = corpus[i]->data.size() == query.data.size() ? cosine_of(query, *corpus[i]) : 0.0f;
    });
    return out;
}

}  // namespace ombrix::embeddings

