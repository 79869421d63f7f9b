// Python declarations of cosine similarity and the embedding index.
#include "binding/registry.hpp"
#include "binding/vectors.hpp"
#include "services/similarity.hpp"

namespace ombrix::bindings::similarity {

namespace core = ombrix::similarity;
using core::EmbeddingIndex;
using py::arg;

// Bound straight to the core function with no wrapper; it is not marked without_gil(), so it keeps
// the GIL while it runs.
constexpr auto cosine_similarity =
    py::function("cosine_similarity", &core::cosine_similarity,
                 "Cosine similarity of two vectors of equal length (0.0 for two empty vectors).", arg("a"), arg("b"));
// The four batch forms release the GIL for their numeric work; errors are raised once it is back.
constexpr auto batch_cosine_similarity =
    py::function("batch_cosine_similarity", &core::batch_cosine,
                 "Cosine similarity of the query with each corpus vector, in corpus order.", arg("query"),
                 arg("corpus"))
        .without_gil();
// normalize defaults to true, and the result is a list of rows, one per query, each with one
// similarity per corpus vector.
constexpr auto similarity_matrix =
    py::function("similarity_matrix", &core::similarity_matrix,
                 "Cosine similarities of every query with every corpus vector: one row per query.", arg("queries"),
                 arg("corpus"), arg("normalize", true))
        .without_gil();
// Like top_k_similar_normalized, it is declared without without_gil(), so it runs with the GIL
// held; k defaults to 10.
constexpr auto top_k_similar = py::function(
    "top_k_similar", &core::top_k_similar,
    "The k corpus vectors most similar to the query, as (index, similarity), best first.", arg("query"),
    arg("corpus"), arg("k", 10));
// One of the four batch forms marked without_gil(); each output vector keeps the length of its
// input vector.
constexpr auto batch_normalize_vectors =
    py::function("batch_normalize_vectors", &core::batch_normalize,
                 "Each vector divided by its norm (a zero vector stays zero).", arg("vectors"))
        .without_gil();
// The corpus is used as given, so corpus vectors that are not unit length yield plain dot products
// rather than cosines.
constexpr auto batch_cosine_similarity_normalized =
    py::function("batch_cosine_similarity_normalized", &core::batch_normalized_dot,
                 "Dot products of the normalised query with corpus vectors that are already unit length.",
                 arg("query"), arg("normalized_corpus"))
        .without_gil();
// Expects a corpus that is already unit length, such as the output of batch_normalize_vectors; k
// defaults to 10.
constexpr auto top_k_similar_normalized = py::function(
    "top_k_similar_normalized", &core::top_k_similar_normalized,
    "The k unit-length corpus vectors most similar to the query, as (index, similarity), best first.",
    arg("query"), arg("normalized_corpus"), arg("k", 10));

// Built through core::make_index from vectors and their labels, not through a constructor of
// EmbeddingIndex. add, query and similarities are core free functions that take the index, while
// len and dim bind its own members; query defaults to k = 10 and a threshold of 0.0.
constexpr auto embedding_index = py::record_class<EmbeddingIndex>(
    "EmbeddingIndex", "Labelled embeddings, normalised once when added, searched by cosine similarity.",
    py::constructor(&core::make_index, arg("vectors"), arg("labels")),
    py::method("add", &core::add, "Append vectors with their labels.", arg("vectors"), arg("labels")),
    py::method("query", &core::query, "Up to k (label, similarity) pairs at or above the threshold, best first.",
               arg("query"), arg("k", 10), arg("threshold", 0.0)),
    py::method("similarities", &core::similarities,
               "Similarity of the query with every stored vector, in insertion order.", arg("query")),
    py::method("len", &EmbeddingIndex::size, "The number of stored vectors."),
    py::method("dim", &EmbeddingIndex::dim, "The length of the stored vectors."));

}  // namespace ombrix::bindings::similarity

// Only embedding_index is named as a class; every other declaration in this unit is a plain
// function.
OMBRIX_CLASS_OF(similarity, embedding_index);
OMBRIX_UNIT(similarity, cosine_similarity, batch_cosine_similarity, similarity_matrix, top_k_similar,
            batch_normalize_vectors, batch_cosine_similarity_normalized, top_k_similar_normalized, embedding_index);
