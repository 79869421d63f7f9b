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
extern PyMethodDef fn_chunk_by_sentences;
extern PyMethodDef fn_chunk_by_chars;
extern PyMethodDef fn_chunk_by_paragraphs;
extern PyMethodDef fn_detect_doc_type;
extern PyMethodDef fn_count_tokens_approx;
PyTypeObject* cls_ChunkInfo();
extern PyMethodDef fn_count_lines;
extern PyMethodDef fn_find_line_boundaries;
extern PyMethodDef fn_line_at_offset;
extern PyMethodDef fn_chunk_with_overlap;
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
extern PyMethodDef fn_is_stdlib_module;
extern PyMethodDef fn_batch_is_stdlib_modules;
extern PyMethodDef fn_filter_stdlib_imports;
extern PyMethodDef fn_extract_identifiers;
extern PyMethodDef fn_extract_identifiers_with_positions;
extern PyMethodDef fn_pagerank;
extern PyMethodDef fn_weighted_pagerank;
extern PyMethodDef fn_betweenness_centrality;
extern PyMethodDef fn_connected_components;
extern PyMethodDef fn_detect_cycles;
PyTypeObject* cls_BpeTokenizer();
extern PyMethodDef fn_count_tokens_fast;
extern PyMethodDef fn_count_tokens_fast_batch;
PyTypeObject* cls_MessageSlot();
PyTypeObject* cls_FitResult();
extern PyMethodDef fn_fit_context;
extern PyMethodDef fn_truncate_message;
extern PyMethodDef fn_batch_score_messages;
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

namespace ombrix::bindings::chunking {
inline constexpr std::array<registry::Entry, 10> exports = {
    registry::Entry{"chunk_by_sentences", registry::Kind::Function, &registry::fn_chunk_by_sentences, nullptr},
    registry::Entry{"chunk_by_chars", registry::Kind::Function, &registry::fn_chunk_by_chars, nullptr},
    registry::Entry{"chunk_by_paragraphs", registry::Kind::Function, &registry::fn_chunk_by_paragraphs, nullptr},
    registry::Entry{"detect_doc_type", registry::Kind::Function, &registry::fn_detect_doc_type, nullptr},
    registry::Entry{"count_tokens_approx", registry::Kind::Function, &registry::fn_count_tokens_approx, nullptr},
    registry::Entry{"ChunkInfo", registry::Kind::Class, nullptr, &registry::cls_ChunkInfo},
    registry::Entry{"count_lines", registry::Kind::Function, &registry::fn_count_lines, nullptr},
    registry::Entry{"find_line_boundaries", registry::Kind::Function, &registry::fn_find_line_boundaries, nullptr},
    registry::Entry{"line_at_offset", registry::Kind::Function, &registry::fn_line_at_offset, nullptr},
    registry::Entry{"chunk_with_overlap", registry::Kind::Function, &registry::fn_chunk_with_overlap, nullptr}};
}  // namespace ombrix::bindings::chunking
static_assert(::ombrix::registry::unit_matches("chunking", ::ombrix::bindings::chunking::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_chunking = {::ombrix::bindings::chunking::exports.data(),
                                                          ::ombrix::bindings::chunking::exports.size()};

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

namespace ombrix::bindings::ast_indexer {
inline constexpr std::array<registry::Entry, 5> exports = {
    registry::Entry{"is_stdlib_module", registry::Kind::Function, &registry::fn_is_stdlib_module, nullptr},
    registry::Entry{"batch_is_stdlib_modules", registry::Kind::Function, &registry::fn_batch_is_stdlib_modules, nullptr},
    registry::Entry{"filter_stdlib_imports", registry::Kind::Function, &registry::fn_filter_stdlib_imports, nullptr},
    registry::Entry{"extract_identifiers", registry::Kind::Function, &registry::fn_extract_identifiers, nullptr},
    registry::Entry{"extract_identifiers_with_positions", registry::Kind::Function, &registry::fn_extract_identifiers_with_positions, nullptr}};
}  // namespace ombrix::bindings::ast_indexer
static_assert(::ombrix::registry::unit_matches("ast_indexer", ::ombrix::bindings::ast_indexer::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_ast_indexer = {::ombrix::bindings::ast_indexer::exports.data(),
                                                          ::ombrix::bindings::ast_indexer::exports.size()};

namespace ombrix::bindings::graph_algo {
inline constexpr std::array<registry::Entry, 5> exports = {
    registry::Entry{"pagerank", registry::Kind::Function, &registry::fn_pagerank, nullptr},
    registry::Entry{"weighted_pagerank", registry::Kind::Function, &registry::fn_weighted_pagerank, nullptr},
    registry::Entry{"betweenness_centrality", registry::Kind::Function, &registry::fn_betweenness_centrality, nullptr},
    registry::Entry{"connected_components", registry::Kind::Function, &registry::fn_connected_components, nullptr},
    registry::Entry{"detect_cycles", registry::Kind::Function, &registry::fn_detect_cycles, nullptr}};
}  // namespace ombrix::bindings::graph_algo
static_assert(::ombrix::registry::unit_matches("graph_algo", ::ombrix::bindings::graph_algo::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_graph_algo = {::ombrix::bindings::graph_algo::exports.data(),
                                                          ::ombrix::bindings::graph_algo::exports.size()};

namespace ombrix::bindings::tokenizer {
inline constexpr std::array<registry::Entry, 3> exports = {
    registry::Entry{"BpeTokenizer", registry::Kind::Class, nullptr, &registry::cls_BpeTokenizer},
    registry::Entry{"count_tokens_fast", registry::Kind::Function, &registry::fn_count_tokens_fast, nullptr},
    registry::Entry{"count_tokens_fast_batch", registry::Kind::Function, &registry::fn_count_tokens_fast_batch, nullptr}};
}  // namespace ombrix::bindings::tokenizer
static_assert(::ombrix::registry::unit_matches("tokenizer", ::ombrix::bindings::tokenizer::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_tokenizer = {::ombrix::bindings::tokenizer::exports.data(),
                                                          ::ombrix::bindings::tokenizer::exports.size()};

namespace ombrix::bindings::context_fitter {
inline constexpr std::array<registry::Entry, 5> exports = {
    registry::Entry{"MessageSlot", registry::Kind::Class, nullptr, &registry::cls_MessageSlot},
    registry::Entry{"FitResult", registry::Kind::Class, nullptr, &registry::cls_FitResult},
    registry::Entry{"fit_context", registry::Kind::Function, &registry::fn_fit_context, nullptr},
    registry::Entry{"truncate_message", registry::Kind::Function, &registry::fn_truncate_message, nullptr},
    registry::Entry{"batch_score_messages", registry::Kind::Function, &registry::fn_batch_score_messages, nullptr}};
}  // namespace ombrix::bindings::context_fitter
static_assert(::ombrix::registry::unit_matches("context_fitter", ::ombrix::bindings::context_fitter::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_context_fitter = {::ombrix::bindings::context_fitter::exports.data(),
                                                          ::ombrix::bindings::context_fitter::exports.size()};

namespace ombrix::bindings::usage {
inline constexpr std::array<registry::Entry, 3> exports = {
    registry::Entry{"SessionStats", registry::Kind::Class, nullptr, &registry::cls_SessionStats},
    registry::Entry{"scan_usage_file", registry::Kind::Function, &registry::fn_scan_usage_file, nullptr},
    registry::Entry{"scan_usage_files", registry::Kind::Function, &registry::fn_scan_usage_files, nullptr}};
}  // namespace ombrix::bindings::usage
static_assert(::ombrix::registry::unit_matches("usage", ::ombrix::bindings::usage::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_usage = {::ombrix::bindings::usage::exports.data(),
                                                          ::ombrix::bindings::usage::exports.size()};
