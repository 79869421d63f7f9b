"""Token estimate and byte-pair tokenizer: the estimate against a slow reference, the encoder against tiktoken."""
import base64
import glob
import math
import pathlib
import random
import sysconfig

import pytest

import ombrix_native as on

# The pre-tokenising pattern the tokenizer implements; tiktoken runs it as written.
PAT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
       r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+$|\s+")

WHITE_SPACE = set(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
PUNCT = set(map(chr, [*range(0x21, 0x30), *range(0x3A, 0x41), *range(0x5B, 0x61), *range(0x7B, 0x7F)]))


def estimate(text):
    """Slow reference of the estimate: words split on White_Space, float additions in order."""
    if not text:
        return 0
    words, word = [], []
    for ch in text + " ":
        if ch in WHITE_SPACE:
            if word:
                words.append("".join(word))
                word = []
        else:
            word.append(ch)
    if not words:
        return 1
    acc = 0.0
    for w in words:
        length = len(w.encode())
        acc += 1.0
        if length > 10:
            acc += (length - 10) * 0.25
        elif length > 6:
            acc += 0.3
        punct = sum(c in PUNCT for c in w)
        if punct:
            acc += punct * 0.8
        non_ascii = sum(ord(c) > 0x7F for c in w)
        if non_ascii:
            acc += non_ascii * 0.5
    rounded = math.floor(acc + 0.5)  # acc >= 0: halves away from zero
    return max(min(rounded, 2**64 - 1), 1)


# ---- estimate: the documented figures
@pytest.mark.parametrize("text, expected", [
    ("", 0), ("   ", 1), ("\n\t", 1),
    ("hello", 1), ("hello world", 2),
    ("abcdefg", 1), ("abcdefghij", 1), ("abcdefghijk", 1), ("internationalization", 4),  # length thresholds
    ("Hello, world!", 4), ("...", 3), ("def f(x): return x+1", 7),
    ("café", 2), ("日本語", 3),
    ("a\u00a0b", 2), ("a\u200bb", 2), ("a\u3000b\u2029c", 3),  # no-break space splits, zero-width does not
])
def test_count_tokens_fast_examples(text, expected):
    assert on.count_tokens_fast(text) == expected
    assert estimate(text) == expected


def _mixed_texts(seed, count):
    rng = random.Random(seed)
    alphabet = (list("abcdefghij XYZ0123456789,.;:!?'\"()[]{}_-+=/\\") + ["  ", "\n", "\t", "\r\n"]
                + list(WHITE_SPACE) + ["é", "日", "😀", "\u200b", "ß", "Ω", "\u0301"])
    out = []
    for _ in range(count):
        n = rng.choice([1, 5, 30, 200, 3000])
        out.append("".join(rng.choice(alphabet) for _ in range(n)))
    return out


def test_count_tokens_fast_matches_reference():
    # Long texts take the 64-byte block path, with non-ASCII bytes forcing the character-wise steps at
    # varying offsets; words straddle block edges.
    texts = _mixed_texts(1, 300)
    rng = random.Random(2)
    texts += ["".join(rng.choice(["word ", "internationalization ", "x, ", "  ", "\n", "a.b.c "])
                      for _ in range(rng.randint(10, 4000))) for _ in range(50)]
    # Words of every length around the thresholds (6/7, 10/11/12) and far past a block, at every offset.
    for seed in range(40):
        rng = random.Random(100 + seed)
        letters = "abcxyz,.é" if seed % 3 == 0 else "abcxyz,."
        texts.append("".join("".join(rng.choice(letters) for _ in range(rng.choice([1, 6, 7, 10, 11, 12, 13, 63,
                                                                                      64, 65, 130])))
                             + rng.choice([" ", "  ", "\n", "\u00a0"]) for _ in range(rng.randint(1, 300))))
    for text in texts:
        assert on.count_tokens_fast(text) == estimate(text), text[:80]
    assert on.count_tokens_fast_batch(texts) == [estimate(t) for t in texts]


@pytest.mark.parametrize("word", ["abcdefg", "a,", "abcdefg,", "x.y.z", "ab", "café", "abcdefghijkl!"])
def test_count_tokens_fast_sums_near_halves(word):
    # Repeating a word walks the sum across many x.5 points, where the float accumulator's rounding
    # decides; the reference adds in the same order.
    for k in range(1, 120):
        text = " ".join([word] * k)
        assert on.count_tokens_fast(text) == estimate(text), (word, k)


def test_count_tokens_fast_stdlib_sources():
    files = sorted(glob.glob(sysconfig.get_paths()["stdlib"] + "/*.py"))[:40]
    texts = [pathlib.Path(f).read_text(encoding="utf-8", errors="replace") for f in files]
    assert on.count_tokens_fast_batch(texts) == [estimate(t) for t in texts]


def test_count_tokens_fast_batch_shapes_and_errors():
    assert on.count_tokens_fast_batch(["", "hello world", "   "]) == [0, 2, 1]
    assert on.count_tokens_fast_batch([]) == []
    assert on.count_tokens_fast_batch(("a b",)) == [2]
    with pytest.raises(TypeError):
        on.count_tokens_fast_batch("abc")
    with pytest.raises(TypeError) as err:
        on.count_tokens_fast_batch(["a", 5])
    assert "while processing 'texts'" in err.value.__notes__
    with pytest.raises(TypeError) as err:
        on.count_tokens_fast(5)
    assert "while processing 'text'" in err.value.__notes__


# ---- BPE: small tables with the documented results
SMALL = [(b"a", 0), (b"b", 1), (b"c", 2), (b"ab", 3), (b"bc", 4), (b"abc", 5)]


@pytest.mark.parametrize("ranks, specials, text, expected", [
    (SMALL, [], "abc", [5]),
    (SMALL, [], "abcab", [5, 3]),
    (SMALL, [], "bcab", [4, 3]),
    (SMALL, [], "xyz", [120, 121, 122]),  # no ranks: byte values
    ([(b"a", 0), (b"aa", 1)], [], "aaa", [1, 0]),  # equal ranks: the left pair first
    ([], [], "ab", [97, 98]),
    ([], [], "", []),
    ([(b"xy", 9)], [], "xyz", [9, 122]),
    ([(b"a", 0), (b"bc", 4)], [], "abc", [0, 4]),
    # A merged part whose pair partner has no rank keeps its own rank; unranked multi-byte fallback is 0
    # only for parts that came from the table, so never seen here.
    (SMALL, [("<|end|>", 7)], "ab<|end|>c", [3, 7, 2]),
    (SMALL, [("<|end|>", 7)], "a<|end|><|end|>", [0, 7, 7]),
    (SMALL, [("bc", 70)], "abcab", [0, 70, 3]),  # special text inside a word
    (SMALL, [("<|a", 1), ("<|ab", 2)], "x<|abc", [120, 2, 2]),  # longest special at a position
    (SMALL, [("", 5)], "ab", [3]),  # an empty special text is ignored
    (SMALL, [("<s>", 5), ("<s>", 6)], "<s>", [6]),  # the last id given wins
    ([(b"a", 1), (b"a", 7)], [], "a", [7]),  # duplicate rank keys: the last rank
    ([(bytearray(b"ab"), 3), ([97], 0), ((98,), 1)], [], "ab", [3]),  # bytes-like and int sequences
])
def test_bpe_small_tables(ranks, specials, text, expected):
    tok = on.BpeTokenizer("small", ranks, specials)
    assert tok.encode(text) == expected
    assert tok.count_tokens(text) == len(expected)


def test_bpe_count_batch_and_name():
    tok = on.BpeTokenizer("small", SMALL, [])
    assert tok.name == "small"
    assert tok.count_tokens_batch(["abc", "", "xyz"]) == [1, 0, 3]
    assert tok.count_tokens_batch([]) == []
    with pytest.raises(TypeError):
        tok.count_tokens_batch("abc")


@pytest.mark.parametrize("ranks, specials, exc, message, param", [
    ([(b"a", 0, 1)], [], ValueError, "expected tuple of length 2, but got tuple of length 3", "ranks_data"),
    ([(b"a", 2**32)], [], OverflowError, "number too large to fit in target type", "ranks_data"),
    ([(b"a", -1)], [], OverflowError, None, "ranks_data"),
    ([[b"a", 0]], [], TypeError, None, "ranks_data"),
    ([("a", 0)], [], TypeError, None, "ranks_data"),  # a str is not token bytes
    ([([256], 0)], [], OverflowError, None, "ranks_data"),
    ([], [("x",)], ValueError, "expected tuple of length 2, but got tuple of length 1", "special_tokens"),
    ([], [("x", 2**32)], OverflowError, "number too large to fit in target type", "special_tokens"),
    ([], [(b"x", 1)], TypeError, None, "special_tokens"),
    ("ab", [], TypeError, None, "ranks_data"),
])
def test_bpe_construction_errors(ranks, specials, exc, message, param):
    with pytest.raises(exc) as err:
        on.BpeTokenizer("t", ranks, specials)
    if message:
        assert str(err.value) == message
    assert f"while processing '{param}'" in err.value.__notes__


# ---- special tokens: leftmost, then longest, over any number of them
def reference_special_encode(specials, text):
    """With no ranks every byte stands for itself, so only the special-token search shapes the ids."""
    ids = dict(specials)
    ids.pop("", None)
    data, out, pos = text.encode(), [], 0
    keys = sorted((k.encode() for k in ids), key=len, reverse=True)
    while pos < len(data):
        hit = next(((s, k) for s in range(pos, len(data)) for k in keys if data.startswith(k, s)), None)
        end = hit[0] if hit else len(data)
        out += list(data[pos:end])
        if not hit:
            break
        out.append(ids[hit[1].decode()])
        pos = hit[0] + len(hit[1])
    return out


def test_special_tokens_match_reference_on_random_sets():
    rng = random.Random(13)
    for _ in range(300):
        # Small alphabets make specials overlap, nest and share prefixes; ids above 255 stand apart from bytes.
        alphabet = rng.choice(["ab", "abc<|>", "aé€"])
        specials = [("".join(rng.choice(alphabet) for _ in range(rng.randint(0, 5))), rng.randint(256, 400))
                    for _ in range(rng.randint(1, 8))]
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
        tok = on.BpeTokenizer("t", [], specials)
        assert tok.encode(text) == reference_special_encode(specials, text), (specials, text)


@pytest.mark.parametrize("count", [20_000, 760_000])
def test_many_special_tokens_build_quietly(capfd, count):
    # A list of 760,000 specials once overflowed the regular-expression engine, which also wrote its
    # complaints to stderr; the count is only bounded by memory now.
    specials = [(f"<|tok_{i:07d}|>", i) for i in range(count)]
    tok = on.BpeTokenizer("t", [], specials)
    last = f"<|tok_{count - 1:07d}|>"
    assert tok.encode(f"a{last}b<|tok_0000000|><|tok_{count:07d}|>") == \
        [97, count - 1, 98, 0] + list(f"<|tok_{count:07d}|>".encode())
    assert capfd.readouterr().err == ""


def reference_merge(ranks, piece):
    """The merge rule as written: rescan every adjacent pair, lowest rank, leftmost on ties."""
    parts = [bytes([b]) for b in piece]
    while len(parts) > 1:
        best = None
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        parts[i:i + 2] = [parts[i] + parts[i + 1]]
    return [ranks.get(p, p[0] if len(p) == 1 else 0) for p in parts]


def test_bpe_merge_matches_reference_on_random_tables():
    # Short pieces and pieces of hundreds of bytes (the heap-driven form) must both follow the rule exactly,
    # ties included: ranks here repeat on purpose and tokens need not be reachable by merging.
    rng = random.Random(7)
    for trial in range(40):
        alphabet = "ab" if trial % 2 else "abc"
        ranks = {}
        for _ in range(rng.randint(1, 30)):
            tok = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 5))).encode()
            ranks[tok] = rng.randint(0, 6)
        tok = on.BpeTokenizer("r", list(ranks.items()), [])
        for n in (1, 2, 7, 63, 64, 65, 300):
            piece = "".join(rng.choice(alphabet) for _ in range(n))
            assert tok.encode(piece) == reference_merge(ranks, piece.encode()), (ranks, piece)


def train_ranks(rng, alphabet, merges):
    """A rank table learned the usual way: every byte, then the most frequent neighbour pair of a random
    corpus merged again and again. Byte ranks are shuffled so rank order and byte order differ."""
    byte_ranks = list(range(256))
    rng.shuffle(byte_ranks)
    ranks = {bytes([b]): r for b, r in enumerate(byte_ranks)}
    corpus = [[bytes([c]) for c in "".join(rng.choice(alphabet) for _ in range(rng.randint(5, 40))).encode()]
              for _ in range(200)]
    for rank in range(256, 256 + merges):
        counts = {}
        for word in corpus:
            for pair in zip(word, word[1:]):
                counts[pair] = counts.get(pair, 0) + 1
        if not counts:
            break
        best = max(counts, key=lambda pair: (counts[pair], pair))
        ranks[best[0] + best[1]] = rank
        for word in corpus:
            i = 0
            while i < len(word) - 1:
                if (word[i], word[i + 1]) == best:
                    word[i:i + 2] = [best[0] + best[1]]
                i += 1
    return ranks


@pytest.mark.parametrize("alphabet, merges", [
    ("ab", 40),        # few tokens, long runs of repeats: many dead ends to step back from
    ("abc", 80),
    ("abcdefgh", 150),
    ("aé日", 60),       # multi-byte characters: tokens that end inside a character
])
def test_bpe_learned_tables_match_reference_on_long_pieces(alphabet, merges):
    # Tables learned by merging take the linear encoder for pieces of any length; the rule it must give
    # back is the plain merge.
    rng = random.Random(merges)
    for _ in range(4):
        ranks = train_ranks(rng, alphabet, merges)
        tok = on.BpeTokenizer("learned", list(ranks.items()), [])
        for n in (1, 2, 3, 5, 17, 64, 65, 200, 700):
            piece = "".join(rng.choice(alphabet) for _ in range(n))
            assert tok.encode(piece) == reference_merge(ranks, piece.encode()), (ranks, piece)
        runs = "".join(rng.choice(alphabet) * rng.randint(1, 9) for _ in range(60))
        assert tok.encode(runs) == reference_merge(ranks, runs.encode())


def test_bpe_learned_table_with_hand_edits_keeps_the_rule():
    # A learned table whose ranks were edited (a token ranked before one of its parts, two tokens sharing
    # a rank) no longer has the shape the linear encoder needs; the merge rule must still hold.
    rng = random.Random(9)
    base = train_ranks(rng, "abc", 60)
    longest = max(base, key=len)
    sparse = {token: rank * 100_000 for token, rank in base.items()}  # same order, ranks far apart
    edits = [{longest: 0}, {b"ab": base.get(b"ba", 300)}, {b"abcabc": 257}, sparse]
    for edit in edits:
        ranks = {**base, **edit}
        tok = on.BpeTokenizer("edited", list(ranks.items()), [])
        for n in (2, 9, 80, 300):
            piece = "".join(rng.choice("abc") for _ in range(n))
            assert tok.encode(piece) == reference_merge(ranks, piece.encode()), (edit, piece)


def test_bpe_whole_token_is_not_taken_blindly():
    # "abcd" has a rank, but "bc" merges first and neither "abc" nor "bcd" has one: the piece stays three
    # tokens, as merging gives, rather than the one a direct lookup of the piece would give.
    ranks = [(b"a", 0), (b"b", 1), (b"c", 2), (b"d", 3), (b"bc", 4), (b"ab", 5), (b"cd", 6), (b"abcd", 7)]
    tok = on.BpeTokenizer("t", ranks, [])
    assert tok.encode("abcd") == [0, 4, 3]
    assert tok.encode("ab") == [5]


# ---- BPE against tiktoken on real rank files

ENCODINGS = {
    "cl100k_base": {"<|endoftext|>": 100257, "<|fim_prefix|>": 100258, "<|fim_middle|>": 100259,
                    "<|fim_suffix|>": 100260, "<|endofprompt|>": 100276},
    "o200k_base": {"<|endoftext|>": 199999, "<|endofprompt|>": 200018},
}


def load_ranks(path):
    ranks = {}
    for line in path.read_bytes().splitlines():
        if line:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


@pytest.fixture(scope="module", params=sorted(ENCODINGS))
def pair(request, testdata):
    tiktoken = pytest.importorskip("tiktoken")
    ranks = load_ranks(testdata / "bpe" / f"{request.param}.tiktoken")
    specials = ENCODINGS[request.param]
    peer = tiktoken.Encoding(request.param, pat_str=PAT, mergeable_ranks=ranks, special_tokens=specials)
    ours = on.BpeTokenizer(request.param, list(ranks.items()), list(specials.items()))
    return ours, peer


def stdlib_texts(limit=None):
    files = sorted(glob.glob(sysconfig.get_paths()["stdlib"] + "/**/*.py", recursive=True))
    if limit:
        files = random.Random(3).sample(files, limit)
    return [pathlib.Path(f).read_text(encoding="utf-8", errors="replace") for f in files]


PROSE = [
    "The quick brown fox doesn't jump; it's lazy. We'll see what they've DONE, I'M SURE. She'd said so.",
    "Der Übergang zur Straße führt über die Brücke. Les élèves étudièrent l'œuvre à l'école. ¿Qué pasó?",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. Ελληνικά γράμματα: αβγδ ΑΒΓΔ.",
    "日本語のテキストと漢字、ひらがな。中文文本，标点符号。한국어 문장입니다. ภาษาไทยไม่มีช่องว่าง",
    "العربية نص مكتوب من اليمين إلى اليسار ١٢٣٤٥ हिन्दी पाठ देवनागरी में ०१२३ עברית",
    "Emoji 😀👍🏽 👨‍👩‍👧‍👦 🇩🇪 flags, ✓ ★ → ∑ ∞ ≠ symbols, e\u0301 combining, ſ'S long s, x'ſ",
    "numbers 1234567 12.5e-3 ٣٤٥٦ ²³ ½ Ⅻ 0x1F 1,000,000 and 3rd 22nd",
    "spaces   between  words \t\ttabs\n\n\nlines\r\n\r\ncrlf  \n  \n end   ",
    "trailing spaces   ", "   leading", "\n\n", " ", "'s 'S 'll 'LL 'Re 've 'm 'd 't 'x ''s",
    "a\u00a0b\u3000c\u2029d\u0085e\u200bf\u202fg\u205fh",
    "!!!???... ---___ ***\n\n (parens) [brackets] {braces} <tags/> #hash @at $dollar %pct",
    "<|endoftext|>text<|endoftext|><|endofprompt|>in<|endoftext|>side<|fim_prefix|>",
    "unknown <|endof|> special-like <|endoftext text",
]


def test_bpe_matches_tiktoken_on_prose(pair):
    ours, peer = pair
    for text in PROSE:
        assert ours.encode(text) == peer.encode(text, allowed_special="all"), text
        assert ours.count_tokens(text) == len(peer.encode(text, allowed_special="all"))


def test_bpe_matches_tiktoken_on_stdlib_sources(pair):
    ours, peer = pair
    texts = stdlib_texts(limit=150)
    for text in texts:
        assert ours.encode(text) == peer.encode_ordinary(text)
    assert ours.count_tokens_batch(texts) == [len(ids) for ids in peer.encode_ordinary_batch(texts)]


def test_bpe_matches_tiktoken_on_random_mixtures(pair):
    # Random strings over the characters where the pattern's alternatives meet: contractions, line breaks
    # in whitespace runs, punctuation before letters, digits of several scripts, marks, emoji.
    ours, peer = pair
    rng = random.Random(11)
    pieces = ["'", "s", "S", "ſ", "t", "re", "LL", "ve", "m", "d", " ", "  ", "\t", "\r", "\n", "\r\n",
              "\u00a0", "\u3000", "\u2028", "\u0085", "\x0b", "a", "Z", "é", "日", "ж", "1", "23", "٣", "²", "½",
              ".", ",", "!", "(", "_", "-", "😀", "\u0301", "\u200b", "ab", "xyz", "<|endoftext|>"]
    for _ in range(400):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 40)))
        assert ours.encode(text) == peer.encode(text, allowed_special="all"), repr(text)


@pytest.mark.parametrize("alphabet", [
    "abcdefghijklmnopqrstuvwxyz",                 # one long word
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
    "бвгдежзийклмнопрстуфхцчшщыэюя",               # two-byte letters
    "的一是不了人我在有他这为之大来以个中上们",          # three-byte letters
    "!\"#$%&()*+,-./:;<=>?@[]^_`{|}~",             # one punctuation run
    "😀👍🏽✓★→∑∞≠",                                  # symbols and emoji, four-byte sequences
    "aaaaaaaaaab",                                  # long repeats of one letter
    "-", "=", " ", "x", "é",                        # one character only: long chains of shorter tokens
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",  # base64: many short pieces
])
def test_bpe_long_single_pieces_match_tiktoken(pair, alphabet):
    ours, peer = pair
    rng = random.Random(len(alphabet))
    for n in (64, 333, 4000):
        text = "".join(rng.choice(alphabet) for _ in range(n))
        assert ours.encode(text) == peer.encode_ordinary(text), text[:80]


def test_bpe_repeated_rare_words_match_tiktoken(pair):
    # Words that are no single token, each met again near by and far away: over a megabyte of distinct
    # ones, so the encoder's memory of split words fills, collides and starts over on the way. Rule lines
    # of source comments are long pieces that repeat.
    ours, peer = pair
    rng = random.Random(5)
    words = ["".join(rng.choice("bcdfghjklmnpqrstvwxz") for _ in range(rng.randint(6, 40))) for _ in range(45_000)]
    rules = [f"    #{c * k}\n" for c in "-=#*" for k in (62, 63, 64, 76, 200, 5000)]
    text = " ".join([f"{w} {w}" for w in words[:5000]] + words[5000:] + rng.sample(words, 20_000))
    text = "".join(rng.choice(rules) + w for w in text.split(" ", 3000))
    assert ours.encode(text) == peer.encode_ordinary(text)


def test_bpe_long_whitespace_runs_match_tiktoken(pair):
    ours, peer = pair
    rng = random.Random(2)
    for _ in range(20):
        text = "".join(rng.choice([" ", "  ", "\t", "\n", " \n", "\r\n", "\u3000"]) for _ in range(rng.randint(30, 900)))
        assert ours.encode("x" + text + "y") == peer.encode_ordinary("x" + text + "y")


def test_bpe_long_texts_of_short_pieces_match_tiktoken(pair):
    # A long text keeps the answers for its short pieces by their bytes: pieces that differ only in a
    # trailing NUL or in length, and pieces of every class, must each get their own ids.
    ours, peer = pair
    rng = random.Random(4)
    pieces = ["\x00", "\x00\x00", "a\x00", " \x00", "ab", "ab\x00", " the", " the\x00\x00", "::", "::\x00",
              "xq", "xqz", " xqzv", "é", "日本", "'s", "\n", "  ", "12", "123\x00"]
    text = "".join(rng.choice(pieces) for _ in range(30_000))
    assert ours.encode(text) == peer.encode_ordinary(text)
    assert ours.count_tokens(text) == len(peer.encode_ordinary(text))


# ASCII letter and whitespace runs are taken 16 bytes at a time: runs of every length around one and two
# blocks, with the line breaks at every place in them, ending at the text's end, at ASCII, or at a character
# of the same class that is not ASCII (where the run goes on).
@pytest.mark.parametrize("run, ends", [
    ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", ["", "é", "日", "1", " ", "\u00a0", "'s"]),
    ("  \t \x0b\x0c    \r\n       \n    \t", ["", "x", "\u00a0", "\u3000", "\u2028", "é", "."]),
])
def test_bpe_ascii_runs_across_blocks_match_tiktoken(pair, run, ends):
    ours, peer = pair
    texts = [lead + run[k:k + m] + end for k in range(0, 8) for m in range(13, 36 - k)
             for end in ends for lead in ("", "x", " ")]
    for text in texts:
        assert ours.encode(text) == peer.encode_ordinary(text), repr(text)


# The pre-tokenising pattern ends a run of spaces with \s+$ where tiktoken's own cl100k pattern has \s+(?!\S):
# here a run of two or more spaces before a word stays whole, there its last space goes with the word. Counts
# over the cl100k ranks therefore differ slightly from the model's; the README says so with this example.
TIKTOKEN_CL100K_PAT = (r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+"""
                       r"""|\s++$|\s*[\r\n]|\s+(?!\S)|\s""")


def test_space_runs_before_words_split_unlike_tiktokens_cl100k_pattern(testdata):
    tiktoken = pytest.importorskip("tiktoken")
    ranks = load_ranks(testdata / "bpe" / "cl100k_base.tiktoken")
    model = tiktoken.Encoding("cl100k_model", pat_str=TIKTOKEN_CL100K_PAT, mergeable_ranks=ranks, special_tokens={})
    ours = on.BpeTokenizer("cl100k_base", list(ranks.items()), [])
    assert ours.encode("    FeatureName") == [257, 14180, 678]  # "    " "Feature" "Name"
    assert model.encode_ordinary("    FeatureName") == [262, 20595, 678]  # "   " " Feature" "Name"
    assert ours.encode("a  b") == [64, 256, 65] and model.encode_ordinary("a  b") == [64, 220, 293]
    # one space before a word, spaces at the end, and blank lines split alike
    for text in ("a FeatureName", "x = 1   ", "\n\n    \n", "end.\n"):
        assert ours.encode(text) == model.encode_ordinary(text), repr(text)


def test_bpe_megabyte_piece_finishes():
    # A 1 MB piece without a break: the merge must not rescan the piece after every merge. Every "ab"
    # merges first (equal ranks, left to right), then every "abab".
    tok = on.BpeTokenizer("t", [(b"a", 0), (b"b", 1), (b"ab", 2), (b"abab", 3)], [])
    assert tok.count_tokens("ab" * 500_000) == 250_000
    assert tok.encode("ab" * 500_000 + "a")[-2:] == [3, 0]
    # Every run "a" * k up to 300 is a token, ranked by length: the run becomes tokens of 256 a's and a
    # tail of 128 + 192 (figures from a heap-driven merge written in Python). A long run of one character
    # also makes the linear encoder try a long chain of shorter tokens at every position: it must hand
    # the piece to the merge before that turns quadratic.
    runs = [(bytes([b]), b) for b in range(256)] + [(b"a" * k, 254 + k) for k in range(2, 301)]
    tok = on.BpeTokenizer("runs", runs, [])
    assert tok.encode("a" * 1_000_000) == [254 + 256] * 3905 + [254 + 128, 254 + 192]
    assert tok.encode("a" * 1500) == reference_merge(dict(runs), b"a" * 1500)
