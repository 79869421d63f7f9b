"""Identifiers of source text and the known-module filter for imports."""

import pathlib
import re
import sys
import sysconfig

import pytest

import ombrix_native as on

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
THIRD_PARTY = {"typing_extensions", "numpy", "pandas", "requests", "aiohttp", "httpx", "pydantic", "pytest", "mock"}


def ref_positions(source):
    # Python reports character indices; the module reports UTF-8 byte offsets
    out = []
    chars = offset = 0
    for m in IDENTIFIER.finditer(source):
        offset += len(source[chars : m.start()].encode())
        chars = m.start()
        out.append((m.group(), offset, offset + len(m.group())))
    return out


@pytest.mark.parametrize(
    "name, expected",
    [
        ("os.path", True),
        ("typing", True),
        ("numpy.linalg", True),  # a listed package, by its first part
        ("mypackage", False),
        ("", False),
        ("OS", False),  # case-sensitive
        (".os", False),  # empty first part
        ("os.", True),
        ("xml.etree.ElementTree", True),
        ("osx.path", False),
        ("zoneinfo", True),
        ("typing_extensions", True),
    ],
)
def test_is_stdlib_module(name, expected):
    assert on.is_stdlib_module(name) is expected


# The table is fixed, while each CPython release changes sys.stdlib_module_names. Table names the running
# interpreter no longer lists, by the release that removed them (a new release adds its line here):
REMOVED_IN = {
    (3, 10): {"parser"},  # the old parse-tree module
    (3, 12): {"smtpd"},  # with asyncore and asynchat
    # the "dead batteries" of PEP 594 that the table names
    (3, 13): {"imghdr", "nis", "nntplib", "sndhdr", "spwd", "sunau", "telnetlib", "uu", "xdrlib"},
}
# Names added since 3.12 (3.13: _android_support, _colorize, _interpchannels, _interpqueues, _interpreters,
# _ios_support, _opcode_metadata, _pyrepl, _suggestions, _sysconfig, _wmi) are private and not in the table.
NEVER_LISTED = {"test"}  # the regression-test package, which sys.stdlib_module_names leaves out


def test_removed_names_match_the_running_interpreter():
    running = sys.version_info[:2]
    for release, names in REMOVED_IN.items():
        gone = names - set(sys.stdlib_module_names)
        assert gone == (names if running >= release else set()), release


def test_known_module_table_has_no_typos():
    # every entry of the table is a real standard-library name (of this release or an earlier one) or one of
    # the listed packages, so counting hits over all such names finds each entry exactly once
    removed = set().union(*REMOVED_IN.values())
    candidates = set(sys.stdlib_module_names) | THIRD_PARTY | NEVER_LISTED | removed
    assert sum(on.is_stdlib_module(n) for n in candidates) == 184


def test_batch_and_filter():
    names = ["os", "foo", "sys.path", "foo", "", "pandas.io"]
    assert on.batch_is_stdlib_modules(names) == [True, False, True, False, False, True]
    assert on.batch_is_stdlib_modules([]) == []
    assert on.filter_stdlib_imports(["os", "foo", "sys.path", "foo"]) == (["os", "sys.path"], ["foo", "foo"])
    assert on.filter_stdlib_imports(()) == ([], [])


@pytest.mark.parametrize("fn", [on.batch_is_stdlib_modules, on.filter_stdlib_imports])
def test_name_lists_refuse_strings(fn):
    with pytest.raises(TypeError):
        fn("os")
    with pytest.raises(TypeError):
        fn(["os", 1])


@pytest.mark.parametrize(
    "source, expected",
    [
        ("x1 = 2y", [("x1", 0, 2), ("y", 6, 7)]),
        ("\xe9 = x", [("x", 5, 6)]),  # byte offsets: "x" is character 4 but starts at byte 5
        ("0x1F", [("x1F", 1, 4)]),
        ("a\xe9b_c", [("a", 0, 1), ("b_c", 3, 6)]),  # a non-ASCII letter ends a name
        ("", []),
        ("__init__ if if", [("__init__", 0, 8), ("if", 9, 11), ("if", 12, 14)]),
    ],
)
def test_extract_identifiers_with_positions(source, expected):
    assert on.extract_identifiers_with_positions(source) == expected


def test_extract_identifiers_distinct():
    assert sorted(on.extract_identifiers("a = b + a")) == ["a", "b"]
    assert {"def", "f", "return", "None"} == set(on.extract_identifiers("def f(): return None"))
    assert on.extract_identifiers("") == []


def stdlib_sources(limit=120):
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    return [p.read_text(encoding="utf-8", errors="replace") for p in sorted(lib.glob("*.py"))[:limit]]


def test_identifiers_match_python_re():
    sources = stdlib_sources()
    sources.append("caf\xe9 = na\xefve + \U0001f600x_1 # \u3000y")
    for source in sources:
        positions = on.extract_identifiers_with_positions(source)
        assert positions == ref_positions(source)
        names = on.extract_identifiers(source)
        assert names == list(dict.fromkeys(IDENTIFIER.findall(source)))  # each once, in first-occurrence order


def test_long_input_is_linear():
    source = "a" * 3_000_000 + " " + "_1 " * 500_000
    result = on.extract_identifiers_with_positions(source)
    assert result[0] == ("a" * 3_000_000, 0, 3_000_000)
    assert len(result) == 500_001
    assert sorted(on.extract_identifiers(source)) == ["_1", "a" * 3_000_000]


def test_many_distinct_identifiers_in_first_occurrence_order():
    # Hundreds of thousands of distinct names, each seen again later, the repeats in another order.
    names = [f"name_{i}" for i in range(300_000)]
    source = " ".join(names) + " " + " ".join(reversed(names[::7])) + " x" * 1000
    assert on.extract_identifiers(source) == names + ["x"]
