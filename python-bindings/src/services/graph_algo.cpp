// Graph algorithms over directed graphs of named nodes: PageRank (plain and weighted), Brandes
// betweenness, weakly connected components and cycle listing by depth-first search.
//
// Names are interned once into dense ids when the graph is read; the algorithms then run over a CSR
// adjacency. Ids [0, node_count) are the keys in key order; ids from node_count up are names that only
// occur as successors, which every algorithm but the components skips. Every order the algorithms use is
// key order, so results are deterministic. Depth-first search and find use explicit stacks: path length
// is bounded by memory, not by the native stack.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "services/graph_algo.hpp"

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

// Brandes' algorithm, one breadth-first search per source, tuned for graphs of a few edges per node,
// where the cost is in mispredicted branches more than in instructions:
// - Predecessors are pulled, not listed: v precedes w on a shortest path exactly when v has an edge to w
//   and level(v) + 1 = level(w). When w leaves the queue the level before it is complete, so a scan of w's
//   in-edges against the levels finds them; each is recorded as a (predecessor, w) pair. The pairs come
//   out grouped by w in visiting order and the accumulation walks them backwards in one flat loop.
// - The scans store unconditionally and advance their cursors by the test's outcome, and every adjacency
//   list is padded to whole chunks of kChunk entries with a sink node that no test accepts: the inner
//   loops then run a fixed-length body, usually once per node, instead of exiting after a varying count.
// Where nearly every list is one entry long (chains, stars, trees) the branches predict well, padding would
// only add work and pulling costs every in-edge where listing costs only the predecessors: such graphs take
// a plain search that lists each node's predecessors as it pushes (brandes_source_listed).
// The dependency sums stay bit for bit those of per-node predecessor lists: w's term still reaches each
// predecessor v in reverse visiting order of w, and a duplicate edge still counts once per copy.
constexpr Id kChunk = 4;
constexpr Id kUnreached = ~Id{0};
constexpr Id kSink = kUnreached - 1;  // the sink's level: neither unreached nor ever one below a real level

// Adjacency lists over ids [0, n), each padded with the sink id n to a multiple of kChunk entries.
struct PaddedLists {
    std::vector<std::size_t> offsets;  // n + 1 entries
    std::vector<Id> ids;
};

// successors(v, emit) calls emit(w) for each list entry of v, in order.
template <class Successors>
PaddedLists padded_lists(Id n, const std::vector<std::size_t>& lengths, Successors&& successors) {
    PaddedLists out;
    out.offsets.resize(std::size_t{n} + 1);
    std::size_t total = 0;
    for (Id v = 0; v < n; ++v) {
        out.offsets[v] = total;
        total += (lengths[v] + kChunk - 1) / kChunk * kChunk;
    }
    out.offsets[n] = total;
    out.ids.assign(total, n);
    for (Id v = 0; v < n; ++v) {
        std::size_t at = out.offsets[v];
        successors(v, [&](Id w) { out.ids[at++] = w; });
    }
    return out;
}

// Per-source buffers, sized once and reused across sources; every entry a search touches is reset before
// the next source starts. Node arrays have n + 1 entries, the last being the sink's.
template <class Count>
struct BrandesState {
    BrandesState(Id n, std::size_t edges)
        : level(std::size_t{n} + 1, kUnreached), sigma(std::size_t{n} + 1, 0), sigma_real(std::size_t{n} + 1, 0.0),
          delta(std::size_t{n} + 1, 0.0), order(std::size_t{n} + 1), pairs(edges + 1) {
        level[n] = kSink;
    }
    std::vector<Id> level;           // distance from the source
    std::vector<Count> sigma;        // shortest-path counts
    std::vector<double> sigma_real;  // sigma as a double, for the accumulation
    std::vector<double> delta;
    std::vector<Id> order;    // visiting order (the stack S, bottom first), doubling as the queue; one spare slot
    std::vector<std::uint64_t> pairs;  // node << 32 | predecessor, in visiting order of the node; one spare slot
};

// How a search keeps its path counts. Exact counts are summed by the pull, at w, in in-edge order: an
// integer sum, and whether it wraps, do not depend on the order. Floating-point counts are summed in
// breadth-first order, at the push, where their rounding is defined.
enum class Counting {
    bounded,  // exact; gives up once a count reaches the bound (a power of two) under which no in-degree's
              // worth of counts can wrap when summed, so that the sums need no check of their own
    checked,  // exact; gives up when a sum wraps
    real,     // 64-bit floats
};
template <Counting kMode>
using CountOf = std::conditional_t<kMode == Counting::real, double, std::uint64_t>;

// Accumulates the dependencies of one source into score and leaves the buffers reset. Returns false if
// the counting gave up (nothing is added then). The loops work on raw pointers: through the vectors the
// compiler reloads every base pointer on each edge.
template <Counting kMode>
bool brandes_source(const PaddedLists& out, const PaddedLists& in, Id s, BrandesState<CountOf<kMode>>& st,
                    std::uint64_t bound, std::vector<double>& score) {
    using Count = CountOf<kMode>;
    constexpr bool kExact = kMode != Counting::real;
    const std::size_t* out_offsets = out.offsets.data();
    const Id* targets = out.ids.data();
    const std::size_t* in_offsets = in.offsets.data();
    const Id* sources = in.ids.data();
    Id* level = st.level.data();
    Count* sigma = st.sigma.data();
    double* sigma_real = st.sigma_real.data();
    double* delta = st.delta.data();
    Id* order = st.order.data();
    auto* pairs = st.pairs.data();

    std::size_t visited = 1, paired = 0;
    bool ok = true;
    std::uint64_t all_counts = 0;  // every count or-ed in: at or above the bound exactly when one of them is
    // Pushes v's out-edges: each unreached successor gets the next level and joins the queue.
    auto push = [&](Id v, Count sigma_v) {
        const Id next = level[v] + 1;
        for (std::size_t e = out_offsets[v], end = out_offsets[v + 1]; e < end; e += kChunk) {
#pragma GCC unroll 16
            for (Id lane = 0; lane < kChunk; ++lane) {
                const Id w = targets[e + lane];
                const Id d = level[w];
                const bool fresh = d == kUnreached;
                level[w] = fresh ? next : d;
                order[visited] = w;
                visited += fresh;
                if constexpr (!kExact) {
                    if (level[w] == next) sigma[w] += sigma_v;
                }
            }
        }
    };
    level[s] = 0;
    sigma[s] = 1;
    order[0] = s;
    push(s, 1);  // the source has no predecessors to pull
    for (std::size_t head = 1; head < visited; ++head) {
        const Id v = order[head];
        const Id before_v = level[v] - 1;
        const std::uint64_t to = std::uint64_t{v} << 32;
        Count count = 0;
        bool wrapped = false;
        for (std::size_t e = in_offsets[v], end = in_offsets[v + 1]; e < end; e += kChunk) {
#pragma GCC unroll 16
            for (Id lane = 0; lane < kChunk; ++lane) {
                const Id u = sources[e + lane];
                const bool before = level[u] == before_v;
                pairs[paired] = to | u;
                paired += before;
                if constexpr (kMode == Counting::checked) {
                    wrapped |= __builtin_add_overflow(count, sigma[u] & (Count{0} - before), &count);
                } else if constexpr (kMode == Counting::bounded) {
                    count += sigma[u] & (Count{0} - before);
                }
            }
        }
        if constexpr (kExact) {
            if constexpr (kMode == Counting::bounded) {
                all_counts |= count;
            } else {
                ok &= !wrapped;
            }
            sigma[v] = count;
        }
        push(v, sigma[v]);
    }
    if constexpr (kMode == Counting::bounded) ok = all_counts < bound;
    if (ok) {
        for (std::size_t i = 0; i < visited; ++i) {
            const Id v = order[i];
            if constexpr (kMode == Counting::bounded) {
                // Below the bound, and so below 2^63: the signed conversion is the same and cheaper.
                sigma_real[v] = static_cast<double>(static_cast<std::int64_t>(sigma[v]));
            } else {
                sigma_real[v] = static_cast<double>(sigma[v]);
            }
        }
        for (std::size_t k = paired; k-- > 0;) {
            const Id v = static_cast<Id>(pairs[k]), w = static_cast<Id>(pairs[k] >> 32);
            delta[v] = ((delta[w] + 1.0) * (sigma_real[v] / sigma_real[w])) + delta[v];
        }
    }
    // A finished node is read no more: everything but the source scores its dependency and is reset.
    for (std::size_t i = visited; i-- > 1;) {
        const Id w = order[i];
        if (ok) score[w] += delta[w];
        level[w] = kUnreached;
        if constexpr (!kExact) sigma[w] = 0;  // exact counts are assigned, not summed, where they are set
        delta[w] = 0.0;
    }
    level[s] = kUnreached;
    sigma[s] = 0;
    delta[s] = 0.0;
    return ok;
}

// Per-source buffers of the listing search, sized once and reused across sources.
template <class Count>
struct ListedState {
    static constexpr Id kNone = ~Id{0};
    explicit ListedState(const Digraph& g)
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

// The search where lists are one entry long: predecessors listed at the push, as chains through preds.
// Accumulates the dependencies of one source into score and leaves the buffers reset. Returns false if a
// path count overflowed its type (nothing is added then). The loops work on raw pointers: through the
// vectors the compiler reloads every base pointer on each edge.
template <class Count>
bool brandes_source_listed(const Digraph& g, Id s, ListedState<Count>& st, std::vector<double>& score) {
    constexpr Id kNone = ListedState<Count>::kNone;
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
// paths) is recomputed with floating-point counts rather than giving a wrapped, meaningless result. The
// first search of a source skips the check on every sum: it gives up as soon as a count is large enough
// that a sum could wrap, and the source is searched again with the checks.
std::vector<double> betweenness(const Digraph& g, bool normalized) {
    const Id n = g.node_count;
    std::vector<double> score(n, 0.0);
    if (n == 0) return score;
    // The search only follows edges between nodes: the others are dropped here, once.
    std::vector<std::size_t> out_degree(n, 0), in_degree(n, 0);
    std::size_t edges = 0;
    for (Id v = 0; v < n; ++v) {
        for (Id w : g.successors(v)) {
            if (w >= n) continue;
            ++out_degree[v];
            ++in_degree[w];
            ++edges;
        }
    }
    auto node_successors = [&](Id v, auto&& emit) {
        for (Id w : g.successors(v))
            if (w < n) emit(w);
    };
    // Padding to kChunk that would more than double the entries of the out- and in-lists marks a graph of
    // lists one entry long.
    auto padded = [](std::size_t length) { return (length + kChunk - 1) / kChunk * kChunk; };
    std::size_t padded_entries = 0;
    for (Id v = 0; v < n; ++v) padded_entries += padded(out_degree[v]) + padded(in_degree[v]);
    if (padded_entries > 4 * edges) {
        Digraph nodes_only;
        nodes_only.node_count = nodes_only.name_count = n;
        nodes_only.offsets.reserve(std::size_t{n} + 1);
        nodes_only.targets.reserve(edges);
        for (Id v = 0; v < n; ++v) {
            node_successors(v, [&](Id w) { nodes_only.targets.push_back(w); });
            nodes_only.offsets.push_back(nodes_only.targets.size());
        }
        ListedState<std::uint64_t> exact(nodes_only);
        std::vector<ListedState<double>> wide;  // built on first overflow
        for (Id s = 0; s < n; ++s) {
            if (brandes_source_listed(nodes_only, s, exact, score)) continue;
            if (wide.empty()) wide.emplace_back(nodes_only);
            brandes_source_listed(nodes_only, s, wide.front(), score);
        }
    } else {
        const PaddedLists out = padded_lists(n, out_degree, node_successors);
        // In-edges in order of their source, duplicates kept: filled by walking the out-lists once.
        PaddedLists in = padded_lists(n, in_degree, [](Id, auto&&) {});
        std::vector<std::size_t> fill(in.offsets.begin(), in.offsets.end() - 1);
        for (Id v = 0; v < n; ++v) node_successors(v, [&](Id w) { in.ids[fill[w]++] = v; });
        // Counts below the bound, summed at most the largest in-degree at a time, stay below 2^64. The bound
        // is a power of two no larger than 2^63, so every count under it is a signed 64-bit integer too.
        const std::size_t most_in = *std::max_element(in_degree.begin(), in_degree.end());
        const std::uint64_t bound =
            std::bit_floor(std::numeric_limits<std::uint64_t>::max() / std::max<std::size_t>(1, most_in));
        BrandesState<std::uint64_t> exact(n, edges);
        std::vector<BrandesState<double>> wide;  // built on first overflow
        for (Id s = 0; s < n; ++s) {
            if (brandes_source<Counting::bounded>(out, in, s, exact, bound, score)) continue;
            if (brandes_source<Counting::checked>(out, in, s, exact, bound, score)) continue;
            if (wide.empty()) wide.emplace_back(n, edges);
            brandes_source<Counting::real>(out, in, s, wide.front(), bound, score);
        }
    }
    if (normalized && n >= 3) {
        const double factor = 1.0 / ((static_cast<double>(n) - 1.0) * (static_cast<double>(n) - 2.0));
        for (double& x : score) x *= factor;
    }
    return score;
}

// ---- Connected components ---------------------------------------------------------------------------

namespace {

// Disjoint sets with union by size and full path compression: any sequence of m operations on n ids
// costs O(m α(n)). Without the union rule a chain joined end to end grows trees of linear height, and
// compression alone leaves O(log n) per operation.
class DisjointSets {
public:
    explicit DisjointSets(Id count) : parent_(count), size_(count, 1) {
        for (Id i = 0; i < count; ++i) parent_[i] = i;
    }

    Id find(Id x) noexcept {
        Id root = x;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[x] != root) {
            const Id up = parent_[x];
            parent_[x] = root;
            x = up;
        }
        return root;
    }

    void unite(Id a, Id b) noexcept {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (size_[a] < size_[b]) std::swap(a, b);
        parent_[b] = a;
        size_[a] += size_[b];
    }

private:
    std::vector<Id> parent_;
    std::vector<Id> size_;
};

struct KeyedId {
    std::uint64_t key;
    Id id;
};

// Entries in ascending key order, stably, in linear time: one counting pass per key byte, least
// significant first, skipping the bytes that every key has alike.
void radix_sort_by_key(std::vector<KeyedId>& entries) {
    if (entries.size() < 2) return;
    std::vector<std::array<std::size_t, 256>> counts(8);
    for (const KeyedId& e : entries)
        for (unsigned b = 0; b < 8; ++b) ++counts[b][(e.key >> (8 * b)) & 0xFF];
    std::vector<KeyedId> buffer(entries.size());
    for (unsigned b = 0; b < 8; ++b) {
        std::array<std::size_t, 256>& count = counts[b];
        if (count[(entries[0].key >> (8 * b)) & 0xFF] == entries.size()) continue;
        std::size_t sum = 0;
        for (std::size_t& c : count) sum += std::exchange(c, sum);
        for (const KeyedId& e : entries) buffer[count[(e.key >> (8 * b)) & 0xFF]++] = e;
        entries.swap(buffer);
    }
}

// Ids sorted by the byte order of their names. The eight bytes after the prefix that all names share
// (code graphs name nodes "pkg.module.x" or "src/dir/file"), read big-endian, order the names by a radix
// sort; only names that agree on those eight bytes are then compared in full.
std::vector<Id> sorted_by_name(std::span<const std::string_view> names) {
    std::size_t shared = names.empty() ? 0 : names[0].size();
    for (std::string_view name : names) {
        std::size_t k = 0;
        const std::size_t limit = std::min(shared, name.size());
        while (k < limit && name[k] == names[0][k]) ++k;
        shared = k;
    }
    std::vector<KeyedId> entries(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view rest = names[i].substr(shared);
        unsigned char b[8] = {};
        std::memcpy(b, rest.data(), std::min<std::size_t>(8, rest.size()));
        std::uint64_t key = 0;
        for (unsigned char c : b) key = (key << 8) | c;
        entries[i] = {key, static_cast<Id>(i)};
    }
    radix_sort_by_key(entries);
    for (auto run = entries.begin(); run != entries.end();) {
        auto run_end = std::find_if(run, entries.end(), [&](const KeyedId& e) { return e.key != run->key; });
        if (run_end - run > 1)
            std::sort(run, run_end, [&](const KeyedId& a, const KeyedId& b) { return names[a.id] < names[b.id]; });
        run = run_end;
    }
    std::vector<Id> out(names.size());
    for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].id;
    return out;
}

}  // namespace

// Groups of ids, each in ascending name order; groups ordered by their smallest name. names holds the
// name of every id (keys and successor-only names).
std::vector<std::vector<Id>> components(const Digraph& g, std::span<const std::string_view> names) {
    const Id total = g.name_count;
    DisjointSets sets(total);
    for (Id u = 0; u < g.node_count; ++u)
        for (Id t : g.successors(u)) sets.unite(u, t);
    constexpr Id kNone = ~Id{0};
    std::vector<Id> group_of_root(total, kNone);
    std::vector<std::vector<Id>> groups;
    for (Id id : sorted_by_name(names)) {
        const Id r = sets.find(id);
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

