"""Token accounting and chunking: the BPE encoder and the estimate against tiktoken, the fitter and chunkers.

Run: bash scripts/dev.sh bench benchmarks/bench_tokens.py
"""
import base64
import glob
import os
import pathlib
import random
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import ombrix_native as on

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from test_tokenizer import load_ranks  # noqa: E402  (the tests' reader of rank files)

PAT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
       r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+$|\s+")
SPECIALS = {"<|endoftext|>": 100257, "<|fim_prefix|>": 100258, "<|fim_middle|>": 100259,
            "<|fim_suffix|>": 100260, "<|endofprompt|>": 100276}
SIDES = [on.__name__, "tiktoken"]




@pytest.fixture(scope="module")
def cl100k(testdata):
    tiktoken = pytest.importorskip("tiktoken")
    ranks = load_ranks(testdata / "bpe" / "cl100k_base.tiktoken")
    ours = on.BpeTokenizer("cl100k_base", list(ranks.items()), list(SPECIALS.items()))
    peer = tiktoken.Encoding("cl100k_base", pat_str=PAT, mergeable_ranks=ranks, special_tokens=SPECIALS)
    return ours, peer


def stdlib_files(n=None):
    files = sorted(glob.glob(sysconfig.get_paths()["stdlib"] + "/**/*.py", recursive=True))
    if n:
        files = random.Random(1).sample(files, min(n, len(files)))
    return [pathlib.Path(f).read_text(encoding="utf-8", errors="replace") for f in files]


@pytest.fixture(scope="module")
def stdlib_text():
    return "".join(stdlib_files(300))


@pytest.fixture(scope="module")
def prose():
    """English prose: the licence texts every Debian system ships, else the standard library's docstrings."""
    texts = [p.read_text(errors="replace") for p in sorted(pathlib.Path("/usr/share/common-licenses").glob("*"))
             if p.is_file()]
    text = "\n\n".join(texts)
    if len(text) < 200_000:
        import ast
        docs = []
        for src in stdlib_files(400):
            try:
                tree = ast.parse(src)
            except SyntaxError:
                continue
            docs += [ast.get_docstring(n) or "" for n in ast.walk(tree)
                     if isinstance(n, (ast.FunctionDef, ast.ClassDef, ast.Module))]
        text = "\n\n".join(d for d in docs if d)
    return text


def _times(text, size):
    return (text * (size // max(len(text), 1) + 1))[:size]


BPE_OPENAI = "bpe-openai"
# bpe-openai's wrapper refuses a text of 1,000,000 characters or more, and one that gives more than 200,000
# tokens: it gets the text in pieces of at most 400,000 characters, each cut just after a line break that a
# non-space follows, where no pre-token of the pattern can straddle the cut.
BPE_OPENAI_PIECE = 400_000


def line_pieces(text, limit=BPE_OPENAI_PIECE):
    pieces, start = [], 0
    while len(text) - start > limit:
        cut = start + limit
        while cut > start and not (text[cut - 1] == "\n" and not text[cut].isspace()):
            cut -= 1
        assert cut > start, "no line break to cut at"
        pieces.append(text[start:cut])
        start = cut
    return pieces + [text[start:]]


@pytest.fixture(scope="module")
def bpe_openai_cl100k():
    bpe_openai = pytest.importorskip("bpe_openai", reason="bpe-openai is not installed: its row is skipped")
    return bpe_openai.get_encoding("cl100k_base")


def corpus_text(corpus, stdlib_text, prose):
    return stdlib_text if corpus == "stdlib" else _times(prose, 2_000_000)


_checked = set()


def check_peers_once(request, corpus, text, ours, tiktoken_same_pattern):
    """Ours and tiktoken with our pattern give the same ids; bpe-openai's count is compared and printed."""
    if corpus in _checked:
        return
    _checked.add(corpus)
    ids = ours.encode(text)
    assert ids == tiktoken_same_pattern.encode_ordinary(text)
    try:
        peer = request.getfixturevalue("bpe_openai_cl100k")
    except pytest.skip.Exception:
        return
    theirs = sum(len(peer.encode_ordinary(piece)) for piece in line_pieces(text))
    reporter = request.config.pluginmanager.getplugin("terminalreporter")
    with request.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
        reporter.write_line(f"[bench_tokens] cl100k {corpus}: ours and tiktoken {len(ids)} tokens, bpe-openai "
                            f"{theirs} ({theirs - len(ids):+d})")


ENCODE_TARGET = ">= 5x tiktoken with the same pattern, >= 5x bpe-openai"


@pytest.mark.parametrize("side", SIDES + [BPE_OPENAI])
@pytest.mark.parametrize("corpus", ["stdlib", "prose"])
def test_encode(compare, request, cl100k, side, corpus, stdlib_text, prose):
    ours, peer = cl100k
    text = corpus_text(corpus, stdlib_text, prose)
    check_peers_once(request, corpus, text, ours, peer)
    if side == BPE_OPENAI:
        enc, pieces = request.getfixturevalue("bpe_openai_cl100k"), line_pieces(text)
        fn = lambda t: [enc.encode_ordinary(piece) for piece in pieces]  # noqa: E731
    else:
        fn = ours.encode if side == on.__name__ else peer.encode_ordinary
    compare(f"bpe: encode cl100k, {corpus} ({len(text) // 1000} kB)", side, fn, text, target=ENCODE_TARGET)


@pytest.mark.parametrize("side", SIDES + [BPE_OPENAI])
@pytest.mark.parametrize("corpus", ["stdlib", "prose"])
def test_count(compare, request, cl100k, side, corpus, stdlib_text, prose):
    ours, peer = cl100k
    text = corpus_text(corpus, stdlib_text, prose)
    if side == BPE_OPENAI:
        enc, pieces = request.getfixturevalue("bpe_openai_cl100k"), line_pieces(text)
        fn = lambda t: sum(len(enc.encode_ordinary(piece)) for piece in pieces)  # noqa: E731
    else:
        fn = ours.count_tokens if side == on.__name__ else (lambda t: len(peer.encode_ordinary(t)))
    compare(f"bpe: count_tokens cl100k, {corpus}", side, fn, text, target="faster than encode against the same peers")


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("shape", ["1000 files", "1000 x 100 B"])
def test_count_batch(compare, cl100k, side, shape, prose):
    ours, peer = cl100k
    if shape == "1000 files":
        texts = stdlib_files(1000)
    else:
        rng = random.Random(4)
        texts = [prose[i:i + 100] for i in (rng.randrange(len(prose) - 100) for _ in range(1000))]
    if side == on.__name__:
        fn = ours.count_tokens_batch
    else:
        fn = lambda ts: [len(ids) for ids in peer.encode_ordinary_batch(ts)]  # noqa: E731
    compare(f"bpe: count_tokens_batch, {shape}", side, fn, texts, target=">= 1.5x")


def _long_text(shape, prose):
    rng = random.Random(2)
    if shape == "one long word":
        return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(1_000_000))
    if shape == "glued words":
        # A long identifier or hashtag: the prose's own words, lower-cased, without spaces.
        import re
        words = re.findall(r"[a-z]+", prose.lower())
        return "".join(rng.choice(words) for _ in range(400_000))[:1_000_000]
    if shape == "base64 blob":
        return base64.b64encode(rng.randbytes(750_000)).decode()
    return ("function(a,b){return a.concat(b).map(function(x){return x*2})};var q=" * 15_000)[:1_000_000]


@pytest.mark.parametrize("side", [on.__name__, "same tokenizer, 1 MB prose"])
@pytest.mark.parametrize("shape", ["one long word", "glued words", "base64 blob", "minified line"])
def test_single_piece(compare, cl100k, side, shape, prose):
    # 1 MB without spaces against 1 MB of prose: the ratio must stay at or above 1/3.
    ours, _ = cl100k
    text = _long_text(shape, prose) if side == on.__name__ else _times(prose, 1_000_000)
    compare(f"bpe: 1 MB {shape} (peer: 1 MB prose)", side, ours.encode, text, target=">= 0.33x")


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("corpus", ["stdlib", "prose 10 MB"])
def test_count_fast(compare, cl100k, side, corpus, stdlib_text, prose):
    _, peer = cl100k
    text = stdlib_text if corpus == "stdlib" else _times(prose, 10_000_000)
    fn = on.count_tokens_fast if side == on.__name__ else (lambda t: len(peer.encode_ordinary(t)))
    result = compare(f"estimate: count_tokens_fast vs exact count, {corpus}", side, fn, text, target=">= 20x")
    assert result > 0


def test_count_fast_throughput(benchmark, prose):
    # Reported as GB/s in extra_info; the figure the issue asks for is 1 GB/s on long ASCII text.
    text = _times(prose.encode("ascii", "replace").decode(), 50_000_000)
    benchmark.group = "estimate: count_tokens_fast 50 MB ASCII (throughput)"
    benchmark(on.count_tokens_fast, text)
    if benchmark.stats is None:  # benchmarks disabled: the call above was a plain run
        return
    median = benchmark.stats.stats.median
    benchmark.extra_info["GB/s"] = len(text) / median / 1e9
    print(f"\ncount_tokens_fast: {len(text) / median / 1e9:.2f} GB/s on {len(text) // 10**6} MB ASCII prose")


_RSS_PROBE = textwrap.dedent("""
    import base64, gc, sys
    def rss():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    ranks = {}
    for line in open(sys.argv[2], "rb").read().splitlines():
        if line:
            t, r = line.split()
            ranks[base64.b64decode(t)] = int(r)
    import tiktoken, ombrix_native as on
    pairs = list(ranks.items())
    gc.collect()
    before = rss()
    if sys.argv[1] == "ours":
        enc = on.BpeTokenizer("cl100k_base", pairs, [])
        enc.encode("warm up the tables")
    else:
        enc = tiktoken.Encoding("cl100k_base", pat_str=sys.argv[3], mergeable_ranks=ranks, special_tokens={})
        enc.encode_ordinary("warm up the tables")
    gc.collect()
    print(rss() - before)
""")


def test_memory_footprint(testdata):
    pytest.importorskip("tiktoken")
    path = testdata / "bpe" / "cl100k_base.tiktoken"
    env = dict(os.environ)
    used = {}
    for side in ("ours", "tiktoken"):
        out = subprocess.run([sys.executable, "-c", _RSS_PROBE, side, str(path), PAT], capture_output=True,
                             text=True, env=env, check=True)
        used[side] = int(out.stdout.split()[-1])
    print(f"\nresident memory of a cl100k tokenizer: ours {used['ours'] / 2**20:.1f} MiB, "
          f"tiktoken {used['tiktoken'] / 2**20:.1f} MiB, ratio {used['ours'] / used['tiktoken']:.2f} "
          f"(target <= 1.5)")


# ---- context fitter: 10,000 slots, against the same strategy written in Python
def _py_smart(slots, budget):
    total = sum(s.token_count for s in slots)
    if total <= budget:
        return [s.index for s in slots]
    must = {s.index for s in slots if s.role == "system"}
    users = [s for s in slots if s.role == "user"]
    if users:
        must.add(users[0].index)
    must.update({slots[-1].index, slots[-2].index})
    must_total = sum(s.token_count for s in slots if s.index in must)
    kept = list(must)
    if must_total < budget:
        rest = sorted((s for s in slots if s.index not in must),
                      key=lambda s: s.priority / 100.0 * 0.4 + s.recency * 0.6, reverse=True)
        used, remaining = 0, budget - must_total
        for s in rest:
            if used + s.token_count <= remaining:
                used += s.token_count
                kept.append(s.index)
    return sorted(kept)


@pytest.mark.parametrize("side", [on.__name__, "python"])
def test_fit_context_10k(compare, side):
    rng = random.Random(6)
    slots = [on.MessageSlot(i, rng.randint(10, 2000), rng.randint(0, 255),
                            rng.choice(["system", "user", "assistant", "tool"]) if i else "system", i / 10_000)
             for i in range(10_000)]
    fn = (lambda: on.fit_context(slots, 2_000_000, "smart")) if side == on.__name__ else (
        lambda: _py_smart(slots, 2_000_000))
    compare("fitter: fit_context smart, 10,000 slots", side, fn, target="ours < 1 ms")


# ---- chunkers: 10 MB in one call against ten calls on 1 MB (linear: ratio >= 10/12 = 0.83)
CHUNKERS = ["chunk_by_chars", "chunk_by_sentences", "chunk_by_paragraphs", "chunk_with_overlap"]


@pytest.mark.parametrize("side", [on.__name__, "ten calls on 1 MB"])
@pytest.mark.parametrize("name", CHUNKERS)
def test_chunkers_linear(compare, side, name, prose):
    fn = getattr(on, name)
    text = _times(prose + "\n\n", 1_000_000)
    if side == on.__name__:
        big = text * 10
        run = lambda: fn(big)  # noqa: E731
    else:
        run = lambda: [fn(text) for _ in range(10)]  # noqa: E731
    compare(f"chunking: {name}, 10 MB vs 10 x 1 MB", side, run, target=">= 0.83x")
