import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SHARED_DATA = ROOT.parent / "shared" / "data"


@pytest.fixture(scope="session")
def shared_data():
    """The read-only shared test data folder; tests that need it skip when it is missing."""
    if not SHARED_DATA.is_dir():
        pytest.skip("shared test data not present")
    return SHARED_DATA
