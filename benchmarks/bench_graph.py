"""Graph algorithms against networkx on the same dict input, and betweenness against igraph.

    bash scripts/dev.sh bench benchmarks/bench_graph.py

Our functions take the dict as it is, so their time includes reading it. networkx is timed from the same
dict (building its DiGraph is its reading of the input) and, for reference, over a DiGraph built beforehand.
igraph, the fastest betweenness a Python user can pick (C, one thread), is timed on its own graph built
beforehand, so its row leaves out the reading that ours includes.
"""

import random

import networkx as nx
import pytest
from fixed_rounds import compare_rounds

import ombrix_native as on

OURS = on.__name__
FROM_DICT = "networkx (DiGraph built from the dict)"
PREBUILT = "networkx (DiGraph built beforehand)"


def random_adjacency(nodes, edges, seed):
    rng = random.Random(seed)
    names = [f"module.{i}" for i in range(nodes)]
    succ = {v: set() for v in names}
    count = 0
    while count < edges:  # exactly `edges` distinct edges
        targets = succ[names[rng.randrange(nodes)]]
        before = len(targets)
        targets.add(names[rng.randrange(nodes)])
        count += len(targets) - before
    return {v: list(s) for v, s in succ.items()}


@pytest.fixture(scope="module")
def big():
    adj = random_adjacency(100_000, 1_000_000, 1)
    return adj, nx.DiGraph(adj)


@pytest.fixture(scope="module")
def mid():
    adj = random_adjacency(2_000, 6_000, 2)
    return adj, nx.DiGraph(adj)


def wcc(g):
    return list(nx.weakly_connected_components(g))


PAGERANK = "graph: pagerank 100k nodes, 1M edges"
BETWEENNESS = "graph: betweenness_centrality 2k nodes, 6k edges"
COMPONENTS = "graph: connected_components 100k nodes, 1M edges"

# (group, graph fixture, side, call on (adjacency, prebuilt DiGraph), rounds, target)
CASES = [
    (PAGERANK, "big", OURS, lambda adj, g: on.pagerank(adj), 5, ">= 15x (aim 30x) from the dict"),
    (PAGERANK, "big", FROM_DICT, lambda adj, g: nx.pagerank(nx.DiGraph(adj)), 1, None),
    (PAGERANK, "big", PREBUILT, lambda adj, g: nx.pagerank(g), 1, None),
    (BETWEENNESS, "mid", OURS, lambda adj, g: on.betweenness_centrality(adj), 3, ">= 50x"),
    (BETWEENNESS, "mid", FROM_DICT, lambda adj, g: nx.betweenness_centrality(nx.DiGraph(adj)), 1, None),
    (COMPONENTS, "big", OURS, lambda adj, g: on.connected_components(adj), 5, ">= 15x from the dict"),
    (COMPONENTS, "big", FROM_DICT, lambda adj, g: wcc(nx.DiGraph(adj)), 1, None),
    (COMPONENTS, "big", PREBUILT, lambda adj, g: wcc(g), 3, None),
]


@pytest.mark.parametrize("group, graph, side, call, rounds, target", CASES,
                         ids=[f"{c[0].split(': ')[1].split()[0]} / {c[2]}" for c in CASES])
def test_graph(benchmark, request, group, graph, side, call, rounds, target):
    adj, g = request.getfixturevalue(graph)
    compare_rounds(benchmark, group, side, call, adj, g, rounds=rounds, target=target)


# ---- betweenness against igraph ----------------------------------------------------------------------------

BETWEENNESS_IGRAPH = "graph: betweenness_centrality 2k nodes, 6k edges, against igraph"


def igraph_of(adj):
    """The same directed graph in igraph, vertex i being the i-th key; edges in list order."""
    igraph = pytest.importorskip("igraph", reason="igraph (python-igraph) is not installed: its row is skipped")
    index = {name: i for i, name in enumerate(adj)}
    edges = [(index[v], index[w]) for v, targets in adj.items() for w in targets]
    return igraph.Graph(n=len(adj), edges=edges, directed=True)


@pytest.mark.parametrize("side", [OURS, "igraph (graph built beforehand)"])
def test_betweenness_against_igraph(benchmark, mid, side):
    adj, _ = mid
    graph = igraph_of(adj)
    ours = on.betweenness_centrality(adj, False)
    theirs = graph.betweenness(directed=True)
    assert list(ours.values()) == pytest.approx(theirs, rel=1e-9, abs=1e-9)
    if side == OURS:
        call = lambda: on.betweenness_centrality(adj, False)  # noqa: E731
    else:
        call = lambda: graph.betweenness(directed=True)  # noqa: E731
    compare_rounds(benchmark, BETWEENNESS_IGRAPH, side, call, rounds=7, target=">= 2x igraph, one thread")
