import pathlib

import pytest

# The repository's test data, found beside the tests (also when they run against an installed wheel).
TESTDATA = pathlib.Path(__file__).resolve().parent.parent / "testdata"


@pytest.fixture(scope="session")
def testdata():
    """The repository's testdata/ folder (see testdata/README.md); it is part of every checkout."""
    assert TESTDATA.is_dir(), f"{TESTDATA} is missing: the checkout is incomplete"
    return TESTDATA
