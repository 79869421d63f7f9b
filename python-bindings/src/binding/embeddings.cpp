// Python declarations of the embedding transforms and int8 quantisation.
#include "binding/registry.hpp"
#include "binding/vectors.hpp"
#include "services/embeddings.hpp"

namespace ombrix::bindings::embeddings {

namespace core = ombrix::embeddings;
using core::QuantizedEmbedding;
using py::arg;

// The initializer takes data, scale and zero_point in the order of the three fields. Element i
// stands for (data[i] - zero_point) * scale: data 10, zero_point 2 and scale 0.5 give 8 * 0.5 =
// 4.0.
constexpr auto quantized_embedding = py::record_class<QuantizedEmbedding>(
    "QuantizedEmbedding",
    "An embedding stored as signed 8-bit integers: element i is (data[i] - zero_point) * scale.",
    py::init<std::vector<std::int8_t>, float, std::int8_t>(arg("data"), arg("scale"), arg("zero_point")),
    py::field("data", &QuantizedEmbedding::data, "The signed 8-bit values, as a new list."),
    py::field("scale", &QuantizedEmbedding::scale, "The scale factor."),
    py::field("zero_point", &QuantizedEmbedding::zero_point, "The zero point."),
    py::method(
        "dim", +[](const QuantizedEmbedding& q) -> std::uint64_t { return q.data.size(); },
        "The number of elements."),
    py::method("dequantize", &core::dequantize, "The represented float values."),
    py::method("dot", &core::dot, "Dot product of the two represented vectors, from integer sums.", arg("other")));

// Returns a QuantizedEmbedding, so Python receives an instance of the class declared above with
// its data, scale and zero_point fields.
constexpr auto quantize_embedding = py::function(
    "quantize_embedding", &core::quantize,
    "Quantise to signed 8-bit integers with one scale (largest magnitude maps to 127).", arg("embedding"));
// Applies the same quantisation to each embedding separately. The result list keeps the input
// order.
constexpr auto batch_quantize_embeddings = py::function(
    "batch_quantize_embeddings", &core::batch_quantize, "Quantise each embedding, in input order.", arg("embeddings"));
// Binds the same core dequantize as the class's dequantize method, so both give the same values
// for the same object.
constexpr auto dequantize_embedding = py::function(
    "dequantize_embedding", &core::dequantize, "The float values a QuantizedEmbedding represents.", arg("quantized"));
// The docstring describes a cosine of the integer data. That need not equal the cosine of the
// dequantised floats when zero_point is non-zero.
constexpr auto quantized_cosine_similarity =
    py::function("quantized_cosine_similarity", &core::quantized_cosine,
                 "Cosine similarity of the integer data of two quantised embeddings.", arg("a"), arg("b"));
// A corpus entry whose length differs from the query's yields 0.0 instead of an error, so one
// mismatched entry does not fail the whole batch.
constexpr auto batch_quantized_cosine_similarity =
    py::function("batch_quantized_cosine_similarity", &core::batch_quantized_cosine,
                 "Quantised cosine similarity with each corpus entry (0.0 for another length).", arg("query"),
                 arg("corpus"));
// The matrix is a list of rows, so the result has one element per row.
constexpr auto matmul_vector =
    py::function("matmul_vector", &core::matmul_vector, "The product of a matrix (a list of rows) and a vector.",
                 arg("matrix"), arg("vector"));
// One matrix is applied to every vector, and the result holds one product per input vector.
constexpr auto batch_matmul_vector =
    py::function("batch_matmul_vector", &core::batch_matmul_vector, "The product of a matrix with each vector.",
                 arg("matrix"), arg("vectors"));
// seed defaults to 42, so calls that omit it draw the projection from the same seed.
constexpr auto random_projection = py::function(
    "random_projection", &core::random_projection,
    "Project embeddings to target_dim dimensions with a seeded random matrix.", arg("embeddings"),
    arg("target_dim"), arg("seed", 42));
// For n embeddings the result holds n*(n-1)/2 distances. With 4 rows that is 6, ordered (0,1),
// (0,2), (0,3), (1,2), (1,3), (2,3).
constexpr auto pairwise_distances =
    py::function("pairwise_distances", &core::pairwise_distances,
                 "Cosine distances of all pairs (i, j), i < j, in row order.", arg("embeddings"));
// k defaults to 5. Each result entry pairs the neighbours' indices with their distances.
constexpr auto knn_graph = py::function(
    "knn_graph", &core::knn_graph, "For each embedding, the k nearest others as (neighbor_indices, distances).",
    arg("embeddings"), arg("k", 5));

}  // namespace ombrix::bindings::embeddings

OMBRIX_CLASS_OF(embeddings, quantized_embedding);
OMBRIX_UNIT(embeddings, quantized_embedding, quantize_embedding, batch_quantize_embeddings, dequantize_embedding,
            quantized_cosine_similarity, batch_quantized_cosine_similarity, matmul_vector, batch_matmul_vector,
            random_projection, pairwise_distances, knn_graph);
