"""Reply cleaning and extraction against the same pipelines written with Python's re.

Run: scripts/dev.sh bench benchmarks/bench_extract.py
Each comparison runs on the same input in the same run; the harness prints the ratios at the end.
"""

import os
import pathlib
import random
import sys
import sysconfig

import pytest

import ombrix_native as on

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import test_ast_indexer as ids_ref  # noqa: E402
import test_extractor as extract_ref  # noqa: E402
import test_sanitizer as sanitize_ref  # noqa: E402

STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])
OURS = on.__name__


def real_text(size):
    out, total = [], 0
    for path in sorted(STDLIB.glob("*.py")):
        text = path.read_text(encoding="utf-8", errors="replace")
        out.append(text)
        total += len(text)
        if total >= size:
            break
    return "".join(out)[:size]


def reply_100kb():
    """Real prose and code with the debris a model leaves behind, every two kilobytes or so."""
    rng = random.Random(5)
    text = real_text(100_000)
    pieces = []
    for start in range(0, len(text), 2000):
        pieces.append(text[start : start + 2000])
        pieces.append(rng.choice(sanitize_ref.FRAGMENTS))
    return "".join(pieces)


def file_path_texts(count):
    rng = random.Random(9)
    prose = real_text(400_000)
    texts = []
    for _ in range(count):
        start = rng.randrange(0, len(prose) - 600)
        texts.append(prose[start : start + rng.randint(100, 600)] + rng.choice(extract_ref.FRAGMENTS))
    return texts


@pytest.fixture(scope="module")
def reply():
    return reply_100kb()


@pytest.mark.parametrize("side", [OURS, "python re"])
def test_sanitize_response(compare, reply, side):
    fn = on.sanitize_response if side == OURS else sanitize_ref.ref_sanitize
    result = compare("sanitize_response 100 KB", side, fn, reply, target=">= 3x")
    assert result == sanitize_ref.ref_sanitize(reply)


@pytest.mark.parametrize("side", [OURS, "python re"])
def test_strip_markup(compare, reply, side):
    fn = on.strip_markup if side == OURS else sanitize_ref.ref_strip_markup
    compare("strip_markup 100 KB", side, fn, reply)


@pytest.mark.parametrize("side", [OURS, "python re"])
def test_extract_code_blocks(compare, reply, side):
    fn = on.extract_code_blocks if side == OURS else extract_ref.ref_code_blocks
    compare("extract_code_blocks 100 KB", side, fn, reply)


@pytest.mark.parametrize("side", [OURS, "python re"])
def test_extract_identifiers_with_positions(compare, reply, side):
    fn = on.extract_identifiers_with_positions if side == OURS else ids_ref.ref_positions
    compare("extract_identifiers_with_positions 100 KB", side, fn, reply)


@pytest.fixture(scope="module")
def texts():
    return file_path_texts(10_000)


def one_thread(texts):
    # batches of fewer than ten texts never leave the calling thread
    out = []
    for i in range(0, len(texts), 9):
        out += on.batch_extract_file_paths(texts[i : i + 9])
    return out


def python_re(texts):
    return [extract_ref.ref_file_path(t) for t in texts]


# Scaling: the pool against the same work kept on the calling thread.
@pytest.mark.parametrize("side", [OURS, "one thread"])
def test_batch_extract_file_paths_scaling(compare, texts, side):
    fn = on.batch_extract_file_paths if side == OURS else one_thread
    target = f">= 1.6x on 2 cores (this machine: {os.cpu_count()} logical processors)"
    result = compare("batch_extract_file_paths 10k texts, pool", side, fn, texts, target=target)
    assert result == python_re(texts)


@pytest.mark.parametrize("side", [OURS, "python re"])
def test_batch_extract_file_paths(compare, texts, side):
    fn = on.batch_extract_file_paths if side == OURS else python_re
    compare("batch_extract_file_paths 10k texts", side, fn, texts)
