"""YAML loading against PyYAML and rapidyaml, and usage-log scanning against a Python JSON Lines loop (json, orjson)."""
import gzip
import json

import pytest

import ombrix_native as on

yaml = pytest.importorskip("yaml")
OURS = on.__name__


def workflow_document(target_bytes):
    """A workflow file of about target_bytes: mappings, sequences, numbers, booleans, block scalars."""
    parts, size, i = ["version: 2\nworkflows:\n"], 0, 0
    while size < target_bytes:
        steps = "".join(
            f"      - id: step_{i}_{j}\n        tool: shell\n        args: ['--flag', \"value {j}\", {j}, {j}.5]\n"
            f"        env: {{HOME: /tmp, DEBUG: false, LEVEL: ~}}\n        depends_on: [step_{i}_{j - 1}]\n"
            f"        script: |\n          make test-{j}\n          echo done\n"
            for j in range(5)
        )
        part = (f"  wf_{i}:\n    description: \"Workflow {i}: builds, tests and ships\"\n    enabled: true\n"
                f"    retries: {i % 5}\n    timeout: {1.5 + i}\n    nodes:\n{steps}")
        parts.append(part)
        size += len(part)
        i += 1
    return "".join(parts)


DOCS = {"100 KB": workflow_document(100_000), "1 MB": workflow_document(1_000_000)}
LOADERS = {"PyYAML CSafeLoader": getattr(yaml, "CSafeLoader", None), "PyYAML SafeLoader": yaml.SafeLoader}


@pytest.mark.parametrize("size", list(DOCS))
@pytest.mark.parametrize("side", [OURS, "PyYAML CSafeLoader", "PyYAML SafeLoader"])
def test_parse_yaml(compare, side, size):
    text = DOCS[size]
    if side == "PyYAML SafeLoader" and size == "1 MB":
        pytest.skip("the pure-Python loader takes seconds per round at 1 MB; compared at 100 KB")
    if side == OURS:
        fn = lambda: on.parse_yaml(text)  # noqa: E731
    else:
        loader = LOADERS[side]
        if loader is None:
            pytest.skip("PyYAML built without libyaml")
        fn = lambda: yaml.load(text, Loader=loader)  # noqa: E731
    result = compare(f"yaml: parse_yaml {size} workflow", side, fn, target=">= 5x CSafeLoader, aiming for 10x")
    assert result == yaml.load(text, Loader=LOADERS["PyYAML CSafeLoader"] or yaml.SafeLoader)


# --- against rapidyaml -------------------------------------------------------------------------------------
# rapidyaml builds no Python objects: the fastest way from YAML to them with it is its parse, then its JSON
# emitter, then orjson. Its validation is the parse alone. It gets the UTF-8 bytes, its cheapest input.
RAPIDYAML = "rapidyaml parse + emit_json + orjson.loads"


def without_tilde_nulls(value):
    """rapidyaml's JSON emitter writes the plain null `~` as the string "~": map it back before comparing."""
    if isinstance(value, dict):
        return {k: without_tilde_nulls(v) for k, v in value.items()}
    if isinstance(value, list):
        return [without_tilde_nulls(v) for v in value]
    return None if value == "~" else value


@pytest.mark.parametrize("size", list(DOCS))
@pytest.mark.parametrize("side", [OURS, RAPIDYAML])
def test_parse_yaml_against_rapidyaml(compare, side, size):
    ryml = pytest.importorskip("ryml", reason="ryml (rapidyaml) is not installed: its row is skipped")
    orjson = pytest.importorskip("orjson")
    text = DOCS[size]
    data = text.encode()

    def rapidyaml_load():
        return orjson.loads(ryml.emit_json(ryml.parse_in_arena(data)))

    assert without_tilde_nulls(rapidyaml_load()) == on.parse_yaml(text)
    fn = (lambda: on.parse_yaml(text)) if side == OURS else rapidyaml_load  # noqa: E731
    compare(f"yaml: parse_yaml {size} workflow, against rapidyaml", side, fn,
            target=">= 1x rapidyaml + orjson (aim 1.5x)")


@pytest.mark.parametrize("side", [OURS, "rapidyaml parse"])
def test_validate_yaml_against_rapidyaml(compare, side):
    ryml = pytest.importorskip("ryml", reason="ryml (rapidyaml) is not installed: its row is skipped")
    text = DOCS["1 MB"]
    data = text.encode()
    assert on.validate_yaml(text)
    fn = (lambda: on.validate_yaml(text)) if side == OURS else (lambda: ryml.parse_in_arena(data))  # noqa: E731
    compare("yaml: validate_yaml 1 MB workflow, against rapidyaml", side, fn, target=">= 0.8x rapidyaml parse")


# --- usage logs ----------------------------------------------------------------------------------------

LOG_BYTES = 100 * 1024 * 1024


@pytest.fixture(scope="module")
def usage_logs(tmp_path_factory):
    """A 100 MB usage log, plain and gzip-compressed, with the event mix a working session writes."""
    folder = tmp_path_factory.mktemp("usage")
    templates = [
        '{{"session_id":"sess-{s:04d}","event_type":"tool_call","timestamp":"2025-01-0{d}T10:00:00Z","data":{{"tool":"read_file","args":{{"path":"/src/app/module_{n}.py"}}}}}}',
        '{{"session_id":"sess-{s:04d}","event_type":"tool_result","timestamp":"2025-01-0{d}T10:00:01Z","data":{{"success":{ok},"duration_ms":{n},"bytes":{n}}}}}',
        '{{"session_id":"sess-{s:04d}","event_type":"task_classification","data":{{"task_type":"code_generation","confidence":0.{n}}}}}',
        '{{"session_id":"sess-{s:04d}","event_type":"message","data":{{"role":"assistant","content":"Here is the change \\u2014 done.","tokens":{n}}}}}',
    ]
    lines, size, n = [], 0, 0
    while size < LOG_BYTES:
        kind = (0, 1, 0, 1, 3, 0, 1, 2)[n % 8]
        line = templates[kind].format(s=n % 1999, d=1 + n % 9, n=n, ok="false" if n % 7 == 0 else "true") + "\n"
        lines.append(line)
        size += len(line)
        n += 1
    data = "".join(lines).encode()
    plain, packed = folder / "usage.jsonl", folder / "usage.jsonl.gz"
    plain.write_bytes(data)
    packed.write_bytes(gzip.compress(data, compresslevel=6))
    return {"plain": str(plain), "gzip": str(packed)}


def python_scan(path, loads):
    """The same aggregation in Python: line loop, JSON parse, per-session counters, the same finish."""
    opener = gzip.open if path.endswith(".gz") else open
    sessions = {}
    with opener(path, "rb") as f:
        for line in f:
            try:
                event = loads(line)
            except ValueError:
                continue
            if not isinstance(event, dict) or not isinstance(event.get("session_id"), str):
                continue
            acc = sessions.setdefault(event["session_id"], [0, 0, "default"])
            kind, data = event.get("event_type"), event.get("data")
            if kind == "tool_call":
                acc[0] += 1
            elif kind == "tool_result" and isinstance(data, dict) and data.get("success", 1) is False:
                acc[1] += 1
            elif kind == "task_classification" and isinstance(data, dict) and isinstance(data.get("task_type"), str):
                acc[2] = data["task_type"]
    rows = [(sid, c, f, t, max(0.0, 1 - 1.5 * f / c)) for sid, (c, f, t) in sessions.items() if c >= 2]
    return sorted(rows, key=lambda r: -r[4])


@pytest.mark.parametrize("kind", ["plain", "gzip"])
@pytest.mark.parametrize("side", [OURS, "json loop", "orjson loop"])
def test_scan_usage_file(compare, usage_logs, side, kind):
    path = usage_logs[kind]
    if side == OURS:
        fn = lambda: on.scan_usage_file(path)  # noqa: E731
    elif side == "json loop":
        fn = lambda: python_scan(path, json.loads)  # noqa: E731
    else:
        orjson = pytest.importorskip("orjson")
        fn = lambda: python_scan(path, orjson.loads)  # noqa: E731
    result = compare(f"usage: scan_usage_file 100 MB {kind}", side, fn,
                     target=">= 10x the json loop, >= 3x the orjson loop")
    assert len(result) == 1999
