"""Chunkers and line utilities, all in characters: documented examples, and slow references over random text."""
import bisect
import random

import pytest
from hypothesis import given, settings, strategies as st

import ombrix_native as on
from ombrix_native import ChunkInfo

WHITE_SPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
CHUNKERS = [on.chunk_by_chars, on.chunk_by_sentences, on.chunk_by_paragraphs, on.chunk_with_overlap]


def trim(s):
    return s.strip(WHITE_SPACE)


# Random text over characters whose classes Python and the module agree on, multi-byte ones included so
# that byte and character offsets differ.
ALPHABET = list("abc XYZ.!?\n\n\t,;'") + ["é", "日", "😀", "Ω", "\u00a0", "\u3000", " ", "Mr.", "e.g.", "1.5"]


def random_text(rng, n):
    return "".join(rng.choice(ALPHABET) for _ in range(n))


# ---- line utilities
@pytest.mark.parametrize("text, lines, bounds", [
    ("", 0, []), ("a", 1, [0]), ("a\nb\n", 3, [0, 2]), ("a\nb", 2, [0, 2]), ("a\n", 2, [0]), ("\n\n", 3, [0, 1]),
    ("é\n日\n😀x", 3, [0, 2, 4]),  # character offsets, not bytes
])
def test_count_lines_and_boundaries(text, lines, bounds):
    assert on.count_lines(text) == lines
    assert on.find_line_boundaries(text) == bounds


@pytest.mark.parametrize("text, offset, line", [
    ("a\nb\n", 0, 1), ("a\nb\n", 1, 1), ("a\nb\n", 2, 2), ("a\nb\n", 100, 2), ("", 5, 1),
    ("日\n日\n日", 2, 2), ("日\n日\n日", 4, 3), ("😀😀\nx", 3, 2),
])
def test_line_at_offset(text, offset, line):
    assert on.line_at_offset(text, offset) == line


def test_line_utilities_match_reference():
    rng = random.Random(1)
    for _ in range(300):
        text = random_text(rng, rng.randint(0, 60))
        starts = [0] + [k + 1 for k, ch in enumerate(text) if ch == "\n" and k != len(text) - 1] if text else []
        assert on.find_line_boundaries(text) == starts
        for off in range(len(text) + 2):
            expected = 1 if not text or off == 0 else 1 + text[:min(off, len(text) - 1)].count("\n")
            assert on.line_at_offset(text, off) == expected


# ---- document types and approximate tokens
@pytest.mark.parametrize("source, kind", [
    ("notes.MD", "markdown"), ("page.xhtml", "html"), ("x.c", "code"), ("x.cc", "text"), ("README", "text"),
    ("archive.tar.gz", "text"), ("Main.PY", "code"), ("a.htm", "html"), ("doc.RST", "markdown"),
    ("conf.yml", "yaml"), ("data.JSON", "json"), ("t.xml", "xml"), ("t.csv", "csv"), ("", "text"),
    ("NOTES.MARKDOWN", "markdown"), ("S.JAVA", "code"), ("ΣΗΜΕΙΩΣΕΙΣ.TXT", "text"), ("src/lib.rs", "code"), ("a.cpp", "code"),
])
def test_detect_doc_type(source, kind):
    assert on.detect_doc_type(source) == kind


@pytest.mark.parametrize("text, count", [
    ("don't stop, ok?", 7), ("foo_bar 42", 4), ("héllo—world", 2), ("", 0), ("日本語 テキスト", 2),
    ("x²+y", 3), ("a…b", 2), ("((()))", 6),
])
def test_count_tokens_approx(text, count):
    assert on.count_tokens_approx(text) == count


# ---- chunkers: validation
@pytest.mark.parametrize("chunker", CHUNKERS)
def test_chunker_validation(chunker):
    for size, overlap, message in ((0, 0, "chunk_size must be positive"), (0, 5, "chunk_size must be positive"),
                                   (5, 5, "overlap must be less than chunk_size"),
                                   (5, 9, "overlap must be less than chunk_size")):
        with pytest.raises(ValueError) as err:
            chunker("", size, overlap)
        assert str(err.value) == message
    assert chunker("") == []
    with pytest.raises(OverflowError):
        chunker("abc", -1)


# ---- by characters
@pytest.mark.parametrize("text, size, overlap, expected", [
    ("abcdefghij", 4, 1, ["abcd", "defg", "ghij"]),
    ("  ab  cd ", 3, 1, ["a", "ab", "c", "cd"]),
    ("abc", 10, 0, ["abc"]),
    ("   ", 2, 0, []),
    ("日本語テキスト", 3, 1, ["日本語", "語テキ", "キスト"]),
])
def test_chunk_by_chars_examples(text, size, overlap, expected):
    assert on.chunk_by_chars(text, size, overlap) == expected


def ref_chunk_by_chars(text, size, overlap):
    out, s, n = [], 0, len(text)
    while True:
        e = min(n, s + size)
        piece = trim(text[s:e])
        if piece:
            out.append(piece)
        if s + size >= n:
            return out
        s = max(e - overlap, 0)


# ---- by sentences
SENTENCES = "Dr. Smith arrived. He was late! Was he? yes. The end."


@pytest.mark.parametrize("text, size, overlap, expected", [
    (SENTENCES, 20, 0, ["Dr. Smith arrived.", "He was late!", "Was he? yes.", "The end."]),
    (SENTENCES, 20, 5, ["Dr. Smith arrived.", "ived. He was late!", "late! Was he? yes.", "yes. The end."]),
    ("Version 1.2 is out. e.g. this works. Done", 10, 0, ["Version 1.2 is out. e.g. this works.", "Done"]),
    ("no terminator at all", 5, 0, ["no terminator at all"]),
    ("A. B. C.", 3, 0, ["A.", "B.", "C."]),
    # "?" before a digit ends a sentence; "." before a lowercase word after two spaces does not.
    ("One.\n Two? 3 three.  four", 6, 0, ["One.", "Two?", "3 three.  four"]),
])
def test_chunk_by_sentences_examples(text, size, overlap, expected):
    assert on.chunk_by_sentences(text, size, overlap) == expected


ABBREVIATIONS = ["Mr.", "Mrs.", "Ms.", "Dr.", "Prof.", "Sr.", "Jr.", "vs.", "etc.", "i.e.", "e.g.", "cf.", "viz.",
                 "Inc.", "Corp.", "Ltd.", "Co.", "No.", "Vol.", "Jan.", "Feb.", "Mar.", "Apr.", "Jun.", "Jul.", "Aug.",
                 "Sep.", "Oct.", "Nov.", "Dec."]


def ref_chunk_by_sentences(text, size, overlap):
    if not text:
        return []
    bounds = [0]
    for i, ch in enumerate(text):
        if ch not in ".!?" or any(text[:i + 1].endswith(a) for a in ABBREVIATIONS):
            continue
        if i == len(text) - 1:
            bounds.append(i + 1)
            continue
        nxt = text[i + 1:i + 4]
        if nxt[0] in " \n":
            rest = [c for c in nxt[1:] if c not in WHITE_SPACE]
            if not rest or not (rest[0].isalpha() and not rest[0].isupper()):
                bounds.append(i + 1)
    if bounds[-1] != len(text):
        bounds.append(len(text))
    out, a, z = [], 0, 0
    for b in bounds[1:]:
        if z > a and b - a >= size:
            piece = trim(text[a:z])
            if piece:
                out.append(piece)
            if overlap:
                target = max(z - overlap, 0)
                first = bounds[bisect.bisect_left(bounds, target)]
                a = first if first < z else target
            else:
                a = z
        z = b
    if z > a and trim(text[a:z]):
        out.append(trim(text[a:z]))
    return out


# ---- by paragraphs
PARAS = "\n\n".join(["First para.", "Second para here.", "", "Third."])


@pytest.mark.parametrize("text, size, overlap, expected", [
    (PARAS, 20, 0, ["First para.", "Second para here.", "Third."]),
    (PARAS, 20, 5, ["First para.", "para.\n\nSecond para here.", "here.\n\nThird."]),
    (PARAS, 1344, 128, ["First para.\n\nSecond para here.\n\nThird."]),
    ("a\n\n\n\nb", 2, 0, ["a", "b"]),
    ("one long paragraph here", 3, 1, ["one long paragraph here"]),
])
def test_chunk_by_paragraphs_examples(text, size, overlap, expected):
    assert on.chunk_by_paragraphs(text, size, overlap) == expected


def ref_chunk_by_paragraphs(text, size, overlap):
    out, buf = [], ""
    for p in (trim(x) for x in text.split("\n\n")):
        if not p:
            continue
        if buf and size < len(buf) + len(p) + 2:
            out.append(trim(buf))
            buf = buf[-overlap:] if overlap else ""
        buf = buf + "\n\n" + p if buf else p
    if buf:
        out.append(trim(buf))
    return out


# ---- with line metadata
def test_chunk_with_overlap_example():
    chunks = on.chunk_with_overlap("line1\nline2\nline3\nline4", 12, 3)
    got = [(c.text, c.start_line, c.end_line, c.start_offset, c.end_offset, c.overlap_prev, c.chunk_index)
           for c in chunks]
    assert got == [("line1\nline2\n", 1, 2, 0, 12, 0, 0), ("e2\nline3\n", 2, 3, 9, 18, 3, 1),
                   ("e3\nline4", 3, 4, 15, 23, 3, 2)]
    assert all(isinstance(c, ChunkInfo) for c in chunks)


def ref_chunk_with_overlap(text, size, overlap):
    n, out, L, P, idx = len(text), [], 0, 0, 0
    if not n:
        return out
    starts = [0] + [k + 1 for k, ch in enumerate(text) if ch == "\n" and k != n - 1]

    def line(x):
        return bisect.bisect_right(starts, x)

    while True:
        M = L + size
        N = min(n, M)
        if M < n:
            for k in range(N - 1, L, -1):
                if text[k] == "\n":
                    N = k + 1
                    break
        out.append((text[L:N], line(L), line(N - 1), L, N, max(0, P - L), idx))
        if N == n:
            return out
        L, P, idx = max(L + 1, max(N - overlap, 0)), N, idx + 1


def as_rows(chunks):
    return [(c.text, c.start_line, c.end_line, c.start_offset, c.end_offset, c.overlap_prev, c.chunk_index)
            for c in chunks]


@pytest.mark.parametrize("fn, ref", [
    (on.chunk_by_chars, ref_chunk_by_chars),
    (on.chunk_by_sentences, ref_chunk_by_sentences),
    (on.chunk_by_paragraphs, ref_chunk_by_paragraphs),
    (lambda t, s, o: as_rows(on.chunk_with_overlap(t, s, o)), ref_chunk_with_overlap),
])
def test_chunkers_match_reference(fn, ref):
    rng = random.Random(repr(ref))
    for _ in range(400):
        text = random_text(rng, rng.randint(0, 120))
        size = rng.randint(1, 30)
        overlap = rng.randint(0, size - 1)
        assert fn(text, size, overlap) == ref(text, size, overlap), (text, size, overlap)


@settings(max_examples=300, deadline=None)
@given(text=st.text(alphabet=st.sampled_from(["a", "b", " ", "\n", "é", "日", "😀", "\r", "\t"]), max_size=200),
       size=st.integers(1, 40), overlap_frac=st.floats(0, 0.99))
def test_chunk_with_overlap_offsets_slice_back(text, size, overlap_frac):
    overlap = int(size * overlap_frac)
    chunks = on.chunk_with_overlap(text, size, overlap)
    for i, c in enumerate(chunks):
        assert text[c.start_offset:c.end_offset] == c.text
        assert c.chunk_index == i and c.start_offset < c.end_offset
        assert c.start_line == text[:c.start_offset].count("\n") + 1
    if text:
        assert chunks[0].start_offset == 0 and chunks[-1].end_offset == len(text)
        # Consecutive chunks leave no gap.
        assert all(b.start_offset <= a.end_offset for a, b in zip(chunks, chunks[1:]))


def test_chunk_info_record():
    c = ChunkInfo("t", 1, 2, 3, 4, 5, 6)
    assert (c.text, c.start_line, c.end_line, c.start_offset, c.end_offset, c.overlap_prev, c.chunk_index) == \
        ("t", 1, 2, 3, 4, 5, 6)
    with pytest.raises(AttributeError):
        c.text = "u"
    with pytest.raises(TypeError):
        ChunkInfo("t", 1, 2, 3, 4, 5)
