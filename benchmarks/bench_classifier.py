"""classify_task on a 200-byte request (target: at most 2 microseconds per call), against the same
classification written in Python over the re module's alternation search."""
import re

import pytest

import ombrix_native as on

REQUEST = ("Please find where the retry logic is configured, fix the timeout handling in the HTTP client, "
           "do not delete the old tests, and then run the whole test suite once again to make sure nothing broke.")
assert 190 <= len(REQUEST.encode()) <= 210

LISTS = [
    [("execute", 1.0), ("apply", 1.0), ("run", 0.9), ("deploy", 1.0), ("build", 0.8), ("install", 0.9),
     ("start", 0.7), ("stop", 0.7), ("restart", 0.8), ("test", 0.8), ("commit", 0.9), ("push", 0.8),
     ("pull", 0.7), ("merge", 0.8)],
    [("analyze", 1.0), ("explore", 1.0), ("review", 0.9), ("understand", 0.9), ("explain", 0.9), ("describe", 0.8),
     ("investigate", 0.9), ("examine", 0.9), ("study", 0.8), ("assess", 0.8), ("evaluate", 0.8),
     ("summarize", 0.8), ("overview", 0.7), ("what is", 0.8), ("what does", 0.8), ("how does", 0.8),
     ("why does", 0.7)],
    [("create", 1.0), ("generate", 1.0), ("write", 0.9), ("implement", 1.0), ("add", 0.8), ("new", 0.7),
     ("scaffold", 0.9), ("initialize", 0.8), ("setup", 0.8), ("bootstrap", 0.9)],
    [("find", 1.0), ("search", 1.0), ("locate", 0.9), ("grep", 1.0), ("look for", 0.9), ("where is", 0.9),
     ("which file", 0.8), ("list", 0.7)],
    [("modify", 1.0), ("refactor", 1.0), ("fix", 1.0), ("update", 0.9), ("change", 0.8), ("edit", 0.9),
     ("rename", 0.9), ("move", 0.7), ("delete", 0.8), ("remove", 0.8), ("replace", 0.9), ("improve", 0.8),
     ("optimize", 0.9), ("clean up", 0.8), ("debug", 0.9)],
]
NEGATION = re.compile("|".join(map(re.escape, ["don't", "do not", "dont", "shouldn't", "should not", "wouldn't",
                                               "would not", "can't", "cannot", "not", "never", "without", "avoid",
                                               "skip", "ignore"])), re.I)
COMPILED = [(re.compile("|".join(re.escape(k) for k, _ in sorted(ks, key=lambda kw: -len(kw[0]))), re.I),
             {k: w for k, w in ks}) for ks in LISTS]


def py_classify(text, w=0.1, r=20):
    negations = [m.start() for m in NEGATION.finditer(text)]
    n = len(text)
    scores = []
    for pattern, weights in COMPILED:
        total = 0.0
        for m in pattern.finditer(text):
            s, h = m.start(), weights[m.group().lower()]
            if any(p < s and s - p <= r for p in negations):
                total -= 0.5 * h
            else:
                total += h * (1.0 + w * (1.0 - s / n)) if n else h
        scores.append(max(total, 0.0))
    best = max(range(5), key=lambda i: (scores[i], i))
    total = sum(scores)
    confidence = scores[best] / total if total > 0 else 0.0
    return best if confidence >= 0.3 else 5, confidence


def test_same_choice():
    assert int(on.classify_task(REQUEST).task_type) == py_classify(REQUEST)[0]


@pytest.mark.parametrize("side", [on.__name__, "python re"])
def test_classify_task_200_bytes(compare, side):
    fn = on.classify_task if side == on.__name__ else py_classify
    compare("classifier: classify_task, 200-byte request", side, fn, REQUEST, target="ours <= 2 us per call")
