"""is_valid_json against the strict reader that ToolCall arguments go through.

The check classifies 64-byte blocks, carries escapes, strings and scalar runs from block to block and walks
the text in 4096-byte chunks. Every case is checked as it is and behind a mebibyte of leading whitespace
(which changes no verdict, keeps the blocks aligned and makes the walk skip 256 chunks without a start), and
the cases put every kind of token across the check's seams."""
import json
import os
import pathlib
import random
import subprocess
import sys

import pytest

import ombrix_native as on

SUITE = pathlib.Path(__file__).resolve().parent.parent / "testdata" / "json-test-suite" / "test_parsing"


def reader_accepts(text):
    try:
        on.ToolCall("id", "name", text)
    except ValueError:
        return False
    return True


def suite_texts():
    texts = []
    for path in sorted(SUITE.glob("*.json")):
        try:
            texts.append(path.read_bytes().decode("utf-8"))
        except UnicodeDecodeError:
            continue  # not expressible as a str
    assert len(texts) > 250
    return texts


STREAMED = " " * (1 << 20)


def assert_agree(text):
    expected = reader_accepts(text)
    assert on.is_valid_json(text) is expected, repr(text[:200])
    assert on.is_valid_json(STREAMED + text) is expected, ("behind whitespace", repr(text[:200]))


# ---- The suite and thousands of mutations of it: edits that matter to a structural scan
MUTATION_ALPHABET = ' \t\n\r{}[]:,"\\/-+.0123456789eEtrufalsnbu\x00\x1f\x7f\u00e9\u20ac\U0001f600'


def mutate(text, rng):
    chars = list(text)
    for _ in range(rng.randint(1, 3)):
        i = rng.randint(0, len(chars))
        op = rng.randint(0, 3)
        if op == 0 and chars:
            del chars[min(i, len(chars) - 1)]
        elif op == 1:
            chars.insert(i, rng.choice(MUTATION_ALPHABET))
        elif op == 2 and chars:
            chars[min(i, len(chars) - 1)] = rng.choice(MUTATION_ALPHABET)
        elif chars:  # duplicate a slice: repeats escapes, quotes and brackets
            j = rng.randint(0, len(chars))
            chars[i:i] = chars[min(i, j):max(i, j)][:16]
    return "".join(chars)


def test_suite_and_mutations_agree_with_reader():
    rng = random.Random(16)
    for text in suite_texts():
        assert_agree(text)
        for _ in range(20):
            assert_agree(mutate(text, rng))


# ---- Every token across the 64-byte block and the 4096-byte chunk seams
SEAM_TOKENS = [
    '"a\\"b"', '"\\\\"', '"\\\\\\""', '"\\u00e9"', '"\\ud83d\\ude00"', '"\\ud83d"', '"\\ude00"', '"\\ud83d\\u0041"',
    '"\\x"', '"é✓😀"', '-12.5e+3', '1e400', "true", "nul", "[]", "{}", '{"k":1}', '"\t"', '"\\/"', "0.", "-",
]


@pytest.mark.parametrize("seam", [64, 4096, 8192])
def test_tokens_across_seams(seam):
    for token in SEAM_TOKENS:
        for shift in range(-len(token) - 2, 3):
            pad = seam - 1 + shift
            if pad < 0:
                continue
            for text in (" " * pad + token, "[" + "0," * (pad // 2) + " " * (pad % 2) + token + "]",
                         '["' + "x" * pad + '",' + token + "]", '"' + "\\\\" * (pad // 2) + '"' + token):
                assert_agree(text)


def test_backslash_runs_across_blocks():
    # The parity of a run of backslashes decides whether the quote after it closes the string.
    for run in range(0, 140):
        for lead in (60, 61, 62, 63):
            body = "a" * lead + "\\" * run
            assert_agree('"' + body + '"')
            assert_agree('["' + body + '", 1]')


def test_long_documents_and_their_faults():
    rng = random.Random(3)
    records = [{"id": i, "s": "é\\\"✓" * rng.randint(0, 40), "x": rng.random() * 1e6, "t": [True, None, -i]}
               for i in range(3_000)]
    text = json.dumps(records, ensure_ascii=False)
    assert on.is_valid_json(text) and reader_accepts(text)
    for _ in range(300):
        i = rng.randrange(len(text))
        assert_agree(text[:i] + rng.choice(MUTATION_ALPHABET) + text[i + 1:])
        assert_agree(text[:i])


# ---- Numbers with room after them, where the check reads 32 bytes at once
def number_texts(rng):
    for _ in range(3_000):
        sign = rng.choice(["", "", "-", "+", "--"])
        integer = rng.choice(["", "0", "00", "07"]) + "".join(rng.choice("0123456789")
                                                              for _ in range(rng.choice([0, 1, 2, 15, 16, 17, 30])))
        fraction = rng.choice(["", "", ".", "." + "5" * rng.randint(1, 33), ".e1", ".x"])
        exponent = rng.choice(["", "", "", "e5", "E-2", "e", "e+400", "e-400"])
        yield sign + integer + fraction + exponent


@pytest.mark.parametrize("after", [" " * 40 + "]", "," + " " * 40 + "0]", "]" + " " * 40, "x" + " " * 40 + "]",
                                   '"a"' + " " * 40 + "]", ":" + " " * 40 + "]", "." + " " * 40 + "]"])
def test_numbers_followed_by_room(after):
    rng = random.Random(len(after))
    for number in number_texts(rng):
        text = "[" + number + after
        assert on.is_valid_json(text) is reader_accepts(text), text


# ---- Hostile shapes: deep nesting at the limit, escapes, numbers, scalars with nothing around them
@pytest.mark.parametrize(
    "text",
    [
        "[" * 127 + "]" * 127, "[" * 128 + "]" * 128, '{"a":' * 127 + "0" + "}" * 127, "[{}" + "]" * 2,
        '"' + "\\n" * 10_000 + '"', '"' + "\\ud83d\\ude00" * 5_000 + '"', '"' + "\\u" * 3 + '"',
        "[" + ",".join(["1"] * 20_000) + "]", "[" + "-0.5e-7," * 5_000 + "0]", "1" * 400, "1" * 308,
        "[" + "9" * 309 + "]", "0" * 3, "-0", "- 1", "1 2", '"a" "b"', '{"a" 1}', '{"a":}', '{1:2}', "[,1]",
        "[1 2]", '{"a":1,,"b":2}', "[1,]" + " " * 100, "\ufeff[]", '"\x7f"', '"\x1f"', "[\t\n\r ]",
        # controls that share a low nibble with a comma or colon, where a comma or colon would make it valid
        "[1\x0c2]", '{"a"\x1a1}', "[1\x0c 2]", "[1,2]\x0c", "\x0c[]",
    ],
)
def test_hostile_and_edge_shapes(text):
    assert_agree(text)


# ---- Every stage-one kernel, not only the widest, which the rest of this file runs: a capped choice, in a
# fresh process, runs this file's other tests. A cap above what the CPU has leaves the widest kernel it has.
@pytest.mark.parametrize("kernel", ["portable", "avx2", "avx512"])
def test_each_kernel_agrees_with_reader(kernel):
    env = dict(os.environ, OMBRIX_NATIVE_JSON_KERNEL=kernel)
    run = subprocess.run([sys.executable, "-m", "pytest", __file__, "-q", "-p", "no:cacheprovider", "-x",
                          "-k", "not each_kernel"], env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
