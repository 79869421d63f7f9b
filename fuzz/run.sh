#!/usr/bin/env bash
# Builds the module with ASan, UBSan and comparison tracing (build/fuzz) and runs fuzz targets of
# fuzz_targets.py under atheris (libFuzzer) with the sanitizer runtime preloaded.
#   bash fuzz/run.sh TARGET [libFuzzer flags]      e.g.  bash fuzz/run.sh yaml -runs=1000000
#   bash fuzz/run.sh all [libFuzzer flags]         every target in turn
# Needs atheris in .venv (requirements-dev.txt; scripts/dev.sh setup installs it). Flags given here go to libFuzzer;
# -use_value_profile=1 is always on, since comparison tracing is the native coverage signal of this build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
BUILD="$ROOT/build/fuzz"
TARGETS=(json repair_json extract_json_objects yaml streaming_filter extract sanitize secrets bpe)

target="${1:?usage: fuzz/run.sh TARGET|all [libFuzzer flags]}"
shift

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_SANITIZE=ON -DOMBRIX_FUZZ=ON \
    -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$BUILD" -j2 >/dev/null

export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc PYTHONPATH="$BUILD"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

if [ "$target" = all ]; then
    for t in "${TARGETS[@]}"; do
        "$VENV/bin/python" "$ROOT/fuzz/fuzz_targets.py" "$t" -use_value_profile=1 "$@"
    done
else
    exec "$VENV/bin/python" "$ROOT/fuzz/fuzz_targets.py" "$target" -use_value_profile=1 "$@"
fi
