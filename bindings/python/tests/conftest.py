import faulthandler
import os
import pathlib

import pytest

import _kestrix
import _kestrix_test_hooks

# Under ctest the modules must be those of the build folder, never an installed copy.
_module_dir = os.environ.get("KESTRIX_PYTHON_MODULE_DIR")
if _module_dir:
    for _module in (_kestrix, _kestrix_test_hooks):
        _path = pathlib.Path(_module.__file__).resolve().parent
        assert _path == pathlib.Path(_module_dir).resolve(), f"{_module.__name__} loaded from {_path}"


@pytest.fixture(autouse=True)
def watchdog():
    # A test that hangs (a lock never released) ends the whole run with every thread's stack.
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def hooks():
    return _kestrix_test_hooks
