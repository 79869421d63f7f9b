"""Vector search against numpy: top-k over a stored float32 matrix, similarity from Python lists, list
reading cost, and how the pool-backed batch operations scale with the cores.

numpy's BLAS kernel matters here: on machines where OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set, run this
file with both unset (env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE ...); the kernel in use is printed.
"""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ombrix_native as on

OURS = on.__name__
N, D, K = 100_000, 384, 10


@pytest.fixture(scope="module")
def say(request):
    """Writes a line of figures to the terminal, past output capture."""
    reporter = request.config.pluginmanager.getplugin("terminalreporter")
    capture = request.config.pluginmanager.getplugin("capturemanager")

    def write(text):
        with capture.global_and_fixture_disabled():
            reporter.write_line(f"[bench_vectors] {text}")

    return write


@pytest.fixture(scope="module", autouse=True)
def blas_kernel(say):
    try:
        from threadpoolctl import threadpool_info
        info = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()]
    except ImportError:
        info = "threadpoolctl not installed"
    say(f"numpy {np.__version__}, BLAS {info}, OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE')}")


@pytest.fixture(scope="module")
def stored():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((N, D), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    query = rng.standard_normal(D).astype(np.float32)
    return x, query


def numpy_top_k(matrix, query, k=K):
    sims = matrix @ query
    best = np.argpartition(-sims, k)[:k]
    return best[np.argsort(-sims[best])]


@pytest.fixture(scope="module")
def index(stored):
    x, _ = stored
    return on.EmbeddingIndex(x, [f"doc{i}" for i in range(N)])


# Peers of a top-k scan over the stored matrix: numpy's product at its default thread count and held to one
# thread (the index scores on the calling thread alone), a copy of the matrix, and a plain read of it (an
# integer maximum: one pass, no writes, arithmetic far cheaper than the memory traffic), which bounds any
# single-threaded scan from below.
SCAN_PEERS = ["numpy", "numpy 1 thread", "numpy copy", "numpy read"]


def scan_peer(compare, group, side, x, query):
    if side == "numpy":
        compare(group, side, numpy_top_k, x, query)
    elif side == "numpy 1 thread":
        threadpoolctl = pytest.importorskip("threadpoolctl")
        with threadpoolctl.threadpool_limits(1):
            compare(group, side, numpy_top_k, x, query)
    elif side == "numpy copy":
        out = np.empty_like(x)
        compare(group, side, np.copyto, out, x)
    else:
        words = x.view(np.int32)
        compare(group, side, words.max)


@pytest.mark.parametrize("side", [OURS] + SCAN_PEERS)
def test_index_query(compare, stored, index, side):
    x, query = stored
    group = f"vectors: EmbeddingIndex.query {N // 1000}k x {D} top-{K}"
    if side == OURS:
        q = query.tolist()
        got = compare(group, side, index.query, q, K, target=">= 1x numpy; <= 2x the copy")
        assert [int(label[3:]) for label, _ in got[:3]] == list(numpy_top_k(x, query)[:3])
    else:
        scan_peer(compare, group, side, x, query)


# The strongest single-threaded peers of the same query: faiss's flat inner-product index (its own copy of
# the matrix, OpenMP held to one thread) and simsimd's dot-product cdist on one thread followed by numpy's
# top-k. Both are checked once, outside the timing, to rank the same ten rows as ours.
STRONG_PEERS = ["faiss IndexFlatIP 1 thread", "simsimd cdist dot 1 thread"]


@pytest.fixture(scope="module")
def faiss_flat(stored):
    faiss = pytest.importorskip("faiss", reason="faiss (faiss-cpu) is not installed: its row is skipped")
    x, _ = stored
    flat = faiss.IndexFlatIP(D)
    flat.add(x)
    return faiss, flat


def simsimd_top_k(simsimd, matrix, query, k=K):
    sims = np.asarray(simsimd.cdist(query[None, :], matrix, metric="dot", threads=1, out_dtype="float32"))[0]
    best = np.argpartition(-sims, k)[:k]
    return best[np.argsort(-sims[best])]


@pytest.mark.parametrize("side", [OURS] + STRONG_PEERS)
def test_index_query_strongest_peers(compare, request, stored, index, side):
    x, query = stored
    group = f"vectors: EmbeddingIndex.query {N // 1000}k x {D} top-{K}, one thread"
    ours = [int(label[3:]) for label, _ in index.query(query.tolist(), K)]
    if side == "faiss IndexFlatIP 1 thread":
        faiss, flat = request.getfixturevalue("faiss_flat")
        previous = faiss.omp_get_max_threads()
        faiss.omp_set_num_threads(1)
        try:
            assert list(flat.search(query[None, :], K)[1][0]) == ours
            compare(group, side, flat.search, query[None, :], K)
        finally:
            faiss.omp_set_num_threads(previous)
    elif side == "simsimd cdist dot 1 thread":
        simsimd = pytest.importorskip("simsimd", reason="simsimd is not installed: its row is skipped")
        assert list(simsimd_top_k(simsimd, x, query)) == ours
        compare(group, side, simsimd_top_k, simsimd, x, query)
    else:
        compare(group, side, index.query, query.tolist(), K, target=">= 1x faiss IndexFlatIP, one thread")


@pytest.mark.parametrize("side", [OURS] + SCAN_PEERS)
def test_top_k_similar_normalized(compare, stored, side):
    x, query = stored
    group = f"vectors: top_k_similar_normalized {N // 1000}k x {D} ndarray"
    if side == OURS:
        compare(group, side, on.top_k_similar_normalized, query, x, K, target=">= 1x numpy; <= 2x the copy")
    else:
        scan_peer(compare, group, side, x, query / np.linalg.norm(query))


@pytest.fixture(scope="module")
def lists():
    rng = np.random.default_rng(2)
    corpus = rng.standard_normal((10_000, D)).astype(np.float32).tolist()
    queries = rng.standard_normal((10, D)).astype(np.float32).tolist()
    return corpus, queries


def numpy_batch_cosine(query, corpus):
    c = np.array(corpus, dtype=np.float32)
    q = np.array(query, dtype=np.float32)
    return ((c @ q) / (np.linalg.norm(c, axis=1) * np.linalg.norm(q))).tolist()


def numpy_similarity_matrix(queries, corpus):
    c = np.array(corpus, dtype=np.float32)
    q = np.array(queries, dtype=np.float32)
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    return (q @ c.T).tolist()


@pytest.mark.parametrize("side", [OURS, "numpy"])
def test_batch_cosine_from_lists(compare, lists, side):
    corpus, queries = lists
    fn = on.batch_cosine_similarity if side == OURS else numpy_batch_cosine
    compare(f"vectors: batch_cosine_similarity 10k x {D} from lists", side, fn, queries[0], corpus,
            target=">= 1x, aim 2x")


@pytest.mark.parametrize("side", [OURS, "numpy"])
def test_similarity_matrix_from_lists(compare, lists, side):
    corpus, queries = lists
    fn = on.similarity_matrix if side == OURS else numpy_similarity_matrix
    compare(f"vectors: similarity_matrix 10 x 10k x {D} from lists", side, fn, queries, corpus,
            target=">= 1x, aim 2x")


@pytest.mark.parametrize("side", [OURS, "numpy"])
def test_reading_a_list_of_floats(compare, side, benchmark, say):
    # A one-row matrix times a vector, both the same 1,000,000-element list: nearly all of the time is
    # reading the 2,000,000 list elements.
    values = np.random.default_rng(3).standard_normal(1_000_000).tolist()
    group = "vectors: read 2 x 1M floats from lists"
    if side == OURS:
        compare(group, side, on.matmul_vector, [values], values, target="<= 10 ns per element")
        say(f"list reading: {benchmark.stats.stats.median / 2e6 * 1e9:.2f} ns per element")
    else:
        compare(group, side, lambda: float(np.array(values, dtype=np.float32) @ np.array(values, dtype=np.float32)))


SCALING_CHILD = textwrap.dedent("""
    import json, os, sys, time
    os.sched_setaffinity(0, set(json.loads(sys.argv[1])))   # before the pool starts
    import numpy as np
    import ombrix_native as on
    x = np.random.default_rng(4).standard_normal((2000, 384), dtype=np.float32)
    out = {}
    for name, fn in (("knn_graph", lambda: on.knn_graph(x, 5)),
                     ("batch_quantize_embeddings", lambda: on.batch_quantize_embeddings(x))):
        fn()
        runs = []
        for _ in range(7):
            start, cpu = time.perf_counter(), time.process_time()
            fn()
            runs.append((time.perf_counter() - start, time.process_time() - cpu))
        out[name] = sorted(runs)[len(runs) // 2]   # (wall, cpu) of the median run
    print(json.dumps(out))
""")


def test_pool_scaling(say):
    """knn_graph and batch_quantize_embeddings (2,000 x 384) on one core and on all: target >= 1.6x on 2.
    Needs an otherwise idle machine to mean anything."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("one core only")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def run(use):
        done = subprocess.run([sys.executable, "-c", SCALING_CHILD, json.dumps(use)], env=env, check=True,
                              capture_output=True, text=True)
        return json.loads(done.stdout)

    one, many = run(cpus[:1]), run(cpus)
    # cpu/wall below the core count means other processes had the cores: the speed-up is then not the pool's.
    for name in one:
        (w1, c1), (wn, cn) = one[name], many[name]
        say(f"{name} 2000 x 384: 1 core {w1 * 1e3:.1f} ms, {len(cpus)} cores {wn * 1e3:.1f} ms, speed-up "
            f"{w1 / wn:.2f}x (target >= 1.6x on 2); cpu/wall {c1 / w1:.2f} and {cn / wn:.2f}")
