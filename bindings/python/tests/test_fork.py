"""A process forked while other threads run pipelines: the child has none of its parent's threads,
yet runs pipelines of its own, whatever the parent's threads were doing at the fork."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import _kestrix

# Two flows (one wave of two) and an `each` over rows: both go through the worker pool.
PIPELINE = """import fx/1.0.0/scale
accept Tensor $x
$x >> scale(2, 1) >> emit("scaled")
$x >> each($row) { scale(3) } >> emit("rows")
"""

CHILDREN = 200
AT_ONCE = 8
# Only a hang detector: a child runs in milliseconds.
HANG_LIMIT = 120


def right_result(outputs, data):
    return np.array_equal(outputs["scaled"], data * 2 + 1) and np.array_equal(outputs["rows"], data * 3)


def fork_child(idle, busy, data):
    """Forks a child that runs the idle pipeline, one it reads itself and the busy one, which a
    thread of the parent may have been running at the fork, and exits 0 when each gave the right
    result, the busy one also when it is still "borrowed" by that thread; returns its pid."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            runs = [idle.run(data), _kestrix.from_str(PIPELINE).run(data)]
            try:
                runs.append(busy.run(data))
            except RuntimeError as error:
                if str(error) != "Already borrowed":
                    raise
            code = 0 if all(right_result(outputs, data) for outputs in runs) else 2
        finally:
            os._exit(code)
    return pid


def exit_statuses(pids):
    """The children's exit codes, None for one still running at the hang limit (then killed)."""
    deadline = time.monotonic() + HANG_LIMIT
    statuses = {}
    while len(statuses) < len(pids) and time.monotonic() < deadline:
        for pid in pids:
            if pid not in statuses:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    statuses[pid] = os.waitstatus_to_exitcode(status)
        time.sleep(0.001)
    for pid in pids:
        if pid not in statuses:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            statuses[pid] = None
    return [statuses[pid] for pid in pids]


# The sanitizers' runtimes do not follow a fork of a process with threads: ThreadSanitizer ends a
# child as soon as it starts a thread, and AddressSanitizer's heap takes its locks into the child as
# they were, held by threads the child does not have.
@pytest.mark.skipif(any(name in os.environ.get("LD_PRELOAD", "") for name in ("asan", "tsan")),
                    reason="a sanitizer's runtime does not follow a fork of a process with threads")
def test_children_forked_while_other_threads_run_pipelines_run_their_own(action_cache, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    data = np.arange(32, dtype=np.float32).reshape(8, 4)
    idle = _kestrix.from_str(PIPELINE)
    busy = [_kestrix.from_str(PIPELINE) for _ in range(2)]
    # Forked from an idle parent first, then while two threads keep running pipelines.
    assert exit_statuses([fork_child(idle, busy[0], data) for _ in range(5)]) == [0] * 5

    stop = threading.Event()
    wrong = []

    def keep_running(pipeline):
        while not stop.is_set():
            if not right_result(pipeline.run(data), data):
                wrong.append(True)

    runners = [threading.Thread(target=keep_running, args=(pipeline,)) for pipeline in busy]
    for runner in runners:
        runner.start()
    statuses = []
    try:
        # A few children at a time, each forked while the runners run; a hung one ends the forking.
        while len(statuses) < CHILDREN and None not in statuses:
            statuses += exit_statuses([fork_child(idle, busy[0], data) for _ in range(AT_ONCE)])
    finally:
        stop.set()
        for runner in runners:
            runner.join()
    assert statuses == [0] * len(statuses) and len(statuses) >= CHILDREN, f"exit codes {statuses}"
    assert not wrong
