"""Secret scanner: the pattern table, scans with byte offsets and lines, summaries and masking."""
import base64
import json
import pathlib
import random
import re
import string
import sysconfig
import uuid

import pytest

import ombrix_native as on

# A slow reference: the same table for Python's `re`. On ASCII texts both engines must agree match for match.
REFERENCE = [
    ("aws_access_key", "high", r"(?i)AKIA[0-9A-Z]{16}"),
    ("aws_secret_key", "critical", r"""(?i)(?:aws|amazon).{0,20}['"][0-9a-zA-Z/+]{40}['"]"""),
    ("openai_api_key", "high", r"sk-[a-zA-Z0-9]{20,}T3BlbkFJ[a-zA-Z0-9]{20,}"),
    ("openai_api_key_v2", "high", r"sk-proj-[a-zA-Z0-9_-]{80,}"),
    ("anthropic_api_key", "high", r"sk-ant-[a-zA-Z0-9_-]{20,}"),
    ("google_api_key", "high", r"AIza[0-9A-Za-z_-]{35}"),
    ("github_token", "high", r"gh[pousr]_[A-Za-z0-9_]{36,}"),
    ("github_oauth", "high", r"gho_[A-Za-z0-9]{36}"),
    ("slack_token", "high", r"xox[baprs]-[0-9]{10,13}-[0-9]{10,13}[a-zA-Z0-9-]*"),
    ("slack_webhook", "medium", r"https://hooks\.slack\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[a-zA-Z0-9]+"),
    ("discord_token", "high", r"[MN][A-Za-z\d]{23,}\.[\w-]{6}\.[\w-]{27}"),
    ("private_key", "critical", r"-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----"),
    ("database_url", "critical", r"""(?i)(?:postgres|mysql|mongodb|redis)://[^\s'"]+:[^\s'"]+@[^\s'"]+"""),
    ("generic_api_key", "medium",
     r"""(?i)(?:api[_-]?key|apikey|api[_-]?secret)['":\s=]+['"]?([a-zA-Z0-9_-]{20,})['"]?"""),
    ("generic_password", "medium", r"""(?i)(?:password|passwd|pwd|secret)['":\s=]+['"]?([^\s'"]{8,})['"]?"""),
    ("jwt_token", "medium", r"eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+"),
    ("stripe_key", "high", r"(?:sk|pk)_(?:live|test)_[a-zA-Z0-9]{24,}"),
    ("twilio_sid", "medium", r"AC[a-f0-9]{32}"),
    ("sendgrid_key", "high", r"SG\.[a-zA-Z0-9_-]{22}\.[a-zA-Z0-9_-]{43}"),
    ("heroku_api_key", "high",
     r"""(?i)heroku.{0,20}['"][0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}['"]"""),
]
COMPILED = [(name, sev, re.compile(p)) for name, sev, p in REFERENCE]
NAMES = [name for name, _, _ in REFERENCE]


def ref_scan(text):
    data = text.encode()
    out = []
    for name, sev, rx in COMPILED:
        for m in rx.finditer(text):
            start = len(text[: m.start()].encode())
            end = start + len(m.group(0).encode())
            out.append((name, m.group(0), sev, start, end, data.count(b"\n", 0, start) + 1))
    return out


def masked_form(m, c, visible):
    """The bytes m with c for each byte but the first and last `visible`, cut on character boundaries."""
    if len(m) <= 2 * visible:
        return c * len(m)
    a, b = visible, len(m) - visible
    while a > 0 and m[a] & 0xC0 == 0x80:
        a -= 1
    while b < len(m) and m[b] & 0xC0 == 0x80:
        b += 1
    return m[:a] + c * (b - a) + m[b:]


def ref_mask(text, mask_char="*", visible=4):
    """Entry by entry, match by match: replace every copy of the matched bytes in the running result."""
    result = text.encode()
    c = mask_char.encode()
    for _, matched, _, _, _, _ in ref_scan(text):
        m = matched.encode()
        result = result.replace(m, masked_form(m, c, visible))
    return result.decode()


def as_tuples(matches):
    return [(m.secret_type, m.matched_text, m.severity, m.start, m.end, m.line_number) for m in matches]


# ---- Samples built from each vendor's published key format (random bodies, never real keys)
def _rand(rng, alphabet, n):
    return "".join(rng.choice(alphabet) for _ in range(n))


ALNUM = string.ascii_letters + string.digits
UPPER_DIGITS = string.ascii_uppercase + string.digits
URLSAFE = ALNUM + "_-"
HEX = "0123456789abcdef"


def vendor_samples(seed=0):
    rng = random.Random(seed)
    jwt_head = base64.urlsafe_b64encode(json.dumps({"alg": "HS256"}).encode()).decode().rstrip("=")
    jwt_body = base64.urlsafe_b64encode(json.dumps({"sub": "1234"}).encode()).decode().rstrip("=")
    return {
        "aws_access_key": "AKIA" + _rand(rng, UPPER_DIGITS, 16),
        "aws_secret_key": 'aws_secret_key: "' + _rand(rng, ALNUM + "/+", 40) + '"',
        "openai_api_key": "sk-" + _rand(rng, ALNUM, 20) + "T3BlbkFJ" + _rand(rng, ALNUM, 20),
        "openai_api_key_v2": "sk-proj-" + _rand(rng, URLSAFE, 120),
        "anthropic_api_key": "sk-ant-api03-" + _rand(rng, URLSAFE, 60),
        "google_api_key": "AIza" + _rand(rng, URLSAFE, 35),
        "github_token": "ghp_" + _rand(rng, ALNUM, 36),
        "github_oauth": "gho_" + _rand(rng, ALNUM, 36),
        "slack_token": "xoxb-" + _rand(rng, string.digits, 12) + "-" + _rand(rng, string.digits, 13)
                       + "-" + _rand(rng, ALNUM, 24),
        "slack_webhook": "https://hooks.slack.com/services/T" + _rand(rng, UPPER_DIGITS, 8) + "/B"
                         + _rand(rng, UPPER_DIGITS, 10) + "/" + _rand(rng, ALNUM, 24),
        "discord_token": "M" + _rand(rng, ALNUM, 25) + "." + _rand(rng, URLSAFE, 6) + "." + _rand(rng, URLSAFE, 27),
        "private_key": "-----BEGIN OPENSSH PRIVATE KEY-----",
        "database_url": "postgres://admin:" + _rand(rng, ALNUM, 12) + "@db.internal:5432/app",
        "generic_api_key": 'api_key = "' + _rand(rng, ALNUM, 32) + '"',
        "generic_password": 'password: "' + _rand(rng, ALNUM, 14) + '"',
        "jwt_token": f"{jwt_head}.{jwt_body}." + _rand(rng, URLSAFE, 43),
        "stripe_key": "sk_live_" + _rand(rng, ALNUM, 24),
        "twilio_sid": "AC" + _rand(rng, HEX, 32),
        "sendgrid_key": "SG." + _rand(rng, URLSAFE, 22) + "." + _rand(rng, URLSAFE, 43),
        "heroku_api_key": f'HEROKU_API_KEY="{uuid.UUID(int=rng.getrandbits(128))}"',
    }


def test_pattern_names_in_table_order():
    assert on.list_secret_patterns() == NAMES
    assert len(NAMES) == 20


@pytest.mark.parametrize("name", NAMES)
def test_each_vendor_sample_is_found_where_it_stands(name):
    sample = vendor_samples()[name]
    text = "config:\n  é x\n  value " + sample + "  # end\n"
    start = len(text.split(sample)[0].encode())
    found = [m for m in on.scan_secrets(text) if m.secret_type == name]
    assert [(m.matched_text, m.start, m.end, m.line_number) for m in found] == [
        (sample, start, start + len(sample.encode()), 3)
    ]
    assert found[0].severity == dict((n, s) for n, s, _ in REFERENCE)[name]
    assert name in on.get_secret_types(text) and on.has_secrets(text)
    assert as_tuples(on.scan_secrets(text)) == ref_scan(text)


@pytest.mark.parametrize(
    "near_miss",
    [
        "AKIA" + "A" * 15,                                   # one character short
        "sk-" + "a" * 30,                                    # no marker
        "sk-ant-" + "a" * 19,
        "AIza" + "b" * 34,
        "ghx_" + "c" * 40,                                   # not a token type letter
        "gho_" + "d" * 35,
        "xoxz-1234567890-1234567890",
        "http://hooks.slack.com/services/TABC/BDEF/xyz",    # not the secure scheme
        "-----BEGIN PUBLIC KEY-----",
        "postgres://host-without-credentials/db",
        "password = short",                                  # value under 8 characters
        "eyJabc.notjwt.xyz",
        "sk_live_" + "e" * 23,
        "AC" + "g" * 32,                                     # not hex
        "SG." + "f" * 21 + "." + "f" * 43,
        'heroku "not-a-uuid"',
        "aws access key mentioned in prose",
    ],
)
def test_near_misses_are_not_secrets(near_miss):
    assert not on.has_secrets(near_miss)
    assert on.scan_secrets(near_miss) == [] and on.get_secret_types(near_miss) == []


def test_key_on_second_line():
    key = vendor_samples(1)["aws_access_key"]
    text = "first line\nexport KEY=" + key + "\nlast"
    (m,) = on.scan_secrets(text)
    assert (m.secret_type, m.severity, m.line_number, m.matched_text) == ("aws_access_key", "high", 2, key)
    assert on.get_secret_types(text) == ["aws_access_key"]
    summary = on.scan_secrets_summary(text)
    assert list(summary) == ["total_matches", "has_secrets", "by_type", "by_severity"]
    assert summary == {"total_matches": 1, "has_secrets": True, "by_type": {"aws_access_key": 1},
                       "by_severity": {"high": 1}}


@pytest.mark.parametrize(
    "text, name, severity, matched",
    [
        ("DATABASE=postgres://app:hunter2pw@db:5432/x rest", "database_url", "critical",
         "postgres://app:hunter2pw@db:5432/x"),
        ("MONGODB://u:p@h", "database_url", "critical", "MONGODB://u:p@h"),
        ('password = "correcthorse" tail', "generic_password", "medium", 'password = "correcthorse"'),
        ("PWD:abcdefgh", "generic_password", "medium", "PWD:abcdefgh"),
        ("-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE", "private_key", "critical", "-----BEGIN EC PRIVATE KEY-----"),
        ("-----BEGIN PRIVATE KEY-----", "private_key", "critical", "-----BEGIN PRIVATE KEY-----"),
    ],
)
def test_match_includes_keyword_separator_and_value(text, name, severity, matched):
    found = [(m.severity, m.matched_text) for m in on.scan_secrets(text) if m.secret_type == name]
    assert found == [(severity, matched)]


def test_results_are_listed_entry_by_entry_without_deduplication():
    s = vendor_samples(2)
    text = f"b {s['github_oauth']}\na {s['aws_access_key']}\napi_key={s['github_token']}"
    got = [(m.secret_type, m.line_number) for m in on.scan_secrets(text)]
    # gho_ tokens are also GitHub tokens; the assignment is also a generic API key
    assert got == [("aws_access_key", 2), ("github_token", 1), ("github_token", 3), ("github_oauth", 1),
                   ("generic_api_key", 3)]
    assert on.get_secret_types(text) == ["aws_access_key", "github_token", "github_oauth", "generic_api_key"]
    summary = on.scan_secrets_summary(text)
    assert summary["total_matches"] == 5
    assert summary["by_type"] == {"aws_access_key": 1, "github_token": 2, "github_oauth": 1, "generic_api_key": 1}
    assert summary["by_severity"] == {"high": 4, "medium": 1}


def test_offsets_are_utf8_bytes():
    key = vendor_samples(3)["aws_access_key"]
    text = "ünïcödé line\né" + key
    (m,) = on.scan_secrets(text)
    line_start = len("ünïcödé line\n".encode())
    assert (m.start, m.end, m.line_number) == (line_start + 2, line_start + 22, 2)
    assert text.encode()[m.start:m.end].decode() == key


def test_repr_never_shows_the_secret():
    text = "x\ny\npassword=" + "Zq9" * 5
    (m,) = on.scan_secrets(text)
    assert repr(m) == "SecretMatch(type='generic_password', severity='medium', line=3)"
    assert "Zq9" not in repr(m) and "Zq9" not in str(m)


def test_match_objects_are_read_only_records():
    (m,) = on.scan_secrets("AKIA" + "Q" * 16)
    with pytest.raises(AttributeError):
        m.matched_text = "x"
    with pytest.raises(TypeError):
        on.SecretMatch()
    assert on.SecretMatch.__doc__ == "Secret match result"


def test_empty_text():
    assert on.scan_secrets("") == [] and not on.has_secrets("") and on.get_secret_types("") == []
    assert on.scan_secrets_summary("") == {"total_matches": 0, "has_secrets": False, "by_type": {},
                                           "by_severity": {}}
    assert on.mask_secrets("") == ""


# ---- Unicode classes: \s is White_Space, \d is Nd, \w covers letters, marks, digits and connectors
@pytest.mark.parametrize(
    "text, name, matched",
    [
        ("password:\u3000abcdefgh", "generic_password", "password:\u3000abcdefgh"),  # ideographic space
        ("password=abcdefgh\u2028tail", "generic_password", "password=abcdefgh"),  # line separator ends it
        ("password=abcdefgh\u00a0tail", "generic_password", "password=abcdefgh"),  # no-break space too
        ("pwd=\u200babcdefg", "generic_password", "pwd=\u200babcdefg"),  # zero-width space is no space
        ("password=abcdefg\x1cxyz", "generic_password", "password=abcdefg\x1cxyz"),  # nor is U+001C
        ("mysql://\u00fcser:p\u00e4ss@h\u00f6st", "database_url", "mysql://\u00fcser:p\u00e4ss@h\u00f6st"),
        ("M" + "\u0663" * 23 + ".abcdef." + "\u00e9" * 27, "discord_token",
         "M" + "\u0663" * 23 + ".abcdef." + "\u00e9" * 27),  # Arabic-Indic digits, accented letters
        ("N" + "a" * 23 + ".e\u0301e\u0301e\u0301." + "\u203f" * 27, "discord_token",
         "N" + "a" * 23 + ".e\u0301e\u0301e\u0301." + "\u203f" * 27),  # combining marks, connector punctuation
        ("A\u212aIA" + "B" * 16, "aws_access_key", "A\u212aIA" + "B" * 16),  # Kelvin sign folds to k
    ],
)
def test_unicode_classes(text, name, matched):
    found = [m for m in on.scan_secrets(text) if m.secret_type == name]
    assert [m.matched_text for m in found] == [matched]
    assert found[0].end - found[0].start == len(matched.encode())


@pytest.mark.parametrize("text", ["M" + "a" * 23 + ".\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac." + "b" * 27,
                                  "M" + "\u00b2" * 23 + ".abcdef." + "b" * 27])  # a symbol; No is not Nd
def test_unicode_classes_refuse(text):
    assert "discord_token" not in on.get_secret_types(text)


# ---- Keyword, gap of up to 20 characters, quoted token (aws_secret_key, heroku_api_key)
KEYED = {name: rx for name, _, rx in COMPILED if name in ("aws_secret_key", "heroku_api_key")}


def keyed_reference(text):
    return [(n, m.group(0)) for n, rx in KEYED.items() for m in rx.finditer(text)]


def keyed_found(text):
    return [(m.secret_type, m.matched_text) for m in on.scan_secrets(text) if m.secret_type in KEYED]


def test_keyed_entries_agree_with_python_re_on_unicode_gaps():
    # The gap counts characters (é is one), stops at a line feed, and is greedy; the keyword and token
    # fold case the Unicode way (ſ is s, the Kelvin sign is k). Neither engine folds i here differently
    # from the other, so dotted and dotless i stay out of the mix.
    rng = random.Random(5)
    token40 = "".join(rng.choice(ALNUM + "/+") for _ in range(40))
    uid = str(uuid.UUID(int=rng.getrandbits(128)))
    pieces = ["aws", "AWſ", "amazon", "HEROKU", "heroKu", "é", "€", "😀", " ", "\n", "=", "'", '"',
              f"'{token40}'", f'"{token40}"', f"'{uid}'", f'"{uid}"', token40[:10], "x" * 7]
    for _ in range(400):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(25)))
        assert keyed_found(text) == keyed_reference(text), text


@pytest.mark.parametrize(
    "text, found",
    [
        ("aws" + "é" * 20 + "'" + "A" * 40 + "'", True),   # 20 characters of gap, 40 bytes
        ("aws" + "é" * 21 + "'" + "A" * 40 + "'", False),  # 21 is one too many
        ("aws\n'" + "A" * 40 + "'", False),               # the gap never spans a line
        ("AWS amazon '" + "A" * 40 + "'", True),           # the leftmost keyword starts the match
    ],
)
def test_keyed_gap(text, found):
    assert keyed_found(text) == keyed_reference(text)
    assert [m for _, m in keyed_found(text)] == ([text] if found else [])


def test_keyed_entries_on_a_text_dense_with_keywords_and_quotes():
    # One automaton for the whole pattern thrashes on this; the parts stay linear and agree with re.
    rng = random.Random(9)
    text = "".join(rng.choice(["aws", "heroku", "amazon", "'", '"', "a", "0", "/", "+", "-", "f"])
                   for _ in range(60_000))
    assert keyed_found(text) == keyed_reference(text)
    assert as_tuples(on.scan_secrets(text)) == ref_scan(text)


# ---- Texts dense with starts that can begin inside a pattern's own counted repetition: one automaton per
# pattern would track every combination of counters; the split matching must give re's matches exactly.
@pytest.mark.parametrize(
    "pieces",
    [
        ["sk-proj-", "a", "-", "_", "Z", " "],
        ["sk-ant-", "a", "-", "_", "."],
        ["AIza", "a", "-", "_", "z", "\n"],
        ["ghp_", "gho_", "a", "_", "0", "/"],
        ["M", "N", "a", "0", "Z", ".", "-", "_", "\u0663", ".abcdef.", "x" * 27, "." + "y" * 30],
        ["AKIA", "akia", "A", "K", "I", "0", "Z", "\u212a", "\u017f"],
        ["aws", "heroku", "amazon", "'", '"', "a", "0", "/", "+", "-", "f", "é", "\n"],
    ],
    ids=["openai-project", "anthropic", "google", "github", "discord", "aws-access", "keyword-gap-token"],
)
def test_dense_starts_agree_with_python_re(pieces):
    rng = random.Random(str(pieces))
    for size in (50, 400, 20_000):
        text = "".join(rng.choice(pieces) for _ in range(size))
        assert as_tuples(on.scan_secrets(text)) == ref_scan(text)
        assert on.get_secret_types(text) == list(dict.fromkeys(m[0] for m in ref_scan(text)))
        assert on.has_secrets(text) == bool(ref_scan(text))


@pytest.mark.parametrize(
    "text, matched",
    [
        ("x" + "M" * 30 + ".abcdef." + "b" * 27, "M" * 30 + ".abcdef." + "b" * 27),  # leftmost start wins
        ("N" + "a" * 22 + ".abcdef." + "b" * 27, None),                             # run one short
        ("NN" + "a" * 22 + ".abcdef." + "b" * 27, "NN" + "a" * 22 + ".abcdef." + "b" * 27),
        ("ghp_" + "a" * 35 + " ghp_" + "b" * 36, "ghp_" + "b" * 36),
        ("ghp_ghp_" + "c" * 32, "ghp_ghp_" + "c" * 32),                            # a start inside the run
    ],
)
def test_split_entries_edges(text, matched):
    got = [m.matched_text for m in on.scan_secrets(text) if m.secret_type in ("discord_token", "github_token")]
    assert got == ([matched] if matched else [])
    assert as_tuples(on.scan_secrets(text)) == ref_scan(text)


# ---- Masking
def test_mask_keeps_four_and_four_around_twelve():
    key = "AKIA" + "ABCDEFGHIJKLMNOP"
    text = f"before {key} after"
    assert on.mask_secrets(text) == "before AKIA************MNOP after"
    assert on.mask_secrets(text, visible_chars=10) == "before " + "*" * 20 + " after"
    assert on.mask_secrets(text, visible_chars=9) == "before AKIAABCDE**HIJKLMNOP after"
    assert on.mask_secrets(text, "#", 0) == "before " + "#" * 20 + " after"


def test_mask_hits_every_copy_even_where_no_pattern_matched():
    key = "AKIA" + "ZYXWVUTSRQPONMLK"
    text = f"{key} and again {key}; inside a word x{key}y"
    assert on.mask_secrets(text) == ref_mask(text)
    assert on.mask_secrets(text).count("AKIA************NMLK") == 3


def test_mask_with_a_multibyte_mask_character():
    text = "AKIA" + "B" * 16
    assert on.mask_secrets(text, "é", 4) == "AKIA" + "é" * 12 + "BBBB"
    assert on.mask_secrets(text, mask_char="😀", visible_chars=0) == "😀" * 20


def test_mask_cuts_on_character_boundaries():
    # 20 bytes: the cut after 5 bytes falls inside the first é, the cut before the last 5 inside another
    text = "pwd=" + "é" * 8
    assert on.mask_secrets(text, visible_chars=5) == "pwd=" + "*" * 12 + "éé"
    assert on.mask_secrets(text, visible_chars=5) == ref_mask(text, "*", 5)


@pytest.mark.parametrize("bad, exc", [("##", ValueError), ("", ValueError), ("ab", ValueError), (5, TypeError),
                                      (None, TypeError)])
def test_mask_char_must_be_one_character(bad, exc):
    with pytest.raises(exc) as info:
        on.mask_secrets("text", mask_char=bad)
    if exc is ValueError:
        assert str(info.value) == "expected a string of length 1"
    else:
        assert "while processing 'mask_char'" in info.value.__notes__


def test_visible_chars_is_unsigned():
    with pytest.raises(OverflowError):
        on.mask_secrets("x", visible_chars=-1)
    assert on.mask_secrets("AKIA" + "C" * 16, visible_chars=2**63) == "*" * 20


@pytest.mark.parametrize("mask_char", ["*", "a", "=", "é"])
@pytest.mark.parametrize("visible", [0, 2, 4, 9])
def test_mask_matches_the_reference_on_crowded_texts(mask_char, visible):
    # Copies, overlapping entries, secrets that contain the mask character, more than a few dozen distinct
    # secrets (the indexed path): the running replacement must come out byte for byte as written.
    rng = random.Random(f"{mask_char}{visible}")
    pieces = ["password=abcdefgh", "password=abcdefghij", "pwd=pwd=pwd=pwd=", "AKIA" + "K" * 16,
              "akia" + "k" * 16, "secret: '********x'", "password=****aaaa**", " ", "\n", "é",
              "password=ééééxyzé", "api_key=ABCDEFGHIJKLMNOPQRSTUV ", "AKIA", "aaaa", "====",
              "postgres://u:pa@h/db ", "0123456789abcdef"]
    for _ in range(40):
        text = "".join(rng.choice(pieces) + (str(rng.randrange(100)) if rng.random() < 0.3 else "")
                       for _ in range(rng.randrange(60)))
        assert on.mask_secrets(text, mask_char, visible) == ref_mask(text, mask_char, visible)


def test_mask_many_distinct_secrets_with_copies():
    lines = [f"user{i} password=val{i * 7919}xx" for i in range(3000)]
    lines += [f"copy of an earlier one: val{i * 7919}xx and password=val{i * 7919}xx" for i in range(0, 3000, 97)]
    text = "\n".join(lines)
    assert on.mask_secrets(text) == ref_mask(text)


@pytest.mark.parametrize("mask_char", ["K", "x"])
def test_mask_secrets_holding_the_mask_character_among_thousands(mask_char):
    # With "K" only the access-key id holds the mask character: the passwords after it keep the indexed path
    # while its own copies are looked for in the masked text. With "x" every password holds it.
    lines = ["AKIAKKKKKKKKKKKKKKKK"] + [f"user{i} password=val{i * 7919}xx" for i in range(3000)]
    lines += [f"again AKIAKKKKKKKKKKKKKKKK and val{i * 7919}xx" for i in range(0, 3000, 97)]
    text = "\n".join(lines)
    assert on.mask_secrets(text, mask_char) == ref_mask(text, mask_char)


# Shapes built against the masking engine's shortcuts, each checked byte for byte against the reference:
# - secrets that are suffixes and prefixes of one another, with copies inside longer ones;
# - the mask character inside every one of hundreds of distinct secrets (found again across masked bytes);
# - masked runs whose surroundings agree with later secrets near the run and differ further out, so that
#   looking runs up by their neighbourhood meets every run: on both sides of a run inside the secret, or on
#   the one side of a run that ends the secret;
# - the mask character occurring in the text before any masking, next to what gets masked;
# - secrets with two or three runs of the mask character, each run alike every masked key on its own, some
#   occurrences lining up with one masked run and one run the text had before masking, one such secret
#   replaced again and again, and runs of the mask character in unrelated lines.
def _nested_passwords(k):
    return " ".join("pwd=" * (i % 7 + 1) + "x" * (8 + i % 5) for i in range(k)) + " " + "pwd=" * 12 + "x" * 12


def _mask_char_inside_every_secret(k):
    return "".join(f"sk-ant-{i:020d}-x\n" for i in range(k)) + "".join(f"sk-ant-{i:020d}\n" for i in range(0, k, 7))


def _runs_alike_near_their_edges(k, c):
    keys = "".join(f"secret=AKIA{i:016d}Q0000000\n" for i in range(k))
    return keys + "".join(f"secret={c * 20}Q0000000{i}\n" for i in range(k)) + f"secret={c * 20}Q0000000\n"


def _runs_alike_on_their_left(k, c):
    # Half of the secrets ending in their run line up with a masked key (the run is long enough for some of
    # them), half differ from it eleven bytes before the run; each is replaced many times.
    keys = "".join(f"password=v{i % 10}000000000AKIA{i:016d}\n" for i in range(k))
    return keys + "".join(f"password={'vw'[i % 2]}{i % 10}000000000{c * (18 + i % 5)}\n" for i in range(k))


def _mask_characters_in_the_text(k, c):
    rng = random.Random(k)
    return " ".join(rng.choice([c * 3, "password=" + c * rng.randrange(1, 12) + "ab" + c, "AKIA" + "B" * 16,
                                c + "AKIA" + "C" * 16 + c, "pwd=" + c * 8]) for _ in range(k))


def _two_runs(k, c):
    keys = "".join(f"secret=AKIA{i:016d}QAKIA{i:016d}000\n" for i in range(k))
    halves = "".join(f"secret=AKIA{i:016d}Q{c * 20}000{i}\n" for i in range(0, k, 3))
    # One secret again every tenth line: its later replacements look only at what changed since
    again = f"secret={c * 20}Q{c * 20}000\n"
    return keys + halves + "".join(f"secret={c * 20}Q{c * 20}000{i}\n" + again * (i % 10 == 0) for i in range(k))


def _three_runs_among_other_runs(k, c):
    keys = "".join(f"secret=AKIA{i:016d}QAKIA{i:016d}QAKIA{i:016d}000\n" for i in range(k))
    other = "".join(f"note {c * 20}Q{c * 20}Q{c * 20}00{i} {c * 2}bold{c * 2} {c * 4}\n" for i in range(0, k, 2))
    halves = "".join(f"secret=AKIA{i:016d}Q{c * 20}Q{c * 20}000{i}\n" for i in range(0, k, 5))
    halves += "".join(f"secret={c * 20}QAKIA{i:016d}Q{c * 20}000{i}\n" for i in range(0, k, 7))
    return keys + other + halves + "".join(f"secret={c * 20}Q{c * 20}Q{c * 20}000{i}\n" for i in range(k))


@pytest.mark.parametrize("mask_char", ["*", "-", "x", "0", "é", "😀"])
@pytest.mark.parametrize("visible", [0, 4, 11])
@pytest.mark.parametrize("shape", ["nested", "inside", "alike", "alike_left", "in_text", "two_runs", "three_runs"])
def test_mask_matches_the_reference_on_hostile_shapes(shape, mask_char, visible):
    text = {"nested": lambda: _nested_passwords(300), "inside": lambda: _mask_char_inside_every_secret(300),
            "alike": lambda: _runs_alike_near_their_edges(200, mask_char),
            "alike_left": lambda: _runs_alike_on_their_left(200, mask_char),
            "in_text": lambda: _mask_characters_in_the_text(300, mask_char),
            "two_runs": lambda: _two_runs(200, mask_char),
            "three_runs": lambda: _three_runs_among_other_runs(150, mask_char)}[shape]()
    assert on.mask_secrets(text, mask_char, visible) == ref_mask(text, mask_char, visible)


# ---- Differential check against Python's re on real ASCII text
def _stdlib_ascii_texts(limit=60):
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    texts = []
    for path in sorted(root.glob("*.py")):
        data = path.read_bytes()
        if data.isascii():
            texts.append(data.decode())
        if len(texts) == limit:
            break
    return texts


def test_scan_agrees_with_python_re_on_the_standard_library():
    texts = _stdlib_ascii_texts()
    if not texts:
        pytest.skip("standard library sources not found")
    for text in texts:
        expected = ref_scan(text)
        assert as_tuples(on.scan_secrets(text)) == expected
        assert on.get_secret_types(text) == list(dict.fromkeys(n for n in NAMES if any(e[0] == n for e in expected)))
        assert on.has_secrets(text) == bool(expected)


@pytest.mark.parametrize("mask_char", ["a", "e", "=", "é"])
@pytest.mark.parametrize("visible", [0, 3])
def test_mask_matches_the_reference_on_source_with_planted_secrets(mask_char, visible):
    # Real source with secrets planted between its lines, some of them more than once. A mask character as
    # common as a letter leaves runs of the text's own on both sides of nearly every change, at every offset
    # within a 64-byte word, and many secrets hold several runs of it.
    texts = _stdlib_ascii_texts(12)
    if not texts:
        pytest.skip("standard library sources not found")
    rng = random.Random(f"planted{mask_char}{visible}")
    samples = [s for seed in range(4) for s in vendor_samples(seed).values()]
    out = []
    for line in "".join(texts).splitlines(keepends=True)[:4000]:
        out.append(line)
        if rng.random() < 0.1:
            out.append(f"    token = {rng.choice(samples)}  # {rng.choice(samples)[:rng.randrange(1, 12)]}\n")
    text = "".join(out)
    assert on.mask_secrets(text, mask_char, visible) == ref_mask(text, mask_char, visible)


def test_scan_agrees_with_python_re_on_synthetic_texts():
    rng = random.Random(7)
    samples = list(vendor_samples(11).values())
    noise = ["aws ", "AMAZON '", "heroku= '", '"', "'", " ", "\t", "\n", "=", ":", "api-key", "apisecret",
             "PASSWD", "secret", "xoxp-", "sk-", "eyJ", ".", "-----BEGIN ", "M", "N", "0123456789", "abcdef",
             "https://hooks.slack.com/services/", "redis://"]
    for _ in range(300):
        parts = [rng.choice(noise) for _ in range(rng.randrange(30))]
        for _ in range(rng.randrange(4)):
            parts.insert(rng.randrange(len(parts) + 1), rng.choice(samples))
        text = "".join(parts)
        assert as_tuples(on.scan_secrets(text)) == ref_scan(text), text
        assert on.mask_secrets(text) == ref_mask(text), text


# ---- Inputs built against backtracking engines complete, with the right answer
@pytest.mark.parametrize(
    "text, expected_types",
    [
        (" " * 1_000_000, []),
        ("aws" + "x" * 500_000 + "'", []),
        ("password=" * 200_000, ["generic_password"]),
        ('"' * 500_000 + "api_key" + "=" * 500_000, []),
        ("M" + "a" * 1_000_000 + ".", []),
        ("postgres://" + "a:" * 300_000, []),
        ("".join(random.Random(3).choice(["aws", "heroku", "'", '"', "a", "0", "f", "-"]) for _ in range(400_000)),
         []),
    ],
)
def test_adversarial_inputs(text, expected_types):
    assert on.get_secret_types(text) == expected_types
    assert on.has_secrets(text) == bool(expected_types)
    assert len(on.scan_secrets(text)) == (1 if expected_types else 0)
    assert len(on.mask_secrets(text)) == len(text)
