#!/usr/bin/env bash
# Builds the manylinux wheel (scripts/build_wheel.sh) for CPython 3.12 and, where pyenv or PATH has it, 3.13,
# and proves each one whole and self-contained. Per version, in a fresh venv in a temp folder holding the
# test peers of requirements-dev.txt and then this wheel alone:
#   - the wheel carries a manylinux tag, the module, its stubs, exactly the grafted libraries expected, and
#     for every library it carries or links in, the Debian copyright file of the package it came from;
#   - with an empty LD_LIBRARY_PATH, ldd of the module and of each grafted library finds only glibc and the
#     C++ runtime (libstdc++, libgcc_s) on the system, everything else in the wheel;
#   - it imports and answers calls without mapping any system copy of its libraries, mypy sees its stub,
#     and the whole test suite passes against it, run from a folder where the source tree cannot shadow it.
#   bash scripts/check_wheel.sh            (the wheels land in dist/)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/dist"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

fail() { printf '[check_wheel] FAIL: %s\n' "$*" >&2; exit 1; }
say() { printf '[check_wheel] %s\n' "$*"; }

# The newest CPython $1.x that pyenv has, else python$1 on PATH (dev.sh's own lookup); nothing when neither has it.
find_python() { PYTHON_VERSION="$1" bash "$ROOT/scripts/dev.sh" python || true; }

RUNTIME='linux-vdso.so.1 ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1'
GRAFTED='libicudata libicuuc libre2 libsimdjson libtbb'  # as auditwheel names them, less the hash and version
STATIC='xxhash z'  # the archives CMakeLists.txt links in (rapidyaml is compiled from source, below)

# Every dependency of $1 resolves to a runtime library of the system or to a library inside $2.
check_ldd() {
    local deps; deps="$(env LD_LIBRARY_PATH= ldd "$1")"
    while read -r name arrow path _; do
        [ "$arrow" = "=>" ] || continue  # the vdso and the loader itself
        [ "$path" != "not" ] || fail "$(basename "$1") needs $name, which is not found"
        case "$path" in
            "$2"/*) ;;
            *) [[ " $RUNTIME " == *" $name "* ]] || fail "$(basename "$1") takes $name from the system ($path)" ;;
        esac
    done <<< "$deps"
}

# The licence texts in the wheel ($1, unpacked) are the Debian copyright files of the packages of every grafted
# library (from auditwheel's SBOM; ICU's data library is built from ICU's own tools) and of every static archive.
check_licences() {
    local packages=() archive
    for archive in $STATIC; do
        packages+=("$(dpkg -S "$(realpath "$(gcc -print-file-name="lib$archive.a")")" | cut -d: -f1)")
    done
    packages+=($(python3 -c 'import json, sys
for c in json.load(open(sys.argv[1]))["components"]:
    if c["purl"].startswith("pkg:deb/"): print(c["name"])' "$1"/*.dist-info/sboms/auditwheel.cdx.json))
    local pkg found text
    for pkg in "${packages[@]}"; do
        found=""
        for text in "$1"/*.dist-info/licenses/third-party-licenses/*.txt; do
            if cmp -s "/usr/share/doc/$pkg/copyright" "$text"; then found="$(basename "$text")"; fi
        done
        [ -n "$found" ] || fail "no licence text in the wheel is /usr/share/doc/$pkg/copyright"
        say "  licence of $pkg: $found"
    done
    # rapidyaml and its c4core are built from their source archive: their own licence texts ride along.
    for text in rapidyaml c4core; do
        [ -s "$1/$(basename "$1"/*.dist-info)/licenses/third-party-licenses/$text.txt" ] ||
            fail "no licence text of $text in the wheel"
        say "  licence of $text: $text.txt"
    done
}

check_wheel() {
    local version="$1" base="$2" venv="$WORK/venv-$version" unpacked="$WORK/unpacked-$version"
    say "CPython $version ($base)"
    "$base" -m venv "$venv"
    "$venv/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt"
    local started=$SECONDS wheel
    wheel="$(bash "$ROOT/scripts/build_wheel.sh" "$base" "$OUT" 2>"$WORK/build.log" | tail -n 1)" ||
        { cat "$WORK/build.log" >&2; fail "the wheel for CPython $version does not build"; }
    say "built $(basename "$wheel"): $(stat -c %s "$wheel") bytes, in $((SECONDS - started)) s"
    [[ "$(basename "$wheel")" =~ -cp3[0-9]+-cp3[0-9]+-manylinux_2_[0-9]+_x86_64\.whl$ ]] ||
        fail "$(basename "$wheel") carries no manylinux tag"

    mkdir -p "$unpacked"
    (cd "$unpacked" && "$venv/bin/python" -m zipfile -e "$wheel" .)
    for f in ombrix_native.pyi ombrix_native-stubs/__init__.pyi; do
        [ -f "$unpacked/$f" ] || fail "$f is not in the wheel"
    done
    local grafted
    grafted="$(ls "$unpacked/ombrix_native.libs" | sed -E 's/-[0-9a-f]{8}\.so.*//' | sort | xargs)"
    [ "$grafted" = "$GRAFTED" ] || fail "grafted libraries are '$grafted', not '$GRAFTED': check their licences"
    check_licences "$unpacked"

    "$venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
    local site so lib
    site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
    so="$(ls "$site"/ombrix_native.cpython-*.so)"
    env LD_LIBRARY_PATH= ldd "$so" | sed "s|$site/||; s/ (0x[0-9a-f]*)//; s/^\t*/    ldd: /"
    for lib in "$so" "$site"/ombrix_native.libs/*; do check_ldd "$lib" "$site/ombrix_native.libs"; done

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

# Every library the module uses must come from the wheel, none from the system's packages (oneTBB's
# allocator, which libtbb loads from its own folder when it is there, included).
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "/" in line}
ours = [p for p in mapped if re.search(r"/lib(re2|icuuc|icudata|yaml|ryml|xxhash|tbb\w*|simdjson|z)[.-]", p)]
foreign = [p for p in ours if "/site-packages/ombrix_native.libs/" not in p]
assert not foreign, foreign
print("    imported", on.__file__, "with", sorted(p.rsplit("/", 1)[1] for p in ours))
EOF
    (cd "$WORK" && env -i PATH=/usr/bin:/bin HOME="$WORK" LD_LIBRARY_PATH= "$venv/bin/python" smoke.py) ||
        fail "the installed wheel does not import and run in a clean venv"

    # The stub installed beside the module is what a type checker of that venv sees.
    cat > "$WORK/typed.py" <<'EOF'
import ombrix_native as on
reveal_type(on.count_tokens_fast)
reveal_type(on.fit_context([], 100).kept_indices)
EOF
    local typed
    typed="$(cd "$WORK" && "$venv/bin/python" -m mypy --no-incremental typed.py 2>&1 | sed 's/builtins\.//g' || true)"
    printf '%s\n' "$typed" | sed 's/^/    mypy: /'
    grep -q 'def (text: str) -> int' <<< "$typed" || fail "mypy does not see the installed stub"
    grep -q 'list\[int\]' <<< "$typed" || fail "mypy does not see the installed stub"

    # The whole suite, from an empty folder: the plugin refuses any ombrix_native but the venv's.
    mkdir -p "$WORK/plugin" "$WORK/run-$version"
    cat > "$WORK/plugin/installed_module.py" <<'EOF'
import sys

import pytest


def pytest_sessionstart(session):
    import ombrix_native

    if not ombrix_native.__file__.startswith(sys.prefix + "/"):
        raise pytest.UsageError(f"ombrix_native comes from {ombrix_native.__file__}, not from {sys.prefix}")


def pytest_sessionfinish(session):
    assert sys.modules["ombrix_native"].__file__.startswith(sys.prefix + "/")
EOF
    started=$SECONDS
    (cd "$WORK/run-$version" && env PYTHONPATH="$WORK/plugin" LD_LIBRARY_PATH= \
        "$venv/bin/python" -m pytest "$ROOT/tests" -q -p no:cacheprovider -p installed_module) ||
        fail "the suite fails against the installed wheel on CPython $version"
    say "suite passed against $so in $((SECONDS - started)) s"
}

rm -f "$OUT"/ombrix_native-*.whl
for version in 3.12 3.13; do
    base="$(find_python "$version")"
    if [ -z "$base" ]; then
        [ "$version" != 3.12 ] || fail "CPython 3.12 not found (neither pyenv nor PATH has it)"
        say "CPython $version not found (neither pyenv nor PATH has it): its wheel is not checked"
        continue
    fi
    check_wheel "$version" "$base"
done
say "OK: $(cd "$OUT" && ls ombrix_native-*.whl | xargs)"
