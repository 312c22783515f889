#!/usr/bin/python3
"""Runs per second of one pipeline over many inputs in one process and across processes.

Run after a build, from the repository root:

    /usr/bin/python3 bench/process_pools_bench.py [--build build] [--size 10ms] [--inputs 256] [--rounds 5]
                                                  [--ways REGEX] [--json]

The pipeline is the 10 ms `burn` `each` (64 rows of 4 elements, about 10 ms a run on one thread;
with --size 1ms about 1 ms), run over `--inputs` inputs in these ways (those --ways finds), each in a fresh process of its own with a temporary home,
working folder and action cache into which the fixture action burn is installed (by the test-only
module _kestrix_test_hooks), which the processes it starts inherit:

- one_thread: a loop of runs in one process with KESTRIX_NUM_THREADS=1, the reference: the process
  pools and the clusters should reach eight times its rate;
- one_process: the same on the process's pool of the default size;
- process_pool_8_spawn: ProcessPoolExecutor(8) of the spawn context, pool.map(pipeline.run, inputs),
  with OMP_NUM_THREADS=1 in its workers, as a scheduler sets it;
- dask_8_workers_1_thread and dask_2_workers_4_threads: client.map(pipeline.run, inputs) on a Dask
  LocalCluster of that many worker processes and threads, whose nannies set OMP_NUM_THREADS to 1;
- process_pool_8_spawn_no_setting: the process pool with neither OMP_NUM_THREADS nor
  KESTRIX_NUM_THREADS set, where each worker's pool is as large as the machine;
- process_pool_8_fork_after_run: ProcessPoolExecutor(8) of the fork context made after the process
  ran the pipeline once on its own pool of the default size, its initializer setting
  OMP_NUM_THREADS=1 in each worker.

Every way first runs the inputs once untimed (the workers start and unpickle the pipeline), then
`--rounds` times timed; it reports the best and median runs per second over the rounds, the best
against eight times one thread's, and the 1-minute load average at its end. The process pools and
the clusters also report their first task's latency: from the pool's or the started cluster's
first submit to its result, on a fresh worker (for the process pool, its start included).

Also reported: the size of a pickled Pipeline, and the cost of unpickling it in a fresh process,
the first time (parsing, verification, loading the action) and when kept (the median of 1000 later
unpickles).
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import pathlib
import pickle
import re
import statistics
import subprocess
import sys
import tempfile
import time

import small_runs_bench



def pipeline_text(size):
    return ('import fx/1.0.0/burn\naccept Tensor $x\n'
            f'$x >> each($row) {{ burn({small_runs_bench.BURN_ROUNDS[size]}) }} >> emit("rows")\n')


SIZES = ("10ms", "1ms")
WORKERS = 8
KEPT_UNPICKLES = 1000

# name: (what it is, environment settings of its process: None unsets one)
WAYS = {
    "one_thread": ("one process, KESTRIX_NUM_THREADS=1", {"KESTRIX_NUM_THREADS": "1"}),
    "one_process": ("one process, its pool", {}),
    "process_pool_8_spawn": ("ProcessPoolExecutor(8) spawn, OMP_NUM_THREADS=1", {"OMP_NUM_THREADS": "1"}),
    "dask_8_workers_1_thread": ("Dask LocalCluster 8 workers x 1 thread", {}),
    "dask_2_workers_4_threads": ("Dask LocalCluster 2 workers x 4 threads", {}),
    "process_pool_8_spawn_no_setting": ("ProcessPoolExecutor(8) spawn, no thread setting", {}),
    "process_pool_8_fork_after_run": ("ProcessPoolExecutor(8) fork after a run, OMP_NUM_THREADS=1 set in its workers",
                                      {}),
}


def inputs(count):
    import numpy as np

    return [np.full(small_runs_bench.BURN_SHAPE, float(i % 7), np.float32) for i in range(count)]


# In a child


def install_burn(fixtures):
    import _kestrix_test_hooks

    module = small_runs_bench.fixture_module(fixtures, "burn")
    _kestrix_test_hooks.install_action(os.environ["KESTRIX_ACTIONS_PATH"], "fx", "1.0.0", "burn", str(module))


def timed_rounds(map_all, values, rounds):
    """Runs per second of `rounds` timed rounds of map_all(values), after one untimed."""
    expected = [value.copy() for value in values]

    def check(results):
        # burn hands every element back unchanged.
        if len(results) != len(expected) or any((r != e).any() for r, e in zip(results, expected)):
            raise SystemExit("wrong results")

    check(map_all(values))
    rates = []
    for _ in range(rounds):
        start = time.perf_counter()
        results = map_all(values)
        rates.append(len(values) / (time.perf_counter() - start))
        check(results)
    return rates


def one_process(pipeline, values, rounds):
    return {"rates": timed_rounds(lambda batch: [pipeline.run(value) for value in batch], values, rounds)}


def set_one_thread():
    os.environ["OMP_NUM_THREADS"] = "1"


def process_pool(pipeline, values, rounds, fork_after_run=False):
    if fork_after_run:
        pipeline.run(values[0])
    context = multiprocessing.get_context("fork" if fork_after_run else "spawn")
    initializer = set_one_thread if fork_after_run else None
    with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=context, initializer=initializer) as pool:
        start = time.perf_counter()
        pool.submit(pipeline.run, values[0]).result()
        first = time.perf_counter() - start
        rates = timed_rounds(lambda batch: list(pool.map(pipeline.run, batch)), values, rounds)
    return {"rates": rates, "first_task_seconds": first}


def dask_cluster(workers, threads):
    def run(pipeline, values, rounds):
        from distributed import Client, LocalCluster

        with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True, dashboard_address=None,
                          silence_logs=40) as cluster, Client(cluster) as client:
            client.wait_for_workers(workers)
            start = time.perf_counter()
            client.submit(pipeline.run, values[0], pure=False).result()
            first = time.perf_counter() - start
            rates = timed_rounds(lambda batch: client.gather(client.map(pipeline.run, batch, pure=False)),
                                 values, rounds)
        return {"rates": rates, "first_task_seconds": first}

    return run


RUNNERS = {
    "one_thread": one_process,
    "one_process": one_process,
    "process_pool_8_spawn": process_pool,
    "dask_8_workers_1_thread": dask_cluster(8, 1),
    "dask_2_workers_4_threads": dask_cluster(2, 4),
    "process_pool_8_spawn_no_setting": process_pool,
    "process_pool_8_fork_after_run": lambda *arguments: process_pool(*arguments, fork_after_run=True),
}


def measure_way(name, fixtures, size, count, rounds):
    import _kestrix

    install_burn(fixtures)
    pipeline = _kestrix.from_str(pipeline_text(size))
    return RUNNERS[name](pipeline, inputs(count), rounds)


def measure_unpickle(fixtures, pickled_file):
    import _kestrix  # noqa: F401  (imported before the clock starts)

    install_burn(fixtures)
    pickled = pathlib.Path(pickled_file).read_bytes()
    start = time.perf_counter()
    pickle.loads(pickled)
    first = time.perf_counter() - start
    kept = []
    for _ in range(KEPT_UNPICKLES):
        start = time.perf_counter()
        pickle.loads(pickled)
        kept.append(time.perf_counter() - start)
    return {"first_seconds": first, "kept_seconds": statistics.median(kept)}


# In the parent


def run_child(build, settings, *arguments):
    with tempfile.TemporaryDirectory(prefix="kestrix-process-pools-") as scratch:
        root = pathlib.Path(scratch)
        env = small_runs_bench.child_env(root, build, threads=None) | settings
        done = subprocess.run([sys.executable, os.path.abspath(__file__), *arguments], env=env, cwd=root,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(arguments[:2])} failed (exit code {done.returncode}):\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def pickled_pipeline(build, fixtures, folder):
    """A pickle of the pipeline, made in a child of its own (this process runs no pipeline)."""
    path = folder / "pipeline.pickle"
    run_child(build, {}, "--pickle", str(path), "--fixtures", str(fixtures))
    return path


def make_pickle(fixtures, path):
    import _kestrix

    install_burn(fixtures)
    data = pickle.dumps(_kestrix.from_str(pipeline_text("10ms")), protocol=pickle.HIGHEST_PROTOCOL)
    pathlib.Path(path).write_bytes(data)
    return {"bytes": len(data)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("--build", default="build", help="the build folder whose _kestrix runs (default: build)")
    parser.add_argument("--fixtures", help="the folder of the fixture actions (default: <build>/tests/fixtures)")
    parser.add_argument("--size", choices=SIZES, default="10ms", help="a run's time on one thread (default: 10ms)")
    parser.add_argument("--inputs", type=int, default=256, help="inputs per round (default: 256)")
    parser.add_argument("--ways", default="", help="run only the ways (besides one_thread) this regular expression finds")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds per way (default: 5)")
    parser.add_argument("--json", action="store_true", help="print one JSON object per figure")
    parser.add_argument("--way", choices=sorted(WAYS), help=argparse.SUPPRESS)
    parser.add_argument("--pickle", help=argparse.SUPPRESS)
    parser.add_argument("--unpickle", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.way:
        print(json.dumps(measure_way(args.way, args.fixtures, args.size, args.inputs, args.rounds)))
        return
    if args.pickle:
        print(json.dumps(make_pickle(args.fixtures, args.pickle)))
        return
    if args.unpickle:
        print(json.dumps(measure_unpickle(args.fixtures, args.unpickle)))
        return

    build = pathlib.Path(args.build).resolve()
    fixtures = pathlib.Path(args.fixtures).resolve() if args.fixtures else build / "tests" / "fixtures"
    if not args.json:
        print(f"_kestrix of {build}, {os.cpu_count()} logical processors, {len(os.sched_getaffinity(0))} usable; "
              f"{args.size} runs, {args.inputs} inputs a round, best of {args.rounds} rounds")
    results = {}
    for name, (title, settings) in WAYS.items():
        if name != "one_thread" and not re.search(args.ways, name):
            continue
        figures = run_child(build, settings, "--way", name, "--fixtures", str(fixtures), "--size", args.size,
                            "--inputs", str(args.inputs), "--rounds", str(args.rounds))
        figures |= {"name": name, "title": title, "best": max(figures["rates"]),
                    "median": statistics.median(figures["rates"]), "load_1min": os.getloadavg()[0]}
        results[name] = figures
        if name != "one_thread":
            figures["over_8_threads"] = figures["best"] / (WORKERS * results["one_thread"]["best"])
        if args.json:
            print(json.dumps(figures), flush=True)
            continue
        first = f", first task {figures['first_task_seconds'] * 1e3:.0f} ms" if "first_task_seconds" in figures else ""
        ratio = f" ({figures['over_8_threads']:.2f}x 8 x one thread)" if "over_8_threads" in figures else ""
        print(f"{name:34} {figures['best']:7.1f} runs/s best, {figures['median']:7.1f} median{ratio}{first}; "
              f"load {figures['load_1min']:.2f}  [{title}]", flush=True)
    with tempfile.TemporaryDirectory(prefix="kestrix-process-pools-pickle-") as scratch:
        path = pickled_pipeline(build, fixtures, pathlib.Path(scratch))
        size = path.stat().st_size
        unpickle = run_child(build, {}, "--unpickle", str(path), "--fixtures", str(fixtures))
    if args.json:
        print(json.dumps({"name": "pickle", "bytes": size} | unpickle))
    else:
        print(f"a pickled Pipeline: {size} bytes; unpickling it: {unpickle['first_seconds'] * 1e3:.2f} ms the first "
              f"time in a process, {unpickle['kept_seconds'] * 1e6:.1f} us kept (median of {KEPT_UNPICKLES})")


if __name__ == "__main__":
    main()
