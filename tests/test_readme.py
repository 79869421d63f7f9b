"""The README's python examples run as written: each block executes on its own and its asserts hold."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
TEXT = README.read_text(encoding="utf-8")
# Each block padded with the lines before it, so a failure points at its line in the README.
BLOCKS = [TEXT.count("\n", 0, m.start(1)) * "\n" + m.group(1)
          for m in re.finditer(r"^```python\n(.*?)^```$", TEXT, re.M | re.S)]


def test_readme_has_examples():
    assert len(BLOCKS) >= 9


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(code, monkeypatch):
    monkeypatch.delenv("RETRIES_UNSET", raising=False)
    monkeypatch.setenv("DEPLOY_ENV", "unset-by-the-example")  # the example sets what it reads
    exec(compile(code, str(README), "exec"), {"__name__": "readme_example"})


def test_demo_runs(capsys):
    """The demo the README names walks a whole assistant turn; it must keep running as the module changes."""
    import runpy
    runpy.run_path(str(README.parent / "scripts" / "demo.py"), run_name="__main__")
    out = capsys.readouterr().out
    assert "already made: True" in out and "AKIA************MPLE" in out
