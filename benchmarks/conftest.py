"""Benchmark harness: each comparison runs our function and a named peer on the same input in the same run.

A comparison is one pytest-benchmark group; every benchmark in it records its side ("ombrix_native" or the
peer's name) through the `compare` fixture. At the end of the run a table prints, per group, our median time,
each peer's, and the ratio peer / ours (above 1: we are faster), beside the target the issue set.
A scaling case (the `growth` fixture) times one of our functions at input size n and at 4n, the two calls
alternating; its row in the table is the growth t(4n) / t(n), where linear time means about 4x. Scaling cases
run after every comparison, with the allocator keeping the memory it frees (keep_freed_memory).
The table is also written to benchmarks/results.json, and drawn as a bar chart of the ratios per family into
benchmarks/ratios.png when matplotlib is installed (the README shows that chart; growth rows stay out of it).
"""
import gc
import json
import pathlib
import statistics
import time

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


def keep_freed_memory():
    """From here on the process keeps the memory it frees, so that a call at 4n reuses pages as the call at n
    does.

    By default glibc serves every block of 32 MB or more (and, until a first free raises the bar, of 128 KB
    or more) from a fresh mapping and returns it on free, and trims the top of its heap: a call whose buffers
    pass that size gets new zeroed pages from the kernel on every call, one that stays below reuses the heap.
    Growth across that line measures the kernel's page faults at one size only. With mappings off and
    trimming off both sizes run from reused memory. Objects of Python's own small-object allocator still come
    in 1 MB arenas of their own. No effect off glibc."""
    import ctypes

    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    m_trim_threshold, m_mmap_max = -1, -4
    mallopt(m_mmap_max, 0)
    mallopt(m_trim_threshold, 2**31 - 1)


def pytest_collection_modifyitems(items):
    """Scaling cases last: keep_freed_memory changes the allocator for the rest of the process."""
    items.sort(key=lambda item: "growth" in getattr(item, "fixturenames", ()))


def time_alternately(small, large, rounds, timer=time.perf_counter, times=None):
    """Times of `rounds` calls each of small() and large(), called in turn, the order swapped every round.

    Drifting load on a shared machine then falls on both sizes alike, and each call finds the cache as the
    other size's call left it, not warmed by a call of its own size just before. The collector is off during
    each call: a collection walks every live object, inputs at 4n included, and would be charged to
    whichever call it interrupts. Appends to and returns `times`, (times of small, times of large); the
    order of a round follows from the number of rounds already in it."""
    times = times if times is not None else ([], [])
    for _ in range(rounds):
        for which in ((0, 1) if len(times[0]) % 2 == 0 else (1, 0)):
            fn = (small, large)[which]
            enabled = gc.isenabled()
            gc.disable()
            try:
                start = timer()
                fn()
                times[which].append(timer() - start)
            finally:
                if enabled:
                    gc.enable()
    return times


@pytest.fixture
def growth(benchmark):
    """growth(case, small, large, target, rounds=None): time scaling case `case`, one call of the same function
    at size n (small) and at 4n (large), alternately (time_alternately).

    One benchmark round is one call of each size; pytest-benchmark's own table shows that round's time. The
    growth row takes the median of each size's calls. With `rounds`, exactly that many rounds (for cases that
    take seconds at 4n); else one round first, untimed (first calls build process-wide tables), then as many
    rounds as fit in about a second, at least five. --benchmark-timer applies to each call."""

    keep_freed_memory()

    def run(case, small, large, target, rounds=None):
        benchmark.group = case
        benchmark.extra_info["target"] = target
        timer = getattr(benchmark, "_timer", time.perf_counter)
        times = ([], [])
        if rounds is None:
            start = time.perf_counter()
            time_alternately(small, large, 1)
            rounds = max(5, min(1000, int(1.0 / max(time.perf_counter() - start, 1e-9))))

        benchmark.pedantic(time_alternately, args=(small, large, 1, timer, times), rounds=rounds, iterations=1)
        benchmark.extra_info["n_s"] = statistics.median(times[0])
        benchmark.extra_info["4n_s"] = statistics.median(times[1])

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
        if "n_s" in bench.extra_info:
            scaling[bench.group] = {"target": bench.extra_info["target"], "family": _family(bench),
                                    1: bench.extra_info["n_s"], 4: bench.extra_info["4n_s"]}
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
