"""JSON repair of Python-dict-style text and extraction of JSON objects and arrays from free text."""
import json
import random

import pytest

import ombrix_native as on


# ---- Slow references, character by character

def ref_repair_pass(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            out.append('"')
            i += 1
            while i < n:
                d = text[i]
                i += 1
                if c == '"':
                    out.append(d)
                    if d == '"':
                        break
                    if d == "\\":
                        if i == n:
                            break
                        out.append(text[i])
                        i += 1
                elif d == "'":
                    out.append('"')
                    break
                elif d == '"':
                    out.append('\\"')
                elif d == "\\":
                    if i == n:
                        out.append("\\")
                        break
                    out.append(text[i] if text[i] == "'" else "\\" + text[i])
                    i += 1
                else:
                    out.append(d)
            continue
        for word, repl in (("True", "true"), ("False", "false"), ("None", "null")):
            if text.startswith(word, i):
                out.append(repl)
                i += len(word)
                break
        else:
            out.append(c)
            i += 1
    return "".join(out)


def ref_repair(text):
    if "'" not in text and not any(w in text for w in ("True", "False", "None")) and on.is_valid_json(text):
        return text
    return ref_repair_pass(text)


def ref_extract(text):
    data = text.encode()
    found, p = [], 0
    while p < len(data):
        opener = data[p]
        if opener not in b"{[":
            p += 1
            continue
        closer = ord("}") if opener == ord("{") else ord("]")
        depth, in_string, escaped, q = 0, False, False, None
        for i in range(p, len(data)):
            c = data[i]
            if escaped:
                escaped = False
            elif c == ord('"'):
                in_string = not in_string
            elif in_string:
                escaped = c == ord("\\")
            elif c == opener:
                depth += 1
            elif c == closer:
                depth -= 1
                if depth == 0:
                    q = i + 1
                    break
        if q is None:
            p += 1
            continue
        candidate = data[p:q].decode()
        for form in (candidate, ref_repair(candidate)):
            if on.is_valid_json(form):
                found.append((p, q, form))
                p = q
                break
        else:
            p += 1
    return found


# ---- repair_json
@pytest.mark.parametrize(
    "text, expected",
    [
        ("{'key': 'value', 'nested': {'a': True}}", '{"key": "value", "nested": {"a": true}}'),
        ("", ""),
        ("[True, False, None]", "[true, false, null]"),
        # Valid JSON with a trigger pattern inside a double-quoted string passes unchanged.
        ('{"a": "True"}', '{"a": "True"}'),
        ('{"a": "it\'s"}', '{"a": "it\'s"}'),
        ('{"a": "x\\"True"}', '{"a": "x\\"True"}'),
        # Single-quoted strings: inner double quotes escaped, \' unescaped, other escapes kept.
        ("{'a': 'say \"hi\"'}", '{"a": "say \\"hi\\""}'),
        ("{'a': 'it\\'s'}", '{"a": "it\'s"}'),
        ("{'a': 'x\\ny', 'b': 1}", '{"a": "x\\ny", "b": 1}'),
        # Keywords are replaced only outside strings, without word boundaries.
        ("{'a': 'True'}", '{"a": "True"}'),
        ("NoneType isTrue Falsey", "nullType istrue falsey"),
        ("Tru Fals Non", "Tru Fals Non"),
        # Unterminated strings and trailing backslashes end the output as they are.
        ("{'a': 'abc", '{"a": "abc'),
        ('{"a": "abc', '{"a": "abc'),
        ("{'a': 'abc\\", '{"a": "abc\\'),
        ('{"a": "abc\\', '{"a": "abc\\'),
        # Multi-byte characters are copied through in every state.
        ("{'é': 'ü✓'} ✓ None", '{"é": "ü✓"} ✓ null'),
        ('{"é": "\\ü"}', '{"é": "\\ü"}'),
    ],
)
def test_repair_json_cases(text, expected):
    assert on.repair_json(text) == expected


def test_repair_json_output_is_not_validated():
    assert on.repair_json("{'a': }") == '{"a": }'
    assert on.repair_json("not json at all") == "not json at all"


def _random_pythonish(rng):
    pieces = ["{", "}", "[", "]", ":", ", ", "'", '"', "\\", "True", "False", "None", "Tru", "N", "x", " ",
              "é", "✓", "\n", "'k'", '"v"', "1", "2.5"]
    return "".join(rng.choice(pieces) for _ in range(rng.randint(0, 30)))


def test_repair_json_matches_reference_on_random_text():
    rng = random.Random(7)
    for _ in range(3000):
        text = _random_pythonish(rng)
        assert on.repair_json(text) == ref_repair(text), text


def test_repair_json_python_repr_round_trip():
    # Python's own repr of dicts is what models imitate: repairing it must give the same data back.
    rng = random.Random(3)
    for _ in range(200):
        value = {f"k{i}": rng.choice([True, False, None, rng.randint(-99, 99), "plain text", 'say "x"',
                                      ["a", 1, None], {"in": False}]) for i in range(rng.randint(0, 6))}
        assert json.loads(on.repair_json(repr(value))) == value


def test_repair_json_large_input():
    value = {f"key_{i}": ["x" * 20, True, None, i] for i in range(50_000)}
    text = repr(value)
    assert json.loads(on.repair_json(text)) == value


def test_repair_json_type_error():
    with pytest.raises(TypeError) as info:
        on.repair_json(b"{}")
    assert "while processing 'input'" in info.value.__notes__


# ---- extract_json_objects
@pytest.mark.parametrize(
    "text, expected",
    [
        ("no brackets here", []),
        ('Result: {"a": 1} done', [(8, 16, '{"a": 1}')]),
        # Byte offsets: "é" takes two bytes before the object.
        ('é {"a": 1}', [(3, 11, '{"a": 1}')]),
        # Arrays as well as objects; a nested valid object is not reported separately.
        ('[1, 2] and {"x": {"y": []}}', [(0, 6, "[1, 2]"), (11, 27, '{"x": {"y": []}}')]),
        # Repaired candidates keep the original span.
        ("call {'a': True} now", [(5, 16, '{"a": true}')]),
        # A closing brace in a JSON string does not end the candidate.
        ('{"a": "}"}', [(0, 10, '{"a": "}"}')]),
        # One in a single-quoted string does: the candidate {'a': '} is invalid, and so is the rest.
        ("{'a': '}'}", []),
        # An invalid outer object yields its valid inner object alone.
        ('{bad {"b": 2} more}', [(5, 13, '{"b": 2}')]),
        # An opener without a closer is skipped one byte at a time.
        ('{ {"a": 1}', [(2, 10, '{"a": 1}')]),
        ('[[1, 2]', [(1, 7, "[1, 2]")]),
        # Only the opener's kind is counted, and a string hides brackets.
        ('{"a": [}', []),
        ('{"a": "{"}', [(0, 10, '{"a": "{"}')]),
        # Scalars outside brackets are never extracted.
        ('1 "two" true null', []),
        ("{} []", [(0, 2, "{}"), (3, 5, "[]")]),
    ],
)
def test_extract_json_objects_cases(text, expected):
    assert on.extract_json_objects(text) == expected


def test_extract_json_objects_matches_reference_on_random_text():
    rng = random.Random(11)
    pieces = ['{"a": 1}', "{'b': True}", "[1, 2]", "{", "}", "[", "]", '"', "'", "\\", "é ", "text ", ", ",
              '"}"', "None", ":"]
    for _ in range(2000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 14)))
        assert on.extract_json_objects(text) == ref_extract(text), text


def test_extract_json_objects_results_never_overlap():
    text = "prefix " + " ".join('{"k": [%d, {"x": "]}"}]} junk {' % i for i in range(500)) + " tail é"
    found = on.extract_json_objects(text)
    assert len(found) == 500
    data = text.encode()
    for (s1, e1, j1), (s2, _, _) in zip(found, found[1:]):
        assert e1 <= s2
    for start, end, js in found:
        assert data[start:end].decode() == js


@pytest.mark.parametrize(
    "text, expected",
    [
        # Only the innermost 127 levels form a candidate the strict reader accepts.
        ("[" * 1000 + "]" * 1000, [(873, 1127, "[" * 127 + "]" * 127)]),
        ("{'a':" * 2000 + "None" + "}" * 2000, [(5 * 1873, 5 * 2000 + 4 + 127, "{\"a\":" * 127 + "null" + "}" * 127)]),
        # Megabyte inputs of unmatched openers or rejected nested candidates stay linear.
        ("{" * 1_000_000, []),
        ('{"' * 500_000, []),
        ("[1," * 300_000 + "x" + "]" * 300_000, []),
        ("x" * 1_000_000 + "{'a': True}", [(1_000_000, 1_000_011, '{"a": true}')]),
        # Many objects, each with openers inside that the walk skips to resume after it.
        ('{"a": [[1], {}]} ' * 200_000, [(17 * i, 17 * i + 16, '{"a": [[1], {}]}') for i in range(200_000)]),
    ],
    ids=["deep-array", "deep-python-dict", "openers", "open-strings", "rejected-nest", "late-object", "many-objects"],
)
def test_extract_json_objects_adversarial_sizes(text, expected):
    assert on.extract_json_objects(text) == expected


def test_extract_json_objects_type_error():
    with pytest.raises(TypeError) as info:
        on.extract_json_objects(None)
    assert "while processing 'text'" in info.value.__notes__
