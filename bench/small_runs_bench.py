#!/usr/bin/python3
"""Time and processor time per run of small pipelines that use the worker pool.

Run after a build, from the repository root:

    /usr/bin/python3 bench/small_runs_bench.py [--build build] [--json] [--filter REGEX]

Every case runs in a child process of its own, with a fresh worker pool (the pool reads
KESTRIX_NUM_THREADS once) and a temporary home, working folder and action cache into which the
fixture actions noop, sleep and burn are installed (by the test-only module _kestrix_test_hooks).
The child imports _kestrix from <build>/python; --fixtures takes the fixture actions from another
build, so that two engines can be timed calling the same actions (bench/compare.py does so).

Each case times `batches` batches of `runs` runs. Per run it reports the wall time (best batch and
median batch) and the processor time of the whole process, every worker thread included (best and
median); cases whose actions sleep also report processor seconds per wall second, which shows the
processor time that waiting workers burn. With --json it prints one JSON object per case.
"""

import argparse
import json
import os
import pathlib
import re
import resource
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


# The heavy arm takes the rows whose mean is above 0.5: the first eighth (see `inputs`).
ROUTE = each_rows("route { $payload.mean > 0.5 => burn(2000) else => noop }")

# name: (pipeline text, input shape, KESTRIX_NUM_THREADS or None for the default, runs per batch,
# batches, whether it reports processor time per wall second)
CASES = {
    "two_flows": (two_flows("noop"), (4,), None, 10000, 15, False),
    "each_8_rows": (each_rows("noop"), (8, 4), None, 5000, 15, False),
    "two_flows_2_threads": (two_flows("noop"), (4,), "2", 10000, 15, False),
    "each_8_rows_2_threads": (each_rows("noop"), (8, 4), "2", 5000, 15, False),
    "sleep_1ms_two_flows": (two_flows("sleep(1)"), (4,), None, 100, 10, True),
    "sleep_1ms_each_4_rows": (each_rows("sleep(1)"), (4, 4), None, 100, 10, True),
    "route_each_1024_rows": (ROUTE, (1024, 4), None, 10, 10, False),
    "flows_20000": (many_flows(20000), (4,), None, 2, 5, False),
}

FIXTURES = ("noop", "sleep", "burn")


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


def measure(name, fixtures):
    """Runs one case in this process and returns its figures (called in the child)."""
    import _kestrix
    import _kestrix_test_hooks

    text, shape, _, runs, batches, per_wall = CASES[name]
    actions = os.environ["KESTRIX_ACTIONS_PATH"]
    for action in FIXTURES:
        module = pathlib.Path(fixtures) / f"libkestrix_run_fixture_{action}.so"
        _kestrix_test_hooks.install_action(actions, "fx", "1.0.0", action, str(module))
    pipeline = _kestrix.from_str(text)
    value = inputs(shape)
    pipeline.run(value)  # the first run loads the actions and starts the pool's workers

    wall, cpu = [], []
    for _ in range(batches):
        cpu_start, start = process_seconds(), time.perf_counter()
        for _ in range(runs):
            pipeline.run(value)
        wall.append(time.perf_counter() - start)
        cpu.append(process_seconds() - cpu_start)
    result = {
        "name": name,
        "runs": runs,
        "batches": batches,
        "real_best": min(wall) / runs,
        "real_median": statistics.median(wall) / runs,
        "cpu_best": min(cpu) / runs,
        "cpu_median": statistics.median(cpu) / runs,
    }
    if per_wall:
        result["cpu_per_wall_second"] = statistics.median(c / w for c, w in zip(cpu, wall))
    return result


def run_child(name, build, fixtures):
    """Runs one case in a fresh process with its own temporary folders; returns its figures."""
    threads = CASES[name][2]
    with tempfile.TemporaryDirectory(prefix="kestrix-small-runs-") as scratch:
        root = pathlib.Path(scratch)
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
        command = [sys.executable, os.path.abspath(__file__), "--child", name, "--fixtures", str(fixtures)]
        done = subprocess.run(command, env=env, cwd=root, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit(f"case {name} failed with exit code {done.returncode}:\n{done.stderr}")
        return json.loads(done.stdout)


def seconds_text(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


def human_line(result):
    line = (f"{result['name']:<24} {result['runs']:>5} runs x {result['batches']:>2}   "
            f"time/run best {seconds_text(result['real_best'])}  median {seconds_text(result['real_median'])}   "
            f"cpu/run best {seconds_text(result['cpu_best'])}  median {seconds_text(result['cpu_median'])}")
    if "cpu_per_wall_second" in result:
        line += f"   cpu per wall second {result['cpu_per_wall_second']:.3f}"
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build folder whose _kestrix runs (default: build)")
    parser.add_argument("--fixtures", help="the folder of the fixture actions (default: <build>/tests/fixtures)")
    parser.add_argument("--filter", default="", help="run only the cases whose name this regular expression finds")
    parser.add_argument("--json", action="store_true", help="print one JSON object per case")
    parser.add_argument("--child", choices=sorted(CASES), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        print(json.dumps(measure(args.child, args.fixtures)))
        return
    build = pathlib.Path(args.build).resolve()
    fixtures = pathlib.Path(args.fixtures).resolve() if args.fixtures else build / "tests" / "fixtures"
    names = [name for name in CASES if re.search(args.filter, name)]
    if not args.json:
        print(f"_kestrix of {build}, fixture actions of {fixtures}, {os.cpu_count()} logical processors")
    for name in names:
        result = run_child(name, build, fixtures)
        print(json.dumps(result) if args.json else human_line(result), flush=True)


if __name__ == "__main__":
    main()
