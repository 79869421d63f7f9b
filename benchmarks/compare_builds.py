"""Two or more builds of the module timed against each other in one process, calls interleaved, on the paths
that cpython_compat.hpp serves: encode filling a list of ids, and pagerank building its result dict from
interned node names. For checking that a change to that header (or a new release on its public path) costs
nothing; medians of 41 rounds.

    python benchmarks/compare_builds.py build/before build/dev     # folders holding an ombrix_native*.so
"""
import glob
import importlib.machinery
import importlib.util
import pathlib
import random
import statistics
import sys
import sysconfig
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from test_tokenizer import load_ranks  # noqa: E402


def load(folder):
    [path] = glob.glob(str(pathlib.Path(folder) / "ombrix_native*.so"))
    loader = importlib.machinery.ExtensionFileLoader("ombrix_native", path)
    module_spec = importlib.util.spec_from_file_location("ombrix_native", path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def main(folders):
    ranks = list(load_ranks(ROOT / "testdata" / "bpe" / "cl100k_base.tiktoken").items())
    files = sorted(glob.glob(sysconfig.get_paths()["stdlib"] + "/**/*.py", recursive=True))
    text = "".join(pathlib.Path(f).read_text(errors="replace") for f in random.Random(1).sample(files, 60))
    text = text[:1_000_000]
    small = [text[i:i + 200] for i in range(0, 200_000, 200)]
    rng = random.Random(2)
    names = [f"module_{i}" for i in range(50_000)]
    graph = {n: [names[rng.randrange(len(names))] for _ in range(4)] for n in names}
    cases = {}
    for folder in folders:
        m = load(folder)
        tok = m.BpeTokenizer("cl100k_base", ranks, [])
        tok.encode(text)
        cases[folder] = {
            "encode 1 MB of Python source": lambda tok=tok: tok.encode(text),
            "encode 1,000 texts of 200 chars": lambda tok=tok: [tok.encode(s) for s in small],
            "pagerank 50k nodes, 1 round": lambda m=m: m.pagerank(graph, iterations=1),
        }
    times = {f: {k: [] for k in cases[f]} for f in folders}
    for rnd in range(41):
        for k in cases[folders[0]]:
            for f in folders if rnd % 2 == 0 else folders[::-1]:
                start = time.perf_counter()
                cases[f][k]()
                times[f][k].append(time.perf_counter() - start)
    for k in cases[folders[0]]:
        print(f"{k:34s}" + "".join(f"  {f} {statistics.median(times[f][k]) * 1e3:8.3f} ms" for f in folders))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1:])
