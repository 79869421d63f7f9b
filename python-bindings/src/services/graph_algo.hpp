// Graph algorithms over directed graphs of dense ids: PageRank (plain and weighted), Brandes betweenness,
// weakly connected components and cycle listing by depth-first search.
//
// Ids [0, node_count) are the keys of the caller's graph in key order; ids from node_count up are names that
// only occur as successors, which every algorithm but the components skips. Every order the algorithms use
// is key order, so results are deterministic.
//
// Thread-safety: all functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ombrix::graph_algo {

using Id = std::uint32_t;

struct Digraph {
    Id node_count = 0;                   // keys
    Id name_count = 0;                   // keys plus successor-only names
    std::vector<std::size_t> offsets{0};  // node_count + 1 entries into targets
    std::vector<Id> targets;             // successors of each key in list order, duplicates kept
    std::vector<double> weights;         // parallel to targets for weighted graphs, else empty

    std::span<const Id> successors(Id v) const noexcept {
        return {targets.data() + offsets[v], offsets[v + 1] - offsets[v]};
    }
};

// Scores of the keys, indexed by id.
std::vector<double> pagerank(const Digraph& g, double damping, std::uint64_t iterations, double tolerance);
std::vector<double> weighted_pagerank(const Digraph& g, double damping, std::uint64_t iterations);
// Predecessor chains index the edges with 32 bits: the graph has fewer than 2^32 - 1 edges.
std::vector<double> betweenness(const Digraph& all, bool normalized);

// Groups of ids, each in ascending name order; groups ordered by their smallest name. names holds the
// name of every id (keys and successor-only names).
std::vector<std::vector<Id>> components(const Digraph& g, std::span<const std::string_view> names);

struct Cycles {
    std::vector<Id> ids;            // all cycles, concatenated
    std::vector<std::size_t> ends;  // end offset of each cycle in ids
};
Cycles cycles(const Digraph& g);

}  // namespace ombrix::graph_algo
