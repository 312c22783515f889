"""The first load of an action whose binary is large hashes the binary, copies it into its snapshot
and hashes the snapshot: a wait on the disk. Meanwhile other Python threads run, and Ctrl-C stops
the command between two blocks with KeyboardInterrupt, leaving no temporary file, no partial
snapshot and no lock held.

Each case runs in a child process whose cache holds the fixture action noop with its binary
grown to 1 GiB (a sparse file: the hash reads it without touching the disk, and the copy is
interrupted early). Nothing waits for time. Another thread of the child watches the pass's
descriptor position; once it has seen the position move, which it can only see while the command
lets Python run, it sends SIGHUP to its process. The command's interrupt check, asked between
two blocks, runs the handler of SIGHUP, which stops the process for the parent. The parent reads
the position while the child is stopped and sends SIGINT before SIGCONT. Python runs handlers in
the order of the signals' numbers, so SIGINT (2) is handled in the same check as SIGHUP (1)."""

import functools
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import _kestrix_test_hooks

SIZE = 1 << 30
HANG = 300  # seconds: only a hang detector, within the suite's own watchdog

BINARY_NAME = "noop_action-1.0.0-linux-x86_64.so"

# argv: the command (load or check), the pipeline file, the watched file's path (for the copy, the
# start of the temporary file's path), its full size, and the cache root.
CHILD = r"""
import fcntl, os, pathlib, signal, sys, threading, time
import _kestrix

command, pipeline, watched, size, root = sys.argv[1:6]
size = int(size)


def position():
    # The watched file's descriptor position, or None when it is not open. The command closes the
    # descriptor when it stops, possibly between the two reads here.
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target == watched or (watched.endswith("/.tmp") and target.startswith(watched)):
                with open(f"/proc/self/fdinfo/{fd}") as info:
                    return int(info.readline().split()[1])
        except OSError:
            continue
    return None


seen = []  # positions of the pass the other thread saw, each different from the one before
done = False


def watch():
    # Signals are for the main thread, which runs the command.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGHUP})
    while not done:
        at = position()
        if at is not None and 0 < at < size and (not seen or at != seen[-1]):
            seen.append(at)
            if len(seen) == 2:
                os.kill(os.getpid(), signal.SIGHUP)
        time.sleep(0.0005)


def gate(signum, frame):
    # Run by the command's interrupt check, between two blocks of the pass.
    at = position()
    print("midway", at, *seen[:2], flush=True)
    if at is not None and 0 < at < size:
        os.kill(os.getpid(), signal.SIGSTOP)


signal.signal(signal.SIGHUP, gate)
threading.Thread(target=watch, daemon=True).start()
try:
    if command == "load":
        _kestrix.load(pipeline)
    else:
        code = _kestrix.run_cli(["check", pipeline])
        print("check ended", code)
except KeyboardInterrupt:
    done = True
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    for lock in pathlib.Path(root, ".locks").iterdir():
        with open(lock, "a") as handle:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("KeyboardInterrupt", flush=True)
    sys.exit(130)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
print("never interrupted; the other thread saw", seen, flush=True)
sys.exit(1)
"""


@functools.lru_cache
def grown_sha256(module):
    """The digest of the built module grown to SIZE bytes with zeros."""
    digest = hashlib.sha256()
    with open(module, "rb") as file:
        content = file.read()
    digest.update(content)
    zeros = bytes(1 << 20)
    left = SIZE - len(content)
    while left:
        digest.update(zeros[:min(left, len(zeros))])
        left -= min(left, len(zeros))
    return digest.hexdigest()


@pytest.fixture
def big_binary_cache(tmp_path):
    """A child's environment whose action cache holds noop with a 1 GiB binary and no snapshot yet,
    the pipeline that calls it, and the binary's path and digest."""
    env = os.environ.copy()
    for name in ("home", "actions", "plugins", "work"):
        (tmp_path / name).mkdir()
    actions = (tmp_path / "actions").resolve()
    env.update(HOME=str(tmp_path / "home"), KESTRIX_ACTIONS_PATH=str(actions),
               KESTRIX_PLUGINS_PATH=str(tmp_path / "plugins"))
    module = os.environ.get("KESTRIX_RUN_FIXTURE_NOOP")
    assert module, "KESTRIX_RUN_FIXTURE_NOOP is not set: run the tests through ctest"
    _kestrix_test_hooks.install_action(str(actions), "fx", "1.0.0", "noop", module)

    # Grown in place with a hole: a library with trailing zeros, which takes no room on the disk.
    binary = actions / "fx" / BINARY_NAME
    os.truncate(binary, SIZE)
    sha256 = grown_sha256(module)
    receipt_path = binary.with_name(BINARY_NAME + ".json")
    receipt = json.loads(receipt_path.read_text())
    receipt["sha256"] = sha256
    receipt_path.write_text(json.dumps(receipt))
    for snapshot in (actions / ".objects").glob("*/*"):
        snapshot.unlink()

    pipeline = tmp_path / "work" / "pipeline.kest"
    pipeline.write_text("import fx/1.0.0/noop\naccept Tensor $input\n$input >> noop >> emit\n")
    return env, tmp_path / "work", pipeline, binary, sha256


def fd_position(pid, wanted):
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if wanted(target):
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                return int(info.readline().split()[1])
    return None


def wait_until_stopped(process):
    deadline = time.monotonic() + HANG
    while True:
        with open(f"/proc/{process.pid}/stat") as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "the child never stopped itself"
        time.sleep(0.01)


@pytest.mark.parametrize("command", ["load", "check"])
@pytest.mark.parametrize("phase", ["verifying", "copying"])
def test_ctrl_c_while_a_big_binary_is_hashed_or_copied_and_other_threads_run(big_binary_cache, command, phase):
    env, work, pipeline, binary, sha256 = big_binary_cache
    snapshot_folder = binary.parent.parent / ".objects" / sha256
    if phase == "verifying":
        watched = str(binary)
        wanted = lambda target: target == watched  # noqa: E731
    else:
        watched = str(snapshot_folder / ".tmp")
        wanted = lambda target: target.startswith(watched)  # noqa: E731
    process = subprocess.Popen(
        [sys.executable, "-c", CHILD, command, str(pipeline), watched, str(SIZE), str(binary.parent.parent)],
        env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("midway "), line + "".join(process.communicate(timeout=HANG))
        at, first_seen, then_seen = map(int, line.split()[1:])
        # The other thread ran while the pass moved on, and the check came within the pass.
        assert 0 < first_seen < then_seen <= at < SIZE, line

        wait_until_stopped(process)
        assert fd_position(process.pid, wanted) == at
        process.send_signal(signal.SIGINT)
        process.send_signal(signal.SIGCONT)
        stdout, stderr = process.communicate(timeout=HANG)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert (process.returncode, stdout, stderr) == (130, "KeyboardInterrupt\n", "")

    # Nothing half made: no temporary file anywhere, and no snapshot.
    leftovers = [path for path in binary.parent.parent.rglob(".tmp*")]
    assert leftovers == []
    assert not (snapshot_folder / BINARY_NAME).exists()
    assert binary.stat().st_size == SIZE
