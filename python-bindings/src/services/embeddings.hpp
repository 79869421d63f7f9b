// Embedding transforms: matrix-vector products, seeded random projection, pairwise cosine distances,
// the neighbour graph, and int8 quantisation with a scale factor.
//
// Thread-safety: every function is pure; batch work is spread over the process pool, each piece writing
// only its own output slots. QuantizedEmbedding is an immutable record.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "services/vector_math.hpp"

namespace ombrix::embeddings {

// Values are (data[i] - zero_point) * scale.
struct QuantizedEmbedding {
    std::vector<std::int8_t> data;
    float scale = 1.0f;
    std::int8_t zero_point = 0;
};

// Value errors name the rows or lengths that do not fit.
Result<std::vector<float>> matmul_vector(const vec::RowsView& matrix, std::span<const float> v);
Result<vec::Grid> batch_matmul_vector(const vec::RowsView& matrix, const vec::RowsView& vectors);
Result<vec::Grid> random_projection(const vec::RowsView& embeddings, std::uint64_t target_dim, std::uint64_t seed);
Result<std::vector<float>> pairwise_distances(const vec::RowsView& embeddings);

// Per row, the k nearest other rows by cosine, ties in ascending index order.
using Neighbours = std::pair<std::vector<std::uint64_t>, std::vector<float>>;
Result<std::vector<Neighbours>> knn_graph(const vec::RowsView& embeddings, std::uint64_t k);

QuantizedEmbedding quantize(std::span<const float> v);
std::vector<QuantizedEmbedding> batch_quantize(const vec::RowsView& vectors);
std::vector<float> dequantize(const QuantizedEmbedding& q);
Result<float> dot(const QuantizedEmbedding& a, const QuantizedEmbedding& b);
Result<float> quantized_cosine(const QuantizedEmbedding& a, const QuantizedEmbedding& b);
// Entries of another length score 0.0 instead of failing.
std::vector<float> batch_quantized_cosine(const QuantizedEmbedding& query,
                                          std::span<const QuantizedEmbedding* const> corpus);

}  // namespace ombrix::embeddings
