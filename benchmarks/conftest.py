"""Benchmark harness: each comparison runs our function and a named peer on the same input in the same run.

A comparison is one pytest-benchmark group; every benchmark in it records its side ("ombrix_native" or the
peer's name) through the `compare` fixture. At the end of the run a table prints, per group, our median time,
each peer's, and the ratio peer / ours (above 1: we are faster), beside the target the issue set.
The table is also written to benchmarks/results.json for the README.
"""
import json
import pathlib

import pytest

OURS = "ombrix_native"
SHARED_DATA = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "data"


@pytest.fixture(scope="session")
def shared_data():
    if not SHARED_DATA.is_dir():
        pytest.skip("shared data not present")
    return SHARED_DATA


@pytest.fixture
def compare(benchmark):
    """compare(group, side, fn, *args, target=None): benchmark fn(*args) as `side` of comparison `group`."""

    def run(group, side, fn, *args, target=None, **kwargs):
        benchmark.group = group
        benchmark.extra_info["side"] = side
        if target is not None:
            benchmark.extra_info["target"] = target
        return benchmark(fn, *args, **kwargs)

    return run


def _rows(config):
    session = getattr(config, "_benchmarksession", None)
    if session is None:
        return []
    groups = {}
    for bench in session.benchmarks:
        side = bench.extra_info.get("side")
        if side is None or not bench.stats:
            continue
        entry = groups.setdefault(bench.group, {"target": None, "sides": {}})
        entry["sides"][side] = bench.stats.median
        entry["target"] = entry["target"] or bench.extra_info.get("target")
    rows = []
    for group, entry in sorted(groups.items()):
        ours = entry["sides"].get(OURS)
        for side, median in sorted(entry["sides"].items()):
            if side == OURS:
                continue
            ratio = median / ours if ours else None
            rows.append({"group": group, "peer": side, "ours_s": ours, "peer_s": median, "ratio": ratio,
                         "target": entry["target"]})
    return rows


def _fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


@pytest.hookimpl(trylast=True)
def pytest_terminal_summary(terminalreporter, config):
    rows = _rows(config)
    if not rows:
        return
    tr = terminalreporter
    tr.section("ratios: peer time / ombrix_native time (higher is better for us)")
    width = max(len(r["group"]) for r in rows)
    pwidth = max(len(r["peer"]) for r in rows)
    for r in rows:
        ratio = "-" if r["ratio"] is None else f"{r['ratio']:.2f}x"
        target = f"  (target {r['target']})" if r["target"] else ""
        tr.write_line(f"{r['group']:<{width}}  vs {r['peer']:<{pwidth}}  ours {_fmt_time(r['ours_s']):>9}"
                      f"  peer {_fmt_time(r['peer_s']):>9}  {ratio:>8}{target}")
    out = pathlib.Path(__file__).resolve().parent / "results.json"
    out.write_text(json.dumps(rows, indent=1))
