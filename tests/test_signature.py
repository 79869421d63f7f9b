import decimal
import fractions
import math
import random

import pytest
import xxhash

import ombrix_native as on


def ref_value(v):
    if isinstance(v, str):
        return '"' + v.replace('"', '\\"') + '"'
    if isinstance(v, bool):
        return "true" if v else "false"
    if hasattr(type(v), "__index__"):
        try:
            i = v.__index__()
            if -(2**63) <= i < 2**63:
                return str(i)
        except Exception:
            pass
    try:
        f = float(v) if (hasattr(type(v), "__float__") or hasattr(type(v), "__index__")) else None
    except Exception:
        f = None
    if f is not None:
        return "NaN" if math.isnan(f) else format(f, ".6f")
    if v is None:
        return "null"
    return repr(v)


def ref_signature(name, args):
    canon = ",".join(f"{k}={ref_value(v)}" for k, v in sorted(args.items(), key=lambda kv: kv[0].encode()))
    return sig_of_text(f"{name}:{canon}")


def sig_of_text(text):
    return "%016x" % (xxhash.xxh3_128_intdigest(text.encode()) & (2**64 - 1))


class Point:
    def __init__(self, x):
        self.x = x

    def __repr__(self):
        return f"Point({self.x!r})"


class Weird:
    """Has __index__ and __float__ that both fail: falls through to repr()."""

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ValueError("no float")

    def __repr__(self):
        return "Weird<>"


# The canonical text of one argument value, checked through the hash of "t:k=<value>".
@pytest.mark.parametrize(
    "value, text",
    [
        ("a.py", '"a.py"'),
        ('say "hi"\\n', '"say \\"hi\\"\\n"'),  # only the quote is escaped
        (True, "true"),
        (1, "1"),
        (-(2**63), str(-(2**63))),
        (1.0, "1.000000"),
        (0.5, "0.500000"),
        (2.5e-7, "0.000000"),  # the nearest double lies below the half
        (0.0000015, "0.000002"),
        (-0.0, "-0.000000"),
        (10**20, "100000000000000000000.000000"),
        (2**63, "9223372036854775808.000000"),
        (float("nan"), "NaN"),
        (float("-inf"), "-inf"),
        (None, "null"),
        (decimal.Decimal("2.5"), "2.500000"),
        (fractions.Fraction(1, 3), "0.333333"),
        ([1, "a", None], "[1, 'a', None]"),
        ({"b": 1, "a": 2}, "{'b': 1, 'a': 2}"),  # nested dicts keep insertion order
        (10**400, str(10**400)),  # too large even for a float: repr
        (Point(1), "Point(1)"),
        (Weird(), "Weird<>"),
        ("é\u4e2d\U0001f600", '"é\u4e2d\U0001f600"'),
    ],
)
def test_value_rendering(value, text):
    assert on.compute_signature("t", {"k": value}) == sig_of_text(f"t:k={text}")


def test_example_and_key_order():
    expected = sig_of_text('read_file:limit=10,path="a.py"')
    assert on.compute_signature("read_file", {"path": "a.py", "limit": 10}) == expected
    assert on.compute_signature("read_file", {"limit": 10, "path": "a.py"}) == expected
    assert on.compute_signature("t", {}) == sig_of_text("t:")
    # byte order of UTF-8 keys; a prefix sorts first
    assert on.compute_signature("t", {"é": 1, "z": 2, "ab": 3, "a": 4, "A": 5}) == sig_of_text(
        "t:A=5,a=4,ab=3,z=2,é=1"
    )


def test_distinct_kinds_give_distinct_signatures():
    sigs = {on.compute_signature("t", {"x": v}) for v in (1, 1.0, True, "1")}
    assert len(sigs) == 4


def test_against_reference_on_random_calls():
    rng = random.Random(5)
    values = [0, -7, 2**62, 2**70, 3.14159265, -1e-9, 1e300, "", 'q"\\', "ünï", None, False,
              [1, 2], (3,), {"n": {"m": 1}}, frozenset([1])]
    keys = ["path", "limit", "a", "é", "A_b", "zz", "offset", "mode", "r", "x" * 40]
    for _ in range(300):
        args = {k: rng.choice(values) for k in rng.sample(keys, rng.randint(0, len(keys)))}
        name = rng.choice(["read", "write_file", "工具", ""])
        assert on.compute_signature(name, args) == ref_signature(name, args)


def test_hex_is_zero_padded():
    # search a name whose signature has a leading zero digit
    name = next(f"t{i}" for i in range(1000) if sig_of_text(f"t{i}:")[0] == "0")
    sig = on.compute_signature(name, {})
    assert len(sig) == 16 and sig[0] == "0" and sig == sig_of_text(f"{name}:")


def test_batch_matches_single_calls():
    calls = [("read", {"p": 1}), ("w", {}), ("x", {"b": [1], "a": 2.0})]
    assert on.compute_batch_signatures(calls) == [on.compute_signature(n, a) for n, a in calls]
    assert on.compute_batch_signatures([]) == []
    assert on.compute_batch_signatures(tuple(calls)) == on.compute_batch_signatures(calls)


class BadRepr:
    def __repr__(self):
        raise KeyError("nope")


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: on.compute_signature("t", {1: "a"}), TypeError),
        (lambda: on.compute_signature("t", {"k": BadRepr()}), KeyError),
        (lambda: on.compute_signature("t", {"k": "\ud800"}), UnicodeEncodeError),
        (lambda: on.compute_batch_signatures([("a", {}), ("b", {"k": BadRepr()})]), KeyError),
        (lambda: on.compute_batch_signatures([("a", {}), ("b", {2: 1})]), TypeError),
    ],
)
def test_failures_while_rendering(call, exc):
    with pytest.raises(exc) as e:
        call()
    assert not getattr(e.value, "__notes__", None)  # not attributed to a parameter


@pytest.mark.parametrize(
    "args, exc, param",
    [
        ((5, {}), TypeError, "tool_name"),
        (("t", [("a", 1)]), TypeError, "arguments"),
        (("t", None), TypeError, "arguments"),
    ],
)
def test_argument_conversion(args, exc, param):
    with pytest.raises(exc) as e:
        on.compute_signature(*args)
    assert f"while processing '{param}'" in e.value.__notes__


@pytest.mark.parametrize(
    "tool_calls, exc",
    [
        ("ab", TypeError),
        ([["t", {}]], TypeError),
        ([("t", {}, 1)], ValueError),
        ([("t", [])], TypeError),
        ([(1, {})], TypeError),
        ([("t", {}), 3], TypeError),
    ],
)
def test_batch_conversion_errors(tool_calls, exc):
    with pytest.raises(exc) as e:
        on.compute_batch_signatures(tool_calls)
    assert "while processing 'tool_calls'" in e.value.__notes__


def test_repr_that_edits_the_arguments():
    args = {}

    class Clears:
        def __repr__(self):
            args.clear()
            return "C"

    args.update(k=Clears(), z="x" * 100)
    with pytest.raises(RuntimeError, match="changed size"):
        on.compute_signature("t", args)


def test_batch_converts_everything_before_rendering():
    # a bad element after a failing repr(): the conversion error wins
    with pytest.raises(TypeError):
        on.compute_batch_signatures([("a", {"k": BadRepr()}), 5])


def test_dict_subclass_and_str_subclass_values():
    class D(dict):
        pass

    class S(str):
        pass

    assert on.compute_signature("t", D(k=S('a"'))) == sig_of_text('t:k="a\\""')


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ("0123456789abcdef", "0123456789abcdef", 1.0),
        ("0123456789abcdef", "0123456789abcdee", 0.9375),
        ("0123456789abcdef", "f123456789abcde0", 0.875),
        ("abc", "abcd", 0.0),
        ("", "", 1.0),
        ("é", "ab", 0.0),  # same byte length, no equal character
        ("éa", "éb", 1 / 3),  # one equal character over three bytes
    ],
)
def test_signature_similarity(a, b, expected):
    assert on.signature_similarity(a, b) == expected


def test_signature_similarity_against_reference_on_mixed_widths():
    # Characters of one to four bytes, so that the two walks fall out of step; equal byte lengths only,
    # since different ones give 0.
    rng = random.Random(7)
    alphabet = ["a", "b", "é", "ß", "中", "日", "😀", "🎉"]
    pairs = 0
    while pairs < 2000:
        a = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 8)))
        b = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 8)))
        if len(a.encode()) != len(b.encode()):
            continue
        pairs += 1
        expected = 1.0 if a == b else sum(x == y for x, y in zip(a, b)) / len(a.encode())
        assert on.signature_similarity(a, b) == expected, (a, b)


def test_numpy_scalars():
    np = pytest.importorskip("numpy")
    assert on.compute_signature("t", {"b": np.True_, "i": np.int64(-5), "f": np.float32(0.1)}) == sig_of_text(
        f"t:b=true,f={float(np.float32(0.1)):.6f},i=-5"
    )
