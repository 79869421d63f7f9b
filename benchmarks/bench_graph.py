"""Graph algorithms against networkx on the same dict input.

    PYTHONPATH=build/dev .venv/bin/python -m pytest benchmarks/bench_graph.py -q -s

Each ratio is printed twice for networkx: once with building its DiGraph from the dict (the same input
our functions take, conversion included on both sides) and once over a prebuilt DiGraph.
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


def digraph(adj):
    return nx.DiGraph(adj)


@pytest.fixture(scope="module")
def big():
    adj = random_adjacency(100_000, 1_000_000, 1)
    return adj, digraph(adj)


@pytest.fixture(scope="module")
def mid():
    adj = random_adjacency(2_000, 6_000, 2)
    return adj, digraph(adj)


def once(benchmark, fn, *args, rounds=1):
    return benchmark.pedantic(fn, args=args, rounds=rounds, iterations=1, warmup_rounds=0)


def test_pagerank_ours(benchmark, request, big):
    once(benchmark, on.pagerank, big[0], rounds=5)
    record(request, benchmark, "pagerank 100k/1M", "ours")


def test_pagerank_networkx_from_dict(benchmark, request, big):
    once(benchmark, lambda a: nx.pagerank(digraph(a)), big[0])
    record(request, benchmark, "pagerank 100k/1M", "networkx incl. DiGraph build")


def test_pagerank_networkx_prebuilt(benchmark, request, big):
    once(benchmark, nx.pagerank, big[1])
    record(request, benchmark, "pagerank 100k/1M", "networkx prebuilt")


def test_betweenness_ours(benchmark, request, mid):
    once(benchmark, on.betweenness_centrality, mid[0], rounds=3)
    record(request, benchmark, "betweenness 2k/6k", "ours")


def test_betweenness_networkx(benchmark, request, mid):
    once(benchmark, nx.betweenness_centrality, mid[1])
    record(request, benchmark, "betweenness 2k/6k", "networkx prebuilt")


def test_components_ours(benchmark, request, big):
    once(benchmark, on.connected_components, big[0], rounds=5)
    record(request, benchmark, "components 100k/1M", "ours")


def test_components_networkx_from_dict(benchmark, request, big):
    once(benchmark, lambda a: list(nx.weakly_connected_components(digraph(a))), big[0])
    record(request, benchmark, "components 100k/1M", "networkx incl. DiGraph build")


def test_components_networkx_prebuilt(benchmark, request, big):
    once(benchmark, lambda g: list(nx.weakly_connected_components(g)), big[1])
    record(request, benchmark, "components 100k/1M", "networkx prebuilt")
