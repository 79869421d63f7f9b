"""Slow numpy reference of the embedding arithmetic, bit for bit, for the vector tests.

Every value is a numpy float32 and every operation rounds to float32, in the same order as the native
eight-lane sum: lane j of the eight partial sums adds the product of element 8m+j of each whole block,
the partials fold as (((p0+p1)+p2)+p3) + (((p4+p5)+p6)+p7), and the trailing n mod 8 products are added
one at a time.
"""

import math
import struct

import numpy as np

f32 = np.float32
FLOOR = f32(1e-9)


def as_f32(values):
    return np.asarray(values, dtype=np.float64).astype(np.float32)


def lane_sums(a, b):
    """lane_sum of each row of matrix `a` with `b` (one vector, or the matching row of a matrix)."""
    a = as_f32(a)
    b = np.broadcast_to(as_f32(b), a.shape)
    with np.errstate(all="ignore"):
        whole = a.shape[1] // 8 * 8
        lanes = np.zeros((a.shape[0], 8), dtype=np.float32)
        for start in range(0, whole, 8):
            lanes = lanes + a[:, start:start + 8] * b[:, start:start + 8]
        p = lanes.T
        total = (((p[0] + p[1]) + p[2]) + p[3]) + (((p[4] + p[5]) + p[6]) + p[7])
        for i in range(whole, a.shape[1]):
            total = total + a[:, i] * b[:, i]
        return total


def lane_sum(a, b):
    return f32(lane_sums(as_f32(a)[None, :], as_f32(b)[None, :])[0])


def sequential_square_sum(a):
    a = as_f32(a)
    total = f32(-0.0)
    with np.errstate(all="ignore"):
        for x in a:
            total = total + x * x
    return total


def clamp(norm):
    return norm if norm > FLOOR else FLOOR


def clamped_norm(a):
    return clamp(np.sqrt(lane_sum(a, a)))


def unit(a):
    a = as_f32(a)
    with np.errstate(all="ignore"):
        return a / clamped_norm(a)


def unit_rows(a):
    """unit() of every row of matrix `a`."""
    a = as_f32(a)
    norms = np.sqrt(lane_sums(a, a))
    with np.errstate(all="ignore"):
        return a / np.where(norms > FLOOR, norms, FLOOR)[:, None]


def unit_sequential(a):
    a = as_f32(a)
    with np.errstate(all="ignore"):
        return a / clamp(np.sqrt(sequential_square_sum(a)))


def guarded_unit(a):
    a = as_f32(a)
    norm = np.sqrt(lane_sum(a, a))
    with np.errstate(all="ignore"):
        return a / norm if norm > FLOOR else a


def cosine(a, b):
    with np.errstate(all="ignore"):
        return lane_sum(a, b) / (clamped_norm(a) * clamped_norm(b))


def bits(x):
    """Comparable form of a float32 value: every NaN is one value, signed zeros stay apart."""
    x = float(x)
    if math.isnan(x):
        return "nan"
    return struct.pack("<f", x)


def same_bits(got, want):
    got, want = list(np.ravel(np.asarray(got, dtype=object))), list(np.ravel(np.asarray(want, dtype=object)))
    return len(got) == len(want) and all(bits(g) == bits(w) for g, w in zip(got, want))


def random_vectors(rng, lengths, kinds=("normal", "wide", "zeros", "tiny", "nan", "inf", "huge")):
    """Vectors of the given lengths in several kinds of trouble, as lists of Python floats."""
    out = []
    for n in lengths:
        for kind in kinds:
            v = rng.standard_normal(n)
            if kind == "wide":
                v = v * np.exp(rng.standard_normal(n) * 4)
            elif kind == "zeros":
                v = np.zeros(n)
            elif kind == "tiny":
                v = v * 1e-12
            elif kind == "nan" and n:
                v[rng.integers(n)] = np.nan
            elif kind == "inf" and n:
                v[rng.integers(n)] = np.inf * rng.choice([-1, 1])
            elif kind == "huge":
                v = v * 1e30
            out.append([float(x) for x in v])
    return out
