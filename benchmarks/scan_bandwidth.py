"""How close a top-k query over a large stored matrix comes to the memory's rate on one core.

Runs, interleaved round by round so that the machine's other work falls on all of them alike, each run
preceded by a read of a separate buffer larger than the last-level cache, so that every case starts cold
(the index reads its own copy of the matrix, the others read numpy's; without the eviction those that
follow one another on numpy's copy would find part of it cached):
EmbeddingIndex.query (one thread), top_k_similar_normalized on an ndarray (the pool), numpy's M @ q with
argpartition on one thread and on its default thread count, faiss's IndexFlatIP on one thread (when faiss is
installed; its own copy of the matrix), and three plain reads of the same matrix: two
small C++ loops (as the compiler makes it, and with the lines asked for 16 KB ahead) and numpy's integer
maximum. Prints the median of each in ms and GB/s of matrix read.

    .venv/bin/python benchmarks/scan_bandwidth.py [--rows 100000] [--dim 384] [--rounds 41]

(or with PYTHONPATH pointing at a development build).

Needs a C++ compiler (CXX, else c++) for the read loops, numpy and threadpoolctl.
"""
import argparse
import ctypes
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np
from threadpoolctl import threadpool_limits

import ombrix_native as on

READ_LOOPS = r"""
#include <cstddef>
#include <cstdint>
extern "C" std::uint64_t read_plain(const std::uint64_t* p, std::size_t n) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += p[i];
    return s;
}
// n a multiple of 8: one cache line per step, the line 16 KB ahead asked into L2.
extern "C" std::uint64_t read_ahead(const std::uint64_t* p, std::size_t n) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < n; i += 8) {
        __builtin_prefetch(p + i + 2048, 0, 2);
        for (std::size_t j = 0; j < 8; ++j) s += p[i + j];
    }
    return s;
}
"""


def read_loops(workdir):
    src, lib = pathlib.Path(workdir, "read.cpp"), pathlib.Path(workdir, "read.so")
    src.write_text(READ_LOOPS)
    subprocess.run([os.environ.get("CXX", "c++"), "-O3", "-march=native", "-shared", "-fPIC", "-o", lib, src],
                   check=True)
    loops = ctypes.CDLL(str(lib))
    for fn in (loops.read_plain, loops.read_ahead):
        fn.restype, fn.argtypes = ctypes.c_uint64, [ctypes.c_void_p, ctypes.c_size_t]
    return loops


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--evict-mb", type=int, default=1024, help="size of the buffer read between runs")
    args = parser.parse_args()
    k = args.k

    rng = np.random.default_rng(1)
    x = rng.standard_normal((args.rows, args.dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    query = rng.standard_normal(args.dim).astype(np.float32)
    unit_query = query / np.linalg.norm(query)
    index = on.EmbeddingIndex(x, [f"doc{i}" for i in range(args.rows)])
    query_list = query.tolist()
    words = x.view(np.uint64).ravel()
    assert words.size % 8 == 0, "the read loops take whole cache lines"

    def numpy_top_k(q):
        sims = x @ q
        best = np.argpartition(-sims, k)[:k]
        return best[np.argsort(-sims[best])]

    def numpy_one_thread():
        with threadpool_limits(1):
            return numpy_top_k(unit_query)

    with tempfile.TemporaryDirectory() as tmp:
        loops = read_loops(tmp)
        cases = {
            "ours: EmbeddingIndex.query (1 thread)": lambda: index.query(query_list, k),
            "ours: top_k_similar_normalized (pool)": lambda: on.top_k_similar_normalized(unit_query, x, k),
            "numpy M@q + argpartition, 1 thread": numpy_one_thread,
            "numpy M@q + argpartition, default threads": lambda: numpy_top_k(unit_query),
            "read: C++ loop": lambda: loops.read_plain(words.ctypes.data, words.size),
            "read: C++ loop, 16 KB ahead": lambda: loops.read_ahead(words.ctypes.data, words.size),
            "read: numpy int max": lambda: words.view(np.int32).max(),
        }
        try:
            import faiss
        except ImportError:
            faiss = None
        if faiss is not None:
            faiss.omp_set_num_threads(1)
            flat = faiss.IndexFlatIP(args.dim)
            flat.add(x)
            query_row = query[None, :]
            assert list(flat.search(query_row, k)[1][0]) == [int(label[3:]) for label, _ in index.query(query_list, k)]
            cases["faiss IndexFlatIP, 1 thread"] = lambda: flat.search(query_row, k)
        got = [int(label[3:]) for label, _ in index.query(query_list, k)]
        assert got[:3] == list(numpy_top_k(unit_query)[:3]), "ours and numpy disagree on the best rows"
        evict = np.ones(args.evict_mb << 17, dtype=np.uint64)
        times = {name: [] for name in cases}
        for _ in range(args.rounds):
            for name, fn in cases.items():
                loops.read_plain(evict.ctypes.data, evict.size)
                start = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - start)

    print(f"{args.rows} x {args.dim} float32 ({x.nbytes / 1e6:.0f} MB), top-{k}, {args.rounds} rounds, "
          f"{args.evict_mb} MB read between runs, load average {os.getloadavg()[0]:.2f}")
    width = max(map(len, cases))
    for name, runs in times.items():
        median = sorted(runs)[len(runs) // 2]
        print(f"  {name:<{width}}  {median * 1e3:7.2f} ms  {x.nbytes / median / 1e9:5.1f} GB/s")


if __name__ == "__main__":
    main()
