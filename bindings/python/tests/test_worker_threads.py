"""The pool's size inside the worker processes of a Dask cluster: Dask's nannies set OMP_NUM_THREADS
to 1 in each worker, which sizes the pool there (to two threads, so that rows that meet still end),
and KESTRIX_NUM_THREADS set on the cluster wins. Each worker sees the test's action cache, home and
working folder, which it inherits."""

import numpy as np
import pytest
from distributed import Client, LocalCluster

import _kestrix

# Rows that sleep: any other thread the pool has joins the loop. Each row answers the thread it ran on.
SLEEPING_ROWS = """import fx/1.0.0/sleep
import fx/1.0.0/thread
accept Tensor $x
$x >> each($row) { sleep(1) >> thread } >> emit("out")
"""


def meeting_rows(count):
    """Rows that meet, `count` of them: they end only where that many threads run them at once."""
    return f"""import fx/1.0.0/barrier
import fx/1.0.0/thread
accept Tensor $x
$x >> each($row) {{ barrier({count}) >> thread }} >> emit("out")
"""


# Only a hang detector: a run takes milliseconds.
HANG_LIMIT = 120


@pytest.fixture
def worker_environment(environment_kept, action_cache, tmp_path, monkeypatch):
    """The workers inherit the test's environment and working folder, without thread count settings
    of the test's own (nor those an earlier cluster's nanny left in this process)."""
    monkeypatch.chdir(tmp_path)
    for name in ("OMP_NUM_THREADS", "KESTRIX_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)


def threads_per_worker_run(source, rows, env):
    """Runs `source` once in each of two fresh worker processes; the set of threads each run's rows
    ran on."""
    pipeline = _kestrix.from_str(source)
    data = np.zeros((rows, 1), dtype=np.float32)
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                      env=env) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        workers = sorted(client.scheduler_info()["workers"])
        futures = [client.submit(pipeline.run, data, workers=[worker], pure=False) for worker in workers]
        # Rows that never meet would hang here: the worker is then left to the cluster's close.
        return [set(future.result(timeout=HANG_LIMIT).ravel().tolist()) for future in futures]


def test_a_dask_workers_pool_keeps_two_threads_for_rows_that_meet(worker_environment):
    for threads in threads_per_worker_run(SLEEPING_ROWS, 32, env=None):
        assert len(threads) <= 2
    results = threads_per_worker_run(meeting_rows(2), 2, env=None)
    assert [len(threads) for threads in results] == [2, 2]


def test_the_thread_count_set_on_a_dask_cluster_wins(worker_environment):
    results = threads_per_worker_run(meeting_rows(3), 3, env={"KESTRIX_NUM_THREADS": "3"})
    assert [len(threads) for threads in results] == [3, 3]
