"""Tool-call signatures and block hashing.

    PYTHONPATH=build/dev .venv/bin/python -m pytest benchmarks/bench_signature.py -q -s
"""

import json
import random
import time

import pytest
import xxhash
from peer_ratio import print_ratios, record, report  # noqa: F401

import ombrix_native as on

ARGS = {"path": "src/app/main.py", "offset": 120, "limit": 400, "encoding": "utf-8", "follow": True}


def test_signature_ours(benchmark, request):
    benchmark(on.compute_signature, "read_file", ARGS)
    record(request, benchmark, "signature of a 5-argument call", "ours")


def test_signature_json_xxhash(benchmark, request):
    def peer(name, args):
        return xxhash.xxh3_128_hexdigest(f"{name}:{json.dumps(args, sort_keys=True)}".encode())

    benchmark(peer, "read_file", ARGS)
    record(request, benchmark, "signature of a 5-argument call", "json.dumps + xxh3_128")


def make_document():
    """About 10 MB of prose paragraphs and fenced code, a fifth of the paragraphs repeated."""
    rng = random.Random(3)
    words = [w for w in "the a graph node edge token model thinking block signature value returns "
             "Python native fast cache index file path Query Result error".split()]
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


def run_untimed_free(benchmark, fn, document, rounds):
    """Times fn(document); each result is freed in the untimed setup of the next round, not in the call."""
    kept = []
    benchmark.pedantic(lambda: kept.append(fn(document)), setup=kept.clear, rounds=rounds, iterations=1)


def test_rolling_hash_blocks_ours(benchmark, request, document):
    run_untimed_free(benchmark, on.rolling_hash_blocks, document, rounds=10)
    record(request, benchmark, "rolling_hash_blocks 10 MB", "ours")
    mb = len(document.encode()) / 1e6
    # CPU time as well: on a shared machine the wall clock also counts time spent waiting for a core.
    cpu = []
    for _ in range(5):
        start = time.process_time()
        result = on.rolling_hash_blocks(document)
        cpu.append(time.process_time() - start)
        del result
    report(request, f"\nrolling_hash_blocks over {mb:.1f} MB: {mb / benchmark.stats.stats.min:.0f} MB/s wall clock, "
                    f"{mb / min(cpu):.0f} MB/s CPU time (best of rounds)")


def test_rolling_hash_blocks_python_split_xxhash(benchmark, request, document):
    def peer(text):
        seen, out = set(), []
        for b in text.split("\n\n"):
            n = " ".join(b.split()).lower().rstrip(".,;:")
            h = xxhash.xxh3_64_intdigest(n.encode()) & 0xFFFFFFFFFFFF
            out.append((h, b, h in seen))
            seen.add(h)
        return out

    run_untimed_free(benchmark, peer, document, rounds=2)
    record(request, benchmark, "rolling_hash_blocks 10 MB", "python split + xxh3_64 (simpler rule)")
