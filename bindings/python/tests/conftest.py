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
    # A test that hangs (a lock never released) ends the whole run with every thread's stack. Only
    # a hang detector: far longer than any test takes, loaded or under a sanitizer.
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def environment_kept():
    """The environment as it was before the module's tests, given back after them. A Dask nanny
    writes its thread counts (OMP_NUM_THREADS=1 and the like) into the environment of the process it
    runs in, this one: every process a later test started would inherit a pool of one thread."""
    kept = dict(os.environ)
    yield
    for name in set(os.environ) - set(kept):
        del os.environ[name]
    os.environ.update(kept)


@pytest.fixture
def hooks():
    return _kestrix_test_hooks


FIXTURE_ACTIONS = ("noop", "scale", "sleep", "gate", "barrier", "fail", "nest", "self", "shared", "copied", "thread",
                   "keep_previous_row", "first_of")


@pytest.fixture
def action_cache(tmp_path, monkeypatch):
    """A fresh action cache (and an empty plugin cache) holding the built fixture actions as
    the pack fx/1.0.0; pipelines import them with `import fx/1.0.0/<name>`."""
    actions = tmp_path / "actions"
    monkeypatch.setenv("KESTRIX_ACTIONS_PATH", str(actions))
    monkeypatch.setenv("KESTRIX_PLUGINS_PATH", str(tmp_path / "plugins"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    for name in FIXTURE_ACTIONS:
        variable = f"KESTRIX_RUN_FIXTURE_{name.upper()}"
        module = os.environ.get(variable)
        # Missing fixtures fail the run: a silently skipped half of the suite would look green.
        assert module, f"{variable} is not set: run the tests through ctest"
        _kestrix_test_hooks.install_action(str(actions), "fx", "1.0.0", name, module)
    return actions
