import random

import pytest
import xxhash

import ombrix_native as on

# Python's str.isspace() also takes U+001C..U+001F as whitespace; White_Space does not.
WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)
}


def ref_strip(s):
    a, b = 0, len(s)
    while a < b and s[a] in WHITE_SPACE:
        a += 1
    while b > a and s[b - 1] in WHITE_SPACE:
        b -= 1
    return s[a:b]


def ref_normalize(block):
    t = ref_strip(block)
    out, i = [], 0
    while i < len(t):
        if t[i] in WHITE_SPACE:
            while i < len(t) and t[i] in WHITE_SPACE:
                i += 1
            out.append(" ")
            continue
        out.append(t[i].lower() if "A" <= t[i] <= "Z" else t[i])
        i += 1
    return "".join(out).rstrip(".,;:")


def ref_split(text):
    """Blocks by the house rule; an unclosed fence takes the rest of the text."""
    p, n, out = 0, len(text), []
    while p < n:
        if text.startswith("```", p):
            close = text.find("```", p + 3)
            stop = n if close < 0 else close + 3
            out.append(text[p:stop])
            p = stop
            continue
        blank = text.find("\n\n", p)
        fence = text.find("```", p)
        e = (n if blank < 0 else blank) - p
        f = (n if fence < 0 else fence) - p
        m = min(e, f)
        if m > 0 and ref_strip(text[p : p + m]):
            out.append(text[p : p + m])
        p += m
        if blank >= 0 and e <= f:
            while p < n and text[p] == "\n":
                p += 1
    return out


def ref_hash(block):
    return "%012x" % (xxhash.xxh3_64_intdigest(ref_normalize(block).encode()) & (2**48 - 1))


def ref_rolling(text, min_len):
    seen, out = set(), []
    for b in ref_split(text):
        if len(ref_strip(b).encode()) < min_len:
            out.append(("", b, False))
            continue
        h = ref_hash(b)
        out.append((h, b, h in seen))
        seen.add(h)
    return out


@pytest.mark.parametrize(
    "block, expected",
    [
        (" \t\n\u3000", ""),
        ("A.B.", "a.b"),
        ("Done!", "done!"),
        ("  Hello,   World!  ...", "hello, world! "),
        ("x ;:,.", "x "),
        ("ÉCOLE\u00a0\u2003Été", "École Été"),  # non-ASCII letters keep their case
        ("a\u200bb", "a\u200bb"),  # zero-width space is not whitespace
        ("a\x1cb", "a\x1cb"),  # nor are the information separators str.isspace() accepts
    ],
)
def test_normalize_block(block, expected):
    assert on.normalize_block(block) == expected


# Every White_Space character and its encoded neighbours (same lead byte, adjacent code points), so that a
# byte-level test that is off by one in any lead or trail byte shows.
NEAR_WHITE_SPACE = sorted(WHITE_SPACE | set(map(chr, [
    0x08, 0x0E, 0x1C, 0x1D, 0x1E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x180E, 0x1FFF,
    0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0x30000, 0xFEFF])))


@pytest.mark.parametrize("c", NEAR_WHITE_SPACE, ids=lambda c: f"U+{ord(c):04X}")
def test_normalize_block_white_space_edges(c):
    block = f"{c}{c}A{c}{c}b{c}"
    assert on.normalize_block(block) == ref_normalize(block)


PARA = "The quick brown fox jumps over the lazy dog near the riverbank today."


@pytest.mark.parametrize(
    "text, blocks",
    [
        ("", []),
        ("\n\n\n  \n\n", []),
        ("a\n\nb", ["a", "b"]),
        ("a\n\n\nb", ["a", "b"]),  # three line feeds split like two
        ("a\r\n\r\nb", ["a\r\n\r\nb"]),  # CRLF has no two adjacent line feeds
        ("a\n\n  \nb", ["a", "  \nb"]),  # spaces after the marker start the next block
        ("prose\n```py\nx\n\ny\n```\n\nafter", ["prose\n", "```py\nx\n\ny\n```", "after"]),
        ("``````", ["``````"]),
        ("a```", ["a", "```"]),  # unclosed fence at the very end
        ("a\n\n```x\n\ny\n\nz", ["a", "```x\n\ny\n\nz"]),  # unclosed fence takes the rest
        ("```a```\nb", ["```a```", "\nb"]),
    ],
)
def test_block_splitting(text, blocks):
    assert [b for _, b, _ in on.rolling_hash_blocks(text, 0)] == blocks


def test_duplicates_ignore_case_spacing_and_trailing_stops():
    variant = PARA.upper().replace(" ", " \t ").rstrip(".") + "..;"
    text = f"{PARA}\n\nSomething else entirely, long enough to be hashed here.\n\n{variant}"
    res = on.rolling_hash_blocks(text)
    assert [d for _, _, d in res] == [False, False, True]
    assert res[0][0] == res[2][0] != res[1][0]
    assert on.find_duplicate_blocks(text) == [(2, res[0][0])]


def test_threshold_counts_trimmed_bytes():
    short = "  " + "é" * 10 + "  "  # 20 bytes once trimmed, 10 characters
    text = "\n\n".join([short] * 3)
    assert on.rolling_hash_blocks(text, 21) == [("", short, False)] * 3
    assert on.find_duplicate_blocks(text, 21) == []
    assert [d for _, _, d in on.rolling_hash_blocks(text, 20)] == [False, True, True]
    assert on.find_duplicate_blocks(text, 20) == [(1, ref_hash(short)), (2, ref_hash(short))]


def test_against_reference_on_random_texts():
    rng = random.Random(7)
    pieces = ["a", "B", "Z", ".", ",", ";", ":", "!", " ", "\n", "\n\n", "```", "`", "\r", "\t",
              "\xa0", "\u2003", "\u3000", "\u2029", "\x85", "é", "É", PARA, "x" * 12]
    for _ in range(400):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 80)))
        min_len = rng.choice([0, 1, 5, 30, 50])
        expected = ref_rolling(text, min_len)
        assert on.rolling_hash_blocks(text, min_len) == expected, text
        assert on.find_duplicate_blocks(text, min_len) == [
            (i, h) for i, (h, _, dup) in enumerate(expected) if dup
        ]


@pytest.mark.parametrize("fn", [on.rolling_hash_blocks, on.find_duplicate_blocks])
def test_argument_errors(fn):
    with pytest.raises(OverflowError):
        fn("x", -1)
    with pytest.raises(TypeError) as e:
        fn(b"x")
    assert "while processing 'content'" in e.value.__notes__
    with pytest.raises(TypeError):
        on.normalize_block(None)
