"""Usage-log scanning: per-session aggregation of JSON Lines logs, plain and gzip."""

import gzip
import json
import random
import resource
import struct
import zlib

import pytest

import ombrix_native as on


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def reference_scan(blobs):
    """Slow reference over already-decompressed file contents, in path order."""
    sessions = {}
    for raw in blobs:
        lines = raw.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        for line in lines:
            if line.endswith(b"\r"):
                line = line[:-1]
            try:
                event = json.loads(line.decode("utf-8"), parse_constant=lambda c: 1 / 0)
            except (UnicodeDecodeError, ValueError, ZeroDivisionError):
                continue
            if not isinstance(event, dict) or not isinstance(event.get("session_id"), str):
                continue
            acc = sessions.setdefault(event["session_id"], {"calls": 0, "failures": 0, "task": "default"})
            kind, data = event.get("event_type"), event.get("data")
            if kind == "tool_call":
                acc["calls"] += 1
            elif kind == "tool_result" and isinstance(data, dict) and data.get("success", None) is False:
                acc["failures"] += 1
            elif kind == "task_classification" and isinstance(data, dict) and isinstance(data.get("task_type"), str):
                acc["task"] = data["task_type"]
    out = []
    for sid, acc in sessions.items():
        if acc["calls"] >= 2:
            score = max(f32(f32(f32(f32(acc["failures"]) / f32(acc["calls"])) * -1.5) + 1.0), 0.0)
            out.append((sid, acc["calls"], acc["failures"], acc["task"], 0, score))
    return out


def as_tuples(stats):
    return [(s.session_id, s.tool_calls, s.tool_failures, s.task_type, s.tokens, s.completion_score) for s in stats]


def assert_same(stats, expected):
    scores = [s.completion_score for s in stats]
    assert scores == sorted(scores, reverse=True)  # best first; ties in any order
    assert sorted(as_tuples(stats)) == sorted(expected)


def event(sid, kind=None, data=None, **extra):
    record = {"session_id": sid, **extra}
    if kind is not None:
        record["event_type"] = kind
    if data is not None:
        record["data"] = data
    return json.dumps(record)


CALL = ("tool_call", None)
FAIL = ("tool_result", {"success": False})


def write_log(path, lines, ending="\n"):
    data = ending.join(lines).encode() + ending.encode()
    path.write_bytes(gzip.compress(data) if path.name.endswith(".gz") else data)
    return str(path)


# Per-session outcomes: events of one session -> (calls, failures, task, score), or None when not reported.
@pytest.mark.parametrize(
    "events, expected",
    [
        ([CALL, CALL, FAIL], (2, 1, "default", 0.25)),
        ([CALL, CALL], (2, 0, "default", 1.0)),
        ([CALL, CALL, CALL, FAIL], (3, 1, "default", 0.5)),
        ([CALL, CALL, FAIL, FAIL], (2, 2, "default", 0.0)),
        ([CALL, CALL, FAIL, FAIL, FAIL], (2, 3, "default", 0.0)),          # failures may exceed calls
        ([CALL, ("task_classification", {"task_type": "code"})], None),   # one call: not reported
        ([CALL, CALL, ("tool_result", {"success": "false"}), ("tool_result", {"success": 0}),
          ("tool_result", {"success": None}), ("tool_result", {}), ("tool_result", None),
          ("tool_result", {"success": True})], (2, 0, "default", 1.0)),
        ([CALL, CALL, ("task_classification", {"task_type": "debug"}), ("task_classification", {}),
          ("task_classification", {"task_type": 3})], (2, 0, "debug", 1.0)),
        ([CALL, CALL, ("task_classification", {"other": "x"})], (2, 0, "default", 1.0)),
        ([CALL, CALL, ("Tool_Call", None), ("tool_call ", None), (None, None), (5, None)], (2, 0, "default", 1.0)),
        ([CALL] * 7 + [FAIL] * 2, (7, 2, "default", f32(f32(f32(2.0 / 7.0) * -1.5) + 1.0))),
    ],
)
def test_session_outcomes(tmp_path, events, expected):
    lines = [json.dumps({"session_id": "s", "event_type": k, **({"data": d} if d is not None else {})})
             if k is not None else json.dumps({"session_id": "s"}) for k, d in events]
    stats = on.scan_usage_file(write_log(tmp_path / "log.jsonl", lines))
    if expected is None:
        assert stats == []
    else:
        (s,) = stats
        assert (s.session_id, s.tool_calls, s.tool_failures, s.task_type, s.tokens) == ("s", *expected[:3], 0)
        assert s.completion_score == expected[3]


def test_malformed_lines_are_skipped(tmp_path):
    good = [event("a", "tool_call")] * 2
    lines = [
        b"not json", b"", b"[1, 2]", b'"text"', b"{'session_id': 'a'}", b'{"session_id": 5, "event_type": "tool_call"}',
        b'{"session_id": "a", "event_type": "tool_call",}',                      # trailing comma
        b'{"session_id": "a", "event_type": "tool_call", "n": NaN}',            # extension literal
        b'{"session_id": "a", "event_type": "tool_call", "n": 1e400}',          # beyond the float range
        b'{"session_id": "a\xff", "event_type": "tool_call"}',                  # invalid UTF-8
        b'{"session_id": "a", "event_type": "tool_call"} x',                    # trailing text
        b'{"session_id": "x", "session_id": "a", "event_type": "tool_call"}',   # later duplicate wins
        b'{"session_id": "\\u0061", "event_type": "tool_call"}',                 # escaped id
    ] + [g.encode() for g in good]
    path = tmp_path / "log.jsonl"
    path.write_bytes(b"\n".join(lines))
    assert as_tuples(on.scan_usage_file(str(path))) == [("a", 4, 0, "default", 0, 1.0)]


def test_line_endings(tmp_path):
    lines = [event("a", "tool_call"), event("a", "tool_call"), event("a", "tool_result", {"success": False})]
    crlf = on.scan_usage_file(write_log(tmp_path / "crlf.jsonl", lines, "\r\n"))
    path = tmp_path / "open.jsonl"
    path.write_text("\n".join(lines))  # last line without a line feed
    assert as_tuples(crlf) == as_tuples(on.scan_usage_file(str(path))) == [("a", 2, 1, "default", 0, 0.25)]


def test_long_lines_across_read_blocks(tmp_path):
    pad = "x" * 300_000
    lines = [event("a", "tool_call", pad=pad), event("a", "tool_call", pad=pad[:70_000])]
    for name in ["big.jsonl", "big.jsonl.gz"]:
        assert as_tuples(on.scan_usage_file(write_log(tmp_path / name, lines))) == [("a", 2, 0, "default", 0, 1.0)]


@pytest.mark.parametrize("kind", ["missing", "directory", "empty", "empty-gz", "plain-named-gz", "nul"])
def test_unreadable_inputs_give_nothing(tmp_path, kind):
    path = {"missing": tmp_path / "nope.jsonl", "directory": tmp_path, "nul": "a\0b"}.get(kind)
    if kind in ("empty", "empty-gz"):
        path = tmp_path / ("e.jsonl" if kind == "empty" else "e.jsonl.gz")
        path.write_bytes(b"")
    if kind == "plain-named-gz":
        path = tmp_path / "plain.jsonl.gz"
        path.write_text(event("a", "tool_call") + "\n" + event("a", "tool_call") + "\n")
    assert on.scan_usage_file(str(path)) == []


def test_gzip_chosen_by_exact_suffix(tmp_path):
    lines = [event("a", "tool_call")] * 2
    assert len(on.scan_usage_file(write_log(tmp_path / "events.jsonl.gz", lines))) == 1
    upper = tmp_path / "events.GZ"
    upper.write_bytes(gzip.compress(("\n".join(lines) + "\n").encode()))
    assert on.scan_usage_file(str(upper)) == []  # read as plain bytes, nothing parses


def calls(sid, n, failures=0):
    return [event(sid, "tool_call")] * n + [event(sid, "tool_result", {"success": False})] * failures


def test_every_gzip_member_is_read(tmp_path):
    text = ("\n".join(calls("a", 3, 1) + calls("b", 2)) + "\n").encode()
    cut = text.index(b"tool_call") + 3  # members split inside a line
    path = tmp_path / "multi.jsonl.gz"
    path.write_bytes(gzip.compress(text[:cut]) + gzip.compress(b"") + gzip.compress(text[cut:]))
    assert_same(on.scan_usage_file(str(path)), [("b", 2, 0, "default", 0, 1.0), ("a", 3, 1, "default", 0, 0.5)])


@pytest.mark.parametrize("damage", ["truncated", "corrupt", "garbage-tail", "bad-crc"])
def test_damaged_gzip_keeps_lines_read_before(tmp_path, damage):
    first = gzip.compress(("\n".join(calls("a", 2)) + "\n").encode())
    second = bytearray(gzip.compress(("\n".join(calls("b", 2) + calls("a", 2, 2)) + "\n").encode()))
    if damage == "truncated":
        data = first + second[: len(second) // 2]
    elif damage == "corrupt":
        second[12:20] = b"\xff" * 8
        data = first + bytes(second)
    elif damage == "garbage-tail":
        data = first + b"this is not gzip\n" + bytes(second)
    else:
        second[-8] ^= 0x01
        data = first + bytes(second)
    path = tmp_path / "damaged.jsonl.gz"
    path.write_bytes(data)
    stats = {s.session_id: s for s in on.scan_usage_file(str(path))}
    # The first member always counts; the session "a" never gains the second member's failures
    # unless that member was read whole, which a damaged member is not.
    assert stats["a"].tool_calls >= 2
    if damage in ("garbage-tail", "corrupt"):
        assert list(stats) == ["a"] and stats["a"].tool_failures == 0


def test_scan_usage_files_accumulates_in_path_order(tmp_path):
    one = write_log(tmp_path / "one.jsonl", calls("a", 1) + [event("a", "task_classification", {"task_type": "x"})])
    two = write_log(tmp_path / "two.jsonl.gz", calls("a", 1, 1) + [event("a", "task_classification", {"task_type": "y"})])
    stats = on.scan_usage_files([one, str(tmp_path / "missing"), two, str(tmp_path)])
    assert as_tuples(stats) == [("a", 2, 1, "y", 0, 0.25)]
    assert as_tuples(on.scan_usage_files((two, one))) == [("a", 2, 1, "x", 0, 0.25)]
    assert on.scan_usage_files([]) == []


class Pairs(list):
    """An object written member by member, so that keys may repeat."""


def write_json(value, rnd):
    """JSON text with random spacing, random \\u escapes in strings and keys, repeated keys kept."""
    ws = lambda: rnd.choice(["", "", " ", "\t", "  "])  # noqa: E731
    if isinstance(value, Pairs):
        return "{" + ws() + ",".join(
            ws() + write_json(k, rnd) + ws() + ":" + ws() + write_json(v, rnd) + ws() for k, v in value) + "}"
    if isinstance(value, list):
        return "[" + ",".join(write_json(v, rnd) for v in value) + "]"
    if isinstance(value, str) and value and rnd.random() < 0.1:
        return '"\\u%04x' % ord(value[0]) + json.dumps(value[1:], ensure_ascii=False)[1:]
    return json.dumps(value, ensure_ascii=rnd.random() < 0.5)


def random_event(rnd):
    sids = ["s1", "s2", "s3", "sé", 's"q', "s\\", 7, None]
    kinds = ["tool_call"] * 4 + ["tool_result"] * 3 + ["task_classification", "tool_call ", 3, None]
    datas = [Pairs([("success", False)]), Pairs([("success", True)]), Pairs([("success", "false")]),
             Pairs([("success", 0)]), Pairs([("success", False), ("success", True)]),
             Pairs([("success", True), ("success", False)]), Pairs(), [1], "x", None,
             Pairs([("task_type", "code")]), Pairs([("task_type", "dé\"bug")]), Pairs([("task_type", 7)]),
             Pairs([("other", Pairs([("success", False)])), ("task_type", "t{}")])]
    members = [("session_id", rnd.choice(sids)), ("event_type", rnd.choice(kinds)), ("data", rnd.choice(datas)),
               ("extra", Pairs([("nested", [1, 2.5, None, "}\"{", Pairs([("session_id", "s9")])])])),
               ("n", rnd.choice([1, -2.5e3, True, False, None, "v"]))]
    chosen = [m for m in members if rnd.random() < 0.85]
    if rnd.random() < 0.2:
        chosen.append(rnd.choice(members[:3]))  # a repeated key: the later one counts
    rnd.shuffle(chosen)
    return write_json(Pairs(chosen), rnd)


def test_matches_reference_on_random_logs(tmp_path):
    rnd = random.Random(9)
    blobs, paths = [], []
    for f in range(4):
        lines = []
        for _ in range(4000):
            if rnd.random() < 0.03:
                lines.append(rnd.choice(["", "garbage", "{}", '{"session_id": 1}', '{"session_id": "s1", ', "[]"]))
            else:
                lines.append(random_event(rnd))
        raw = "".join(line + rnd.choice(["\n", "\r\n"]) for line in lines).encode()
        name = tmp_path / (f"log{f}.jsonl.gz" if f % 2 else f"log{f}.jsonl")
        name.write_bytes(gzip.compress(raw) if f % 2 else raw)
        blobs.append(raw)
        paths.append(str(name))
    expected = reference_scan(blobs)
    assert len(expected) >= 3
    assert_same(on.scan_usage_files(paths), expected)
    assert_same(on.scan_usage_file(paths[1]), reference_scan(blobs[1:2]))


def test_memory_stays_flat_on_a_large_gzip_log(tmp_path):
    # About 64 MB of lines that compress to well under a megabyte.
    line = (event("big", "tool_call", note="n" * 150) + "\n").encode()
    block = line * 4096
    path = tmp_path / "large.jsonl.gz"
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    with open(path, "wb") as out:
        for _ in range(64 * 1024 * 1024 // len(block)):
            out.write(compressor.compress(block))
        out.write(compressor.flush())
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    (s,) = on.scan_usage_file(str(path))
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert s.tool_calls == (64 * 1024 * 1024 // len(block)) * 4096
    assert grown_kib < 16 * 1024


def test_session_stats_is_a_read_only_record(tmp_path):
    (s,) = on.scan_usage_file(write_log(tmp_path / "log.jsonl", calls("a", 2)))
    assert type(s).__name__ == "SessionStats"
    assert isinstance(s.tool_calls, int) and isinstance(s.completion_score, float) and s.tokens == 0
    with pytest.raises(AttributeError):
        s.tool_calls = 5
    with pytest.raises(TypeError):
        on.SessionStats()


def test_argument_conversion():
    with pytest.raises(TypeError) as info:
        on.scan_usage_file(5)
    assert "while processing 'file_path'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        on.scan_usage_files("log.jsonl")
    assert "while processing 'file_paths'" in info.value.__notes__
    with pytest.raises(TypeError):
        on.scan_usage_files(["a", 5])
