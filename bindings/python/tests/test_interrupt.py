"""Ctrl-C stops `kestrix` wherever the command waits: for a server that never answers (while
connecting, waiting for the answer's head or for its body) and for a cache lock another process
holds. SIGINT ends the command, which would otherwise wait for ever (or until a limit far off),
with status 130 and nothing on standard error, and the caches stay as they were. Each signal goes
out once the child has reached the state it is meant to meet, never after a time.

Each command runs in a child process (the launcher, or run_cli through `python -c`) whose caches,
home and working folders are temporary; the servers are started here on 127.0.0.1."""

import fcntl
import hashlib
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

# The sandbox fixture: caches, home and working folder temporary, a fake release server.
from test_prep import releases, sandbox  # noqa: F401

TAG_PATH = "/repos/o/n/releases/tags/action_packs%2Fmath%2Fv1.0.0"
BINARY_PATH = "/assets/0/scale_action-1.0.0-linux-x86_64.so"
# Only a hang detector, far longer than any command takes to end after the signal on any machine:
# without an answer to the signal each would wait for ever, or until its own limit (a minute
# without a byte) ends it with another code.
HANG_LIMIT = 120
# A stall of the server far longer than the test.
STALL = 3600


def launcher():
    path = os.environ.get("KESTRIX_LAUNCHER")
    assert path, "KESTRIX_LAUNCHER is not set: run the tests through ctest"
    return path


def start(sandbox, command, env=None):
    return subprocess.Popen(command, env=env or sandbox.env, cwd=sandbox.work, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_until(condition, what):
    """Waits for a state the child reaches; the deadline only detects one that never comes."""
    deadline = time.monotonic() + 120
    while not condition():
        assert time.monotonic() < deadline, f"never {what}"
        time.sleep(0.05)


def interrupt(process):
    """SIGINT to the child; its exit code and output once it has ended."""
    assert process.poll() is None, process.communicate()
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail(f"still running {HANG_LIMIT} s after SIGINT")
    stdout, stderr = process.communicate()
    return process.returncode, stdout, stderr


def requested_from_now(server, path):
    """Whether `path` has been asked for since this call: earlier requests (an install made ready
    before) say nothing of the child's progress."""
    before = server.paths().count(path)
    return lambda: server.paths().count(path) > before


def lock_file(root, name):
    return root / ".locks" / (hashlib.sha256(name.encode()).hexdigest() + ".lck")


def holds_open(pid, wanted):
    """Whether process `pid` has a descriptor open whose link text `wanted` accepts."""
    def check():
        folder = f"/proc/{pid}/fd"
        for fd in os.listdir(folder):
            try:
                if wanted(os.readlink(f"{folder}/{fd}")):
                    return True
            except FileNotFoundError:
                pass
        return False
    return check


def unanswered_connect_port(sockets):
    """A listening port whose accept queue is full: a new connection's handshake never completes.
    The listener and the connections that fill its queue go into `sockets`, for the caller to close."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    sockets.append(listener)
    port = listener.getsockname()[1]
    for _ in range(4):
        client = socket.socket()
        client.setblocking(False)
        client.connect_ex(("127.0.0.1", port))
        sockets.append(client)
    return port


@pytest.mark.parametrize("wait", ["connect", "head", "body", "lock"])
def test_ctrl_c_ends_a_waiting_command_with_130(sandbox, wait):
    sockets = []
    env = dict(sandbox.env)
    command = [launcher(), "install", "math/1.0.0/scale"]
    held = None
    if wait == "connect":
        env["KESTRIX_API_URL"] = "http://127.0.0.1:%d" % unanswered_connect_port(sockets)
    elif wait == "head":
        sandbox.server.configure(releases(), {TAG_PATH: {"stall": STALL}})
    elif wait == "body":
        sandbox.server.configure(releases(), {TAG_PATH: {"stall_body": STALL}})
    else:
        # Another process cleaning the cache: "maintenance" held exclusively.
        path = lock_file(sandbox.actions, "maintenance")
        path.parent.mkdir(parents=True)
        held = open(path, "a")
        fcntl.flock(held, fcntl.LOCK_EX)
        command = [launcher(), "list"]
    before = sandbox.cache_state()
    asked = requested_from_now(sandbox.server, TAG_PATH)
    try:
        process = start(sandbox, command, env)
        if wait == "connect":
            wait_until(holds_open(process.pid, lambda link: link.startswith("socket:")), "connected")
        elif wait in ("head", "body"):
            wait_until(asked, "asked for the release")
        else:
            wait_until(holds_open(process.pid, lambda link: link == str(path)), "opened the lock file")
        code, stdout, stderr = interrupt(process)
    finally:
        if held:
            held.close()
        for item in sockets:
            item.close()
    assert (code, stdout, stderr) == (130, "", "")
    assert sandbox.cache_state() == before


# Interrupted while it downloads the binary that replaces a cached one, an install leaves the
# cache as it was and its locks free, and run_cli raises KeyboardInterrupt instead of returning a
# code.
INSTALL_THEN_TRY_LOCKS = """
import fcntl, os, pathlib, sys, _kestrix
try:
    code = _kestrix.run_cli(["install", "--force", "math/1.0.0/scale"])
except KeyboardInterrupt:
    for lock in pathlib.Path(os.environ["KESTRIX_ACTIONS_PATH"], ".locks").iterdir():
        with open(lock, "a") as handle:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    sys.exit(130)
sys.exit("run_cli returned %r" % code)
"""


def test_ctrl_c_during_a_download_keeps_the_cache_and_frees_its_locks(sandbox):
    ready = subprocess.run([launcher(), "install", "math/1.0.0/scale"], env=sandbox.env, cwd=sandbox.work,
                           capture_output=True, text=True, timeout=HANG_LIMIT)
    assert ready.returncode == 0, ready.stderr
    sandbox.server.configure(releases(), {BINARY_PATH: {"stall_body": STALL}})
    before = sandbox.cache_state()

    asked = requested_from_now(sandbox.server, BINARY_PATH)
    process = start(sandbox, [sys.executable, "-c", INSTALL_THEN_TRY_LOCKS])
    wait_until(asked, "asked for the binary")
    code, stdout, stderr = interrupt(process)
    assert (code, stdout, stderr) == (130, "", "")
    assert sandbox.cache_state() == before


def hold_maintenance_lock(root):
    """Another process cleaning the cache: "maintenance" held exclusively. Returns the open file
    (closing it frees the lock) and the lock file's path."""
    path = lock_file(root, "maintenance")
    path.parent.mkdir(parents=True, exist_ok=True)
    held = open(path, "a")
    fcntl.flock(held, fcntl.LOCK_EX)
    return held, path


# A compilation waiting for a cache lock releases the interpreter lock: a ticker thread keeps
# appending to a file meanwhile, and Ctrl-C raises KeyboardInterrupt out of the call.
COMPILE_WHILE_TICKING = """
import os, sys, threading, time, _kestrix
ticks = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND)
def tick():
    while True:
        os.write(ticks, b".")
        time.sleep(0.01)
threading.Thread(target=tick, daemon=True).start()
source = "import math/1.0.0/scale\\n$input >> scale >> emit\\n"
with open("pipeline.kest", "w") as pipeline:
    pipeline.write(source)
try:
    if sys.argv[2] == "load":
        _kestrix.load("pipeline.kest")
    else:
        _kestrix.from_str(source)
except KeyboardInterrupt:
    sys.exit(130)
sys.exit("compiled without an interrupt")
"""


@pytest.mark.parametrize("entry", ["load", "from_str"])
def test_a_compilation_waiting_for_a_cache_lock_lets_python_run_and_answers_ctrl_c(sandbox, entry):
    ready = subprocess.run([launcher(), "install", "math/1.0.0/scale"], env=sandbox.env, cwd=sandbox.work,
                           capture_output=True, text=True, timeout=HANG_LIMIT)
    assert ready.returncode == 0, ready.stderr
    ticks = sandbox.work / "ticks"
    held, path = hold_maintenance_lock(sandbox.actions)
    try:
        process = start(sandbox, [sys.executable, "-c", COMPILE_WHILE_TICKING, str(ticks), entry])
        wait_until(holds_open(process.pid, lambda link: link == str(path)), "opened the lock file")

        def ticked():
            return ticks.stat().st_size if ticks.exists() else 0

        # The compilation has the interpreter lock from before it opened the lock file. The ticker
        # may finish one write it began before; a second needs the lock the wait gave up.
        before = ticked()
        wait_until(lambda: ticked() >= before + 2, "let another Python thread run while the compilation waited")
        code, stdout, stderr = interrupt(process)
    finally:
        held.close()
    assert (code, stdout, stderr) == (130, "", "")


# run_cli on a worker thread, waiting for a cache lock or a server: the main thread, in join(),
# gets its KeyboardInterrupt. The worker, a daemon thread, may run on until the process ends.
CLI_ON_A_WORKER = """
import sys, threading, _kestrix
worker = threading.Thread(target=_kestrix.run_cli, args=(sys.argv[1:],), daemon=True)
worker.start()
try:
    worker.join()
except KeyboardInterrupt:
    sys.exit(130)
sys.exit("the command ended")
"""


@pytest.mark.parametrize("wait", ["lock", "head"])
def test_ctrl_c_reaches_the_main_thread_while_run_cli_waits_on_a_worker(sandbox, wait):
    held = None
    if wait == "lock":
        held, path = hold_maintenance_lock(sandbox.actions)
        command = ["list"]
    else:
        sandbox.server.configure(releases(), {TAG_PATH: {"stall": STALL}})
        command = ["install", "math/1.0.0/scale"]
    asked = requested_from_now(sandbox.server, TAG_PATH)
    try:
        process = start(sandbox, [sys.executable, "-c", CLI_ON_A_WORKER, *command])
        if wait == "lock":
            wait_until(holds_open(process.pid, lambda link: link == str(path)), "opened the lock file")
        else:
            wait_until(asked, "asked for the release")
        code, stdout, stderr = interrupt(process)
    finally:
        if held:
            held.close()
    assert (code, stdout, stderr) == (130, "", "")



# The program ends while run_cli waits for a cache lock on a daemon thread: taking the interpreter
# lock back for the interrupt check then ends that thread (the interpreter is finalizing), and the
# process exits normally. The program ends once the thread has opened the lock file (argv[1]), and
# an object's finalizer keeps the interpreter finalizing until the thread has ended.
EXIT_WHILE_CLI_WAITS = """
import os, sys, threading, time, _kestrix


class UntilTheWaiterEnds:
    sleep = time.sleep
    exists = staticmethod(os.path.exists)
    write = os.write
    task = None

    def __del__(self):
        # The count only detects a thread that never ends.
        for _ in range(12_000):
            if not self.exists(self.task):
                return
            self.sleep(0.01)
        self.write(2, b"the waiting thread never ended\\n")


def holds_lock_file():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == sys.argv[1]:
                return True
        except OSError:
            pass
    return False


waiter = threading.Thread(target=_kestrix.run_cli, args=(["list"],), daemon=True)
waiter.start()
keeper = UntilTheWaiterEnds()
keeper.task = "/proc/self/task/%d" % waiter.native_id
while not holds_lock_file():
    time.sleep(0.01)
"""


def test_program_ends_normally_while_run_cli_waits_on_a_daemon_thread(sandbox):
    held, path = hold_maintenance_lock(sandbox.actions)
    try:
        # Several processes at once: each one's timing differs a little.
        children = [start(sandbox, [sys.executable, "-c", EXIT_WHILE_CLI_WAITS, str(path)]) for _ in range(4)]
        outcomes = []
        for child in children:
            try:
                stdout, stderr = child.communicate(timeout=HANG_LIMIT)
            except subprocess.TimeoutExpired:
                child.kill()
                child.communicate()
                pytest.fail("the program never ended")
            outcomes.append((child.returncode, stdout, stderr))
    finally:
        held.close()
    assert outcomes == [(0, "", "")] * 4


# Runs a command through the test hooks: its interrupt check holds it at its first ask, inside its
# passes over the file, and tells the test so by a byte on the descriptor argv[1]; from there on it
# is an interrupted command like any other, whose KeyboardInterrupt ends the program with 130.
HELD_AT_FIRST_ASK = """
import sys, _kestrix_test_hooks
try:
    code = _kestrix_test_hooks.run_cli_held_at_first_ask(sys.argv[2:], int(sys.argv[1]))
except KeyboardInterrupt:
    sys.exit(130)
sys.exit("the command ended with %r" % code)
"""


# Ctrl-C while check or prep works through a large file (parsing, validating, evaluating, walking):
# the command stops there, prints nothing more (no report) and exits with 130. The signal goes out
# once the command is held at its first look at the interrupt check, so it lands inside the passes
# over this file however fast or slow the machine.
@pytest.mark.parametrize("command", ["check", "prep"])
def test_ctrl_c_stops_the_passes_over_a_large_file_and_prints_nothing(sandbox, command):
    flows = 100_000
    sandbox.pipeline.write_text("accept Tensor $x\n" + "".join(f"$x >> $v{i}\n" for i in range(flows)))
    report = sandbox.work / "report.txt"
    notice, told = os.pipe()
    try:
        with open(report, "w") as out:
            process = subprocess.Popen([sys.executable, "-c", HELD_AT_FIRST_ASK, str(told), command,
                                        sandbox.pipeline.name], env=sandbox.env, cwd=sandbox.work, stdout=out,
                                       stderr=subprocess.PIPE, text=True, pass_fds=(told,))
        os.close(told)
        told = None
        # Nothing (the end of the pipe) when the command ended without asking.
        held = os.read(notice, 1)
    finally:
        os.close(notice)
        if told is not None:
            os.close(told)
    assert held == b"!", process.communicate()
    code, _, stderr = interrupt(process)
    assert (code, stderr) == (130, "")
    assert report.read_text() == ""


# Ctrl-C while the report waits to be written to a pipe nobody reads: the write gives up and the
# command ends with 130.
def test_ctrl_c_ends_a_command_blocked_writing_to_a_full_pipe(sandbox):
    sandbox.pipeline.write_text("accept Tensor $x\n" + "".join(f"$x >> $v{i}\n" for i in range(2_000)))
    process = start(sandbox, [launcher(), "check", sandbox.pipeline.name])
    wait_until(lambda: "pipe_write" in open(f"/proc/{process.pid}/wchan").read(), "blocked writing")
    code, _, stderr = interrupt(process)
    assert (code, stderr) == (130, "")
