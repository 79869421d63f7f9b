"""Secret scanning over real source text: the pattern table against Python's re and the detect-secrets package.

The corpus is the Python standard library's own source, concatenated up to 1 MB and 10 MB of UTF-8. The re
peer runs the same 20 patterns one after another; detect-secrets scans the same lines with its default
plugins. "clean" variants drop the lines where any pattern matches, so an answer of False needs a full pass.
Masking runs over the 1 MB corpus with secrets planted between its lines; its re peer masks as the function is
defined: every match of every pattern in the input, each matched text replaced wherever it occurs in the
running result (bytes.replace), which gives the same text.
"""
import functools
import pathlib
import random
import re
import string
import sys
import sysconfig

import pytest

import ombrix_native as on

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from test_secrets import masked_form  # noqa: E402

OURS = on.__name__
SIZES = {"1 MB": 1_000_000, "10 MB": 10_000_000}

PATTERNS = [re.compile(p) for p in [
    r"(?i)AKIA[0-9A-Z]{16}",
    r"""(?i)(?:aws|amazon).{0,20}['"][0-9a-zA-Z/+]{40}['"]""",
    r"sk-[a-zA-Z0-9]{20,}T3BlbkFJ[a-zA-Z0-9]{20,}",
    r"sk-proj-[a-zA-Z0-9_-]{80,}",
    r"sk-ant-[a-zA-Z0-9_-]{20,}",
    r"AIza[0-9A-Za-z_-]{35}",
    r"gh[pousr]_[A-Za-z0-9_]{36,}",
    r"gho_[A-Za-z0-9]{36}",
    r"xox[baprs]-[0-9]{10,13}-[0-9]{10,13}[a-zA-Z0-9-]*",
    r"https://hooks\.slack\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[a-zA-Z0-9]+",
    r"[MN][A-Za-z\d]{23,}\.[\w-]{6}\.[\w-]{27}",
    r"-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----",
    r"""(?i)(?:postgres|mysql|mongodb|redis)://[^\s'"]+:[^\s'"]+@[^\s'"]+""",
    r"""(?i)(?:api[_-]?key|apikey|api[_-]?secret)['":\s=]+['"]?([a-zA-Z0-9_-]{20,})['"]?""",
    r"""(?i)(?:password|passwd|pwd|secret)['":\s=]+['"]?([^\s'"]{8,})['"]?""",
    r"eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+",
    r"(?:sk|pk)_(?:live|test)_[a-zA-Z0-9]{24,}",
    r"AC[a-f0-9]{32}",
    r"SG\.[a-zA-Z0-9_-]{22}\.[a-zA-Z0-9_-]{43}",
    r"""(?i)heroku.{0,20}['"][0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}['"]""",
]]


def without_matches(text):
    """Drops every line a match touches (a match can span lines), until nothing matches."""
    while matches := on.scan_secrets(text):
        data = text.encode()
        lines = data.split(b"\n")
        drop = set()
        for m in matches:
            drop.update(range(m.line_number - 1, m.line_number + data.count(b"\n", m.start, m.end)))
        text = b"\n".join(line for i, line in enumerate(lines) if i not in drop).decode()
    return text


@functools.cache
def corpus(size, clean=False):
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    paths = sorted(root.rglob("*.py"))
    random.Random(0).shuffle(paths)  # a spread of the library, not only its first packages
    parts, total = [], 0
    for path in paths:
        try:
            parts.append(path.read_text(encoding="utf-8"))
        except (UnicodeDecodeError, OSError):
            continue
        total += len(parts[-1].encode())
        if total >= size:
            break
    if total < size:
        pytest.skip("not enough standard library source")
    text = "".join(parts).encode()[:size].decode("utf-8", "ignore")
    return without_matches(text) if clean else text


@functools.cache
def planted(size, seed=3):
    """The corpus with a secret after about one line in twelve, a quarter of them copies of earlier ones."""
    rng = random.Random(seed)
    alnum = string.ascii_letters + string.digits

    def rand(n, alphabet=alnum):
        return "".join(rng.choice(alphabet) for _ in range(n))

    makers = [
        lambda: "AKIA" + rand(16, string.ascii_uppercase + string.digits),
        lambda: f'password = "{rand(rng.randrange(8, 20))}"',
        lambda: f'api_key="{rand(32)}"',
        lambda: "ghp_" + rand(36),
        lambda: "sk-ant-api03-" + rand(60, alnum + "_-"),
        lambda: "postgres://admin:" + rand(12) + "@db.internal:5432/app",
        lambda: "sk_live_" + rand(24),
        lambda: "xoxb-" + rand(12, string.digits) + "-" + rand(13, string.digits) + "-" + rand(24),
        lambda: "AC" + rand(32, "0123456789abcdef"),
    ]
    out, secrets = [], []
    for line in corpus(size).splitlines(keepends=True):
        out.append(line)
        if rng.random() < 0.08:
            if secrets and rng.random() < 0.25:
                out.append(f"    token = {rng.choice(secrets)}  # planted again\n")
            else:
                secrets.append(rng.choice(makers)())
                out.append(f"    token = {secrets[-1]}  # planted\n")
    return "".join(out)


def re_mask_secrets(text, mask_char, visible):
    result, c = text.encode(), mask_char.encode()
    for p in PATTERNS:
        for m in p.finditer(text):
            s = m.group(0).encode()
            result = result.replace(s, masked_form(s, c, visible))
    return result.decode()


def re_has_secrets(text):
    return any(p.search(text) for p in PATTERNS)


def re_scan_secrets(text):
    out = []
    for p in PATTERNS:
        for m in p.finditer(text):
            out.append((m.group(0), m.start(), m.end()))
    return out


@pytest.fixture(scope="module")
def ds_scan_line():
    scan = pytest.importorskip("detect_secrets.core.scan")
    settings = pytest.importorskip("detect_secrets.settings")
    with settings.default_settings():  # its default plugin set
        yield scan.scan_line


def ds_scan(scan_line, lines):
    return [s for line in lines for s in scan_line(line)]


def run(benchmark, group, side, fn, *args, rounds, target=None):
    benchmark.group = group
    benchmark.extra_info["side"] = side
    if target is not None:
        benchmark.extra_info["target"] = target
    return benchmark.pedantic(fn, args=args, rounds=rounds, iterations=1, warmup_rounds=1 if rounds > 1 else 0)


def peer(request, side, kind, text):
    """(function, arguments, rounds) of a peer: re over the text, detect-secrets over its lines."""
    if side == "re":
        return (re_has_secrets if kind == "has" else re_scan_secrets), (text,), 5 if kind == "has" else 3
    return ds_scan, (request.getfixturevalue("ds_scan_line"), text.splitlines()), 1


PEERS = ["re", "detect-secrets"]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("clean", [False, True], ids=["raw", "clean"])
@pytest.mark.parametrize("side", [OURS, *PEERS])
def test_has_secrets(benchmark, request, side, clean, size):
    text = corpus(SIZES[size], clean)
    group = f"has_secrets, {size} stdlib source, {'clean' if clean else 'raw'}"
    if side == OURS:
        result = run(benchmark, group, side, on.has_secrets, text, rounds=20, target=">= 3x re")
        assert result == (not clean)
        return
    if side == "detect-secrets":
        # Its own plugins (entropy, keywords) report something within the first lines of any source file,
        # so "stop at the first finding" measures nothing; the full-scan comparison is scan_secrets's.
        pytest.skip("detect-secrets has no comparable early answer")
    fn, args, rounds = peer(request, side, "has", text)
    run(benchmark, group, side, fn, *args, rounds=rounds)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("side", [OURS, *PEERS])
def test_scan_secrets(benchmark, request, side, size):
    text = corpus(SIZES[size])
    group = f"scan_secrets, {size} stdlib source"
    if side == OURS:
        assert run(benchmark, group, side, on.scan_secrets, text, rounds=10, target=">= 3x re, >= 50x detect-secrets")
        return
    fn, args, rounds = peer(request, side, "scan", text)
    assert run(benchmark, group, side, fn, *args, rounds=rounds)


@pytest.mark.parametrize("mask_char", ["*", "a"])
@pytest.mark.parametrize("side", [OURS, "re"])
def test_mask_secrets(benchmark, side, mask_char):
    # "a" sits inside many secrets and all over the text: the masked text is searched across changed bytes.
    text = planted(SIZES["1 MB"])
    group = f"mask_secrets, 1 MB stdlib source with secrets planted, mask {mask_char!r}"
    if side == OURS:
        result = run(benchmark, group, side, on.mask_secrets, text, mask_char, 4, rounds=10, target=">= 3x re")
        assert result == re_mask_secrets(text, mask_char, 4)
    else:
        result = run(benchmark, group, side, re_mask_secrets, text, mask_char, 4, rounds=3)
    assert result != text
