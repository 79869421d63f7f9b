"""Context fitter: strategies against a slow reference, truncation around a marker, message scores."""
import random
import struct

import pytest

import ombrix_native as on
from test_dedup import NEAR_WHITE_SPACE, WHITE_SPACE
from ombrix_native import FitResult, MessageSlot

# (index, tokens, priority, role, recency); total 830, scores 0.4, 0.26, 0.38, 0.62, 0.52, 0.8.
CONVERSATION = [(0, 100, 100, "system", 0.0), (1, 50, 50, "user", 0.1), (2, 300, 50, "assistant", 0.3),
                (3, 200, 80, "user", 0.5), (4, 120, 10, "assistant", 0.8), (5, 60, 50, "user", 1.0)]


def slots(rows=CONVERSATION):
    return [MessageSlot(*row) for row in rows]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def reference_fit(rows, budget, strategy, preserve_system=True):
    """The strategies as documented, over (index, tokens, priority, role, recency) rows."""
    if not rows:
        return [], 0, 0, 0
    total = sum(r[1] for r in rows)
    if total <= budget:
        return [r[0] for r in rows], total, 0, 0

    def score(r):
        return r[2] / 100.0 * 0.4 + f32(r[4]) * 0.6

    def fit(cands, remaining):
        used, kept = 0, []
        for r in cands:
            if used + r[1] <= remaining:
                used += r[1]
                kept.append(r[0])
        return kept

    if strategy == "smart":
        must = {r[0] for r in rows if r[3] == "system"}
        users = [r for r in rows if r[3] == "user"]
        if users:
            must.add(users[0][0])
        must.add(rows[-1][0])
        if len(rows) >= 2:
            must.add(rows[-2][0])
        must_total = sum(r[1] for r in rows if r[0] in must)
        kept = list(must)
        if must_total < budget:
            cands = sorted((r for r in rows if r[0] not in must), key=score, reverse=True)
            kept += fit(cands, budget - must_total)
    else:
        if preserve_system:
            system = [r for r in rows if r[3] == "system"]
            kept = [r[0] for r in system]
            sys_total = sum(r[1] for r in system)
            remaining = max(budget - sys_total, 0)
            cands = [r for r in rows if r[3] != "system"]
        else:
            kept, remaining, cands = [], budget, list(rows)
        cands = cands[::-1] if strategy == "fifo" else sorted(cands, key=score, reverse=True)
        kept += fit(cands, remaining)
    kept.sort()
    first = {}
    for r in rows:
        first.setdefault(r[0], r[1])
    kept_total = sum(first[i] for i in kept)
    return kept, kept_total, len(rows) - len(kept), total - kept_total


def as_tuple(result):
    assert isinstance(result, FitResult)
    return result.kept_indices, result.total_tokens, result.dropped_count, result.freed_tokens


# ---- the documented conversation
@pytest.mark.parametrize("budget, strategy, preserve, expected", [
    (2000, "fifo", True, ([0, 1, 2, 3, 4, 5], 830, 0, 0)),
    (2000, "priority", True, ([0, 1, 2, 3, 4, 5], 830, 0, 0)),
    (2000, "smart", True, ([0, 1, 2, 3, 4, 5], 830, 0, 0)),
    (500, "fifo", True, ([0, 3, 4, 5], 480, 2, 350)),
    (500, "fifo", False, ([1, 3, 4, 5], 430, 2, 400)),
    (500, "priority", True, ([0, 3, 4, 5], 480, 2, 350)),
    (500, "priority", False, ([0, 3, 4, 5], 480, 2, 350)),
    (500, "smart", True, ([0, 1, 4, 5], 330, 2, 500)),
    (500, "smart", False, ([0, 1, 4, 5], 330, 2, 500)),
    (100, "smart", True, ([0, 1, 4, 5], 330, 2, 500)),  # must-keep beyond the budget
    (0, "fifo", True, ([0], 100, 5, 730)),  # system messages stay whatever their size
    (0, "priority", False, ([], 0, 6, 830)),
])
def test_fit_documented_conversation(budget, strategy, preserve, expected):
    assert as_tuple(on.fit_context(slots(), budget, strategy, preserve)) == expected
    assert reference_fit(CONVERSATION, budget, strategy, preserve) == expected


def test_fit_defaults_and_order():
    assert as_tuple(on.fit_context(slots(), 500)) == ([0, 1, 4, 5], 330, 2, 500)  # smart
    # Everything fits: input order, not sorted. Fitting needed: sorted.
    rows = [(3, 1, 0, "user", 0.0), (1, 1, 0, "user", 0.0), (2, 1, 0, "user", 0.0)]
    assert on.fit_context(slots(rows), 10).kept_indices == [3, 1, 2]
    assert on.fit_context(slots(rows), 2, "fifo").kept_indices == [1, 2]
    assert as_tuple(on.fit_context([MessageSlot(7, 10, 0, "user", 0.0)], 5, "smart")) == ([7], 10, 0, 0)
    assert as_tuple(on.fit_context([], 0, "fifo")) == ([], 0, 0, 0)


@pytest.mark.parametrize("strategy", ["fifo", "priority", "smart"])
def test_fit_matches_reference_on_random_conversations(strategy):
    rng = random.Random(strategy)
    for _ in range(300):
        n = rng.randint(1, 25)
        rows = [(i, rng.choice([0, 1, 5, 40, 300]), rng.randint(0, 255),
                 rng.choice(["system", "user", "assistant", "tool", "System"]), rng.choice([0.0, 0.25, rng.random()]))
                for i in range(n)]
        rng.shuffle(rows)
        budget = rng.randint(0, sum(r[1] for r in rows) + 5)
        preserve = rng.random() < 0.5
        got = as_tuple(on.fit_context(slots(rows), budget, strategy, preserve))
        assert got == reference_fit(rows, budget, strategy, preserve), (rows, budget, preserve)


# Token counts near 2**64: the sums on the way may pass 64 bits, every answer whose fields fit comes out.
MAX = 2**64 - 1


@pytest.mark.parametrize("rows, budget, strategy, expected", [
    ([(0, MAX, 0, "user", 0.0), (1, 5, 0, "user", 0.0)], 10, "fifo", ([1], 5, 1, MAX)),
    ([(0, 2**63, 0, "user", 0.0), (1, 2**63, 0, "user", 0.0)], MAX, "fifo", ([1], 2**63, 1, 2**63)),
    ([(0, 2**63, 0, "user", 0.0), (1, 2**63, 0, "user", 0.0)], MAX, "priority", ([0], 2**63, 1, 2**63)),
    ([(0, 1, 0, "user", 0.0), (1, MAX, 0, "assistant", 0.0), (2, 1, 0, "assistant", 0.0),
      (3, 1, 0, "assistant", 0.0)], 10, "smart", ([0, 2, 3], 3, 1, MAX)),
    ([(0, MAX, 0, "system", 0.0), (1, MAX, 0, "system", 0.0), (2, 4, 0, "user", 0.0)], 5, "fifo",
     OverflowError),  # system messages stay: 2**65 - 2 kept tokens
    ([(i, MAX, 0, "user", 0.0) for i in range(3)], 0, "fifo", OverflowError),  # 3 * (2**64 - 1) freed
    ([(0, 2**63, 0, "user", 0.0), (1, 2**63, 0, "user", 0.0)], 5, "smart", OverflowError),  # must-keep
])
def test_fit_sums_beyond_64_bits(rows, budget, strategy, expected):
    preserve = True
    if expected is OverflowError:
        with pytest.raises(OverflowError, match="18446744073709551615 tokens"):
            on.fit_context(slots(rows), budget, strategy, preserve)
        assert max(reference_fit(rows, budget, strategy, preserve)[1::2]) > MAX
    else:
        assert as_tuple(on.fit_context(slots(rows), budget, strategy, preserve)) == expected
        assert reference_fit(rows, budget, strategy, preserve) == expected


@pytest.mark.parametrize("strategy", ["fifo", "priority", "smart"])
def test_fit_matches_reference_with_huge_counts(strategy):
    rng = random.Random("huge " + strategy)
    for _ in range(300):
        rows = [(i, rng.choice([0, 1, 2**62, 2**63, MAX - 1, MAX]), rng.randint(0, 255),
                 rng.choice(["system", "user", "assistant"]), rng.random()) for i in rng.sample(range(10), rng.randint(1, 8))]
        budget = rng.choice([0, 10, 2**63, MAX])
        preserve = rng.random() < 0.5
        kept, total, dropped, freed = reference_fit(rows, budget, strategy, preserve)
        if total > MAX or freed > MAX:
            with pytest.raises(OverflowError):
                on.fit_context(slots(rows), budget, strategy, preserve)
        else:
            got = as_tuple(on.fit_context(slots(rows), budget, strategy, preserve))
            assert got == (kept, total, dropped, freed), (rows, budget, preserve)


@pytest.mark.parametrize("name", ["FIFO", "", "Smart", "lifo"])
def test_fit_unknown_strategy(name):
    with pytest.raises(ValueError) as err:
        on.fit_context([], 10, name)
    assert str(err.value) == f"unknown fit strategy '{name}' (expected 'fifo', 'priority', or 'smart')"


def test_fit_argument_errors():
    with pytest.raises(TypeError) as err:
        on.fit_context(slots(), 100, "fifo", 1)  # an int is not a bool
    assert "while processing 'preserve_system'" in err.value.__notes__
    with pytest.raises(TypeError) as err:
        on.fit_context([CONVERSATION[0]], 100)
    assert "while processing 'messages'" in err.value.__notes__
    with pytest.raises(TypeError):
        on.fit_context("abc", 100)
    with pytest.raises(TypeError):
        on.fit_context(slots(), 100, None)
    with pytest.raises(OverflowError):
        on.fit_context(slots(), -1)


# ---- records
def test_message_slot_fields_and_conversion():
    s = MessageSlot(3, 10, 255, "user", 0.1)
    assert (s.index, s.token_count, s.priority, s.role) == (3, 10, 255, "user")
    assert s.recency == 0.10000000149011612  # stored as a 32-bit float
    assert MessageSlot(0, 0, 0, "x", 1).recency == 1.0  # an int is accepted for the float
    with pytest.raises(AttributeError):
        s.index = 4
    for bad, message in ((256, "number too large to fit in target type"), (-1, "number too small to fit in target type")):
        with pytest.raises(OverflowError) as err:
            MessageSlot(0, 10, bad, "user", 0.5)
        assert str(err.value) == message and "while processing 'priority'" in err.value.__notes__
    with pytest.raises(TypeError):
        FitResult()


# ---- truncation
TWENTY = "\n".join(" ".join(f"w{line}_{k}" for k in range(5)) for line in range(1, 21))


def lines_of(text, picks):
    rows = text.split("\n")
    return "\n".join(rows[i - 1] for i in picks)


@pytest.mark.parametrize("content, max_tokens, preserve, expected", [
    ("one two three four five six seven eight nine ten", 5, 5, "one two three\n[...truncated...]"),
    ("hello", 0, 5, "\n[...truncated...]"),
    ("a b c", 3, 5, "a b c"),
    ("", 0, 5, ""),
    (" \n\t ", 0, 5, " \n\t "),
    ("a  b\tc\nd", 2, 5, "a\n[...truncated...]"),  # whitespace and lines are lost on this path
    # words end at every White_Space character, of one, two or three bytes; zero-width ones join
    ("one\u2003two\u3000\x85three\xa0four\u1680five\u2028six\u205fseven eight nine ten", 5, 5,
     "one two three\n[...truncated...]"),
    ("a\u200bb\u180ec d e f g h i j k", 5, 5, "a\u200bb\u180ec d e\n[...truncated...]"),
    (TWENTY, 60, 5, lines_of(TWENTY, range(1, 5)) + "\n[...truncated 12 lines...]\n" + lines_of(TWENTY, range(17, 21))),
    (TWENTY, 10, 5, lines_of(TWENTY, [1]) + "\n[...truncated 18 lines...]\n" + lines_of(TWENTY, [20])),
    (TWENTY, 10, 0, "\n[...truncated 20 lines...]\n"),
    (TWENTY, 200, 5, TWENTY),
    ("a\nb\nc\n", 0, 1, "a\n[...truncated 2 lines...]\n"),  # the final line feed makes an empty last line
])
def test_truncate_message(content, max_tokens, preserve, expected):
    assert on.truncate_message(content, max_tokens, preserve) == expected


@pytest.mark.parametrize("c", NEAR_WHITE_SPACE, ids=lambda c: f"U+{ord(c):04X}")
def test_truncate_message_words_end_at_white_space_only(c):
    content = f"a{c}b c d e f g h i j k"
    if c in WHITE_SPACE:
        expected = "a b c\n[...truncated...]"
    else:
        expected = f"a{c}b c d\n[...truncated...]"
    assert on.truncate_message(content, 5, 5) == expected


def test_truncate_message_default_and_many_lines():
    assert on.truncate_message(TWENTY, 60) == on.truncate_message(TWENTY, 60, 5)
    # A large preserve_lines on a long text steps down one line at a time; it must stay fast and exact.
    text = "\n".join(f"line {i} has words" for i in range(40_000))
    rows = text.split("\n")
    # 9 lines each side: (72 + 3 marker words) * 13 / 10 = 97 <= 100; 10 lines would give 107.
    expected = "\n".join(rows[:9]) + "\n[...truncated 39982 lines...]\n" + "\n".join(rows[-9:])
    assert on.truncate_message(text, 100, 19_999) == expected


# ---- scores
@pytest.mark.parametrize("priorities, timestamps, expected", [
    ([50, 100], [10.0, 10.0], [(1, 1.0), (0, 0.800000011920929)]),
    ([0, 0, 0], [1.0, 2.0], [(1, 0.6000000238418579), (0, 0.0)]),
    (b"\x32\x64", [10.0, 10.0], [(1, 1.0), (0, 0.800000011920929)]),  # bytes are priorities
    (bytearray(b"\x00"), [5.0], [(0, 0.6000000238418579)]),
    ([], [1.0], []),
    ([10, 10], [3.0, 3.0], [(0, f32(f32(0.6) + f32(f32(0.1) * f32(0.4)))), (1, f32(f32(0.6) + f32(f32(0.1) * f32(0.4))))]),
])
def test_batch_score_messages(priorities, timestamps, expected):
    assert on.batch_score_messages(priorities, timestamps) == expected


def test_batch_score_messages_reference():
    rng = random.Random(3)
    pr = [rng.randint(0, 255) for _ in range(200)]
    ts = [rng.uniform(0, 1e6) for _ in range(200)]
    newest = max(ts)
    max_age = max(max(newest - t for t in ts), 1e-9)
    scores = [f32(f32(f32(1 - f32(f32(newest - t) / f32(max_age))) * f32(0.6)) + f32(f32(p / f32(100.0)) * f32(0.4)))
              for p, t in zip(pr, ts)]
    expected = sorted(enumerate(scores), key=lambda kv: -kv[1])
    assert on.batch_score_messages(pr, ts) == expected
    with pytest.raises(OverflowError):
        on.batch_score_messages([256], [1.0])
    with pytest.raises(TypeError):
        on.batch_score_messages("ab", [1.0])
