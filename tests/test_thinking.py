import pytest

import ombrix_native as on

GENERAL_LOOP = ("Take a different approach or proceed with action. Repeated thinking without progress is "
                "unproductive.")


def stats(d):
    return d.get_stats()


# ---- exact repetition -------------------------------------------------------------------------------------

def test_exact_repetition_on_the_third_recording():
    d = on.ThinkingDetector()
    block = "Checking the config file."
    assert d.record_thinking(block) == (False, "")
    assert d.record_thinking(block) == (False, "")
    assert d.record_thinking(block) == (
        True,
        "LOOP DETECTED (exact_repetition): You've repeated this thought pattern 3 times. You've already read "
        "this file. Use the content you have. If you need specific information, state what you're looking for.",
    )
    s = stats(d)
    assert (s["loops_detected"], s["exact_matches"], s["unique_patterns"], s["history_size"]) == (1, 1, 1, 3)


@pytest.mark.parametrize(
    "block, advice",
    [
        ("Checking the config file.", "You've already read this file. Use the content you have. If you need "
                                      "specific information, state what you're looking for."),
        ("Search the logs for it.", "You've already searched for this. Either use the results you have or try "
                                    "a different search query."),
        ("Examine the stack trace.", "You've analyzed this enough. Proceed with your current understanding and "
                                     "take action."),
        ("Implement the parser.", "Stop planning and start implementing. Write the code now based on what you "
                                  "know."),
        ("Hmm, odd.", GENERAL_LOOP),
    ],
)
def test_loop_advice_by_category(block, advice):
    d = on.ThinkingDetector()
    for _ in range(2):
        assert d.record_thinking(block) == (False, "")
    assert d.record_thinking(block) == (
        True, "LOOP DETECTED (exact_repetition): You've repeated this thought pattern 3 times. " + advice)


def test_hash_ignores_whitespace_runs_but_not_case():
    d = on.ThinkingDetector(repetition_threshold=3, similarity_threshold=2.0)
    assert not d.record_thinking("a  b")[0]
    assert not d.record_thinking(" a\u3000b\n")[0]   # Unicode whitespace counts as whitespace
    assert not d.record_thinking("A b")[0]           # a different text
    assert d.record_thinking("a\tb")[0]
    assert stats(d)["unique_patterns"] == 2


# ---- stalling ---------------------------------------------------------------------------------------------

def test_stalling_blocks():
    d = on.ThinkingDetector()
    block = "Let me search for the handler."
    assert d.record_thinking(block) == (False, "")
    assert stats(d)["consecutive_stalls"] == 1
    is_loop, guidance = d.record_thinking(block)
    assert is_loop
    assert guidance == ("STALLING DETECTED: You've stated your intent 2 times without taking action. STOP saying "
                        "'let me search' - EXECUTE the search tool NOW. State your query and run the search.")
    assert d.record_thinking("Now I will search again.")[1].startswith(
        "STALLING DETECTED: You've stated your intent 3 times")
    assert d.record_thinking("Done.") == (False, "")
    s = stats(d)
    assert (s["consecutive_stalls"], s["stalling_detected"], s["loops_detected"]) == (0, 2, 2)
    assert s["unique_patterns"] == 2  # stalling loops do not count occurrences


@pytest.mark.parametrize(
    "block, stalling",
    [
        ("Now.", True),
        (".", False),                                  # empty first sentence
        ("nowhere to go", True),                       # plain prefix test
        ("Firstly we go", True),
        ("  I'LL look. Then more", True),              # trimmed and lowercased
        ("The plan\nlet me read", False),              # only the first line counts
        ("i should\r\nrest", True),
        ("Okay. Let me read", False),                  # only the first sentence counts
        ("\u00a0\u2003let me go", True),
    ],
)
def test_first_sentence_decides_stalling(block, stalling):
    d = on.ThinkingDetector(stalling_threshold=1)
    assert d.record_thinking(block)[0] == stalling
    assert stats(d)["consecutive_stalls"] == int(stalling)


@pytest.mark.parametrize(
    "block, advice",
    [
        ("let me look for it", "STOP saying 'let me search' - EXECUTE the search tool NOW."),
        ("let me understand this", "STOP saying 'let me analyze' - provide your analysis NOW."),
        ("let me open the FILE", "STOP saying 'let me read' - EXECUTE the read tool NOW."),
        ("let me WRITE it", "STOP planning - EXECUTE the edit/write tool NOW."),
        ("let me think", "STOP stating intent - TAKE ACTION NOW."),
        ("let me find the content", "STOP saying 'let me read'"),   # file_read is tested first
    ],
)
def test_stalling_advice_by_category(block, advice):
    d = on.ThinkingDetector(stalling_threshold=1)
    is_loop, guidance = d.record_thinking(block)
    assert is_loop and advice in guidance


# ---- semantic similarity ------------------------------------------------------------------------------------

def test_semantic_loop_reports_count_and_highest_similarity():
    d = on.ThinkingDetector(repetition_threshold=3)
    assert d.record_thinking("alpha bravo charlie delta echo") == (False, "")
    assert d.record_thinking("echo delta charlie bravo alpha") == (False, "")
    assert d.record_thinking("alpha bravo charlie delta") == (
        True, "LOOP DETECTED (semantic, 80% similar): You've repeated this thought pattern 3 times. " + GENERAL_LOOP)
    assert stats(d)["similar_matches"] == 1


@pytest.mark.parametrize(
    "shared, extra, percent",
    [
        (5, 3, "62"),   # 5/8 = 62.5: the tie goes to the even digit
        (7, 1, "88"),   # 7/8 = 87.5
    ],
)
def test_similarity_percent_rounds_half_to_even(shared, extra, percent):
    words = [f"word{i}" for i in range(shared)]
    d = on.ThinkingDetector(repetition_threshold=2, similarity_threshold=0.6)
    d.record_thinking(" ".join(words))
    is_loop, guidance = d.record_thinking(" ".join(words + [f"more{i}" for i in range(extra)]))
    assert is_loop and guidance.startswith(f"LOOP DETECTED (semantic, {percent}% similar)")


def test_similarity_of_large_word_sets():
    # 300,000 shared words, 60,000 only in the first block and 100,000 only in the second, each block
    # repeating some of its words in other cases: 300,000 / 460,000 = 65.2%.
    shared = [f"word{i}" for i in range(300_000)]
    first = shared + [f"first{i}" for i in range(60_000)] + [w.upper() for w in shared[::3]]
    second = [f"second{i}" for i in range(100_000)] + shared[::-1] + [w.title() for w in shared[::5]]
    d = on.ThinkingDetector(repetition_threshold=2, similarity_threshold=0.652)
    d.record_thinking(" ".join(first))
    is_loop, guidance = d.record_thinking(" ".join(second))
    assert is_loop and guidance.startswith("LOOP DETECTED (semantic, 65% similar)")
    d = on.ThinkingDetector(repetition_threshold=2, similarity_threshold=0.6523)  # just above 0.65217...
    d.record_thinking(" ".join(first))
    assert d.record_thinking(" ".join(second)) == (False, "")


@pytest.mark.parametrize(
    "first, second, similar",
    [
        ("Reading config_file.py", "file CONFIG reading", True),     # "_" and "." split, "py" is too short
        ("Reading config_file.py", "reading config file py2x", False),
        ("ÉTÉ", "été", True),                                         # Unicode lowercasing, 5 bytes kept
        ("won't work", "work won", True),                            # apostrophe splits; "won" is too short
        ("abc xyz", "abc xyz!", False),                              # only short words: empty sets never match
        ("about between through", "about between", False),          # stop words only
        ("ΣΟΦΟΣ", "\u03c3\u03bf\u03c6\u03bf\u03c2", True),            # full lowercasing: a final sigma
    ],
)
def test_word_sets(first, second, similar):
    d = on.ThinkingDetector(repetition_threshold=2, similarity_threshold=1.0)
    d.record_thinking(first)
    assert d.record_thinking(second)[0] == similar


def test_repetition_threshold_zero_never_gives_a_semantic_loop():
    d = on.ThinkingDetector(repetition_threshold=0, similarity_threshold=0.0)
    # Every block is an exact repetition at once (count 1 >= 0), so semantic loops cannot happen either way.
    assert d.record_thinking("alpha bravo")[1].startswith("LOOP DETECTED (exact_repetition)")
    assert stats(d)["similar_matches"] == 0


def test_nan_threshold_counts_no_entry():
    d = on.ThinkingDetector(repetition_threshold=2, similarity_threshold=float("nan"))
    d.record_thinking("alpha bravo")
    assert d.record_thinking("bravo alpha") == (False, "")


# ---- the history window -----------------------------------------------------------------------------------

def test_window_keeps_the_latest_entries():
    d = on.ThinkingDetector(repetition_threshold=2, similarity_threshold=1.0, window_size=2)
    d.record_thinking("alpha bravo")
    d.record_thinking("charlie delta")
    d.record_thinking("echo foxtrot")        # drops "alpha bravo"
    assert stats(d)["history_size"] == 2
    assert d.record_thinking("bravo alpha") == (False, "")
    assert d.record_thinking("foxtrot echo")[0]


def test_window_size_zero_keeps_one_entry():
    d = on.ThinkingDetector(repetition_threshold=2, similarity_threshold=1.0, window_size=0)
    d.record_thinking("alpha bravo")
    assert stats(d)["history_size"] == 1
    assert d.record_thinking("bravo alpha")[0]
    assert stats(d)["history_size"] == 1


def test_huge_window_size_allocates_on_demand():
    d = on.ThinkingDetector(window_size=2**64 - 1)
    for i in range(50):
        d.record_thinking(f"block number {i} with words{i}")
    assert stats(d)["history_size"] == 50


# ---- statistics, reset and clear_stats ------------------------------------------------------------------------

def test_stats_lifecycle():
    d = on.ThinkingDetector()
    assert stats(d) == {
        "total_analyzed": 0, "loops_detected": 0, "exact_matches": 0, "similar_matches": 0,
        "stalling_detected": 0, "consecutive_stalls": 0, "detection_rate": 0.0, "history_size": 0,
        "unique_patterns": 0,
    }
    assert list(stats(d)) == ["total_analyzed", "loops_detected", "exact_matches", "similar_matches",
                              "stalling_detected", "consecutive_stalls", "detection_rate", "history_size",
                              "unique_patterns"]
    for _ in range(4):
        d.record_thinking("same thing")
    assert stats(d)["detection_rate"] == 0.5
    d.record_thinking("let me go")
    d.reset()
    s = stats(d)
    assert (s["total_analyzed"], s["loops_detected"], s["history_size"], s["unique_patterns"],
            s["consecutive_stalls"]) == (5, 2, 0, 0, 0)
    assert d.record_thinking("same thing") == (False, "")  # repetition memory starts empty
    d.clear_stats()
    s = stats(d)
    assert (s["total_analyzed"], s["loops_detected"], s["exact_matches"], s["history_size"]) == (0, 0, 0, 1)
    assert s["detection_rate"] == 0.0


def test_empty_block_is_ordinary():
    d = on.ThinkingDetector()
    assert d.record_thinking("") == (False, "")
    assert d.record_thinking("   ") == (False, "")
    assert d.record_thinking("\n")[1].startswith("LOOP DETECTED (exact_repetition)")  # all three normalise to ""


# ---- circular phrases ---------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, matches",
    [
        ("Now let me read it", [(0, 10, "Now let me")]),     # the earliest-ending phrase wins
        ("é let me see", [(3, 13, "let me see")]),           # byte offsets
        ("I'LL READ it, then I Will Read more", [(0, 9, "I'LL READ"), (19, 30, "I Will Read")]),
        ("let me proceed and let me continue", [(0, 14, "let me proceed"), (19, 34, "let me continue")]),
        ("nothing circular", []),
    ],
)
def test_circular_phrases(text, matches):
    assert on.find_circular_patterns(text) == matches
    assert on.count_circular_patterns(text) == len(matches)
    assert on.detect_circular_phrases(text) == bool(matches)


# ---- argument errors and classes ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, exc, param",
    [
        (lambda: on.ThinkingDetector(-1), OverflowError, "repetition_threshold"),
        (lambda: on.ThinkingDetector(3, "x"), TypeError, "similarity_threshold"),
        (lambda: on.ThinkingDetector().record_thinking(b"x"), TypeError, "content"),
        (lambda: on.find_circular_patterns(None), TypeError, "text"),
    ],
)
def test_argument_errors(call, exc, param):
    with pytest.raises(exc) as info:
        call()
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_int_similarity_threshold_and_pattern_analysis_class():
    on.ThinkingDetector(similarity_threshold=1)
    assert on.PatternAnalysis.__doc__ == "Detection result"
    with pytest.raises(TypeError):
        on.PatternAnalysis()
