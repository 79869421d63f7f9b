// Python declarations of the graph algorithms, and the reader of their adjacency dicts.
//
// Reading the dict is a large part of every call, so names are interned straight from the str objects:
// an identical object or an equal str hash with equal contents finds the existing id without decoding.
// The dict is type-checked with the other arguments and read once they are all converted.
#include <algorithm>
#include <cstring>
#include <limits>

#include "binding/registry.hpp"
#include "services/graph_algo.hpp"

namespace ombrix::bindings::graph_algo {

namespace core = ombrix::graph_algo;
using core::Digraph;
using core::Id;
using py::arg;

namespace {

bool same_text(PyObject* a, PyObject* b) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * kind) == 0;
}

bool capacity_overflow() { return py::raise_fault(py::Reason::CapacityOverflow); }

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
    // items ahead: on large graphs nearly every lookup would otherwise wait for two cache misses. False
    // (with the exception set) at the first item that is not an encodable str. Runs no Python code.
    bool intern_all(PyObject* const* items, std::size_t n, Id* out) {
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
            if (!intern(items[i], hashes[i % kRing], out[i])) return false;
        }
        return true;
    }

    std::size_t size() const noexcept { return objects_.size(); }
    std::span<const std::string_view> utf8() const noexcept { return utf8_; }

    // The name as an exact str (a subclass instance is not handed back as a result key); a new reference,
    // or nullptr with the exception set.
    PyObject* name_object(Id id) const {
        PyObject* o = objects_[id];
        if (PyUnicode_CheckExact(o)) return Py_NewRef(o);
        return py::text_to_python(utf8_[id]);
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

    bool intern(PyObject* s, Py_hash_t h, Id& out) {
        if (h == -1) {
            if (!PyUnicode_Check(s)) return py::raise_not_instance(s, "str");
            if ((h = PyUnicode_Type.tp_hash(s)) == -1) return false;
        }
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(h) & mask;
        const auto h32 = static_cast<std::uint32_t>(static_cast<std::size_t>(h) >> 32);
        for (; slots_[i].obj; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.obj == s || (slot.hash32 == h32 && same_text(slot.obj, s))) {
                out = slot.id;
                return true;
            }
        }
        std::string_view utf8;
        if (!py::text_view(s, utf8)) return false;  // refuses lone surrogates
        if (objects_.size() >= std::numeric_limits<Id>::max()) return capacity_overflow();
        const Id id = static_cast<Id>(objects_.size());
        utf8_.push_back(utf8);
        objects_.push_back(Py_NewRef(s));
        slots_[i] = {s, h32, id};
        if (objects_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        out = id;
        return true;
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

    explicit Graph(PyObject* dict) : names(static_cast<std::size_t>(PyDict_GET_SIZE(dict))) {}

    // False with the exception set when an entry is not of the graph's shape.
    bool read(PyObject* dict, bool weighted, py::Keep& keep) {
        std::vector<py::Owned> held;  // keys and values of the entries, in dict order
        held.reserve(2 * static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) return py::raise_not_instance(key, "str");
            held.emplace_back(Py_NewRef(key));
            held.emplace_back(Py_NewRef(value));
        }
        const std::size_t count = held.size() / 2;
        // Items of values that are not lists or tuples (or of weighted values), kept alive by `keep`.
        std::vector<std::vector<PyObject*>> converted(count);
        for (std::size_t j = 0; j < count; ++j) {
            PyObject* v = held[2 * j + 1].get();
            if (weighted) {
                if (!read_weights(v, converted[j], g.weights, keep)) return false;
            } else if (!PyList_Check(v) && !PyTuple_Check(v)) {
                py::HeldItems items;
                if (!py::hold_sequence_items(v, keep, items)) return false;
                for (std::size_t i = 0; i < items.size(); ++i) converted[j].push_back(items[i]);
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
        if (!names.intern_all(flat.data(), count, ids.data())) return false;
        g.node_count = static_cast<Id>(names.size());
        if (!names.intern_all(flat.data() + count, flat.size() - count, ids.data() + count)) return false;
        g.name_count = static_cast<Id>(names.size());
        g.targets.assign(ids.begin() + static_cast<std::ptrdiff_t>(count), ids.end());
        if (count == g.node_count) {
            g.offsets.assign(1, 0);
            g.offsets.insert(g.offsets.end(), ends.begin(), ends.end());
        } else {
            keep_last_entry_per_key(std::span<const Id>(ids.data(), count), ends);
        }
        return true;
    }

    // Weights of one weighted value in inner order; its keys are kept alive by `keep`.
    static bool read_weights(PyObject* value, std::vector<PyObject*>& keys, std::vector<double>& weights,
                             py::Keep& keep) {
        if (!PyDict_Check(value)) return py::raise_not_instance(value, "dict");
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* weight;
        while (PyDict_Next(value, &pos, &key, &weight)) {
            keep.hold(key);
            py::Owned held_weight(Py_NewRef(weight));  // __float__ may edit the dict
            if (!PyUnicode_Check(key)) return py::raise_not_instance(key, "str");
            keys.push_back(key);
            if (!py::From<double>::convert(weight, weights.emplace_back(), keep)) return false;
        }
        return true;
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

// Reads the graph, then returns work(graph) as a new reference (nullptr with the exception set).
template <class Work>
PyObject* with_graph(py::BorrowedDict adjacency, bool weighted, Work&& work) {
    py::Keep keep;
    Graph graph(adjacency.ptr);
    if (!graph.read(adjacency.ptr, weighted, keep)) return nullptr;
    return work(graph);
}

PyObject* scores_dict(const NameTable& names, const std::vector<double>& scores) {
    py::Owned dict(py::compat::new_dict_presized(scores.size()));
    if (!dict) return py::null_result();
    for (std::size_t id = 0; id < scores.size(); ++id) {
        py::Owned key(names.name_object(static_cast<Id>(id)));
        if (!key) return nullptr;
        py::Owned value(PyFloat_FromDouble(scores[id]));
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return py::null_result();
    }
    return dict.release();
}

PyObject* name_list(const NameTable& names, std::span<const Id> ids) {
    py::Owned list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return py::null_result();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* name = names.name_object(ids[i]);
        if (!name) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
    }
    return list.release();
}

// The algorithms, with ids mapped back to the caller's names.

PyObject* ranked(py::BorrowedDict adjacency, double damping, std::uint64_t iterations, double tolerance) {
    return with_graph(adjacency, false, [&](const Graph& graph) {
        return scores_dict(graph.names, core::pagerank(graph.g, damping, iterations, tolerance));
    });
}

PyObject* weighted_ranked(py::BorrowedDict adjacency, double damping, std::uint64_t iterations) {
    return with_graph(adjacency, true, [&](const Graph& graph) {
        return scores_dict(graph.names, core::weighted_pagerank(graph.g, damping, iterations));
    });
}

PyObject* betweenness_of(py::BorrowedDict adjacency, bool normalized) {
    return with_graph(adjacency, false, [&](const Graph& graph) -> PyObject* {
        if (graph.g.targets.size() >= std::numeric_limits<Id>::max()) return capacity_overflow(), nullptr;
        return scores_dict(graph.names, core::betweenness(graph.g, normalized));
    });
}

PyObject* components_of(py::BorrowedDict adjacency) {
    return with_graph(adjacency, false, [&](const Graph& graph) -> PyObject* {
        const auto groups = core::components(graph.g, graph.names.utf8());
        py::Owned list(PyList_New(static_cast<Py_ssize_t>(groups.size())));
        if (!list) return py::null_result();
        for (std::size_t i = 0; i < groups.size(); ++i) {
            PyObject* names = name_list(graph.names, groups[i]);
            if (!names) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), names);
        }
        return list.release();
    });
}

PyObject* cycles_of(py::BorrowedDict adjacency) {
    return with_graph(adjacency, false, [&](const Graph& graph) -> PyObject* {
        const core::Cycles found = core::cycles(graph.g);
        py::Owned list(PyList_New(static_cast<Py_ssize_t>(found.ends.size())));
        if (!list) return py::null_result();
        std::size_t begin = 0;
        for (std::size_t i = 0; i < found.ends.size(); ++i) {
            PyObject* names = name_list(graph.names, std::span<const Id>(found.ids.data() + begin, found.ends[i] - begin));
            if (!names) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), names);
            begin = found.ends[i];
        }
        return list.release();
    });
}

}  // namespace

constexpr auto pagerank = py::function(
    "pagerank", &ranked,
    "PageRank of the keys of a dict mapping node names to lists of successor names.\n\n"
    "Stops once no score changes by tolerance or more; a node without successors passes nothing on.",
    // The tolerance has always been shown as written here, not as repr() writes it (1e-06).
    arg("adjacency"), arg("damping", 0.85), arg("iterations", 100), arg("tolerance", 1e-6).shown_as("1e-6"));
constexpr auto weighted_pagerank = py::function(
    "weighted_pagerank", &weighted_ranked,
    "PageRank over weighted edges (dict of name -> dict of successor -> weight), run for exactly\n"
    "`iterations` rounds.",
    arg("adjacency"), arg("damping", 0.85), arg("iterations", 100));
constexpr auto betweenness_centrality =
    py::function("betweenness_centrality", &betweenness_of,
                 "Betweenness centrality of each key over directed, unweighted edges (Brandes).", arg("adjacency"),
                 arg("normalized", true));
constexpr auto connected_components = py::function(
    "connected_components", &components_of,
    "Weakly connected components, each a list of names in ascending order; names that only appear\n"
    "as successors are nodes too.",
    arg("adjacency"));
constexpr auto detect_cycles = py::function(
    "detect_cycles", &cycles_of,
    "Cycles closed by the edges of a depth-first search in key order, each as the path from the\n"
    "revisited node; self-edges are not reported.",
    arg("adjacency"));

}  // namespace ombrix::bindings::graph_algo

OMBRIX_UNIT(graph_algo, pagerank, weighted_pagerank, betweenness_centrality, connected_components, detect_cycles);
