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

// Per-source buffers of Brandes' algorithm, reused across sources.
template <class Count>
struct BrandesState {
    explicit BrandesState(Id n) : dist(n, -1), sigma(n, 0), delta(n, 0.0), pred_count(n, 0), pred_start(n, 0) {}
    std::vector<std::int64_t> dist;
    std::vector<Count> sigma;
    std::vector<double> delta;
    std::vector<Id> order;       // visiting order (the stack S, bottom first); doubles as the queue
    std::vector<Id> edge_from;   // predecessor edges (v -> w) in discovery order
    std::vector<Id> edge_to;
    std::vector<Id> pred_count, pred_start;
    std::vector<Id> preds;       // predecessors grouped by w, each group in discovery order
};

inline bool add_count(std::uint64_t& into, std::uint64_t v) noexcept { return !__builtin_add_overflow(into, v, &into); }
inline bool add_count(double& into, double v) noexcept {
    into += v;
    return true;
}

// Accumulates the dependencies of one source into score. Returns false if a path count overflowed its
// type (nothing is added then).
template <class Count>
bool brandes_source(const Digraph& g, Id s, BrandesState<Count>& st, std::vector<double>& score) {
    const Id n = g.node_count;
    st.order.clear();
    st.edge_from.clear();
    st.edge_to.clear();
    st.dist[s] = 0;
    st.sigma[s] = 1;
    st.order.push_back(s);
    bool ok = true;
    for (std::size_t head = 0; head < st.order.size(); ++head) {
        const Id v = st.order[head];
        const std::int64_t dv = st.dist[v];
        for (Id w : g.successors(v)) {
            if (w >= n) continue;
            if (st.dist[w] < 0) {
                st.dist[w] = dv + 1;
                st.order.push_back(w);
            }
            if (st.dist[w] == dv + 1) {
                ok &= add_count(st.sigma[w], st.sigma[v]);
                ++st.pred_count[w];
                st.edge_from.push_back(v);
                st.edge_to.push_back(w);
            }
        }
    }
    if (ok) {
        // Group predecessor edges by target, keeping discovery order within each group.
        Id at = 0;
        for (Id w : st.order) {
            st.pred_start[w] = at;
            at += st.pred_count[w];
        }
        st.preds.resize(at);
        for (std::size_t e = 0; e < st.edge_from.size(); ++e) st.preds[st.pred_start[st.edge_to[e]]++] = st.edge_from[e];
        // pred_start[w] now ends w's group.
        for (std::size_t i = st.order.size(); i-- > 0;) {
            const Id w = st.order[i];
            const double sigma_w = static_cast<double>(st.sigma[w]);
            const double dw = st.delta[w];
            for (Id k = st.pred_start[w] - st.pred_count[w]; k < st.pred_start[w]; ++k) {
                const Id v = st.preds[k];
                st.delta[v] = ((dw + 1.0) * (static_cast<double>(st.sigma[v]) / sigma_w)) + st.delta[v];
            }
            if (w != s) score[w] += st.delta[w];
        }
    }
    for (Id w : st.order) {
        st.dist[w] = -1;
        st.sigma[w] = 0;
        st.delta[w] = 0.0;
        st.pred_count[w] = 0;
    }
    return ok;
}

}  // namespace

// Path counts are exact 64-bit integers; a source whose counts would wrap (more than 2^64 shortest
// paths) is recomputed with floating-point counts rather than giving a wrapped, meaningless result.
std::vector<double> betweenness(const Digraph& g, bool normalized) {
    const Id n = g.node_count;
    std::vector<double> score(n, 0.0);
    if (n == 0) return score;
    BrandesState<std::uint64_t> exact(n);
    std::vector<BrandesState<double>> wide;  // built on first overflow
    for (Id s = 0; s < n; ++s) {
        if (brandes_source(g, s, exact, score)) continue;
        if (wide.empty()) wide.emplace_back(n);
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

// Ids sorted by the byte order of their names. The first eight bytes, read big-endian, decide most
// comparisons without touching the name.
std::vector<Id> sorted_by_name(std::span<const std::string_view> names) {
    struct Entry {
        std::uint64_t prefix;
        Id id;
    };
    std::vector<Entry> entries(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        unsigned char b[8] = {};
        std::memcpy(b, names[i].data(), std::min<std::size_t>(8, names[i].size()));
        std::uint64_t prefix = 0;
        for (unsigned char c : b) prefix = (prefix << 8) | c;
        entries[i] = {prefix, static_cast<Id>(i)};
    }
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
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

struct Cycles {
    std::vector<Id> ids;              // all cycles, concatenated
    std::vector<std::size_t> ends;    // end offset of each cycle in ids
};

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
