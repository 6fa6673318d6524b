"""Fixtures shared by the tests of the Python layers."""
import pytest

from norlet.ir import zip_entries


@pytest.fixture(params=["whole", "streamed"])
def entry_reading(request, monkeypatch):
    """Runs a test with the reader taking small entries whole (the default)
    and with every entry streamed, so that both ways make the same checks."""
    if request.param == "streamed":
        monkeypatch.setattr(zip_entries, "SMALL_ENTRY_BYTES", -1)
    return request.param
