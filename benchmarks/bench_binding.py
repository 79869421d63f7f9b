"""The binding layer's own cost, and ToolCall's parse + compact write against the json module."""
import json
import random
import zlib

import pytest

import ombrix_native as on

SIDES = [on.__name__, "cpython"]


# Each side calls a callable bound beforehand, from a call site of the same shape, so that both sides pay the
# same interpreter overhead and the figures differ only by the callee.

@pytest.mark.parametrize("side", SIDES)
def test_call_one_argument(compare, side):
    # A one-argument call that does almost no work, against a built-in function of the same shape.
    if side == on.__name__:
        count = on.count_tokens_fast
        compare("binding: one positional argument", side, lambda: count(""), target="<= 1.2x slower (ratio >= 0.83)")
    else:
        crc32 = zlib.crc32
        compare("binding: one positional argument", side, lambda: crc32(b""))


@pytest.mark.parametrize("side", SIDES)
def test_call_two_keywords(compare, side):
    if side == on.__name__:
        truncate = on.truncate_message
        compare("binding: two keyword arguments", side, lambda: truncate(content="", max_tokens=5),
                target="<= 1.3x slower (ratio >= 0.77)")
    else:
        split = "".split
        compare("binding: two keyword arguments", side, lambda: split(sep=None, maxsplit=5))


@pytest.mark.parametrize("side", SIDES)
def test_method_call(compare, side):
    # A method with one argument and an empty result, against a built-in method of one argument.
    if side == on.__name__:
        matcher = on.PatternMatcher(["needle"])
        compare("binding: method, one argument", side, lambda: matcher.find_all(""),
                target="<= 1.3x slower (ratio >= 0.77)")
    else:
        text = ""
        compare("binding: method, one argument", side, lambda: text.startswith("a"))


class _Slotted:
    __slots__ = ("start_line",)

    def __init__(self, start_line):
        self.start_line = start_line


@pytest.mark.parametrize("side", SIDES)
def test_record_field_read(compare, side):
    # Reading one field of a record, against a __slots__ attribute of a Python object (no target).
    obj = on.ChunkInfo("text", 1, 2, 0, 4, 0, 0) if side == on.__name__ else _Slotted(1)
    compare("binding: record field read", side, lambda: obj.start_line)


def _arguments(size):
    rng = random.Random(size)
    obj, n = {}, 0
    while len(json.dumps(obj)) < size:
        obj[f"key_{n}"] = rng.choice([
            rng.random() * 1000, rng.randint(-10**6, 10**6), "text " * rng.randint(1, 8), [1, 2.5, None, True],
            {"nested": {"path": "/src/app/main.py", "line": n}},
        ])
        n += 1
    return json.dumps(obj, indent=1)


@pytest.mark.parametrize("size", [1_000, 100_000])
@pytest.mark.parametrize("side", [on.__name__, "json"])
def test_tool_call_arguments(compare, side, size):
    text = _arguments(size)
    if side == on.__name__:
        fn = lambda: on.ToolCall("c1", "f", text).arguments  # noqa: E731
    else:
        fn = lambda: json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True)  # noqa: E731
    compare(f"protocol: ToolCall arguments {size // 1000} KB", side, fn, target=">= 3x")
