#!/usr/bin/python3
"""Resident memory of a process whose action keeps the lists `kestrix check` hands it and releases them
later, on other threads.

Run after a build, from the repository root:

    /usr/bin/python3 bench/kept_lists_rss.py [--build build] [--fixtures FOLDER] [--cycles 8]

Each case runs in a child process of its own, with a temporary home, working folder and action cache
into which the shape fixture is installed as fx/1.0.0/keep (by the test-only module
_kestrix_test_hooks). A cycle is one `kestrix check` (run_cli in the process) of a pipeline whose one
call keeps the dimension lists of `--lists` tensors of 32 dimensions (512 bytes each), followed by
their release (after one cycle released on the main thread, which warms the process up):
- main_thread: fixture_release_kept() on the main thread.
- new_thread_each_cycle: fixture_release_kept() on a new Python thread, which lives on to the end.
- each_on_N_workers: a run of `each` over rows on a pool of N threads (KESTRIX_NUM_THREADS=N), whose
  process calls release the kept lists on the pool's threads.
After every cycle it prints the resident memory over that before the first, in MB. --fixtures takes
the fixture from another build, so that two engines can be measured with the same fixture. The
children run with MALLOC_MMAP_THRESHOLD_=131072 unless it is set (see SHRINKING_HEAP).
"""

import argparse
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading

CASES = {
    "main_thread": {},
    "new_thread_each_cycle": {},
    "each_on_8_workers": {"KESTRIX_NUM_THREADS": "8"},
    "each_on_32_workers": {"KESTRIX_NUM_THREADS": "32"},
}

# The C library's heap gives a large block back to the system when it is freed only below a threshold
# that grows with every such block freed: then the check's own large texts (the pipeline's, the
# report's) come and go in the heap and add noise of several MB to every figure.
SHRINKING_HEAP = {"MALLOC_MMAP_THRESHOLD_": os.environ.get("MALLOC_MMAP_THRESHOLD_", "131072")}


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_case(case, build, fixtures, cycles, lists):
    """In the child: the figures of one case, as a list of MB per cycle."""
    sys.path.insert(0, str(build / "python"))
    import numpy as np

    import _kestrix
    import _kestrix_test_hooks

    folder = tempfile.TemporaryDirectory(prefix="kestrix-kept-lists-")
    root = pathlib.Path(folder.name)
    actions = root / "actions"
    os.environ["KESTRIX_ACTIONS_PATH"] = str(actions)
    os.environ["KESTRIX_PLUGINS_PATH"] = str(root / "plugins")
    os.environ["HOME"] = str(root / "home")
    os.chdir(root)
    module = fixtures / "libkestrix_fixture_shape_action.so"
    _kestrix_test_hooks.install_action(str(actions), "fx", "1.0.0", "keep", str(module))
    tensor = "Tensor[" + ", ".join(["1"] * 32) + "]"
    (root / "keep.kest").write_text(
        "import fx/1.0.0 as fx\n"
        f"accept Composite[{', '.join([tensor] * lists)}] $x\n"
        f'$x >> fx.keep("keep", {lists})\n',
        encoding="utf-8",
    )
    # The check's report goes nowhere: only memory is measured.
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)

    rows = np.zeros((lists // 64 + 1, 1), np.float32)
    each = _kestrix.from_str("import fx/1.0.0/keep\naccept Tensor $x\n$x >> each($r) { keep } >> emit")
    fixture = None
    living = []
    stop = threading.Event()

    def check():
        if _kestrix.run_cli(["check", "keep.kest"]) != 0:
            raise RuntimeError("the check failed")

    def release_here():
        fixture.fixture_release_kept()
        fixture.fixture_reset_calls()  # its record of the calls would grow with every check

    figures = []
    start = None
    # The first cycle, released on the main thread, warms the process up: the check's own memory
    # is in use from then on.
    for cycle in range(cycles + 1):
        check()
        if fixture is None:
            # The engine's copy, by the file it mapped: dlopen gives the handle already open.
            with open("/proc/self/maps") as maps:
                mapped = next(line.split()[-1] for line in maps if line.rstrip().endswith(".so") and
                              "/keep_action-" in line)
            fixture = ctypes.CDLL(mapped)
            fixture.fixture_calls.restype = ctypes.c_char_p
            if not fixture.fixture_calls():
                raise RuntimeError("the fixture opened is not the engine's")
        if cycle == 0 or case == "main_thread":
            release_here()
        elif case == "new_thread_each_cycle":
            released = threading.Event()

            def release_and_live():
                release_here()
                released.set()
                stop.wait()

            thread = threading.Thread(target=release_and_live)
            thread.start()
            living.append(thread)
            released.wait()
        else:
            each.run(rows)  # a process call for every 64 kept lists
            release_here()  # nothing left by now but the record of the calls
        if cycle == 0:
            start = resident_bytes()
        else:
            figures.append(round((resident_bytes() - start) / 1e6, 1))
    stop.set()
    for thread in living:
        thread.join()
    os.chdir("/")
    folder.cleanup()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the CMake build folder (default: build)")
    parser.add_argument("--fixtures", help="the folder of the fixture modules (default: the build's)")
    parser.add_argument("--cycles", type=int, default=8)
    parser.add_argument("--lists", type=int, default=20_000, help="lists kept per check")
    parser.add_argument("--case", choices=CASES, help=argparse.SUPPRESS)  # in the child
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    fixtures = pathlib.Path(args.fixtures).resolve() if args.fixtures else build / "tests" / "fixtures"

    if args.case:
        answer = os.fdopen(os.dup(1), "w")
        print(json.dumps(run_case(args.case, build, fixtures, args.cycles, args.lists)), file=answer)
        return

    failed = False
    for case, settings in CASES.items():
        child = subprocess.run(
            [sys.executable, __file__, "--build", str(build), "--fixtures", str(fixtures), "--cycles",
             str(args.cycles), "--lists", str(args.lists), "--case", case],  # fmt: skip
            env=dict(os.environ, **settings, **SHRINKING_HEAP),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
        if child.returncode != 0 or not child.stdout.strip():
            failed = True
            print(f"{case:<24} failed: {child.stderr.strip()[-600:]}")
            continue
        figures = json.loads(child.stdout)
        print(f"{case:<24} MB over the start after each cycle: {', '.join(str(f) for f in figures)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
