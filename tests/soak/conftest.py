"""The soaks use the fixtures of the end-to-end tests."""

import importlib.util
import os

_spec = importlib.util.spec_from_file_location(
    "e2e_conftest", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "conftest.py"))
_e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_e2e)

fake_engine_bin = _e2e.fake_engine_bin
engine_files = _e2e.engine_files
fake_engine = _e2e.fake_engine
