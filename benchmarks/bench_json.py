"""JSON validity against orjson and pysimdjson, and repair of model-written JSON against the json-repair package."""
import functools
import json
import random

import pytest

import ombrix_native as on

orjson = pytest.importorskip("orjson")
json_repair = pytest.importorskip("json_repair")


@functools.lru_cache(maxsize=None)
def document(size):
    # API-response-like records: ids, names, floats, short lists, booleans, non-ASCII prose, nulls.
    rng = random.Random(size)
    items, total = [], 0
    while total < size:
        item = {"id": len(items), "name": f"user_{rng.randint(0, 10**6)}", "score": rng.random() * 100,
                "tags": ["alpha", "beta", "gamma"][: rng.randint(0, 3)], "active": rng.random() < 0.5,
                "bio": "Lorem ipsum dolor sit amet, ünïcödé ✓ " * rng.randint(0, 3), "parent": None}
        total += len(json.dumps(item, ensure_ascii=False).encode()) + 2
        items.append(item)
    text = json.dumps({"items": items}, ensure_ascii=False)
    text.encode()  # both sides read the cached UTF-8 form
    return text


@functools.lru_cache(maxsize=None)
def python_dict_text(n_keys):
    # The way models write arguments: Python's repr of a dict.
    rng = random.Random(n_keys)
    value = {f"arg_{i}": rng.choice([True, False, None, rng.randint(0, 10**6), "some/path/to/file.py",
                                     "a 'quoted' word", ["x", 1, None], {"nested": True, "n": 2.5}])
             for i in range(n_keys)}
    return repr(value)


@pytest.mark.parametrize("size", [1_000, 100_000, 10_000_000], ids=["1KB", "100KB", "10MB"])
@pytest.mark.parametrize("side", [on.__name__, "orjson"])
def test_is_valid_json(compare, side, size):
    text = document(size)
    fn = on.is_valid_json if side == on.__name__ else orjson.loads
    compare(f"json: is_valid_json {size // 1000} KB", side, fn, text, target=">= 1x, aim 3x")


@functools.lru_cache(maxsize=None)
def simdjson_parse_of(size):
    """pysimdjson's Parser.parse over the document's UTF-8 bytes (its fastest input). The lazy document it
    returns is dropped before the call ends: a parser refuses to parse again while one is alive."""
    simdjson = pytest.importorskip("simdjson", reason="simdjson (pysimdjson) is not installed: its row is skipped")
    parser, data = simdjson.Parser(), document(size).encode()

    def parse():
        parser.parse(data)

    return parse


@pytest.mark.parametrize("size", [1_000, 100_000, 10_000_000], ids=["1KB", "100KB", "10MB"])
@pytest.mark.parametrize("side", [on.__name__, "pysimdjson Parser.parse"])
def test_is_valid_json_against_simdjson(compare, side, size):
    text = document(size)
    if side == on.__name__:
        fn = lambda: on.is_valid_json(text)  # noqa: E731
    else:
        fn = simdjson_parse_of(size)
    assert on.is_valid_json(text)
    compare(f"json: is_valid_json {size // 1000} KB, against simdjson", side, fn, target=">= 1.5x pysimdjson")


@pytest.mark.parametrize("name", ["repair_json", "normalize_json_string"])
@pytest.mark.parametrize("n_keys", [8, 200])
@pytest.mark.parametrize("side", [on.__name__, "json-repair"])
def test_repair_python_dict(compare, side, n_keys, name):
    # Both of ours turn the text into JSON; the peer's repair_json does the same job.
    text = python_dict_text(n_keys)
    fn = getattr(on, name) if side == on.__name__ else json_repair.repair_json
    compare(f"json: {name} python dict {n_keys} keys", side, fn, text, target=">= 30x")
