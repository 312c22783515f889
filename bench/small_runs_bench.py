#!/usr/bin/python3
"""Time and processor time per run of small pipelines that use the worker pool, alone and crowded.

Run after a build, from the repository root:

    /usr/bin/python3 bench/small_runs_bench.py [--build build] [--json] [--filter REGEX] [--long]

Every case runs in child processes of its own, each with a fresh worker pool (the pool reads
KESTRIX_NUM_THREADS once) and a temporary home, working folder and action cache into which the
fixture actions noop, sleep and burn are installed (by the test-only module _kestrix_test_hooks).
A child imports _kestrix from <build>/python; --fixtures takes the fixture actions from another
build, so that two engines can be timed calling the same actions (bench/compare.py does so).

A plain case times `batches` batches of `runs` runs in one process. Per run it reports the wall
time (best batch and median batch) and the processor time of the whole process, every worker
thread included (best and median); cases whose actions sleep also report processor seconds per
wall second, which shows the processor time that waiting workers burn.

The crowded cases measure the pool on a machine that it shares, as a Python extension's usually is:
- *_8_threads_on_2_cpus: a plain case with KESTRIX_NUM_THREADS=8 in a process pinned to two of the
  processors it may use (as `taskset -c` pins it): more pool threads than processors. Skipped, and
  said so, where the process may use only one processor.
- crowded_N_processes: N processes at once, each with its own pool of the default size (or of
  KESTRIX_NUM_THREADS=1 for *_1_thread), each running a small pipeline in a loop: an `each` over 256
  rows of one `noop` step, beside a one-step flow. They start together (each says it is ready,
  then waits for a go byte), run it untimed for two seconds (the steady state, which a pool that
  judges what its threads get reaches a second or two after its process starts), and each times
  `windows` windows of `window` seconds itself. Per window
  it reports the runs per second of all the processes together and their processor time per run
  (getrusage in each, best and median window); then the 99th percentile of the time of one run,
  over all the runs of every process.
- beside_16_busy_loops: one such process beside 16 busy loops, child processes that spin in pure
  Python, started before it and stopped after it (each also stops by itself when its standard input
  closes, as when this script dies, or after a bound; a case whose busy loop ended early fails):
  runs per second, the 99th-percentile run and the processor time per run of the measured process
  only. The busy loops run in this script's session, as the measured process does.
- beside_16_busy_programs: the same for 4 windows of 1 s, with each busy loop in a session of its
  own, as other programs' processes are (a compile, a training job, a service): where the system
  shares processors between sessions first (Linux's autogroups), this process's share is about that
  of one busy loop however many threads it has, so every processor-second its pool spends on other
  than the loop is missing from the loop.
- beside_16_busy_loops_one_session: the same with the 16 busy loops all in one other session, as
  one program with many threads (a build with -j, a training job): children of one session leader,
  which stops them when its standard input closes (and they stop when it dies).
- beside_16_busy_programs_autogroups_off: beside_16_busy_programs with autogroups off
  (/proc/sys/kernel/sched_autogroup_enabled set to 0 for the case, so that the system shares the
  processors between threads): run only as root, skipped and said so otherwise. The old value is
  set back when the case ends, fails, or is stopped by Ctrl-C, SIGTERM or SIGHUP; a marker file
  (/run/kestrix-small-runs-autogroup, locked while a run has the setting changed) holds it
  meanwhile, and a run that finds it left by a run that died sets it back before anything else.
- sleep_1ms_each_8_rows_beside_8_busy_own_sessions and _caller_session: an `each` over 8 rows
  whose bodies sleep 1 ms, beside 8 busy loops each in a session of its own, or in this script's.
- burn_each_64_rows_beside_8_busy_{one_session,caller_session,own_sessions,autogroups_off}: a
  compute-bound `each` over 64 rows of `burn`, about 10 ms a run on one thread, beside 8 busy loops
  placed as above, over 3 windows of 1 s.
- burn_each_64_rows_2_processes and _4_processes: that many processes at once, each looping the
  same `each`, on an otherwise quiet machine. Cases of more than one process also report each
  process's runs per second over all its windows: the slowest, the fastest, the slowest over the
  fastest and their total.
- With --long, the same burn cases of about 2 ms (burn_2ms_*) and 150 ms (burn_150ms_*, over 3
  windows of 3 s) a run, which the default run leaves out.
Every case beside busy loops and every burn case has a reference of its own, named *_1_thread: the
same with KESTRIX_NUM_THREADS=1, which a pool should not fall behind. Every case reports the machine's
1-minute load average read at its end (a crowded case's while its busy loops still run), and a
crowded case the autogroup setting it ran with.

With --json it prints one JSON object per case: its figures, or "error" or "skipped" with the reason.
A case that fails does not stop the others; the script then exits with status 1.
"""

import argparse
import atexit
import contextlib
import dataclasses
import fcntl
import json
import math
import os
import pathlib
import re
import resource
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

NOOP = "import fx/1.0.0\naccept Tensor $x\n"


def two_flows(action):
    return NOOP + f'$x >> {action} >> emit("a")\n$x >> {action} >> emit("b")\n'


def each_rows(body):
    return NOOP + f'$x >> each($row) {{ {body} }} >> emit("rows")\n'


def many_flows(count):
    return NOOP + "".join(f'$x >> noop >> emit("o{i}")\n' for i in range(count))


def each_flows(count):
    return NOOP + "".join(f'$x >> each($row) {{ noop }} >> emit("o{i}")\n' for i in range(count))


# The heavy arm takes the rows whose mean is above 0.5: the first eighth (see `inputs`).
ROUTE = each_rows("route { $payload.mean > 0.5 => burn(2000) else => noop }")
# The pipeline each crowded process runs, over 256 rows.
CROWD = NOOP + '$x >> each($row) { noop } >> emit("rows")\n$x >> noop >> emit("o")\n'
# Rounds of `burn` per element for about 2, 10 and 150 ms a run over 64 rows of 4 on one thread
# (about 9.7 ns a round on the 8-processor development machine).
BURN_ROUNDS = {"2ms": 800, "10ms": 4000, "150ms": 60000}


@dataclasses.dataclass(frozen=True)
class Case:
    """A case in one process: `batches` batches of `runs` runs."""

    text: str
    shape: tuple
    runs: int
    batches: int
    threads: str | None = None  # KESTRIX_NUM_THREADS, None for the default
    per_wall: bool = False  # whether it reports processor time per wall second
    cpus: int | None = None  # pinned to this many of the processors it may use


@dataclasses.dataclass(frozen=True)
class Crowd:
    """A case in `processes` processes at once, beside `busy_loops` spinning processes."""

    text: str
    shape: tuple
    processes: int
    threads: str | None = None
    busy_loops: int = 0
    # Where the busy loops run: "caller", in this script's session, as the measured processes do;
    # "own", each in a session of its own, as other programs' processes do; "one", all in one other
    # session, as one program's many threads do. Linux with autogroups on shares the processors
    # between sessions first, then between the threads of a session, so the place decides the share.
    busy_sessions: str = "caller"
    autogroups_off: bool = False  # run with the system's autogroups off (root only)
    windows: int = 3
    window: float = 0.75  # seconds
    long: bool = False  # run only with --long
    # Seconds each process runs before its windows: the figures are of the steady state, which a
    # pool that judges what its threads get reaches a second or two after a process starts.
    warmup: float = 2.0


# The placements of the busy loops that compute-bound loops are measured beside:
# name: (busy_sessions, autogroups_off).
PLACEMENTS = {
    "one_session": ("one", False),
    "caller_session": ("caller", False),
    "own_sessions": ("own", False),
    "autogroups_off": ("own", True),
}


def with_reference(name, crowd):
    """A crowded case, and its reference with KESTRIX_NUM_THREADS=1 as a case of its own."""
    return {name: crowd, f"{name}_1_thread": dataclasses.replace(crowd, threads="1")}


def burn_cases(size, long, windows, window):
    """An `each` over 64 rows of `burn` of a size (a key of BURN_ROUNDS) beside 8 busy loops in
    every placement, then in 2 and 4 processes at once on an otherwise quiet machine."""
    label = "burn" if size == "10ms" else f"burn_{size}"
    common = dict(text=each_rows(f"burn({BURN_ROUNDS[size]})"), shape=(64, 4), windows=windows, window=window,
                  long=long)
    cases = {}
    for placement, (sessions, off) in PLACEMENTS.items():
        crowd = Crowd(processes=1, busy_loops=8, busy_sessions=sessions, autogroups_off=off, **common)
        cases |= with_reference(f"{label}_each_64_rows_beside_8_busy_{placement}", crowd)
    for processes in (2, 4):
        cases |= with_reference(f"{label}_each_64_rows_{processes}_processes", Crowd(processes=processes, **common))
    return cases


CASES = {
    "two_flows": Case(two_flows("noop"), (4,), 10000, 15),
    "each_8_rows": Case(each_rows("noop"), (8, 4), 5000, 15),
    "two_flows_2_threads": Case(two_flows("noop"), (4,), 10000, 15, threads="2"),
    "each_8_rows_2_threads": Case(each_rows("noop"), (8, 4), 5000, 15, threads="2"),
    "sleep_1ms_two_flows": Case(two_flows("sleep(1)"), (4,), 100, 10, per_wall=True),
    "sleep_1ms_each_4_rows": Case(each_rows("sleep(1)"), (4, 4), 100, 10, per_wall=True),
    "route_each_1024_rows": Case(ROUTE, (1024, 4), 10, 10),
    "flows_20000": Case(many_flows(20000), (4,), 2, 5),
    # An `each` whose bodies block: 200 runs.
    "sleep_1ms_each_8_rows": Case(each_rows("sleep(1)"), (8, 4), 50, 4, per_wall=True),
    "sleep_1ms_each_16_rows": Case(each_rows("sleep(1)"), (16, 4), 50, 4, per_wall=True),
    # More pool threads than processors.
    "each_8_rows_8_threads_on_2_cpus": Case(each_rows("noop"), (8, 4), 2000, 5, threads="8", cpus=2),
    "eight_each_flows_8_threads_on_2_cpus": Case(each_flows(8), (8, 4), 500, 5, threads="8", cpus=2),
    # Processes at once, and one process beside another user's work.
    "crowded_8_processes": Crowd(CROWD, (256, 4), 8),
    "crowded_16_processes": Crowd(CROWD, (256, 4), 16),
    "crowded_8_processes_1_thread": Crowd(CROWD, (256, 4), 8, threads="1"),
    **with_reference("beside_16_busy_loops", Crowd(CROWD, (256, 4), 1, busy_loops=16)),
    **with_reference("beside_16_busy_programs",
                     Crowd(CROWD, (256, 4), 1, busy_loops=16, busy_sessions="own", windows=4, window=1.0)),
    **with_reference("beside_16_busy_loops_one_session",
                     Crowd(CROWD, (256, 4), 1, busy_loops=16, busy_sessions="one", windows=4, window=1.0)),
    **with_reference("beside_16_busy_programs_autogroups_off",
                     Crowd(CROWD, (256, 4), 1, busy_loops=16, busy_sessions="own", autogroups_off=True, windows=4,
                           window=1.0)),
    # Rows that block beside busy loops: a pool that leaves its sleepers' rows to a caller without
    # a processor, or wakes workers that find none, shows here.
    **with_reference("sleep_1ms_each_8_rows_beside_8_busy_own_sessions",
                     Crowd(each_rows("sleep(1)"), (8, 4), 1, busy_loops=8, busy_sessions="own")),
    **with_reference("sleep_1ms_each_8_rows_beside_8_busy_caller_session",
                     Crowd(each_rows("sleep(1)"), (8, 4), 1, busy_loops=8, busy_sessions="caller")),
    # Compute-bound loops of 10 ms a run on one thread; with --long also of 2 ms and of 150 ms.
    **burn_cases("10ms", long=False, windows=3, window=1.0),
    **burn_cases("2ms", long=True, windows=3, window=0.75),
    **burn_cases("150ms", long=True, windows=3, window=3.0),
}

FIXTURES = ("noop", "sleep", "burn")
# A busy loop stops by itself after this many seconds, even if nothing stops it.
BUSY_BOUND = 120.0
# How long children may take to be ready, and a crowded case's windows to end beyond their length.
START_BOUND = 120.0
END_BOUND = 60.0


def inputs(shape):
    import numpy as np

    values = np.zeros(shape, np.float32)
    if len(shape) == 2:
        values[: shape[0] // 8] = 1.0
    return values


def process_seconds():
    # getrusage counts every thread of the process, in microseconds (os.times() in clock ticks).
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def pinned_processors(count):
    """The last `count` of the processors this process may run on, or None if it may use fewer."""
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-count:] if len(allowed) >= count else None


# In a child


def load(case, fixtures):
    """The case's pipeline and input, with the fixture actions installed, after a first run that
    loads the actions and starts the pool's workers."""
    import _kestrix
    import _kestrix_test_hooks

    actions = os.environ["KESTRIX_ACTIONS_PATH"]
    for action in FIXTURES:
        module = pathlib.Path(fixtures) / f"libkestrix_run_fixture_{action}.so"
        _kestrix_test_hooks.install_action(actions, "fx", "1.0.0", action, str(module))
    pipeline = _kestrix.from_str(case.text)
    value = inputs(case.shape)
    pipeline.run(value)
    return pipeline, value


def measure(name, fixtures):
    """Runs a plain case in this process and returns its figures."""
    case = CASES[name]
    pipeline, value = load(case, fixtures)
    wall, cpu = [], []
    for _ in range(case.batches):
        cpu_start, start = process_seconds(), time.perf_counter()
        for _ in range(case.runs):
            pipeline.run(value)
        wall.append(time.perf_counter() - start)
        cpu.append(process_seconds() - cpu_start)
    result = {
        "name": name,
        "runs": case.runs,
        "batches": case.batches,
        "real_best": min(wall) / case.runs,
        "real_median": statistics.median(wall) / case.runs,
        "cpu_best": min(cpu) / case.runs,
        "cpu_median": statistics.median(cpu) / case.runs,
    }
    if case.per_wall:
        result["cpu_per_wall_second"] = statistics.median(c / w for c, w in zip(cpu, wall))
    return result


def crowd_member(name, fixtures):
    """One process of a crowded case: ready, waits for the go byte on standard input, then times
    the windows; prints their figures and the time of every run."""
    case = CASES[name]
    pipeline, value = load(case, fixtures)
    for _ in range(10):
        pipeline.run(value)
    print("ready", flush=True)
    if not sys.stdin.buffer.read(1):
        raise SystemExit("no go byte: the bench stopped")
    windows, times = [], []
    origin = time.perf_counter() + case.warmup
    while time.perf_counter() < origin:
        pipeline.run(value)
    for index in range(case.windows):
        deadline = origin + (index + 1) * case.window
        cpu_start = process_seconds()
        start = now = time.perf_counter()
        runs = 0
        while now < deadline:
            pipeline.run(value)
            after = time.perf_counter()
            times.append(after - now)
            now = after
            runs += 1
        windows.append({"runs": runs, "wall": now - start, "cpu": process_seconds() - cpu_start})
    print(json.dumps({"windows": windows, "times": times}), flush=True)


def busy_loop(bound):
    """Spins until its standard input becomes readable (the bench closed it, or died) or `bound`
    seconds have passed."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if select.select([sys.stdin], [], [], 0)[0]:
            return
        for _ in range(100_000):
            pass


def busy_session(count, bound):
    """Leads a session of `count` busy loops, its own children: says it is ready once they all
    run, then waits until its standard input becomes readable or `bound` seconds have passed, and
    stops them. Should it die first, they stop too: it alone holds their standard input."""
    loops = []
    try:
        for _ in range(count):
            loops.append(subprocess.Popen(busy_command(bound), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        print("ready", flush=True)
        select.select([sys.stdin], [], [], bound)
    finally:
        stop_processes(loops)


# In the bench and in a busy session's leader


def busy_command(bound, *extra):
    return [sys.executable, os.path.abspath(__file__), "--busy", str(bound), *extra]


def stop_processes(processes, groups=False):
    """Closes the processes' standard input, which stops them, and waits for them; kills those
    that do not stop in time (with their process groups where `groups`: each leads one)."""
    for process in processes:
        with contextlib.suppress(OSError):
            process.stdin.close()
    for process in processes:
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            # Not yet waited for, so its process group's number is not anyone else's.
            if groups:
                with contextlib.suppress(OSError):
                    os.killpg(process.pid, signal.SIGKILL)
            process.kill()
            process.wait()


# In the bench


class CaseSkipped(Exception):
    """A case that cannot run here, and why."""


AUTOGROUP = pathlib.Path("/proc/sys/kernel/sched_autogroup_enabled")
# Holds the autogroup setting to set back while a bench run has changed it, so that the next run
# sets it back should this one die first; its lock is held by the run that changes the setting.
AUTOGROUP_MARKER = pathlib.Path("/run/kestrix-small-runs-autogroup")
AUTOGROUP_LOCK_BOUND = 60.0
HANDLED_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def autogroups_setting():
    """The autogroup setting, True or False, or None where the system has none."""
    try:
        return AUTOGROUP.read_text().strip() != "0"
    except OSError:
        return None


@contextlib.contextmanager
def signals_held():
    """Holds Ctrl-C and termination until the block ends, so that it is never cut short."""
    held = {signal.SIGINT, *HANDLED_SIGNALS}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def open_autogroup_marker(wait):
    """The marker's descriptor, locked, or None if another run holds it beyond `wait` seconds."""
    marker = os.open(AUTOGROUP_MARKER, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(marker, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return marker
        except BlockingIOError:
            if time.monotonic() >= deadline:
                os.close(marker)
                return None
            time.sleep(0.1)


def set_back_autogroups(marker):
    """Writes back the setting that the locked marker holds, if any, then empties the marker."""
    old = os.pread(marker, 16, 0).strip()
    if old in (b"0", b"1"):
        AUTOGROUP.write_bytes(old)
    os.ftruncate(marker, 0)


def recover_autogroups():
    """Sets back the autogroup setting that an earlier bench run changed and died before setting
    back; leaves it to a run that is still running. Only root may have changed it."""
    if os.geteuid() != 0 or not AUTOGROUP_MARKER.exists():
        return
    try:
        marker = open_autogroup_marker(wait=0)
        if marker is not None:
            try:
                set_back_autogroups(marker)
            finally:
                os.close(marker)
    except OSError as failure:
        print(f"could not set back the autogroup setting from {AUTOGROUP_MARKER}: {failure}", file=sys.stderr)


@contextlib.contextmanager
def autogroups_off():
    """Turns the system's autogroups off for the block and sets the old value back whatever
    happens: on leaving the block, at exit, or at the next bench run's start (from the marker)."""
    if os.geteuid() != 0:
        raise CaseSkipped("turning autogroups off needs root")
    if not AUTOGROUP.exists():
        raise CaseSkipped(f"this system has no {AUTOGROUP}")
    if not os.access(AUTOGROUP, os.W_OK):
        raise CaseSkipped(f"{AUTOGROUP} is not writable here")
    try:
        marker = open_autogroup_marker(wait=AUTOGROUP_LOCK_BOUND)
    except OSError as failure:
        raise CaseSkipped(f"cannot open {AUTOGROUP_MARKER}: {failure}") from None
    if marker is None:
        raise CaseSkipped(f"another bench run kept autogroups off for over {AUTOGROUP_LOCK_BOUND:g} s")

    def set_back():
        # Also at exit, should a signal cut the block's end short: once, while the marker is open.
        nonlocal marker
        with signals_held():
            if marker is not None:
                set_back_autogroups(marker)
                os.close(marker)
                marker = None

    atexit.register(set_back)
    try:
        with signals_held():
            set_back_autogroups(marker)  # from a run that died before it could
            old = AUTOGROUP.read_bytes().strip()
            os.pwrite(marker, old, 0)
            os.fsync(marker)
            AUTOGROUP.write_bytes(b"0")
        yield
    finally:
        set_back()
        atexit.unregister(set_back)


def stop_on_signal(number, frame):
    # As Ctrl-C does, so that busy loops stop and the autogroup setting is set back.
    raise SystemExit(128 + number)


def child_env(root, build, threads):
    env = dict(os.environ)
    env.pop("KESTRIX_NUM_THREADS", None)
    if threads is not None:
        env["KESTRIX_NUM_THREADS"] = threads
    env.update(
        HOME=str(root),
        KESTRIX_ACTIONS_PATH=str(root / "actions"),
        KESTRIX_PLUGINS_PATH=str(root / "plugins"),
        PYTHONPATH=str(pathlib.Path(build) / "python"),
        PYTHONNOUSERSITE="1",
        PYTHONDONTWRITEBYTECODE="1",
    )
    return env


def child_command(name, fixtures, *extra):
    return [sys.executable, os.path.abspath(__file__), "--child", name, "--fixtures", str(fixtures), *extra]


class CaseFailed(Exception):
    """A case that failed: a short message, and the end of the failing process's standard error."""

    def __init__(self, message, detail=""):
        super().__init__(message)
        self.detail = detail


def last_line(text):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no message"


def run_plain(name, build, fixtures):
    """Runs a plain case in a fresh process with its own temporary folders; returns its figures."""
    case = CASES[name]
    extra = []
    if case.cpus is not None:
        cpus = pinned_processors(case.cpus)
        if cpus is None:
            return {"name": name, "skipped": f"needs {case.cpus} processors; this process may use "
                                             f"{len(os.sched_getaffinity(0))}"}
        extra = ["--cpus", ",".join(map(str, cpus))]
    with tempfile.TemporaryDirectory(prefix="kestrix-small-runs-") as scratch:
        root = pathlib.Path(scratch)
        done = subprocess.run(child_command(name, fixtures, *extra), env=child_env(root, build, case.threads),
                              cwd=root, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise CaseFailed(f"exit code {done.returncode}: {last_line(done.stderr)}", done.stderr.strip()[-2000:])
        return json.loads(done.stdout) | {"load_1min": os.getloadavg()[0]}


def read_line(child, deadline, what):
    """A line of a child's output, waited for until `deadline`."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise CaseFailed(f"a process was not {what} in time")
        if select.select([child.stdout], [], [], left)[0]:
            line = child.stdout.readline()
            if not line:
                child.wait()
                raise CaseFailed(f"a process ended with exit code {child.returncode} before it was {what}")
            return line


def percentile(sorted_values, fraction):
    return sorted_values[max(0, math.ceil(fraction * len(sorted_values)) - 1)]


def start_busy(case, stack):
    """Starts the case's busy loops where it places them, and returns their processes (a busy
    session's leader for all of them in one session); `stack` stops them."""
    busy = []
    if case.busy_loops == 0:
        return busy
    if case.busy_sessions == "one":
        stack.callback(stop_processes, busy, groups=True)
        busy.append(subprocess.Popen(busy_command(BUSY_BOUND, "--busy-session", str(case.busy_loops)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True))
        read_line(busy[0], time.monotonic() + START_BOUND, "ready")
        return busy
    own = case.busy_sessions == "own"
    stack.callback(stop_processes, busy, groups=own)
    for _ in range(case.busy_loops):
        busy.append(subprocess.Popen(busy_command(BUSY_BOUND), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=own))
    return busy


def run_crowd(name, build, fixtures):
    """Runs a crowded case: its busy loops, then its processes, started together; returns the
    figures of all its processes together, and of the slowest and fastest process."""
    case = CASES[name]
    with contextlib.ExitStack() as stack:
        if case.autogroups_off:
            # Before anything starts: a process takes its place when it starts or leaves its session.
            stack.enter_context(autogroups_off())
        busy = start_busy(case, stack)
        roots = [pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="kestrix-small-runs-")))
                 for _ in range(case.processes)]
        errors = [root / "stderr" for root in roots]
        children = []

        def stop_children():
            for child in children:
                if child.poll() is None:
                    child.kill()
                child.wait()

        # Registered after the folders, so run before they are removed.
        stack.callback(stop_children)
        for root, error in zip(roots, errors):
            with open(error, "wb") as stderr:
                children.append(subprocess.Popen(child_command(name, fixtures), env=child_env(root, build, case.threads),
                                                 cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                 stderr=stderr))
        try:
            deadline = time.monotonic() + START_BOUND
            for child in children:
                read_line(child, deadline, "ready")
            for child in children:
                child.stdin.write(b"g")
                child.stdin.flush()
            deadline = time.monotonic() + case.warmup + case.windows * case.window + END_BOUND
            members = [json.loads(read_line(child, deadline, "done")) for child in children]
            for child in children:
                child.wait(timeout=max(1.0, deadline - time.monotonic()))
            if any(loop.poll() is not None for loop in busy):
                raise CaseFailed("a busy loop ended before the case did")
        except (CaseFailed, OSError, ValueError, subprocess.TimeoutExpired) as failure:
            stop_children()
            messages = [path.read_text(errors="replace").strip() for path in errors]
            detail = next((message for message in messages if message), "")
            raise CaseFailed(f"{failure}: {last_line(detail)}" if detail else str(failure), detail[-2000:]) from None
        # While the case's busy loops still run, and the setting is still the case's.
        load = os.getloadavg()[0]
        autogroups = autogroups_setting()

    per_run, cpu_per_run, rates = [], [], []
    for parts in zip(*(member["windows"] for member in members)):
        runs = sum(part["runs"] for part in parts)
        rate = sum(part["runs"] / part["wall"] for part in parts if part["wall"] > 0)
        rates.append(rate)
        per_run.append(1 / rate if rate > 0 else math.inf)
        cpu_per_run.append(sum(part["cpu"] for part in parts) / runs if runs else math.inf)
    times = sorted(t for member in members for t in member["times"])
    result = {
        "name": name,
        "processes": case.processes,
        "busy_loops": case.busy_loops,
        "windows": case.windows,
        "window": case.window,
        "runs": len(times),
        "real_best": min(per_run),
        "real_median": statistics.median(per_run),
        "cpu_best": min(cpu_per_run),
        "cpu_median": statistics.median(cpu_per_run),
        "runs_per_second": statistics.median(rates),
        "p99_run_seconds": percentile(times, 0.99),
        "load_1min": load,
    }
    if case.busy_loops:
        result["busy_sessions"] = case.busy_sessions
    if autogroups is not None:
        result["autogroups"] = autogroups
    if case.processes > 1:
        # Each process's runs per second over all its windows: a pool that takes more than its
        # share starves the others.
        each = [sum(w["runs"] for w in member["windows"]) / sum(w["wall"] for w in member["windows"])
                for member in members]
        result |= {"process_runs_per_second_slowest": min(each), "process_runs_per_second_fastest": max(each),
                   "process_runs_per_second_total": sum(each), "slowest_over_fastest": min(each) / max(each)}
    return result


def run_case(name, build, fixtures):
    try:
        if isinstance(CASES[name], Crowd):
            return run_crowd(name, build, fixtures)
        return run_plain(name, build, fixtures)
    except CaseSkipped as reason:
        return {"name": name, "skipped": str(reason)}
    except CaseFailed as failure:
        return {"name": name, "error": str(failure), "detail": failure.detail}
    except (OSError, ValueError) as failure:  # a child that could not start, or printed no figures
        return {"name": name, "error": f"{type(failure).__name__}: {failure}", "detail": ""}


def seconds_text(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


NAME_WIDTH = max(map(len, CASES))


def human_line(result):
    name = f"{result['name']:<{NAME_WIDTH}}"
    if "error" in result:
        return f"{name} FAILED: {result['error']}\n{result['detail']}"
    if "skipped" in result:
        return f"{name} skipped: {result['skipped']}"
    load = f"   load {result['load_1min']:.1f}"
    if "processes" in result:
        rates = f"{1 / result['real_best']:8.0f} runs/s best {1 / result['real_median']:8.0f} median"
        line = (f"{name} {result['runs']:>6} runs in {result['processes']} process(es)   {rates}   "
                f"cpu per 1000 runs best {result['cpu_best'] * 1000:6.3f} s  median {result['cpu_median'] * 1000:6.3f} s"
                f"   p99 run {seconds_text(result['p99_run_seconds'])}")
        if "slowest_over_fastest" in result:
            line += (f"   per process {result['process_runs_per_second_slowest']:.0f} to "
                     f"{result['process_runs_per_second_fastest']:.0f} runs/s (slowest/fastest "
                     f"{result['slowest_over_fastest']:.2f}, total {result['process_runs_per_second_total']:.0f})")
        if result.get("autogroups") is False:
            line += "   autogroups off"
        return line + load
    line = (f"{name} {result['runs']:>5} runs x {result['batches']:>2}   "
            f"time/run best {seconds_text(result['real_best'])}  median {seconds_text(result['real_median'])}   "
            f"cpu/run best {seconds_text(result['cpu_best'])}  median {seconds_text(result['cpu_median'])}")
    if "cpu_per_wall_second" in result:
        line += f"   cpu per wall second {result['cpu_per_wall_second']:.3f}"
    return line + load


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("--build", default="build", help="the build folder whose _kestrix runs (default: build)")
    parser.add_argument("--fixtures", help="the folder of the fixture actions (default: <build>/tests/fixtures)")
    parser.add_argument("--filter", default="", help="run only the cases whose name this regular expression finds")
    parser.add_argument("--json", action="store_true", help="print one JSON object per case")
    parser.add_argument("--long", action="store_true",
                        help="also run the long cases: the compute-bound loops of 2 ms and of 150 ms a run")
    parser.add_argument("--list", action="store_true", help="print the cases' names and stop")
    parser.add_argument("--child", choices=sorted(CASES), help=argparse.SUPPRESS)
    parser.add_argument("--cpus", help=argparse.SUPPRESS)
    parser.add_argument("--busy", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--busy-session", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.busy is not None:
        if args.busy_session is not None:
            busy_session(args.busy_session, args.busy)
        else:
            busy_loop(args.busy)
        return
    if args.child:
        if args.cpus:
            # Before _kestrix is imported, as `taskset -c` would pin the process.
            os.sched_setaffinity(0, {int(cpu) for cpu in args.cpus.split(",")})
        if isinstance(CASES[args.child], Crowd):
            crowd_member(args.child, args.fixtures)
        else:
            print(json.dumps(measure(args.child, args.fixtures)))
        return
    names = [name for name, case in CASES.items()
             if re.search(args.filter, name) and (args.long or not getattr(case, "long", False))]
    if args.list:
        print("\n".join(names))
        return
    build = pathlib.Path(args.build).resolve()
    fixtures = pathlib.Path(args.fixtures).resolve() if args.fixtures else build / "tests" / "fixtures"
    if not args.json:
        print(f"_kestrix of {build}, fixture actions of {fixtures}, {os.cpu_count()} logical processors, "
              f"{len(os.sched_getaffinity(0))} usable")
    for number in HANDLED_SIGNALS:
        signal.signal(number, stop_on_signal)
    recover_autogroups()
    failed = 0
    for name in names:
        result = run_case(name, build, fixtures)
        failed += "error" in result
        print(json.dumps(result) if args.json else human_line(result), flush=True)
    if failed:
        print(f"{failed} case(s) failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
