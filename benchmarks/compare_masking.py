"""Two or more builds of the module timed against each other in one process, calls interleaved, on ordinary
masking: bench_secrets's 1 MB of standard-library source with secrets planted between its lines, masked with
"*", "a" and "=" and 0, 2, 4 or 7 visible characters. "a" and "=" put the mask character inside many matched
texts and all over the text, which keeps the index of masked runs busy; "*" is the common case. Medians of 41
rounds; every build must give the same output.

    python benchmarks/compare_masking.py build/before build/dev     # folders holding an ombrix_native*.so
    python benchmarks/compare_masking.py --once build/dev            # one call per case (for callgrind)
"""
import statistics
import sys
import time

from bench_secrets import SIZES, planted
from compare_builds import load

CASES = [(c, v) for c in ("*", "a", "=") for v in (0, 2, 4, 7)]


def main(folders, rounds=41):
    text = planted(SIZES["1 MB"])
    modules = {f: load(f) for f in folders}
    outputs = {f: [m.mask_secrets(text, c, v) for c, v in CASES] for f, m in modules.items()}
    for f in folders[1:]:
        if outputs[f] != outputs[folders[0]]:
            sys.exit(f"{f} masks differently from {folders[0]}")
    if rounds == 0:
        return
    times = {f: {case: [] for case in CASES} for f in folders}
    for rnd in range(rounds):
        for case in CASES:
            for f in folders if rnd % 2 == 0 else folders[::-1]:
                start = time.perf_counter()
                modules[f].mask_secrets(text, *case)
                times[f][case].append(time.perf_counter() - start)
    width = max(len(f) for f in folders)
    sums = {f: 0.0 for f in folders}
    for case in CASES:
        medians = {f: statistics.median(times[f][case]) for f in folders}
        for f in folders:
            sums[f] += medians[f]
        ratio = "".join(f"  {medians[f] / medians[folders[0]]:6.3f}x" for f in folders[1:])
        print(f"mask {case[0]!r} visible {case[1]}" +
              "".join(f"  {f:>{width}} {medians[f] * 1e3:8.3f} ms" for f in folders) + ratio)
    print(f"{'sum of medians':22s}" + "".join(f"  {f:>{width}} {sums[f] * 1e3:8.3f} ms" for f in folders) +
          "".join(f"  {sums[f] / sums[folders[0]]:6.3f}x" for f in folders[1:]))


if __name__ == "__main__":
    args = sys.argv[1:]
    once = "--once" in args
    args = [a for a in args if a != "--once"]
    if len(args) < (1 if once else 2):
        sys.exit(__doc__)
    main(args, rounds=0 if once else 41)
