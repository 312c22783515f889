#!/usr/bin/python3
"""Time and processor time per run of small pipelines that use the worker pool, alone and crowded.

Run after a build, from the repository root:

    /usr/bin/python3 bench/small_runs_bench.py [--build build] [--json] [--filter REGEX] [--long] [--timeline]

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
  then waits for a go byte), run it untimed for six seconds (the steady state, which the pool's
  helper rule reaches about four seconds after its process starts beside busy programs: its first
  trial alone comes after two seconds and lasts two), and each times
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
- sleep_40ms_nested_each_8_x_16_rows: an `each` over 8 rows of an `each` over their 16 rows whose
  bodies sleep 40 ms (about 0.65 s a run on 8 threads, 5 s on one), 12 runs; sleep_40ms_each_16_rows:
  a flat `each` over 16 rows that sleep 40 ms, 100 runs; each run timed alone, and reported also as
  the worst run (a pool that leaves sleeping rows to the caller alone makes some runs many times
  slower), with references of one thread of 2 and 10 runs; with --long also
  sleep_400ms_nested_each_8_x_16_rows, the same nested loop of rows that sleep 400 ms (7 s a run on
  8 threads, 51 s on one), 12 runs, and its reference of one run.
- sleep_1ms_each_8_rows_beside_8_busy_own_sessions and _caller_session: an `each` over 8 rows
  whose bodies sleep 1 ms, beside 8 busy loops each in a session of its own, or in this script's.
- burn_each_64_rows_beside_8_busy_{one_session,caller_session,own_sessions,autogroups_off}: a
  compute-bound `each` over 64 rows of `burn`, about 10 ms a run on one thread, beside 8 busy loops
  placed as above, over 3 windows of 1 s.
- burn_each_64_rows_2_processes, _4_processes and _8_processes: that many processes at once, each
  looping the same `each`, on an otherwise quiet machine. Cases of more than one process also report each
  process's runs per second over all its windows: the slowest, the fastest, the slowest over the
  fastest and their total.
- With --long, the same burn cases of about 2 ms (burn_2ms_*) and 150 ms (burn_150ms_*, over 3
  windows of 3 s) a run, which the default run leaves out.
- burn_each_64_rows_quota_2_cgroup_v1 and _quota_4_beside_8_busy_own_sessions_cgroup_v1, and the
  same with _v2: the 10 ms burn `each` in one process that joins a cgroup between fork and exec
  (so before _kestrix is imported), limited to 2 processors' worth of time (v1: cpu.cfs_quota_us
  200000 over a cpu.cfs_period_us of 100000; v2: cpu.max "200000 100000") on an otherwise quiet
  machine, or to 4 beside 8 busy loops outside it, each in a session of its own; with references
  of one thread and of KESTRIX_NUM_THREADS set to the quota (_2_threads, _4_threads) in the same
  cgroup. Run only as root, and for v2 only where the cgroup2 hierarchy has the cpu controller
  enabled at its root; skipped, and said so, otherwise. The cgroup, kestrix-small-runs-quota-<pid>
  at the hierarchy's root, is removed, its processes moved to this script's cgroup first, when the
  case ends, fails, or is stopped by Ctrl-C, SIGTERM or SIGHUP; a run removes those that runs that
  died left behind.
- burn_each_64_rows_shares_64_beside_8_busy_cgroup_v1 and _v2: the 10 ms burn `each` in one process
  that joins, as above, a cgroup of a low share of the processors (v1: cpu.shares 64; v2: the
  cpu.weight of the same proportion of its default, 6), beside 8 busy loops, each in a session of
  its own, in another cgroup of the default share (v1: 1024; v2: 100), over 3 windows of 1 s. Root
  only, v2 only where it has the cpu controller, and both cgroups (kestrix-small-runs-shares-64-<pid>
  and -shares-1024-<pid>) removed as the quota's is.
- first_seconds_burn_each_64_rows_beside_8_busy_own_sessions and _beside_16_..., and
  first_seconds_each_256_rows_beside_8_... and _16_...: 3 fresh processes of 4 s one after the
  other, each looping the 10 ms burn `each` or the crowded cases' `each` over 256 rows beside 8 or
  16 busy loops, each in a session of its own, that spin all along from 1 s before the first: the
  short processes below, counted the same way from each process's first run (which loads the
  actions; Python's start-up and the import left out). Reported: their runs per second over their
  first 1, 2 and 4 s, each the median, lowest and highest over the processes.
With --timeline, also these, which take minutes:
- timeline_busy_1s_gone_1s, timeline_busy_5s_gone_5s and timeline_busy_5s_then_gone: one process
  (in this script's session) loops the 10 ms burn `each` while 8 busy loops, each in a session of
  its own, come and go: they spin 1 s and sleep 1 s in turn for 60 s, 5 s and 5 s for 60 s, or
  spin 5 s and sleep for the 10 s after. The process runs 1 s untimed, then a lead-in of 2 s whose
  rate is its idle rate, then the pattern. The busy loops start before it, asleep, and each
  follows the pattern itself on the clock of every process (time.monotonic), so that the edges
  are where the pattern puts them however late this script gets a processor. Reported: the runs
  that ended within the pattern; the runs per second over the busy and over the idle stretches,
  whole and steady (without the first 0.5 s after each edge), of the worst stretch of each, of the
  lead-in and of the last 2 s, each run counted in proportion to its part inside a stretch or
  window; for each idle stretch, the seconds from the busy loops' end to the end of the first
  window of 0.2 s from it whose rate reaches 0.9x the lead-in's (None where none does), with their
  median and worst; the processor time per run. Its JSON also holds every stretch, the edges, and
  the series: the rate in each window of 0.2 s from the lead-in on, as [seconds from the pattern's
  start, runs per second].
- timeline_busy_1s_gone_1s_at_load and timeline_busy_5s_then_gone_at_load: the same beside 8 more
  busy loops all along, all in one other session, started before the process.
- short_300ms_processes_beside_8_busy_own_sessions, short_1s_... and short_3s_...: 15, 9 and 7
  processes one after the other, each looping the 10 ms burn `each` for that long beside 8 busy
  loops, each in a session of its own, that spin all along from 1 s before the first process. A
  process loads its pipeline and says it is ready; its life starts with its first run, at the go
  byte (Python's start-up and the import left out, the same for every build; that run loads the
  actions and starts the pool). Its runs per second are its runs over the time from its first
  run's start to its last run's end. Reported: their median, lowest and highest over the
  processes, the median runs, and the median processor time per run.
- short_3s_processes_beside_8_busy_1s_gone_1s: 8 processes of 3 s while the busy loops spin 1 s
  and sleep 1 s in turn; the n-th process gets its go n/8 of the way into their period of 2 s, so
  that every build meets the same phases.
Every case beside busy loops and every burn case has a reference of its own, named *_1_thread: the
same with KESTRIX_NUM_THREADS=1, which a pool should not fall behind. Every case reports the machine's
1-minute load average read at its end (a crowded case's while its busy loops still run), and a
crowded case, a timeline and short processes the autogroup setting they ran with.

With --json it prints one JSON object per case: its figures, or "error" or "skipped" with the reason.
A case that fails does not stop the others; the script then exits with status 1.
"""

import argparse
import atexit
import bisect
import contextlib
import dataclasses
import fcntl
import itertools
import json
import math
import os
import pathlib
import re
import resource
import select
import shutil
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
BURN_ROUNDS = {"1ms": 400, "2ms": 800, "10ms": 4000, "150ms": 60000}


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
    long: bool = False  # run only with --long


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
    # Seconds each process runs before its windows: the figures are of the steady state, which the
    # pool's helper rule reaches about five seconds after a process starts beside busy programs.
    warmup: float = 6.0
    # Processors' worth of time the measured processes may use, through a cgroup of the given
    # version ("v1" or "v2") that they join before they start (root only); None for no quota.
    quota: int | None = None
    cgroup: str = "v1"
    # cgroup v1's cpu.shares of a cgroup of the given version that the measured processes join
    # before they start, beside their busy loops in another cgroup of BUSY_SHARES (root only); in
    # v2 the cpu.weight of the same proportion (see shares_weight). None for no such cgroups.
    shares: int | None = None


# The 10 ms compute-bound `each` of the timelines and short processes, over 64 rows of 4.
BURN_10MS = each_rows(f"burn({BURN_ROUNDS['10ms']})")
BURN_SHAPE = (64, 4)


@dataclasses.dataclass(frozen=True)
class Timeline:
    """One process looping the 10 ms burn `each` while busy loops, each in a session of its own,
    come and go: busy for `busy` seconds, gone for `gone`, in turn for `length` seconds."""

    busy: float
    gone: float
    length: float
    threads: str | None = None
    background: int = 0  # busy loops that run all along, all in one other session
    text: str = BURN_10MS
    shape: tuple = BURN_SHAPE
    timeline: bool = True  # run only with --timeline


@dataclasses.dataclass(frozen=True)
class Short:
    """`processes` processes one after the other, each looping a pipeline (the 10 ms burn `each`)
    for `life` seconds, beside busy loops each in a session of its own: busy all along, or busy and
    gone in turn (`cycle`: seconds busy, seconds gone)."""

    life: float
    processes: int
    threads: str | None = None
    cycle: tuple | None = None
    busy_loops: int = 8
    text: str = BURN_10MS
    shape: tuple = BURN_SHAPE
    timeline: bool = True  # run only with --timeline
    # Seconds from each process's first run over which its runs per second are also reported.
    marks: tuple = ()


# The placements of the busy loops that compute-bound loops are measured beside:
# name: (busy_sessions, autogroups_off).
PLACEMENTS = {
    "one_session": ("one", False),
    "caller_session": ("caller", False),
    "own_sessions": ("own", False),
    "autogroups_off": ("own", True),
}


def with_reference(name, crowd, threads="1"):
    """A case of several processes, and its reference with KESTRIX_NUM_THREADS=1 (or `threads`)
    as a case of its own."""
    reference = f"{name}_1_thread" if threads == "1" else f"{name}_{threads}_threads"
    return {name: crowd, reference: dataclasses.replace(crowd, threads=threads)}


def burn_cases(size, long, windows, window, processes=(2, 4)):
    """An `each` over 64 rows of `burn` of a size (a key of BURN_ROUNDS) beside 8 busy loops in
    every placement, then in each of `processes` processes at once on an otherwise quiet machine."""
    label = "burn" if size == "10ms" else f"burn_{size}"
    common = dict(text=each_rows(f"burn({BURN_ROUNDS[size]})"), shape=(64, 4), windows=windows, window=window,
                  long=long)
    cases = {}
    for placement, (sessions, off) in PLACEMENTS.items():
        crowd = Crowd(processes=1, busy_loops=8, busy_sessions=sessions, autogroups_off=off, **common)
        cases |= with_reference(f"{label}_each_64_rows_beside_8_busy_{placement}", crowd)
    for count in processes:
        cases |= with_reference(f"{label}_each_64_rows_{count}_processes", Crowd(processes=count, **common))
    return cases


# The timelines' patterns: seconds busy, seconds gone, and the pattern's length.
PATTERNS = {
    "busy_1s_gone_1s": (1.0, 1.0, 60.0),
    "busy_5s_gone_5s": (5.0, 5.0, 60.0),
    # Followed for 10 s after the busy loops leave.
    "busy_5s_then_gone": (5.0, 10.0, 15.0),
}
# The patterns also run beside 8 more busy loops in one other session, all along.
AT_LOAD = ("busy_1s_gone_1s", "busy_5s_then_gone")
# Short processes beside busy loops: life in seconds, and how many run one after the other.
SHORT_LIVES = {"300ms": (0.3, 15), "1s": (1.0, 9), "3s": (3.0, 7)}


def timeline_cases():
    """The timelines, the short processes, and their references with one thread."""
    cases = {}
    for label, pattern in PATTERNS.items():
        cases |= with_reference(f"timeline_{label}", Timeline(*pattern))
    for label in AT_LOAD:
        cases |= with_reference(f"timeline_{label}_at_load", Timeline(*PATTERNS[label], background=8))
    for label, (life, processes) in SHORT_LIVES.items():
        cases |= with_reference(f"short_{label}_processes_beside_8_busy_own_sessions", Short(life, processes))
    cases |= with_reference("short_3s_processes_beside_8_busy_1s_gone_1s", Short(3.0, 8, cycle=(1.0, 1.0)))
    return cases


# A fresh process's first seconds beside busy loops: the seconds over which its runs per second
# count (the last is its life), and how many processes run one after the other.
FIRST_MARKS = (1.0, 2.0, 4.0)
FIRST_PROCESSES = 3


def first_seconds_cases():
    """Fresh processes' first seconds, looping the 10 ms burn `each` or the crowded cases' small
    `each` over 256 rows, beside 8 and 16 busy loops, each in a session of its own: where a pool
    judges whether to take helpers in its first seconds, a process that lives only that long gets
    what the judgement gives."""
    cases = {}
    for label, text, shape in (("burn_each_64_rows", BURN_10MS, BURN_SHAPE), ("each_256_rows", CROWD, (256, 4))):
        for loops in (8, 16):
            cases |= with_reference(f"first_seconds_{label}_beside_{loops}_busy_own_sessions",
                                    Short(FIRST_MARKS[-1], FIRST_PROCESSES, busy_loops=loops, text=text, shape=shape,
                                          timeline=False, marks=FIRST_MARKS))
    return cases


def quota_cases():
    """The 10 ms burn `each` in a cgroup of each version limited to 2 processors on an otherwise
    quiet machine, and to 4 beside 8 busy loops outside it, each in a session of its own; with
    references of one thread and of as many threads as the quota's processors."""
    common = dict(text=BURN_10MS, shape=BURN_SHAPE, processes=1, windows=3, window=1.0)
    cases = {}
    for version in ("v1", "v2"):
        for name, crowd in ((f"burn_each_64_rows_quota_2_cgroup_{version}", Crowd(quota=2, cgroup=version, **common)),
                            (f"burn_each_64_rows_quota_4_beside_8_busy_own_sessions_cgroup_{version}",
                             Crowd(quota=4, cgroup=version, busy_loops=8, busy_sessions="own", **common))):
            cases |= with_reference(name, crowd) | with_reference(name, crowd, threads=str(crowd.quota))
    return cases


def shares_cases():
    """The 10 ms burn `each` in a cgroup of each version with a low share of the processors (v1
    cpu.shares 64), beside 8 busy loops, each in a session of its own, in another cgroup of the
    default share (1024): as a batch job's worker beside a service that may take every processor."""
    cases = {}
    for version in ("v1", "v2"):
        cases |= with_reference(f"burn_each_64_rows_shares_64_beside_8_busy_cgroup_{version}",
                                Crowd(BURN_10MS, BURN_SHAPE, 1, busy_loops=8, busy_sessions="own", windows=3,
                                      window=1.0, shares=64, cgroup=version))
    return cases


def sleeping_rows_cases():
    """Rows that sleep, nested and flat, each run timed alone: long enough for the pool's
    judgements to fall inside them. A run on one thread is as long as its rows' sleeps added up,
    so the references take fewer runs. With --long also rows of 400 ms nested, 7 s a run."""
    cases = {}
    for name, body, shape, runs, reference_runs, long in (
            ("sleep_40ms_nested_each_8_x_16_rows", "each($cell) { sleep(40) }", (8, 16, 4), 12, 2, False),
            ("sleep_40ms_each_16_rows", "sleep(40)", (16, 4), 100, 10, False),
            ("sleep_400ms_nested_each_8_x_16_rows", "each($cell) { sleep(400) }", (8, 16, 4), 12, 1, True)):
        case = Case(each_rows(body), shape, 1, runs, per_wall=True, long=long)
        cases[name] = case
        cases[f"{name}_1_thread"] = dataclasses.replace(case, batches=reference_runs, threads="1")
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
    # Rows that sleep longer, nested and flat, in runs of their own from the process's first
    # seconds on: a pool that judges by the processor time its loops take may leave them to the
    # caller alone, which shows as some runs many times slower than the others.
    **sleeping_rows_cases(),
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
    # Compute-bound loops of 10 ms a run on one thread; with --long also of 2 ms and of 150 ms. As
    # many 10 ms loops as processors: pools that each take helpers crowd one another out.
    **burn_cases("10ms", long=False, windows=3, window=1.0, processes=(2, 4, 8)),
    **burn_cases("2ms", long=True, windows=3, window=0.75),
    **burn_cases("150ms", long=True, windows=3, window=3.0),
    # Under a CPU quota, and in a cgroup of a low share beside busy loops in one of more (root only).
    **quota_cases(),
    **shares_cases(),
    # A fresh process's first seconds beside busy loops.
    **first_seconds_cases(),
    # With --timeline: busy loops that come and go, and short processes.
    **timeline_cases(),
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


def fixture_module(fixtures, action):
    return pathlib.Path(fixtures) / f"libkestrix_run_fixture_{action}.so"


def load(case, fixtures, warm=True):
    """The case's pipeline and input, with the fixture actions installed; where `warm`, after a
    first run that loads the actions and starts the pool's workers."""
    import _kestrix
    import _kestrix_test_hooks

    actions = os.environ["KESTRIX_ACTIONS_PATH"]
    for action in FIXTURES:
        _kestrix_test_hooks.install_action(actions, "fx", "1.0.0", action, str(fixture_module(fixtures, action)))
    pipeline = _kestrix.from_str(case.text)
    value = inputs(case.shape)
    if warm:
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
    if case.runs == 1:
        # Batches of one run: each run's time, where a run far slower than the others shows.
        result |= {"worst_run_seconds": max(wall), "run_seconds": wall}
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


def loop_member(name, fixtures):
    """The measured process of a timeline, or one short process: ready, waits for the go byte on
    standard input, then loops the pipeline until a byte (or the end of its standard input) comes,
    or, for a short process, until its life is over. Prints the time of the go and the end of every
    run after it, on the clock of every process (time.monotonic), and its processor time meanwhile.
    A short process's first run is the first of its life: it loads the actions and starts the
    pool's workers, as a process that runs briefly does."""
    case = CASES[name]
    short = isinstance(case, Short)
    pipeline, value = load(case, fixtures, warm=not short)
    if not short:
        for _ in range(10):
            pipeline.run(value)
    print("ready", flush=True)
    stdin = sys.stdin.fileno()
    if not os.read(stdin, 1):
        raise SystemExit("no go byte: the bench stopped")
    life = case.life if short else math.inf
    cpu_start = process_seconds()
    start = now = time.monotonic()
    ends = []
    while now - start < life and not select.select([stdin], [], [], 0)[0]:
        pipeline.run(value)
        now = time.monotonic()
        ends.append(round(now - start, 6))
    print(json.dumps({"start": start, "ends": ends, "cpu": process_seconds() - cpu_start}), flush=True)


def busy_toggled(bound):
    """Says it is ready, reads a Pattern from standard input, and spins while it says so, on its
    own clock, so that every loop changes at the pattern's moments however late the bench gets a
    processor. Stops when its standard input ends (the bench closed it, or died) or `bound` seconds
    have passed."""
    end = time.monotonic() + bound
    stdin = sys.stdin.fileno()
    print("ready", flush=True)
    if not select.select([stdin], [], [], bound)[0]:
        return
    said = sys.stdin.readline()
    if not said:
        return
    pattern = Pattern(**json.loads(said))
    while (now := time.monotonic()) < end:
        spinning, change = pattern.due(now)
        if select.select([stdin], [], [], 0 if spinning else min(change, end) - now)[0]:
            return
        if spinning:
            for _ in range(20_000):  # about half a millisecond
                pass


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


# A cgroup that limits a case's processes to a CPU quota, or gives them a share of the processors,
# is made beside the hierarchy's root, named by what it sets and the bench's process number, so that
# the next run finds one left by a run that died.
CGROUP_NAME = re.compile(r"kestrix-small-runs-(?:quota|shares-\d+)-(\d+)")
QUOTA_PERIOD = 100000  # microseconds
# cgroup v1's cpu.shares of the cgroup of the busy loops beside a process of low shares, the
# default; v2's cpu.weight of a cgroup is the same proportion of its default, 100.
BUSY_SHARES = 1024
CGROUP_REMOVE_BOUND = 10.0


def cgroup_mounts():
    """Where the cgroup v1 hierarchy with the cpu controller and the cgroup2 hierarchy are mounted:
    {"v1": path, "v2": path}, each where there is one."""
    mounts = {}
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields, _, rest = line.partition(" - ")
            kind, _, options = (rest.split() + ["", "", ""])[:3]
            point = pathlib.Path(fields.split()[4])
            if kind == "cgroup" and "cpu" in options.split(","):
                mounts.setdefault("v1", point)
            elif kind == "cgroup2":
                mounts.setdefault("v2", point)
    return mounts


def own_cgroup(version, mount):
    """The folder of this process's cgroup in a hierarchy, or the hierarchy's root if not found."""
    with open("/proc/self/cgroup") as lines:
        for line in lines:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if (controllers == "") if version == "v2" else ("cpu" in controllers.split(",")):
                folder = mount / path.lstrip("/")
                if (folder / "cgroup.procs").exists():
                    return folder
    return mount


def cpu_cgroup_parent(version, what):
    """The folder under which a cgroup of this version that sets the processors' use can be made;
    CaseSkipped if there is none (`what` names the cgroup in the reason)."""
    if os.geteuid() != 0:
        raise CaseSkipped(f"{what} needs root")
    mounts = cgroup_mounts()
    if version == "v1":
        if "v1" not in mounts:
            raise CaseSkipped("no cgroup v1 hierarchy has the cpu controller here")
        return mounts["v1"]
    if "v2" not in mounts:
        raise CaseSkipped("no cgroup2 hierarchy is mounted here")
    root = mounts["v2"]
    if "cpu" not in (root / "cgroup.controllers").read_text().split():
        bound = " (it is bound to the cgroup v1 hierarchy at {})".format(mounts["v1"]) if "v1" in mounts else ""
        raise CaseSkipped(f"the cgroup2 hierarchy at {root} has no cpu controller{bound}")
    if "cpu" not in (root / "cgroup.subtree_control").read_text().split():
        raise CaseSkipped(f"the cpu controller is not enabled in {root}/cgroup.subtree_control")
    return root


def remove_cgroup(folder, version):
    """Moves the cgroup's processes to this process's cgroup, then removes it; waits a while for
    processes that are still ending."""
    # The hierarchy's root takes any process, where this process's cgroup (in v2) might not.
    targets = [own_cgroup(version, folder.parent) / "cgroup.procs", folder.parent / "cgroup.procs"]
    deadline = time.monotonic() + CGROUP_REMOVE_BOUND
    while True:
        try:
            for pid in (folder / "cgroup.procs").read_text().split():
                for target in targets:
                    with contextlib.suppress(OSError):  # also where it ended meanwhile
                        target.write_text(pid)
                        break
            folder.rmdir()
            return
        except FileNotFoundError:
            return
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def cpu_quota(version, processors):
    """A cgroup of `version` ("v1" or "v2") whose processes may use `processors` processors' worth
    of time, for the block (see cpu_cgroup)."""
    if version == "v1":
        settings = {"cpu.cfs_period_us": QUOTA_PERIOD, "cpu.cfs_quota_us": processors * QUOTA_PERIOD}
    else:
        settings = {"cpu.max": f"{processors * QUOTA_PERIOD} {QUOTA_PERIOD}"}
    return cpu_cgroup(version, "quota", settings, "a cgroup with a CPU quota")


def shares_weight(shares):
    """cgroup v2's cpu.weight in the proportion to its default (100) of v1's cpu.shares to its own
    (1024), so that two cgroups share the processors alike in both versions."""
    return max(1, round(shares * 100 / 1024))


def cpu_shares(version, shares):
    """A cgroup of `version` whose processes get `shares` (v1 cpu.shares; v2 the cpu.weight of
    shares_weight) against their siblings', for the block (see cpu_cgroup)."""
    settings = {"cpu.shares": shares} if version == "v1" else {"cpu.weight": shares_weight(shares)}
    return cpu_cgroup(version, f"shares-{shares}", settings, "a cgroup of its own cpu.shares")


@contextlib.contextmanager
def cpu_cgroup(version, label, settings, what):
    """A cgroup of `version` ("v1" or "v2") with `settings` (file name: value) for the block, named
    by `label`; yields what a child runs before it starts to join it. The cgroup is removed, its
    processes moved out first, whatever happens: on leaving the block, at exit, or by the next
    bench run (see recover_cgroups)."""
    parent = cpu_cgroup_parent(version, what)
    folder = parent / f"kestrix-small-runs-{label}-{os.getpid()}"
    made = False

    def remove():
        # Also at exit, should a signal cut the block's end short: once.
        nonlocal made
        with signals_held():
            if made:
                remove_cgroup(folder, version)
                made = False

    atexit.register(remove)
    try:
        try:
            with signals_held():
                if folder.exists():  # from an earlier case of this run that could not remove it
                    remove_cgroup(folder, version)
                folder.mkdir()
                made = True
                for setting, value in settings.items():
                    (folder / setting).write_text(str(value))
        except OSError as failure:
            raise CaseFailed(f"making the cgroup {folder}: {failure}") from None
        procs = str(folder / "cgroup.procs")

        def join():
            # In the child between fork and exec: before Python starts, so before _kestrix is imported.
            descriptor = os.open(procs, os.O_WRONLY)
            try:
                os.write(descriptor, b"0")
            finally:
                os.close(descriptor)

        yield join
    finally:
        remove()
        atexit.unregister(remove)


def recover_cgroups():
    """Removes the cgroups that bench runs that died left behind; leaves those of runs that still
    run."""
    if os.geteuid() != 0:
        return
    for version, mount in cgroup_mounts().items():
        for folder in mount.glob("kestrix-small-runs-*"):
            named = CGROUP_NAME.fullmatch(folder.name)
            if not named:
                continue
            owner = int(named.group(1))
            with contextlib.suppress(OSError):
                if owner != os.getpid() and \
                        b"small_runs_bench" in pathlib.Path(f"/proc/{owner}/cmdline").read_bytes():
                    continue
            try:
                remove_cgroup(folder, version)
                print(f"removed the cgroup {folder}, left by a bench run that died", file=sys.stderr)
            except OSError as failure:
                print(f"could not remove the cgroup {folder}: {failure}", file=sys.stderr)


def stop_on_signal(number, frame):
    # As Ctrl-C does, so that busy loops stop and the autogroup setting is set back.
    raise SystemExit(128 + number)


def child_env(root, build, threads):
    env = dict(os.environ)
    # Either setting sizes the pool; only `threads` does here.
    env.pop("KESTRIX_NUM_THREADS", None)
    env.pop("OMP_NUM_THREADS", None)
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


@dataclasses.dataclass(frozen=True)
class Pattern:
    """When busy loops spin: for `busy` seconds, then sleep for `gone`, in turn from `origin` until
    `end`, and sleep before and after; moments on the clock of every process (time.monotonic)."""

    busy: float
    gone: float
    origin: float
    end: float = math.inf

    def due(self, now):
        """Whether the loops spin at `now`, and when that changes next."""
        if now < self.origin:
            return False, self.origin
        if now >= self.end:
            return False, math.inf
        start = self.start(self.period(now))
        if now < start + self.busy:
            return True, min(start + self.busy, self.end)
        return False, min(self.start(self.period(now) + 1), self.end)

    def period(self, now):
        """The number of the period that `now` is in, from 0 at `origin`."""
        length = self.busy + self.gone
        if length == math.inf:
            return 0
        number = math.floor((now - self.origin) / length)
        # The division may round across a period's start; the moments are those of start().
        if self.start(number + 1) <= now:
            return number + 1
        return number - 1 if self.start(number) > now else number

    def start(self, number):
        return self.origin + number * (self.busy + self.gone) if number else self.origin

    def edges(self):
        """The moments it changes from `origin` to `end` (a finite one), and to what (True: busy)."""
        edges = []
        for number in itertools.count():
            for moment, spinning in ((self.start(number), True), (self.start(number) + self.busy, False)):
                if moment >= self.end:
                    return edges
                edges.append((moment, spinning))

    def phase(self, now, offset):
        """The first moment from `now` on that is `offset` seconds into a period of the pattern."""
        period = self.busy + self.gone
        return self.origin + offset + math.ceil((now - self.origin - offset) / period) * period


def follow(loops, pattern):
    """Tells busy loops started by start_toggled to follow the pattern, on their own clocks."""
    line = json.dumps(dataclasses.asdict(pattern)).encode() + b"\n"
    for loop in loops:
        loop.stdin.write(line)
        loop.stdin.flush()


def wait_line(child, deadline):
    """A line of a child's output, or None once `deadline` has come."""
    while (left := deadline - time.monotonic()) > 0:
        if select.select([child.stdout], [], [], left)[0]:
            line = child.stdout.readline()
            if not line:
                child.wait()
                raise CaseFailed(f"a process ended with exit code {child.returncode}")
            return line
    return None


def read_line(child, deadline, what):
    """A line of a child's output, waited for until `deadline`."""
    try:
        line = wait_line(child, deadline)
    except CaseFailed as failure:
        raise CaseFailed(f"{failure} before it was {what}") from None
    if line is None:
        raise CaseFailed(f"a process was not {what} in time")
    return line


def percentile(sorted_values, fraction):
    return sorted_values[max(0, math.ceil(fraction * len(sorted_values)) - 1)]


def start_busy(count, sessions, stack, bound=BUSY_BOUND, join=None):
    """Starts `count` busy loops placed as `sessions` says (see Crowd.busy_sessions), and returns
    their processes (a busy session's leader for all of them in one session); `stack` stops them.
    `join`, if any, runs in each before it starts (as a cgroup is joined)."""
    busy = []
    if count == 0:
        return busy
    if sessions == "one":
        stack.callback(stop_processes, busy, groups=True)
        busy.append(subprocess.Popen(busy_command(bound, "--busy-session", str(count)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True, preexec_fn=join))
        read_line(busy[0], time.monotonic() + START_BOUND, "ready")
        return busy
    own = sessions == "own"
    stack.callback(stop_processes, busy, groups=own)
    for _ in range(count):
        busy.append(subprocess.Popen(busy_command(bound), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=own, preexec_fn=join))
    return busy


def start_toggled(count, stack, bound):
    """Starts `count` busy loops that spin when a Pattern says (see follow), each in a session of
    its own, and returns them once they all are ready, asleep; `stack` stops them."""
    loops = []
    stack.callback(stop_processes, loops, groups=True)
    for _ in range(count):
        loops.append(subprocess.Popen(busy_command(bound, "--toggled"), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True))
    deadline = time.monotonic() + START_BOUND
    for loop in loops:
        read_line(loop, deadline, "ready")
    return loops


def check_busy(*groups):
    if any(loop.poll() is not None for loops in groups for loop in loops):
        raise CaseFailed("a busy loop ended before the case did")


class Members:
    """The measured processes of a case, each with a temporary home, working folder and action
    cache of its own; `stack` kills those still running and then removes their folders."""

    def __init__(self, name, build, fixtures, stack):
        self.name, self.build, self.fixtures, self.stack = name, build, fixtures, stack
        self.children, self.errors = [], []
        stack.callback(self.stop)

    def start(self, threads, join=None):
        """Starts one; `join`, if any, runs in it before it starts (as a cgroup is joined)."""
        root = pathlib.Path(tempfile.mkdtemp(prefix="kestrix-small-runs-"))
        # Removed after the process stops: callbacks run last first.
        self.stack.callback(shutil.rmtree, root, ignore_errors=True)
        self.errors.append(root / "stderr")
        with open(self.errors[-1], "wb") as stderr:
            child = subprocess.Popen(child_command(self.name, self.fixtures), env=child_env(root, self.build, threads),
                                     cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     preexec_fn=join)
        self.children.append(child)
        return child

    def stop(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()

    def failed(self, failure):
        """The failure as a CaseFailed, with the first standard error that says anything."""
        self.stop()
        messages = [path.read_text(errors="replace").strip() for path in self.errors if path.exists()]
        detail = next((message for message in messages if message), "")
        return CaseFailed(f"{failure}: {last_line(detail)}" if detail else str(failure), detail[-2000:])


# What a case's processes may fail with, beside a busy loop that ended early.
MEMBER_FAILURES = (CaseFailed, OSError, ValueError, subprocess.TimeoutExpired, subprocess.SubprocessError)


def go(child):
    child.stdin.write(b"g")
    child.stdin.flush()


def run_crowd(name, build, fixtures):
    """Runs a crowded case: its busy loops, then its processes, started together; returns the
    figures of all its processes together, and of the slowest and fastest process."""
    case = CASES[name]
    with contextlib.ExitStack() as stack:
        if case.autogroups_off:
            # Before anything starts: a process takes its place when it starts or leaves its session.
            stack.enter_context(autogroups_off())
        join = busy_join = None
        if case.quota:
            join = stack.enter_context(cpu_quota(case.cgroup, case.quota))
        if case.shares:
            join = stack.enter_context(cpu_shares(case.cgroup, case.shares))
            busy_join = stack.enter_context(cpu_shares(case.cgroup, BUSY_SHARES))
        busy = start_busy(case.busy_loops, case.busy_sessions, stack, join=busy_join)
        members = Members(name, build, fixtures, stack)
        try:
            children = [members.start(case.threads, join) for _ in range(case.processes)]
            deadline = time.monotonic() + START_BOUND
            for child in children:
                read_line(child, deadline, "ready")
            for child in children:
                go(child)
            deadline = time.monotonic() + case.warmup + case.windows * case.window + END_BOUND
            figures = [json.loads(read_line(child, deadline, "done")) for child in children]
            for child in children:
                child.wait(timeout=max(1.0, deadline - time.monotonic()))
            check_busy(busy)
        except MEMBER_FAILURES as failure:
            raise members.failed(failure) from None
        # While the case's busy loops still run, and the setting is still the case's.
        load = os.getloadavg()[0]
        autogroups = autogroups_setting()

    per_run, cpu_per_run, rates = [], [], []
    for parts in zip(*(member["windows"] for member in figures)):
        runs = sum(part["runs"] for part in parts)
        rate = sum(part["runs"] / part["wall"] for part in parts if part["wall"] > 0)
        rates.append(rate)
        per_run.append(1 / rate if rate > 0 else math.inf)
        cpu_per_run.append(sum(part["cpu"] for part in parts) / runs if runs else math.inf)
    times = sorted(t for member in figures for t in member["times"])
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
    if case.quota:
        result |= {"quota": case.quota, "cgroup": case.cgroup}
    if case.shares:
        result |= {"shares": case.shares, "busy_shares": BUSY_SHARES, "cgroup": case.cgroup}
    if case.processes > 1:
        # Each process's runs per second over all its windows: a pool that takes more than its
        # share starves the others.
        each = [sum(w["runs"] for w in member["windows"]) / sum(w["wall"] for w in member["windows"])
                for member in figures]
        result |= {"process_runs_per_second_slowest": min(each), "process_runs_per_second_fastest": max(each),
                   "process_runs_per_second_total": sum(each), "slowest_over_fastest": min(each) / max(each)}
    return result


# A timeline's measured process runs WARMUP seconds untimed, then LEAD_IN seconds of its series
# before the busy loops first come, whose rate is the idle rate the way back is judged by.
TIMELINE_LOOPS = 8
WARMUP = 1.0
LEAD_IN = 2.0
WINDOW = 0.2  # seconds of a window of the series
SETTLE = 0.5  # seconds after an edge that a stretch's steady part leaves out
RECOVERED = 0.9  # of the idle rate before: back
TAIL = 2.0  # seconds at the end whose rate is also reported
# The busy loops of short processes run this long before the first process starts.
BUSY_SETTLE = 1.0


class Runs:
    """The runs of a measured process, back to back from its go: how many it did in any stretch of
    time, each run counted in proportion to its part inside the stretch."""

    def __init__(self, member):
        self.ends = [member["start"] + end for end in member["ends"]]
        self.starts = [member["start"], *self.ends[:-1]]

    def done_by(self, moment):
        index = bisect.bisect_right(self.ends, moment)
        if index == len(self.ends):
            return float(index)
        start, end = self.starts[index], self.ends[index]
        return index + max(0.0, moment - start) / (end - start) if end > start else float(index)

    def rate(self, start, end):
        return (self.done_by(end) - self.done_by(start)) / (end - start)

    def ended(self, start, end):
        return bisect.bisect_right(self.ends, end) - bisect.bisect_right(self.ends, start)


def stretch_rate(runs, stretches, settle=0.0):
    """Runs per second over the stretches together, each without its first `settle` seconds."""
    parts = [(start + settle, end) for start, end in stretches if end - start > settle]
    seconds = sum(end - start for start, end in parts)
    return sum(runs.rate(start, end) * (end - start) for start, end in parts) / seconds if seconds else None


def recovery(runs, start, end, reference):
    """Seconds from `start` to the end of the first window of WINDOW seconds from it whose rate
    reaches RECOVERED of `reference`, or None if none does before `end`."""
    windows = int((end - start) / WINDOW + 1e-9)
    for index in range(windows):
        if runs.rate(start + index * WINDOW, start + (index + 1) * WINDOW) >= RECOVERED * reference:
            return round((index + 1) * WINDOW, 3)
    return None


def timeline_figures(case, member, pattern):
    """A timeline's figures from its measured process's runs and the edges of its busy loops."""
    runs = Runs(member)
    origin, end = pattern.origin, pattern.end
    edges = [*pattern.edges(), (end, None)]
    stretches = [(start, stop, busy) for (start, busy), (stop, _) in zip(edges, edges[1:]) if stop > start]
    busy = [(start, stop) for start, stop, spinning in stretches if spinning]
    idle = [(start, stop) for start, stop, spinning in stretches if not spinning]
    before = runs.rate(origin - LEAD_IN, origin)
    recoveries = [recovery(runs, start, stop, before) for start, stop in idle]
    total = runs.ended(origin, end)
    windows = round((LEAD_IN + case.length) / WINDOW)
    series = [[round(index * WINDOW - LEAD_IN, 3),
               round(runs.rate(origin - LEAD_IN + index * WINDOW, origin - LEAD_IN + (index + 1) * WINDOW), 1)]
              for index in range(windows)]
    return {
        "busy_loops": TIMELINE_LOOPS,
        "background_loops": case.background,
        "busy_seconds": case.busy,
        "gone_seconds": case.gone,
        "length": case.length,
        "warmup": WARMUP,
        "lead_in": LEAD_IN,
        "window": WINDOW,
        "runs": total,
        "runs_per_second": total / case.length,
        "cpu_per_run": member["cpu"] / max(1, len(runs.ends)),
        "busy_runs_per_second": stretch_rate(runs, busy),
        "busy_steady_runs_per_second": stretch_rate(runs, busy, SETTLE),
        "idle_runs_per_second": stretch_rate(runs, idle),
        "idle_steady_runs_per_second": stretch_rate(runs, idle, SETTLE),
        "busy_worst_stretch_runs_per_second": min(runs.rate(*stretch) for stretch in busy),
        "idle_worst_stretch_runs_per_second": min(runs.rate(*stretch) for stretch in idle),
        "idle_before_runs_per_second": before,
        "tail_runs_per_second": runs.rate(end - TAIL, end),
        "recovery_seconds": recoveries,
        "recovery_worst_seconds": None if None in recoveries else max(recoveries),
        "recovery_median_seconds": statistics.median(r for r in recoveries if r is not None)
        if any(r is not None for r in recoveries) else None,
        "recovery_missed": recoveries.count(None),
        "stretches": [{"busy": spinning, "start": round(start - origin, 3), "end": round(stop - origin, 3),
                       "runs_per_second": runs.rate(start, stop),
                       "steady_runs_per_second": runs.rate(start + SETTLE, stop) if stop - start > SETTLE else None}
                      for start, stop, spinning in stretches],
        "edges": [[round(moment - origin, 4), spinning] for moment, spinning in pattern.edges()],
        "series": series,
    }


def run_timeline(name, build, fixtures):
    """Runs a timeline: its busy loops (asleep) and background, then its measured process, which
    warms up, runs its lead-in and goes on while the busy loops come and go; returns its figures."""
    case = CASES[name]
    # The loops stop by themselves a while after the case should have ended.
    bound = START_BOUND + WARMUP + LEAD_IN + case.length + END_BOUND
    with contextlib.ExitStack() as stack:
        background = start_busy(case.background, "one", stack, bound)
        loops = start_toggled(TIMELINE_LOOPS, stack, bound)
        members = Members(name, build, fixtures, stack)
        try:
            child = members.start(case.threads)
            read_line(child, time.monotonic() + START_BOUND, "ready")
            go(child)
            origin = time.monotonic() + WARMUP + LEAD_IN
            pattern = Pattern(case.busy, case.gone, origin, origin + case.length)
            follow(loops, pattern)
            if wait_line(child, pattern.end) is not None:
                raise CaseFailed("the measured process said something before the case's end")
            child.stdin.write(b"s")
            child.stdin.flush()
            member = json.loads(read_line(child, time.monotonic() + END_BOUND, "done"))
            child.wait(timeout=END_BOUND)
            check_busy(background, loops)
        except MEMBER_FAILURES as failure:
            raise members.failed(failure) from None
        load = os.getloadavg()[0]
        autogroups = autogroups_setting()
    return {"name": name, "kind": "timeline", **timeline_figures(case, member, pattern), "load_1min": load,
            "autogroups": autogroups}


def run_short(name, build, fixtures):
    """Runs short processes one after the other beside busy loops that spin all along, or come and
    go with each process's go at another point of their period; returns their figures (with the
    case's marks, also their runs per second over their first seconds)."""
    case = CASES[name]
    busy, gone = case.cycle or (math.inf, 0.0)
    bound = START_BOUND + BUSY_SETTLE + case.processes * (case.life + sum(case.cycle or ()) + START_BOUND)
    processes = []
    with contextlib.ExitStack() as stack:
        loops = start_toggled(case.busy_loops, stack, bound)
        pattern = Pattern(busy, gone, time.monotonic())
        follow(loops, pattern)
        time.sleep(BUSY_SETTLE)
        members = Members(name, build, fixtures, stack)
        try:
            for index in range(case.processes):
                child = members.start(case.threads)
                read_line(child, time.monotonic() + START_BOUND, "ready")
                offset = None
                if case.cycle:
                    # The processes start at evenly spread points of the busy loops' period.
                    offset = index * (busy + gone) / case.processes
                    time.sleep(max(0.0, pattern.phase(time.monotonic(), offset) - time.monotonic()))
                go(child)
                member = json.loads(read_line(child, time.monotonic() + case.life + END_BOUND, "done"))
                child.wait(timeout=END_BOUND)
                if not member["ends"]:
                    raise CaseFailed("a short process did not run")
                runs = len(member["ends"])
                processes.append({"runs": runs, "seconds": member["ends"][-1], "offset": offset,
                                  "runs_per_second": runs / member["ends"][-1], "cpu_per_run": member["cpu"] / runs,
                                  **first_rates(case, member)})
            check_busy(loops)
        except MEMBER_FAILURES as failure:
            raise members.failed(failure) from None
        load = os.getloadavg()[0]
        autogroups = autogroups_setting()
    rates = [process["runs_per_second"] for process in processes]
    result = {"name": name, "kind": "first_seconds" if case.marks else "short", "life": case.life,
              "processes": case.processes, "busy_loops": case.busy_loops, "cycle": case.cycle,
              "runs": statistics.median(process["runs"] for process in processes),
              "runs_per_second": statistics.median(rates),
              "runs_per_second_lowest": min(rates), "runs_per_second_highest": max(rates),
              "cpu_per_run": statistics.median(process["cpu_per_run"] for process in processes)}
    if case.marks:
        result["marks"] = list(case.marks)
        for key in map(first_key, case.marks):
            first = [process[key] for process in processes]
            result |= {key: statistics.median(first), f"{key}_lowest": min(first), f"{key}_highest": max(first)}
    return result | {"each": processes, "load_1min": load, "autogroups": autogroups}


def first_key(mark):
    return f"runs_per_second_first_{mark:g}s"


def first_rates(case, member):
    """A short process's runs per second over the first seconds of each of the case's marks, from
    its first run's start (each run counted in proportion to its part inside), by first_key."""
    runs = Runs(member)
    return {first_key(mark): runs.rate(member["start"], member["start"] + mark) for mark in case.marks}


RUNNERS = {Case: run_plain, Crowd: run_crowd,
           Timeline: run_timeline, Short: run_short}


def run_case(name, build, fixtures):
    # Every case installs every fixture action: a build from before one was added fails each case
    # with the reason, rather than with the child's error about a missing file.
    missing = [action for action in FIXTURES if not fixture_module(fixtures, action).exists()]
    if missing:
        return {"name": name, "error": f"no fixture action {', '.join(missing)} in {fixtures}: the build lacks what "
                                      f"the case needs", "detail": ""}
    try:
        return RUNNERS[type(CASES[name])](name, build, fixtures)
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


def recovery_text(result):
    """When a timeline's rate came back to RECOVERED of its idle rate after the busy loops left."""
    recoveries, gone = result["recovery_seconds"], result["gone_seconds"]
    if len(recoveries) == 1:
        return f"in {recoveries[0]:.1f} s" if recoveries[0] is not None else f"not in {gone:g} s"
    if result["recovery_median_seconds"] is None:
        return f"in none of {len(recoveries)} gone stretches"
    text = f"in {result['recovery_median_seconds']:.1f} s median"
    if result["recovery_missed"]:
        return text + f", not in {result['recovery_missed']} of {len(recoveries)} gone stretches"
    return text + f", {result['recovery_worst_seconds']:.1f} s worst"


def timeline_line(name, result):
    rate = {key: f"{result[f'{key}_runs_per_second']:6.1f}"
            for key in ("busy", "busy_steady", "idle", "idle_steady", "idle_worst_stretch", "idle_before", "tail")}
    load = "" if result["background_loops"] == 0 else f" beside {result['background_loops']} more"
    return (f"{name} {result['runs']:>6} runs in {result['length']:g} s{load}   busy {rate['busy']} runs/s (steady "
            f"{rate['busy_steady']})   idle {rate['idle']} (steady {rate['idle_steady']}, worst stretch "
            f"{rate['idle_worst_stretch']}, before {rate['idle_before']}, last {TAIL:g} s {rate['tail']})   back to "
            f"{RECOVERED:g}x idle {recovery_text(result)}   cpu/run {seconds_text(result['cpu_per_run'])}")


def first_seconds_line(name, result):
    rates = "   ".join(f"first {mark:g} s {result[first_key(mark)]:7.1f} runs/s median "
                       f"({result[first_key(mark) + '_lowest']:.1f} to {result[first_key(mark) + '_highest']:.1f})"
                       for mark in result["marks"])
    return (f"{name} {result['processes']:>2} fresh processes   {rates}   "
            f"cpu/run {seconds_text(result['cpu_per_run'])}")


def short_line(name, result):
    cycle = f" (busy loops {result['cycle'][0]:g} s on, {result['cycle'][1]:g} s off)" if result["cycle"] else ""
    return (f"{name} {result['processes']:>2} processes of {result['life']:g} s{cycle}   "
            f"{result['runs_per_second']:6.1f} runs/s median ({result['runs_per_second_lowest']:.1f} to "
            f"{result['runs_per_second_highest']:.1f})   {result['runs']:g} runs median   "
            f"cpu/run {seconds_text(result['cpu_per_run'])}")


def human_line(result):
    name = f"{result['name']:<{NAME_WIDTH}}"
    if "error" in result:
        return f"{name} FAILED: {result['error']}\n{result['detail']}"
    if "skipped" in result:
        return f"{name} skipped: {result['skipped']}"
    load = f"   load {result['load_1min']:.1f}"
    if result.get("kind") == "timeline":
        return timeline_line(name, result) + load
    if result.get("kind") == "short":
        return short_line(name, result) + load
    if result.get("kind") == "first_seconds":
        return first_seconds_line(name, result) + load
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
        if "quota" in result:
            line += f"   quota {result['quota']} (cgroup {result['cgroup']})"
        if "shares" in result:
            shares, busy = result["shares"], result["busy_shares"]
            if result["cgroup"] == "v2":
                line += f"   cpu.weight {shares_weight(shares)} beside {shares_weight(busy)} (cgroup v2)"
            else:
                line += f"   cpu.shares {shares} beside {busy} (cgroup v1)"
        return line + load
    line = (f"{name} {result['runs']:>5} runs x {result['batches']:>2}   "
            f"time/run best {seconds_text(result['real_best'])}  median {seconds_text(result['real_median'])}   "
            f"cpu/run best {seconds_text(result['cpu_best'])}  median {seconds_text(result['cpu_median'])}")
    if "cpu_per_wall_second" in result:
        line += f"   cpu per wall second {result['cpu_per_wall_second']:.3f}"
    if "worst_run_seconds" in result:
        line += f"   worst run {seconds_text(result['worst_run_seconds'])}"
    return line + load


def selected(pattern, long, timeline):
    """The names of the cases that `pattern` finds, with the long ones and the timelines (and
    short processes) only where asked for."""
    return [name for name, case in CASES.items()
            if re.search(pattern, name) and (long or not getattr(case, "long", False))
            and (timeline or not is_timeline(name))]


def is_timeline(name):
    return getattr(CASES[name], "timeline", False)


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
    parser.add_argument("--timeline", action="store_true",
                        help="also run the timelines (busy loops that come and go) and the short processes")
    parser.add_argument("--list", action="store_true", help="print the cases' names and stop")
    parser.add_argument("--child", choices=sorted(CASES), help=argparse.SUPPRESS)
    parser.add_argument("--cpus", help=argparse.SUPPRESS)
    parser.add_argument("--busy", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--busy-session", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--toggled", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.busy is not None:
        if args.busy_session is not None:
            busy_session(args.busy_session, args.busy)
        elif args.toggled:
            busy_toggled(args.busy)
        else:
            busy_loop(args.busy)
        return
    if args.child:
        if args.cpus:
            # Before _kestrix is imported, as `taskset -c` would pin the process.
            os.sched_setaffinity(0, {int(cpu) for cpu in args.cpus.split(",")})
        if isinstance(CASES[args.child], (Timeline, Short)):
            loop_member(args.child, args.fixtures)
        elif isinstance(CASES[args.child], Crowd):
            crowd_member(args.child, args.fixtures)
        else:
            print(json.dumps(measure(args.child, args.fixtures)))
        return
    names = selected(args.filter, args.long, args.timeline)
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
    recover_cgroups()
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
