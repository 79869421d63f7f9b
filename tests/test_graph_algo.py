import math
import random
from collections import deque

import networkx as nx
import pytest

import ombrix_native as on

ALGOS = [on.pagerank, on.betweenness_centrality, on.connected_components, on.detect_cycles]


# ---- slow references that follow the house formulas -------------------------------------------------


def ref_pagerank(adj, d=0.85, iterations=100, tol=1e-6):
    nodes = list(adj)
    n = len(nodes)
    if n == 0:
        return {}
    cur = {v: 1.0 / n for v in nodes}
    for _ in range(iterations):
        new = {v: (1 - d) * (1.0 / n) for v in nodes}
        for v in nodes:
            succ = adj[v]
            for w in succ:
                if w in new:
                    new[w] += (cur[v] * d) / len(succ)
        change = max((abs(cur[v] - new[v]) for v in nodes if not math.isnan(cur[v] - new[v])), default=0.0)
        cur = new
        if change < tol:
            break
    return cur


def ref_weighted_pagerank(adj, d=0.85, iterations=100):
    nodes = list(adj)
    n = len(nodes)
    cur = {v: 1.0 / n for v in nodes}
    for _ in range(iterations):
        new = {v: (1 - d) * (1.0 / n) for v in nodes}
        for v in nodes:
            total = sum(adj[v].values(), -0.0)
            if total <= 0:
                continue
            for w, weight in adj[v].items():
                if w in new:
                    new[w] += (weight * (cur[v] * d)) / total
        cur = new
    return cur


def ref_betweenness(adj, normalized=True):
    nodes = list(adj)
    score = dict.fromkeys(nodes, 0.0)
    for s in nodes:
        dist, sigma, preds = {v: -1 for v in nodes}, dict.fromkeys(nodes, 0), {v: [] for v in nodes}
        dist[s], sigma[s] = 0, 1
        queue, stack = deque([s]), []
        while queue:
            v = queue.popleft()
            stack.append(v)
            for w in adj[v]:
                if w not in dist:
                    continue
                if dist[w] < 0:
                    dist[w] = dist[v] + 1
                    queue.append(w)
                if dist[w] == dist[v] + 1:
                    sigma[w] += sigma[v]
                    preds[w].append(v)
        delta = dict.fromkeys(nodes, 0.0)
        while stack:
            w = stack.pop()
            for v in preds[w]:
                delta[v] = ((delta[w] + 1) * (float(sigma[v]) / float(sigma[w]))) + delta[v]
            if w != s:
                score[w] += delta[w]
    n = len(nodes)
    if normalized and n >= 3:
        f = 1.0 / ((n - 1) * (n - 2))
        score = {v: x * f for v, x in score.items()}
    return score


def ref_cycles(adj):
    colour, path, out = dict.fromkeys(adj, 0), [], []

    def visit(v):
        colour[v] = 1
        path.append(v)
        for w in adj[v]:
            if w not in colour:
                continue
            if colour[w] == 0:
                visit(w)
            elif colour[w] == 1:
                cyc = path[path.index(w):]
                if len(cyc) >= 2:
                    out.append(cyc)
        path.pop()
        colour[v] = 2

    for v in adj:
        if colour[v] == 0:
            visit(v)
    return out


def as_sets(components):
    return sorted(map(tuple, components))


def random_graph(rng, n, p, names=None, duplicates=False, strangers=0):
    names = names or [f"n{i}" for i in range(n)]
    adj = {}
    for v in names:
        succ = [w for w in names if rng.random() < p]
        if duplicates and succ:
            succ += rng.choices(succ, k=2)
            rng.shuffle(succ)
        succ += [f"x{rng.randrange(3)}" for _ in range(rng.randrange(strangers + 1))]
        adj[v] = succ
    return adj


def close(a, b, rel=1e-12):
    return a.keys() == b.keys() and all(math.isclose(a[k], b[k], rel_tol=rel, abs_tol=1e-15) for k in a)


# ---- examples ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("fn, expected", [(on.pagerank, {}), (on.weighted_pagerank, {}),
                                          (on.betweenness_centrality, {}), (on.connected_components, []),
                                          (on.detect_cycles, [])])
def test_empty_graph(fn, expected):
    assert fn({}) == expected


def test_pagerank_examples():
    one = on.pagerank({"a": ["b"], "b": []}, iterations=1)
    assert one == pytest.approx({"a": 0.075, "b": 0.5})
    conv = on.pagerank({"a": ["b"], "b": []})
    assert conv == pytest.approx({"a": 0.075, "b": 0.13875})
    assert list(on.pagerank({"a": ["x"]})) == ["a"]  # the share sent to x is lost
    assert on.pagerank({"a": ["x"]}) == pytest.approx({"a": 0.15})
    assert on.pagerank({"a": ["b"], "b": [], "c": []}, iterations=0) == {k: 1 / 3 for k in "abc"}
    # a tolerance above any first change stops after one iteration
    assert on.pagerank({"a": ["b"], "b": []}, tolerance=10.0) == one


def test_betweenness_examples():
    chain = {"a": ["b"], "b": ["c"], "c": []}
    assert on.betweenness_centrality(chain, normalized=False) == {"a": 0.0, "b": 1.0, "c": 0.0}
    assert on.betweenness_centrality(chain) == {"a": 0.0, "b": 0.5, "c": 0.0}
    two = {"a": ["b", "b"], "b": ["a"]}  # N = 2: never normalised
    assert on.betweenness_centrality(two) == on.betweenness_centrality(two, False) == {"a": 0.0, "b": 0.0}


def test_components_and_cycles_examples():
    assert as_sets(on.connected_components({"b": ["a"], "c": []})) == [("a", "b"), ("c",)]
    assert on.detect_cycles({"a": ["b"], "b": ["a"]}) == [["a", "b"]]
    assert on.detect_cycles({"a": ["a"]}) == []
    assert on.detect_cycles({"a": ["b"], "b": ["c"], "c": ["a", "b"]}) == [["a", "b", "c"], ["b", "c"]]
    assert on.detect_cycles({"b": ["c"], "c": ["a", "b"], "a": ["b"]}) == [["b", "c", "a"], ["b", "c"]]


def test_results_follow_key_order():
    adj = {"z": ["a"], "a": ["m"], "m": []}
    assert list(on.pagerank(adj)) == ["z", "a", "m"]
    assert list(on.betweenness_centrality(adj)) == ["z", "a", "m"]
    assert list(on.weighted_pagerank({"z": {"a": 1}, "a": {}})) == ["z", "a"]


# ---- differential -----------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(6))
def test_pagerank_against_reference(seed):
    rng = random.Random(seed)
    adj = random_graph(rng, rng.randint(1, 40), rng.random() * 0.3, duplicates=seed % 2 == 0, strangers=2)
    for d, it, tol in ((0.85, 100, 1e-6), (0.5, 7, 1e-6), (0.85, 300, 0.0), (-0.3, 100, 1e-3)):
        assert close(on.pagerank(adj, d, it, tol), ref_pagerank(adj, d, it, tol))


def test_weighted_pagerank_against_reference():
    rng = random.Random(11)
    names = [f"v{i}" for i in range(30)]
    adj = {v: {w: rng.choice([1, 2.5, 0.1, -1.0, 0]) for w in rng.sample(names + ["out"], rng.randint(0, 6))}
           for v in names}
    adj["v0"] = {"v1": 1.0, "v2": -1.0}  # total 0: passes nothing on
    adj["v3"] = {}
    for d, it in ((0.85, 100), (0.3, 3), (0.85, 0)):
        assert close(on.weighted_pagerank(adj, d, it), ref_weighted_pagerank(adj, d, it))
    # no convergence test: a two-cycle keeps its scores but all iterations still run
    assert on.weighted_pagerank({"a": {"b": 1}, "b": {"a": 1}}, iterations=1000) == {"a": 0.5, "b": 0.5}
    nan = on.weighted_pagerank({"a": {"b": math.nan}, "b": {}}, iterations=1)
    assert math.isnan(nan["b"]) and nan["a"] == pytest.approx(0.075)


@pytest.mark.parametrize("seed", range(6))
def test_betweenness_against_networkx(seed):
    rng = random.Random(100 + seed)
    adj = random_graph(rng, rng.randint(2, 60), rng.random() * 0.15)
    g = nx.DiGraph()
    g.add_nodes_from(adj)
    g.add_edges_from((v, w) for v, succ in adj.items() for w in succ)
    for normalized in (True, False):
        assert close(on.betweenness_centrality(adj, normalized),
                     nx.betweenness_centrality(g, normalized=normalized), rel=1e-9)


def test_betweenness_counts_duplicate_edges_and_skips_strangers():
    rng = random.Random(3)
    for _ in range(5):
        adj = random_graph(rng, 25, 0.12, duplicates=True, strangers=2)
        assert close(on.betweenness_centrality(adj), ref_betweenness(adj))


def random_tree_graph(rng, n):
    """Nearly every list one entry long: each node points at an earlier one, a few at two, and some back."""
    adj = {"n0": []}
    for i in range(1, n):
        adj[f"n{i}"] = [f"n{rng.randrange(i)}" for _ in range(1 + (rng.random() < 0.1))]
    for _ in range(n // 10):
        adj[f"n{rng.randrange(n)}"].append(f"n{rng.randrange(n)}")
    return adj


@pytest.mark.parametrize("seed", range(5))
def test_betweenness_sums_exactly_as_the_reference(seed):
    # Equal bit for bit, not just close: every dependency is summed in the reference's order. The lists have
    # every length from 0 to about 15, with duplicates, self-edges and names that are not nodes among them;
    # the last graph has lists of one entry nearly everywhere.
    rng = random.Random(300 + seed)
    if seed < 4:
        adj = random_graph(rng, 40, (0.05, 0.1, 0.2, 0.3)[seed], duplicates=True, strangers=2)
    else:
        adj = random_tree_graph(rng, 60)
    for normalized in (True, False):
        assert on.betweenness_centrality(adj, normalized) == ref_betweenness(adj, normalized)


def diamonds(count, width=2):
    """count diamonds in a row, each of width parallel middle nodes: width^count shortest paths end to end."""
    adj = {}
    for i in range(count):
        adj[f"s{i}"] = [f"m{i}.{j}" for j in range(width)]
        adj.update({f"m{i}.{j}": [f"s{i + 1}"] for j in range(width)})
    adj[f"s{count}"] = []
    return adj


def layers(count, width=3):
    """count layers of width nodes, each node pointing at every node of the next layer (no list is short):
    width^(i - 1) shortest paths from a node of the first layer to each node of layer i."""
    adj = {}
    for i in range(count):
        following = [f"l{i + 1}.{k}" for k in range(width)] if i + 1 < count else []
        adj.update({f"l{i}.{j}": list(following) for j in range(width)})
    return adj


# Diamonds: lists mostly one entry long; layers: full lists.
@pytest.mark.parametrize("adj", [diamonds(70), layers(45)], ids=["diamonds", "layers"])
def test_betweenness_with_path_counts_beyond_64_bits(adj):
    assert close(on.betweenness_centrality(adj), ref_betweenness(adj), rel=1e-9)


@pytest.mark.parametrize("adj", [diamonds(40, width=3), layers(42)], ids=["diamonds", "layers"])
def test_betweenness_path_counts_just_below_2_64_stay_exact(adj):
    # 3^40 paths: beyond 2^53 and near 2^64, yet no sum wraps; integer counts give the reference's result
    # bit for bit, where counts kept as floats would round.
    assert on.betweenness_centrality(adj, False) == ref_betweenness(adj, False)


@pytest.mark.parametrize("seed", range(6))
def test_components_against_networkx(seed):
    rng = random.Random(200 + seed)
    adj = random_graph(rng, rng.randint(1, 80), rng.random() * 0.03, strangers=1)
    g = nx.DiGraph()
    g.add_nodes_from(adj)
    g.add_edges_from((v, w) for v, succ in adj.items() for w in succ)
    got = on.connected_components(adj)
    assert all(c == sorted(c, key=str.encode) for c in got)
    assert as_sets(got) == as_sets(sorted(c) for c in nx.weakly_connected_components(g))


# Shapes that grow deep union-find trees when a set's root is hung below whatever it is joined to: chains
# in both key orders, a star, and pairs of ever larger components merged by one edge each.
def merged_halves(n):
    adj = {f"n{i}": [f"n{i + 1}"] if i % 2 == 0 else [] for i in range(n)}
    width = 2
    while width < n:
        for start in range(0, n - width, 2 * width):
            adj[f"n{start + width}"].append(f"n{start}")
        width *= 2
    return adj


@pytest.mark.parametrize("shape", [
    {f"n{i}": [f"n{i + 1}"] for i in range(20_000)},
    {f"n{i}": [f"n{i - 1}"] for i in range(20_000, 0, -1)},
    {"hub": [f"l{i}" for i in range(20_000)], **{f"l{i}": ["hub"] for i in range(0, 20_000, 2)}},
    merged_halves(1 << 14),
    {**{f"a{i}": [f"a{i + 1}"] for i in range(5_000)}, **{f"b{i}": [f"b{i - 1}"] for i in range(5_000, 0, -1)}},
], ids=["chain", "reversed chain", "star", "merged halves", "two chains"])
def test_components_on_deep_union_shapes(shape):
    g = nx.DiGraph()
    g.add_nodes_from(shape)
    g.add_edges_from((v, w) for v, succ in shape.items() for w in succ)
    expected = sorted((sorted(c, key=str.encode) for c in nx.weakly_connected_components(g)),
                      key=lambda c: c[0].encode())
    assert on.connected_components(shape) == expected


def test_components_sort_names_that_agree_on_long_stretches():
    # Names that share a prefix and then agree on eight or more bytes, shorter names, a NUL byte.
    rng = random.Random(7)
    names = [f"pkg.mod.{rng.choice(['aaaaaaaaaaaa', 'aaaaaaaab', 'b', ''])}{rng.randrange(50)}" for _ in range(400)]
    names += ["pkg.mod.", "pkg.mod.\0", "pkg.mod.aaaaaaaa", "pkg.mod.aaaaaaaa\0"]
    adj = {name: [names[(i * 7) % len(names)]] for i, name in enumerate(names)}
    got = on.connected_components(adj)
    assert all(c == sorted(c) for c in got)
    assert [c[0] for c in got] == sorted(c[0] for c in got)
    assert sorted(n for c in got for n in c) == sorted(set(names))


def test_components_sort_by_code_point():
    got = on.connected_components({"é": ["b"], "\U0001f600": ["ｚ", "B"], "a": ["é"]})
    assert as_sets(got) == [("B", "ｚ", "\U0001f600"), ("a", "b", "é")]


@pytest.mark.parametrize("seed", range(8))
def test_cycles_against_reference(seed):
    rng = random.Random(300 + seed)
    adj = random_graph(rng, rng.randint(1, 12), rng.random() * 0.4, duplicates=seed % 2 == 1, strangers=1)
    assert on.detect_cycles(adj) == ref_cycles(adj)


# ---- odd and large inputs -------------------------------------------------------------------------


def test_str_subclass_names_and_equal_but_distinct_objects():
    class S(str):
        pass

    a2 = "".join(["a", "a"])  # equal to "aa" but another object
    adj = {S("aa"): ["bb"], "bb": [a2, "aa"]}
    assert on.detect_cycles(adj) == [["aa", "bb"], ["aa", "bb"]]
    res = on.pagerank(adj)
    assert [type(k) for k in res] == [str, str]
    assert as_sets(on.connected_components(adj)) == [("aa", "bb")]


def test_sequence_that_empties_the_graph_while_read():
    import collections.abc

    adj = {}

    class Clears(collections.abc.Sequence):
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError(i)
            adj.clear()
            return "x" * 40

    adj.update({"a" * 40: Clears(), "b" * 40: ["a" * 40, "c" * 40]})
    assert on.detect_cycles(adj) == []
    adj.update({"a" * 40: Clears(), "b" * 40: ["a" * 40, "c" * 40]})
    assert as_sets(on.connected_components(adj)) == [("a" * 40, "b" * 40, "c" * 40, "x" * 40)]


def test_keys_with_equal_text_keep_the_later_list():
    class OwnHash(str):
        def __hash__(self):
            return 12345

    assert on.detect_cycles({OwnHash("a"): ["b"], "b": ["a"], "a": []}) == []
    assert on.detect_cycles({"a": [], "b": ["a"], OwnHash("a"): ["b"]}) == [["a", "b"]]
    assert list(on.pagerank({"a": [], "b": ["a"], OwnHash("a"): ["b"]})) == ["a", "b"]
    assert on.weighted_pagerank({"a": {}, OwnHash("a"): {"a": 1.0}}, 1, 3) == {"a": 1.0}


def test_sequence_kinds_are_accepted():
    class Seq:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    import collections.abc

    collections.abc.Sequence.register(Seq)
    adj = {"a": ("b",), "b": Seq(["a"])}
    assert on.detect_cycles(adj) == [["a", "b"]]


@pytest.fixture(scope="module")
def chain():
    """n0 -> n1 -> ... -> n999999: deep enough to overflow any recursive walk."""
    names = [f"n{i}" for i in range(1_000_000)]
    adj = {names[i]: [names[i + 1]] for i in range(len(names) - 1)}
    adj[names[-1]] = []
    return names, adj


def test_million_node_chain(chain):
    names, adj = chain
    assert len(on.pagerank(adj)) == len(names)
    comps = on.connected_components(adj)
    assert len(comps) == 1 and comps[0] == sorted(names)
    assert on.detect_cycles(adj) == []
    adj[names[-1]] = [names[0]]  # closes one cycle through every node
    try:
        assert on.detect_cycles(adj) == [names]
    finally:
        adj[names[-1]] = []


def test_betweenness_on_a_long_chain():
    names = [f"n{i}" for i in range(2001)]
    adj = {names[i]: [names[i + 1]] for i in range(2000)}
    adj[names[-1]] = []
    res = on.betweenness_centrality(adj, False)
    assert res[names[1]] == 1999.0 and res[names[1000]] == 1000 * 1000 and res[names[0]] == 0.0


# ---- errors ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("fn", ALGOS + [on.weighted_pagerank])
def test_adjacency_must_be_a_dict(fn):
    with pytest.raises(TypeError) as e:
        fn([("a", ["b"])])
    assert "while processing 'adjacency'" in e.value.__notes__


@pytest.mark.parametrize("fn", ALGOS)
@pytest.mark.parametrize("adj", [{1: []}, {"a": "b"}, {"a": 5}, {"a": ["b", 3]}, {"a": {"b": 1}}, {"a": None}])
def test_bad_adjacency_contents(fn, adj):
    with pytest.raises(TypeError) as e:
        fn(adj)
    assert not getattr(e.value, "__notes__", None)


@pytest.mark.parametrize("adj", [{1: {}}, {"a": ["b"]}, {"a": {2: 1.0}}, {"a": {"b": "1.0"}}, {"a": {"b": None}}])
def test_bad_weighted_adjacency_contents(adj):
    with pytest.raises(TypeError):
        on.weighted_pagerank(adj)


def test_parameter_conversion():
    with pytest.raises(OverflowError) as e:
        on.pagerank({"a": []}, iterations=-1)
    assert "while processing 'iterations'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        on.betweenness_centrality({"a": []}, 1)
    assert "while processing 'normalized'" in e.value.__notes__
    assert on.weighted_pagerank({"a": {"a": True}}, 1, 2) == pytest.approx({"a": 1.0})
