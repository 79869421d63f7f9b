"""The type stub against the module it describes: mypy's stubtest compares every name, signature, default,
property and class attribute of ombrix_native.pyi with the imported module, so the two cannot drift."""
import os
import pathlib
import subprocess
import sys

import pytest

import ombrix_native

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "python-bindings" / "ombrix_native.pyi"


def run_mypy(module, *args, cwd):
    env = dict(os.environ, MYPYPATH=str(STUB.parent),
               PYTHONPATH=os.pathsep.join([str(pathlib.Path(ombrix_native.__file__).parent),
                                           os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-m", module, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=600)


def test_stub_matches_module(tmp_path):
    done = run_mypy("mypy.stubtest", "ombrix_native", "--mypy-config-file", os.devnull, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_installed_stub_is_current():
    """An installed module carries the stub beside it and as a stub package; a stale copy would mislead."""
    site = pathlib.Path(ombrix_native.__file__).parent
    copies = [site / "ombrix_native.pyi", site / "ombrix_native-stubs" / "__init__.pyi"]
    if not any(c.exists() for c in copies):
        pytest.skip("module not installed with its stub (development build)")
    for copy in copies:
        assert copy.read_text() == STUB.read_text(), copy


def test_stub_types_typical_use(tmp_path):
    """Strict mypy over a typical use accepts it and infers the documented result types."""
    (tmp_path / "use.py").write_text(
        "import ombrix_native as on\n"
        "slots = [on.MessageSlot(i, 100, 50, 'user', i / 10) for i in range(5)]\n"
        "kept: list[int] = on.fit_context(slots, 250, strategy='fifo').kept_indices\n"
        "call = on.extract_tool_call('read src/app.py', 'read')\n"
        "path: str | None = call['args'].get('path') if call is not None else None\n"
        "stats = on.ThinkingDetector().get_stats()\n"
        "rate: float = stats['detection_rate']\n"
        "role: on.Role = on.Role.User\n"
        "hits = [(m.pattern_idx, m.start) for m in on.find_all_patterns('a TODO', ['todo'])]\n"
        "reveal_type(hits)\n"
        "reveal_type(on.parse_yaml('a: 1'))\n"
        "on.count_tokens_fast(b'bytes')\n")
    done = run_mypy("mypy", "--strict", "--no-incremental", "use.py", cwd=tmp_path)
    out = done.stdout.replace("builtins.", "")
    assert 'Revealed type is "list[tuple[int, int]]"' in out, out
    assert 'Revealed type is "None | int | float | str | list[Any] | dict[Any, Any]"' in out, out
    # The one deliberate mistake, and nothing else, is reported.
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "count_tokens_fast" in errors[0] and '"bytes"' in errors[0], out


def test_final_marks_match_subclassing():
    """@final in the stub exactly where the module refuses subclasses (the classes Python cannot construct)."""
    stub = STUB.read_text()
    for name in ombrix_native.__all__[1:]:
        cls = getattr(ombrix_native, name)
        if not isinstance(cls, type):
            continue
        subclassable = bool(cls.__flags__ & (1 << 10))  # Py_TPFLAGS_BASETYPE
        assert (f"@final\nclass {name}:" in stub) != subclassable, name
