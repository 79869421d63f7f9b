"""Reply cleaning, garbage and leakage detection, tool-name plausibility."""

import random
import re

import pytest

import ombrix_native as on
from test_extractor import WHITE_SPACE, real_texts, trim

# The same patterns, run by Python's re: on ASCII text both engines agree, so any difference is a typo.
TAG = re.compile(r"""<[^>]+>""")
CLEANUP = [
    (re.compile(r"""(</\w+>\s*){3,}"""), ""),
    (re.compile(r"""</?function[^>]*>"""), ""),
    (re.compile(r"""</?parameter[^>]*>"""), ""),
    (re.compile(r"""</?tool[^>]*>"""), ""),
    (re.compile(r"""</?IMPORTANT[^>]*>"""), ""),
    (re.compile(r"""\{"name":\s*"[^"]+",\s*"arguments":\s*\{[^}]*\}\}"""), ""),
    (re.compile(r"""\n{4,}"""), "\n\n\n"),
]
GARBAGE = [
    re.compile(p)
    for p in [
        r"""FUNCTION_CALL\s*\{""",
        r"""</function>\s*</function>""",
        r"""<parameter[^>]*>""",
        r"""(?m)^\s*\{\s*"name":\s*"[^"]+",\s*"arguments":""",
        r"""(?m)^\s*<IMPORTANT>""",
        r"""(?m)^\s*Do NOT""",
        r"""(?m)^\s*NEVER\s+""",
        r"""\[TOOL_REQUEST\]""",
        r"""\[END_TOOL_REQUEST\]""",
    ]
]
LEAKAGE = [
    ("no_new_params", re.compile(r"""(?i)Do not invent any new (?:or additional )?parameters.*""")),
    ("string_params", re.compile(r"""(?i)The parameter value should be passed as a string.*""")),
    ("multiple_funcs", re.compile(r"""(?i)If you want to call multiple functions.*""")),
    ("no_surround", re.compile(r"""(?i)Do NOT surround the function call.*""")),
    ("required_params", re.compile(r"""(?i)All parameters are required unless.*""")),
    ("no_direct_access", re.compile(r"""(?i)The agent is not allowed to directly access.*""")),
    ("begin_list_dir", re.compile(r"""(?i)Begin by calling list_directory.*""")),
]
TOOL_NAME = re.compile(r"""^[a-zA-Z][a-zA-Z0-9_]*\Z""")  # Python's $ would also accept a final line feed
MARKERS = [
    "<\uff5cbegin\u2581of\u2581thinking\uff5c>",
    "<\uff5cend\u2581of\u2581thinking\uff5c>",
    "<|begin_of_thinking|>",
    "<|end_of_thinking|>",
    "<think>",
    "</think>",
]


def lines(text):
    parts = text.split("\n")
    if text.endswith("\n"):
        parts.pop()
    return [p[:-1] if p.endswith("\r") else p for p in parts] if text else []


def ref_strip_markup(text):
    return " ".join(p for p in re.split(f"[{WHITE_SPACE}]+", TAG.sub(" ", text)) if p)


def ref_sanitize(text):
    for pattern, repl in CLEANUP:
        text = pattern.sub(repl, text)
    for marker in MARKERS:
        text = text.replace(marker, "")
    for _, pattern in LEAKAGE:
        text = pattern.sub("", text)
    text = "\n".join(l for l in lines(text) if not trim(l).startswith(("</", '{"name":')))
    text = "\n".join(l for l in lines(text) if not trim(l).startswith(("parameter=", "<parameter")))
    return trim(text)


def ref_is_garbage(text):
    return any(p.search(text) for p in GARBAGE)


def ref_leakage(text):
    found = [(len(text[: m.start()].encode()), len(text[: m.end()].encode()), name) for name, p in LEAKAGE for m in p.finditer(text)]
    return sorted(found, key=lambda r: r[0])


FRAGMENTS = [
    "Answer <think>reasoning</think> done. ",
    "<|begin_of_thinking|>hmm<|end_of_thinking|>",
    '{"name": "read", "arguments": {"path": "a"}}',
    '{"name":"x",  "arguments":{}}\n',
    "</div></span>\n  </p>  ",
    "</a></b></c>",
    "<function=read_file>",
    "</function>\n</function>",
    "<parameter=path>x.py</parameter>\n",
    "parameter=path\n",
    "  <IMPORTANT>keep this</IMPORTANT>\n",
    "<tool_call>call</tool_call>",
    "\n\n\n\n\n",
    "\r\n",
    "Do not invent any new parameters, ok?\n",
    "do NOT INVENT ANY NEW OR ADDITIONAL PARAMETERS",
    "The parameter value should be passed as a string.",
    "If you want to call multiple functions, then",
    "Do NOT surround the function call with backticks\n",
    "All parameters are required unless stated.\n",
    "The agent is not allowed to directly access files.",
    "Begin by calling list_directory.\n",
    "FUNCTION_CALL {",
    "[TOOL_REQUEST]",
    "[END_TOOL_REQUEST]",
    "NEVER do that\n",
    "\n   NEVER\tagain",
    "a < b and c > d ",
    "plain text, nothing special. ",
    "  ",
    "\n",
    "<br>",
]


def synthetic_texts(count, seed=11):
    rng = random.Random(seed)
    return ["".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(0, 14))) for _ in range(count)]


@pytest.fixture(scope="module")
def corpus():
    return synthetic_texts(1500) + real_texts(150)


# --- strip_markup ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("<p>Hello</p>  <b>world</b>", "Hello world"),
        ("a < b and c > d", "a d"),  # a comparison reads as a tag
        ("", ""),
        ("<br>", ""),
        ("x<a\nhref='y'>z", "x z"),  # a tag spans lines; tags separate words
        ("line1\n\n\tline2\u3000\u2003end ", "line1 line2 end"),  # Unicode White_Space collapses
        ("a<>b", "a<>b"),  # an empty pair is not a tag
        ("unclosed <tag", "unclosed <tag"),
    ],
)
def test_strip_markup(text, expected):
    assert on.strip_markup(text) == expected


# --- sanitize_response -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("Answer<think>why</think> done", "Answerwhy done"),
        ("a<\uff5cbegin\u2581of\u2581thinking\uff5c>b<\uff5cend\u2581of\u2581thinking\uff5c>c", "abc"),
        ('x\n{"name": "read", "arguments": {"path": "a"}}\ny', "x\n\ny"),  # rule 6 empties its line
        ("x\n</tool>\ny", "x\n\ny"),  # rule 4
        ("x\n</div> end\ny", "x\ny"),  # the whole line goes
        ("a\n\n\n\n\nb", "a\n\n\nb"),
        ("Result ok.\nDo not invent any new parameters, please", "Result ok."),
        ("keep\n  parameter=path\n<parameter x\nkeep2", "keep\nkeep2"),
        ("keep\n<parameter x>\nkeep2", "keep\n\nkeep2"),  # rule 3 empties the line first
        ("a\r\nb\r\n", "a\nb"),  # output uses bare line feeds
        ("</a> </b>\n</c> text", "text"),  # three closing tags in a row vanish first
        ("", ""),
        ("  \n\t ", ""),
    ],
)
def test_sanitize_response(text, expected):
    assert on.sanitize_response(text) == expected


def test_sanitize_removes_each_marker_once_in_order():
    # removing "<think>" can join the halves of another marker; removal is one pass per marker
    assert on.sanitize_response("<th<think>ink>x") == "<think>x"
    assert on.sanitize_response("</th<think>ink>x") == "x"


# --- is_garbage_content ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("[TOOL_REQUEST]", True),
        ("The weather is nice today.", False),
        ("", False),
        ("FUNCTION_CALL\n{", True),
        ("</function>  </function>", True),
        ('prose\n  {"name": "x", "arguments": 1', True),
        ("prose then Do NOT", False),  # only at a line start
        ("x\n  Do NOT", True),
        ("NEVER", False),  # needs whitespace after it
        ("\u3000NEVER\u3000x", True),  # Unicode whitespace on both sides
    ],
)
def test_is_garbage_content(text, expected):
    assert on.is_garbage_content(text) is expected


# --- validate_tool_name ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, expected",
    [
        ("read_file", (True, None)),
        ("", (False, "empty_or_invalid_type")),
        ("example_tool", (False, "invalid_prefix:example_")),
        ("my_tool", (False, "invalid_prefix:my_")),
        ("tool_names", (False, "invalid_prefix:tool_name")),
        ("read/", (False, "invalid_suffix")),
        ("<read", (False, "starts_with_tag")),
        ("read file", (False, "contains_whitespace")),
        ("read\tfile", (False, "contains_whitespace")),
        ("1read", (False, "starts_with_number")),
        ("read-file", (False, "invalid_characters")),
        ("<tool>", (False, "invalid_suffix")),
        ("read\n", (False, "invalid_characters")),  # a final line feed is not allowed
        ("r\xe9ad", (False, "invalid_characters")),
        ("Example_tool", (True, None)),  # prefixes are case-sensitive
    ],
)
def test_validate_tool_name(name, expected):
    assert on.validate_tool_name(name) == expected


# --- detect_leakage_patterns -------------------------------------------------------------------------

def test_leakage_sorted_by_start_with_byte_offsets():
    text = "\xe9 Begin by calling list_directory first\nDo not invent any new parameters."
    assert on.detect_leakage_patterns(text) == [
        (3, 40, "begin_list_dir"),  # "é" is two bytes
        (41, 74, "no_new_params"),
    ]


# --- differential checks against Python's re ---------------------------------------------------------

def test_strip_markup_matches_python_re(corpus):
    for text in corpus:
        assert on.strip_markup(text) == ref_strip_markup(text), text


def test_sanitize_matches_python_re(corpus):
    for text in corpus:
        assert on.sanitize_response(text) == ref_sanitize(text), text


def test_garbage_matches_python_re(corpus):
    for text in corpus:
        assert on.is_garbage_content(text) == ref_is_garbage(text), text


def test_leakage_matches_python_re(corpus):
    for text in corpus:
        assert on.detect_leakage_patterns(text) == ref_leakage(text), text


def test_tool_names_match_python_re():
    rng = random.Random(3)
    alphabet = "aZ_09-. /<>\t\n"
    for _ in range(3000):
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 6)))
        valid, reason = on.validate_tool_name(name)
        if valid:
            assert TOOL_NAME.match(name), name
        elif reason == "invalid_characters":
            assert not TOOL_NAME.match(name), name


# --- argument errors and hostile sizes ----------------------------------------------------------------

def test_argument_types():
    with pytest.raises(TypeError) as info:
        on.is_garbage_content(None)
    assert "while processing 'content'" in info.value.__notes__


@pytest.mark.parametrize(
    "text",
    [
        " " * 2_000_000,
        "<" * 2_000_000,
        "</a>" + " " * 2_000_000,
        '{"name": "' + "x" * 2_000_000,
        "\n" * 2_000_000,
        "Do not invent any new parameters" + "x" * 2_000_000,
    ],
    ids=["spaces", "open-tags", "closing-tag-spaces", "unclosed-json", "newlines", "long-leak"],
)
def test_adversarial_inputs_finish(text):
    on.strip_markup(text)
    on.sanitize_response(text)
    on.is_garbage_content(text)
    on.detect_leakage_patterns(text)
