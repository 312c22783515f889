"""A pipeline over many inputs in other processes, handed over as any Python callable is: to
ProcessPoolExecutor with the spawn and forkserver contexts, and to a Dask cluster of worker
processes. The workers get this module's caches and working folder through the environment they
start with."""

import logging
import os
import subprocess
import sys

import numpy as np
import pytest
from distributed import Client, LocalCluster

import _kestrix
import _kestrix_test_hooks as hooks

EACH = 'import fx/1.0.0/scale\naccept Tensor $x\n$x >> each($row) { scale(2, 1) } >> emit("rows")\n'
# Installed in the workers' cache; `sleep` is not, so a pipeline that calls it fails there (until the
# test of that installs it).
WORKER_ACTIONS = ("scale", "noop")


def many_inputs(count):
    return [np.arange(12, dtype=np.float32).reshape(4, 3) + i for i in range(count)]


def assert_same_arrays(results, expected):
    assert len(results) == len(expected)
    for got, want in zip(results, expected):
        assert type(got) is np.ndarray and got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


@pytest.fixture(scope="module")
def workers_home(environment_kept, tmp_path_factory):
    """HOME, the caches and the working folder of this module's processes, set before any pool or
    cluster starts so that its workers start with them."""
    base = tmp_path_factory.mktemp("workers")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("HOME", str(base / "home"))
        patch.setenv("KESTRIX_ACTIONS_PATH", str(base / "actions"))
        patch.setenv("KESTRIX_PLUGINS_PATH", str(base / "plugins"))
        patch.chdir(base)
        for name in WORKER_ACTIONS:
            module = os.environ[f"KESTRIX_RUN_FIXTURE_{name.upper()}"]
            hooks.install_action(str(base / "actions"), "fx", "1.0.0", name, module)
        yield base


def local_cluster(threads_per_worker):
    return LocalCluster(
        n_workers=2,
        threads_per_worker=threads_per_worker,
        processes=True,
        dashboard_address=":0",
        silence_logs=logging.ERROR,
    )


@pytest.fixture(scope="module")
def client(workers_home):
    """Two worker processes of two threads each."""
    with local_cluster(2) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def client_4_threads(workers_home):
    """Two worker processes of four threads each."""
    with local_cluster(4) as cluster, Client(cluster) as client:
        yield client


# ---- Dask ----


def test_client_map_gives_what_one_process_gives_in_order(client):
    pipeline = _kestrix.from_str(EACH)
    inputs = many_inputs(200)
    results = client.gather(client.map(pipeline.run, inputs))
    assert_same_arrays(results, [pipeline.run(x) for x in inputs])


def test_a_loaded_pipeline_on_the_cluster(client, workers_home):
    (workers_home / "each.kest").write_text(EACH, encoding="utf-8")
    pipeline = _kestrix.load("each.kest")
    inputs = many_inputs(40)
    assert_same_arrays(client.gather(client.map(pipeline.run, inputs)), [pipeline.run(x) for x in inputs])


def test_image_inputs_on_the_cluster(client):
    pipeline = _kestrix.from_str('import fx/1.0.0/scale\naccept Image $i\n$i >> scale(2, 1) >> emit("out")\n')
    images = [np.arange(24, dtype=np.float32).reshape(2, 4, 3) + i for i in range(40)]
    results = client.gather(client.map(pipeline.run, [_kestrix.Image(image) for image in images]))
    assert_same_arrays(results, [image * 2 + 1 for image in images])


def test_an_action_missing_on_the_workers_raises_its_error_on_the_client(client, workers_home, tmp_path, monkeypatch):
    text = 'import fx/1.0.0/sleep\naccept Tensor $x\n$x >> sleep(0) >> emit("out")\n'
    with monkeypatch.context() as client_only:
        client_only.setenv("KESTRIX_ACTIONS_PATH", str(tmp_path / "actions"))
        hooks.install_action(str(tmp_path / "actions"), "fx", "1.0.0", "sleep", os.environ["KESTRIX_RUN_FIXTURE_SLEEP"])
        pipeline = _kestrix.from_str(text)
        np.testing.assert_array_equal(pipeline.run(np.ones(2, np.float32)), [1, 1])
    # What from_str raises with the workers' caches.
    with pytest.raises(RuntimeError) as expected:
        _kestrix.from_str(text)
    assert str(expected.value).startswith("Action error: Verified binary for fx/1.0.0/sleep")
    future = client.submit(pipeline.run, np.ones(2, np.float32))
    with pytest.raises(RuntimeError) as raised:
        future.result()
    assert str(raised.value) == str(expected.value)
    # Installed on the workers: the failed key stays failed while it is held; submitted anew with
    # pure=False, the task runs, on the object the worker unpickled before.
    hooks.install_action(str(workers_home / "actions"), "fx", "1.0.0", "sleep", os.environ["KESTRIX_RUN_FIXTURE_SLEEP"])
    with pytest.raises(RuntimeError):
        client.submit(pipeline.run, np.ones(2, np.float32)).result()
    again = [client.submit(pipeline.run, np.ones(2, np.float32), pure=False) for _ in range(4)]
    assert_same_arrays(client.gather(again), [np.ones(2, np.float32)] * 4)


def test_a_thousand_tasks_on_four_threads_per_worker(client_4_threads):
    # Each worker hands the one pipeline it unpickled to its four threads at once.
    pipeline = _kestrix.from_str(EACH)
    inputs = many_inputs(1000)
    results = client_4_threads.gather(client_4_threads.map(pipeline.run, inputs))
    assert_same_arrays(results, [x * 2 + 1 for x in inputs])


# ---- ProcessPoolExecutor ----

# In a process of its own: a forkserver keeps the environment of the process that first needs it.
POOL = """
import concurrent.futures
import multiprocessing
import sys

import numpy as np

import _kestrix

method, how, source = sys.argv[1:]
pipeline = _kestrix.load(source) if how == "load" else _kestrix.from_str(source)
inputs = [np.arange(12, dtype=np.float32).reshape(4, 3) + i for i in range(64)]
expected = [pipeline.run(x) for x in inputs]
with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(method)) as pool:
    results = list(pool.map(pipeline.run, inputs))
    wrapped = list(pool.map(pipeline.run, [_kestrix.Tensor(x) for x in inputs]))
for got in (results, wrapped):
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype and np.array_equal(a, b)
print("same results")
"""


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
@pytest.mark.parametrize("how", ["from_str", "load"])
def test_process_pool_map(workers_home, method, how):
    (workers_home / "each.kest").write_text(EACH, encoding="utf-8")
    source = EACH if how == "from_str" else "each.kest"
    result = subprocess.run(
        [sys.executable, "-c", POOL, method, how, source],
        env=os.environ.copy(),
        cwd=workers_home,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "same results\n"



# The pool's workers lack the action that the pipeline was made with: each task raises from_str's
# error, the pool goes on, and once the action is installed where the workers look, tasks run.
MISSING_ACTION_POOL = """
import concurrent.futures
import multiprocessing
import os
import sys

import numpy as np

import _kestrix
import _kestrix_test_hooks as hooks

text, made_with, module = sys.argv[1:]
workers_actions = os.environ["KESTRIX_ACTIONS_PATH"]
os.environ["KESTRIX_ACTIONS_PATH"] = made_with
pipeline = _kestrix.from_str(text)
os.environ["KESTRIX_ACTIONS_PATH"] = workers_actions
try:
    _kestrix.from_str(text)
except Exception as error:
    expected = (type(error), str(error))
inputs = [np.full(3, i, np.float32) for i in range(16)]
with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
    for future in [pool.submit(pipeline.run, x) for x in inputs[:8]]:
        error = future.exception()
        assert (type(error), str(error)) == expected, repr(error)
    hooks.install_action(workers_actions, "fx", "1.0.0", "scale", module)
    results = list(pool.map(pipeline.run, inputs[8:]))
assert len(results) == 8 and all(np.array_equal(got, x * 2 + 1) for got, x in zip(results, inputs[8:])), results
print("8 raised, 8 ran")
"""


def test_a_process_pool_whose_workers_lack_an_action(tmp_path):
    made_with = tmp_path / "made_with"
    hooks.install_action(str(made_with), "fx", "1.0.0", "scale", os.environ["KESTRIX_RUN_FIXTURE_SCALE"])
    env = os.environ | {"HOME": str(tmp_path / "home"), "KESTRIX_ACTIONS_PATH": str(tmp_path / "workers"),
                        "KESTRIX_PLUGINS_PATH": str(tmp_path / "plugins")}
    text = 'import fx/1.0.0/scale\naccept Tensor $x\n$x >> scale(2, 1) >> emit("out")\n'
    result = subprocess.run(
        [sys.executable, "-c", MISSING_ACTION_POOL, text, str(made_with), os.environ["KESTRIX_RUN_FIXTURE_SCALE"]],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "8 raised, 8 ran\n"
