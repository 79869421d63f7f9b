#!/usr/bin/env bash
# Builds the wheel and proves it self-contained: besides the oneTBB, simdjson, RE2 and ICU copies inside the
# wheel, the module may depend only on glibc, libstdc++ and libgcc; installed in a fresh venv in a temp folder
# and run with an empty LD_LIBRARY_PATH, it imports, answers calls, maps none of the system's copies of its
# libraries, and mypy finds its type information.
#   bash scripts/check_wheel.sh            (after scripts/dev.sh setup; the wheel lands in dist/)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="$VENV/bin/python"
OUT="$ROOT/dist"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

fail() { printf '[check_wheel] FAIL: %s\n' "$*" >&2; exit 1; }
say() { printf '[check_wheel] %s\n' "$*"; }

[ -x "$PY" ] || fail "no .venv: run 'bash scripts/dev.sh setup' first"

# The build backend comes from the venv (requirements-dev.txt) so the build folder is shared with dev.sh.
rm -f "$OUT"/ombrix_native-*.whl
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
    "$PY" -m pip wheel -q --no-build-isolation --no-deps -w "$OUT" "$ROOT"
WHEEL="$(ls "$OUT"/ombrix_native-*.whl)"
say "wheel: $(basename "$WHEEL"), $(du -k "$WHEEL" | cut -f1) KiB ($(stat -c %s "$WHEEL") bytes)"

mkdir -p "$WORK/unpacked"
(cd "$WORK/unpacked" && "$PY" -m zipfile -e "$WHEEL" .)
ls -l "$WORK/unpacked" | sed 's/^/    /'
RUNTIME='linux-vdso.so.1 ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1'
BUNDLED='libtbb.so.12 libsimdjson.so.14 libre2.so.9 libicuuc.so.72 libicudata.so.72'
for f in ombrix_native.pyi ombrix_native-stubs/__init__.pyi $BUNDLED; do
    [ -f "$WORK/unpacked/$f" ] || fail "$f is not in the wheel"
done
SO="$(ls "$WORK/unpacked"/ombrix_native*.so)"

# Dynamic dependencies: system ones limited to the C and C++ runtimes, bundled ones resolved from the wheel.
DEPS="$(env LD_LIBRARY_PATH= ldd "$SO")"
printf '%s\n' "$DEPS" | sed 's/^/    ldd: /'
while read -r name _ path _; do
    name="${name##*/}"
    if [[ " $BUNDLED " == *" $name "* ]]; then
        [ "$(dirname "$path")" = "$WORK/unpacked" ] || fail "$name resolves to $path, not to the wheel's copy"
    elif [[ " $RUNTIME " != *" $name "* ]]; then
        fail "unexpected dependency $name => $path"
    fi
done <<< "$DEPS"
# The bundled libraries in turn need only the runtimes and one another.
for lib in $BUNDLED; do
    for needed in $(objdump -p "$WORK/unpacked/$lib" | awk '$1 == "NEEDED" {print $2}'); do
        [[ " $RUNTIME $BUNDLED " == *" $needed "* ]] || fail "$lib needs $needed, which is neither bundled nor a runtime"
    done
done

# A clean venv in a temp folder, the wheel alone installed, run from outside the repository.
"$PY" -c 'import sys; print(sys._base_executable)' > "$WORK/base"
"$(cat "$WORK/base")" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q --no-index --no-deps "$WHEEL"
cat > "$WORK/smoke.py" <<'EOF'
import re
import ombrix_native as on

assert on.__version__ == "0.12.0" and len(on.__all__) == 124
assert on.count_tokens_fast_batch(["hello world", "def add(a, b):\n    return a - b\n"]) == [2, 11]
assert on.repair_json("{'path': 'a.py'}") == '{"path": "a.py"}'
assert on.is_valid_json('{"a": [1, 2]}') and not on.is_valid_json("{'a': 1}")
assert on.parse_yaml("steps: [build, test]\nretries: 3\n") == {"steps": ["build", "test"], "retries": 3}
assert len(on.compute_signature("read_file", {"path": "a.py"})) == 16
assert on.extract_thinking_content("<think>plan</think>Answer") == ("Answer", "plan")
assert on.has_secrets("key = AKIAIOSFODNN7EXAMPLE")
assert on.find_all_patterns("TODO and todo", ["todo"])[1].start == 9
assert [i for i, _ in on.top_k_similar([1.0, 0.0], [[0.0, 1.0], [1.0, 0.1]], 1)] == [1]
big = [[float(i % 7), float(i % 5), 1.0] for i in range(5000)]  # large enough to use the thread pool
assert len(on.batch_cosine_similarity([1.0, 2.0, 3.0], big)) == 5000
assert on.classify_task("Write a new parser module").is_action_task
assert on.strip_markup("<b>bold</b>") == "bold"

# Every library the module uses must come from the wheel, none from the system's -dev packages.
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "/" in line}
ours = [p for p in mapped if re.search(r"lib(re2|icuuc|icudata|yaml|xxhash|tbb|simdjson|z)[.-]", p)]
foreign = [p for p in ours if "site-packages" not in p]
assert not foreign, foreign
print("imported", on.__file__, "with", sorted(p.rsplit("/", 1)[1] for p in ours))
EOF
(cd "$WORK" && env -i PATH=/usr/bin:/bin HOME="$WORK" LD_LIBRARY_PATH= "$WORK/venv/bin/python" smoke.py) ||
    fail "the installed wheel does not import and run in a clean venv"

# The stub installed beside the module is what a type checker of that venv sees.
cat > "$WORK/typed.py" <<'EOF'
import ombrix_native as on
reveal_type(on.count_tokens_fast)
reveal_type(on.fit_context([], 100).kept_indices)
EOF
TYPED="$(cd "$WORK" && "$PY" -m mypy --no-incremental --python-executable "$WORK/venv/bin/python" typed.py 2>&1 |
         sed 's/builtins\.//g' || true)"
printf '%s\n' "$TYPED" | sed 's/^/    mypy: /'
grep -q 'def (text: str) -> int' <<< "$TYPED" || fail "mypy does not see the installed stub"
grep -q 'list\[int\]' <<< "$TYPED" || fail "mypy does not see the installed stub"
say "OK: self-contained wheel, imports and runs in a clean venv with an empty LD_LIBRARY_PATH"
