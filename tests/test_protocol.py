"""Protocol value types: roles, tool calls with JSON arguments, usage, messages and stream chunks."""
import decimal
import json
import math
import random
import struct

import pytest

import ombrix_native as on
from ombrix_native import Message, Role, StreamChunk, ToolCall, Usage


# ---- Role: singletons, strings, integers, equality without hashing
@pytest.mark.parametrize(
    "role, value, text, rep",
    [
        (Role.System, 0, "system", "Role.System"),
        (Role.User, 1, "user", "Role.User"),
        (Role.Assistant, 2, "assistant", "Role.Assistant"),
        (Role.Tool, 3, "tool", "Role.Tool"),
    ],
)
def test_role_variants(role, value, text, rep):
    assert int(role) == value and str(role) == text and role.as_str() == text and repr(role) == rep
    assert role == value and role == role and not (role != role)
    assert Message(role).role is role


def test_role_equality_rules():
    assert Role.User is Role.User
    assert Role.System == False and Role.User == True  # noqa: E712 - bools are integers here
    assert Role.User != Role.Tool and Role.User != 3
    assert (Role.User == "user") is False
    assert Role.User != 2**70  # does not fit 64 bits: not equal, no error
    with pytest.raises(TypeError):
        Role.User < Role.Tool
    with pytest.raises(TypeError):
        hash(Role.User)
    with pytest.raises(TypeError):
        {Role.User: 1}


# ---- ToolCall arguments: strict JSON in, compact sorted JSON out
@pytest.mark.parametrize(
    "arguments, written",
    [
        (None, "{}"),  # omitted
        ("  [1, 2]  ", "[1,2]"),
        ("null", "null"),
        ('{"b": 1, "a": [true, 2.50]}', '{"a":[true,2.5],"b":1}'),
        ('{"a": 1, "a": 2}', '{"a":2}'),
        ('{"x": 1e2}', '{"x":100.0}'),
        ('{"x": 0.1}', '{"x":0.1}'),
        ('{"x": 1e-7}', '{"x":1e-7}'),
        ('{"x": 1.5e-7}', '{"x":1.5e-7}'),
        ("1e30", "1e30"),
        ("1.234e33", "1.234e33"),
        ("0.001234", "0.001234"),
        ("1234567890123456.0", "1234567890123456.0"),
        ("12345678901234567.0", "1.2345678901234568e16"),
        ("-0.0", "-0.0"),
        ("18446744073709551615", "18446744073709551615"),
        ("18446744073709551616", "1.8446744073709552e19"),
        ("-9223372036854775808", "-9223372036854775808"),
        ("-9223372036854775809", "-9.223372036854776e18"),
        ('"a/b\\u00e9\\ud83d\\ude00"', '"a/bé😀"'),
        ('"\\u0001\\b\\t\\n\\f\\r\\u001f\\"\\\\"', '"\\u0001\\b\\t\\n\\f\\r\\u001f\\"\\\\"'),
        ('{"é": 1, "z": 2, "Z": 3}', '{"Z":3,"z":2,"é":1}'),
    ],
)
def test_arguments_round_trip(arguments, written):
    tc = ToolCall("c1", "f") if arguments is None else ToolCall("c1", "f", arguments)
    assert tc.arguments == written


def reference_float(x):
    """The float layout rule over Python's shortest round-trip digits."""
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    t = decimal.Decimal(repr(abs(x))).as_tuple()
    all_digits = "".join(map(str, t.digits))
    stripped = all_digits.rstrip("0")
    exponent = t.exponent + len(all_digits) - len(stripped)
    digits = stripped.lstrip("0")
    n = len(digits)
    k = n + exponent  # x = 0.d1...dn * 10**k
    if 0 < k <= 16:
        body = digits + "0" * (k - n) + ".0" if n <= k else digits[:k] + "." + digits[k:]
    elif -5 < k <= 0:
        body = "0." + "0" * (-k) + digits
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + str(k - 1)
    return sign + body


def test_floats_follow_the_layout_rule_over_shortest_digits():
    rng = random.Random(7)
    samples = [5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e16, 1e17, 1e-5, 1e-6, 0.5, 123456.789]
    for _ in range(5000):
        samples.append(rng.choice([
            rng.uniform(-1e6, 1e6),
            rng.random() * 10 ** rng.randint(-40, 40),
            struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0],
        ]))
    for x in samples:
        if math.isfinite(x):
            text = ToolCall("c", "f", repr(x)).arguments
            assert text == reference_float(x), x
            assert float(text) == x


@pytest.mark.parametrize(
    "bad",
    ["{a: 1}", "", "   ", "[1,]", "{'a': 1}", "NaN", "[Infinity]", "01", "1e400", '"\\ud800"', "[1] x",
     "// c\n1", '"a\tb"', "\u00a01"],
)
def test_invalid_arguments_raise_value_error(bad):
    with pytest.raises(ValueError) as info:
        ToolCall("c1", "f", bad)
    assert str(info.value).startswith("arguments is not valid JSON: ")
    assert " at line " in str(info.value) and " column " in str(info.value)


def test_error_position_is_line_and_column():
    with pytest.raises(ValueError, match=r"^arguments is not valid JSON: expected value at line 1 column 1$"):
        ToolCall("c1", "f", "x")
    with pytest.raises(ValueError, match=r"at line 3 column \d+$"):
        ToolCall("c1", "f", '{\n"a": 1,\n"b" 2}')


def test_nesting_limit():
    assert ToolCall("c", "f", "[" * 127 + "]" * 127).arguments == "[" * 127 + "]" * 127
    for depth in (128, 10_000):
        with pytest.raises(ValueError):
            ToolCall("c", "f", "[" * depth + "]" * depth)
    with pytest.raises(ValueError):
        ToolCall("c", "f", '{"a":' * 200_000)


def test_hundred_megabyte_arguments_parse():
    row = '{"id": %d, "text": "lorem ipsum dolor sit amet, consectetur", "score": 0.%d, "tags": ["a", "b"]}'
    big = "[" + ",".join(row % (i, i) for i in range(1_100_000)) + "]"
    assert len(big) > 100_000_000
    out = ToolCall("c", "f", big).arguments
    assert len(out) < len(big)
    assert json.loads(out) == json.loads(big)


def _suite_cases(testdata, prefix):
    folder = testdata / "json-test-suite" / "test_parsing"
    for path in sorted(folder.glob(prefix + "*.json")):
        try:
            yield path.name, path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            continue  # not valid UTF-8: cannot be a str


def test_json_suite_accepts_every_y_case(testdata):
    names = []
    for name, text in _suite_cases(testdata, "y_"):
        ToolCall("c", "f", text)
        names.append(name)
    assert len(names) > 90


def test_json_suite_refuses_every_n_case(testdata):
    accepted = []
    count = 0
    for name, text in _suite_cases(testdata, "n_"):
        count += 1
        try:
            ToolCall("c", "f", text)
            accepted.append(name)
        except ValueError:
            pass
    assert count > 150 and accepted == []


# ---- reprs
@pytest.mark.parametrize(
    "content, rep",
    [
        (None, "Message(role=assistant, content=None)"),
        ("hi", 'Message(role=assistant, content=Some("hi"))'),
        ('a\nb\t"q"\\ \'s\'', 'Message(role=assistant, content=Some("a\\nb\\t\\"q\\"\\\\ \'s\'"))'),
        ("\x00\r", 'Message(role=assistant, content=Some("\\0\\r"))'),
        ("\u00a0é日\u0301\u200b\x7f😀", 'Message(role=assistant, content=Some("\\u{a0}é日\\u{301}\\u{200b}\\u{7f}😀"))'),
    ],
)
def test_message_repr(content, rep):
    assert repr(Message(Role.Assistant, content)) == rep


def test_tool_call_repr():
    assert repr(ToolCall("c1", 'say "hi"', "[]")) == 'ToolCall(id="c1", name="say \\"hi\\"")'


# ---- Message, StreamChunk, Usage: stored exactly as passed, copied across the boundary
def test_message_fields_and_absent_versus_empty():
    assert Message(Role.User, "hi", []).tool_calls == []
    assert Message(Role.User).tool_calls is None
    m = Message(Role.Tool)
    assert (m.content, m.tool_calls, m.tool_call_id) == (None, None, None)


def test_echo_message_is_an_equal_copy():
    m = Message(Role.Assistant, "", [ToolCall("a", "f", '{"x": [1, 2.5, null]}'), ToolCall("b", "g")], "call-9")
    copy = on.echo_message(m)
    assert copy is not m
    assert copy.role is m.role and copy.content == m.content and copy.tool_call_id == m.tool_call_id
    assert [(t.id, t.name, t.arguments) for t in copy.tool_calls] == [(t.id, t.name, t.arguments) for t in m.tool_calls]


def test_echo_stream_chunk_and_usage():
    chunk = StreamChunk("part", [ToolCall("a", "f")], True, Usage(1, 2, 30))
    copy = on.echo_stream_chunk(chunk)
    assert copy is not chunk
    assert (copy.content, copy.is_final) == ("part", True)
    assert (copy.usage.prompt_tokens, copy.usage.completion_tokens, copy.usage.total_tokens) == (1, 2, 30)
    assert chunk.usage is not chunk.usage
    assert StreamChunk().usage is None and StreamChunk().is_final is False


def test_usage_subclass_is_accepted():
    class MyUsage(Usage):
        pass

    assert StreamChunk(usage=MyUsage(4, 5, 6)).usage.total_tokens == 6


def test_object_keys_sort_by_utf8_bytes_later_duplicate_wins():
    rng = random.Random(11)
    alphabet = ["a", "b", "key_", "key_1", "\x00", "é", "日", "😀", "Z"]
    pairs = [("".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6))), i) for i in range(400)]
    text = "{" + ",".join(f"{json.dumps(k)}: {v}" for k, v in pairs) + "}"
    expected = {}
    for k, v in pairs:
        expected[k] = v  # later wins
    order = sorted(expected, key=lambda k: k.encode("utf-8"))
    written = ToolCall("c", "f", text).arguments
    assert written == "{" + ",".join(f"{json.dumps(k, ensure_ascii=False)}:{expected[k]}" for k in order) + "}"
