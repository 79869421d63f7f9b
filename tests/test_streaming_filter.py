import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import ombrix_native as on

FW_OPEN = "<\uff5cbegin\u2581of\u2581thinking\uff5c>"
FW_CLOSE = "<\uff5cend\u2581of\u2581thinking\uff5c>"
MARKERS = [FW_OPEN, FW_CLOSE, "<|begin_of_thinking|>", "<|end_of_thinking|>", "<think>", "</think>"]


def run_stream(chunks, suppress=False, limit=50000):
    f = on.StreamingFilter(suppress, limit)
    results = [f.process_chunk(c) for c in chunks]
    results.append(f.flush())
    return f, results


def fields(r):
    return r.content, r.is_thinking, r.state_changed, r.entering_thinking, r.exiting_thinking


# ---- any split of a text into chunks gives the output of the whole text --------------------------------------

PIECES = MARKERS + [m[:k] for m in MARKERS for k in (1, 2, 5)] + ["a", "é", "日本", " ", "\n", "\uff5c", "|", ">"]


@st.composite
def text_and_split(draw):
    text = "".join(draw(st.lists(st.sampled_from(PIECES), max_size=30)))
    cuts = sorted(draw(st.lists(st.integers(0, len(text)), max_size=12)))
    bounds = [0] + cuts + [len(text)]
    return text, [text[a:b] for a, b in zip(bounds, bounds[1:])]


@settings(max_examples=400, deadline=None)
@given(text_and_split(), st.booleans())
def test_any_split_gives_the_whole_text_output(case, suppress):
    text, chunks = case
    f_whole, whole = run_stream([text], suppress)
    f_split, split = run_stream(chunks, suppress)
    out = "".join(r.content for r in split)
    assert out == "".join(r.content for r in whole)
    assert f_split.get_thinking_length() == f_whole.get_thinking_length()
    assert f_split.get_state() == f_whole.get_state()
    main, thinking = on.extract_thinking_content(text)
    if suppress:
        assert out == main
    assert f_split.get_thinking_length() == len(thinking.encode())


def test_marker_split_at_every_character():
    text = "intro " + FW_OPEN + "deep thought é" + FW_CLOSE + " outro <|begin_of_thinking|>x<|end_of_thinking|>"
    f, results = run_stream(list(text), suppress=True)
    assert "".join(r.content for r in results) == "intro  outro "
    assert f.get_thinking_length() == len("deep thought é".encode()) + 1
    assert sum(r.entering_thinking for r in results) == 2 and sum(r.exiting_thinking for r in results) == 2


# ---- the documented chunk sequences ------------------------------------------------------------------------

def test_split_opening_marker_suppressed():
    f = on.StreamingFilter(suppress_thinking=True)
    assert fields(f.process_chunk("Hello <thi")) == ("Hello ", False, False, False, False)
    assert fields(f.process_chunk("nk>secret</think> world")) == (" world", False, True, True, True)
    assert f.get_thinking_length() == 6


def test_split_opening_marker_unsuppressed():
    f = on.StreamingFilter()
    f.process_chunk("Hello <thi")
    assert f.process_chunk("nk>secret</think> world").content == "secret world"


@pytest.mark.parametrize(
    "chunks, contents",
    [
        (["a <", "b"], ["a ", "<b"]),                        # a lone "<" is always held back
        (["x</"], ["x</"]),                                  # "</" opens no marker in the normal state
        (["<think>", "x</"], ["", "x"]),                     # ... but is held back inside a block
        (["<think>", "x<th"], ["", "x<th"]),                 # "<th" closes nothing inside a block
        (["A<think>B</think>C"], ["ABC"]),
        (["<think>a<think>b</think>c"], ["a<think>bc"]),     # a nested opening marker is thinking text
        (["a</think>b"], ["a</think>b"]),                    # a stray closing marker is text
        (["", "x"], ["", "x"]),
    ],
)
def test_chunk_contents(chunks, contents):
    f = on.StreamingFilter()
    assert [f.process_chunk(c).content for c in chunks] == contents


def test_both_markers_in_one_chunk_set_both_flags():
    for suppress, content in ((False, "ABC"), (True, "AC")):
        r = on.StreamingFilter(suppress).process_chunk("A<think>B</think>C")
        assert fields(r) == (content, False, True, True, True)


def test_empty_chunk_reexamines_the_residual():
    f = on.StreamingFilter()
    assert fields(f.process_chunk("")) == ("", False, False, False, False)
    assert f.process_chunk("ab<|beg").content == "ab"
    assert f.process_chunk("").content == ""
    assert f.flush().content == "<|beg"


def test_flush_inside_thinking():
    f = on.StreamingFilter()
    assert fields(f.process_chunk("<think>abc")) == ("abc", True, True, True, False)
    assert fields(f.flush()) == ("", True, False, False, False)
    f = on.StreamingFilter()
    assert f.process_chunk("<think>abc</th").content == "abc"
    assert fields(f.flush()) == ("</th", True, False, False, False)
    assert f.get_thinking_length() == 7
    assert f.get_state() == "in_thinking"
    f = on.StreamingFilter(suppress_thinking=True)
    f.process_chunk("<think>abc</th")
    assert f.flush().content == "" and f.get_thinking_length() == 7


def test_abort_limit_is_tested_when_a_block_closes():
    f = on.StreamingFilter(max_thinking_content=5)
    f.process_chunk("<think>123456")
    assert not f.should_abort() and f.get_abort_reason() is None
    f.process_chunk("</think>")
    assert f.should_abort()
    assert f.get_abort_reason() == "Thinking content exceeded 5 chars"
    f.process_chunk("more text")  # processing goes on after the flag
    assert f.should_abort()

    exact = on.StreamingFilter(max_thinking_content=5)
    exact.process_chunk("<think>12345</think>")
    assert not exact.should_abort()

    unclosed = on.StreamingFilter(max_thinking_content=1)
    unclosed.process_chunk("<think>" + "x" * 100)
    unclosed.flush()
    assert not unclosed.should_abort() and unclosed.get_thinking_length() == 100


def test_default_abort_reason_and_reset():
    f = on.StreamingFilter()
    f.process_chunk("<think>" + "y" * 50001 + "</think><think>é")
    assert f.get_abort_reason() == "Thinking content exceeded 50000 chars"
    assert f.get_thinking_length() == 50003  # "é" is two bytes
    f.reset()
    assert (f.should_abort(), f.get_abort_reason(), f.get_state(), f.get_thinking_length()) == \
        (False, None, "normal", 0)
    assert f.process_chunk("</think>").content == "</think>"


# ---- the repr --------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "chunk, shown",
    [
        ("x" * 60, '"' + "x" * 50 + '..."'),
        ("a\"b\\c\td\ne\rf\0g'h", r'"a\"b\\c\td\ne\rf\0g' + "'h\""),
        ("é" * 30, '"' + "é" * 25 + '..."'),                 # exactly 50 bytes of whole characters
        ("a" + "é" * 30, '"a' + "é" * 24 + '..."'),          # the cut moves back to a character start
        ("\u00a0x\u0301", r'"\u{a0}x\u{301}"'),
    ],
)
def test_chunk_result_repr(chunk, shown):
    r = on.StreamingFilter().process_chunk(chunk)
    assert repr(r) == f"StreamingChunkResult(content={shown}, is_thinking=false, entering=false, exiting=false)"


def test_repr_shows_flags():
    r = on.StreamingFilter().process_chunk("<think>t")
    assert repr(r) == 'StreamingChunkResult(content="t", is_thinking=true, entering=true, exiting=false)'


# ---- complete-text functions ----------------------------------------------------------------------------

def test_find_thinking_tokens_reports_byte_offsets_and_inline_indices():
    assert on.find_thinking_tokens("é<think>x</think>") == [(2, 9, 4), (10, 18, 5)]
    text = "".join(MARKERS)
    found = on.find_thinking_tokens(text)
    assert [i for _, _, i in found] == list(range(6))
    assert [e - s for s, e, _ in found] == [29, 27, 21, 19, 7, 8]
    assert on.find_thinking_tokens("no markers <thin") == []


@pytest.mark.parametrize(
    "text, stripped",
    [
        ("a<think>b</think>c", "abc"),
        ("x" + FW_OPEN + "y" + FW_CLOSE, "xy"),
        ("plain text", "plain text"),
        ("<think<think>>", "<think>"),
    ],
)
def test_strip_and_contains(text, stripped):
    assert on.strip_thinking_tokens(text) == stripped
    assert on.contains_thinking_tokens(text) == (stripped != text)


@pytest.mark.parametrize(
    "text, parts",
    [
        ("a<think>b</think>c<think>d", ("ac", "bd")),
        ("a</think>b", ("a</think>b", "")),
        ("<|begin_of_thinking|>x<think>y<|end_of_thinking|>z", ("z", "x<think>y")),
        ("", ("", "")),
    ],
)
def test_extract_thinking_content(text, parts):
    assert on.extract_thinking_content(text) == parts


# ---- argument errors ---------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, exc, param",
    [
        (lambda: on.StreamingFilter(1), TypeError, "suppress_thinking"),
        (lambda: on.StreamingFilter(False, -1), OverflowError, "max_thinking_content"),
        (lambda: on.StreamingFilter(False, 2**64), OverflowError, "max_thinking_content"),
        (lambda: on.StreamingFilter().process_chunk(None), TypeError, "chunk"),
        (lambda: on.strip_thinking_tokens(3), TypeError, "content"),
    ],
)
def test_argument_errors(call, exc, param):
    with pytest.raises(exc) as info:
        call()
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_result_class_has_no_constructor():
    with pytest.raises(TypeError):
        on.StreamingChunkResult()


def test_large_stream_in_small_chunks_is_linear():
    body = ("word " * 20 + "<think>" + "t" * 100 + "</think>") * 8000  # about 1.7 MB
    chunks = [body[i:i + 64] for i in range(0, len(body), 64)]
    _, results = run_stream(chunks, suppress=True)
    assert "".join(r.content for r in results) == ("word " * 20) * 8000
