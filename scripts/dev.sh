#!/usr/bin/env bash
# Sets the project up from nothing (Debian packages, a CPython venv, the extension built and installed)
# and then runs one of: demo | test | sanitize | bench. Re-running on a set-up machine only rebuilds what changed.
# CPython 3.12 by default, in .venv; PYTHON_VERSION=3.13 gives another version its own .venv-3.13 (and
# build/sanitize-3.13). `python` prints the interpreter it would use, or fails, without installing one.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON_VERSION="${PYTHON_VERSION:-3.12}"
if ! [[ "$PYTHON_VERSION" =~ ^3\.([0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" -lt 12 ]; then
    echo "PYTHON_VERSION must be 3.12 or later (3.12 and 3.13 are supported), not '$PYTHON_VERSION'" >&2
    exit 2
fi
SUFFIX=""
[ "$PYTHON_VERSION" = 3.12 ] || SUFFIX="-$PYTHON_VERSION"
VENV="$ROOT/.venv$SUFFIX"
STAMPS="$VENV/.ombrix-stamps"
APT_PACKAGES=(build-essential pkg-config cmake ninja-build
              libre2-dev libicu-dev libtbb-dev libxxhash-dev zlib1g-dev libsimdjson-dev icu-devtools)

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_debian_packages() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# The newest CPython $PYTHON_VERSION.x that pyenv has (free-threaded builds left out), else one on PATH.
find_installed_python() {
    local root="${PYENV_ROOT:-$HOME/.pyenv}" exe="python$PYTHON_VERSION"
    if command -v pyenv >/dev/null 2>&1; then root="$(pyenv root)"; fi
    local best=""
    if [ -d "$root/versions" ]; then
        best="$(ls -d "$root"/versions/"$PYTHON_VERSION".* 2>/dev/null | grep -E "/$PYTHON_VERSION\.[0-9]+$" |
                sort -V | tail -n 1 || true)"
    fi
    if [ -n "$best" ] && [ -x "$best/bin/$exe" ]; then echo "$best/bin/$exe"; return; fi
    if command -v "$exe" >/dev/null 2>&1 && "$exe" -c 'import sys' 2>/dev/null; then command -v "$exe"; return; fi
    return 1
}

# As above, else pyenv installs it.
find_python() {
    if find_installed_python; then return; fi
    if command -v pyenv >/dev/null 2>&1; then
        log "installing CPython $PYTHON_VERSION with pyenv"
        pyenv install -s "$PYTHON_VERSION" >&2
        find_installed_python && return
    fi
    echo "CPython $PYTHON_VERSION not found (no pyenv, no python$PYTHON_VERSION on PATH)" >&2
    exit 1
}

ensure_venv() {
    if [ ! -x "$VENV/bin/python" ] ||
       ! "$VENV/bin/python" -c 'import sys; sys.exit("%d.%d" % sys.version_info[:2] != sys.argv[1])' "$PYTHON_VERSION"; then
        local py; py="$(find_python)"
        log "creating venv with $py"
        rm -rf "$VENV"
        "$py" -m venv "$VENV"
    fi
    mkdir -p "$STAMPS"
    local req_hash; req_hash="$(sha256sum "$ROOT/requirements-dev.txt" | cut -d' ' -f1)"
    if [ "$(cat "$STAMPS/requirements" 2>/dev/null || true)" != "$req_hash" ]; then
        log "installing Python packages from requirements-dev.txt"
        "$VENV/bin/python" -m pip install -q --upgrade pip
        "$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt"
        echo "$req_hash" > "$STAMPS/requirements"
    fi
}

ensure_module() {
    local src_hash
    src_hash="$(cd "$ROOT" && find pyproject.toml CMakeLists.txt python-bindings -type f -print0 | sort -z |
                xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
    if [ "$(cat "$STAMPS/module" 2>/dev/null || true)" != "$src_hash" ] ||
       ! "$VENV/bin/python" -c 'import ombrix_native' 2>/dev/null; then
        log "building and installing ombrix_native"
        (cd "$ROOT" && "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps .)
        echo "$src_hash" > "$STAMPS/module"
    fi
}

setup() {
    ensure_debian_packages
    ensure_venv
    ensure_module
}

# The test suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer, in build/sanitize.
# CPython is not built with ASan, so the runtime is preloaded; PYTHONMALLOC=malloc sends every Python object
# through the checked allocator. Leaks are looked for after the tests and before the interpreter's shutdown
# (scripts/pytest_lsan.py), which leaves much of its memory unfreed by design; no suppressions are needed.
sanitize() {
    ensure_debian_packages
    ensure_venv
    local build="$ROOT/build/sanitize$SUFFIX"
    log "building the sanitizer build in $build"
    cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_SANITIZE=ON \
          -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
    cmake --build "$build" -j2 >/dev/null
    # libstdc++ right after the runtime: ASan intercepts C++ throws only if it finds them at start-up
    export LD_PRELOAD; LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    export PYTHONMALLOC=malloc PYTHONPATH="$build:$ROOT/scripts"
    export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:check_initialization_order=1:strict_string_checks=1:detect_stack_use_after_return=1:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:report_error_type=1"
    cd "$ROOT"
    ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" "$VENV/bin/python" -c 'import ombrix_native, sys; sys.exit("sanitizer build not on the path" if "build/sanitize" not in ombrix_native.__file__ else 0)'
    exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider -p pytest_lsan "$@"
}

cmd="${1:-}"
shift || true
case "$cmd" in
    setup) setup ;;
    python) find_installed_python ;;
    demo) setup; exec "$VENV/bin/python" "$ROOT/scripts/demo.py" "$@" ;;
    test) setup; cd "$ROOT"; exec "$VENV/bin/python" -m pytest tests -q "$@" ;;
    sanitize) sanitize "$@" ;;
    # The whole benchmarks folder unless the arguments name files or folders of their own.
    bench) setup; cd "$ROOT"; targets=(benchmarks)
           for a in "$@"; do if [ -e "${a%%::*}" ]; then targets=(); break; fi; done
           exec "$VENV/bin/python" -m pytest "${targets[@]}" -q -p no:cacheprovider \
                 --benchmark-columns=median,ops,rounds --benchmark-sort=name "$@" ;;
    *) echo "usage: [PYTHON_VERSION=3.13] scripts/dev.sh demo|test|sanitize|bench|setup|python [pytest args]" >&2; exit 2 ;;
esac
