// Transitional: the units still declared in their service files, exported to the registry until each
// moves to binding/.
#include "binding/registry.hpp"

namespace ombrix::registry {
extern PyMethodDef fn_cosine_similarity;
extern PyMethodDef fn_batch_cosine_similarity;
extern PyMethodDef fn_similarity_matrix;
extern PyMethodDef fn_top_k_similar;
extern PyMethodDef fn_batch_normalize_vectors;
extern PyMethodDef fn_batch_cosine_similarity_normalized;
extern PyMethodDef fn_top_k_similar_normalized;
PyTypeObject* cls_EmbeddingIndex();
PyTypeObject* cls_QuantizedEmbedding();
extern PyMethodDef fn_quantize_embedding;
extern PyMethodDef fn_batch_quantize_embeddings;
extern PyMethodDef fn_dequantize_embedding;
extern PyMethodDef fn_quantized_cosine_similarity;
extern PyMethodDef fn_batch_quantized_cosine_similarity;
extern PyMethodDef fn_matmul_vector;
extern PyMethodDef fn_batch_matmul_vector;
extern PyMethodDef fn_random_projection;
extern PyMethodDef fn_pairwise_distances;
extern PyMethodDef fn_knn_graph;
PyTypeObject* cls_SessionStats();
extern PyMethodDef fn_scan_usage_file;
extern PyMethodDef fn_scan_usage_files;
}  // namespace ombrix::registry

namespace ombrix::bindings::similarity {
inline constexpr std::array<registry::Entry, 8> exports = {
    registry::Entry{"cosine_similarity", registry::Kind::Function, &registry::fn_cosine_similarity, nullptr},
    registry::Entry{"batch_cosine_similarity", registry::Kind::Function, &registry::fn_batch_cosine_similarity, nullptr},
    registry::Entry{"similarity_matrix", registry::Kind::Function, &registry::fn_similarity_matrix, nullptr},
    registry::Entry{"top_k_similar", registry::Kind::Function, &registry::fn_top_k_similar, nullptr},
    registry::Entry{"batch_normalize_vectors", registry::Kind::Function, &registry::fn_batch_normalize_vectors, nullptr},
    registry::Entry{"batch_cosine_similarity_normalized", registry::Kind::Function, &registry::fn_batch_cosine_similarity_normalized, nullptr},
    registry::Entry{"top_k_similar_normalized", registry::Kind::Function, &registry::fn_top_k_similar_normalized, nullptr},
    registry::Entry{"EmbeddingIndex", registry::Kind::Class, nullptr, &registry::cls_EmbeddingIndex}};
}  // namespace ombrix::bindings::similarity
static_assert(::ombrix::registry::unit_matches("similarity", ::ombrix::bindings::similarity::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_similarity = {::ombrix::bindings::similarity::exports.data(),
                                                          ::ombrix::bindings::similarity::exports.size()};

namespace ombrix::bindings::embeddings {
inline constexpr std::array<registry::Entry, 11> exports = {
    registry::Entry{"QuantizedEmbedding", registry::Kind::Class, nullptr, &registry::cls_QuantizedEmbedding},
    registry::Entry{"quantize_embedding", registry::Kind::Function, &registry::fn_quantize_embedding, nullptr},
    registry::Entry{"batch_quantize_embeddings", registry::Kind::Function, &registry::fn_batch_quantize_embeddings, nullptr},
    registry::Entry{"dequantize_embedding", registry::Kind::Function, &registry::fn_dequantize_embedding, nullptr},
    registry::Entry{"quantized_cosine_similarity", registry::Kind::Function, &registry::fn_quantized_cosine_similarity, nullptr},
    registry::Entry{"batch_quantized_cosine_similarity", registry::Kind::Function, &registry::fn_batch_quantized_cosine_similarity, nullptr},
    registry::Entry{"matmul_vector", registry::Kind::Function, &registry::fn_matmul_vector, nullptr},
    registry::Entry{"batch_matmul_vector", registry::Kind::Function, &registry::fn_batch_matmul_vector, nullptr},
    registry::Entry{"random_projection", registry::Kind::Function, &registry::fn_random_projection, nullptr},
    registry::Entry{"pairwise_distances", registry::Kind::Function, &registry::fn_pairwise_distances, nullptr},
    registry::Entry{"knn_graph", registry::Kind::Function, &registry::fn_knn_graph, nullptr}};
}  // namespace ombrix::bindings::embeddings
static_assert(::ombrix::registry::unit_matches("embeddings", ::ombrix::bindings::embeddings::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_embeddings = {::ombrix::bindings::embeddings::exports.data(),
                                                          ::ombrix::bindings::embeddings::exports.size()};

namespace ombrix::bindings::usage {
inline constexpr std::array<registry::Entry, 3> exports = {
    registry::Entry{"SessionStats", registry::Kind::Class, nullptr, &registry::cls_SessionStats},
    registry::Entry{"scan_usage_file", registry::Kind::Function, &registry::fn_scan_usage_file, nullptr},
    registry::Entry{"scan_usage_files", registry::Kind::Function, &registry::fn_scan_usage_files, nullptr}};
}  // namespace ombrix::bindings::usage
static_assert(::ombrix::registry::unit_matches("usage", ::ombrix::bindings::usage::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_usage = {::ombrix::bindings::usage::exports.data(),
                                                          ::ombrix::bindings::usage::exports.size()};
