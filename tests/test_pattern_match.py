import itertools
import random
import string

import pytest

import ombrix_native as on


# ---- a plain reference of both match kinds ---------------------------------------------------------------

def reference_matches(text, patterns, case_insensitive, leftmost):
    """Non-overlapping matches as (pattern index, start, end) in UTF-8 byte offsets."""
    data = text.encode()
    if case_insensitive:
        data = data.lower()  # bytes.lower() folds only the ASCII letters
    lowest = {}
    for i, p in enumerate(patterns):
        key = p.encode().lower() if case_insensitive else p.encode()
        lowest.setdefault(key, i)
    lengths = sorted({len(k) for k in lowest}, reverse=True)

    def find(pos):
        if leftmost:
            for s in range(pos, len(data) + 1):
                for n in lengths:
                    i = lowest.get(data[s:s + n]) if s + n <= len(data) else None
                    if i is not None:
                        return i, s, s + n
        else:
            for e in range(pos, len(data) + 1):
                for n in lengths:
                    i = lowest.get(data[e - n:e]) if e - n >= pos else None
                    if i is not None:
                        return i, e - n, e
        return None

    out, pos, last_end = [], 0, None
    while pos <= len(data):
        m = find(pos)
        if m is None:
            break
        if m[1] == m[2] == last_end:
            # The same empty match again: go on at the next character (never inside one).
            pos += 1
            while pos < len(data) and data[pos] & 0xC0 == 0x80:
                pos += 1
            if pos > len(data):
                break
            m = find(pos)
            if m is None:
                break
        out.append(m)
        pos = last_end = m[2]
    return out


def distinct(indices):
    seen = []
    for i in indices:
        if i not in seen:
            seen.append(i)
    return seen


PIECES = ["a", "b", "A", "B", "ab", "é", "É", "\u00e9a", "日", " "]


def random_case(rng, pieces, n_patterns, max_len, text_len):
    patterns = ["".join(rng.choice(pieces) for _ in range(rng.randint(0, max_len))) for _ in range(n_patterns)]
    if patterns and rng.random() < 0.3:
        patterns.append(rng.choice(patterns).swapcase())  # fold-equal duplicate
    text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, text_len)))
    return text, patterns


@pytest.mark.parametrize("seed", range(4))
def test_both_kinds_agree_with_reference_on_random_sets(seed):
    rng = random.Random(seed)
    for _ in range(400):
        text, patterns = random_case(rng, PIECES, rng.randint(0, 6), 4, 24)
        ci = rng.random() < 0.5
        longest = reference_matches(text, patterns, ci, leftmost=True)
        standard = reference_matches(text, patterns, ci, leftmost=False)
        got = [(m.pattern_idx, m.start, m.end) for m in on.find_all_patterns(text, patterns, ci)]
        assert got == longest, (text, patterns, ci)
        matcher = on.PatternMatcher(patterns, ci)
        found = matcher.find_all(text)
        assert [(m.pattern_idx, m.start, m.end) for m in found] == longest
        data = text.encode()
        assert [m.matched_text for m in found] == [data[s:e].decode() for _, s, e in longest]
        assert matcher.count_matches(text) == len(longest)
        assert matcher.matched_patterns(text) == distinct(i for i, _, _ in longest)
        assert on.count_pattern_matches(text, patterns, ci) == len(standard)
        assert on.get_matched_pattern_indices(text, patterns, ci) == distinct(i for i, _, _ in standard)
        assert matcher.contains_any(text) == on.contains_any_pattern(text, patterns, ci) == bool(standard)


@pytest.mark.parametrize("ci", [False, True])
def test_large_sets_with_a_wide_alphabet_agree_with_reference(ci):
    # Thousands of patterns over more than a hundred distinct bytes: the automaton's sparse form.
    rng = random.Random(7)
    pieces = [chr(c) for c in range(0x21, 0x7F)] + ["é", "ß", "Ω", "日本"]
    patterns = ["".join(rng.choice(pieces) for _ in range(rng.randint(1, 5))) for _ in range(6000)]
    text = "".join(rng.choice(pieces) for _ in range(20000))
    text += " " + " ".join(rng.sample(patterns, 300))
    got = [(m.pattern_idx, m.start, m.end) for m in on.PatternMatcher(patterns, ci).find_all(text)]
    assert got == reference_matches(text, patterns, ci, leftmost=True)
    assert on.count_pattern_matches(text, patterns, ci) == len(reference_matches(text, patterns, ci, leftmost=False))


@pytest.mark.parametrize("ci", [False, True])
def test_far_look_ahead_sets_agree_with_reference(ci):
    # Every "a" must be checked against the long pattern before it can be reported: the iterator moves to
    # its table of longest matches partway through, and the results must not change.
    rng = random.Random(11)
    patterns = ["a", "A" * 60 + "b", "aé", ""]
    text = "".join(rng.choice("aA") if rng.random() > 0.007 else rng.choice("bé") for _ in range(6000))
    got = [(m.pattern_idx, m.start, m.end) for m in on.PatternMatcher(patterns, ci).find_all(text)]
    assert got == reference_matches(text, patterns, ci, leftmost=True)


# ---- large sets against pyahocorasick ---------------------------------------------------------------------
# pyahocorasick reports every occurrence; both of our match kinds are a greedy choice among them, so its
# occurrences give a fast reference for sets far larger than the plain one above can check.

ASCII_FOLD = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)


def peer_matches(text, patterns, case_insensitive, leftmost):
    """Non-overlapping matches as (pattern index, start, end) in UTF-8 byte offsets, from pyahocorasick's
    occurrences of the non-empty patterns."""
    ahocorasick = pytest.importorskip("ahocorasick")
    fold = (lambda s: s.translate(ASCII_FOLD)) if case_insensitive else (lambda s: s)
    lowest = {}
    for i, p in enumerate(patterns):
        if p:
            lowest.setdefault(fold(p), i)
    if not lowest:
        return []
    automaton = ahocorasick.Automaton()
    for key, i in lowest.items():
        automaton.add_word(key, (i, len(key.encode())))
    automaton.make_automaton()
    folded = fold(text)
    byte_end = list(itertools.accumulate((len(c.encode()) for c in folded), initial=0))
    found = [(i, byte_end[end + 1] - n, byte_end[end + 1]) for end, (i, n) in automaton.iter(folded)]
    # Leftmost-longest: earliest start, then longest, then lowest index. Standard: earliest end, then longest.
    found.sort(key=(lambda m: (m[1], -m[2], m[0])) if leftmost else (lambda m: (m[2], m[1], m[0])))
    out, pos = [], 0
    for m in found:
        if m[1] >= pos:
            out.append(m)
            pos = m[2]
    return out


def random_words(rng, alphabet, count, lengths):
    return ["".join(rng.choices(alphabet, k=rng.choice(lengths))) for _ in range(count)]


def large_set(shape, rng):
    """(text, patterns) of a shape, plus 30,000 words of digits: together they take the automaton well past the
    size where it keeps a full transition table, into its large-set layout."""
    if shape == "many short words, small alphabet":
        patterns = random_words(rng, "abcAB", 4000, range(1, 9))
        text = "".join(rng.choices("abcAB ", k=60_000))
    elif shape == "wide alphabet with multi-byte characters":
        alphabet = [chr(c) for c in range(1, 0x80)] + list("éÉßΩ日本語\U0001F600")
        patterns = random_words(rng, alphabet, 20_000, range(1, 6))
        text = "".join(rng.choices(alphabet, k=40_000)) + "".join(rng.sample(patterns, 500))
    elif shape == "deep states sharing long prefixes":
        stem = "".join(rng.choices("xyXY", k=400))
        patterns = [stem[:rng.randrange(400)] + "".join(rng.choices("xyz", k=rng.randint(1, 6)))
                    for _ in range(3000)]
        text = "".join(stem[:rng.randrange(400)] + rng.choice("xyz") for _ in range(300))
    else:  # suffixes of one another, lower indices for the shorter ones
        patterns = ["a" * n for n in range(1, 60)] + ["b" + "a" * n for n in range(0, 200, 7)]
        text = "".join(rng.choice(["a" * rng.randint(1, 250), "b", "A"]) for _ in range(150))
    filler = random_words(rng, string.digits, 30_000, [6])
    return text + " ".join(rng.sample(filler, 100)), patterns + filler


LARGE_SHAPES = ["many short words, small alphabet", "wide alphabet with multi-byte characters",
                "deep states sharing long prefixes", "chains of suffixes"]


@pytest.mark.parametrize("ci", [False, True])
@pytest.mark.parametrize("shape", LARGE_SHAPES)
def test_large_sets_agree_with_pyahocorasick(shape, ci):
    text, patterns = large_set(shape, random.Random(shape))
    longest = peer_matches(text, patterns, ci, leftmost=True)
    standard = peer_matches(text, patterns, ci, leftmost=False)
    assert longest and standard
    matcher = on.PatternMatcher(patterns, ci)
    assert spans(matcher.find_all(text)) == longest
    assert spans(on.find_all_patterns(text, patterns, ci)) == longest
    assert on.count_pattern_matches(text, patterns, ci) == len(standard)
    assert on.get_matched_pattern_indices(text, patterns, ci) == distinct(i for i, _, _ in standard)
    assert matcher.contains_any(text) and on.contains_any_pattern(text, patterns, ci)
    assert not matcher.contains_any("\x00" * 1000)


@pytest.mark.parametrize("seed", range(3))
def test_large_sets_with_empty_patterns_agree_with_reference(seed):
    # The plain reference also covers empty patterns and the positions of their empty matches.
    rng = random.Random(seed)
    patterns = random_words(rng, ["a", "b", "é", "日"], 2500, range(0, 12))
    text = "".join(rng.choices(["a", "b", "é", "日", "A"], k=3000))
    for ci in (False, True):
        got = spans(on.PatternMatcher(patterns, ci).find_all(text))
        assert got == reference_matches(text, patterns, ci, leftmost=True)
        assert on.count_pattern_matches(text, patterns, ci) == len(reference_matches(text, patterns, ci, leftmost=False))


def test_hostile_sets_build_in_linear_time():
    # Each of these took from several seconds to minutes while rows were placed by a first-fit search.
    rng = random.Random(5)
    one_long = "".join(rng.choices(string.ascii_lowercase, k=1_000_000))
    assert on.PatternMatcher([one_long], False).find_all("x" + one_long[:20] + one_long)[0].start == 21
    words = ["".join(rng.choices(string.ascii_lowercase, k=8)) for _ in range(100_000)]
    assert on.PatternMatcher(words, False).count_matches(" ".join(words[::1000])) == 100
    # Characters whose UTF-8 forms hold every byte that UTF-8 text can hold.
    chars = ([chr(c) for c in range(0x100)] + [chr(lead << 6) for lead in range(2, 32)] + [chr(0x800)]
             + [chr(lead << 12) for lead in range(1, 16)] + [chr(c << 16) for c in (1, 4, 8, 12, 16)])
    assert {b for c in chars for b in c.encode()} == set(range(0xF5)) - {0xC0, 0xC1}
    every_byte = random_words(rng, chars, 50_000, range(1, 5))
    text = "".join(every_byte[:50])
    assert on.PatternMatcher(every_byte, True).count_matches(text) == len(peer_matches(text, every_byte, True, True))
    # Long distinct patterns: every level is wide, and failures lead all over the shallower levels.
    long_words = random_words(rng, "abc", 5_000, [300])
    text = "".join(long_words[i][150:] + long_words[i + 1] for i in range(0, 60, 2))
    assert spans(on.PatternMatcher(long_words, False).find_all(text)) == peer_matches(text, long_words, False, True)
    chain = ["a" * n for n in range(1, 2001)]  # 2 MB of patterns, each a suffix of the next
    assert spans(on.PatternMatcher(chain, False).find_all("a" * 4500)) == [(1999, 0, 2000), (1999, 2000, 4000),
                                                                          (499, 4000, 4500)]


def test_far_look_ahead_stays_linear():
    # Quadratic re-reading would take minutes here.
    m = on.PatternMatcher(["a", "a" * 20_000 + "b"], case_insensitive=False)
    assert m.count_matches("a" * 3_000_000) == 3_000_000


# ---- semantics on the documented examples ----------------------------------------------------------------

def spans(matches):
    return [(m.pattern_idx, m.start, m.end) for m in matches]


def test_match_kinds_on_he_hello():
    assert spans(on.find_all_patterns("hello world", ["he", "hello"])) == [(1, 0, 5)]
    assert on.get_matched_pattern_indices("shall", ["all", "shall"]) == [1]  # ending together: the longest
    assert on.count_pattern_matches("hello", ["he", "hello"]) == 1
    assert on.get_matched_pattern_indices("hello", ["he", "hello"]) == [0]
    assert [m.pattern_idx for m in on.find_all_patterns("hello", ["he", "hello"])] == [1]


@pytest.mark.parametrize(
    "text, patterns, ci, expected",
    [
        ("aaa", ["aa"], True, [(0, 0, 2)]),                 # non-overlapping: one match, not two
        ("say HELLO", ["hello"], True, [(0, 4, 9)]),
        ("say HELLO", ["hello"], False, []),
        ("É é", ["é"], True, [(0, 3, 5)]),                  # only ASCII letters fold
        ("hé wo", ["wo"], True, [(0, 4, 6)]),               # byte offsets, not character indices
        ("abc", ["b", "B"], True, [(0, 1, 2)]),             # fold-equal patterns: the lowest index wins
        ("xabcd", ["bc", "abcd"], False, [(1, 1, 5)]),      # a later-ending match that starts earlier wins
        ("a+b*c", ["+b*", "."], False, [(0, 1, 4)]),        # patterns are literal
        ("shall", ["all", "shall"], False, [(1, 0, 5)]),     # a state's own pattern outranks its suffix's
    ],
)
def test_find_all_cases(text, patterns, ci, expected):
    assert spans(on.PatternMatcher(patterns, ci).find_all(text)) == expected
    assert spans(on.find_all_patterns(text, patterns, ci)) == expected


def test_matched_text_keeps_the_letter_case_of_the_text():
    (m,) = on.PatternMatcher(["hello"]).find_all("HELLO")
    assert (m.matched_text, m.pattern_idx, m.start, m.end) == ("HELLO", 0, 0, 5)
    assert on.PatternMatcher(["hello"]).matched_pattern_strings("HeLLo") == ["hello"]


def test_empty_patterns_terminate_and_match_between_characters():
    # Empty matches at each character boundary, none inside "é", each reported once.
    assert spans(on.find_all_patterns("aé", [""])) == [(0, 0, 0), (0, 1, 1), (0, 3, 3)]
    assert spans(on.find_all_patterns("ab", ["", "b"])) == [(0, 0, 0), (1, 1, 2)]
    assert on.count_pattern_matches("ab", ["", "b"]) == 3
    assert on.count_pattern_matches("x" * 100_000, [""]) == 100_001


def test_empty_pattern_list_matches_nothing():
    m = on.PatternMatcher([])
    assert m.find_all("abc") == [] and not m.contains_any("abc") and m.count_by_pattern("abc") == {}
    assert m.pattern_count() == 0 and m.get_pattern(0) is None
    assert on.find_all_patterns("abc", []) == [] and not on.contains_any_pattern("abc", [])
    assert on.batch_contains_any(["a", "b"], []) == [False, False]


# ---- the matcher's other methods --------------------------------------------------------------------------

def test_matcher_queries():
    m = on.PatternMatcher(["cat", "dog", "Cat"], case_insensitive=True)
    text = "dog CAT cat dog dog"
    assert m.case_insensitive is True and on.PatternMatcher(["x"], False).case_insensitive is False
    assert m.matched_patterns(text) == [1, 0]
    assert m.matched_pattern_strings(text) == ["dog", "cat"]
    assert m.count_by_pattern(text) == {1: 3, 0: 2}
    assert m.count_matches(text) == 5
    assert [m.get_pattern(i) for i in range(4)] == ["cat", "dog", "Cat", None]
    assert m.get_pattern(m.pattern_count()) is None
    with pytest.raises(OverflowError):
        m.get_pattern(-1)


def test_replacements():
    m = on.PatternMatcher(["he", "hello", "wor"])
    assert m.replace_all("Hello world, he said", "<>") == "<> <>ld, <> said"
    assert m.replace_all("nothing here", "X") == "nothing <>re".replace("<>", "X")
    assert m.replace_all_with("hello world he", ["1", "2", "3"]) == "2 3ld 1"
    with pytest.raises(ValueError, match=r"^Expected 3 replacements, got 2$"):
        m.replace_all_with("x", ["1", "2"])


def test_weighted_pattern_score():
    patterns, weights = ["error", "fail", "warn"], [1.0, 0.5, 0.25]
    assert on.weighted_pattern_score("error error fail", patterns, weights) == 1.5  # each pattern counted once
    assert on.weighted_pattern_score("all good", patterns, weights) == 0.0
    assert on.weighted_pattern_score("WARN", patterns, [0, 0, 2]) == 2.0  # ints accepted as floats
    with pytest.raises(ValueError, match=r"^Number of patterns \(3\) must match number of weights \(2\)$"):
        on.weighted_pattern_score("x", patterns, [1.0, 2.0])


def test_batch_contains_any_in_input_order():
    assert on.batch_contains_any(["no", "a KEY here", "", "key"], ["key"]) == [False, True, False, True]
    assert on.batch_contains_any(["KEY"], ["key"], False) == [False]


def test_cache_keeps_distinct_pattern_lists_apart():
    # Lists that would read the same when joined with NUL separators are still different lists.
    assert spans(on.find_all_patterns("a\0b", ["a", "b"])) == [(0, 0, 1), (1, 2, 3)]
    assert spans(on.find_all_patterns("a\0b", ["a\0b"])) == [(0, 0, 3)]
    assert on.weighted_pattern_score("b", ["a\0b"], [1.0]) == 0.0
    assert spans(on.find_all_patterns("a", ["a", ""])) == [(0, 0, 1)]
    assert on.find_all_patterns("a", ["a\0"]) == []


def test_cache_beyond_capacity_still_answers():
    for i in range(600):
        pat = f"k{i}"
        assert on.contains_any_pattern(f"x {pat} y", [pat])
        assert not on.contains_any_pattern("x y", [pat])


# ---- argument errors ---------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, exc, param",
    [
        (lambda: on.PatternMatcher("abc"), TypeError, "patterns"),
        (lambda: on.PatternMatcher(["a", 1]), TypeError, "patterns"),
        (lambda: on.PatternMatcher(["a"], 1), TypeError, "case_insensitive"),
        (lambda: on.find_all_patterns(b"a", ["a"]), TypeError, "text"),
        (lambda: on.batch_contains_any("ab", ["a"]), TypeError, "texts"),
        (lambda: on.weighted_pattern_score("a", ["a"], ["1"]), TypeError, "weights"),
        (lambda: on.PatternMatcher(["a"]).replace_all("a", None), TypeError, "replacement"),
    ],
)
def test_argument_errors_name_the_parameter(call, exc, param):
    with pytest.raises(exc) as info:
        call()
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_pattern_match_has_no_constructor():
    with pytest.raises(TypeError):
        on.PatternMatch()


def test_large_inputs_run_in_linear_time():
    # A 10 MB text, and a marker-like pattern set of 100,000 patterns.
    text = "abcdefghij" * 1_000_000
    assert on.count_pattern_matches(text, ["j"]) == 1_000_000
    patterns = [f"w{i:06d}" for i in range(100_000)]
    m = on.PatternMatcher(patterns)
    assert m.count_matches("x w012345 W099999 w100000") == 2
