import random
import struct

import pytest

import ombrix_native as on

# ---- a plain reference of the classification -------------------------------------------------------------


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


LISTS = {
    "action": [("execute", 1.0), ("apply", 1.0), ("run", 0.9), ("deploy", 1.0), ("build", 0.8), ("install", 0.9),
               ("start", 0.7), ("stop", 0.7), ("restart", 0.8), ("test", 0.8), ("commit", 0.9), ("push", 0.8),
               ("pull", 0.7), ("merge", 0.8)],
    "analysis": [("analyze", 1.0), ("explore", 1.0), ("review", 0.9), ("understand", 0.9), ("explain", 0.9),
                 ("describe", 0.8), ("investigate", 0.9), ("examine", 0.9), ("study", 0.8), ("assess", 0.8),
                 ("evaluate", 0.8), ("summarize", 0.8), ("overview", 0.7), ("what is", 0.8), ("what does", 0.8),
                 ("how does", 0.8), ("why does", 0.7)],
    "generation": [("create", 1.0), ("generate", 1.0), ("write", 0.9), ("implement", 1.0), ("add", 0.8),
                   ("new", 0.7), ("scaffold", 0.9), ("initialize", 0.8), ("setup", 0.8), ("bootstrap", 0.9)],
    "search": [("find", 1.0), ("search", 1.0), ("locate", 0.9), ("grep", 1.0), ("look for", 0.9),
               ("where is", 0.9), ("which file", 0.8), ("list", 0.7)],
    "edit": [("modify", 1.0), ("refactor", 1.0), ("fix", 1.0), ("update", 0.9), ("change", 0.8), ("edit", 0.9),
             ("rename", 0.9), ("move", 0.7), ("delete", 0.8), ("remove", 0.8), ("replace", 0.9), ("improve", 0.8),
             ("optimize", 0.9), ("clean up", 0.8), ("debug", 0.9)],
}
NEGATIONS = ["don't", "do not", "dont", "shouldn't", "should not", "wouldn't", "would not", "can't", "cannot",
             "not", "never", "without", "avoid", "skip", "ignore"]
NAMES = ["Action", "Analysis", "Generation", "Search", "Edit", "Default"]


def standard_matches(data, patterns):
    """Earliest-ending, non-overlapping, ASCII case-insensitive matches over bytes: (index, start, end)."""
    data = data.lower()
    keys = [p.encode() for p in patterns]
    out, pos = [], 0
    while True:
        found = None
        for e in range(pos + 1, len(data) + 1):
            hits = [(len(k), -i) for i, k in enumerate(keys) if e - len(k) >= pos and data[e - len(k):e] == k]
            if hits:
                n, i = max(hits)
                found = (-i, e - n, e)
                break
        if found is None:
            return out
        out.append(found)
        pos = found[2]


def reference_classify(text, w=0.1, r=20):
    data = text.encode()
    negations = [s for _, s, _ in standard_matches(data, NEGATIONS)]
    scores, matched, negated = [], 0, 0
    for keywords in LISTS.values():
        total = 0.0
        for i, s, _ in standard_matches(data, [k for k, _ in keywords]):
            h = f32(keywords[i][1])
            if any(p < s and s - p <= r for p in negations):
                total += h * -0.5
                negated += 1
            else:
                matched += 1
                total += h * (1.0 if not data else 1.0 + w * (1.0 - s / len(data)))
        scores.append(max(total, 0.0))
    best = 0
    for i in range(1, 5):
        if scores[i] >= scores[best]:
            best = i
    total = scores[0] + scores[1] + scores[2] + scores[3] + scores[4]
    confidence = scores[best] / total if total > 0 else 0.0
    return (NAMES[5] if confidence < 0.3 else NAMES[best]), confidence, matched, negated


WORDS = [k for ks in LISTS.values() for k, _ in ks] + NEGATIONS + ["the", "file", "RUN", "Fix", "and", "é", "x" * 12]


# Short texts, and longer ones where several negations precede a keyword.
@pytest.mark.parametrize("seed, words, rounds", [(0, 10, 300), (1, 10, 300), (2, 10, 300), (3, 80, 40)])
def test_classification_agrees_with_reference(seed, words, rounds):
    rng = random.Random(seed)
    for _ in range(rounds):
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, words)))
        w, r = rng.choice([(0.1, 20), (0.5, 5), (-1.0, 0), (0.0, 100)])
        got = on.TaskClassifier(w, r).classify(text)
        name, confidence, matched, negated = reference_classify(text, w, r)
        assert (repr(got.task_type), got.confidence, got.matched_count, got.negated_count) == \
            (f"TaskType.{name}", confidence, matched, negated), text
        assert repr(got) == (f"ClassificationResult(type={name}, confidence={confidence:.2f}, "
                             f"matches={matched}, negated={negated})")


def reference_find_all(text):
    data = text.encode()
    hits = [(s, e, data[s:e].decode(), category) for category, keywords in LISTS.items()
            for _, s, e in standard_matches(data, [k for k, _ in keywords])]
    return sorted(hits, key=lambda hit: hit[0])  # stable: equal starts keep the list order


# Words glued together as well as spaced, so that matches of different lists start at the same byte
# ("restart" and "start") or overlap.
@pytest.mark.parametrize("seed, separator", [(4, " "), (5, ""), (6, "-")])
def test_find_all_keywords_agrees_with_reference(seed, separator):
    rng = random.Random(seed)
    for _ in range(200):
        text = separator.join(rng.choice(WORDS) for _ in range(rng.randint(0, 30)))
        assert on.find_all_keywords(text) == reference_find_all(text), text


# ---- the documented examples ---------------------------------------------------------------------------------

def test_find_and_fix():
    r = on.classify_task("find and fix the typo")
    assert r.task_type is on.TaskType.Search
    assert r.confidence == pytest.approx(1.1 / (1.1 + 1.0 * (1 + 0.1 * (1 - 9 / 21))))
    assert (r.matched_count, r.negated_count, r.recommended_tool_budget) == (2, 0, 10)
    assert (r.is_action_task, r.is_analysis_task, r.is_generation_task, r.needs_execution) == (False, True, False, False)


def test_negated_delete():
    r = on.classify_task("do not delete the file")
    assert (r.task_type, r.confidence, r.matched_count, r.negated_count) == (on.TaskType.Default, 0.0, 0, 1)
    assert r.recommended_tool_budget == 20


@pytest.mark.parametrize(
    "text, expected",
    [
        ("RUN THE TESTS", ("Action", 2, 0)),                  # upper case matches
        ("address book", ("Generation", 1, 0)),               # substrings count
        ("delete it, do not wait", ("Edit", 1, 0)),           # a negation after the keyword does not negate it
        ("never" + " " * 16 + "fix", ("Edit", 1, 0)),         # 21 bytes before: outside the radius
        ("never" + " " * 15 + "fix", ("Default", 0, 1)),      # exactly 20 bytes before: negated
        ("", ("Default", 0, 0)),
    ],
)
def test_edge_cases(text, expected):
    r = on.classify_task(text)
    assert (repr(r.task_type)[len("TaskType."):], r.matched_count, r.negated_count) == expected


@pytest.mark.parametrize("unit, count, expected", [
    ("not add ", 200_000, ("Default", 0, 200_000)),  # every keyword follows a negation
    # The first "fix" is exactly 20 bytes after "never", the second 43 bytes after it.
    ("never" + " " * 15 + "fix" + " " * 20 + "fix ", 50_000, ("Edit", 50_000, 50_000)),
])
def test_negations_over_long_texts(unit, count, expected):
    # Texts a megabyte long with a negation before every keyword: each keyword looks only at the
    # negations within its radius.
    r = on.classify_task(unit * count)
    assert (repr(r.task_type)[len("TaskType."):], r.matched_count, r.negated_count) == expected


def test_ties_go_to_the_later_type():
    # "test" (Action 0.8) and "change" (Edit 0.8) at the same distance from the end tie exactly without a
    # position bonus.
    r = on.TaskClassifier(position_weight=0.0).classify("test change")
    assert r.task_type is on.TaskType.Edit and r.confidence == 0.5


def test_confidence_threshold():
    # Three types scored exactly 1.0, 1.0, 1.0 plus an Action "pull" (0.7f): Edit gets 1/3.7 < 0.3.
    r = on.TaskClassifier(position_weight=0.0).classify("find fix create pull")
    assert r.task_type is on.TaskType.Default
    assert r.confidence == pytest.approx(1.0 / (3.0 + f32(0.7)))
    assert r.matched_count == 4


def test_legacy_dict():
    d = on.classify_task("create a new module").to_legacy_dict()
    assert list(d) == ["is_action_task", "is_analysis_task", "needs_execution", "coarse_task_type", "confidence",
                       "source", "task_type"]
    assert (d["coarse_task_type"], d["task_type"], d["source"], d["is_action_task"], d["needs_execution"]) == \
        ("action", "generation", "native", True, False)
    assert on.classify_task("").to_legacy_dict()["coarse_task_type"] == "default"


def test_weights_are_widened_from_32_bit_floats():
    r = on.TaskClassifier(position_weight=0.0).classify("run fix")
    assert r.confidence == 1.0 / (1.0 + 0.89999997615814208984375)


def test_repr_rounds_to_two_decimals():
    r = on.TaskClassifier(position_weight=0.0).classify("test change")
    assert repr(r) == "ClassificationResult(type=Edit, confidence=0.50, matches=2, negated=0)"


# ---- TaskType --------------------------------------------------------------------------------------------

def test_task_type_members():
    members = [on.TaskType.Action, on.TaskType.Analysis, on.TaskType.Generation, on.TaskType.Search,
               on.TaskType.Edit, on.TaskType.Default]
    assert [int(m) for m in members] == list(range(6))
    assert [repr(m) for m in members] == [f"TaskType.{n}" for n in NAMES]
    assert str(on.TaskType.Edit) == "TaskType.Edit"
    assert on.TaskType.Edit == 4 and on.TaskType.Edit != 3 and on.TaskType.Edit == on.TaskType.Edit
    assert on.TaskType.Edit != on.TaskType.Search and on.TaskType.Edit != "Edit"
    assert on.classify_task("fix it").task_type is on.TaskType.Edit
    with pytest.raises(TypeError):
        on.TaskType.Edit < on.TaskType.Default
    with pytest.raises(TypeError):
        hash(on.TaskType.Edit)
    with pytest.raises(TypeError):
        on.TaskType()
    with pytest.raises(TypeError):
        on.ClassificationResult()
    assert on.TaskType.__doc__ == "Task type enumeration"


# ---- keyword functions ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "fn, text, expected",
    [
        (on.has_action_keywords, "please DEPLOY", True),
        (on.has_action_keywords, "nothing here", False),
        (on.has_analysis_keywords, "What does it do", True),
        (on.has_generation_keywords, "scaffolding", True),
        (on.has_generation_keywords, "fix it", False),
        (on.has_negation, "nothing", True),          # "not" inside "nothing"
        (on.has_negation, "yes", False),
    ],
)
def test_has_keyword_functions(fn, text, expected):
    assert fn(text) is expected


def test_find_all_keywords():
    assert on.find_all_keywords("é Find and FIX, then test") == [
        (3, 7, "Find", "search"), (12, 15, "FIX", "edit"), (22, 26, "test", "action"),
    ]
    # The same start in two lists keeps the list order; negations are not applied.
    assert on.find_all_keywords("do not run") == [(7, 10, "run", "action")]
    assert on.find_all_keywords("list") == [(0, 4, "list", "search")]
    assert on.find_all_keywords("restart") == [(0, 7, "restart", "action")]


@pytest.mark.parametrize(
    "call, exc, param",
    [
        (lambda: on.classify_task(1), TypeError, "text"),
        (lambda: on.TaskClassifier("x"), TypeError, "position_weight"),
        (lambda: on.TaskClassifier(0.1, -1), OverflowError, "negation_radius"),
        (lambda: on.TaskClassifier(0.1, 2.5), TypeError, "negation_radius"),
        (lambda: on.TaskClassifier().classify(None), TypeError, "text"),
    ],
)
def test_argument_errors(call, exc, param):
    with pytest.raises(exc) as info:
        call()
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])
