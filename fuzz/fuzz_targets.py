"""Coverage-guided fuzzers (atheris / libFuzzer) for every reader of untrusted text in ombrix_native.

    python fuzz/fuzz_targets.py TARGET [libFuzzer flags...]     e.g.  json -runs=1000000 -max_len=4096

Run through fuzz/run.sh, which builds the instrumented module and preloads the sanitizer runtime. Each target
seeds its corpus from the repository's testdata/ (see seed_corpus below). A target fails on a crash, a
sanitizer report, an exception of a type the function never raises for bad text, or a broken invariant.
"""

import base64
import os
import pathlib
import sys
import unicodedata

import atheris

import ombrix_native as on

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTDATA = ROOT / "testdata"


def text_of(data: bytes) -> str:
    # surrogates cannot cross into the module (the binding refuses them before any reader runs)
    return data.decode("utf-8", "replace")


def fuzz_json(data):
    text = text_of(data)
    valid = on.is_valid_json(text)
    kind = on.get_json_type(text)
    try:
        call = on.ToolCall("id", "name", text)
    except ValueError:
        assert not valid, text
    else:
        assert valid, text
        # what the reader accepted it writes back compactly, and that text reads back the same
        assert on.is_valid_json(call.arguments)
        assert on.get_json_type(call.arguments) == kind
        assert on.ToolCall("id", "name", call.arguments).arguments == call.arguments
    on.coerce_string_type(text)
    on.normalize_json_string(text)
    on.repair_quotes(text)


def fuzz_repair_json(data):
    text = text_of(data)
    out = on.repair_json(text)
    assert isinstance(out, str)
    on.batch_normalize_json_strings([text, out])


def fuzz_extract_json_objects(data):
    raw = data.decode("utf-8", "replace").encode()
    last = -1
    for start, end, text in on.extract_json_objects(text_of(data)):
        # byte offsets in ascending order; what they span is the object as found, or its repair when only
        # the repaired form reads as JSON
        assert last < start < end <= len(raw), (start, end)
        found = raw[start:end].decode()
        assert text == found or text == on.repair_json(found), (found, text)
        assert on.is_valid_json(text)
        last = start


def fuzz_yaml(data):
    text = text_of(data)
    valid = on.validate_yaml(text)
    try:
        on.parse_yaml(text)
    except ValueError:
        assert not valid, text
    except TypeError as e:  # a valid document whose mapping key is a list or mapping cannot become a dict
        assert valid and "unhashable" in str(e), text
    else:
        assert valid, text
    for fn in (on.parse_yaml_with_env, on.extract_workflow_names):
        try:
            fn(text)
        except (ValueError, TypeError):
            pass


def fuzz_streaming_filter(data):
    fdp = atheris.FuzzedDataProvider(data)
    suppress = fdp.ConsumeBool()
    limit = fdp.ConsumeIntInRange(0, 64)
    text = fdp.ConsumeUnicodeNoSurrogates(fdp.remaining_bytes())
    f = on.StreamingFilter(suppress, limit)
    # random chunking: cut points taken from the text's own characters so the run is reproducible
    pos, seed = 0, len(text)
    while pos < len(text):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        step = 1 + seed % 7
        f.process_chunk(text[pos:pos + step])
        f.get_state(), f.should_abort(), f.get_abort_reason(), f.get_thinking_length()
        pos += step
    f.flush()
    f.reset()
    on.strip_thinking_tokens(text), on.find_thinking_tokens(text), on.extract_thinking_content(text)
    d = on.ThinkingDetector()
    d.record_thinking(text)
    d.record_thinking(text)


def fuzz_extract(data):
    text = text_of(data)
    on.extract_file_path(text)
    on.extract_code_blocks(text)
    on.extract_shell_commands(text)
    on.extract_tool_call(text, "read_file", "a.py")
    on.extract_tool_call(text, text[:12], None)
    on.batch_extract_file_paths([text, text[::-1]])


def fuzz_sanitize(data):
    text = text_of(data)
    on.sanitize_response(text)
    on.is_garbage_content(text)
    on.detect_leakage_patterns(text)
    on.strip_markup(text)
    on.validate_tool_name(text)


def fuzz_secrets(data):
    text = text_of(data)
    found = on.scan_secrets(text)
    assert on.has_secrets(text) == bool(found)
    masked = on.mask_secrets(text)
    assert isinstance(masked, str)
    on.get_secret_types(text)
    on.scan_secrets_summary(text)


_BPE = None


def bpe_pair():
    global _BPE
    if _BPE is None:
        import tiktoken  # the peer the encoder must agree with
        pat = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
               r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+$|\s+")
        ranks = {}
        for line in (TESTDATA / "bpe" / "cl100k_base.tiktoken").read_bytes().splitlines():
            if line:
                token, rank = line.split()
                ranks[base64.b64decode(token)] = int(rank)
        specials = {"<|endoftext|>": 100257, "<|endofprompt|>": 100276}
        peer = tiktoken.Encoding("cl100k_base", pat_str=pat, mergeable_ranks=ranks, special_tokens=specials)
        ours = on.BpeTokenizer("cl100k_base", list(ranks.items()), list(specials.items()))
        _BPE = ours, peer
    return _BPE


def fuzz_bpe(data):
    text = text_of(data)
    # tiktoken's pattern engine carries newer Unicode tables than the system's ICU (and this Python's
    # unicodedata): a character assigned since then is a letter to one side and unassigned to the other,
    # which splits pieces differently. Such texts compare the tables, not the encoder.
    if any(unicodedata.category(c) == "Cn" for c in text):
        return
    ours, peer = bpe_pair()
    got = ours.encode(text)
    assert got == peer.encode(text, allowed_special="all"), text
    assert ours.count_tokens(text) == len(got)


TARGETS = {
    "json": fuzz_json,
    "repair_json": fuzz_repair_json,
    "extract_json_objects": fuzz_extract_json_objects,
    "yaml": fuzz_yaml,
    "streaming_filter": fuzz_streaming_filter,
    "extract": fuzz_extract,
    "sanitize": fuzz_sanitize,
    "secrets": fuzz_secrets,
    "bpe": fuzz_bpe,
}


def seed_files(target):
    """Seed inputs from the test data: JSON texts, YAML cases, and prose-like texts for the scanners."""
    json_dir = TESTDATA / "json-test-suite" / "test_parsing"
    yaml_dir = TESTDATA / "yaml-test-suite"
    if target in ("json", "repair_json", "extract_json_objects"):
        return sorted(json_dir.glob("*.json"))
    if target == "yaml":
        return sorted(yaml_dir.rglob("in.yaml"))
    # the scanners see mixed text: YAML and JSON cases hold quoting, paths, markup and code-like lines
    return sorted(yaml_dir.rglob("in.yaml"))[:150] + sorted(json_dir.glob("y_*.json"))[:100]


def seed_corpus(target, folder):
    folder.mkdir(parents=True, exist_ok=True)
    if any(folder.iterdir()):
        return
    for i, path in enumerate(seed_files(target)):
        (folder / f"seed{i:04d}").write_bytes(path.read_bytes()[:4096])


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        sys.exit(f"usage: {sys.argv[0]} {{{'|'.join(TARGETS)}}} [libFuzzer flags]")
    target = sys.argv.pop(1)
    args = sys.argv
    if not any(not a.startswith("-") for a in args[1:]):  # no input files or folders given: the own corpus
        corpus = pathlib.Path(os.environ.get("OMBRIX_FUZZ_CORPUS", ROOT / "build" / "fuzz-corpus")) / target
        seed_corpus(target, corpus)
        args = args + [str(corpus)]
    atheris.Setup(args, TARGETS[target])
    atheris.Fuzz()


if __name__ == "__main__":
    main()
