#!/usr/bin/python3
"""The first run of a process in a cgroup namespace whose hierarchy is mounted from above the
namespace's root, so that the pool's quota takes a search to find, against the same process reading
the same quota directly (no namespace). Builds compared side by side, interleaved.

Run as root after a build, from the repository root, where cgroup v1 has the cpu controller:

    /usr/bin/python3 bench/namespace_search_bench.py --build build [--build /other/build ...]
        [--crowd 20000] [--quota-us 1000 --quota-us 10000] [--rounds 3]

Layout, below the v1 cpu hierarchy's mount: kestrix-ns-bench-<pid>/<crowd>/c00000... holds
--crowd empty cgroups, and kestrix-ns-bench-<pid>/<ns>/root is the namespace's root (3 levels
down), with the quota (cpu.cfs_quota_us over a cpu.cfs_period_us of 100000). The two names are
chosen so that the crowd is listed first, where the search walks every one of its cgroups before it
reaches the root. Each measured process joins the root between fork and exec (so before _kestrix is
imported), runs `unshare --cgroup` for the namespace cases, installs the fixture actions into a
temporary home, compiles the 10 ms burn `each` over 64 rows and times its first run alone; then the
pool size after a further run. Every cgroup made is removed at the end, also on failure or Ctrl-C,
its processes moved out first.
"""

import argparse
import contextlib
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PERIOD_US = 100000
PIPELINE = 'import fx/1.0.0\naccept Tensor $x\n$x >> each($row) { burn(4000) } >> emit("rows")\n'
RUN_BOUND = 600.0


def v1_cpu_mount():
    with open("/proc/self/mountinfo") as lines:
        for line in lines:
            fields = line.split()
            after = fields[fields.index("-") + 1:]
            if after[0] == "cgroup" and "cpu" in after[2].split(",") and fields[3] == "/":
                return pathlib.Path(fields[4])
    raise SystemExit("no cgroup v1 hierarchy with the cpu controller is mounted from its root here")


def remove_tree(folder, mount):
    """Removes the cgroup and those below it, deepest first, moving any process to the mount root."""
    if not folder.exists():
        return
    for below in sorted((p for p in folder.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)):
        remove_cgroup(below, mount)
    remove_cgroup(folder, mount)


def remove_cgroup(folder, mount):
    for _ in range(200):
        try:
            for pid in (folder / "cgroup.procs").read_text().split():
                with contextlib.suppress(OSError):
                    (mount / "cgroup.procs").write_text(pid)
            folder.rmdir()
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.05)
    folder.rmdir()


def make_layout(mount, crowd):
    base = mount / f"kestrix-ns-bench-{os.getpid()}"
    base.mkdir()
    # Two names of which the crowd's is listed first.
    for crowd_name, ns_name in (("crowd", "ns"), ("ns", "crowd"), ("a", "b"), ("b", "a")):
        (base / crowd_name).mkdir()
        (base / ns_name).mkdir()
        order = os.listdir(base)
        if order.index(crowd_name) < order.index(ns_name):
            break
        (base / crowd_name).rmdir()
        (base / ns_name).rmdir()
    else:
        raise SystemExit("no pair of names lists the crowd first")
    for i in range(crowd):
        (base / crowd_name / f"c{i:05d}").mkdir()
    root = base / ns_name / "root"
    root.mkdir()
    (root / "cpu.cfs_period_us").write_text(str(PERIOD_US))
    return base, root


def child(fixtures):
    import _kestrix
    import _kestrix_test_hooks
    import numpy as np

    for action in ("burn",):
        _kestrix_test_hooks.install_action(os.environ["KESTRIX_ACTIONS_PATH"], "fx", "1.0.0", action,
                                           str(pathlib.Path(fixtures) / f"libkestrix_run_fixture_{action}.so"))
    pipeline = _kestrix.from_str(PIPELINE)
    value = np.zeros((64, 4), np.float32)
    start = time.perf_counter()
    pipeline.run(value)
    first = time.perf_counter() - start
    start = time.perf_counter()
    pipeline.run(value)
    second = time.perf_counter() - start
    print(json.dumps({"first": first, "second": second}), flush=True)


def measure(build, fixtures, root, namespace):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ)
        env.pop("KESTRIX_NUM_THREADS", None)
        env.pop("OMP_NUM_THREADS", None)
        env.update(HOME=home, KESTRIX_ACTIONS_PATH=f"{home}/actions", KESTRIX_PLUGINS_PATH=f"{home}/plugins",
                   PYTHONPATH=str(pathlib.Path(build).resolve() / "python"), PYTHONNOUSERSITE="1",
                   PYTHONDONTWRITEBYTECODE="1")
        command = [sys.executable, os.path.abspath(__file__), "--child", "--fixtures", str(fixtures)]
        if namespace:
            command = ["unshare", "--cgroup", *command]

        def join():
            (root / "cgroup.procs").write_text(str(os.getpid()))

        out = subprocess.run(command, env=env, cwd=home, preexec_fn=join, capture_output=True, text=True,
                             timeout=RUN_BOUND)
        if out.returncode != 0:
            raise SystemExit(f"a measured process failed: {out.stderr}")
        return json.loads(out.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--build", action="append")
    parser.add_argument("--fixtures")
    parser.add_argument("--crowd", type=int, default=20000)
    parser.add_argument("--quota-us", type=int, action="append")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.child:
        return child(args.fixtures)
    if os.geteuid() != 0:
        raise SystemExit("making cgroups takes root")
    builds = args.build or ["build"]
    fixtures = args.fixtures or str(pathlib.Path(builds[0]) / "tests" / "fixtures")
    quotas = args.quota_us or [1000, 10000]
    mount = v1_cpu_mount()
    base = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        base, root = make_layout(mount, args.crowd)
        results = {}
        for round_number in range(args.rounds):
            for quota in quotas:
                (root / "cpu.cfs_quota_us").write_text(str(quota))
                for build in builds:
                    for namespace in (True, False):
                        got = measure(build, fixtures, root, namespace)
                        key = (quota, build, "namespace" if namespace else "direct")
                        results.setdefault(key, []).append(got)
                        print(f"round {round_number} quota {quota} us {key[1]} {key[2]}: first run "
                              f"{got['first']:.3f} s, second {got['second']:.3f} s", flush=True)
        print(f"\nload average at the end: {pathlib.Path('/proc/loadavg').read_text().strip()}")
        print("| quota per 100 ms | build | reading | first run min-max (median) s | second run median s |")
        print("|---|---|---|---|---|")
        for (quota, build, reading), runs in sorted(results.items()):
            firsts = [r["first"] for r in runs]
            print(f"| {quota / 1000:g} ms | {build} | {reading} | {min(firsts):.3f}-{max(firsts):.3f} "
                  f"({statistics.median(firsts):.3f}) | {statistics.median(r['second'] for r in runs):.3f} |")
    finally:
        if base is not None:
            remove_tree(base, mount)


if __name__ == "__main__":
    main()
