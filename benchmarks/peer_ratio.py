"""Pairs a benchmark of ours with a benchmark of a peer on the same input and prints the speed ratio."""

import pytest

_means = {}


def record(request, benchmark, group, side):
    """Called after benchmark(...) ran; side is "ours" or the peer's name."""
    _means.setdefault(group, {})[side] = benchmark.stats.stats.mean


@pytest.fixture(scope="module", autouse=True)
def print_ratios(request):
    yield
    reporter = request.config.pluginmanager.get_plugin("terminalreporter")
    for group, sides in _means.items():
        ours = sides.get("ours")
        for side, mean in sides.items():
            if side != "ours" and ours:
                reporter.write_line(f"ratio {group}: {side} / ours = {mean / ours:.1f}x "
                                    f"(ours {ours * 1e3:.3f} ms, {side} {mean * 1e3:.3f} ms)")
    _means.clear()
