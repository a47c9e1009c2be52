"""Fixtures of the real-engine tests: the engine build archive and tiny models
(tests/support/real_engine.py) and a chat worker rig shared by a module."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import real_engine  # noqa: E402
from engine_rig import make_rig  # noqa: E402


@pytest.fixture(scope="session")
def engine_build():
    return real_engine.engine_build()


@pytest.fixture(scope="session")
def tiny_chat(engine_build):
    return real_engine.tiny_model(engine_build, "chat")


@pytest.fixture(scope="session")
def tiny_embed(engine_build):
    return real_engine.tiny_model(engine_build, "embed")


@pytest.fixture(scope="module")
def chat_rig(tmp_path_factory, engine_build, tiny_chat):
    rig = make_rig(tmp_path_factory.mktemp("chat"), engine_build, "chat", tiny_chat)
    yield rig
    rig.close()
