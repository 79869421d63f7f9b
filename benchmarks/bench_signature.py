"""Tool-call signatures and block hashing.

    bash scripts/dev.sh bench benchmarks/bench_signature.py
"""

import json
import random
import time

import pytest
import xxhash
from fixed_rounds import compare_rounds

import ombrix_native as on

OURS = on.__name__
ARGS = {"path": "src/app/main.py", "offset": 120, "limit": 400, "encoding": "utf-8", "follow": True}


def json_xxh3(name, args):
    return xxhash.xxh3_128_hexdigest(f"{name}:{json.dumps(args, sort_keys=True)}".encode())


@pytest.mark.parametrize("side", [OURS, "json.dumps(sort_keys=True) + xxhash.xxh3_128"])
def test_signature(compare, side):
    fn = on.compute_signature if side == OURS else json_xxh3
    compare("signature: compute_signature, 5 arguments", side, fn, "read_file", ARGS, target=">= 5x")


def make_document():
    """About 10 MB of prose paragraphs and fenced code, a fifth of the paragraphs repeated."""
    rng = random.Random(3)
    words = ("the a graph node edge token model thinking block signature value returns "
             "Python native fast cache index file path Query Result error").split()
    paragraphs = []
    for _ in range(3000):
        if rng.random() < 0.15:
            body = "\n".join("    " + " ".join(rng.choices(words, k=8)) for _ in range(rng.randint(3, 12)))
            paragraphs.append(f"```python\n{body}\n```")
        else:
            paragraphs.append(" ".join(rng.choices(words, k=rng.randint(20, 90))) + ".")
    out, size = [], 0
    while size < 10_000_000:
        p = rng.choice(paragraphs) if rng.random() < 0.2 else " ".join(rng.choices(words, k=60))
        out.append(p)
        size += len(p) + 2
    return "\n\n".join(out)


@pytest.fixture(scope="module")
def document():
    return make_document()


def python_blocks(text):
    """The obvious Python version: paragraphs by blank lines, no fence rule."""
    seen, out = set(), []
    for b in text.split("\n\n"):
        n = " ".join(b.split()).lower().rstrip(".,;:")
        h = xxhash.xxh3_64_intdigest(n.encode()) & 0xFFFFFFFFFFFF
        out.append((h, b, h in seen))
        seen.add(h)
    return out


BLOCKS = "dedup: rolling_hash_blocks 10 MB"


@pytest.mark.parametrize("side", [OURS, "str.split + xxhash.xxh3_64 in Python"])
def test_rolling_hash_blocks(benchmark, request, document, side):
    fn = on.rolling_hash_blocks if side == OURS else python_blocks
    kept = []  # each result is freed in the untimed setup of the next round
    compare_rounds(benchmark, BLOCKS, side, lambda: kept.append(fn(document)), rounds=10 if side == OURS else 2,
                   setup=kept.clear, target=">= 500 MB/s" if side == OURS else None)
    if side != OURS:
        return
    # CPU time as well: on a shared machine the wall clock also counts time spent waiting for a core.
    cpu = []
    for _ in range(5):
        kept.clear()
        start = time.process_time()
        kept.append(fn(document))
        cpu.append(time.process_time() - start)
    mb = len(document.encode()) / 1e6
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print(f"\nrolling_hash_blocks over {mb:.1f} MB: {mb / benchmark.stats.stats.median:.0f} MB/s wall clock "
              f"(median), {mb / min(cpu):.0f} MB/s CPU time (best of 5)", flush=True)
