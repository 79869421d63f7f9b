// Cosine similarity over embeddings: pairs, a query against a corpus, query-by-corpus matrices, batch
// normalisation, top-k search, and the labelled in-memory embedding index.
//
// Thread-safety: the free functions are pure; batch work is spread over the process pool, each piece
// writing only its own output slots. An EmbeddingIndex is not synchronised: its user serialises changes
// against every other use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/huge_pages.hpp"
#include "platform/result.hpp"
#include "services/vector_math.hpp"

namespace ombrix::similarity {

// Value errors name the lengths that differ.
Result<float> cosine_similarity(std::span<const float> a, std::span<const float> b);
Result<std::vector<float>> batch_cosine(std::span<const float> query, const vec::RowsView& corpus);
Result<std::vector<float>> batch_normalized_dot(std::span<const float> query, const vec::RowsView& corpus);
Result<vec::Grid> similarity_matrix(const vec::RowsView& queries, const vec::RowsView& corpus, bool normalize);
vec::Rows batch_normalize(const vec::RowsView& vectors);
Result<std::vector<vec::Scored>> top_k_similar(std::span<const float> query, const vec::RowsView& corpus,
                                               std::uint64_t k);
Result<std::vector<vec::Scored>> top_k_similar_normalized(std::span<const float> query,
                                                          const vec::RowsView& corpus, std::uint64_t k);

// Labelled unit vectors in one row-major buffer, in insertion order. Every query reads the whole buffer,
// so a large one is given huge pages.
struct EmbeddingIndex {
    std::vector<float, platform::HugePageAllocator<float>> rows;
    std::vector<std::string> labels;
    std::uint64_t dim = 0;

    std::size_t size() const noexcept { return labels.size(); }

    // Appends unit-scaled copies of vectors already checked to have length `dim`.
    void append(const vec::RowsView& vectors);
    std::vector<float> scores(std::span<const float> query) const;
    // Hands each row's score with the unit-scaled query to keep(row, score), in row order.
    template <class Keep>
    void each_score(std::span<const float> query, Keep&& keep) const;
};

Result<EmbeddingIndex> make_index(const vec::RowsView& vectors, std::vector<std::string> labels);
// A failed addition leaves rows and labels as they were; the dimension of an empty index is taken from the
// first new vector before the rest are checked, and stays set.
Status add(EmbeddingIndex& index, const vec::RowsView& vectors, std::vector<std::string> labels);
Result<std::vector<float>> similarities(const EmbeddingIndex& index, std::span<const float> query);
// Best matches at or above the threshold, best first; a query of another length finds nothing.
std::vector<std::pair<std::string_view, float>> query(const EmbeddingIndex& index, std::span<const float> query,
                                                      std::uint64_t k, float threshold);

}  // namespace ombrix::similarity
