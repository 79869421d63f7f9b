"""Pairs a benchmark of ours with a benchmark of a peer on the same input and prints the speed ratio."""

import pytest

_means = {}


def record(request, benchmark, group, side):
    """Called after benchmark(...) ran; side is "ours" or the peer's name."""
    _means.setdefault(group, {})[side] = benchmark.stats.stats.min


def report(request, line):
    """Prints a line past pytest's output capture."""
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print(line, flush=True)


@pytest.fixture(scope="module", autouse=True)
def print_ratios(request):
    yield
    for group, sides in _means.items():
        ours = sides.get("ours")
        for side, mean in sides.items():
            if side != "ours" and ours:
                report(request, f"\nratio {group}: {side} / ours = {mean / ours:.1f}x "
                                f"(best of rounds: ours {ours * 1e6:.1f} us, {side} {mean * 1e6:.1f} us)")
    _means.clear()
