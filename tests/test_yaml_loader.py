"""YAML loading: the YAML test suite, core-schema scalars, limits, interpolation, files, workflow names."""

import json
import math
import os
import random
import re
import textwrap
from pathlib import Path

import pytest
import yaml

import ombrix_native as on

SUITE = Path(__file__).resolve().parents[1] / "testdata" / "yaml-test-suite"

# Cases that rapidyaml 0.15.2 (the parser underneath) reads as YAML 1.2 has them but this loader refuses by
# design; each is xfailed strictly, so a change that makes one pass shows up as XPASS.
REFUSED_BY_DESIGN = {
    "2JQS",  # two empty (null) keys in one mapping: a repeated key
    "NKF9",  # several documents in the stream
}


def suite_cases():
    cases = []
    for top in sorted(SUITE.iterdir()):
        if (top / "in.yaml").exists():
            cases.append(top)
        elif top.is_dir():
            cases.extend(sub for sub in sorted(top.iterdir()) if (sub / "in.yaml").exists())
    assert cases, f"no cases in {SUITE}"  # an empty parameter set would only be skipped
    return [(str(c.relative_to(SUITE)), c) for c in cases]


def json_documents(text):
    decoder, pos, docs = json.JSONDecoder(), 0, []
    while True:
        while pos < len(text) and text[pos] in " \t\r\n":
            pos += 1
        if pos >= len(text):
            return docs
        value, pos = decoder.raw_decode(text, pos)
        docs.append(value)


CASES = suite_cases()


def suite_param(name, path):
    marks = []
    if name in REFUSED_BY_DESIGN:
        marks.append(pytest.mark.xfail(strict=True, reason="valid YAML that the loader refuses by design"))
    return pytest.param(path, id=name, marks=marks)


@pytest.mark.parametrize("case", [suite_param(n, p) for n, p in CASES])
def test_yaml_suite(case):
    text = (case / "in.yaml").read_text(encoding="utf-8")
    if (case / "error").exists():
        with pytest.raises(ValueError, match="^Invalid YAML: "):
            on.parse_yaml(text)
        assert on.validate_yaml(text) is False
        return
    if not (case / "in.json").exists():
        # Valid, but without a JSON form: complex keys load as unhashable (TypeError), the rest loads.
        assert on.validate_yaml(text) is True or case.name == "X38W"  # X38W repeats a key through aliases
        return
    docs = json_documents((case / "in.json").read_text(encoding="utf-8"))
    if len(docs) > 1:
        # Refused by design; the parser may stop at a syntax error in a later document first.
        with pytest.raises(ValueError, match="^Invalid YAML: "):
            on.parse_yaml(text)
        return
    expected = docs[0] if docs else None
    assert on.parse_yaml(text) == expected
    assert on.validate_yaml(text) is True


# Plain scalars follow the YAML 1.2 core schema; quoting always gives a string.
@pytest.mark.parametrize(
    "text, expected",
    [
        # null and bool, and 1.1 spellings that are strings now
        ("a: ~", {"a": None}), ("a:", {"a": None}), ("a: Null", {"a": None}), ("a: NULL", {"a": None}),
        ("a: nULL", {"a": "nULL"}), ("a: TRUE", {"a": True}), ("a: False", {"a": False}),
        ("a: yes", {"a": "yes"}), ("a: off", {"a": "off"}), ("a: tRUE", {"a": "tRUE"}),
        # integers
        ("a: 0x1F", {"a": 31}), ("a: -0x1F", {"a": -31}), ("a: 0o17", {"a": 15}), ("a: 0b101", {"a": 5}),
        ("a: +12", {"a": 12}), ("a: -0", {"a": 0}), ("a: 0", {"a": 0}),
        ("a: 0123", {"a": "0123"}), ("a: -0123", {"a": "-0123"}), ("a: 0x", {"a": "0x"}), ("a: 0X1F", {"a": "0X1F"}),
        ("a: 1_000", {"a": "1_000"}), ("a: 0b102", {"a": "0b102"}), ("a: +-1", {"a": "+-1"}),
        ("9223372036854775807", 9223372036854775807), ("-9223372036854775808", -9223372036854775808),
        ("18446744073709551615", 18446744073709551615.0), ("9223372036854775808", 9223372036854775808.0),
        # floats
        ("a: 1.5", {"a": 1.5}), ("a: 1.", {"a": 1.0}), ("a: .5", {"a": 0.5}), ("a: -.5", {"a": -0.5}),
        ("a: 1e5", {"a": 1e5}), ("a: 1E-2", {"a": 0.01}), ("a: +1.5", {"a": 1.5}), ("a: 01.5", {"a": 1.5}),
        ("a: .inf", {"a": math.inf}), ("a: +.Inf", {"a": math.inf}), ("a: -.INF", {"a": -math.inf}),
        ("a: 1e400", {"a": "1e400"}), ("a: -.nan", {"a": "-.nan"}), ("a: .", {"a": "."}), ("a: 1e", {"a": "1e"}),
        ("a: inf", {"a": "inf"}), ("a: nan", {"a": "nan"}),
        # quoted, block and tagged scalars
        ("a: '12'", {"a": "12"}), ('a: "true"', {"a": "true"}), ("a: |\n  12\n", {"a": "12\n"}),
        ("a: !!str 12", {"a": "12"}), ("a: !!int '12'", {"a": 12}), ("a: !!float 1", {"a": 1.0}),
        ("a: !!bool 'true'", {"a": True}), ("a: !!null ''", {"a": None}), ("a: !custom 12", {"a": 12}),
        ("a: !custom '12'", {"a": "12"}), ("a: ! 12", {"a": "12"}), ("a: !!binary aGk=", {"a": "aGk="}),
        ("!!set {a, b}", {"a": None, "b": None}),
        # keys convert like values; merge keys stay plain entries
        ("1: one\n2.5: x\nfalse: f\n~: n", {1: "one", 2.5: "x", False: "f", None: "n"}),
        ("base: &b {x: 1}\nd:\n  <<: *b\n  y: 2", {"base": {"x": 1}, "d": {"<<": {"x": 1}, "y": 2}}),
    ],
)
def test_scalar_resolution(text, expected):
    assert on.parse_yaml(text) == expected


# A slow reference of the core schema for plain scalars, with Python's own int() and float() as the number
# readers: random scalars over the bytes that decide a resolution must load to the same value and type.
CORE_INT = re.compile(r"[-+]?(?:0x([0-9a-fA-F]+)|0o([0-7]+)|0b([01]+)|(0|[1-9][0-9]*))")
CORE_FLOAT = re.compile(r"[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?")
CORE_CONSTANTS = {
    **dict.fromkeys(["~", "null", "Null", "NULL"]),
    **dict.fromkeys(["true", "True", "TRUE"], True), **dict.fromkeys(["false", "False", "FALSE"], False),
    **dict.fromkeys([".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"], math.inf),
    **dict.fromkeys(["-.inf", "-.Inf", "-.INF"], -math.inf),
    **dict.fromkeys([".nan", ".NaN", ".NAN"], math.nan),
}


def reference_plain_scalar(s):
    if s in CORE_CONSTANTS:
        return CORE_CONSTANTS[s]
    m = CORE_INT.fullmatch(s)
    if m:
        base = 16 if m.group(1) else 8 if m.group(2) else 2 if m.group(3) else 10
        value = int(next(g for g in m.groups() if g), base) * (-1 if s[0] == "-" else 1)
        if -(2**63) <= value < 2**63:
            return value
        if value < 2**64 and value > 0:
            return float(value)
        if base == 10 and math.isfinite(float(s)):
            return float(s)  # decimal beyond 64 bits: the nearest float
        return s
    if CORE_FLOAT.fullmatch(s) and not re.fullmatch(r"[-+]?0[0-9]+", s) and math.isfinite(float(s)):
        return float(s)
    return s


def test_plain_scalars_match_core_schema_reference():
    pieces = ["0", "1", "7", "9", "x", "o", "b", "a", "F", "e", "E", ".", "+", "-", "_", "~", "inf", "nan", "Inf",
              "NaN", "null", "true", "False", "n", "t", "18446744073709551615", "9223372036854775808", "e400"]
    rnd = random.Random(11)
    for _ in range(20000):
        s = "".join(rnd.choice(pieces) for _ in range(rnd.randint(1, 4)))
        if s == "-":
            continue  # a block sequence entry, not a scalar
        expected = reference_plain_scalar(s)
        got = on.parse_yaml(f"v: {s}\n")["v"]
        if isinstance(expected, float) and math.isnan(expected):
            assert isinstance(got, float) and math.isnan(got), s
        else:
            assert got == expected and type(got) is type(expected), (s, got, expected)


def test_nan_and_big_numbers_keep_their_types():
    assert math.isnan(on.parse_yaml(".NaN"))
    assert type(on.parse_yaml("18446744073709551615")) is float
    assert type(on.parse_yaml("9223372036854775807")) is int


@pytest.mark.parametrize(
    "text, fragment",
    [
        ("a: 1\nb: 2\na: 3", 'duplicate mapping key "a" at line 3'),
        ("{1: a, 0x1: b}", "duplicate mapping key"),             # equal after resolution
        ("? [1, 2]\n: a\n? [1, 2]\n: b", "duplicate mapping key"),  # equal complex keys
        ("---\na: 1\n---\nb: 2", "more than one document"),
        ("a: *nowhere", "unknown anchor 'nowhere'"),
        ("&x [1, *x]", "alias refers to its own enclosing node"),
        ("a: !!int abc", "invalid value for tag !!int"),
        ("a: !!bool yes", "invalid value for tag !!bool"),
        ('a: "\\ud800"', "escape of a surrogate code point"),
        ('a: ["x", "\\udfff"]', "double-quoted scalar at line 1 column 11"),
        ("&a\n&b\n&c x", "too many tags or anchors at line 3"),   # a third pending anchor
        ("- !a\n  !b\n  !c\n  k: v", "too many tags or anchors"),
        # found by fuzzing: the parser's state goes inconsistent (it would close the root mapping on a key)
        ("---\n?\n- a\n- bx:\n- c\n- d\n6: &val6\n  six\ntop7:\n  &va", "at line 7 column 1"),
        # characters a stream may not hold raw: C0 controls but tab and line breaks, DEL, C1 controls, U+FFFE
        ("a: 1\x02", "control characters are not allowed at line 1 column 5"),
        ("a: 1\rb: \x1b[0m", "control characters are not allowed at line 2 column 4"),
        ("x: \x7f", "control characters"), ("a: \x80", "control characters"), ("a: \ufffe", "control characters"),
        ("a: [1, 2", "missing terminating ] at line 1 column 9"),
        ("a: b: c", "two colons on same line"),
    ],
)
def test_invalid_yaml(text, fragment):
    with pytest.raises(ValueError, match="^Invalid YAML: ") as info:
        on.parse_yaml(text)
    assert fragment in str(info.value)
    assert on.validate_yaml(text) is False
    with pytest.raises(ValueError, match="^Invalid YAML: "):
        on.extract_workflow_names(text)


# A CR of its own is a line break, as LF and CR LF are; escapes and a leading byte-order mark are text (PyYAML
# reads these texts the same way).
@pytest.mark.parametrize(
    "text, expected",
    [
        ("a: 1\rb: 2", {"a": 1, "b": 2}),
        ("a: 1\r\nb: 2\r\n", {"a": 1, "b": 2}),
        ("a: |\r  x\r  y\r", {"a": "x\ny\n"}),
        ('a: "p\r  q"\rb: [1,\r 2]\r', {"a": "p q", "b": [1, 2]}),
        ("\r1", 1),
        # the characters refused raw, escaped; a byte-order mark
        ('a: "\\x02\\x7f\\x80"', {"a": "\x02\x7f\x80"}), ("\ufeffa: 1", {"a": 1}),
    ],
)
def test_line_breaks_and_allowed_characters(text, expected):
    assert on.parse_yaml(text) == expected == yaml.safe_load(text)


@pytest.mark.parametrize(
    "text, fragment",
    [
        ("a: 1\rb: 2\r\nc: [1", "line 3 column"),                       # the parser's own error
        ("a: 1\rb: 2\r\na: 3", 'duplicate mapping key "a" at line 3'),  # an error found in the walk
    ],
)
def test_error_lines_count_carriage_returns(text, fragment):
    with pytest.raises(ValueError, match=fragment):
        on.parse_yaml(text)


def test_parser_failures_print_nothing(capfd):
    # The parser's own error handler would print and abort; ours must only raise.
    for text in ["a: [1, 2", "a: b: c", "- a\nb: c", "a: !e!x 1", '"\\q"', "[" * 100_000, "\r1\x02\ufffd+"]:
        assert on.validate_yaml(text) is False
    out, err = capfd.readouterr()
    assert out == "" and err == ""


# Tags resolve through %TAG directives, so a redefined !! handle is not the core schema's.
@pytest.mark.parametrize(
    "text, expected",
    [
        ('%TAG !e! tag:yaml.org,2002:\n---\na: !e!int "7"', {"a": 7}),
        ('a: !<tag:yaml.org,2002:int> "8"', {"a": 8}),
        ('%TAG !! tag:example.com,2000:\n---\na: !!int "9"', {"a": "9"}),
        ("a: !<!> 12", {"a": "12"}),
    ],
)
def test_tag_directives(text, expected):
    assert on.parse_yaml(text) == expected


# Shapes denser in events, or growing more when unescaped, than the parse buffers are first sized for: the
# document is parsed again with room for all of it, and later small documents still load.
@pytest.mark.parametrize(
    "text, expected",
    [
        ("[" + "a," * 100_000 + "]", ["a"] * 100_000),
        ("{" + ",".join(f"k{i}: [{i}]" for i in range(20_000)) + "}", {f"k{i}": [i] for i in range(20_000)}),
        ('"' + "\\L" * 5000 + '"', "\u2028" * 5000),
        ("- &a x\n" + "- *a\n" * 50_000, ["x"] * 50_001),
    ],
    ids=["dense-flow-seq", "dense-flow-map", "expanding-escapes", "dense-aliases"],
)
def test_dense_documents(text, expected):
    assert on.parse_yaml(text) == expected
    assert on.parse_yaml("a: [1, {b: c}]") == {"a": [1, {"b": "c"}]}


def test_parse_does_not_depend_on_earlier_documents():
    # A flow mapping as a key makes the parser move its events around; what an earlier document left in the
    # reused buffers must not change the result (found by fuzzing, after 26DV of the YAML test suite).
    text = "{ first: Sammy, last: Sosa }:\n# Statistics:\n  hr:  # Hime runs\n     65\n  avg: # Average\n   0.278\n"
    earlier = [(case / "in.yaml").read_text(encoding="utf-8") for _, case in CASES]
    for other in earlier:
        on.validate_yaml(other)
        assert on.validate_yaml(text) is True, other


def test_large_mapping_reports_first_repeated_key():
    text = "".join(f"k{i}: {i}\n" for i in range(5000)) + "k17: again\nk3: again\n"
    with pytest.raises(ValueError, match=r'duplicate mapping key "k17" at line 5001'):
        on.parse_yaml(text)
    assert len(on.parse_yaml(text[: text.index("k17: again")])) == 5000


def test_large_mapping_of_keys_sharing_low_hash_bits():
    # 100,000 integer keys that are multiples of 2**32, then a late repeat of one of them (written in hex)
    # and a repeat of an early one: the first repeat in document order is the one reported.
    keys = [i << 32 for i in range(100_000)]
    text = "".join(f"{k}: {i}\n" for i, k in enumerate(keys))
    assert on.parse_yaml(text) == {k: i for i, k in enumerate(keys)}
    text += f"{hex(keys[70_000])}: x\n{keys[5]}: y\n"
    with pytest.raises(ValueError, match="^Invalid YAML: duplicate mapping key at line 100001 column 1$"):
        on.parse_yaml(text)


def test_keys_that_differ_only_in_type_are_not_duplicates():
    # '1' and 1 are distinct YAML values; the Python dict then holds both.
    assert on.parse_yaml("'1': a\n1: b") == {"1": "a", 1: "b"}


# Keys that differ in YAML but are one key in Python: the later one would silently replace the earlier
# value, so it is refused as a repeated key, in the words and position form of a repeated YAML key.
@pytest.mark.parametrize(
    "text, position",
    [
        ("1.0: a\n1: b", "line 2 column 1"),
        ("true: a\n1: b", "line 2 column 1"),
        ("0: a\nfalse: b", "line 2 column 1"),
        ("0: a\n-0.0: b", "line 2 column 1"),
        ("a: 1\nb:\n  1e0: x\n  true: y", "line 4 column 3"),
        ("? !!float 1\n: a\n1: b", "line 3 column 1"),
        ("18446744073709551615: a\n18446744073709551614: b", "line 2 column 1"),  # the same nearest float
        ("9223372036854775808: a\n9.223372036854775808e18: b", "line 2 column 1"),
        ("outer:\n  - {1: a, 1.0: b}", "line 2 column 12"),
        ("? {1: a, true: b}\n: c", "line 1 column 10"),  # inside a key: refused before it proves unhashable
    ],
)
def test_keys_equal_in_python_are_duplicates(tmp_path, text, position):
    message = f"Invalid YAML: duplicate mapping key at {position}"
    path = tmp_path / "doc.yaml"
    path.write_text(text)
    for load, arg in [(on.parse_yaml, text), (on.parse_yaml_with_env, text), (on.parse_yaml_file, str(path)),
                      (on.parse_yaml_file_with_env, str(path))]:
        with pytest.raises(ValueError) as info:
            load(arg)
        assert str(info.value) == message, load
    # As for keys that cannot be dict keys at all, syntax alone is checked here.
    assert on.validate_yaml(text) is True


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1.0: a\n1.0: b", "Invalid YAML: duplicate mapping key at line 2 column 1"),  # the same YAML key
        ("x: a\nx: b", 'Invalid YAML: duplicate mapping key "x" at line 2 column 1'),
        ("9007199254740993: a\n9007199254740992.0: b", {9007199254740993: "a", 9007199254740992.0: "b"}),
        ("2: a\ntrue: b\n'1': c\n~: d", {2: "a", True: "b", "1": "c", None: "d"}),
    ],
)
def test_keys_python_keeps_apart_still_load(text, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            on.parse_yaml(text)
        assert str(info.value) == expected
    else:
        assert on.parse_yaml(text) == expected


def test_complex_keys_validate_but_do_not_load():
    text = "? [1, 2]\n: x"
    assert on.validate_yaml(text) is True
    with pytest.raises(TypeError, match="unhashable"):
        on.parse_yaml(text)
    with pytest.raises(TypeError, match="unhashable"):
        on.parse_yaml("- a\n- {? {k: v} : 1}")


def builder_accepts(text):
    """extract_workflow_names builds the whole tree and converts none of it to Python objects."""
    try:
        on.extract_workflow_names(text)
    except ValueError:
        return False
    return True


def placements(text):
    """The text as it is, as a nested value, as a complex key, and as an anchored value used again through an
    alias: validate_yaml builds only what a later check can look at, so each place takes another path."""
    inner = textwrap.indent(text, "  ")
    return [text, "a:\n" + inner, "?\n" + inner + "\n: k\n", "a: &top\n" + inner + "\nb: *top\n"]


def test_validate_agrees_with_the_building_parse_on_the_suite():
    disagree = [(name, i) for name, case in CASES
                for i, text in enumerate(placements((case / "in.yaml").read_text(encoding="utf-8")))
                if on.validate_yaml(text) is not builder_accepts(text)]
    assert disagree == []


@pytest.mark.parametrize(
    "text, valid",
    [
        ("a:\n  b: [{x: 1, x: 2}]", False),            # a repeat deep inside a value
        ("? {x: 1, 0x1: 2, x: 3}\n: v", False),         # a repeat inside a key
        ("a: &k [1, 0x2]\n? *k\n: x\n? [1, 2]\n: y", False),  # a key repeated through an alias
        ("a: &k [1, 2]\nb: [1, 2]\nc: {? *k : 1, ? [1, 3] : 2}", True),
        ("- [1, !!int x]", False), ("{!!int x: 1}", False), ("- !!float 1.5", True),
        ("a: [&x {k: v}, *x, *y]", False), ('a: ["\\ud800"]', False),
    ],
)
def test_validate_checks_values_it_does_not_build(text, valid):
    assert on.validate_yaml(text) is valid
    assert builder_accepts(text) is valid


def test_aliases_are_expanded_into_fresh_objects():
    value = on.parse_yaml("a: &x {k: [1, 2]}\nb: *x\nc: *x")
    assert value == {"a": {"k": [1, 2]}, "b": {"k": [1, 2]}, "c": {"k": [1, 2]}}
    assert value["a"] is not value["b"] and value["b"]["k"] is not value["c"]["k"]
    # a redefined anchor: later aliases see the newer node
    assert on.parse_yaml("- &a 1\n- *a\n- &a 2\n- *a") == [1, 1, 2, 2]


def test_empty_stream_loads_as_none():
    for text in ["", "# only a comment\n", "---\n...\n"]:
        assert on.parse_yaml(text) is None
        assert on.validate_yaml(text) is True


@pytest.mark.parametrize(
    "text",
    [
        "[" * 10_000 + "]" * 10_000,
        "{" * 10_000_000,  # 10 MB of openers
        "- " * 600 + "x",
        "".join(f"{'  ' * i}k:\n" for i in range(2000)),
    ],
    ids=["flow-10000", "braces-10MB", "block-seq-600", "block-map-2000"],
)
def test_deep_nesting_is_refused(text):
    with pytest.raises(ValueError, match="^Invalid YAML: nesting deeper than 512 levels"):
        on.parse_yaml(text)
    assert on.validate_yaml(text) is False


def test_nesting_at_the_limit_loads():
    value = on.parse_yaml("[" * 512 + "]" * 512)
    for _ in range(511):
        value = value[0]
    assert value == []


def billion_laughs(levels, width=9):
    lines = ['a0: &a0 ["lol"]']
    for i in range(1, levels + 1):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * width) + "]")
    return "\n".join(lines)


def test_alias_bomb_is_refused():
    with pytest.raises(ValueError, match="^Invalid YAML: aliases expand to more than 1000000 nodes"):
        on.parse_yaml(billion_laughs(9))
    assert on.validate_yaml(billion_laughs(9)) is False
    # a small fan-out of the same shape still loads
    value = on.parse_yaml(billion_laughs(3))
    assert len(value["a3"]) == 9 and value["a3"][8][8] == [["lol"]] * 9


def test_non_str_argument_names_the_parameter():
    for fn, name in [(on.parse_yaml, "yaml_content"), (on.validate_yaml, "yaml_content"),
                     (on.parse_yaml_file, "file_path"), (on.parse_yaml_with_env, "yaml_content"),
                     (on.parse_yaml_file_with_env, "file_path"), (on.extract_workflow_names, "yaml_content")]:
        with pytest.raises(TypeError) as info:
            fn(5)
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])


# --- interpolation -------------------------------------------------------------------------------------

ENV_PATTERN_1 = re.compile(r"\$env\.([A-Za-z_][A-Za-z0-9_]*)")
ENV_PATTERN_2 = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\}")


def reference_interpolate(text):
    text = ENV_PATTERN_1.sub(lambda m: os.environ.get(m.group(1), m.group(0)), text)
    return ENV_PATTERN_2.sub(
        lambda m: os.environ[m.group(1)] if m.group(1) in os.environ else (m.group(2) or ""), text
    )


@pytest.fixture
def env(monkeypatch):
    monkeypatch.delenv("HOME", raising=False)
    for name in ["OMB_A", "OMB_EMPTY", "OMB_NESTED", "OMB_YAML", "OMB_REF"]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OMB_A", "alpha")
    monkeypatch.setenv("OMB_EMPTY", "")
    monkeypatch.setenv("OMB_YAML", "a: b")
    monkeypatch.setenv("OMB_REF", "${OMB_A}")
    return monkeypatch


@pytest.mark.parametrize(
    "text, expected",
    [
        ("path: $env.HOME/x", {"path": "$env.HOME/x"}),       # unset: left as written
        ("path: ${HOME}/x", {"path": "/x"}),                  # unset, no default: empty
        ("path: ${HOME:-/tmp}/x", {"path": "/tmp/x"}),
        ("v: '${OMB_EMPTY:-fallback}'", {"v": ""}),         # set to empty beats the default
        ("v: ${OMB_A:-fallback}", {"v": "alpha"}),
        ("v: $env.OMB_A", {"v": "alpha"}),
        ("v: $env.OMB_Ax", {"v": "$env.OMB_Ax"}),             # the name runs on
        ("key:\n  $env.OMB_YAML", {"key": {"a": "b"}}),       # inserted verbatim, structure changes
        ("key: $env.OMB_YAML", ValueError),                   # "key: a: b" is not YAML
        ("v: $env.OMB_REF", {"v": "alpha"}),                  # step 2 expands what step 1 inserted
        ("v: ${A:-${B}}", {"v": "${B}"}),                     # default ends at the first brace
        ("v: '${OMB_A}' # ${OMB_A}", {"v": "alpha"}),          # quotes and comments are not special
        ("v: ${OMB_A-default}", {"v": "${OMB_A-default}"}),   # forms the patterns do not match
        ("v: ${OMB_A:=x}", {"v": "${OMB_A:=x}"}),
        ("v: $env.1A", {"v": "$env.1A"}),
        ("v: ${OMB_UNSET:-}", {"v": None}),
        ("$env.OMB_A: ${OMB_A}", {"alpha": "alpha"}),           # keys too
    ],
)
def test_interpolation(env, text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError, match="^Invalid YAML: two colons on same line"):
            on.parse_yaml_with_env(text)
    else:
        assert on.parse_yaml_with_env(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("${OMB_UNSET:-" * 200_000, "${OMB_UNSET:-" * 200_000),  # no brace closes any default
        ("${OMB_UNSET:-" * 200_000 + "}", "${OMB_UNSET:-" * 199_999),  # the first form takes all the rest
        ("${OMB_A}${OMB_UNSET:-" * 100_000, None),  # each default closes at the next form's brace
    ],
)
def test_interpolation_of_many_unclosed_defaults(env, text, expected):
    # Megabyte texts of forms whose default is never closed, or closed only at the very end.
    if expected is None:
        expected = on.parse_yaml(reference_interpolate(text))
    assert on.parse_yaml_with_env(text) == expected


def test_step_two_does_not_rescan_its_output(env):
    env.setenv("OMB_LOOP", "${OMB_A}")
    assert on.parse_yaml_with_env("v: ${OMB_LOOP}") == {"v": "${OMB_A}"}


def test_interpolation_matches_regex_reference(env):
    # Random texts over the characters the two patterns care about; the YAML stays a plain scalar.
    env.setenv("OMB_B", "b}")
    alphabet = ["$", "{", "}", "env", ".", ":", "-", "OMB_A", "OMB_EMPTY", "OMB_B", "OMB_REF", "_", "1", "é", "x",
                "${OMB_A:-", "${OMB_UNSET:-"]
    rnd = random.Random(6)
    for _ in range(3000):
        body = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(1, 40)))
        text = "v: '" + body.replace("'", "") + "'"
        expected_text = reference_interpolate(text)
        try:
            expected = on.parse_yaml(expected_text)
        except ValueError:
            with pytest.raises(ValueError):
                on.parse_yaml_with_env(text)
            continue
        assert on.parse_yaml_with_env(text) == expected, text


def test_interpolation_skips_values_that_are_not_unicode(env):
    os.environb[b"OMB_BYTES"] = b"\xff\xfe"
    try:
        assert on.parse_yaml_with_env("v: $env.OMB_BYTES") == {"v": "$env.OMB_BYTES"}
        assert on.parse_yaml_with_env("v: ${OMB_BYTES:-d}") == {"v": "d"}
    finally:
        del os.environb[b"OMB_BYTES"]


# --- files ---------------------------------------------------------------------------------------------

def test_parse_yaml_file(tmp_path, env):
    path = tmp_path / "wf.yaml"
    path.write_text("name: ${OMB_A:-x}\nitems: [1, 2]\nhome: é\n", encoding="utf-8")
    assert on.parse_yaml_file(str(path)) == {"name": "${OMB_A:-x}", "items": [1, 2], "home": "é"}
    assert on.parse_yaml_file_with_env(str(path)) == {"name": "alpha", "items": [1, 2], "home": "é"}


@pytest.mark.parametrize("kind", ["missing", "directory", "not-utf8", "nul"])
def test_file_errors(tmp_path, kind):
    path = {"missing": str(tmp_path / "nope.yaml"), "directory": str(tmp_path), "nul": "a\0b"}.get(kind)
    if kind == "not-utf8":
        path = str(tmp_path / "bad.yaml")
        Path(path).write_bytes(b"a: \xff\xfe\n")
    for fn in (on.parse_yaml_file, on.parse_yaml_file_with_env):
        with pytest.raises(OSError, match="^Failed to read file: ") as info:
            fn(path)
        assert not isinstance(info.value, ValueError)


def test_file_with_invalid_yaml_is_a_value_error(tmp_path):
    path = tmp_path / "bad.yaml"
    path.write_text("a: [1\n")
    with pytest.raises(ValueError, match="^Invalid YAML: "):
        on.parse_yaml_file(str(path))


# --- workflow names ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("workflows:\n  build: {}\n  1: {}\n  test: {nodes: []}\n", ["build", "test"]),
        ("workflows: [a, b]\nflow1:\n  nodes: []\nother: {x: 1}\nflow2: {nodes: 1}\n", ["flow1", "flow2"]),
        ("workflows: {}\nflow1: {nodes: []}\n", []),
        ("- a\n- b\n", []),
        ("just text", []),
        ("", []),
        ("b: {nodes: 1}\na: {nodes: 2}\n3: {nodes: 3}\nc: {node: 1}\n", ["b", "a"]),
    ],
)
def test_extract_workflow_names(text, expected):
    assert on.extract_workflow_names(text) == expected


def test_extract_workflow_names_needs_no_hashable_keys():
    assert on.extract_workflow_names("flow: {nodes: [], ? [1]: 2}\n") == ["flow"]


# --- a trusted peer --------------------------------------------------------------------------------

def workflow_document(n):
    parts = ["version: 2\nworkflows:\n"]
    for i in range(n):
        parts.append(
            f"  wf_{i}:\n    description: \"Workflow {i}: builds, tests & ships\"\n    enabled: {str(i % 2 == 0).lower()}\n"
            f"    retries: {i % 5}\n    timeout: {1.5 + i}\n    owner: ~\n    nodes:\n"
            + "".join(
                f"      - id: step_{i}_{j}\n        args: ['--flag', \"v {j}\", {j}, -{j}.25]\n"
                f"        env: {{HOME: /tmp, DEBUG: false}}\n        script: |\n          echo {j}\n          exit 0\n"
                for j in range(3)
            )
        )
    return "".join(parts)


def test_matches_pyyaml_on_workflow_documents():
    yaml = pytest.importorskip("yaml")
    text = workflow_document(200)
    assert on.parse_yaml(text) == yaml.load(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    assert on.extract_workflow_names(text) == [f"wf_{i}" for i in range(200)]
