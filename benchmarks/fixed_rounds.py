"""The `compare` of conftest.py with a fixed number of rounds: for peers that take seconds per call
(networkx on large graphs), and for results large enough that freeing them belongs outside the timed call."""


def compare_rounds(benchmark, group, side, fn, *args, rounds, target=None, setup=None, warmup_rounds=0):
    benchmark.group = group
    benchmark.extra_info["side"] = side
    if target is not None:
        benchmark.extra_info["target"] = target
    return benchmark.pedantic(fn, args=args, rounds=rounds, iterations=1, setup=setup,
                              warmup_rounds=warmup_rounds)
