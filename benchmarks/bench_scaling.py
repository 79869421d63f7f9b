"""Scaling of every parser, scanner and constructor on hostile input shapes: the time at size n and at 4n.

Each case builds its input at n and at 4n (outside the timed calls) and times calls of the module at both
sizes in the same run, alternating between them (conftest.time_alternately); the summary table prints the
growth t(4n) / t(n) of the median times. Linear time means about 4x, and the target is at most 4.5x; the few
functions whose cost is quadratic by definition (all pairs of vectors, a search from every node), or that sort
by definition (n log n), say so in their target. The benchmark prints and asserts nothing about timings.

Reading the figures: a growth above 4.5x is either work that grows faster than the input or the same work per
byte done from slower memory (the 4n input or its result falls out of the cache, or comes from fresh pages of
the kernel). Counting the instructions of the same two calls tells them apart: linear work gives 4x there
(--instructions below, with valgrind's callgrind). Fresh pages: the harness keeps freed memory in the process
(conftest.keep_freed_memory), so both sizes reuse pages; the quick look prints the page faults of one call at
each size, which should then be near zero unless the call builds many Python objects. On this kind of
machine the time per byte of a scan steps up once its working set passes the second-level cache (2 MB per
core) and is flat from about 8 MB on, so each case's n puts both sizes on the same side of that step. On a
machine shared with other work, --benchmark-timer=time.process_time (--process-time for the quick look)
leaves out the time spent waiting for a core.

Run (after bash scripts/dev.sh setup):
  .venv/bin/python -m pytest benchmarks/bench_scaling.py -q -p no:cacheprovider --benchmark-columns=median,ops,rounds
(scripts/dev.sh bench collects the whole folder, so it runs this file along with every other benchmark.)
Quick look without pytest:        python benchmarks/bench_scaling.py [--process-time] [substring ...]
Instruction growth per case:      python benchmarks/bench_scaling.py --instructions [--keep DIR] [substring ...]
"""
import atexit
import dataclasses
import gc
import gzip
import pathlib
import random
import shutil
import string
import sys
import tempfile

import ombrix_native as on

LINEAR = "<= 4.5x"
ALL_PAIRS = "~16x: every pair, by definition"
SORTS = "~4.6x: n log n, sorts by score and by index, by definition"


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    n: int
    build: object  # build(n) -> a function of no arguments: one timed call
    target: str = LINEAR
    rounds: int | None = None  # fixed rounds, for cases that take seconds at 4n

    def __str__(self):
        return self.name


CASES = []


def case(name, n, target=LINEAR, rounds=None):
    def register(build):
        CASES.append(Case(f"scaling: {name}", n, build, target, rounds))
        return build

    return register


def call(fn, *args, **kwargs):
    return lambda: fn(*args, **kwargs)


def refused(fn, *args, error=ValueError):
    """A call whose input is refused: the time to reach the refusal is what scales."""
    def run():
        try:
            fn(*args)
        except error:
            return
        raise AssertionError(f"{fn.__name__} accepted its hostile input")

    return run


def random_words(n, seed, letters=string.ascii_lowercase, size=8):
    rng = random.Random(seed)
    return ["".join(rng.choices(letters, k=size)) for _ in range(n)]


_TMP = pathlib.Path(tempfile.mkdtemp(prefix="bench_scaling_"))
atexit.register(shutil.rmtree, _TMP, True)


def temp_file(name, data):
    path = _TMP / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(path)


# --- protocol types -------------------------------------------------------------------------------------

@case("Message + echo_message: n tool calls", 40_000)
def _(n):
    calls = [on.ToolCall(f"id{i}", "read_file", '{"path": "a.py"}') for i in range(n)]
    return lambda: on.echo_message(on.Message(on.Role.Assistant, "x", calls, None))


@case("StreamChunk + echo_stream_chunk: n tool calls, long content", 40_000)
def _(n):
    calls = [on.ToolCall(f"id{i}", "write", '{"content": "' + "x" * (i % 100) + '"}') for i in range(n)]
    content = "y" * (50 * n)
    return lambda: on.echo_stream_chunk(on.StreamChunk(content, calls, True, on.Usage(1, 2, 3)))


# --- content block deduplication ------------------------------------------------------------------------

@case("rolling_hash_blocks: one paragraph repeated", 40_000)
def _(n):
    return call(on.rolling_hash_blocks, "The same paragraph, again and again, long enough to hash.\n\n" * n)


@case("find_duplicate_blocks: one paragraph repeated", 40_000)
def _(n):
    return call(on.find_duplicate_blocks, "The same paragraph, again and again, long enough to hash.\n\n" * n)


@case("find_duplicate_blocks: unclosed fence, then blank lines", 2_000_000)
def _(n):
    return call(on.find_duplicate_blocks, "``` x\n\n" + "a\n\n" * n)


@case("find_duplicate_blocks: double backticks and single line feeds", 600_000)
def _(n):
    return call(on.find_duplicate_blocks, "``a\n" * n)


@case("normalize_block: whitespace runs and trailing stops", 2_000_000)
def _(n):
    return call(on.normalize_block, " \t\u3000" * n + "x" + ".;" * n)


# --- vector similarity, transforms and index ------------------------------------------------------------

def vectors(n, dim, seed=0):
    rng = random.Random(seed)
    return [[rng.random() - 0.5 for _ in range(dim)] for _ in range(n)]


@case("cosine_similarity: n dimensions", 1_000_000)
def _(n):
    a, b = vectors(2, n)
    return call(on.cosine_similarity, a, b)


@case("batch_cosine_similarity: n vectors of 64", 20_000)
def _(n):
    return call(on.batch_cosine_similarity, vectors(1, 64, 1)[0], vectors(n, 64))


@case("batch_cosine_similarity_normalized: n vectors of 64", 20_000)
def _(n):
    return call(on.batch_cosine_similarity_normalized, vectors(1, 64, 1)[0], vectors(n, 64))


@case("similarity_matrix: 8 queries, n vectors of 64", 20_000)
def _(n):
    return call(on.similarity_matrix, vectors(8, 64, 1), vectors(n, 64))


@case("top_k_similar: n vectors of 64, k=10", 20_000)
def _(n):
    return call(on.top_k_similar, vectors(1, 64, 1)[0], vectors(n, 64), 10)


@case("top_k_similar: n equal vectors, k=n", 40_000)
def _(n):
    return call(on.top_k_similar, [1.0] * 16, [[1.0] * 16] * n, n)


@case("top_k_similar + EmbeddingIndex.query: half the similarities NaN, k=n/2", 100_000)
def _(n):
    rng = random.Random(12)
    corpus = [[float("nan") if rng.random() < 0.5 else rng.random(), 1.0] for _ in range(n)]
    index = on.EmbeddingIndex(corpus, [str(i) for i in range(n)])
    return lambda: (on.top_k_similar([1.0, 1.0], corpus, n // 2), index.query([1.0, 1.0], n // 2, -1.0))


@case("top_k_similar_normalized: n vectors of 64, k=n/2", 20_000)
def _(n):
    return call(on.top_k_similar_normalized, vectors(1, 64, 1)[0], vectors(n, 64), n // 2)


@case("batch_normalize_vectors: n vectors of 64", 20_000)
def _(n):
    return call(on.batch_normalize_vectors, vectors(n, 64))


@case("EmbeddingIndex: construct, add, query over n vectors of 64", 10_000)
def _(n):
    data, labels = vectors(n, 64), [f"doc{i}" for i in range(n)]
    query = vectors(1, 64, 1)[0]

    def run():
        index = on.EmbeddingIndex(data, labels)
        index.add(data[:10], labels[:10])
        index.query(query, 10, -1.0)
        return index.similarities(query)

    return run


@case("quantize_embedding + dequantize: n dimensions", 1_000_000)
def _(n):
    v = vectors(1, n)[0]
    return lambda: on.dequantize_embedding(on.quantize_embedding(v))


@case("QuantizedEmbedding + quantized_cosine_similarity: n dimensions", 1_000_000)
def _(n):
    rng = random.Random(0)
    a, b = ([rng.randint(-128, 127) for _ in range(n)] for _ in range(2))
    def run():
        qa, qb = on.QuantizedEmbedding(a, 0.01, 0), on.QuantizedEmbedding(b, 0.02, 3)
        return on.quantized_cosine_similarity(qa, qb), qa.dot(qb)

    return run


@case("batch_quantize_embeddings + batch_quantized_cosine_similarity: n vectors", 10_000)
def _(n):
    data, query = vectors(n, 64), on.quantize_embedding(vectors(1, 64, 1)[0])
    return lambda: on.batch_quantized_cosine_similarity(query, on.batch_quantize_embeddings(data))


@case("matmul_vector + batch_matmul_vector: n rows of 64", 20_000)
def _(n):
    matrix, vs = vectors(n, 64), vectors(4, 64, 1)
    return lambda: (on.matmul_vector(matrix, vs[0]), on.batch_matmul_vector(matrix, vs))


@case("random_projection: n vectors of 64 to 16", 10_000)
def _(n):
    return call(on.random_projection, vectors(n, 64), 16)


@case("pairwise_distances: n vectors of 16", 600, target=ALL_PAIRS)
def _(n):
    return call(on.pairwise_distances, vectors(n, 16))


@case("knn_graph: n vectors of 16", 800, target=ALL_PAIRS)
def _(n):
    return call(on.knn_graph, vectors(n, 16), 5)


# --- JSON repair, extraction and coercion ---------------------------------------------------------------

@case("repair_json: deep nesting", 2_000_000)
def _(n):
    return call(on.repair_json, "[" * n + "]" * n)


@case("repair_json: nested Python dicts", 500_000)
def _(n):
    return call(on.repair_json, "{'a': " * n + "True" + "}" * n)


@case("repair_json: unclosed quotes and keywords", 600_000)
def _(n):
    return call(on.repair_json, "'\"\\'Tru" * n)


@case("extract_json_objects: deep nesting", 100_000)
def _(n):
    return call(on.extract_json_objects, "[" * n + "]" * n)


@case("extract_json_objects: deep mixed nesting, invalid core", 20_000)
def _(n):
    return call(on.extract_json_objects, '{"a": [' * n + "x" + "]}" * n)


@case("extract_json_objects: nesting of 120, invalid core", 50_000)
def _(n):
    return call(on.extract_json_objects, "[" * 120 + "1," * n + "x" + "]" * 120)


@case("extract_json_objects: unclosed brackets", 500_000)
def _(n):
    return call(on.extract_json_objects, "{[" * n)


@case("extract_json_objects: unclosed strings", 1_000_000)
def _(n):
    return call(on.extract_json_objects, '{"' * n)


@case("extract_json_objects: many invalid candidates", 100_000)
def _(n):
    return call(on.extract_json_objects, "{x} [y, 'z] " * n)


@case("extract_json_objects: n small objects with nested openers", 100_000)
def _(n):
    return call(on.extract_json_objects, '{"a": [[1], {}]} ' * n)


# Timed apart: called one after the other, the second finds at n what the first left in the cache, and
# not at 4n.
@case("is_valid_json: deep nesting", 4_000_000)
def _(n):
    return call(on.is_valid_json, "[" * n + "]" * n)


@case("get_json_type: deep nesting", 4_000_000)
def _(n):
    return call(on.get_json_type, "[" * n + "]" * n)


@case("is_valid_json: string of escapes and surrogate pairs", 4_000_000)
def _(n):
    return call(on.is_valid_json, '"' + "\\n\\ud83d\\ude00\\u00e9" * (n // 20) + '"')


@case("is_valid_json: many small numbers", 4_000_000)
def _(n):
    return call(on.is_valid_json, "[" + "0," * (n // 2) + "0]")


@case("is_valid_json: nesting to the limit, repeated", 4_000_000)
def _(n):
    return call(on.is_valid_json, "[" + ",".join(["[" * 126 + "]" * 126] * (n // 253)) + "]")


@case("normalize_json_string: deep nesting of Python lists", 500_000)
def _(n):
    return call(on.normalize_json_string, "[None, " * n + "]" * n)


@case("get_json_type: n-digit number", 2_000_000)
def _(n):
    return call(on.get_json_type, "1" * n)


@case("coerce_string_type: n-digit number", 2_000_000)
def _(n):
    return call(on.coerce_string_type, "1" * n)


@case("coerce_string_type: n-digit fraction", 2_000_000)
def _(n):
    return call(on.coerce_string_type, "0." + "0" * n + "1")


@case("coerce_string_type: whitespace around a long list", 500_000)
def _(n):
    return call(on.coerce_string_type, " " * n + "[" + "1," * n + "1]" + "\u3000" * n)


@case("batch_coerce_string_types: n values", 100_000)
def _(n):
    return call(on.batch_coerce_string_types, ["true", "12", "1.5", "[1]", "x"] * (n // 5))


@case("normalize_json_string: trailing commas everywhere", 200_000)
def _(n):
    return call(on.normalize_json_string, "[" + "'a', " * n + "{'b': True,}, ]")


@case("normalize_json_string: commas before whitespace runs", 1_000_000)
def _(n):
    return call(on.normalize_json_string, "[1," + " " * n + "," * n + " ")


@case("batch_normalize_json_strings: n values", 50_000)
def _(n):
    return call(on.batch_normalize_json_strings, ["{'a': 1,}", "[1, 2]", "nope"] * (n // 3))


@case("repair_quotes: both quote kinds", 1_000_000)
def _(n):
    return call(on.repair_quotes, "'a\"b\\'" * n)


# --- tool-call signatures -------------------------------------------------------------------------------

@case("compute_signature: n keys", 100_000, target="~4.6x: n log n, keys rendered sorted, by definition")
def _(n):
    args = {f"key_{i:07d}": ('va"lue' if i % 3 == 0 else i if i % 3 == 1 else i / 7) for i in range(n, 0, -1)}
    return call(on.compute_signature, "tool", args)


@case("compute_signature: string of n double quotes", 2_000_000)
def _(n):
    return call(on.compute_signature, "tool", {"content": '"' * n})


@case("compute_signature: deep list and wide dict values", 100_000)
def _(n):
    deep = []
    for _ in range(200):
        deep = [deep]
    return call(on.compute_signature, "tool", {"deep": deep, "wide": {str(i): i for i in range(n)}})


@case("compute_batch_signatures: n calls", 50_000)
def _(n):
    return call(on.compute_batch_signatures, [("read", {"path": f"f{i}.py", "limit": i}) for i in range(n)])


@case("signature_similarity: n characters", 4_000_000)
def _(n):
    a = "é" * n
    return call(on.signature_similarity, a, "e" * (2 * n - 1) + "a")


# --- streaming thinking filter --------------------------------------------------------------------------

THINK_PREFIXES = ["<｜begin▁of▁thinking", "<|begin_of_thinking", "<think", "<", "<|", "<｜"]


@case("StreamingFilter.process_chunk: one chunk of partial markers", 300_000)
def _(n):
    chunk = "".join(THINK_PREFIXES) * (n // 6)
    return lambda: on.StreamingFilter(False).process_chunk(chunk)


@case("StreamingFilter: n markers in 1-character chunks", 20_000)
def _(n):
    chunks = list("<think>a</think>" * (n // 2))

    def run():
        f = on.StreamingFilter(True, 10)
        for c in chunks:
            f.process_chunk(c)
        return f.flush()

    return run


@case("StreamingFilter: chunks that each end in a partial marker", 40_000)
def _(n):
    chunks = ["x<|end_of_thinkin", "g|>y<think", "z</think", "<|begin_of_thinkin"] * (n // 4)

    def run():
        f = on.StreamingFilter()
        for c in chunks:
            f.process_chunk(c)
        return f.flush()

    return run


@case("strip_thinking_tokens: markers back to back", 300_000)
def _(n):
    return call(on.strip_thinking_tokens, "<think></think><|end_of_thinking|>" * (n // 3))


@case("contains_thinking_tokens: near-miss markers", 300_000)
def _(n):
    return call(on.contains_thinking_tokens, "<thin<|begin_of_thinkin</thin" * (n // 3))


@case("find_thinking_tokens: n markers", 100_000)
def _(n):
    return call(on.find_thinking_tokens, "<think>x</think>" * (n // 2))


@case("extract_thinking_content: unclosed block of opening markers", 500_000)
def _(n):
    return call(on.extract_thinking_content, "<think>" * n)


# --- thinking loop detector -----------------------------------------------------------------------------

@case("ThinkingDetector.record_thinking: n distinct words", 30_000)
def _(n):
    words = " ".join(random_words(n, 2))
    blocks = [words, words.upper(), "Let me read " + words]

    def run():
        d = on.ThinkingDetector()
        for b in blocks:
            d.record_thinking(b)
        return d.get_stats()

    return run


@case("ThinkingDetector.record_thinking: whitespace runs, one first line", 300_000)
def _(n):
    block = "Let me " + " \t\u2003" * n + "x" * n

    def run():
        d = on.ThinkingDetector()
        return d.record_thinking(block), d.record_thinking(block)

    return run


@case("find_circular_patterns: near-miss phrases", 1_000_000)
def _(n):
    return call(on.find_circular_patterns, "let me i need to i'll i will now i " * (n // 8))


@case("count_circular_patterns + detect_circular_phrases: dense phrases", 1_000_000)
def _(n):
    text = "let me read " * (n // 3)
    return lambda: (on.count_circular_patterns(text), on.detect_circular_phrases(text + "x"))


# --- task classifier ------------------------------------------------------------------------------------

@case("classify_task: 'not add ' * n", 100_000)
def _(n):
    return call(on.classify_task, "not add " * n)


@case("TaskClassifier.classify: keywords with no negation", 100_000)
def _(n):
    classifier = on.TaskClassifier(0.2, 5)
    return call(classifier.classify, "run the tests and fix what fails " * (n // 4))


@case("has_*_keywords + has_negation: near-miss keywords", 500_000)
def _(n):
    text = "exe anal gen neve " * (n // 4)
    return lambda: (on.has_action_keywords(text), on.has_analysis_keywords(text),
                    on.has_generation_keywords(text), on.has_negation(text))


@case("find_all_keywords: dense keywords", 100_000)
def _(n):
    return call(on.find_all_keywords, "add fix run find what is " * (n // 6))


# --- text chunking --------------------------------------------------------------------------------------

@case("chunk_by_sentences: no breaks", 4_000_000)
def _(n):
    return call(on.chunk_by_sentences, "a" * n)


@case("chunk_by_sentences: terminators and abbreviations", 300_000)
def _(n):
    return call(on.chunk_by_sentences, "Mr. A. b. e.g. C! ?? " * (n // 8), 200, 150)


@case("chunk_by_chars: no whitespace, non-ASCII", 1_000_000)
def _(n):
    return call(on.chunk_by_chars, "é" * n, 100, 10)


@case("chunk_by_chars: whitespace only", 4_000_000)
def _(n):
    return call(on.chunk_by_chars, " " * n, 1000, 100)


@case("chunk_by_paragraphs: no breaks", 16_000_000)
def _(n):
    return call(on.chunk_by_paragraphs, "a" * n)


@case("chunk_by_paragraphs: blank lines only and tiny paragraphs", 300_000)
def _(n):
    return call(on.chunk_by_paragraphs, "\n\n\n" * n + "a\n\nbb\n\n" * (n // 4), 50, 40)


@case("chunk_with_overlap: no line feeds", 1_000_000)
def _(n):
    return call(on.chunk_with_overlap, "é" * n, 500, 100)


@case("chunk_with_overlap: dense line feeds, wide overlap", 1_000_000)
def _(n):
    return call(on.chunk_with_overlap, "ab\n" * (n // 3), 100, 90)


@case("ChunkInfo: n-character text, built and read back", 4_000_000)
def _(n):
    text = "é\n" * (n // 2)
    return lambda: on.ChunkInfo(text, 1, n // 2, 0, n, 0, 0).text


@case("count_lines + find_line_boundaries + line_at_offset: n lines", 1_000_000)
def _(n):
    text = "é\n" * n
    return lambda: (on.count_lines(text), on.find_line_boundaries(text), on.line_at_offset(text, 2 * n - 1))


@case("detect_doc_type + count_tokens_approx: one long name", 1_000_000)
def _(n):
    text = "İ_a" * n + ".PY"
    return lambda: (on.detect_doc_type(text), on.count_tokens_approx(text))


# --- secret scanner -------------------------------------------------------------------------------------

# Prefixes of every entry, each cut short of a match, so that a scan must read the whole text.
NEAR_MISSES = ["AKIA1234", "aws 'abc'", "amazon\"x", "sk-abc", "sk-proj-abc", "sk-ant-abc", "AIzaabc", "ghp_abc",
               "gho_abc", "xoxb-1234567890-12", "https://hooks.slack.com/services/T1/", "M" + "a" * 23 + ".abc",
               "-----BEGIN KEY-----", "postgres://a:b", "api_key=abc", "password=abc", "eyJa.eyJb", "sk_live_abc",
               "AC123", "SG.abc", "heroku 'abc'"]
# Bare prefixes run together: they combine into real matches (an access-key id from "AKIA" and the M run,
# passwords and API keys whose values swallow the next prefixes), so every entry's own matcher runs too.
PREFIXES = ["AKIA", "aws '", "amazon\"", "sk-", "sk-proj-", "sk-ant-", "AIza", "ghp_", "gho_", "xoxb-1234567890-",
            "https://hooks.slack.com/services/T", "M" * 24 + ".", "-----BEGIN ", "postgres://a:", "api_key=",
            "password=", "eyJa.eyJ", "sk_live_", "AC", "SG.", "heroku '"]


def shuffled(items, n, sep=""):
    rng = random.Random(3)
    parts, size = [], 0
    while size < n:
        parts.append(rng.choice(items) + sep)
        size += len(parts[-1])
    return "".join(parts)


@case("has_secrets + get_secret_types + scan_secrets: dense near misses, no match", 2_000_000)
def _(n):
    text = shuffled(NEAR_MISSES, n, "\n")
    assert not on.has_secrets(text[:100_000])
    return lambda: (on.has_secrets(text), on.get_secret_types(text), on.scan_secrets(text))


@case("mask_secrets: dense near misses, no match", 2_000_000)
def _(n):
    return call(on.mask_secrets, shuffled(NEAR_MISSES, n, " "))


# A text this varied makes RE2 build DFA states faster than its cache holds them; from about 2 MB on the
# cache turns over within every call, and the cost per byte settles about three times higher than on a
# text whose states fit. Both sizes are past that point, for masking too: its cost per byte doubles between
# 2 and 3 MB and is flat from there to 16 MB, so a row at 1 MB and 4 MB would straddle the step.
@case("scan_secrets: prefixes that combine into matches", 3_000_000, rounds=3)
def _(n):
    return call(on.scan_secrets, shuffled(PREFIXES, n))


@case("mask_secrets: prefixes that combine into matches", 3_000_000, rounds=3)
def _(n):
    return call(on.mask_secrets, shuffled(PREFIXES, n))


@case("scan_secrets_summary: one prefix repeated, per entry", 100_000)
def _(n):
    texts = [p * (n // len(p) + 1) for p in PREFIXES]
    return lambda: [on.scan_secrets_summary(t) for t in texts]


@case("mask_secrets: n distinct secrets", 20_000)
def _(n):
    return call(on.mask_secrets, "".join(f"password={i:012d} " for i in range(n)))


@case("mask_secrets: one secret holding the mask character, then n distinct secrets", 20_000)
def _(n):
    return call(on.mask_secrets, "sk-ant-" + "k" * 30 + "\n" + "".join(f"password={i:012d} " for i in range(n)), "-")


@case("mask_secrets: n distinct secrets holding the mask character", 2_000)
def _(n):
    return call(on.mask_secrets, "".join(f"sk-ant-{i:020d}-x\n" for i in range(n)), "-")


def keys_then_secrets(n, *lines):
    """mask_secrets with "*" and nothing visible over blocks of n lines, each block from its function of i."""
    return call(on.mask_secrets, "".join(line(i) for line in lines for i in range(n)), "*", 0)


@case("mask_secrets: n masked runs alike near their edges, n secrets holding the mask character", 2_000)
def _(n):
    return keys_then_secrets(n, lambda i: f"secret=AKIA{i:016d}Q0000000\n", lambda i: f"secret={'*' * 20}Q0000000{i}\n")


@case("mask_secrets: n masked runs alike on their left, secrets ending in the mask character", 2_000)
def _(n):
    return keys_then_secrets(n, lambda i: f"password=v{i % 10}000000000AKIA{i:016d}\n",
                             lambda i: f"password={'vw'[i % 2]}{i % 10}000000000{'*' * (18 + i % 5)}\n")


# Secrets with several runs of the mask character, in the shape the keys are masked into: their first run
# lines up with every masked key, and each of their runs with the text's own mask characters in the other
# secrets (and, in the second case, in unrelated lines).
@case("mask_secrets: n masked keys in two runs, n secrets with two runs of the mask character", 2_000)
def _(n):
    return keys_then_secrets(n, lambda i: f"secret=AKIA{i:016d}QAKIA{i:016d}000\n",
                             lambda i: f"secret={'*' * 20}Q{'*' * 20}000{i}\n")


@case("mask_secrets: n masked keys in three runs, n secrets with three runs, mask characters in other lines", 2_000)
def _(n):
    return keys_then_secrets(n, lambda i: f"secret=AKIA{i:016d}QAKIA{i:016d}QAKIA{i:016d}000\n",
                             lambda i: f"note {'*' * 20}Q{'*' * 20}Q{'*' * 20}000 **bold** ---- **\n",
                             lambda i: f"secret={'*' * 20}Q{'*' * 20}Q{'*' * 20}000{i}\n")


# --- multi-pattern matcher ------------------------------------------------------------------------------

@case("PatternMatcher: n random 8-letter patterns", 4_000, rounds=3)
def _(n):
    patterns = random_words(n, 4)
    return call(on.PatternMatcher, patterns)


@case("PatternMatcher: one random pattern of n letters", 20_000, rounds=3)
def _(n):
    return call(on.PatternMatcher, random_words(1, 5, size=n))


@case("PatternMatcher: patterns a, aa, aaa, ... (n bytes in all)", 4_000_000)
def _(n):
    k = int((2 * n) ** 0.5)
    return call(on.PatternMatcher, ["a" * i for i in range(1, k + 1)], False)


@case("PatternMatcher.find_all + replace_all: one character run", 300_000)
def _(n):
    matcher, text = on.PatternMatcher(["aa", "a" * 50 + "b", "A"]), "a" * n
    return lambda: (matcher.find_all(text), matcher.replace_all(text, "xyz"))


@case("PatternMatcher counts and replace_all_with: dense matches", 1_000_000)
def _(n):
    matcher, text = on.PatternMatcher(["ab", "b", "abc"]), "abc" * (n // 3)

    def run():
        return (matcher.count_matches(text), matcher.matched_patterns(text), matcher.count_by_pattern(text),
                matcher.matched_pattern_strings(text), matcher.replace_all_with(text, ["1", "2", "3"]),
                matcher.contains_any(text))

    return run


@case("module pattern functions: n patterns, fresh list per call", 4_000, rounds=3)
def _(n):
    patterns, text = random_words(n, 6), " ".join(random_words(1000, 7))
    weights = [1.0] * n
    tag = iter(range(10**9))

    def run():
        fresh = patterns + [f"#{next(tag)}"]  # a list never seen: the automaton is built, not fetched
        return (on.count_pattern_matches(text, fresh), on.find_all_patterns(text, fresh),
                on.weighted_pattern_score(text, fresh, weights + [1.0]))

    return run


@case("module pattern functions: cached list, long text", 4_000_000)
def _(n):
    patterns, text = ["needle", "hay", "st"], "haystack " * (n // 9)
    texts = [text[:100]] * (n // 100)
    return lambda: (on.contains_any_pattern(text, patterns), on.get_matched_pattern_indices(text, patterns),
                    on.batch_contains_any(texts, patterns))


# --- tool-call and code extraction ----------------------------------------------------------------------

@case("extract_file_path: adversarial prose", 1_000_000)
def _(n):
    return call(on.extract_file_path, "update to file path the file `a._ x.1 `b` " * (n // 40))


@case("extract_file_path: one long path without extension", 2_000_000)
def _(n):
    return call(on.extract_file_path, "update " + "a/" * (n // 2) + ". with")


@case("extract_code_blocks: unclosed fences", 600_000)
def _(n):
    return call(on.extract_code_blocks, "```python\n" * (n // 10))


@case("extract_code_blocks: many fences", 300_000)
def _(n):
    return call(on.extract_code_blocks, "```\nx\n```" * (n // 9))


@case("extract_code_blocks: indented lines, no fence", 300_000)
def _(n):
    return call(on.extract_code_blocks, "    a = 1\n\t\tb\n" * (n // 13))


@case("extract_shell_commands: adversarial prose", 300_000)
def _(n):
    return call(on.extract_shell_commands, "run: 'a\n$ x\n```bash\n" * (n // 20))


@case("extract_tool_call: every family on adversarial prose", 500_000)
def _(n):
    # No family finds what it looks for, so every one reads the whole text.
    text = "please write to ` ` and run: it, the file a.1 ```python\n" * (n // 55)
    return lambda: [on.extract_tool_call(text, t, "x.py") for t in ("ls", "read", "write", "shell")]


@case("batch_extract_file_paths: n texts", 20_000)
def _(n):
    return call(on.batch_extract_file_paths, ["please update src/app.py with this", "no path"] * (n // 2))


# --- response sanitizer ---------------------------------------------------------------------------------

@case("sanitize_response: closing tags and unclosed markup", 1_000_000)
def _(n):
    return call(on.sanitize_response, "</a> </b>\n<function <parameter=x {\"name\": \"" * (n // 40))


@case("sanitize_response: line feeds, markers and leaked prose", 1_000_000)
def _(n):
    return call(on.sanitize_response, "\n\n\n\n\n<think>Do not invent any new parameters\n" * (n // 40))


@case("strip_markup: unclosed tags", 2_000_000)
def _(n):
    return call(on.strip_markup, "< a " * (n // 4))


@case("strip_markup: dense tags and whitespace", 300_000)
def _(n):
    return call(on.strip_markup, "<b>x</b>  \n" * (n // 11))


@case("is_garbage_content: near misses", 1_000_000)
def _(n):
    return call(on.is_garbage_content, "FUNCTION_CALL  </function> <paramete [TOOL_REQUEST Do no\n" * (n // 57))


@case("detect_leakage_patterns: repeated leak phrases", 1_000_000)
def _(n):
    return call(on.detect_leakage_patterns, "Do not invent any new parameters. Begin by calling list_directory\n"
                * (n // 66))


@case("validate_tool_name: one long name", 2_000_000)
def _(n):
    return call(on.validate_tool_name, "a" * n + "-")


# --- YAML loader ----------------------------------------------------------------------------------------

@case("parse_yaml: deep flow nesting, refused", 200_000)
def _(n):
    return refused(on.parse_yaml, "[" * n + "]" * n)


@case("parse_yaml: deep block nesting, refused", 200_000)
def _(n):
    return refused(on.parse_yaml, "- " * n + "x")


@case("parse_yaml: nesting of 500 levels, long core", 20_000)
def _(n):
    return call(on.parse_yaml, "[" * 500 + "1, " * n + "]" * 500)


@case("parse_yaml: unclosed brackets", 300_000)
def _(n):
    return refused(on.parse_yaml, "[{" * n)


@case("parse_yaml: one long plain scalar", 2_000_000)
def _(n):
    return call(on.parse_yaml, "a" * n)


@case("parse_yaml: one long quoted scalar with escapes", 1_000_000)
def _(n):
    return call(on.parse_yaml, '"' + "\\t\\u00e9" * (n // 8) + '"')


@case("parse_yaml: unclosed quote", 1_000_000)
def _(n):
    return refused(on.parse_yaml, "a: '" + "x" * n)


@case("parse_yaml: mapping of n keys", 30_000)
def _(n):
    return call(on.parse_yaml, "".join(f"k{i}: {i}\n" for i in range(n)))


@case("parse_yaml: mapping of n keys, numbers and floats", 30_000)
def _(n):
    return call(on.parse_yaml, "".join(f"{i}: a\n{i}.5: b\n" for i in range(n // 2)))


@case("parse_yaml: n aliases of one anchor", 50_000)
def _(n):
    return call(on.parse_yaml, "a: &x [1, 2, 3]\nb: [" + "*x, " * n + "]")


@case("parse_yaml: n distinct tags, descending", 40_000)
def _(n):
    return call(on.parse_yaml, "[" + ", ".join(f"!t{n * 10 - i:08d} x" for i in range(n)) + "]")


@case("parse_yaml_with_env: '${A:-' * n", 500_000)
def _(n):
    return call(on.parse_yaml_with_env, "${A:-" * n)


@case("parse_yaml_with_env: unclosed and valid forms", 1_000_000)
def _(n):
    return call(on.parse_yaml_with_env, "- '$env. ${ ${A $env.A_UNSET_NAME ${B_UNSET:-d}'\n" * (n // 48))


@case("parse_yaml_file + parse_yaml_file_with_env: n keys", 10_000)
def _(n):
    path = temp_file(f"doc_{n}.yaml", "".join(f"k{i}: ${{X_UNSET:-{i}}}\n" for i in range(n)))
    return lambda: (on.parse_yaml_file(path), on.parse_yaml_file_with_env(path))


@case("validate_yaml + extract_workflow_names: n workflows", 10_000)
def _(n):
    text = "workflows:\n" + "".join(f"  wf{i}: {{nodes: [a, b]}}\n" for i in range(n))
    return lambda: (on.validate_yaml(text), on.extract_workflow_names(text))


# --- source identifiers and standard-library filter -----------------------------------------------------

@case("is_stdlib_module + batch_is_stdlib_modules + filter_stdlib_imports: n names", 100_000)
def _(n):
    names = (["os.path", "numpy", "x" * 50, "a.b.c", ""] * (n // 5))
    return lambda: (on.batch_is_stdlib_modules(names), on.filter_stdlib_imports(names),
                    on.is_stdlib_module("os." + "a" * n))


@case("extract_identifiers: n distinct identifiers", 50_000)
def _(n):
    return call(on.extract_identifiers, " ".join(f"name_{i}" for i in range(n)))


@case("extract_identifiers_with_positions: one long identifier, digit runs", 500_000)
def _(n):
    text = "_" * n + " 0x1F" * (n // 5)
    return lambda: (on.extract_identifiers_with_positions(text), on.extract_identifiers(text))


# --- graph algorithms -----------------------------------------------------------------------------------

def chain(n, back_edge=True):
    g = {f"n{i}": [f"n{i + 1}"] for i in range(n - 1)}
    g[f"n{n - 1}"] = ["n0"] if back_edge else []
    return g


def star(n):
    g = {"hub": [f"leaf{i}" for i in range(n)]}
    g.update({f"leaf{i}": ["hub"] for i in range(n)})
    return g


@case("pagerank: long chain and star", 20_000)
def _(n):
    a, b = chain(n), star(n)
    return lambda: (on.pagerank(a, 0.85, 20, 0.0), on.pagerank(b, 0.85, 20, 0.0))


@case("weighted_pagerank: long chain and star", 20_000)
def _(n):
    a = {k: {v: 1.0 for v in vs} for k, vs in chain(n).items()}
    b = {k: {v: 2.0 for v in vs} for k, vs in star(n).items()}
    return lambda: (on.weighted_pagerank(a, 0.85, 20), on.weighted_pagerank(b, 0.85, 20))


@case("betweenness_centrality: chain and star", 500, target="~16x: a search from every node, by definition")
def _(n):
    a, b = chain(n), star(n)
    return lambda: (on.betweenness_centrality(a), on.betweenness_centrality(b))


@case("connected_components: long chain, star, reversed chain", 30_000)
def _(n):
    a, b = chain(n, False), star(n)
    c = {f"n{i}": [f"n{i - 1}"] for i in range(n - 1, 0, -1)}
    return lambda: (on.connected_components(a), on.connected_components(b), on.connected_components(c))


@case("detect_cycles: long chain with back edge, star", 50_000)
def _(n):
    a, b = chain(n), star(n)
    return lambda: (on.detect_cycles(a), on.detect_cycles(b))


# --- token accounting -----------------------------------------------------------------------------------

def byte_ranks():
    ranks = [(bytes([b]), b) for b in range(256)]
    rank = 256
    for a in string.ascii_lowercase:
        for b in string.ascii_lowercase:
            ranks.append(((a + b).encode(), rank))
            rank += 1
    piece = b"a"
    while len(piece) < 1 << 12:
        piece *= 2
        ranks.append((piece, rank))
        rank += 1
    return ranks


RANKS = byte_ranks()


@case("BpeTokenizer: n rank entries", 100_000)
def _(n):
    ranks = [(w.encode(), i) for i, w in enumerate(random_words(n, 8))]
    return call(on.BpeTokenizer, "t", ranks, [])


@case("BpeTokenizer: n special tokens", 5_000, rounds=3)
def _(n):
    specials = [(f"<|tok_{i:07d}|>", i) for i in range(n)]
    return call(on.BpeTokenizer, "t", RANKS, specials)


@case("BpeTokenizer.encode: one long random piece", 500_000)
def _(n):
    tok, text = on.BpeTokenizer("t", RANKS, []), random_words(1, 9, size=n)[0]
    return call(tok.encode, text)


@case("BpeTokenizer.encode: one long run of one letter", 1_000_000)
def _(n):
    tok = on.BpeTokenizer("t", RANKS, [])
    return call(tok.encode, "a" * n)


@case("BpeTokenizer.encode: dense special tokens and near misses", 1_000_000)
def _(n):
    tok = on.BpeTokenizer("t", RANKS, [("<|end|>", 1), ("<|endoftext|>", 2), ("<|e", 3)])
    return call(tok.encode, "<|end|><|endoftext|><|en<|endofte" * (n // 32))


@case("BpeTokenizer.count_tokens + count_tokens_batch: whitespace and digits", 500_000)
def _(n):
    tok = on.BpeTokenizer("t", RANKS, [])
    text = " " * n + "1234567" * (n // 7) + "\n\r" * n
    return lambda: (tok.count_tokens(text), tok.count_tokens_batch([text[: n // 4]] * 4))


@case("count_tokens_fast + count_tokens_fast_batch: one long word, whitespace run", 500_000)
def _(n):
    text = "é" * n + "\u3000" * n
    return lambda: (on.count_tokens_fast(text), on.count_tokens_fast_batch([text[: n // 2]] * 2))


# --- context fitter -------------------------------------------------------------------------------------

def slots(n, same_index=False):
    rng = random.Random(10)
    roles = ["system", "user", "assistant", "tool"]
    return [on.MessageSlot(0 if same_index else i, rng.randint(1, 1000), rng.randint(0, 255), roles[i % 4],
                           rng.random()) for i in range(n)]


@case("fit_context: n slots, every strategy", 50_000, target=SORTS)
def _(n):
    s = slots(n)
    return lambda: [on.fit_context(s, 1000 * n // 4, strategy) for strategy in ("fifo", "priority", "smart")]


@case("fit_context: n slots sharing one index", 50_000, target=SORTS)
def _(n):
    s = slots(n, same_index=True)
    return lambda: [on.fit_context(s, 1000 * n // 4, strategy) for strategy in ("fifo", "priority", "smart")]


@case("truncate_message: n lines, preserve_lines n/2 - 1", 300_000)
def _(n):
    return call(on.truncate_message, "w w w\n" * n, 1, n // 2 - 1)


@case("truncate_message: one long line of words", 1_000_000)
def _(n):
    return call(on.truncate_message, "word " * n, n // 2)


@case("MessageSlot + batch_score_messages: n messages, half the timestamps NaN", 100_000)
def _(n):
    rng = random.Random(11)
    priorities = bytes(rng.randrange(256) for _ in range(n))
    times = [float("nan") if i % 2 else rng.random() for i in range(n)]
    return lambda: (on.batch_score_messages(priorities, times), [on.MessageSlot(i, 1, 1, "user", 0.5)
                                                                 for i in range(n // 10)])


# --- usage log scanner ----------------------------------------------------------------------------------

def usage_lines(n):
    events = ['{"session_id":"s%d","event_type":"tool_call"}', '{"session_id":"s%d","event_type":"tool_call"}',
              '{"session_id":"s%d","event_type":"tool_result","data":{"success":false}}']
    return "".join(events[i % 3] % (i % 997) + "\n" for i in range(n))


@case("scan_usage_file: one huge line", 16_000_000)
def _(n):
    line = '{"session_id":"s","event_type":"tool_call","data":{"content":"' + "x" * n + '"}}\n'
    path = temp_file(f"huge_{n}.jsonl", line * 2)
    return call(on.scan_usage_file, path)


@case("scan_usage_file: one huge line without a line feed, not JSON", 4_000_000)
def _(n):
    path = temp_file(f"garbage_{n}.jsonl", "[" * n)
    return call(on.scan_usage_file, path)


@case("scan_usage_file: n lines of many sessions, gzip", 100_000)
def _(n):
    path = temp_file(f"many_{n}.jsonl.gz", gzip.compress(usage_lines(n).encode(), 1))
    return call(on.scan_usage_file, path)


@case("scan_usage_files: n small files", 1_000)
def _(n):
    paths = [temp_file(f"small_{n}_{i}.jsonl", usage_lines(30)) for i in range(n)]
    return call(on.scan_usage_files, paths + [str(_TMP / "missing.jsonl")])


# --- pytest-benchmark -----------------------------------------------------------------------------------

if "pytest" in sys.modules:
    import pytest

    @pytest.mark.parametrize("case", CASES, ids=str)
    def test_scaling(growth, case):
        growth(case.name, case.build(case.n), case.build(4 * case.n), case.target, case.rounds)


def selected(selection):
    """The cases whose name holds one of the substrings (every case for none)."""
    return [(i, c) for i, c in enumerate(CASES) if not selection or any(s in c.name for s in selection)]


def quick(selection=(), timer=None):
    """Median of five alternating calls at n and at 4n (one for cases with fixed rounds), after one untimed
    call of each, and the page faults of one more call of each, for a look at one family without
    pytest-benchmark."""
    import statistics
    import time

    from conftest import keep_freed_memory, time_alternately

    timer = timer or time.perf_counter

    keep_freed_memory()
    for _, c in selected(selection):
        small, large = c.build(c.n), c.build(4 * c.n)
        if not c.rounds:
            time_alternately(small, large, 1, timer)
        times = [statistics.median(t) for t in time_alternately(small, large, 1 if c.rounds else 5, timer)]
        faults = [page_faults(fn) for fn in (small, large)] if not c.rounds else ["-", "-"]
        print(f"{c.name:<90} n {times[0] * 1e3:8.2f} ms  4n {times[1] * 1e3:9.2f} ms  {times[1] / times[0]:6.2f}x"
              f"  faults {faults[0]:>6} {faults[1]:>6}  ({c.target})", flush=True)


def page_faults(fn):
    """Minor page faults (fresh pages from the kernel) of one call."""
    import resource

    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    fn()
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before


# --- instruction counts ---------------------------------------------------------------------------------
#
# The work of one call, apart from the memory it waits for: valgrind's callgrind counts the instructions
# executed while the call runs, and only then. The call goes through operator.call, which nothing else in the
# process uses, so --toggle-collect on its C function (_operator_call) switches counting on at the call and
# off when it returns; everything beneath it is counted, the module, the libraries it calls and the CPython
# functions that build the result. The child pins itself to one processor before the pool starts, so the
# pool runs every piece on the calling thread, where the toggle counts it (callgrind counts per thread).
# A warm-up call first builds the process-wide tables that the first call of a function builds.

def count_one(name, scale):
    """Child of instructions(): one warm-up call, then the counted call of case `name` at size `scale` * n."""
    import operator
    import os

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    c = next(c for c in CASES if c.name == name)
    fn = c.build(c.n * scale)
    fn()
    gc.collect()
    gc.disable()
    operator.call(fn)


def count_instructions(index, scale, keep=None):
    import os
    import subprocess

    out = os.path.join(keep or _TMP, f"callgrind.{index}.{scale}")
    command = ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=_operator_call",
               f"--callgrind-out-file={out}", sys.executable, __file__, "--count-one", CASES[index].name, str(scale)]
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    found = [line for line in done.stderr.splitlines() if "Collected :" in line]
    if done.returncode != 0 or not found:
        raise RuntimeError(f"callgrind failed for {CASES[index].name} at {scale}n:\n{done.stderr[-2000:]}")
    return int(found[-1].rsplit(":", 1)[1])


def instructions(selection=(), keep=None):
    """Instructions of one call at n and at 4n per case, and their growth: linear work gives 4x."""
    for index, c in selected(selection):
        small, large = (count_instructions(index, scale, keep) for scale in (1, 4))
        print(f"{c.name:<90} n {small:>14,}  4n {large:>14,}  {large / small:6.2f}x  ({c.target})", flush=True)


USAGE = """usage: python benchmarks/bench_scaling.py [--process-time] [substring ...]
       python benchmarks/bench_scaling.py --instructions [--keep DIR] [substring ...]

The first form times the cases whose name holds one of the substrings (all cases without one), by the wall
clock or, with --process-time, by the processor time of the process (on a shared machine); the second
counts their instructions with valgrind's callgrind (about a minute per case), keeping the callgrind files in
DIR for callgrind_annotate."""


def main(args):
    if args[:1] == ["--count-one"]:
        count_one(args[1], int(args[2]))
    elif args[:1] == ["--instructions"]:
        args, keep = args[1:], None
        if args[:1] == ["--keep"]:
            keep, args = args[1], args[2:]
            pathlib.Path(keep).mkdir(parents=True, exist_ok=True)
        instructions(args, keep)
    elif args[:1] in (["-h"], ["--help"]):
        print(USAGE)
    elif args[:1] == ["--process-time"]:
        import time

        quick(args[1:], time.process_time)
    else:
        quick(args)


if __name__ == "__main__":
    main(sys.argv[1:])
