// Graph algorithms over directed graphs of named nodes: PageRank (plain and weighted), Brandes
// betweenness, weakly connected components and cycle listing by depth-first search.
//
// Names are interned once into dense ids when the graph is read; the algorithms then run over a CSR
// adjacency. Ids [0, node_count) are the keys in key order; ids from node_count up are names that only
// occur as successors, which every algorithm but the components skips. Every order the algorithms use is
// key order, so results are deterministic. Depth-first search and find use explicit stacks: path length
// is bounded by memory, not by the native stack.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "graph_algo.hpp"

namespace ombrix::graph_algo {

// ---- PageRank ---------------------------------------------------------------------------------------

namespace {

// Power iteration shared by both rankings: every round starts each score at (1 - d) / N, lets spread()
// add the contributions and stops early when converged(current, next) says so.
template <class Spread, class Converged>
std::vector<double> iterate_rank(Id n, double damping, std::uint64_t iterations, Spread&& spread,
                                 Converged&& converged) {
    if (n == 0) return {};
    const double start = 1.0 / static_cast<double>(n);
    std::vector<double> current(n, start), next(n);
    const double base = (1.0 - damping) * start;
    for (std::uint64_t it = 0; it < iterations; ++it) {
        std::fill(next.begin(), next.end(), base);
        spread(current, next);
        const bool stop = converged(current, next);
        current.swap(next);
        if (stop) break;
    }
    return current;
}

}  // namespace

std::vector<double> pagerank(const Digraph& g, double damping, std::uint64_t iterations, double tolerance) {
    const Id n = g.node_count;
    auto spread = [&](const std::vector<double>& current, std::vector<double>& next) {
        for (Id u = 0; u < n; ++u) {
            const auto succ = g.successors(u);
            if (succ.empty()) continue;
            // Names that are not nodes count in the divisor; their share is lost.
            const double share = (current[u] * damping) / static_cast<double>(succ.size());
            for (Id t : succ)
                if (t < n) next[t] += share;
        }
    };
    auto converged = [&](const std::vector<double>& current, const std::vector<double>& next) {
        double change = 0.0;
        for (Id i = 0; i < n; ++i) {
            const double diff = std::fabs(current[i] - next[i]);
            if (diff > change) change = diff;  // a NaN difference never wins
        }
        return change < tolerance;
    };
    return iterate_rank(n, damping, iterations, spread, converged);
}

std::vector<double> weighted_pagerank(const Digraph& g, double damping, std::uint64_t iterations) {
    const Id n = g.node_count;
    std::vector<double> totals(n);
    for (Id u = 0; u < n; ++u) {
        double total = -0.0;
        for (std::size_t e = g.offsets[u]; e < g.offsets[u + 1]; ++e) total += g.weights[e];
        totals[u] = total;
    }
    auto spread = [&](const std::vector<double>& current, std::vector<double>& next) {
        for (Id u = 0; u < n; ++u) {
            const double total = totals[u];
            if (total <= 0.0) continue;  // a NaN total passes on (and spreads NaN)
            const double scaled = current[u] * damping;
            for (std::size_t e = g.offsets[u]; e < g.offsets[u + 1]; ++e) {
                const Id t = g.targets[e];
                if (t < n) next[t] += (g.weights[e] * scaled) / total;
            }
        }
    };
    return iterate_rank(n, damping, iterations, spread, [](const auto&, const auto&) { return false; });
}

// ---- Betweenness ------------------------------------------------------------------------------------

namespace {

// Per-source buffers of Brandes' algorithm, sized once and reused across sources.
template <class Count>
struct BrandesState {
    static constexpr Id kNone = ~Id{0};
    explicit BrandesState(const Digraph& g)
        : dist(g.node_count, -1), sigma(g.node_count, 0), delta(g.node_count, 0.0), order(g.node_count),
          first_pred(g.node_count, kNone), last_pred(g.node_count, kNone), preds(g.targets.size()) {}
    std::vector<std::int64_t> dist;
    std::vector<Count> sigma;
    std::vector<double> delta;
    std::vector<Id> order;  // visiting order (the stack S, bottom first); doubles as the queue
    // Predecessor lists as chains through preds, each in discovery order: appending is O(1) during the
    // search, with no grouping pass afterwards.
    std::vector<Id> first_pred, last_pred;
    struct Pred {
        Id from, next;
    };
    std::vector<Pred> preds;
};

inline bool add_count(std::uint64_t& into, std::uint64_t v) noexcept { return !__builtin_add_overflow(into, v, &into); }
inline bool add_count(double& into, double v) noexcept {
    into += v;
    return true;
}

// Accumulates the dependencies of one source into score and leaves the buffers reset. Returns false if a
// path count overflowed its type (nothing is added then). The loops work on raw pointers: through the
// vectors the compiler reloads every base pointer on each edge.
template <class Count>
bool brandes_source(const Digraph& g, Id s, BrandesState<Count>& st, std::vector<double>& score) {
    constexpr Id kNone = BrandesState<Count>::kNone;
    const std::size_t* offsets = g.offsets.data();
    const Id* targets = g.targets.data();
    std::int64_t* dist = st.dist.data();
    Count* sigma = st.sigma.data();
    double* delta = st.delta.data();
    Id* order = st.order.data();
    Id* first_pred = st.first_pred.data();
    Id* last_pred = st.last_pred.data();
    auto* preds = st.preds.data();

    std::size_t visited = 0;
    Id edges = 0;
    dist[s] = 0;
    sigma[s] = 1;
    order[visited++] = s;
    bool ok = true;
    for (std::size_t head = 0; head < visited; ++head) {
        const Id v = order[head];
        const std::int64_t next = dist[v] + 1;
        const Count sigma_v = sigma[v];
        for (std::size_t e = offsets[v]; e < offsets[v + 1]; ++e) {
            const Id w = targets[e];
            std::int64_t d = dist[w];  // read once: no reload waiting on the store below
            if (d < 0) {
                dist[w] = d = next;
                order[visited++] = w;
            }
            if (d == next) {
                ok &= add_count(sigma[w], sigma_v);
                preds[edges] = {v, kNone};
                if (first_pred[w] == kNone) {
                    first_pred[w] = edges;
                } else {
                    preds[last_pred[w]].next = edges;
                }
                last_pred[w] = edges++;
            }
        }
    }
    // Popping in reverse visiting order; a finished node is read no more, so it is reset right away.
    for (std::size_t i = visited; i-- > 0;) {
        const Id w = order[i];
        if (ok) {
            const double sigma_w = static_cast<double>(sigma[w]);
            const double dw = delta[w];
            for (Id k = first_pred[w]; k != kNone; k = preds[k].next) {
                const Id v = preds[k].from;
                delta[v] = ((dw + 1.0) * (static_cast<double>(sigma[v]) / sigma_w)) + delta[v];
            }
            if (w != s) score[w] += dw;
        }
        dist[w] = -1;
        sigma[w] = 0;
        delta[w] = 0.0;
        first_pred[w] = kNone;
    }
    return ok;
}

}  // namespace

// Path counts are exact 64-bit integers; a source whose counts would wrap (more than 2^64 shortest
// paths) is recomputed with floating-point counts rather than giving a wrapped, meaningless result.
std::vector<double> betweenness(const Digraph& all, bool normalized) {
    const Id n = all.node_count;
    std::vector<double> score(n, 0.0);
    if (n == 0) return score;
    // The search only follows edges between nodes: drop the others once, not on every visit.
    Digraph nodes_only;
    if (all.name_count > n) {
        nodes_only.node_count = nodes_only.name_count = n;
        for (Id v = 0; v < n; ++v) {
            for (Id w : all.successors(v))
                if (w < n) nodes_only.targets.push_back(w);
            nodes_only.offsets.push_back(nodes_only.targets.size());
        }
    }
    const Digraph& g = all.name_count > n ? nodes_only : all;
    BrandesState<std::uint64_t> exact(g);
    std::vector<BrandesState<double>> wide;  // built on first overflow
    for (Id s = 0; s < n; ++s) {
        if (brandes_source(g, s, exact, score)) continue;
        if (wide.empty()) wide.emplace_back(g);
        brandes_source(g, s, wide.front(), score);
    }
    if (normalized && n >= 3) {
        const double factor = 1.0 / ((static_cast<double>(n) - 1.0) * (static_cast<double>(n) - 2.0));
        for (double& x : score) x *= factor;
    }
    return score;
}

// ---- Connected components ---------------------------------------------------------------------------

namespace {

Id find_root(std::vector<Id>& parent, Id x) noexcept {
    Id root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {  // full path compression
        const Id up = parent[x];
        parent[x] = root;
        x = up;
    }
    return root;
}

// Ids sorted by the byte order of their names. Eight bytes after the prefix that all names share
// (code graphs name nodes "pkg.module.x" or "src/dir/file"), read big-endian, decide most comparisons
// without touching the names.
std::vector<Id> sorted_by_name(std::span<const std::string_view> names) {
    struct Entry {
        std::uint64_t key;
        Id id;
    };
    std::size_t shared = names.empty() ? 0 : names[0].size();
    for (std::string_view name : names) {
        std::size_t k = 0;
        const std::size_t limit = std::min(shared, name.size());
        while (k < limit && name[k] == names[0][k]) ++k;
        shared = k;
    }
    std::vector<Entry> entries(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view rest = names[i].substr(shared);
        unsigned char b[8] = {};
        std::memcpy(b, rest.data(), std::min<std::size_t>(8, rest.size()));
        std::uint64_t key = 0;
        for (unsigned char c : b) key = (key << 8) | c;
        entries[i] = {key, static_cast<Id>(i)};
    }
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (a.key != b.key) return a.key < b.key;
        return names[a.id] < names[b.id];
    });
    std::vector<Id> out(names.size());
    for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].id;
    return out;
}

}  // namespace

// Groups of ids, each in ascending name order; groups ordered by their smallest name. names holds the
// name of every id (keys and successor-only names).
std::vector<std::vector<Id>> components(const Digraph& g, std::span<const std::string_view> names) {
    const Id total = g.name_count;
    std::vector<Id> parent(total);
    for (Id i = 0; i < total; ++i) parent[i] = i;
    for (Id u = 0; u < g.node_count; ++u) {
        for (Id t : g.successors(u)) {
            const Id ru = find_root(parent, u);
            const Id rt = find_root(parent, t);
            if (ru != rt) parent[ru] = rt;
        }
    }
    constexpr Id kNone = ~Id{0};
    std::vector<Id> group_of_root(total, kNone);
    std::vector<std::vector<Id>> groups;
    for (Id id : sorted_by_name(names)) {
        const Id r = find_root(parent, id);
        if (group_of_root[r] == kNone) {
            group_of_root[r] = static_cast<Id>(groups.size());
            groups.emplace_back();
        }
        groups[group_of_root[r]].push_back(id);
    }
    return groups;
}

// ---- Cycles -----------------------------------------------------------------------------------------

Cycles cycles(const Digraph& g) {
    const Id n = g.node_count;
    enum : unsigned char { White, Grey, Black };
    std::vector<unsigned char> colour(n, White);
    std::vector<std::size_t> depth(n);  // position on the path while grey
    struct Frame {
        Id v;
        std::size_t next;  // next edge of v to follow
    };
    std::vector<Frame> path;
    Cycles out;
    auto enter = [&](Id v) {
        colour[v] = Grey;
        depth[v] = path.size();
        path.push_back({v, g.offsets[v]});
    };
    for (Id root = 0; root < n; ++root) {
        if (colour[root] != White) continue;
        enter(root);
        while (!path.empty()) {
            Frame& top = path.back();
            if (top.next == g.offsets[top.v + 1]) {
                colour[top.v] = Black;
                path.pop_back();
                continue;
            }
            const Id w = g.targets[top.next++];
            if (w >= n) continue;
            if (colour[w] == White) {
                enter(w);  // may reallocate path: top is not used past this point
            } else if (colour[w] == Grey && path.size() - depth[w] >= 2) {
                for (std::size_t i = depth[w]; i < path.size(); ++i) out.ids.push_back(path[i].v);
                out.ends.push_back(out.ids.size());
            }
        }
    }
    return out;
}

}  // namespace ombrix::graph_algo

