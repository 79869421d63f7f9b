// Cosine similarity over embeddings: pairs, a query against a corpus, query-by-corpus matrices, batch
// normalisation, top-k search, and the labelled in-memory embedding index.
//
// Thread-safety: the free functions are pure; batch work is spread over the process pool, each piece
// writing only its own output slots. An EmbeddingIndex is guarded by the instance access rule and holds
// no lock of its own.
#include "services/similarity.hpp"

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
#include "platform/message.hpp"
#include "platform/pool.hpp"
#include "platform/result.hpp"
#include "services/vector_math.hpp"

namespace ombrix::similarity {

using vec::Grid;
using vec::Rows;
using vec::RowsView;
using vec::Scored;

enum class Reason : unsigned char {
    PairLength,
    CorpusDims,
    MatrixQueryDims,
    MatrixCorpusDims,
    LabelCount,
    ZeroDim,
    BuildDims,
    AddDims,
    QueryDims,
    kCount
};

constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "Vectors must have same length: {} vs {}",
    "Dimension mismatch: query has {} dims, corpus[{}] has {} dims",
    "Query dimension mismatch: queries[0] has {} dims, queries[{}] has {}",
    "Dimension mismatch: query has {} dims, corpus[{}] has {}",
    "vectors length ({}) must match labels length ({})",
    "Vectors must have non-zero dimension",
    "Dimension mismatch: vectors[0] has {} dims, vectors[{}] has {} dims",
    "Dimension mismatch: index has {} dims, vectors[{}] has {} dims",
    "Dimension mismatch: index has {} dims, query has {} dims",
}};

// Batches of more than this many vectors go to the pool.
constexpr std::size_t kPoolThreshold = 100;

namespace {

template <class Body>
void over_rows(std::size_t count, std::size_t width, Body&& body) {
    if (count <= kPoolThreshold)
        body(std::size_t{0}, count);
    else
        pool::parallel_for(count, vec::rows_per_piece(width), body);
}

Status check_corpus(std::span<const float> query, const RowsView& corpus) {
    const std::size_t bad = corpus.first_not_of_length(query.size());
    if (bad == corpus.size()) return {};
    return value_error(kReasonText.format(Reason::CorpusDims, {query.size(), bad, corpus.length(bad)}));
}

// Scales each of `count` rows of width d in place, on the pool.
void scale_rows(float* rows, std::size_t count, std::size_t d, void (*scale)(std::span<float>)) {
    pool::parallel_for(count, vec::rows_per_piece(d), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) scale({rows + i * d, d});
    });
}

void norms_of(const float* rows, std::size_t count, std::size_t d, float* out) {
    pool::parallel_for(count, vec::rows_per_piece(d), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = vec::clamped_norm({rows + i * d, d});
    });
}

std::vector<float> unit_copy(std::span<const float> v) {
    std::vector<float> out(v.begin(), v.end());
    vec::unit_scale(out);
    return out;
}

}  // namespace

Result<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return value_error(kReasonText.format(Reason::PairLength, {a.size(), b.size()}));
    if (a.empty()) return 0.0f;
    return vec::cosine(a, b);
}

Result<std::vector<float>> batch_cosine(std::span<const float> query, const RowsView& corpus) {
    if (corpus.empty()) return std::vector<float>{};
    if (Status s = check_corpus(query, corpus); !s) return s.error();
    const float query_norm = vec::clamped_norm(query);
    const RowsView rows = corpus.uniform(query.size());
    std::vector<float> out(rows.size());
    over_rows(rows.size(), query.size(), [&](std::size_t begin, std::size_t end) {
        const vec::Kernels& k = vec::kernels();
        for (std::size_t i = begin; i < end; ++i) {
            float dot, square;
            k.dot_and_square(rows.row(i).data(), query.data(), query.size(), &dot, &square);
            out[i] = dot / (vec::clamp_norm(std::sqrt(square)) * query_norm);
        }
    });
    return out;
}

Result<std::vector<float>> batch_normalized_dot(std::span<const float> query, const RowsView& corpus) {
    if (corpus.empty()) return std::vector<float>{};
    if (Status s = check_corpus(query, corpus); !s) return s.error();
    const std::vector<float> unit = unit_copy(query);
    const RowsView rows = corpus.uniform(query.size());
    std::vector<float> out(rows.size());
    over_rows(rows.size(), query.size(), [&](std::size_t begin, std::size_t end) {
        vec::dot_rows(unit, rows.row(begin).data(), rows.width, end - begin, out.data() + begin);
    });
    return out;
}

Result<Grid> similarity_matrix(const RowsView& queries, const RowsView& corpus, bool normalize) {
    if (queries.empty() || corpus.empty()) return Grid{};
    const std::size_t d = queries.length(0);
    if (std::size_t bad = queries.first_not_of_length(d); bad < queries.size())
        return value_error(kReasonText.format(Reason::MatrixQueryDims, {d, bad, queries.length(bad)}));
    if (std::size_t bad = corpus.first_not_of_length(d); bad < corpus.size())
        return value_error(kReasonText.format(Reason::MatrixCorpusDims, {d, bad, corpus.length(bad)}));

    const std::size_t nq = queries.size(), nc = corpus.size();
    const RowsView q_rows = queries.uniform(d);
    // Normalised: both sides guarded-unit-scaled once, then plain dot products. Raw: dot products
    // divided by the two clamped norms, each norm computed once.
    std::vector<float> q_scaled, c_scaled, q_norm, c_norm;
    const float* q_base = q_rows.data;
    const float* c_base = corpus.uniform(d).data;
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
    const std::size_t c_pieces = (nc + piece - 1) / piece;
    constexpr std::size_t kQueryTile = 64;
    const std::size_t q_tiles = (nq + kQueryTile - 1) / kQueryTile;
    pool::parallel_for(q_tiles * c_pieces, 1, [&](std::size_t t_begin, std::size_t t_end) {
        for (std::size_t t = t_begin; t < t_end; ++t) {
            const std::size_t i0 = (t / c_pieces) * kQueryTile, ni = std::min(kQueryTile, nq - i0);
            const std::size_t j0 = (t % c_pieces) * piece, nj = std::min(piece, nc - j0);
            float* tile = out.data.data() + i0 * nc + j0;
            vec::cross_dots(q_base + i0 * d, ni, c_base + j0 * d, nj, d, tile, nc);
            if (!normalize)
                for (std::size_t i = 0; i < ni; ++i)
                    for (std::size_t j = 0; j < nj; ++j) tile[i * nc + j] /= c_norm[j0 + j] * q_norm[i0 + i];
        }
    });
    return out;
}

Rows batch_normalize(const RowsView& vectors) {
    Rows out = Rows::copy_of(vectors);
    const std::size_t width = out.size() ? out.data.size() / out.size() : 0;
    over_rows(out.size(), width, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) vec::unit_scale(out.row(i));
    });
    return out;
}

Result<std::vector<Scored>> top_k_similar(std::span<const float> query, const RowsView& corpus, std::uint64_t k) {
    if (k == 0 || corpus.empty()) return std::vector<Scored>{};
    auto sims = batch_cosine(query, corpus);
    if (!sims) return sims.error();
    std::vector<Scored> items(sims->size());
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = {i, (*sims)[i]};
    vec::keep_best(items, static_cast<std::size_t>(std::min<std::uint64_t>(k, items.size())));
    return items;
}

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

// Capacity grows by whole batches, at most a sixteenth beyond what is held, so a stream of small additions
// stays amortised without leaving much slack.
void EmbeddingIndex::append(const RowsView& vectors) {
    const std::size_t needed = rows.size() + vectors.size() * dim;
    if (needed > rows.capacity()) rows.reserve(std::max(needed, rows.capacity() + rows.capacity() / 16));
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const auto v = vectors.row(i);
        const std::size_t at = rows.size();
        rows.insert(rows.end(), v.begin(), v.end());
        vec::unit_scale({rows.data() + at, v.size()});
    }
}

std::vector<float> EmbeddingIndex::scores(std::span<const float> query) const {
    const std::vector<float> unit = unit_copy(query);
    std::vector<float> out(size());
    vec::dot_rows(unit, rows.data(), dim, size(), out.data());
    return out;
}

// Rows are scored a block at a time into a buffer that stays in L1, so no score per row is written out to
// memory.
template <class Keep>
void EmbeddingIndex::each_score(std::span<const float> query, Keep&& keep) const {
    const std::vector<float> unit = unit_copy(query);
    constexpr std::size_t kBlock = 256;
    float block[kBlock];
    for (std::size_t at = 0; at < size(); at += kBlock) {
        const std::size_t count = std::min(kBlock, size() - at);
        vec::dot_rows(unit, rows.data() + at * dim, dim, count, block);
        for (std::size_t j = 0; j < count; ++j) keep(at + j, block[j]);
    }
}

Result<EmbeddingIndex> make_index(const RowsView& vectors, std::vector<std::string> labels) {
    if (vectors.size() != labels.size())
        return value_error(kReasonText.format(Reason::LabelCount, {vectors.size(), labels.size()}));
    EmbeddingIndex index;
    if (vectors.empty()) return index;
    const std::size_t d = vectors.length(0);
    if (d == 0) return value_error(kReasonText.format(Reason::ZeroDim));
    if (std::size_t bad = vectors.first_not_of_length(d); bad < vectors.size())
        return value_error(kReasonText.format(Reason::BuildDims, {d, bad, vectors.length(bad)}));
    index.dim = d;
    index.append(vectors);
    index.labels = std::move(labels);
    return index;
}

// A failed addition leaves rows and labels as they were; the dimension of an empty index is taken
// from the first new vector before the rest are checked, and stays set.
Status add(EmbeddingIndex& index, const RowsView& vectors, std::vector<std::string> labels) {
    if (vectors.size() != labels.size())
        return value_error(kReasonText.format(Reason::LabelCount, {vectors.size(), labels.size()}));
    if (vectors.empty()) return {};
    if (index.size() == 0) {
        index.dim = vectors.length(0);
        if (index.dim == 0) return value_error(kReasonText.format(Reason::ZeroDim));
    }
    if (std::size_t bad = vectors.first_not_of_length(index.dim); bad < vectors.size())
        return value_error(kReasonText.format(Reason::AddDims, {index.dim, bad, vectors.length(bad)}));
    index.append(vectors);
    index.labels.insert(index.labels.end(), std::make_move_iterator(labels.begin()),
                        std::make_move_iterator(labels.end()));
    return {};
}

Result<std::vector<float>> similarities(const EmbeddingIndex& index, std::span<const float> query) {
    if (index.size() == 0) return std::vector<float>{};
    if (query.size() != index.dim) return value_error(kReasonText.format(Reason::QueryDims, {index.dim, query.size()}));
    return index.scores(query);
}

// Best matches at or above the threshold, best first; a query of another length finds nothing.
std::vector<std::pair<std::string_view, float>> query(const EmbeddingIndex& index, std::span<const float> query,
                                                      std::uint64_t k, float threshold) {
    std::vector<std::pair<std::string_view, float>> out;
    if (index.size() == 0 || query.size() != index.dim || k == 0) return out;
    // A bounded heap selects the same best entries as selecting among all kept rows, in one pass.
    vec::BestScores best(static_cast<std::size_t>(std::min<std::uint64_t>(k, index.size())));
    // The heap's test first: the threshold test alone passes about half the rows at random, a branch no
    // predictor learns.
    index.each_score(query, [&](std::size_t i, float score) {
        if (best.admits(score) && score >= threshold) best.offer(i, score);
    });
    const std::vector<Scored> kept = best.take_sorted();
    out.reserve(kept.size());
    for (const Scored& s : kept) out.emplace_back(index.labels[s.index], s.score);
    return out;
}

}  // namespace ombrix::similarity

