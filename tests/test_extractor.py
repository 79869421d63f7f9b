"""File paths, code blocks, shell commands and tool calls recovered from model prose."""

import pathlib
import random
import re
import sysconfig

import pytest

import ombrix_native as on

# The same patterns, run by Python's re: on ASCII text both engines agree, so any difference is a typo.
FILE_PATH_PATTERNS = [
    re.compile(r"""(?i)(?:to|file|path|in|create|write|save|modify|update|edit)\s+[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?"""),
    re.compile(r"""(?m)^[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?\s+(?:with|should|will)"""),
    re.compile(r"""(?i)(?:the|this)\s+file\s+[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?"""),
    re.compile(r"""`([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})`"""),
]
DIRECTORY = re.compile(r"""`([a-zA-Z0-9_./-]+)`""")
FENCED = re.compile(
    r"""(?is)```(?:python|py|javascript|js|typescript|ts|bash|sh|json|yaml|yml|toml|html|css|markdown|md|sql|go|rust|java|c|cpp|ruby|php)?\s*\n(.*?)```"""
)
INDENTED = re.compile(r"""(?m)(?:^|\n)((?:[ ]{4,}|\t).+(?:\n(?:[ ]{4,}|\t).+)*)""")
SHELL_PATTERNS = [
    re.compile(r"""(?is)```(?:bash|sh|shell|zsh)?\s*\n(.+?)```"""),
    re.compile(r"""(?i)(?:run|execute|command):\s*[`'"](.+?)[`'"]"""),
    re.compile(r"""(?m)(?:^|\n)\$\s+(.+?)(?:\n|$)"""),
]

WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def trim(s):
    return s.strip(WHITE_SPACE)


def ref_file_path(text):
    for pattern in FILE_PATH_PATTERNS:
        m = pattern.search(text)
        if m and m.group(1):
            return m.group(1)
    return None


def leading_ws_bytes(line):
    return len((line[: len(line) - len(line.lstrip(WHITE_SPACE))]).encode())


def ref_dedent(block):
    lines = block.split("\n")
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    k = min((leading_ws_bytes(l) for l in lines if trim(l)), default=0)
    out = []
    for line in lines:
        raw = line.encode()
        out.append(raw[k:].decode() if len(raw) > k else "")
    return trim("\n".join(out))


def ref_code_blocks(text):
    fenced = [trim(m.group(1)) for m in FENCED.finditer(text)]
    fenced = [b for b in fenced if b]
    if fenced:
        return fenced
    return [b for b in (ref_dedent(m.group(1)) for m in INDENTED.finditer(text)) if b]


def ref_shell_commands(text):
    out = []
    for pattern in SHELL_PATTERNS:
        out += [c for c in (trim(m.group(1)) for m in pattern.finditer(text)) if c]
    return out


def ref_tool_call(text, tool_name, current_file=None):
    family = tool_name.lower()
    if family in ("ls", "list"):
        m = DIRECTORY.search(text)
        return {"tool": "ls", "args": {"path": m.group(1) if m else "."}, "confidence": 0.8, "source": text[:100]}
    if family in ("read", "read_file"):
        path = ref_file_path(text)
        if path is None:
            return None
        return {"tool": "read", "args": {"path": path}, "confidence": 0.9, "source": text[:100]}
    if family in ("write", "write_file"):
        path = ref_file_path(text)
        if path is None:
            path = current_file
        blocks = ref_code_blocks(text)
        if path is None or not blocks:
            return None
        code = blocks[0]
        conf = 0.95 if path.endswith(".py") and ("def " in code or "class " in code) else 0.85
        return {"tool": "write", "args": {"path": path, "content": code}, "confidence": conf, "source": text[:200]}
    if family in ("run", "bash", "shell", "execute"):
        cmds = ref_shell_commands(text)
        if not cmds:
            return None
        return {"tool": "shell", "args": {"command": cmds[0]}, "confidence": 0.75, "source": text[:150]}
    return None


# Synthetic replies: fragments a model writes, joined at random so that patterns meet at odd places.
FRAGMENTS = [
    "I'll update src/app.py with the following code:\n",
    "Please edit `lib/util.ts` and ",
    "config.yaml should hold the defaults\n",
    "the file 'docs/README.md' explains it. ",
    "see `main.rs`",
    "in   \"a/b.c\" ",
    "write to notes.txt, then ",
    "```python\ndef f():\n    return 1\n```\n",
    "```bash\nnpm install\nnpm test\n```\n",
    "```\nplain fence\n```",
    "```js\n\n```",
    "```sh   \r\nls -la\r\n```\r\n",
    "    indented = 1\n    more = 2\n",
    "\tx = 1\n\t\ty = 2\n",
    "      \n",
    "Run: `make build` now. ",
    "execute: \"cargo test\"",
    "command:'ls' ",
    "$ pip install x\n",
    "$  echo hi",
    "\n$ \n",
    "Let me list `src/` for you. ",
    "` unclosed ",
    "```",
    "\n\n",
    "plain prose with no path. ",
    "file    x.PY ",
    "TO a.b\n",
    "\r\n",
    "    ",
]


def synthetic_texts(count, seed=7):
    rng = random.Random(seed)
    return ["".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(0, 12))) for _ in range(count)]


def real_texts(limit=300):
    """ASCII source files of the Python standard library, cut into reply-sized pieces."""
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    out = []
    for path in sorted(lib.glob("*.py"))[:limit]:
        text = path.read_text(encoding="utf-8", errors="replace")
        if not text.isascii() or re.search(r"[\x1c-\x1f]", text):
            continue  # Python's \s also takes \x1c-\x1f; keep to text where the engines agree
        out += [text[i : i + 4000] for i in range(0, min(len(text), 40000), 4000)]
    return out


@pytest.fixture(scope="module")
def corpus():
    return synthetic_texts(1500) + real_texts()


# --- the cases the behaviour is defined by ------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("Please update src/app.py with the fix", "src/app.py"),  # keyword form
        ("config.yaml should hold the defaults", "config.yaml"),  # at a line start
        ("no paths here", None),
        ("see `main.rs`", "main.rs"),  # backticks
        ("Open the file lib/x.c now", "lib/x.c"),  # "file" keyword before "the file" form
        ("", None),
        ("EDIT \"Cargo.toml\"", "Cargo.toml"),  # case-insensitive keyword, quotes dropped
        ("intro.txt", None),  # nothing around it
        ("x\nnotes.md will do", "notes.md"),  # second line start
    ],
)
def test_extract_file_path(text, expected):
    assert on.extract_file_path(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Here:\n```python\n  x = 1\n\n```\n", ["x = 1"]),
        ("    a = 1\n    b = 2", ["a = 1\nb = 2"]),
        # a fenced block wins over an indented one elsewhere
        ("```\nfenced\n```\n\n    indented\n", ["fenced"]),
        # empty fences are skipped, all non-empty ones kept in order
        ("```js\n```\n```sh\nls\n```\n```\nb\n```", ["ls", "b"]),
        # dedent by the smallest indent; deeper lines keep their extra indent; CRLF lines lose their CR
        ("x\n      if a:\r\n          b()\r\n      c\n", ["if a:\n    b()\nc"]),
        # whitespace-only lines inside the block become empty, not negative-indented
        ("        a\n     \n        b", ["a\n\nb"]),
        ("\tone\n\t\ttwo", ["one\n\ttwo"]),
        ("```python\nunclosed", []),
        ("", []),
    ],
)
def test_extract_code_blocks(text, expected):
    assert on.extract_code_blocks(text) == expected


def test_dedent_counts_bytes_of_unicode_whitespace():
    # U+3000 is three bytes of whitespace: a block indented by four spaces then U+3000 loses four bytes
    assert on.extract_code_blocks("    \u3000a\n    b") == ["a\nb"]
    # the common indent (5 bytes: tab + four spaces) ends inside U+00A0 of the deeper line: cut before it
    assert on.extract_code_blocks("\t    x\n\t   \xa0y") == ["x\n\xa0y"]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Run this:\n$ npm install\ncommand: 'make test'", ["make test", "npm install"]),
        ("```bash\nmake\nmake install\n```", ["make\nmake install"]),  # a whole block is one command
        ("$ a\n$ b\n$ a", ["a", "b", "a"]),  # duplicates kept
        ("run: `x` and RUN: 'x'", ["x", "x"]),
        ("nothing here", []),
    ],
)
def test_extract_shell_commands(text, expected):
    assert on.extract_shell_commands(text) == expected


def test_extract_shell_commands_trims_unicode_whitespace():
    assert on.extract_shell_commands("$\u3000ls -la\u2003\n") == ["ls -la"]


# --- tool calls -------------------------------------------------------------------------------------

def test_tool_call_list_family():
    text = "show directory `src/`"
    assert on.extract_tool_call(text, "LS") == {"tool": "ls", "args": {"path": "src/"}, "confidence": 0.8, "source": text}
    assert on.extract_tool_call("", "list") == {"tool": "ls", "args": {"path": "."}, "confidence": 0.8, "source": ""}


def test_tool_call_key_order():
    call = on.extract_tool_call("edit a.py\n```\nx\n```", "write")
    assert list(call) == ["tool", "args", "confidence", "source"]
    assert list(call["args"]) == ["path", "content"]


@pytest.mark.parametrize(
    "current_file, confidence",
    [("util.py", 0.95), ("util.txt", 0.85), ("util.PY", 0.85)],
)
def test_tool_call_write_confidence(current_file, confidence):
    text = "Here is the code:\n```python\ndef f():\n    pass\n```"
    call = on.extract_tool_call(text, "write", current_file)
    assert call["args"] == {"path": current_file, "content": "def f():\n    pass"}
    assert call["confidence"] == confidence


@pytest.mark.parametrize(
    "text, tool, current_file",
    [
        ("update a.py", "write", None),  # a path but no code
        ("```\nx\n```", "write_file", None),  # code but no path anywhere
        ("no path", "read", None),
        ("no command", "shell", None),
        ("read `a.py`", "grep", None),  # unknown family
        ("", "read", "a.py"),
    ],
)
def test_tool_call_none(text, tool, current_file):
    assert on.extract_tool_call(text, tool, current_file) is None


def test_tool_call_source_counts_characters():
    text = "\xe9" * 150
    assert on.extract_tool_call(text, "list")["source"] == "\xe9" * 100
    text = "run: 'x' " + "\U0001f600" * 200
    assert on.extract_tool_call(text, "Execute")["source"] == text[:150]


def test_tool_call_family_names_lowercase_fully():
    assert on.extract_tool_call("`a.py`", "READ_FILE")["tool"] == "read"
    # full lowercasing maps "İ" to "i" plus a combining dot, so this is not "list" (a one-to-one
    # mapping would make it "list")
    assert on.extract_tool_call("`a.py`", "L\u0130ST") is None


# --- differential checks against Python's re -------------------------------------------------------

def test_file_path_matches_python_re(corpus):
    for text in corpus:
        assert on.extract_file_path(text) == ref_file_path(text), text


def test_code_blocks_match_python_re(corpus):
    for text in corpus:
        assert on.extract_code_blocks(text) == ref_code_blocks(text), text


def test_shell_commands_match_python_re(corpus):
    for text in corpus:
        assert on.extract_shell_commands(text) == ref_shell_commands(text), text


@pytest.mark.parametrize("tool", ["ls", "read", "write", "shell"])
def test_tool_call_matches_reference(corpus, tool):
    for text in corpus[:800]:
        assert on.extract_tool_call(text, tool, "cur.py") == ref_tool_call(text, tool, "cur.py"), text


# --- batch -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("count", [0, 1, 9, 10, 12, 1000])  # both sides of the parallel threshold
def test_batch_extract_file_paths(count):
    texts = synthetic_texts(count, seed=count)
    assert on.batch_extract_file_paths(texts) == [on.extract_file_path(t) for t in texts]


def test_batch_refuses_a_string():
    with pytest.raises(TypeError):
        on.batch_extract_file_paths("a.py")


# --- argument errors and hostile sizes --------------------------------------------------------------

def test_argument_types():
    with pytest.raises(TypeError) as info:
        on.extract_tool_call("x", 5)
    assert "while processing 'tool_name'" in info.value.__notes__
    with pytest.raises(TypeError):
        on.extract_tool_call("x", "write", 3)


@pytest.mark.parametrize(
    "text",
    [
        " " * 2_000_000 + "x",
        "```\n" * 500_000,  # unclosed fences
        "\"'`" * 600_000,  # nested quotes
        ("    a" + "\n") * 400_000,  # one enormous indented block
        "$ " + " " * 2_000_000,
        "run: '" + "a" * 2_000_000,
    ],
    ids=["spaces", "fences", "quotes", "indented", "dollar", "unclosed-quote"],
)
def test_adversarial_inputs_finish(text):
    # linear-time engine: each of these runs in well under a second; a backtracking engine would not
    on.extract_file_path(text)
    on.extract_code_blocks(text)
    on.extract_shell_commands(text)
