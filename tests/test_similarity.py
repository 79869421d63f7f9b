import array
import math

import numpy as np
import pytest

import ombrix_native as m
from vector_reference import (
    as_f32,
    bits,
    clamped_norm,
    cosine,
    guarded_unit,
    lane_sum,
    lane_sums,
    random_vectors,
    same_bits,
    unit,
    unit_rows,
)

# Lengths around every multiple of the eight lanes, plus long ones.
LENGTHS = [0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 383, 384, 385, 1000]


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(20261213)


@pytest.fixture(scope="module")
def vectors(rng):
    return random_vectors(rng, LENGTHS)


def by_length(vectors):
    groups = {}
    for v in vectors:
        groups.setdefault(len(v), []).append(v)
    return groups


# ---- the eight-lane arithmetic, bit for bit ------------------------------------------------------


def test_cosine_similarity_is_bit_exact(vectors, rng):
    for n, group in by_length(vectors).items():
        for a in group:
            b = group[rng.integers(len(group))]
            want = 0.0 if n == 0 else cosine(a, b)
            assert bits(m.cosine_similarity(a, b)) == bits(want), (n, a[:4], b[:4])


def test_batch_cosine_and_normalized_dot_are_bit_exact(vectors):
    for n, corpus in by_length(vectors).items():
        for query in corpus:
            want = [cosine(c, query) for c in corpus]
            assert same_bits(m.batch_cosine_similarity(query, corpus), want), n
            uq = unit(query)
            want = [lane_sum(c, uq) for c in corpus]
            assert same_bits(m.batch_cosine_similarity_normalized(query, corpus), want), n


@pytest.mark.parametrize("normalize", [True, False])
def test_similarity_matrix_is_bit_exact(vectors, normalize):
    for n, group in by_length(vectors).items():
        if n == 0:
            continue
        queries, corpus = group[:4], group
        got = m.similarity_matrix(queries, corpus, normalize)
        if normalize:
            scaled = [guarded_unit(c) for c in corpus]
            want = [[lane_sum(c, guarded_unit(q)) for c in scaled] for q in queries]
        else:
            with np.errstate(all="ignore"):
                want = [[lane_sum(c, q) / (clamped_norm(c) * clamped_norm(q)) for c in corpus] for q in queries]
        assert len(got) == len(queries) and same_bits(got, want), n


def test_batch_normalize_vectors_is_bit_exact(vectors):
    got = m.batch_normalize_vectors(vectors)
    assert [len(v) for v in got] == [len(v) for v in vectors]
    for g, v in zip(got, vectors):
        assert same_bits(g, unit(v))


def test_pool_and_calling_thread_agree_at_the_threshold(rng):
    # 100 vectors run on the calling thread, 101 on the pool: each value must equal the one-pair form.
    for n in (100, 101, 1000):
        corpus = [list(rng.standard_normal(37)) for _ in range(n)]
        query = list(rng.standard_normal(37))
        assert same_bits(m.batch_cosine_similarity(query, corpus),
                         [m.batch_cosine_similarity(query, [c])[0] for c in corpus])
        assert same_bits(m.batch_cosine_similarity_normalized(query, corpus),
                         [m.batch_cosine_similarity_normalized(query, [c])[0] for c in corpus])
        assert same_bits(m.batch_normalize_vectors(corpus), [m.batch_normalize_vectors([c])[0] for c in corpus])
        matrix = m.similarity_matrix(corpus[:3], corpus)
        assert same_bits(matrix, [m.similarity_matrix([q], corpus)[0] for q in corpus[:3]])


# ---- edge cases and messages ---------------------------------------------------------------------


@pytest.mark.parametrize("call, want", [
    (lambda: m.cosine_similarity([], []), 0.0),
    (lambda: m.cosine_similarity([0, 0], [1, 2]), 0.0),       # zero norm clamped, dot 0
    (lambda: m.cosine_similarity([1, 1, 1], [1, 1, 1]), 1.0),
    (lambda: m.batch_cosine_similarity([1, 0], []), []),
    (lambda: m.batch_cosine_similarity([], [[]]), [0.0]),
    (lambda: m.batch_cosine_similarity_normalized([1, 0], []), []),
    (lambda: m.similarity_matrix([[1, 0]], []), []),           # no empty row
    (lambda: m.similarity_matrix([], [[1]]), []),
    (lambda: m.similarity_matrix([[1, 0]], [[2, 0], [0, 0]], False), [[1.0, 0.0]]),
    (lambda: m.batch_normalize_vectors([]), []),
    (lambda: m.batch_normalize_vectors([[3, 4], [], [0, 0]]),
     [[float(np.float32(0.6)), float(np.float32(0.8))], [], [0.0, 0.0]]),
    (lambda: m.top_k_similar([1, 0], [[1, 0], [1]], 0), []),   # k = 0: nothing is compared
    (lambda: m.top_k_similar([1, 0], [], 3), []),
    (lambda: m.top_k_similar_normalized([1, 0], [], 3), []),
])
def test_edge_values(call, want):
    assert call() == want


def test_tiny_and_nan_norms_under_the_two_scalings():
    tiny = [1e-10, 0.0]
    # Unit scaling divides by the clamp; guarded scaling leaves a tiny vector alone.
    assert m.batch_normalize_vectors([tiny])[0][0] == pytest.approx(0.1)
    assert m.similarity_matrix([[1.0, 0.0]], [tiny])[0][0] == float(np.float32(1e-10))
    assert m.similarity_matrix([[1.0, 0.0]], [tiny], False)[0][0] == pytest.approx(0.1)
    # A NaN element gives a NaN result; an infinite one follows IEEE arithmetic.
    assert math.isnan(m.cosine_similarity([math.nan, 1], [1, 1]))
    assert math.isnan(m.cosine_similarity([math.inf, 1], [1, 1]))
    assert m.batch_normalize_vectors([[math.inf, 1.0]])[0][1] == 0.0


@pytest.mark.parametrize("call, message", [
    (lambda: m.cosine_similarity([1, 2], [1, 2, 3]), "Vectors must have same length: 2 vs 3"),
    (lambda: m.batch_cosine_similarity([1, 0], [[1, 0], [1, 0, 0]]),
     "Dimension mismatch: query has 2 dims, corpus[1] has 3 dims"),
    (lambda: m.batch_cosine_similarity_normalized([1, 0], [[1], [1, 0]]),
     "Dimension mismatch: query has 2 dims, corpus[0] has 1 dims"),
    (lambda: m.similarity_matrix([[1, 0], [1]], [[1, 0]]),
     "Query dimension mismatch: queries[0] has 2 dims, queries[1] has 1"),
    (lambda: m.similarity_matrix([[1, 0]], [[1, 0], [1]]), "Dimension mismatch: query has 2 dims, corpus[1] has 1"),
    (lambda: m.similarity_matrix([[1, 0], [1]], [[1]]),     # queries are checked before the corpus
     "Query dimension mismatch: queries[0] has 2 dims, queries[1] has 1"),
    (lambda: m.top_k_similar([1, 0], [[1, 0], [1]], 1), "Dimension mismatch: query has 2 dims, corpus[1] has 1 dims"),
    (lambda: m.top_k_similar_normalized([1, 0], [[1, 0], [1]], 0),
     "Dimension mismatch: query has 2 dims, corpus[1] has 1 dims"),
    (lambda: m.batch_cosine_similarity([1, 0], [[1, 0]] * 200 + [[1]]),   # on the pool too
     "Dimension mismatch: query has 2 dims, corpus[200] has 1 dims"),
])
def test_dimension_errors(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


# ---- top-k ---------------------------------------------------------------------------------------


def reference_top_k(sims, k):
    order = sorted(range(len(sims)), key=lambda i: -sims[i])
    return [float(sims[i]) for i in order[:k]]


@pytest.mark.parametrize("n, k", [(1, 1), (5, 3), (30, 10), (30, 30), (30, 100), (500, 10), (500, 21), (2000, 50)])
def test_top_k_returns_the_largest_in_descending_order(rng, n, k):
    corpus = [list(rng.standard_normal(12)) for _ in range(n)]
    corpus[n // 2] = corpus[0]   # a tie
    query = list(rng.standard_normal(12))
    for fn, batch in ((m.top_k_similar, m.batch_cosine_similarity),
                      (m.top_k_similar_normalized, m.batch_cosine_similarity_normalized)):
        sims = batch(query, corpus)
        got = fn(query, corpus, k)
        assert [s for _, s in got] == reference_top_k(sims, k)
        assert len({i for i, _ in got}) == len(got)
        assert all(sims[i] == s for i, s in got)


def test_top_k_with_nan_similarities_ranks_them_last(rng):
    corpus = [list(rng.standard_normal(4)) for _ in range(300)]
    for i in range(0, 300, 7):
        corpus[i][1] = math.nan
    query = [1.0, 2.0, 3.0, 4.0]
    for fn, batch in ((m.top_k_similar, m.batch_cosine_similarity),
                      (m.top_k_similar_normalized, m.batch_cosine_similarity_normalized)):
        finite = sorted((s for s in batch(query, corpus) if not math.isnan(s)), reverse=True)
        got = [s for _, s in fn(query, corpus, 300)]
        assert got[:len(finite)] == finite
        assert all(math.isnan(s) for s in got[len(finite):])
        assert [s for _, s in fn(query, corpus, 5)] == finite[:5]


def test_top_k_defaults_to_ten():
    corpus = [[1.0, float(i)] for i in range(20)]
    assert len(m.top_k_similar([1, 0], corpus)) == 10
    assert len(m.top_k_similar_normalized([1, 0], corpus)) == 10


# ---- conversion ----------------------------------------------------------------------------------


class Half:
    def __float__(self):
        return 0.5


class Three:
    def __index__(self):
        return 3


def test_numbers_of_every_kind_convert_like_float():
    # ints, bools, float subclasses, __float__ and __index__ objects, numpy scalars, values past float32
    v = [1, True, Half(), Three(), np.float64(0.1), np.float32(0.2), np.int64(7), 1e39, 2**70]
    want = [1.0, 1.0, 0.5, 3.0, float(np.float32(0.1)), float(np.float32(0.2)), 7.0, math.inf, float(np.float32(2**70))]
    assert same_bits(m.batch_normalize_vectors([v]), m.batch_normalize_vectors([want]))
    got = [m.batch_cosine_similarity_normalized([1.0], [[x]])[0] for x in v]
    assert same_bits(got, as_f32(want))


@pytest.mark.parametrize("source", [
    lambda a: a.astype(np.float32),
    lambda a: a.astype(np.float64),
    lambda a: [np.asarray(r, dtype=np.float32) for r in a],
    lambda a: tuple(tuple(float(x) for x in r) for r in a),
    lambda a: [array.array("f", r) for r in a],
    lambda a: [memoryview(array.array("d", r)) for r in a],
    lambda a: np.asfortranarray(a.astype(np.float32)),     # not C-contiguous: read row by row
    lambda a: a.astype(np.float32)[:, ::2],                 # strided
    lambda a: a.astype(np.float16),
    lambda a: np.nan_to_num(a * 1000).astype(np.int64),
])
def test_buffers_and_sequences_give_the_same_results_as_lists(rng, source):
    data = rng.standard_normal((150, 24)) * 3
    data[3, 5] = np.nan
    data[4, 0] = 1e39
    with np.errstate(all="ignore"):
        shaped = source(data)
    lists = [[float(x) for x in row] for row in shaped]
    query = lists[1]
    assert same_bits(m.batch_cosine_similarity(query, shaped), m.batch_cosine_similarity(query, lists))
    assert same_bits(m.top_k_similar_normalized(shaped[1], shaped, 7), m.top_k_similar_normalized(query, lists, 7))
    assert same_bits(m.similarity_matrix(shaped, shaped), m.similarity_matrix(lists, lists))


@pytest.mark.parametrize("call, arg, exc, text", [
    (lambda: m.cosine_similarity("ab", [1, 2]), "a", TypeError, "str"),
    (lambda: m.cosine_similarity([1, 2], 5), "b", TypeError, "Sequence"),
    (lambda: m.cosine_similarity([1, "x"], [1, 2]), "a", TypeError, "must be real number, not str"),
    (lambda: m.cosine_similarity([1, None], [1, 2]), "a", TypeError, "NoneType"),
    (lambda: m.cosine_similarity([2**1025], [1]), "a", OverflowError, "int too large"),
    (lambda: m.batch_cosine_similarity([1], ["ab"]), "corpus", TypeError, "str"),
    (lambda: m.batch_cosine_similarity([1], "ab"), "corpus", TypeError, "str"),
    (lambda: m.batch_cosine_similarity([1], [[1], 2]), "corpus", TypeError, "Sequence"),
    (lambda: m.similarity_matrix([[1]], [[1]], 1), "normalize", TypeError, "bool"),
    (lambda: m.top_k_similar([1], [[1]], -1), "k", OverflowError, ""),
    (lambda: m.top_k_similar_normalized([1], [[1]], 1.5), "k", TypeError, ""),
    (lambda: m.batch_normalize_vectors(np.zeros((2, 2), dtype=np.int32).tolist() + ["x"]), "vectors", TypeError, "str"),
])
def test_conversion_failures_name_the_argument(call, arg, exc, text):
    with pytest.raises(exc) as err:
        call()
    assert text in str(err.value)
    assert f"while processing '{arg}'" in getattr(err.value, "__notes__", [])


def test_a_list_changed_by_its_own_elements_is_read_safely():
    # __float__ of an element empties the list being read; the call must not read freed items.
    victim = []

    class Shrinker:
        def __float__(self):
            victim.clear()
            return 1.0

    victim.extend([Shrinker()] + [float(i) for i in range(50)])
    out = m.batch_normalize_vectors([victim])
    assert len(out) == 1 and len(out[0]) <= 51

    # The same for the outer list: the row being read is dropped from it.
    corpus = []

    class Dropper:
        def __float__(self):
            corpus.clear()
            return 1.0

    corpus.extend([[Dropper(), 2.0]] + [[float(i), 0.0] for i in range(50)])
    assert m.batch_normalize_vectors(corpus) == [m.batch_normalize_vectors([[1.0, 2.0]])[0]]


def test_matrix_with_numpy_rows_of_mixed_lengths_is_checked():
    with pytest.raises(ValueError, match=r"corpus\[1\] has 3"):
        m.similarity_matrix([np.ones(2)], [np.ones(2), np.ones(3)])


# ---- embedding index -----------------------------------------------------------------------------


def f(x):
    return float(np.float32(x))


@pytest.fixture
def index():
    return m.EmbeddingIndex([[3, 4], [0, 0], [-1, 0], [0, 1]], ["a", "b", "c", "a"])


def test_index_stores_unit_rows_and_scores_them(index):
    assert index.len() == 4 and index.dim() == 2
    assert index.similarities([1, 0]) == [f(0.6), 0.0, -1.0, 0.0]
    # Threshold 0.0 keeps an exact 0.0 and drops negatives; ties may come in either order.
    got = index.query([1, 0])
    assert got[0] == ("a", f(0.6)) and sorted(got[1:]) == [("a", 0.0), ("b", 0.0)]
    assert index.query([1, 0], k=1) == [("a", f(0.6))]
    assert index.query([1, 0], 0) == []
    assert index.query([1, 0], 10, -2.0)[-1] == ("c", -1.0)
    assert index.query([1, 0], 10, math.nan) == []
    assert index.query([1, 2, 3]) == []          # another length finds nothing
    with pytest.raises(ValueError, match=r"^Dimension mismatch: index has 2 dims, query has 3 dims$"):
        index.similarities([1, 2, 3])


def test_index_matches_numpy_reference(rng):
    data = rng.standard_normal((300, 40)).astype(np.float32)
    data[7] = 0
    labels = [f"doc{i}" for i in range(300)]
    idx = m.EmbeddingIndex(data[:100], labels[:100])
    idx.add(data[100:], labels[100:])
    q = rng.standard_normal(40)
    uq = unit(q)
    want = [lane_sum(unit(r), uq) for r in data]
    assert same_bits(idx.similarities(list(q)), want)
    got = idx.query(list(q), 15, 0.1)
    kept = sorted((w for w in want if w >= np.float32(0.1)), reverse=True)[:15]
    assert [s for _, s in got] == [float(w) for w in kept]
    assert all(want[int(label[3:])] == s for label, s in got)


@pytest.mark.parametrize("n, d, built", [
    (515, 19, 515),      # rows past two whole blocks of scores and an odd one over; 19 columns leave a tail
    (2900, 384, 2000),   # the addition takes the buffer past 4 MB, onto huge pages, copying the rows across
])
def test_index_scores_every_row_bit_exactly(rng, n, d, built):
    data = rng.standard_normal((n, d)).astype(np.float32)
    data[3] = 0
    data[5, 7] = np.nan
    labels = [str(i) for i in range(n)]
    idx = m.EmbeddingIndex(data[:built], labels[:built])
    if built < n:
        idx.add(data[built:], labels[built:])
    q = rng.standard_normal(d)
    want = lane_sums(unit_rows(data), unit(q))
    assert same_bits(idx.similarities(list(q)), want)
    # Every row comes back once, best first, except the NaN row, which no threshold keeps.
    got = idx.query(list(q), n + 1, -math.inf)
    assert len(got) == n - 1 and all(a[1] >= b[1] for a, b in zip(got, got[1:]))
    assert all(bits(s) == bits(want[int(label)]) for label, s in got) and "5" not in dict(got)


@pytest.mark.parametrize("build, message", [
    (lambda: m.EmbeddingIndex([[1, 2]], ["a", "b"]), "vectors length (1) must match labels length (2)"),
    (lambda: m.EmbeddingIndex([[]], ["a"]), "Vectors must have non-zero dimension"),
    (lambda: m.EmbeddingIndex([[1, 2], [1]], ["a", "b"]), "Dimension mismatch: vectors[0] has 2 dims, vectors[1] has 1 dims"),
])
def test_index_construction_errors(build, message):
    with pytest.raises(ValueError) as err:
        build()
    assert str(err.value) == message


def test_index_add_rules():
    empty = m.EmbeddingIndex([], [])
    assert (empty.len(), empty.dim(), empty.query([1]), empty.similarities([1, 2])) == (0, 0, [], [])
    assert empty.add([], []) is None and empty.len() == 0
    # On an empty index the first new vector sets the dimension even when the call then fails.
    with pytest.raises(ValueError, match=r"^Dimension mismatch: index has 2 dims, vectors\[1\] has 1 dims$"):
        empty.add([[1, 2], [1]], ["a", "b"])
    assert (empty.len(), empty.dim()) == (0, 2)
    with pytest.raises(ValueError, match="^Vectors must have non-zero dimension$"):
        m.EmbeddingIndex([], []).add([[]], ["a"])
    with pytest.raises(ValueError, match=r"^vectors length \(2\) must match labels length \(1\)$"):
        empty.add([[1, 2], [3, 4]], ["a"])
    idx = m.EmbeddingIndex([[1, 0]], ["x"])
    with pytest.raises(ValueError, match=r"^Dimension mismatch: index has 2 dims, vectors\[0\] has 3 dims$"):
        idx.add([[1, 2, 3]], ["y"])
    assert idx.len() == 1
    for i in range(50):          # many small additions
        idx.add([[0, i + 1]], [str(i)])
    assert idx.len() == 51 and [s for _, s in idx.query([0, 1], 2)] == [1.0, 1.0]


def test_index_is_exclusively_borrowed_while_adding():
    idx = m.EmbeddingIndex([[1, 0]], ["x"])
    seen = []

    class Peek:
        def __float__(self):
            try:
                idx.len()
            except RuntimeError as e:
                seen.append(str(e))
            return 1.0

    idx.add([[Peek(), 0]], ["y"])
    assert seen == ["Already mutably borrowed"] and idx.len() == 2

    class Fail:
        def __float__(self):
            return idx.len()    # re-entry fails and fails the add

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        idx.add([[1, 0], [Fail(), 0]], ["p", "q"])
    assert idx.len() == 2


def test_index_refuses_non_str_labels_and_str_vectors():
    with pytest.raises(TypeError):
        m.EmbeddingIndex([[1]], [1])
    with pytest.raises(TypeError):
        m.EmbeddingIndex("ab", ["a", "b"])


# ---- the interpreter lock ------------------------------------------------------------------------


def test_batch_forms_let_other_threads_run():
    # Another thread counts while a call runs; it gets the interpreter only while the call releases it.
    # top_k_similar does the same numeric work with the lock held: the control for what leaks in at the
    # call's edges (kept small by a short switch interval).
    import sys
    import threading
    big = np.random.default_rng(5).standard_normal((20_000, 384)).astype(np.float32)
    q = big[0]
    counter, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    def counted(call, times=3):
        seen = []
        for _ in range(times):
            before = counter[0]
            call()
            seen.append(counter[0] - before)
        return seen

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    worker = threading.Thread(target=count)
    worker.start()
    try:
        control = min(counted(lambda: m.top_k_similar(q, big, 1), 5))
        releasing = {
            "similarity_matrix": lambda: m.similarity_matrix(big[:50], big),
            "batch_cosine_similarity": lambda: m.batch_cosine_similarity(q, big),
            "batch_cosine_similarity_normalized": lambda: m.batch_cosine_similarity_normalized(q, big),
            "batch_normalize_vectors": lambda: m.batch_normalize_vectors(big[:2000]),
        }
        seen = {name: max(counted(call)) for name, call in releasing.items()}
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(interval)
    assert all(n > max(3 * control, 5_000) for n in seen.values()), (control, seen)
