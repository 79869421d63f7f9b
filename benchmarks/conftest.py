"""Benchmark harness: each comparison runs our function and a named peer on the same input in the same run.

A comparison is one pytest-benchmark group; every benchmark in it records its side ("ombrix_native" or the
peer's name) through the `compare` fixture. At the end of the run a table prints, per group, our median time,
each peer's, and the ratio peer / ours (above 1: we are faster), beside the target the issue set.
A scaling case (the `growth` fixture) times one of our functions at input size n and at 4n; its row in the
table is the growth t(4n) / t(n), where linear time means about 4x.
The table is also written to benchmarks/results.json, and drawn as a bar chart of the ratios per family into
benchmarks/ratios.png when matplotlib is installed (the README shows that chart; growth rows stay out of it).
"""
import gc
import json
import pathlib

import pytest

OURS = "ombrix_native"
GROWTH = "growth 4n/n"
TESTDATA = pathlib.Path(__file__).resolve().parent.parent / "testdata"


@pytest.fixture(scope="session")
def testdata():
    """The repository's testdata/ folder (see testdata/README.md)."""
    assert TESTDATA.is_dir(), f"{TESTDATA} is missing: the checkout is incomplete"
    return TESTDATA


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


@pytest.fixture
def growth(benchmark):
    """growth(case, scale, fn, target, rounds=None): benchmark fn() as size `scale` (1 or 4) of scaling case `case`.

    The collector is off during each call: a collection walks every live object, inputs at 4n included, and
    would be charged to whichever call it interrupts. With `rounds`, exactly that many timed rounds (for
    cases that take seconds at 4n), else the usual calibration."""

    def run(case, scale, fn, target, rounds=None):
        benchmark.group = case
        benchmark.extra_info["scale"] = scale
        benchmark.extra_info["target"] = target

        def without_collector():
            enabled = gc.isenabled()
            gc.disable()
            try:
                return fn()
            finally:
                if enabled:
                    gc.enable()

        if rounds is not None:
            return benchmark.pedantic(without_collector, rounds=rounds, iterations=1)
        return benchmark(without_collector)

    return run


def _family(bench):
    """The benchmark file's family: bench_vectors.py -> "vectors"."""
    path = bench.fullname.split("::", 1)[0]
    return pathlib.Path(path).stem.removeprefix("bench_")


def _rows(config):
    session = getattr(config, "_benchmarksession", None)
    if session is None:
        return []
    groups, scaling = {}, {}
    for bench in session.benchmarks:
        if "scale" in bench.extra_info and bench.stats:
            entry = scaling.setdefault(bench.group, {"target": bench.extra_info["target"], "family": _family(bench)})
            entry[bench.extra_info["scale"]] = bench.stats.median
            continue
        side = bench.extra_info.get("side")
        if side is None or not bench.stats:
            continue
        entry = groups.setdefault(bench.group, {"target": None, "sides": {}, "family": _family(bench)})
        entry["sides"][side] = bench.stats.median
        entry["target"] = entry["target"] or bench.extra_info.get("target")
    rows = []
    for group, entry in sorted(groups.items()):
        ours = entry["sides"].get(OURS)
        for side, median in sorted(entry["sides"].items()):
            if side == OURS:
                continue
            ratio = median / ours if ours else None
            rows.append({"family": entry["family"], "group": group, "peer": side, "ours_s": ours,
                         "peer_s": median, "ratio": ratio, "target": entry["target"]})
    # A growth row: "ours" is the time at n, the "peer" column the time at 4n of the same function.
    for group, entry in sorted(scaling.items()):
        small, large = entry.get(1), entry.get(4)
        ratio = large / small if small and large else None
        rows.append({"family": entry["family"], "group": group, "peer": GROWTH, "ours_s": small,
                     "peer_s": large, "ratio": ratio, "target": entry["target"]})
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
    tr.section("ratios: peer time / ombrix_native time (higher is better for us); growth: t(4n) / t(n)")
    width = max(len(r["group"]) for r in rows)
    pwidth = max(len(r["peer"]) for r in rows)
    for r in rows:
        ratio = "-" if r["ratio"] is None else f"{r['ratio']:.2f}x"
        target = f"  (target {r['target']})" if r["target"] else ""
        mine, theirs = ("n   ", "4n  ") if r["peer"] == GROWTH else ("ours", "peer")
        tr.write_line(f"{r['group']:<{width}}  vs {r['peer']:<{pwidth}}  {mine} {_fmt_time(r['ours_s']):>9}"
                      f"  {theirs} {_fmt_time(r['peer_s']):>9}  {ratio:>8}{target}")
    here = pathlib.Path(__file__).resolve().parent
    (here / "results.json").write_text(json.dumps(rows, indent=1))
    chart = write_ratio_chart(rows, here / "ratios.png")
    if chart is not None:
        tr.write_line(f"ratio chart written to {chart}")


def write_ratio_chart(rows, out):
    """One horizontal bar per comparison, grouped and coloured by family, on a log scale around 1x.

    Returns the path written, or None when matplotlib is missing or no row has a ratio."""
    rows = [r for r in rows if r["ratio"] and r["peer"] != GROWTH]
    if not rows:
        return None
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    rows = sorted(rows, key=lambda r: (r["family"], r["group"], r["peer"]))
    families = list(dict.fromkeys(r["family"] for r in rows))
    colours = {f: plt.get_cmap("tab20")(i % 20) for i, f in enumerate(families)}
    labels = [f"{r['group']}  vs {r['peer']}" for r in rows]
    fig, ax = plt.subplots(figsize=(11, 0.26 * len(rows) + 1.6))
    y = list(range(len(rows)))[::-1]
    # Bars grow from the 1x line: right where we are faster, left where the peer is.
    ax.barh(y, [r["ratio"] - 1.0 for r in rows], left=1.0, color=[colours[r["family"]] for r in rows])
    ax.set_yticks(y, labels, fontsize=6.5)
    ax.set_ylim(-0.7, len(rows) - 0.3)
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("peer time / ombrix_native time (log scale; right of the line: we are faster)")
    handles = [plt.Rectangle((0, 0), 1, 1, color=colours[f]) for f in families]
    ax.legend(handles, families, fontsize=7, loc="lower right", title="family", title_fontsize=7)
    ax.set_title("ombrix_native against its peers, median times, same input and run", fontsize=9)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)
    return out
