import math

import numpy as np
import pytest

import ombrix_native as m
from vector_reference import FLOOR, as_f32, bits, f32, lane_sum, random_vectors, same_bits, unit_sequential


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(8)


# ---- matrix-vector products ----------------------------------------------------------------------


def reference_product(matrix, v):
    return [lane_sum(row, v) for row in matrix]


@pytest.mark.parametrize("rows", [1, 3, 100, 101, 250])   # more than 100 rows go to the pool
@pytest.mark.parametrize("cols", [1, 8, 13, 384])
def test_matmul_vector_is_bit_exact(rng, rows, cols):
    matrix = (rng.standard_normal((rows, cols)) * 10).tolist()
    matrix[0][0] = math.nan
    v = rng.standard_normal(cols).tolist()
    assert same_bits(m.matmul_vector(matrix, v), reference_product(matrix, v))


@pytest.mark.parametrize("count", [1, 10, 11, 40])         # more than 10 vectors go to the pool
def test_batch_matmul_vector_is_bit_exact(rng, count):
    matrix = rng.standard_normal((120, 17)).tolist()
    vectors = rng.standard_normal((count, 17)).tolist()
    got = m.batch_matmul_vector(matrix, vectors)
    assert len(got) == count
    assert same_bits(got, [reference_product(matrix, v) for v in vectors])


@pytest.mark.parametrize("call, want", [
    (lambda: m.matmul_vector([], [1]), []),
    (lambda: m.matmul_vector([[], []], []), [0.0, 0.0]),
    (lambda: m.matmul_vector([[1]], [1e39]), [math.inf]),       # past the float32 range
    (lambda: m.batch_matmul_vector([], [[1]]), []),
    (lambda: m.batch_matmul_vector([[1]], []), []),
    (lambda: m.batch_matmul_vector([[], []], [[]]), [[0.0, 0.0]]),
])
def test_product_edges(call, want):
    assert call() == want


@pytest.mark.parametrize("call, message", [
    (lambda: m.matmul_vector([[1, 2], [3]], [1, 1]), "Matrix row 1 has 1 cols, expected 2"),
    (lambda: m.matmul_vector([[1, 2, 3], [3]], [1, 1]), "Matrix row 0 has 3 cols, expected 2"),
    (lambda: m.batch_matmul_vector([[1, 0], [0, 1]], [[1, 2], [1]]), "Vector has 1 dims, expected 2"),
    (lambda: m.batch_matmul_vector([[1, 0], [0]], [[1]]), "Matrix row 1 has 1 cols, expected 2"),
    (lambda: m.random_projection([[1, 2]], 3), "Target dimension must be <= input dimension"),
    (lambda: m.random_projection([[1, 2], [1]], 1), "Vector has 1 dims, expected 2"),
    (lambda: m.pairwise_distances([[1, 2], [1]]), "Matrix row 1 has 1 cols, expected 2"),
    (lambda: m.knn_graph([[1, 0], [1, 0, 0]]), "Matrix row 1 has 3 cols, expected 2"),
])
def test_value_errors(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


# ---- random projection ---------------------------------------------------------------------------


def reference_projection_matrix(seed, k, dims):
    s = np.sqrt(f32(1) / f32(k))
    state = seed
    out = np.empty((k, dims), dtype=np.float32)
    for r in range(k):
        for c in range(dims):
            state = (state * 6364136223846793005 + 1) % 2**64
            u = f32(state >> 32) * f32(2.0**-32)
            out[r, c] = (f32(2) * u - f32(1)) * s
    return out


@pytest.mark.parametrize("seed", [0, 42, 2**64 - 1])
@pytest.mark.parametrize("count", [1, 11])
def test_random_projection_is_bit_exact(rng, seed, count):
    embeddings = rng.standard_normal((count, 20)).tolist()
    proj = reference_projection_matrix(seed, 6, 20)
    got = m.random_projection(embeddings, 6, seed)
    assert same_bits(got, [reference_product(proj, e) for e in embeddings])


def test_random_projection_seeds_and_sizes(rng):
    embeddings = rng.standard_normal((3, 16)).tolist()
    assert m.random_projection(embeddings, 4) == m.random_projection(embeddings, 4, 42)
    assert m.random_projection(embeddings, 4, 1) != m.random_projection(embeddings, 4, 2)
    assert m.random_projection(embeddings, 0) == [[], [], []]
    assert m.random_projection([], 5) == []
    assert [len(r) for r in m.random_projection(embeddings, 16)] == [16] * 3


def lcg_state(seed, steps):
    """The generator's state after `steps` draws, by the closed form of the linear recurrence."""
    a, mod = 6364136223846793005, 2**64
    geometric = (pow(a, steps, (a - 1) * mod) - 1) // (a - 1)
    return (pow(a, steps, mod) * seed + geometric) % mod


def test_random_projection_of_a_wide_vector_streams_its_matrix():
    # A 5,000 x 5,000 matrix (100 MB) is generated a block of rows at a time; row r of the result is
    # the matrix entry (r, 0), drawn at step 5000 r + 1.
    dims = 5000
    got = m.random_projection([[1.0] + [0.0] * (dims - 1)], dims, 7)[0]
    s = np.sqrt(f32(1) / f32(dims))
    assert lcg_state(7, 2) == (lcg_state(7, 1) * 6364136223846793005 + 1) % 2**64
    for r in (0, 1, 837, 838, 839, 2500, dims - 1):
        u = f32(lcg_state(7, r * dims + 1) >> 32) * f32(2.0**-32)
        assert bits(got[r]) == bits((f32(2) * u - f32(1)) * s), r


# ---- pairwise distances and the neighbour graph --------------------------------------------------


def test_pairwise_distances_is_bit_exact(rng):
    rows = rng.standard_normal((9, 21)).tolist()
    rows[2] = [0.0] * 21
    rows[4][3] = math.inf
    unit = [unit_sequential(r) for r in rows]
    want = [f32(1) - lane_sum(unit[j], unit[i]) for i in range(9) for j in range(i + 1, 9)]
    assert same_bits(m.pairwise_distances(rows), want)


@pytest.mark.parametrize("rows, want", [
    ([], []),
    ([[1, 2]], []),
    ([[1, 0], [0, 1], [1, 0]], [1.0, 0.0, 1.0]),
    ([[], []], [1.0]),
])
def test_pairwise_distances_edges(rows, want):
    assert m.pairwise_distances(rows) == want


def reference_knn(rows, k):
    unit = [unit_sequential(r) for r in rows]
    out = []
    for i in range(len(rows)):
        pairs = [(j, lane_sum(unit[j], unit[i])) for j in range(len(rows)) if j != i]
        pairs.sort(key=lambda p: -p[1])   # stable: ties keep ascending j
        pairs = pairs[:k]
        out.append(([j for j, _ in pairs], [f32(1) - s for _, s in pairs]))
    return out


@pytest.mark.parametrize("n, k", [(2, 1), (7, 3), (30, 5), (30, 100), (60, 29)])
def test_knn_graph_is_bit_exact(rng, n, k):
    rows = rng.standard_normal((n, 10)).round(0).tolist()   # rounding makes many ties
    rows[1] = rows[0]
    got = m.knn_graph(rows, k)
    want = reference_knn(rows, k)
    assert [g[0] for g in got] == [w[0] for w in want]
    assert all(same_bits(g[1], w[1]) for g, w in zip(got, want))


@pytest.mark.parametrize("rows, k, want", [
    ([], 5, []),
    ([[1, 0]], 5, [([], [])]),
    ([[1, 0], [0, 1]], 0, [([], []), ([], [])]),
    ([[], [], []], 5, [([1, 2], [1.0, 1.0]), ([0, 2], [1.0, 1.0]), ([0, 1], [1.0, 1.0])]),
])
def test_knn_graph_edges(rows, k, want):
    assert m.knn_graph(rows, k) == want


def test_knn_graph_defaults_and_caps_k(rng):
    rows = rng.standard_normal((8, 4)).tolist()
    assert all(len(ix) == 5 for ix, _ in m.knn_graph(rows))
    assert all(len(ix) == 3 for ix, _ in m.knn_graph(rows[:4], 100))


def test_knn_graph_with_nan_rows_keeps_finite_neighbours_first():
    rows = [[1, 0], [math.nan, 1], [0.9, 0.1], [0, 1]]
    ix, dist = m.knn_graph(rows, 3)[0]
    assert ix[:2] == [2, 3] and math.isnan(dist[2])


# ---- quantisation --------------------------------------------------------------------------------


def reference_quantize(v):
    v = as_f32(v)
    if len(v) == 0:
        return [], 1.0, 0
    finite = [x for x in v if not math.isnan(x)]
    lo = min(finite, default=f32(math.inf))
    hi = max(finite, default=f32(-math.inf))
    scale = f32(max(abs(lo), abs(hi))) / f32(127)
    if scale < FLOOR:
        return [0] * len(v), float(FLOOR), 0
    data = []
    with np.errstate(all="ignore"):
        for x in v:
            q = float(x / scale)
            data.append(0 if math.isnan(q) else int(max(-128, min(127, math.copysign(math.floor(abs(q) + 0.5), q)))))
    return data, float(scale), 0


def test_quantize_matches_reference(rng):
    vectors = random_vectors(rng, [0, 1, 5, 8, 33, 384])
    vectors.append([1.0, -0.5, 0.25])
    vectors.append([math.nan, math.nan])
    vectors.append([0.5, -1.5, 126.5 / 127 * 1.0, 1.0])
    singles = [m.quantize_embedding(v) for v in vectors]
    batch = m.batch_quantize_embeddings(vectors * 30)   # more than 100: on the pool
    for v, q in zip(vectors * 30, singles * 30):
        data, scale, zero = reference_quantize(v)
        assert (q.data, bits(q.scale), q.zero_point) == (data, bits(scale), zero)
    assert [(q.data, bits(q.scale)) for q in batch] == [(q.data, bits(q.scale)) for q in singles * 30]


@pytest.mark.parametrize("v, data, scale", [
    ([1.0, -0.5, 0.25], [127, -64, 32], 1 / 127),     # -63.5 rounds away from zero
    ([0, 0], [0, 0], 1e-9),
    ([], [], 1.0),
    ([math.nan, 2.0], [0, 127], 2 / 127),
    ([math.inf, 1.0], [0, 0], math.inf),
])
def test_quantize_edges(v, data, scale):
    q = m.quantize_embedding(v)
    assert (q.data, q.scale, q.zero_point, q.dim()) == (data, float(f32(scale)), 0, len(data))


def test_quantized_embedding_record():
    q = m.QuantizedEmbedding([127, -128, 0], 0.5, -3)
    assert (q.data, q.scale, q.zero_point, q.dim()) == ([127, -128, 0], 0.5, -3, 3)
    q.data.append(5)    # a getter returns a new list
    assert q.data == [127, -128, 0]
    assert q.dequantize() == m.dequantize_embedding(q) == [65.0, -62.5, 1.5]
    assert m.QuantizedEmbedding([1], 0.1, 0).scale == float(f32(0.1))
    with pytest.raises(AttributeError):
        q.scale = 1.0


@pytest.mark.parametrize("args, arg, exc, message", [
    (([128], 1.0, 0), "data", OverflowError, "number too large to fit in target type"),
    (([-129], 1.0, 0), "data", OverflowError, "number too small to fit in target type"),
    (([0], 1.0, 128), "zero_point", OverflowError, "number too large to fit in target type"),
    (([0], 1.0, -129), "zero_point", OverflowError, "number too small to fit in target type"),
    (([0.5], 1.0, 0), "data", TypeError, ""),
    (("ab", 1.0, 0), "data", TypeError, ""),
    (([0], "x", 0), "scale", TypeError, "must be real number, not str"),
])
def test_quantized_embedding_conversion_errors(args, arg, exc, message):
    with pytest.raises(exc) as err:
        m.QuantizedEmbedding(*args)
    assert message in str(err.value)
    assert f"while processing '{arg}'" in err.value.__notes__


def reference_dot(a, b):
    if not a.data:
        return 0.0
    p = sum(x * y for x, y in zip(a.data, b.data))
    sa = sb = f32(-0.0)
    for x, y in zip(a.data, b.data):
        sa, sb = sa + f32(x), sb + f32(y)
    n, za, zb = f32(len(a.data)), f32(a.zero_point), f32(b.zero_point)
    return ((n * za * zb + ((f32(p) - sb * za) - sa * zb)) * f32(a.scale)) * f32(b.scale)


def reference_qcos(a, b):
    if not a.data:
        return 0.0
    p = sum(x * y for x, y in zip(a.data, b.data))
    na = np.sqrt(f32(sum(x * x for x in a.data)))
    nb = np.sqrt(f32(sum(x * x for x in b.data)))
    if na < FLOOR or nb < FLOOR:
        return 0.0
    return f32(p) / (na * nb)


def test_quantized_dot_and_cosine_match_reference(rng):
    items = []
    for n in (0, 1, 7, 64, 300):
        for _ in range(4):
            items.append(m.QuantizedEmbedding(rng.integers(-128, 128, n).tolist(), float(rng.random()),
                                              int(rng.integers(-128, 128))))
        items.append(m.QuantizedEmbedding([0] * n, 1.0, 0))
    for a in items:
        for b in items:
            if a.dim() != b.dim():
                continue
            assert bits(a.dot(b)) == bits(reference_dot(a, b))
            assert bits(m.quantized_cosine_similarity(a, b)) == bits(reference_qcos(a, b))
    # The dot product equals the dot product of the dequantised vectors.
    a, b = items[6], items[7]
    assert a.dot(b) == pytest.approx(float(np.dot(a.dequantize(), b.dequantize())), rel=1e-4)


def test_quantized_sums_do_not_overflow_on_long_vectors():
    # 127 * 127 * 200,000 is past the 32-bit range.
    q = m.QuantizedEmbedding([127] * 200_000, 1.0, 0)
    assert m.quantized_cosine_similarity(q, q) == 1.0
    assert q.dot(q) == float(f32(127 * 127 * 200_000))


def test_quantized_dimension_rules(rng):
    x = m.QuantizedEmbedding([1, 2, 3], 1.0, 0)
    y = m.QuantizedEmbedding([1, 2, 3, 4], 1.0, 0)
    for call in (lambda: m.quantized_cosine_similarity(x, y), lambda: x.dot(y)):
        with pytest.raises(ValueError, match="^Embeddings must have same dimension$"):
            call()
    corpus = [y, x] * 60 + [m.QuantizedEmbedding([0, 0, 0], 1.0, 0)]  # 121 entries: on the pool
    got = m.batch_quantized_cosine_similarity(x, corpus)
    assert got == [0.0, m.quantized_cosine_similarity(x, x)] * 60 + [0.0]
    assert got[:2] == m.batch_quantized_cosine_similarity(x, corpus[:2])
    assert m.batch_quantized_cosine_similarity(x, []) == []
    with pytest.raises(TypeError) as err:
        x.dot([1, 2, 3])
    assert "while processing 'other'" in err.value.__notes__
