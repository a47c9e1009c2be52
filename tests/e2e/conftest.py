"""Shared fixtures of the end-to-end tests."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fake_engine import EngineFiles, FakeEngine, fake_engine_binary  # noqa: E402


@pytest.fixture(scope="session")
def fake_engine_bin():
    """Path of the built stand-in engine; fails when it has not been built."""
    path = fake_engine_binary()
    if not os.access(path, os.X_OK):
        pytest.fail("fake-llama-server not built at %s (set MORVALIN_BUILD_DIR)" % path)
    return path


@pytest.fixture
def engine_files(tmp_path):
    """Control and record files for stand-in engines (see fake_engine.EngineFiles)."""
    return EngineFiles(tmp_path / "fake-engine")


@pytest.fixture
def fake_engine(fake_engine_bin, engine_files):
    """Factory starting stand-in engines that are all killed at the end:
    fake_engine(parallel=2, extra_args=["--embeddings"], start=True)."""
    engines = []

    def start(start=True, **kw):
        eng = FakeEngine(engine_files, **kw)
        engines.append(eng)
        if start:
            eng.start()
        return eng

    yield start
    for eng in engines:
        eng.stop()
