"""Argument coercion: JSON validity and type, quote repair, type guessing and normalisation."""
import decimal
import json
import math
import pathlib
import random
import struct

import pytest

import ombrix_native as on

SUITE = pathlib.Path(__file__).resolve().parent.parent / "testdata" / "json-test-suite" / "test_parsing"


# ---- A slow strict reference: Python's json module plus the limits it does not enforce
def ref_is_valid(text):
    def bad_constant(name):
        raise ValueError(name)

    def finite_number(s):
        value = float(s)
        if math.isinf(value):
            raise ValueError(s)
        return value

    try:
        value = json.loads(text, parse_constant=bad_constant, parse_float=finite_number, parse_int=finite_number)
    except (ValueError, RecursionError):
        return False
    stack = [(value, 0)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, str):
            if any(0xD800 <= ord(c) <= 0xDFFF for c in item):
                return False
        elif isinstance(item, (list, dict)):
            if depth == 127:
                return False
            children = list(item.values()) + list(item.keys()) if isinstance(item, dict) else item
            stack.extend((child, depth + 1) for child in children)
    return True


def suite_cases(prefix):
    cases = []
    for path in sorted(SUITE.glob(prefix + "*.json")):
        try:
            text = path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            continue  # not expressible as a str
        cases.append(pytest.param(text, id=path.name))
    assert cases, f"no {prefix} cases in {SUITE}"  # an empty parameter set would only be skipped
    return cases


# ---- is_valid_json against the JSON test suite and the reference
@pytest.mark.parametrize("text", suite_cases("y_"))
def test_suite_accepted(text):
    assert on.is_valid_json(text)


@pytest.mark.parametrize("text", suite_cases("n_"))
def test_suite_refused(text):
    assert not on.is_valid_json(text)


def test_suite_and_mutations_match_reference():
    cases = [p.values[0] for prefix in ("y_", "n_", "i_") for p in suite_cases(prefix)]
    rng = random.Random(5)
    alphabet = ' \t\n\r{}[]:,"\\-+.0123456789eEtrufalsn\x00\x1f\u00e9\ud7ff'
    for text in cases:
        assert on.is_valid_json(text) == ref_is_valid(text), repr(text)
        for _ in range(10):
            chars = list(text)
            i = rng.randint(0, len(chars))
            op = rng.randint(0, 2)
            if op == 0 and chars:
                del chars[min(i, len(chars) - 1)]
            elif op == 1:
                chars.insert(i, rng.choice(alphabet))
            elif chars:
                chars[min(i, len(chars) - 1)] = rng.choice(alphabet)
            mutated = "".join(chars)
            assert on.is_valid_json(mutated) == ref_is_valid(mutated), repr(mutated)


@pytest.mark.parametrize(
    "text, valid",
    [
        ("", False), (" \t\r\n", False), (" 1 ", True), ("\u00a01", False), ("\f1", False),
        ("1e308", True), ("1e309", False), ("-1e309", False), ("1e-400", True), ("123456789012345678901234567890", True),
        ("01", False), ("NaN", False), ("[1,]", False), ("{'a': 1}", False), ("// c\n1", False),
        ('"\\ud800"', False), ('"\\ud83d\\ude00"', True), ('"\\udc00"', False), ('"a\tb"', False),
        ('{"a": 1, "a": 2}', True), ("[1] [2]", False),
        # Long integers are floats: in range up to the largest double, refused beyond it.
        ("1" + "0" * 307, True), ("9" * 308, True), ("1" + "0" * 308, True), ("2" + "0" * 308, False),
        ("-" + "1" * 400, False), ("[" + "9" * 400 + "]", False), ("0." + "0" * 400 + "1", True),
        ("1" + "0" * 400 + ".5", False), ("1" + "0" * 300 + "e8", True), ("1" + "0" * 300 + "e9", False),
    ],
)
def test_is_valid_json_cases(text, valid):
    assert on.is_valid_json(text) is valid


@pytest.mark.parametrize("depth, valid", [(127, True), (128, False), (10_000, False)])
def test_is_valid_json_nesting_limit(depth, valid):
    assert on.is_valid_json("[" * depth + "]" * depth) is valid
    assert on.is_valid_json('{"a":' * depth + "1" + "}" * depth) is valid
    assert on.is_valid_json("[{" * (depth // 2) + "[" * (depth % 2)) is False  # unclosed: refused cleanly
    assert on.get_json_type("[" * depth + "]" * depth) == ("list" if valid else None)


def test_is_valid_json_large_document():
    rng = random.Random(1)
    items = [{"id": i, "name": f"n{rng.random()}", "tags": ["é", "✓", None, True], "x": rng.random() * 1e6}
             for i in range(60_000)]
    text = json.dumps({"items": items}, ensure_ascii=False)
    assert len(text) > 4_000_000
    assert on.is_valid_json(text) and on.get_json_type(text) == "dict"
    assert not on.is_valid_json(text[:-1])
    assert not on.is_valid_json(text[:2_000_000] + "\x01" + text[2_000_000:])


# ---- get_json_type
def ref_json_type(text):
    if not ref_is_valid(text):
        return None
    value = json.loads(text)
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        stripped = text.strip(" \t\r\n")
        return "int" if -(2**63) <= value < 2**64 and not set(".eE") & set(stripped) else "float"
    return {type(None): "null", float: "float", str: "string", list: "list", dict: "dict"}[type(value)]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1", "int"), ("1.5", "float"), ('"x"', "string"), ("{'a': 1}", None), ("null", "null"), (" true ", "bool"),
        ("[]", "list"), ("{}", "dict"), ("1e2", "float"), ("-0", "int"),
        ("-9223372036854775808", "int"), ("-9223372036854775809", "float"),
        ("18446744073709551615", "int"), ("18446744073709551616", "float"), ("", None),
    ],
)
def test_get_json_type_cases(text, expected):
    assert on.get_json_type(text) == expected


def test_get_json_type_matches_reference_on_suite():
    cases = [p.values[0] for prefix in ("y_", "n_", "i_") for p in suite_cases(prefix)]
    for text in cases:
        assert on.get_json_type(text) == ref_json_type(text), repr(text)


# ---- repair_quotes
@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"a": 1}', '{"a": 1}'),
        ("it's", 'it"s'),  # no double quote anywhere: every single quote is replaced
        ("{'a': 'b'}", '{"a": "b"}'),
        ("{'a': \"b\"}", '{"a": "b"}'),
        ("{'a': 'say \"hi\"'}", '{"a": "say \\"hi\\""}'),
        ('{"a": "it\'s", \'b\': 1}', '{"a": "it\'s", "b": 1}'),
        # A backslash copies the next character, quotes included; True stays.
        ("{'a': 'x\\'y', \"b\": True}", '{"a": "x\\\'y", "b": True}'),
        ("{'a': 'unterminated \"", '{"a": "unterminated \\"'),
    ],
)
def test_repair_quotes_cases(text, expected):
    assert on.repair_quotes(text) == expected


# ---- coerce_string_type
@pytest.mark.parametrize(
    "text, kind, coerced",
    [
        ("  TRUE ", "bool", "true"), ("False", "bool", "false"), ("None", "null", "null"), ("NIL", "null", "null"),
        ("null", "null", "null"),
        ("+007", "int", "7"), ("-0", "int", "0"), ("-9223372036854775808", "int", "-9223372036854775808"),
        ("9223372036854775807", "int", "9223372036854775807"),
        ("3.0", "float", "3"), ("1e3", "float", "1000"), ("1e400", "float", "inf"), ("-1e400", "float", "-inf"),
        ("1e-400", "float", "0"), ("12345678901234567890", "float", "12345678901234567000"),
        ("9223372036854775808", "float", "9223372036854776000"),
        ("0.1", "float", "0.1"), ("1e-7", "float", "0.0000001"), (".5", "float", "0.5"), ("5.", "float", "5"),
        ("-2.5E+2", "float", "-250"), ("1e22", "float", "10000000000000000000000"),
        ("nan", "float", "NaN"), ("-NaN", "float", "NaN"), ("Infinity", "float", "inf"), ("-inf", "float", "-inf"),
        ("\u00a0 42\u2003", "int", "42"),
        ("0x10", "string", "0x10"), ("1_000", "string", "1_000"), ("1e", "string", "1e"), (".", "string", "."),
        ("+", "string", "+"), ("--1", "string", "--1"), ("infinit", "string", "infinit"), ("١٢", "string", "١٢"),
        ("[1, 2,]", "string", "[1, 2,]"), ('{"a": 1}', "dict", '{"a": 1}'), (" [1, 2] ", "list", "[1, 2]"),
        ('"quoted"', "string", '"quoted"'), ("", "string", ""), ("   ", "string", ""),
        ("{'a': 1}", "string", "{'a': 1}"),
    ],
)
def test_coerce_string_type_cases(text, kind, coerced):
    assert on.coerce_string_type(text) == (kind, coerced, 1.0)


def plain_decimal(value):
    # Python's repr holds the shortest round-trip digits; Decimal writes them out without exponent.
    text = format(decimal.Decimal(repr(value)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def test_coerce_float_text_matches_python_shortest_repr():
    rng = random.Random(9)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(3000)]
    values += [rng.random() * 10 ** rng.randint(-30, 30) for _ in range(3000)]
    values += [5e-324, 1.7976931348623157e308, 2.0**63, 0.1 + 0.2, 1 / 3]
    for value in values:
        if not math.isfinite(value):
            continue
        kind, text, _ = on.coerce_string_type(repr(value))
        assert kind == "float" and text == plain_decimal(value), repr(value)
        assert float(text) == value


# ---- normalize_json_string
@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"a": 1}', ('{"a": 1}', True)),
        (" [1] ", (" [1] ", True)),
        ("{'a': [1, 2,], 'b': True,}", ('{"a": [1, 2], "b": true}', True)),
        ("{'a': None}", ('{"a": null}', True)),
        ("[1, 2 ,\n ]", ("[1, 2 \n ]", True)),
        ('{"a": ",}", }', ('{"a": ",}" }', True)),  # a comma inside a string stays
        ("[1,\u00a0]", ("[1,\u00a0]", False)),  # the comma goes, but the no-break space is not JSON whitespace
        ("[1,", ("[1,", False)),
        ("not json", ("not json", False)),
        ("", ("", False)),
    ],
)
def test_normalize_json_string_cases(text, expected):
    assert on.normalize_json_string(text) == expected


# ---- batch forms and argument types
def test_batch_forms_follow_single_forms():
    values = ["1", " true", "{'a': True,}", "x", "[1,]", "1.50", ""]
    assert on.batch_coerce_string_types(values) == [on.coerce_string_type(v) for v in values]
    assert on.batch_normalize_json_strings(tuple(values)) == [on.normalize_json_string(v) for v in values]
    assert on.batch_coerce_string_types([]) == [] and on.batch_normalize_json_strings([]) == []


@pytest.mark.parametrize(
    "fn, arg, param",
    [
        (on.batch_coerce_string_types, "abc", "values"),
        (on.batch_normalize_json_strings, ["a", 1], "values"),
        (on.is_valid_json, 1, "value"),
        (on.get_json_type, None, "value"),
        (on.coerce_string_type, b"1", "value"),
    ],
)
def test_argument_type_errors(fn, arg, param):
    with pytest.raises(TypeError) as info:
        fn(arg)
    assert f"while processing '{param}'" in info.value.__notes__
