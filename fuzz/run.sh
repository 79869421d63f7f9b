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

# libFuzzer (shipped inside atheris as a static archive) goes first as a shared library, so that the
# module's comparison callbacks reach it and not the sanitizer runtime's empty defaults; then the ASan
# runtime (its usual first place is waived) and libstdc++ so that ASan sees C++ throws.
site="$("$VENV/bin/python" -c 'import atheris, os; print(os.path.dirname(os.path.dirname(atheris.__file__)))')"
if [ ! -f "$BUILD/libfuzzer_no_main.so" ] || [ "$site/libclang_rt.fuzzer_no_main.a" -nt "$BUILD/libfuzzer_no_main.so" ]; then
    g++ -shared -o "$BUILD/libfuzzer_no_main.so" -Wl,--whole-archive "$site/libclang_rt.fuzzer_no_main.a" \
        -Wl,--no-whole-archive -lstdc++ -lpthread
fi
export LD_PRELOAD="$BUILD/libfuzzer_no_main.so $(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc PYTHONPATH="$BUILD"
# libFuzzer checks for leaks after any input that allocated more than it freed. The check at exit is off: it
# runs after C++ static destructors have dropped the module's process-wide caches of Python objects, and
# while the interpreter's frames sit in memory the checker does not scan, so it would report both as lost.
export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1:leak_check_at_exit=0:allocator_may_return_null=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

if [ "$target" = all ]; then
    for t in "${TARGETS[@]}"; do
        "$VENV/bin/python" "$ROOT/fuzz/fuzz_targets.py" "$t" -use_value_profile=1 -timeout=10 "$@"
    done
else
    exec "$VENV/bin/python" "$ROOT/fuzz/fuzz_targets.py" "$target" -use_value_profile=1 -timeout=10 "$@"
fi
