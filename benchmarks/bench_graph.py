"""Graph algorithms against networkx on the same dict input.

    PYTHONPATH=build/dev .venv/bin/python -m pytest benchmarks/bench_graph.py -q

Our functions take the dict as it is, so their time includes reading it. networkx is timed twice: from the
same dict (building its DiGraph is its conversion) and over a DiGraph built beforehand.
"""

import random

import networkx as nx
import pytest
from peer_ratio import print_ratios, record  # noqa: F401

import ombrix_native as on


def random_adjacency(nodes, edges, seed):
    rng = random.Random(seed)
    names = [f"module.{i}" for i in range(nodes)]
    succ = {v: set() for v in names}
    while sum(map(len, succ.values())) < edges:
        for _ in range(edges):
            succ[names[rng.randrange(nodes)]].add(names[rng.randrange(nodes)])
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


FROM_DICT = "networkx incl. DiGraph build"
PREBUILT = "networkx prebuilt"

# (group, graph fixture, side, call on (adjacency, prebuilt DiGraph), rounds)
CASES = [
    ("pagerank 100k nodes/1M edges", "big", "ours", lambda adj, g: on.pagerank(adj), 5),
    ("pagerank 100k nodes/1M edges", "big", FROM_DICT, lambda adj, g: nx.pagerank(nx.DiGraph(adj)), 1),
    ("pagerank 100k nodes/1M edges", "big", PREBUILT, lambda adj, g: nx.pagerank(g), 1),
    ("betweenness 2k nodes/6k edges", "mid", "ours", lambda adj, g: on.betweenness_centrality(adj), 3),
    ("betweenness 2k nodes/6k edges", "mid", FROM_DICT,
     lambda adj, g: nx.betweenness_centrality(nx.DiGraph(adj)), 1),
    ("components 100k nodes/1M edges", "big", "ours", lambda adj, g: on.connected_components(adj), 5),
    ("components 100k nodes/1M edges", "big", FROM_DICT, lambda adj, g: wcc(nx.DiGraph(adj)), 1),
    ("components 100k nodes/1M edges", "big", PREBUILT, lambda adj, g: wcc(g), 3),
]


@pytest.mark.parametrize("group, graph, side, call, rounds", CASES, ids=[f"{c[0]} / {c[2]}" for c in CASES])
def test_graph(benchmark, request, group, graph, side, call, rounds):
    adj, g = request.getfixturevalue(graph)
    benchmark.pedantic(call, args=(adj, g), rounds=rounds, iterations=1)
    record(request, benchmark, group, side)
