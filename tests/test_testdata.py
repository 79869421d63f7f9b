"""The repository's test data: every file the SHA256SUMS lists is there, byte for byte, and nothing else is."""
import hashlib

import pytest


@pytest.mark.parametrize("folder", ["bpe", "json-test-suite", "yaml-test-suite"])
def test_files_match_their_digests(testdata, folder):
    root = testdata / folder
    listed = {}
    for line in (root / "SHA256SUMS").read_text(encoding="utf-8").splitlines():
        digest, name = line.split("  ", 1)
        listed[name] = digest
    present = {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()}
    assert present - {"SHA256SUMS", "README.md"} == set(listed)
    for name, digest in listed.items():
        assert hashlib.sha256((root / name).read_bytes()).hexdigest() == digest, name
    assert "LICENSE" in listed
