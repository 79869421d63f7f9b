"""Multi-pattern matching against pyahocorasick and ahocorasick-rs on 1 MB of English and of source code.

English text comes from the licence texts every Debian system carries (and the comments of the standard
library's sources); source code from the standard library itself. Patterns are words of the texts, most
frequent first, so matches are dense as in real keyword scans. Python results are included on every side.

Building is measured on random 8-letter patterns (10,000, 100,000 and 1,000,000 of them) and on one random
pattern of 1 MB; a last test prints how each side's build time grows with ten times the patterns.

The memory comparisons run each side in a fresh interpreter and report the RSS growth of building the
automaton for 10,000 words and for 100,000 random patterns (run with -s to see them).
"""
import collections
import pathlib
import random
import re
import string
import subprocess
import sys
import sysconfig
import threading

import pytest
from fixed_rounds import compare_rounds

import ombrix_native as on

ahocorasick = pytest.importorskip("ahocorasick")
ahocorasick_rs = pytest.importorskip("ahocorasick_rs")

SIZE = 1_000_000
STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])
LICENSES = pathlib.Path("/usr/share/common-licenses")


def _repeat_to(text, size):
    return (text * (size // max(len(text), 1) + 1))[:size]


def _stdlib_sources():
    return "".join(p.read_text(errors="replace") for p in sorted(STDLIB.glob("*.py")))


def _english():
    parts = [p.read_text(errors="replace") for p in sorted(LICENSES.glob("*")) if p.is_file()]
    comments = [line.strip().lstrip("#").strip() for line in _stdlib_sources().splitlines()
                if line.strip().startswith("#")]
    return _repeat_to("\n".join(parts + comments), SIZE)


TEXTS = {"english": _english, "code": lambda: _repeat_to(_stdlib_sources(), SIZE)}


def _words(text, n):
    counts = collections.Counter(re.findall(r"[A-Za-z_][A-Za-z0-9_]{2,}", text))
    words = [w for w, _ in counts.most_common()]
    if len(words) < n:  # top up from the whole standard library's vocabulary
        extra = collections.Counter(re.findall(r"[A-Za-z_][A-Za-z0-9_]{2,}", _stdlib_sources()))
        seen = set(words)
        words += [w for w, _ in extra.most_common() if w not in seen]
    return words[:n]


_cache = {}


def _case(kind, n):
    key = (kind, n)
    if key not in _cache:
        text = TEXTS[kind]()
        _cache[key] = (text, _words(text, n))
    return _cache[key]


def _pyahocorasick(patterns):
    a = ahocorasick.Automaton()
    for i, p in enumerate(patterns):
        a.add_word(p, i)
    a.make_automaton()
    return a


@pytest.mark.parametrize("n", [1_000, 10_000])
@pytest.mark.parametrize("kind", ["english", "code"])
@pytest.mark.parametrize("side", [on.__name__, "pyahocorasick", "ahocorasick-rs"])
def test_find_all_leftmost_longest(compare, side, kind, n):
    text, patterns = _case(kind, n)
    if side == on.__name__:
        fn = on.PatternMatcher(patterns, case_insensitive=False).find_all
    elif side == "pyahocorasick":
        a = _pyahocorasick(patterns)
        fn = lambda t: list(a.iter_long(t))  # noqa: E731
    else:
        fn = ahocorasick_rs.AhoCorasick(patterns, matchkind=ahocorasick_rs.MatchKind.LeftmostLongest) \
            .find_matches_as_indexes
    compare(f"pattern_match: find_all {n} words, 1 MB {kind}", side, fn, text,
            target=f">= 2x pyahocorasick, >= {2 if n >= 10_000 else 1}x ahocorasick-rs")


@pytest.mark.parametrize("side", [on.__name__, "pyahocorasick"])
def test_contains_any(compare, side):
    # The only match is at the very end, so the whole megabyte is scanned.
    text, _ = _case("english", 1_000)
    patterns = [f"zq{i}xj" for i in range(1_000)]
    text = text + patterns[500]
    if side == on.__name__:
        fn = on.PatternMatcher(patterns, case_insensitive=False).contains_any
    else:
        a = _pyahocorasick(patterns)
        fn = lambda t: next(a.iter(t), None) is not None  # noqa: E731
    assert fn(text)
    compare("pattern_match: contains_any 1,000 patterns, 1 MB", side, fn, text, target=">= 2x")


@pytest.mark.parametrize("side", [on.__name__, "ombrix_native exact"])
def test_case_insensitive_cost(compare, side):
    # Lower-case text and patterns, so that both sides find the same matches and build the same results.
    text, patterns = _case("english", 1_000)
    text, patterns = text.lower(), sorted({p.lower() for p in patterns})
    fn = on.PatternMatcher(patterns, case_insensitive=side == on.__name__).find_all
    compare("pattern_match: find_all ASCII case-insensitive vs exact", side, fn, text,
            target="case-insensitive <= 1.3x exact (ratio >= 0.77)")


@pytest.mark.parametrize("side", [on.__name__, "pyahocorasick"])
def test_module_function_cached(compare, side):
    # One-off calls with the same short pattern list: the automaton comes from the cache.
    text = "Please find the config file and fix the failing test in the handler." * 3
    patterns = ["config", "test", "handler", "error", "deploy", "file"]
    if side == on.__name__:
        fn = lambda: on.get_matched_pattern_indices(text, patterns)  # noqa: E731
    else:
        a = _pyahocorasick([p for p in patterns])
        fn = lambda: sorted({i for _, i in a.iter(text)})  # noqa: E731
    compare("pattern_match: one-off call, 6 patterns, 200 B", side, fn)


_MEMORY_SCRIPT = r"""
import gc, sys
patterns = open(sys.argv[1], encoding="utf-8").read().split("\n")
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
if sys.argv[2] == "ombrix_native":
    import ombrix_native as on
    build = lambda: on.PatternMatcher(patterns, case_insensitive=False)
elif sys.argv[2] == "ahocorasick-rs":
    import ahocorasick_rs
    build = lambda: ahocorasick_rs.AhoCorasick(patterns, matchkind=ahocorasick_rs.MatchKind.LeftmostLongest)
else:
    import ahocorasick
    def build():
        a = ahocorasick.Automaton()
        for i, p in enumerate(patterns):
            a.add_word(p, i)
        a.make_automaton()
        return a
gc.collect()
before = rss()
keep = build()
gc.collect()
print(rss() - before)
"""


def _rss_growth(tmp_path, name, patterns, side):
    """RSS growth of building `side`'s automaton for the patterns, in a fresh interpreter that has done nothing else."""
    path = tmp_path / f"{name}.txt"
    if not path.exists():
        path.write_text("\n".join(patterns), encoding="utf-8")
    out = subprocess.run([sys.executable, "-c", _MEMORY_SCRIPT, str(path), side], capture_output=True, text=True,
                         check=True)
    return int(out.stdout.split()[-1])


def test_memory_10000_patterns(capsys, tmp_path):
    sizes = {}
    for kind in ("english", "code"):
        _, patterns = _case(kind, 10_000)
        for side in ("ombrix_native", "pyahocorasick"):
            sizes[kind, side] = _rss_growth(tmp_path, kind, patterns, side)
    with capsys.disabled():
        for kind in ("english", "code"):
            print(f"\nmemory, 10,000 {kind} patterns (RSS growth): ombrix_native "
                  f"{sizes[kind, 'ombrix_native'] / 1e6:.2f} MB, pyahocorasick {sizes[kind, 'pyahocorasick'] / 1e6:.2f} MB"
                  " (target: ours <= peer)")


def test_memory_100000_random_patterns(capsys, tmp_path):
    patterns = _random_patterns(100_000)
    sides = ("ombrix_native", "pyahocorasick", "ahocorasick-rs")
    sizes = {side: _rss_growth(tmp_path, "random", patterns, side) for side in sides}
    with capsys.disabled():
        print("\nmemory, 100,000 random 8-letter patterns (RSS growth): "
              + ", ".join(f"{side} {sizes[side] / 1e6:.2f} MB" for side in sides) + " (target: ours <= pyahocorasick)")


# ---- building ----------------------------------------------------------------------------------------------

_random_cache = {}


def _random_patterns(n):
    """n random patterns of 8 lower-case letters, the same list for every side and run."""
    if n not in _random_cache:
        rng = random.Random(13)
        _random_cache[n] = ["".join(rng.choices(string.ascii_lowercase, k=8)) for _ in range(n)]
    return _random_cache[n]


_BUILDERS = {
    on.__name__: lambda patterns: on.PatternMatcher(patterns, case_insensitive=False),
    "pyahocorasick": _pyahocorasick,
    "ahocorasick-rs": lambda patterns: ahocorasick_rs.AhoCorasick(
        patterns, matchkind=ahocorasick_rs.MatchKind.LeftmostLongest),
}
_build_medians = {}  # (side, number of patterns) -> median seconds, for the growth summary


@pytest.mark.parametrize("n, rounds", [(10_000, 10), (100_000, 5), (1_000_000, 5)])
@pytest.mark.parametrize("side", list(_BUILDERS))
def test_build_random_patterns(benchmark, side, n, rounds):
    patterns = _random_patterns(n)
    target = "<= 1x pyahocorasick's time (aim 0.5x)" if n == 100_000 else None
    # One build before the timed ones: the first build of a size pays the kernel for fresh pages, a cost of
    # the process's history rather than of the build, which would otherwise land in the growth figure.
    compare_rounds(benchmark, f"pattern_match: build {n:,} random 8-letter patterns", side, _BUILDERS[side],
                   patterns, rounds=rounds, target=target, warmup_rounds=1)
    _build_medians[side, n] = benchmark.stats.stats.median


def _in_thread_with_stack(fn, stack_bytes):
    """Runs fn in a thread with a stack of the given size; raises its exception, if any, in the caller."""
    outcome = {}

    def run():
        try:
            fn()
        except BaseException as e:  # handed to the calling thread
            outcome["error"] = e

    previous = threading.stack_size(stack_bytes)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]


@pytest.mark.parametrize("side", list(_BUILDERS))
def test_build_one_1mb_pattern(benchmark, side):
    # pyahocorasick frees its trie recursively, one native frame per state: a 1 MB pattern needs a deep stack.
    # Every side runs the same way, in a thread with a 512 MB stack, and drops its automata there.
    pattern = "".join(random.Random(17).choices(string.ascii_lowercase, k=1_000_000))

    def run():
        compare_rounds(benchmark, "pattern_match: build one random 1 MB pattern", side, _BUILDERS[side], [pattern],
                       rounds=3)

    _in_thread_with_stack(run, 512 << 20)


def test_build_growth(capsys):
    # Ten times the patterns: at most twelve times the time (ours); peers for reference.
    if not _build_medians:
        pytest.skip("the build benchmarks did not run")
    with capsys.disabled():
        print()
        for side in _BUILDERS:
            steps = [(a, b) for a, b in ((10_000, 100_000), (100_000, 1_000_000))
                     if (side, a) in _build_medians and (side, b) in _build_medians]
            growth = ", ".join(f"{a:,} -> {b:,}: {_build_medians[side, b] / _build_medians[side, a]:.1f}x"
                               for a, b in steps)
            print(f"build time growth, random 8-letter patterns, {side}: {growth}"
                  + (" (target: <= 12x)" if side == on.__name__ else ""))
