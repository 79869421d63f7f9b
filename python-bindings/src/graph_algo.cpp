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
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "borrowed_dict.hpp"
#include "cpython_compat.hpp"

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

// ---- Python binding ---------------------------------------------------------------------------------
//
// Reading the dict is a large part of every call, so names are interned straight from the str objects:
// an identical object or an equal str hash with equal contents finds the existing id without decoding.

namespace py = ombrix::py;

namespace {

using ombrix::graph_algo::Digraph;
using ombrix::graph_algo::Id;

bool same_text(PyObject* a, PyObject* b) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * kind) == 0;
}

// Node names of one call, each held by a strong reference to its first str object: result objects are
// built after reading, and a collection they trigger may run code that drops input objects.
class NameTable {
public:
    explicit NameTable(std::size_t expected) {
        std::size_t cap = 64;
        while (cap < expected * 2) cap *= 2;
        slots_.assign(cap, Slot{});
        objects_.reserve(expected);
        utf8_.reserve(expected);
    }
    ~NameTable() {
        for (PyObject* o : objects_) Py_DECREF(o);
    }
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // Ids of n names, new ones for unseen names. The str objects and table slots are prefetched a few
    // items ahead: on large graphs nearly every lookup would otherwise wait for two cache misses. Throws
    // PythonError at the first item that is not an encodable str. Runs no Python code.
    void intern_all(PyObject* const* items, std::size_t n, Id* out) {
        constexpr std::size_t kAhead = 8, kRing = 16;
        Py_hash_t hashes[kRing];
        auto start = [&](std::size_t j) {
            const Py_hash_t h = cached_hash(items[j]);
            hashes[j % kRing] = h;
            __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & (slots_.size() - 1)]);
        };
        for (std::size_t j = 0; j < std::min(n, 2 * kAhead); ++j) __builtin_prefetch(items[j]);
        for (std::size_t j = 0; j < std::min(n, kAhead); ++j) start(j);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 2 * kAhead < n) __builtin_prefetch(items[i + 2 * kAhead]);
            if (i + kAhead < n) start(i + kAhead);
            out[i] = intern(items[i], hashes[i % kRing]);
        }
    }

    std::size_t size() const noexcept { return objects_.size(); }
    std::span<const std::string_view> utf8() const noexcept { return utf8_; }

    // The name as an exact str (a subclass instance is not handed back as a result key).
    PyObject* name_object(Id id) const {
        PyObject* o = objects_[id];
        if (PyUnicode_CheckExact(o)) return Py_NewRef(o);
        return py::text_to_py(utf8_[id]);
    }

private:
    struct Slot {
        PyObject* obj = nullptr;
        std::uint32_t hash32 = 0;
        Id id = 0;
    };

    // The str hash of the contents, cached in the object (also for subclasses that redefine __hash__,
    // which only changes their tp_hash); -1 for a non-str, left for intern() to refuse.
    static Py_hash_t cached_hash(PyObject* s) noexcept {
        return PyUnicode_Check(s) ? py::compat::str_hash(s) : -1;
    }

    Id intern(PyObject* s, Py_hash_t h) {
        if (h == -1) {
            if (!PyUnicode_Check(s)) py::throw_not_instance(s, "str");
            if ((h = PyUnicode_Type.tp_hash(s)) == -1) throw py::PythonError{};
        }
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(h) & mask;
        const auto h32 = static_cast<std::uint32_t>(static_cast<std::size_t>(h) >> 32);
        for (; slots_[i].obj; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.obj == s || (slot.hash32 == h32 && same_text(slot.obj, s))) return slot.id;
        }
        const std::string_view utf8 = py::text_view(s);  // refuses lone surrogates
        if (objects_.size() >= std::numeric_limits<Id>::max()) throw py::FaultError("capacity overflow");
        const Id id = static_cast<Id>(objects_.size());
        utf8_.push_back(utf8);
        objects_.push_back(Py_NewRef(s));
        slots_[i] = {s, h32, id};
        if (objects_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        return id;
    }

    void rehash(std::size_t cap) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(cap, Slot{});
        for (const Slot& slot : old) {
            if (!slot.obj) continue;
            const auto h = static_cast<std::size_t>(py::compat::str_hash(slot.obj));
            std::size_t i = h & (cap - 1);
            while (slots_[i].obj) i = (i + 1) & (cap - 1);
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::vector<PyObject*> objects_;
    std::vector<std::string_view> utf8_;
};

// A graph read from an adjacency dict: ids [0, node_count) are the keys in key order.
//
// Reading runs in phases so that all Python code (iterating a custom sequence, a weight's __float__)
// runs before any borrowed item pointer is taken: first the entries are held and every value that is not
// a list or tuple is converted, then the names of all keys and edges are gathered and interned at once.
struct Graph {
    NameTable names;
    Digraph g;

    Graph(PyObject* dict, bool weighted) : names(static_cast<std::size_t>(PyDict_GET_SIZE(dict))) {
        std::vector<py::Owned> held;  // keys and values of the entries, in dict order
        held.reserve(2 * static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) py::throw_not_instance(key, "str");
            held.emplace_back(Py_NewRef(key));
            held.emplace_back(Py_NewRef(value));
        }
        const std::size_t count = held.size() / 2;
        // Items of values that are not lists or tuples (or of weighted values), kept alive by the call.
        std::vector<std::vector<PyObject*>> converted(count);
        for (std::size_t j = 0; j < count; ++j) {
            PyObject* v = held[2 * j + 1].get();
            if (weighted) {
                read_weights(v, converted[j], g.weights);
            } else if (!PyList_Check(v) && !PyTuple_Check(v)) {
                py::sequence_items(v, converted[j]);
            }
        }
        // From here on no Python code runs until the result is built.
        std::vector<PyObject*> flat(count);
        std::vector<std::size_t> ends(count);
        for (std::size_t j = 0; j < count; ++j) flat[j] = held[2 * j].get();
        for (std::size_t j = 0; j < count; ++j) {
            PyObject* v = held[2 * j + 1].get();
            if (!weighted && (PyList_Check(v) || PyTuple_Check(v))) {
                PyObject** items = PySequence_Fast_ITEMS(v);
                flat.insert(flat.end(), items, items + PySequence_Fast_GET_SIZE(v));
            } else {
                flat.insert(flat.end(), converted[j].begin(), converted[j].end());
            }
            ends[j] = flat.size() - count;
        }
        std::vector<Id> ids(flat.size());
        names.intern_all(flat.data(), count, ids.data());
        g.node_count = static_cast<Id>(names.size());
        names.intern_all(flat.data() + count, flat.size() - count, ids.data() + count);
        g.name_count = static_cast<Id>(names.size());
        g.targets.assign(ids.begin() + static_cast<std::ptrdiff_t>(count), ids.end());
        if (count == g.node_count) {
            g.offsets.assign(1, 0);
            g.offsets.insert(g.offsets.end(), ends.begin(), ends.end());
        } else {
            keep_last_entry_per_key(std::span<const Id>(ids.data(), count), ends);
        }
    }

    // Weights of one weighted value in inner order; its keys are kept alive by the call.
    static void read_weights(PyObject* value, std::vector<PyObject*>& keys, std::vector<double>& weights) {
        if (!PyDict_Check(value)) py::throw_not_instance(value, "dict");
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* weight;
        while (PyDict_Next(value, &pos, &key, &weight)) {
            py::CallScope::keep(key);
            py::Owned held_weight(Py_NewRef(weight));  // __float__ may edit the dict
            if (!PyUnicode_Check(key)) py::throw_not_instance(key, "str");
            keys.push_back(key);
            weights.push_back(py::to_f64(weight));
        }
    }

    // Two keys with equal text (str subclasses with their own hashing can do that): the later list wins,
    // as a later assignment to the same name would.
    void keep_last_entry_per_key(std::span<const Id> key_ids, const std::vector<std::size_t>& ends) {
        std::vector<std::size_t> last(g.node_count);
        for (std::size_t j = 0; j < key_ids.size(); ++j) last[key_ids[j]] = j;
        Digraph out;
        out.node_count = g.node_count;
        out.name_count = g.name_count;
        for (Id v = 0; v < g.node_count; ++v) {
            const std::size_t j = last[v];
            const auto begin = static_cast<std::ptrdiff_t>(j == 0 ? 0 : ends[j - 1]);
            const auto end = static_cast<std::ptrdiff_t>(ends[j]);
            out.targets.insert(out.targets.end(), g.targets.begin() + begin, g.targets.begin() + end);
            if (!g.weights.empty())
                out.weights.insert(out.weights.end(), g.weights.begin() + begin, g.weights.begin() + end);
            out.offsets.push_back(out.targets.size());
        }
        g = std::move(out);
    }
};

py::Owned scores_dict(const NameTable& names, const std::vector<double>& scores) {
    py::Owned dict = py::compat::new_dict_presized(scores.size());
    for (std::size_t id = 0; id < scores.size(); ++id) {
        py::Owned key = py::Owned::checked(names.name_object(static_cast<Id>(id)));
        py::Owned value = py::Owned::checked(PyFloat_FromDouble(scores[id]));
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) py::throw_null_result();
    }
    return dict;
}

py::Owned name_list(const NameTable& names, std::span<const Id> ids) {
    py::Owned list = py::Owned::checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::Owned::checked(names.name_object(ids[i])).release());
    return list;
}

py::Owned py_pagerank(py::BorrowedDict adjacency, py::Defaulted<double> damping, py::Defaulted<std::uint64_t> iterations,
                      py::Defaulted<double> tolerance) {
    const Graph graph(adjacency.ptr, false);
    return scores_dict(graph.names, ombrix::graph_algo::pagerank(graph.g, damping.value_or(0.85),
                                                                 iterations.value_or(100), tolerance.value_or(1e-6)));
}

py::Owned py_weighted_pagerank(py::BorrowedDict adjacency, py::Defaulted<double> damping,
                               py::Defaulted<std::uint64_t> iterations) {
    const Graph graph(adjacency.ptr, true);
    return scores_dict(graph.names, ombrix::graph_algo::weighted_pagerank(graph.g, damping.value_or(0.85),
                                                                          iterations.value_or(100)));
}

py::Owned py_betweenness_centrality(py::BorrowedDict adjacency, py::Defaulted<bool> normalized) {
    const Graph graph(adjacency.ptr, false);
    // Predecessor chains index the edges with 32 bits.
    if (graph.g.targets.size() >= std::numeric_limits<Id>::max()) throw py::FaultError("capacity overflow");
    return scores_dict(graph.names, ombrix::graph_algo::betweenness(graph.g, normalized.value_or(true)));
}

py::Owned py_connected_components(py::BorrowedDict adjacency) {
    const Graph graph(adjacency.ptr, false);
    const auto groups = ombrix::graph_algo::components(graph.g, graph.names.utf8());
    py::Owned list = py::Owned::checked(PyList_New(static_cast<Py_ssize_t>(groups.size())));
    for (std::size_t i = 0; i < groups.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name_list(graph.names, groups[i]).release());
    return list;
}

py::Owned py_detect_cycles(py::BorrowedDict adjacency) {
    const Graph graph(adjacency.ptr, false);
    const auto found = ombrix::graph_algo::cycles(graph.g);
    py::Owned list = py::Owned::checked(PyList_New(static_cast<Py_ssize_t>(found.ends.size())));
    std::size_t begin = 0;
    for (std::size_t i = 0; i < found.ends.size(); ++i) {
        const std::span<const Id> ids(found.ids.data() + begin, found.ends[i] - begin);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name_list(graph.names, ids).release());
        begin = found.ends[i];
    }
    return list;
}

}  // namespace

OMBRIX_FUNCTION(pagerank, py_pagerank,
                "pagerank(adjacency, damping=0.85, iterations=100, tolerance=1e-6)\n--\n\n"
                "PageRank of the keys of a dict mapping node names to lists of successor names.\n\n"
                "Stops once no score changes by tolerance or more; a node without successors passes nothing on.",
                "adjacency", "damping", "iterations", "tolerance")
OMBRIX_FUNCTION(weighted_pagerank, py_weighted_pagerank,
                "weighted_pagerank(adjacency, damping=0.85, iterations=100)\n--\n\n"
                "PageRank over weighted edges (dict of name -> dict of successor -> weight), run for exactly\n"
                "`iterations` rounds.",
                "adjacency", "damping", "iterations")
OMBRIX_FUNCTION(betweenness_centrality, py_betweenness_centrality,
                "betweenness_centrality(adjacency, normalized=True)\n--\n\n"
                "Betweenness centrality of each key over directed, unweighted edges (Brandes).",
                "adjacency", "normalized")
OMBRIX_FUNCTION(connected_components, py_connected_components,
                "connected_components(adjacency)\n--\n\n"
                "Weakly connected components, each a list of names in ascending order; names that only appear\n"
                "as successors are nodes too.",
                "adjacency")
OMBRIX_FUNCTION(detect_cycles, py_detect_cycles,
                "detect_cycles(adjacency)\n--\n\n"
                "Cycles closed by the edges of a depth-first search in key order, each as the path from the\n"
                "revisited node; self-edges are not reported.",
                "adjacency")
