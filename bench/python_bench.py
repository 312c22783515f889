#!/usr/bin/python3
"""Time of Pipeline.run from Python: the overhead of a run on pipelines that do nothing, and a
one-action pipeline over 1 Mi float32 beside NumPy doing the same copies.

Run after a build, from the repository root:

    /usr/bin/python3 bench/python_bench.py [--build build]

It uses the modules of the build folder (_kestrix and the test-only _kestrix_test_hooks, which
installs the built no-op fixture action into a temporary action cache).
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time


def best_of(function, repeat, number):
    """Median and minimum time of one call, over `repeat` batches of `number` calls."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            function()
        times.append((time.perf_counter() - start) / number)
    return statistics.median(times), min(times)


def report(name, function, repeat, number, nbytes=None):
    median, fastest = best_of(function, repeat, number)
    line = f"{name:<58} median {median * 1e6:10.2f} us   min {fastest * 1e6:10.2f} us"
    if nbytes:
        line += f"   {nbytes / median / 1e9:6.2f} GB/s"
    print(line)
    return median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the CMake build folder (default: build)")
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()

    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import numpy as np

    import _kestrix
    import _kestrix_test_hooks

    workdir = tempfile.TemporaryDirectory(prefix="kestrix-bench-")
    actions = pathlib.Path(workdir.name) / "actions"
    os.environ["KESTRIX_ACTIONS_PATH"] = str(actions)
    os.environ["KESTRIX_PLUGINS_PATH"] = str(pathlib.Path(workdir.name) / "plugins")
    fixture = build / "tests" / "fixtures" / "libkestrix_run_fixture_noop.so"
    _kestrix_test_hooks.install_action(str(actions), "fx", "1.0.0", "noop", str(fixture))

    empty = _kestrix.from_str("")
    echo = _kestrix.from_str("$input >> emit")
    one_action = _kestrix.from_str("import fx/1.0.0/noop\naccept Tensor $x\n$x >> noop >> emit")

    small = np.zeros(4, np.float32)
    big = np.random.default_rng(1).random(1 << 20, dtype=np.float32)
    nbytes = big.nbytes
    np.testing.assert_array_equal(one_action.run(big), big)

    print(f"_kestrix {pathlib.Path(_kestrix.__file__).name}, NumPy {np.__version__}, {os.cpu_count()} logical processors")
    print("Overhead of one run (no-op pipelines):")
    report("  run() of an empty pipeline", empty.run, args.repeat, 2000)
    report("  run(b'x') of `$input >> emit`", lambda: echo.run(b"x"), args.repeat, 2000)
    report("  run(float32[4]) of `$input >> emit`", lambda: echo.run(small), args.repeat, 2000)
    report("  run(float32[4]) through the no-op action", lambda: one_action.run(small), args.repeat, 2000)

    print("1 Mi float32 (4 MiB) in and out:")
    # A run copies the array once on the way in and once on the way out: two NumPy copies into
    # fresh arrays do the same work. NumPy's arrays come from the C library's heap, which gives
    # freed 4 MiB blocks back to the system; the engine's heap keeps them for the next run.
    report("  NumPy big.copy() (one copy)", big.copy, args.repeat, 50, nbytes)
    copies = report("  NumPy big.copy().copy() (two copies: in and out)", lambda: big.copy().copy(), args.repeat, 50,
                    2 * nbytes)
    report("  run(big) of `$input >> emit`", lambda: echo.run(big), args.repeat, 50, 2 * nbytes)
    run = report("  run(big) through the no-op action", lambda: one_action.run(big), args.repeat, 50, 2 * nbytes)
    print(f"  run through the action / two NumPy copies: {run / copies:.2f}x")
    if "MALLOC_TRIM_THRESHOLD_" not in os.environ:
        print("  (glibc gives NumPy's freed 4 MiB blocks back to the system and faults them in again; run with")
        print("   MALLOC_TRIM_THRESHOLD_=1000000000 MALLOC_MMAP_THRESHOLD_=1000000000 to see the copies alone)")


if __name__ == "__main__":
    main()
