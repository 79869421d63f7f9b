"""The module as one product under load: every stateless function, constructor and read-only method from many
threads at once, re-entry into the stateful objects, and reference counts and process size over many calls.

Counts are kept small for the everyday suite; OMBRIX_STRESS_FULL=1 runs the full counts (10,000 calls per
function per thread, 100,000 calls per function for the memory check) and prints the growth per function.
"""

import gc
import gzip
import json
import math
import os
import sys
import threading
import types

import pytest

import ombrix_native as on

FULL = os.environ.get("OMBRIX_STRESS_FULL") == "1"
THREADS = 8
CALLS_PER_THREAD = 10_000 if FULL else 60
MEMORY_CALLS = 100_000 if FULL else 1_500
PAGE = os.sysconf("SC_PAGE_SIZE")
# AddressSanitizer keeps freed memory in quarantine, so process size says nothing there (its leak check does)
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PROSE = (
    "I need to check the file src/main.py first. Let me read it. "
    "Then I will refactor the parser and run the tests.\n\n"
    "```python\nimport os\nprint(os.getcwd())\n```\n"
    "Run `pytest -q tests/` and then `git status`.\n"
)
THINKING = "<think>Let me think. Let me think. Let me think about the plan.</think>The answer is 42."
SECRETY = "aws AKIAIOSFODNN7EXAMPLE and token ghp_" + "a1B2" * 9 + " password=hunter2hunter2"
SOURCE = "import os\nimport numpy as np\nfrom collections import deque\n\ndef f(x):\n    return os.path.join(x)\n"
YAML = "name: build\non: push\njobs:\n  test:\n    runs-on: ubuntu\n    steps:\n      - run: make ${HOME:-/root}\n"
VECS = [[0.1 * i + 0.01 * j for j in range(8)] for i in range(1, 7)]
GRAPH = {"a": ["b", "c"], "b": ["c"], "c": ["a", "d"], "d": []}
WGRAPH = {"a": {"b": 1.0, "c": 2.5}, "b": {"c": 1.0}, "c": {"a": 0.5}, "d": {}}
PATTERNS = ["error", "warn", "fail", "TODO"]
BROKEN_JSON = "{'a': 1, \"b\": [1, 2,], c: tru"


def quantized():
    return on.quantize_embedding(VECS[0])


def message():
    call = on.ToolCall("c1", "read_file", '{"path": "a.py"}')
    return on.Message(on.Role.Assistant, "hi", [call], None)


def stream_chunk():
    return on.StreamChunk("par", [on.ToolCall("c2", "ls", "{}")], False, on.Usage(1, 2, 3))


def slots():
    return [on.MessageSlot(i, 10 * (i + 1), 50 + i, "user" if i else "system", i / 10) for i in range(6)]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("stress")
    log = "\n".join(json.dumps({"session_id": s, "event_type": "tool_call"}) for s in "abcab") + "\n"
    (root / "u.jsonl").write_text(log)
    (root / "u.jsonl.gz").write_bytes(gzip.compress(log.encode()))
    (root / "w.yaml").write_text(YAML)
    return root


def stateless_calls(files):
    """(name, args) for every module function; the arguments are built once and shared by all threads."""
    usage, usage_gz, yaml_path = str(files / "u.jsonl"), str(files / "u.jsonl.gz"), str(files / "w.yaml")
    return [
        ("echo_message", (message(),)),
        ("echo_stream_chunk", (stream_chunk(),)),
        ("rolling_hash_blocks", (PROSE * 3, 20)),
        ("normalize_block", ("  Some   Block\n of text  ",)),
        ("find_duplicate_blocks", (PROSE * 3, 20)),
        ("cosine_similarity", (VECS[0], VECS[1])),
        ("batch_cosine_similarity", (VECS[0], VECS)),
        ("similarity_matrix", (VECS[:3], VECS, True)),
        ("top_k_similar", (VECS[0], VECS, 3)),
        ("batch_normalize_vectors", (VECS,)),
        ("batch_cosine_similarity_normalized", (VECS[0], VECS)),
        ("top_k_similar_normalized", (VECS[0], VECS, 3)),
        ("repair_json", (BROKEN_JSON,)),
        ("extract_json_objects", ('text {"a": 1} more [1, 2] and {"b": {"c": null}}',)),
        ("compute_signature", ("read_file", {"path": "a.py", "n": [1, 2.5, None, True]})),
        ("compute_batch_signatures", ([("read", {"p": 1}), ("w", {}), ("x", {"b": [1], "a": 2.0})],)),
        ("signature_similarity", ("read_file:path=a", "read_file:path=b")),
        ("strip_thinking_tokens", (THINKING,)),
        ("contains_thinking_tokens", (THINKING,)),
        ("find_thinking_tokens", (THINKING,)),
        ("extract_thinking_content", (THINKING,)),
        ("detect_circular_phrases", ("let me check. let me check. let me check. let me check.",)),
        ("count_circular_patterns", ("let me check. let me check. let me check.",)),
        ("find_circular_patterns", ("I will now. I will now. I will now. let me see",)),
        ("classify_task", ("please fix the failing test and do not change the API",)),
        ("has_action_keywords", ("please fix the bug",)),
        ("has_analysis_keywords", ("explain why this fails",)),
        ("has_generation_keywords", ("generate a new module",)),
        ("has_negation", ("don't touch that",)),
        ("find_all_keywords", ("fix and explain and create, not delete",)),
        ("chunk_by_sentences", (PROSE * 4, 80, 10)),
        ("chunk_by_chars", (PROSE * 4, 80, 10)),
        ("chunk_by_paragraphs", (PROSE * 4, 80, 10)),
        ("detect_doc_type", (SOURCE,)),
        ("count_tokens_approx", (PROSE,)),
        ("count_lines", (PROSE,)),
        ("find_line_boundaries", (PROSE,)),
        ("line_at_offset", (PROSE, 70)),
        ("chunk_with_overlap", (PROSE * 4, 80, 10)),
        ("scan_secrets", (SECRETY,)),
        ("has_secrets", (SECRETY,)),
        ("get_secret_types", (SECRETY,)),
        ("mask_secrets", (SECRETY, "#", 3)),
        ("list_secret_patterns", ()),
        ("scan_secrets_summary", (SECRETY,)),
        ("contains_any_pattern", ("a warning and an Error", PATTERNS, True)),
        ("find_all_patterns", ("a warning and an Error, fail fail", PATTERNS, True)),
        ("count_pattern_matches", ("a warning and an Error, fail fail", PATTERNS, False)),
        ("get_matched_pattern_indices", ("a warning and an Error", PATTERNS, True)),
        ("batch_contains_any", (["no", "an error", "TODO: x", ""], PATTERNS, True)),
        ("weighted_pattern_score", ("a warning and an Error", PATTERNS, [1.0, 0.5, 2.0, 0.25], True)),
        ("extract_file_path", (PROSE,)),
        ("extract_code_blocks", (PROSE,)),
        ("extract_shell_commands", (PROSE,)),
        ("extract_tool_call", ('read_file("src/a.py") or {"path": "b.py"}', "read_file", "c.py")),
        ("batch_extract_file_paths", ([PROSE, "open lib/x.rs now", ""],)),
        ("sanitize_response", (THINKING + "\n\n\n<|im_end|>",)),
        ("is_garbage_content", ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)),
        ("detect_leakage_patterns", ("As an AI language model, my system prompt says",)),
        ("strip_markup", ("<b>bold</b> and **more**",)),
        ("validate_tool_name", ("read_file",)),
        ("quantize_embedding", (VECS[0],)),
        ("batch_quantize_embeddings", (VECS,)),
        ("dequantize_embedding", (quantized(),)),
        ("quantized_cosine_similarity", (quantized(), on.quantize_embedding(VECS[1]))),
        ("batch_quantized_cosine_similarity", (quantized(), [on.quantize_embedding(v) for v in VECS])),
        ("matmul_vector", (VECS, VECS[0])),
        ("batch_matmul_vector", (VECS, VECS[:3])),
        ("random_projection", (VECS, 4, 7)),
        ("pairwise_distances", (VECS,)),
        ("knn_graph", (VECS, 2)),
        ("parse_yaml", (YAML,)),
        ("parse_yaml_with_env", (YAML,)),
        ("parse_yaml_file", (yaml_path,)),
        ("parse_yaml_file_with_env", (yaml_path,)),
        ("validate_yaml", (YAML,)),
        ("extract_workflow_names", (YAML,)),
        ("is_stdlib_module", ("os.path",)),
        ("batch_is_stdlib_modules", (["os", "numpy", "json.decoder", ""],)),
        ("filter_stdlib_imports", (["os", "numpy", "json.decoder", "requests"],)),
        ("extract_identifiers", (SOURCE,)),
        ("extract_identifiers_with_positions", (SOURCE,)),
        ("coerce_string_type", ("12.5",)),
        ("batch_coerce_string_types", (["1", "true", "null", "x", "[1]", "-0.0"],)),
        ("normalize_json_string", (BROKEN_JSON,)),
        ("batch_normalize_json_strings", ([BROKEN_JSON, "{}", "nope"],)),
        ("repair_quotes", ("{'a': 'b'}",)),
        ("is_valid_json", ('{"a": [1, 2e5, "x"]}',)),
        ("get_json_type", ("[1, 2]",)),
        ("pagerank", (GRAPH, 0.85, 50, 1e-8)),
        ("weighted_pagerank", (WGRAPH, 0.85, 50)),
        ("betweenness_centrality", (GRAPH, True)),
        ("connected_components", (GRAPH,)),
        ("detect_cycles", (GRAPH,)),
        ("count_tokens_fast", (PROSE,)),
        ("count_tokens_fast_batch", ([PROSE, THINKING, SECRETY, ""],)),
        ("fit_context", (slots(), 120, "smart", True)),
        ("truncate_message", ("\n".join(f"line {i} " * 5 for i in range(40)), 30, 3)),
        ("batch_score_messages", ([50, 100, 0], [10.0, 12.0, 1.0])),
        ("scan_usage_file", (usage,)),
        ("scan_usage_files", ([usage, usage_gz, str(files / "missing")],)),
    ]


SMALL_RANKS = [(bytes([i]), i) for i in range(256)] + [(b"ab", 256), (b"abc", 257), (b" ab", 258)]


def method_calls():
    """(name, callable, args) for the constructors and the read-only methods of the module's classes."""
    matcher = on.PatternMatcher(PATTERNS, True)
    bpe = on.BpeTokenizer("small", SMALL_RANKS, [("<|end|>", 300)])
    index = on.EmbeddingIndex(VECS, list("abcdef"))
    q = quantized()
    text = "a warning and an Error, fail TODO fail"
    return [
        ("ToolCall", on.ToolCall, ("c1", "read_file", '{"path": "a.py", "n": [1, 2.5]}')),
        ("Usage", on.Usage, (1, 2, 3)),
        ("Message", on.Message, (on.Role.User, "hi", None, None)),
        ("StreamChunk", on.StreamChunk, ("x", None, True, on.Usage(1, 1, 2))),
        ("MessageSlot", on.MessageSlot, (0, 10, 200, "tool", 0.5)),
        ("ChunkInfo", on.ChunkInfo, ("t", 1, 2, 3, 4, 5, 6)),
        ("QuantizedEmbedding", on.QuantizedEmbedding, ([1, -2, 3], 0.5, 1)),
        ("PatternMatcher", on.PatternMatcher, (PATTERNS, False)),
        ("TaskClassifier", on.TaskClassifier, (0.2, 10)),
        ("BpeTokenizer", on.BpeTokenizer, ("small", SMALL_RANKS, [("<|end|>", 300)])),
        ("EmbeddingIndex", on.EmbeddingIndex, (VECS[:2], ["a", "b"])),
        ("StreamingFilter", on.StreamingFilter, (True, 100)),
        ("ThinkingDetector", on.ThinkingDetector, (3, 0.65, 10, 2)),
        ("Role.as_str", on.Role.Tool.as_str, ()),
        ("TaskClassifier.classify", on.TaskClassifier().classify, ("please fix the failing test, not docs",)),
        ("ClassificationResult.to_legacy_dict", on.classify_task("write a new parser").to_legacy_dict, ()),
        ("PatternMatcher.find_all", matcher.find_all, (text,)),
        ("PatternMatcher.contains_any", matcher.contains_any, (text,)),
        ("PatternMatcher.count_matches", matcher.count_matches, (text,)),
        ("PatternMatcher.matched_patterns", matcher.matched_patterns, (text,)),
        ("PatternMatcher.matched_pattern_strings", matcher.matched_pattern_strings, (text,)),
        ("PatternMatcher.count_by_pattern", matcher.count_by_pattern, (text,)),
        ("PatternMatcher.get_pattern", matcher.get_pattern, (2,)),
        ("PatternMatcher.pattern_count", matcher.pattern_count, ()),
        ("PatternMatcher.replace_all", matcher.replace_all, (text, "[x]")),
        ("PatternMatcher.replace_all_with", matcher.replace_all_with, (text, ["1", "2", "3", "4"])),
        ("QuantizedEmbedding.dim", q.dim, ()),
        ("QuantizedEmbedding.dequantize", q.dequantize, ()),
        ("QuantizedEmbedding.dot", q.dot, (on.quantize_embedding(VECS[2]),)),
        ("BpeTokenizer.encode", bpe.encode, ("abc ab abcd <|end|> x",)),
        ("BpeTokenizer.count_tokens", bpe.count_tokens, ("abc ab abcd <|end|> x",)),
        ("BpeTokenizer.count_tokens_batch", bpe.count_tokens_batch, (["abc ab", "", "<|end|>"],)),
        ("EmbeddingIndex.query", index.query, (VECS[1], 3, 0.1)),
        ("EmbeddingIndex.similarities", index.similarities, (VECS[1],)),
        ("EmbeddingIndex.len", index.len, ()),
        ("EmbeddingIndex.dim", index.dim, ()),
    ]


def all_calls(files):
    return [(name, getattr(on, name), args) for name, args in stateless_calls(files)] + method_calls()


def canon(value):
    """A structural, comparable form of a result: instances of the module's classes by their attributes,
    floats by their exact bits (so NaN compares and -0.0 differs from 0.0)."""
    if isinstance(value, float):
        return ("f", value.hex()) if not math.isnan(value) else ("f", "nan")
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [canon(v) for v in value]
    if isinstance(value, dict):
        return "dict", [(canon(k), canon(v)) for k, v in value.items()]
    if type(value).__module__ == "ombrix_native":
        getters = [a for a, d in vars(type(value)).items() if isinstance(d, types.GetSetDescriptorType)]
        own_repr = repr(value) if "__repr__" in vars(type(value)) else None
        return type(value).__name__, [(a, canon(getattr(value, a))) for a in sorted(getters)], own_repr
    return value


def test_every_function_is_covered(files):
    names = {name for name, _ in stateless_calls(files)}
    functions = {n for n in on.__all__ if callable(getattr(on, n)) and not isinstance(getattr(on, n), type)}
    assert functions - names == set()


def test_threads_agree_with_single_thread(files):
    calls = all_calls(files)
    expected = [canon(fn(*args)) for _, fn, args in calls]
    mismatches = []
    barrier = threading.Barrier(THREADS)

    def worker(offset):
        barrier.wait()
        for i in range(CALLS_PER_THREAD):
            # each thread walks the table from its own start so different functions overlap in time
            for k in range(len(calls)):
                j = (k + offset * 13 + i) % len(calls)
                name, fn, args = calls[j]
                got = canon(fn(*args))
                if got != expected[j]:
                    mismatches.append((name, got, expected[j]))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert mismatches == []


def test_stateful_objects_agree_across_threads():
    # one instance per thread: the same stream of calls must give the same outcomes everywhere
    chunks = ["Hello <think>pla", "nning the work", "</think> done", " and <thinking>more"]
    thoughts = ["I will check the file now."] * 4 + ["Let me look at the tests again."] * 3

    def run():
        f = on.StreamingFilter(True, 20)
        d = on.ThinkingDetector()
        index = on.EmbeddingIndex(VECS[:3], ["a", "b", "c"])
        out = []
        for _ in range(CALLS_PER_THREAD // 4 + 1):
            out += [canon(f.process_chunk(c)) for c in chunks] + [canon(f.flush()), f.get_state()]
            f.reset()
            out += [canon(d.record_thinking(t)) for t in thoughts]
            d.reset()
            index.add(VECS[3:], ["d", "e", "f"])
            out.append(canon(index.query(VECS[0], 4, 0.0)))
        return out

    expected = run()
    results = [None] * THREADS

    def worker(t):
        results[t] = run()

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)


class Reenter:
    """An integer or float argument whose conversion calls back into the object under call."""

    def __init__(self, value, action):
        self.value, self.action, self.error = value, action, None

    def _enter(self):
        try:
            self.action()
        except RuntimeError as e:
            self.error = str(e)

    def __index__(self):
        self._enter()
        return self.value

    def __float__(self):
        self._enter()
        return float(self.value)


OUTER = {
    # add() holds exclusive access while a vector component is converted through __float__
    "add": lambda ix, hook: ix.add([[hook, 1.0]], ["x"]),
    # query() holds shared access while k is converted through __index__
    "query": lambda ix, hook: ix.query([1.0, 0.0], hook),
}
INNER = {
    "len": lambda ix: ix.len(),
    "query": lambda ix: ix.query([1.0, 0.0], 1),
    "add": lambda ix: ix.add([[0.5, 0.5]], ["z"]),
}


@pytest.mark.parametrize("outer, inner, error, size", [
    ("add", "len", "Already mutably borrowed", 3),
    ("add", "query", "Already mutably borrowed", 3),
    ("add", "add", "Already borrowed", 3),
    ("query", "add", "Already borrowed", 2),
    ("query", "len", None, 2),  # two readers share access
    ("query", "query", None, 2),
])
def test_embedding_index_reentry(outer, inner, error, size):
    index = on.EmbeddingIndex([[1.0, 0.0], [0.0, 1.0]], ["a", "b"])
    hook = Reenter(1, lambda: INNER[inner](index))
    OUTER[outer](index, hook)
    assert hook.error == error
    assert index.len() == size  # the refused call changed nothing, the outer one did its work


@pytest.mark.parametrize("make, failing, working", [
    (lambda: on.StreamingFilter(True, 10), lambda f: f.process_chunk(5), lambda f: f.process_chunk("a<think>b")),
    (lambda: on.StreamingFilter(True, 10), lambda f: f.process_chunk("\ud800"), lambda f: f.flush()),
    (on.ThinkingDetector, lambda d: d.record_thinking(None), lambda d: d.record_thinking("I will check.")),
    (lambda: on.EmbeddingIndex([[1.0, 0.0]], ["a"]), lambda ix: ix.add([[1.0]], ["b"]),
     lambda ix: ix.add([[0.0, 1.0]], ["b"])),
    (lambda: on.EmbeddingIndex([[1.0, 0.0]], ["a"]), lambda ix: ix.query([1.0, 0.0], -1),
     lambda ix: ix.query([1.0, 0.0], 1)),
])
def test_failed_calls_release_access(make, failing, working):
    # the access flag taken for a call must be given back on every failure path, or the object is dead
    obj = make()
    with pytest.raises((TypeError, ValueError, OverflowError, UnicodeEncodeError)):
        failing(obj)
    working(obj)
    working(obj)


def refcounts(args):
    out = []
    for a in args:
        out.append(sys.getrefcount(a))
        if isinstance(a, (list, tuple)):
            out += [sys.getrefcount(x) for x in a]
        elif isinstance(a, dict):
            out += [sys.getrefcount(x) for kv in a.items() for x in kv]
    return out


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def test_refcounts_and_process_size_are_stable(files):
    growth = {}
    for name, fn, args in all_calls(files):
        for _ in range(MEMORY_CALLS // 4):  # warm up: lazily built tables, allocator pools
            fn(*args)
        gc.collect()
        before_refs, before_size = refcounts(args), rss()
        for _ in range(MEMORY_CALLS):
            fn(*args)
        gc.collect()
        after_size = rss()
        assert refcounts(args) == before_refs, name
        growth[name] = after_size - before_size
    if FULL:
        for name, grown in sorted(growth.items(), key=lambda kv: -kv[1]):
            print(f"{name}: {grown} bytes after {MEMORY_CALLS} calls")
    # a leak of 64 bytes a call shows up as at least this much; allocator noise stays far below it
    bound = max(512 * 1024, 64 * MEMORY_CALLS)
    assert SANITIZED or {n: g for n, g in growth.items() if g > bound} == {}
