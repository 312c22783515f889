#!/usr/bin/python3
"""Times the benchmarks of an earlier commit and of the working tree side by side, in one run.

    /usr/bin/python3 bench/compare.py --base 78dd883 [--rounds 5] [--bench NAME ...] [--filter REGEX]
                                      [--noise 5] [--markdown FILE] [--json FILE] [--jobs 6] [--long]
                                      [--timeline]
    /usr/bin/python3 bench/compare.py --clean

The earlier commit is checked out with `git worktree add --detach` into build-compare/<commit>/src
and built in build-compare/<commit>/build; the working tree is built in build-compare/work. Both are
Release builds that leave the user-site copies of _kestrix alone; ninja builds only the chosen
benchmarks (with _kestrix and the fixture actions for the small runs) and rebuilds only what
changed (--jobs parallel jobs).

Each round runs every chosen benchmark program once in the old build and once in the new one, one
after the other, so that both see the same machine; which build goes first alternates from round
to round (old first in odd rounds, new first in even ones). tensor_bench is followed by a crowded
pass of its (read_baseline|tensor_max_abs)/U8 benchmarks with KESTRIX_NUM_THREADS=8 in a process
pinned to two processors, reported as "tensor_bench[8 threads on 2 cpus]/...". Then the Python
small-run benchmark (small_runs_bench.py, with its crowded cases: processes at once, a process
beside busy loops placed in its session, in one other session, each in a session of its own and
so with autogroups off, 8 threads on 2 processors, an `each` whose bodies sleep, a process under a
CPU quota or of a low cpu.shares, fresh processes' first seconds beside busy loops; with --long
also its compute-bound loops of 2 and 150 ms a run) runs once against each build's _kestrix, both
calling the fixture actions of the working tree's build. With --timeline,
its timelines (busy loops that come and go) and short processes follow, each case a turn of its
own that both builds run one after the other, its one-thread reference a turn of its own too.
A benchmark's figure in a round is Google Benchmark's time per iteration (its manual time where it
reports one), or a small-run case's best batch (a crowded case's best window: the time per run of
all its processes together, the inverse of their runs per second; a timeline's time per run over
its pattern; short processes' the inverse of their median runs per second); the title gives the
machine's load average at the end of the small-run cases, and the cases skipped (such as those
that need root) are listed as not run, with why. The table shows per benchmark the best and the
median over the rounds of both builds, the new/old ratios of the real time and of the processor
time, and in how many rounds the new build was the slower one; then the ratios of the counters
that vary; then, for timelines, per case the old build, the new one and its one-thread reference
with their medians of runs, runs per second in the busy and the idle stretches (whole, and
steady: without the first 0.5 s of each), of the worst idle stretch and of the idle lead-in, and
per round the seconds until a window's rate came back to 0.9x the idle rate after the busy loops
left (the worst gone stretch's, or in how many it never did) against the build's own lead-in and
against the old build's in the same round; for short processes the median runs per second, the
lowest and the highest; for fresh processes' first seconds their runs per second over their first
1, 2 and 4 s (the medians, lowest and highest; the medians also as counters); then the benchmarks
that only one build has, the benchmarks that failed (a Google Benchmark run that reports an error,
a program that exits with an error, a small-run case that fails) and those that were not run, and
the benchmarks whose best real time, or best processor time, grew by more than --noise percent.
--json writes all that each benchmark reported in each round and build, a timeline's windows of
0.2 s too, for a plot.

--clean removes build-compare: the worktrees registered there and the builds.
"""

import argparse
import datetime
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import small_runs_bench

SMALL_RUNS = "small_runs"
# tensor_bench's short passes again, with more pool threads than processors.
CROWDED_TENSOR = "tensor_bench[8 threads on 2 cpus]"
CROWDED_TENSOR_FILTER = "(read_baseline|tensor_max_abs)/U8"
CROWDED_TENSOR_THREADS = "8"
CROWDED_TENSOR_CPUS = 2
PYTHON_TARGETS = ["_kestrix", "_kestrix_test_hooks"]
FIXTURE_TARGETS = ["kestrix_run_fixture_noop", "kestrix_run_fixture_sleep", "kestrix_run_fixture_burn"]
UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# Google Benchmark's own fields of a run; every other number in it is a counter. Its byte and item
# rates restate the time, so they are left out too.
RUN_FIELDS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name",
    "aggregate_unit", "error_occurred", "error_message", "label", "bytes_per_second", "items_per_second",
}


def git(*args, cwd):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def progress(text):
    print(text, file=sys.stderr, flush=True)


# Building


def checkout_base(top, folder, rev):
    """The folder of `rev`, whose src is a detached worktree of it (made on first use) and whose
    build is its build folder."""
    commit = git("rev-parse", "--verify", f"{rev}^{{commit}}", cwd=top)
    source = folder / commit[:12] / "src"
    if not source.exists():
        progress(f"checking out {rev} ({commit[:12]}) into {source}")
        git("worktree", "add", "--detach", str(source), commit, cwd=top)
    elif git("rev-parse", "HEAD", cwd=source) != commit:
        raise SystemExit(f"{source} is not at {commit}; remove it with --clean")
    return source.parent


def defined_targets(build_folder):
    """The targets of a configured build folder (`ninja -t targets`: "name: rule" lines)."""
    listing = subprocess.run(["ninja", "-C", str(build_folder), "-t", "targets", "all"], check=True,
                             capture_output=True, text=True).stdout
    return {line.split(": ")[0] for line in listing.splitlines()}


def configure(source, build_folder):
    """Configures a build folder (once); returns its benchmark programs' names and all its targets."""
    if not (build_folder / "build.ninja").exists():
        progress(f"configuring {build_folder}")
        # Release at -O3 draws warnings that RelWithDebInfo does not, so warnings stay warnings here.
        subprocess.run(["cmake", "-S", str(source), "-B", str(build_folder), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DKESTRIX_PYTHON_USER_SITE=OFF", "-DKESTRIX_WERROR=OFF"],
                       check=True, stdout=sys.stderr)
    targets = defined_targets(build_folder)
    programs = sorted(name.removeprefix("bench/") for name in targets if re.fullmatch(r"bench/\w+_bench", name))
    return programs, targets


def build(build_folder, targets, wanted_targets, jobs):
    """Builds those of `wanted_targets` that the configured folder defines (of `targets`). The
    build's output goes to standard error, beside the progress."""
    wanted = [target for target in wanted_targets if target in targets]
    if not wanted:
        return
    progress(f"building {build_folder}")
    done = subprocess.run(["cmake", "--build", str(build_folder), "-j", str(jobs), "--target", *wanted],
                          stdout=sys.stderr)
    if done.returncode != 0:
        raise SystemExit(f"building {build_folder} failed (its output is above)")


def clean(top, folder):
    listing = git("worktree", "list", "--porcelain", cwd=top)
    for line in listing.splitlines():
        path = pathlib.Path(line.removeprefix("worktree ")) if line.startswith("worktree ") else None
        if path and path.is_relative_to(folder):
            progress(f"removing the worktree {path}")
            git("worktree", "remove", "--force", str(path), cwd=top)
    shutil.rmtree(folder, ignore_errors=True)
    git("worktree", "prune", cwd=top)


# Running


class Sample:
    """One benchmark's figures in one round: seconds of real and processor time, counters, and all
    that the benchmark reported (`raw`, for --json)."""

    def __init__(self, real, cpu, counters, raw=None):
        self.real, self.cpu, self.counters, self.raw = real, cpu, counters, raw


def scratch_env(folder):
    env = dict(os.environ)
    # Earlier builds ignore it: with it, the two builds' pools would differ in size.
    env.pop("OMP_NUM_THREADS", None)
    env.update(HOME=str(folder), KESTRIX_ACTIONS_PATH=str(folder / "actions"),
               KESTRIX_PLUGINS_PATH=str(folder / "plugins"))
    return env


def last_line(text):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1].strip()[:300] if lines else "no message"


def run_program(program, pattern, label=None, threads=None, cpus=None, name_filter=""):
    """Runs one benchmark program once; returns its samples by <label>/<benchmark name> (the label
    is the program's name unless given), and its failures by the same names (the program's own name
    when it exits with an error). `threads` sets KESTRIX_NUM_THREADS, `cpus` pins it to those
    processors, and `name_filter` keeps only the benchmarks whose names it finds."""
    label = label or program.name
    with tempfile.TemporaryDirectory(prefix="kestrix-compare-") as scratch:
        folder = pathlib.Path(scratch)
        out = folder / "out.json"
        command = [str(program), f"--benchmark_out={out}", "--benchmark_out_format=json"]
        if pattern:
            command.append(f"--benchmark_filter={pattern}")
        env = scratch_env(folder)
        if threads is not None:
            env["KESTRIX_NUM_THREADS"] = threads
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        done = subprocess.run(command, cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True, preexec_fn=pin)
        failures = {}
        if done.returncode != 0:
            progress(f"  {label} failed (exit code {done.returncode}):\n{done.stderr[-2000:]}")
            failures[label] = f"exit code {done.returncode}: {last_line(done.stderr)}"
        # A filter that finds no benchmark of the program leaves the file empty; a program that
        # dies may leave it cut short.
        text = out.read_text() if out.exists() else ""
        try:
            runs = json.loads(text)["benchmarks"] if text else []
        except (ValueError, KeyError):
            runs = []
    samples = {}
    for run in runs:
        if run.get("run_type", "iteration") != "iteration" or not re.search(name_filter, run["name"]):
            continue
        name = f"{label}/{run['name']}"
        if run.get("error_occurred"):
            failures[name] = run.get("error_message") or "error"
            progress(f"  {name} failed: {failures[name]}")
            continue
        scale = UNIT_SECONDS[run["time_unit"]]
        counters = {key: value for key, value in run.items()
                    if key not in RUN_FIELDS and isinstance(value, (int, float))}
        samples[name] = Sample(run["real_time"] * scale, run["cpu_time"] * scale, counters, run)
    return samples, failures


SMALL_RUN_COUNTERS = ("cpu_per_wall_second", "runs_per_second", "p99_run_seconds", "slowest_over_fastest",
                      "worst_run_seconds")


def small_run_sample(case):
    """A small-run case's figures as a Sample: a plain or crowded case's best batch or window; a
    timeline's time per run over its pattern; short processes' median time per run (fresh
    processes' first seconds with their median runs per second over each as counters)."""
    if case.get("kind") in ("timeline", "short", "first_seconds"):
        counters = {key: case[key] for key in map(small_runs_bench.first_key, case.get("marks", ()))}
        return Sample(1 / case["runs_per_second"], case["cpu_per_run"], counters, case)
    counters = {key: case[key] for key in SMALL_RUN_COUNTERS if key in case}
    return Sample(case["real_best"], case["cpu_best"], counters, case)


def run_small_runs(build_folder, fixtures, pattern, long, timeline):
    """Runs the Python small-run benchmark once against a build's _kestrix (with its long cases
    where `long`, its timelines and short processes where `timeline`); returns its samples, its
    failures and its skipped cases (with why), each by name, and the load averages its cases ended
    with."""
    script = pathlib.Path(__file__).with_name("small_runs_bench.py")
    command = [sys.executable, str(script), "--build", str(build_folder), "--fixtures", str(fixtures), "--json"]
    if pattern:
        command += ["--filter", pattern]
    if long:
        command.append("--long")
    if timeline:
        command.append("--timeline")
    done = subprocess.run(command, capture_output=True, text=True)
    samples, failures, skipped, loads = {}, {}, {}, []
    for line in done.stdout.splitlines():
        try:
            case = json.loads(line)
        except ValueError:
            continue
        name = f"{SMALL_RUNS}/{case['name']}"
        if "error" in case:
            failures[name] = case["error"]
            progress(f"  {name} failed: {case['error']}\n{case.get('detail', '')}")
        elif "skipped" in case:
            skipped[name] = case["skipped"]
        else:
            samples[name] = small_run_sample(case)
            loads.append(case["load_1min"])
    # A case that fails is reported in its line and makes the script exit with status 1; any other
    # error stops the script.
    if done.returncode != 0 and not failures:
        progress(f"  {script.name} failed (exit code {done.returncode}):\n{done.stderr[-2000:]}")
        failures[SMALL_RUNS] = f"exit code {done.returncode}: {last_line(done.stderr)}"
    return samples, failures, skipped, loads


# Reporting
#
# Samples are kept by benchmark name, then by round: {name: {round: Sample}}.


def seconds_text(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def ratio_text(new, old):
    return f"{new / old:.3f}" if old > 0 else "-"


def figures(rounds, field):
    return [getattr(sample, field) for sample in rounds.values()]


def best_ratio(old_rounds, new_rounds, field):
    old_best = min(figures(old_rounds, field))
    return min(figures(new_rounds, field)) / old_best if old_best > 0 else 0.0


def compare_row(name, old_rounds, new_rounds):
    old_real, new_real = figures(old_rounds, "real"), figures(new_rounds, "real")
    old_cpu, new_cpu = figures(old_rounds, "cpu"), figures(new_rounds, "cpu")
    paired = [r for r in old_rounds if r in new_rounds]
    slower = sum(1 for r in paired if new_rounds[r].real > old_rounds[r].real)
    median = statistics.median
    return [name,
            seconds_text(min(old_real)), seconds_text(min(new_real)), ratio_text(min(new_real), min(old_real)),
            seconds_text(median(old_real)), seconds_text(median(new_real)),
            ratio_text(median(new_real), median(old_real)),
            ratio_text(min(new_cpu), min(old_cpu)), ratio_text(median(new_cpu), median(old_cpu)),
            f"{slower}/{len(paired)}"]


def counter_rows(name, old_rounds, new_rounds):
    """Medians of the counters both builds report, where they vary at all (not a thread count)."""
    rows = []
    old_names = set().union(*(sample.counters for sample in old_rounds.values()))
    new_names = set().union(*(sample.counters for sample in new_rounds.values()))
    for counter in sorted(old_names & new_names):
        old_values = [s.counters[counter] for s in old_rounds.values() if counter in s.counters]
        new_values = [s.counters[counter] for s in new_rounds.values() if counter in s.counters]
        if len(set(old_values + new_values)) <= 1:
            continue
        old_median, new_median = statistics.median(old_values), statistics.median(new_values)
        rows.append([f"{name} {counter}", f"{old_median:.4g}", f"{new_median:.4g}", ratio_text(new_median, old_median)])
    return rows


def lone_row(name, rounds, which):
    real = figures(rounds, "real")
    return [name, which, seconds_text(min(real)), seconds_text(statistics.median(real))]


MAIN_HEADER = ["benchmark", "old best", "new best", "new/old best", "old median", "new median", "new/old median",
               "cpu new/old best", "cpu new/old median", "new slower"]


def failure_rows(failures, rounds):
    """One row per failed benchmark: in which build, in which rounds, and the first message."""
    rows = []
    for name in sorted(failures):
        builds = failures[name]
        which = " and ".join(label for label in ("old", "new") if label in builds)
        failed_rounds = sorted({r for label in builds for r in builds[label]})
        when = f"all {rounds}" if len(failed_rounds) == rounds else ", ".join(map(str, failed_rounds))
        first = next(iter(builds.values()))
        message = " ".join(first[min(first)].split())
        rows.append([name, which, when, message[:200]])
    return rows


# Timelines and short processes: their own tables, from all that each case reported.


def raws(rounds):
    return [sample.raw for sample in rounds.values()]


def median_of(rounds, key):
    values = [raw[key] for raw in raws(rounds) if raw.get(key) is not None]
    return statistics.median(values) if values else None


def number_text(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def recoveries_text(recoveries):
    """One round's way back to the idle rate: the seconds after the busy loops left (the worst over
    several gone stretches), or in how many it did not come back."""
    missed = recoveries.count(None)
    if len(recoveries) == 1:
        return "never" if missed else f"{recoveries[0]:.1f}"
    return f"{missed}/{len(recoveries)} never" if missed else f"{max(recoveries):.1f}"


def recoveries_against(raw, reference):
    """A timeline's way back, from its windows, to RECOVERED of another rate: per gone stretch, the
    seconds to the end of its first window that reaches it, or None."""
    window, found = raw["window"], []
    for stretch in raw["stretches"]:
        if stretch["busy"]:
            continue
        inside = [(t, rate) for t, rate in raw["series"]
                  if stretch["start"] - 1e-6 <= t <= stretch["end"] - window + 1e-6]
        found.append(next((round(t + window - stretch["start"], 3) for t, rate in inside
                           if rate >= small_runs_bench.RECOVERED * reference), None))
    return found


def timeline_rows(name, runs_by_build):
    """Rows of one timeline: per build its medians over the rounds, the way back in each round to
    its own idle rate before the busy loops came and to the old build's in the same round."""
    old_runs = median_of(runs_by_build[0][1], "runs")
    old_before = {r: sample.raw["idle_before_runs_per_second"] for r, sample in runs_by_build[0][1].items()}
    rows = []
    for label, rounds in runs_by_build:
        worst = [raw["idle_worst_stretch_runs_per_second"] for raw in raws(rounds)]
        own = " ".join(recoveries_text(raw["recovery_seconds"]) for raw in raws(rounds))
        against_old = " ".join(recoveries_text(recoveries_against(sample.raw, old_before[r]))
                               for r, sample in rounds.items() if r in old_before)
        runs = median_of(rounds, "runs")
        rows.append([name, label, f"{runs:.0f}", number_text(median_of(rounds, "busy_runs_per_second")),
                     number_text(median_of(rounds, "idle_runs_per_second")),
                     number_text(median_of(rounds, "idle_steady_runs_per_second")), number_text(min(worst)),
                     number_text(median_of(rounds, "idle_before_runs_per_second")), own or "-", against_old or "-",
                     ratio_text(runs, old_runs) if old_runs else "-"])
    return rows


def short_rows(name, runs_by_build):
    """Rows of short processes: per build the median over the rounds of their median runs per
    second, the lowest and highest of any process in any round."""
    old_rate = median_of(runs_by_build[0][1], "runs_per_second")
    return [[name, label, number_text(median_of(rounds, "runs_per_second")),
             number_text(min(raw["runs_per_second_lowest"] for raw in raws(rounds))),
             number_text(max(raw["runs_per_second_highest"] for raw in raws(rounds))),
             ratio_text(median_of(rounds, "runs_per_second"), old_rate) if old_rate else "-"]
            for label, rounds in runs_by_build]


def first_seconds_rows(name, runs_by_build):
    """Rows of fresh processes' first seconds: per build and per span from their first run, the
    median over the rounds of their median runs per second, with the lowest and highest of any
    process in any round; then new/old of the medians."""
    marks = raws(runs_by_build[0][1])[0]["marks"]
    keys = [small_runs_bench.first_key(mark) for mark in marks]
    old_rates = [median_of(runs_by_build[0][1], key) for key in keys]
    rows = []
    for label, rounds in runs_by_build:
        spans = [f"{number_text(median_of(rounds, key))} ({min(raw[f'{key}_lowest'] for raw in raws(rounds)):.1f} to "
                 f"{max(raw[f'{key}_highest'] for raw in raws(rounds)):.1f})" for key in keys]
        ratios = " ".join(ratio_text(median_of(rounds, key), old) if old else "-" for key, old in zip(keys, old_rates))
        rows.append([name, label, *spans, ratios])
    return rows


def first_seconds_header(marks):
    spans = ", ".join(f"{mark:g} s" for mark in marks)
    return ["case", "build", *(f"first {mark:g} s runs/s (lowest to highest)" for mark in marks),
            f"new/old ({spans})"]


TIMELINE_HEADER = ["case", "build", "runs", "busy runs/s", "idle runs/s", "idle steady", "worst idle stretch",
                   "idle before", "back (own idle), s", "back (old idle), s", "runs / old's"]
SHORT_HEADER = ["case", "build", "runs/s median", "lowest", "highest", "new/old"]


def kind_sections(old, new):
    """The tables of the timelines, of the short processes and of fresh processes' first seconds:
    per case the old build, the new one and the new one's one-thread reference (the old one's where
    the new has none)."""
    tables = {"timeline": [], "short": [], "first_seconds": []}
    marks = None
    for name in [*old, *(name for name in new if name not in old)]:
        sample = next(iter((old.get(name) or new[name]).values()))
        kind = (sample.raw or {}).get("kind")
        if kind not in tables or name.endswith("_1_thread") or name not in old or name not in new:
            continue
        by_build = [("old", old[name]), ("new", new[name])]
        reference = new.get(f"{name}_1_thread") or old.get(f"{name}_1_thread")
        if reference:
            by_build.append(("1 thread", reference))
        rows = {"timeline": timeline_rows, "short": short_rows, "first_seconds": first_seconds_rows}[kind]
        tables[kind] += rows(name.removeprefix(f"{SMALL_RUNS}/"), by_build)
        marks = marks or sample.raw.get("marks")
    sections = []
    if tables["timeline"]:
        sections.append(("Timelines: busy loops that come and go (medians over the rounds; \"back\": per round, "
                         f"seconds until a window reaches {small_runs_bench.RECOVERED:g}x the idle rate before, "
                         "the worst gone stretch)", (TIMELINE_HEADER, tables["timeline"])))
    if tables["short"]:
        sections.append(("Short processes beside busy loops (runs per second from each one's first run)",
                         (SHORT_HEADER, tables["short"])))
    if tables["first_seconds"]:
        sections.append(("First seconds of fresh processes beside busy loops (runs per second from each one's "
                         "first run; medians over the rounds)", (first_seconds_header(marks), tables["first_seconds"])))
    return sections


def report(title_lines, old, new, noise, not_run, failures, rounds):
    """The report as (heading, body) sections, a body being a table (header, rows) or lines."""
    both = [name for name in new if name in old]
    main_rows = [compare_row(name, old[name], new[name]) for name in both]
    counters = [row for name in both for row in counter_rows(name, old[name], new[name])]
    lone = ([lone_row(name, old[name], "old") for name in old if name not in new]
            + [lone_row(name, new[name], "new") for name in new if name not in old])
    limit = 1 + noise / 100
    slower = [[name, f"{best_ratio(old[name], new[name], 'real'):.3f}"] for name in both
              if best_ratio(old[name], new[name], "real") > limit]
    # Workers that spin or wake for nothing cost processor time while the real time stays.
    busier = [[name, f"{best_ratio(old[name], new[name], 'cpu'):.3f}"] for name in both
              if best_ratio(old[name], new[name], "cpu") > limit]

    sections = [("", title_lines), ("Real time (best and median over the rounds)", (MAIN_HEADER, main_rows))]
    if counters:
        counter_header = ["benchmark counter", "old", "new", "new/old"]
        sections.append(("Counters (median over the rounds)", (counter_header, counters)))
    sections += kind_sections(old, new)
    if lone:
        sections.append(("In one build only", (["benchmark", "build", "best", "median"], lone)))
    sections.append(("Failed", (["benchmark", "build", "rounds", "message"], failure_rows(failures, rounds))
                     if failures else ["none"]))
    if not_run:
        sections.append(("Not run", not_run))
    sections.append((f"Slower by more than {noise:g}% (best real time)",
                     (["benchmark", "new/old best"], slower) if slower else ["none"]))
    sections.append((f"More processor time by more than {noise:g}% (best)",
                     (["benchmark", "cpu new/old best"], busier) if busier else ["none"]))
    return sections


# Columns of text, aligned left; the others hold figures, aligned right.
TEXT_COLUMNS = {"benchmark", "benchmark counter", "message", "case", "build"}


def text_table(header, rows):
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    lines = ["  ".join(cell.ljust(width) if header[i] in TEXT_COLUMNS else cell.rjust(width)
                       for i, (cell, width) in enumerate(zip(row, widths))).rstrip() for row in [header, *rows]]
    lines.insert(1, "  ".join("-" * width for width in widths))
    return "\n".join(lines)


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if column in TEXT_COLUMNS else "---:" for column in header) + "|"]
    lines += ["| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def render(sections, markdown):
    parts = []
    for heading, body in sections:
        if heading:
            parts.append(f"#### {heading}" if markdown else f"{heading}:")
        if isinstance(body, tuple):
            parts.append(markdown_table(*body) if markdown else text_table(*body))
        else:
            parts.append("\n".join(f"- {line}" if markdown else line for line in body))
    return "\n\n".join(parts) + "\n"


# The run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("--base", help="the earlier commit to compare with (e.g. 78dd883 or main)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of old and new runs (default: 5)")
    parser.add_argument("--bench", action="append", default=[],
                        help=f"a benchmark program to run (e.g. run_bench, or {SMALL_RUNS}); repeatable; default: all")
    parser.add_argument("--filter", default="", help="only the benchmarks this regular expression finds "
                        "(--benchmark_filter, and the small-run cases' names)")
    parser.add_argument("--noise", type=float, default=5.0,
                        help="percent by which a best may grow unreported (default: 5)")
    parser.add_argument("--markdown", type=pathlib.Path, help="also write the report as Markdown to this file")
    parser.add_argument("--jobs", type=int, default=6, help="parallel build jobs (default: 6)")
    parser.add_argument("--long", action="store_true",
                        help="also the small-run benchmark's long cases (compute-bound loops of 2 and 150 ms a run)")
    parser.add_argument("--timeline", action="store_true",
                        help="also the small-run benchmark's timelines (busy loops that come and go) and short "
                        "processes, each case its own turn")
    parser.add_argument("--json", type=pathlib.Path,
                        help="also write every figure of every round to this file as JSON (timelines' windows too)")
    parser.add_argument("--clean", action="store_true", help="remove build-compare (its worktrees and builds) and stop")
    args = parser.parse_args()

    top = pathlib.Path(git("rev-parse", "--show-toplevel", cwd=pathlib.Path(__file__).parent))
    folder = top / "build-compare"
    if args.clean:
        clean(top, folder)
        return
    if not args.base:
        parser.error("--base is required")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")

    base = checkout_base(top, folder, args.base)
    old_build, new_build = base / "build", folder / "work"
    old_programs, old_targets = configure(base / "src", old_build)
    new_programs, new_targets = configure(top, new_build)
    known = sorted(set(old_programs) | set(new_programs)) + [SMALL_RUNS]
    unknown = [name for name in args.bench if name not in known]
    if unknown:
        parser.error(f"unknown benchmark {', '.join(unknown)}; choose from {', '.join(known)}")
    chosen = args.bench or known
    python = PYTHON_TARGETS if SMALL_RUNS in chosen else []
    build(old_build, old_targets, chosen + python, args.jobs)
    build(new_build, new_targets, chosen + python + (FIXTURE_TARGETS if python else []), args.jobs)
    programs = [p for p in chosen if p in old_programs and p in new_programs]
    not_run = [f"{p}: only in the {'old' if p in old_programs else 'new'} build"
               for p in chosen if p != SMALL_RUNS and p not in programs]
    # The crowded pass of tensor_bench follows its plain one, on two of the processors this
    # process may run on.
    allowed = sorted(os.sched_getaffinity(0))
    crowded_cpus = set(allowed[-CROWDED_TENSOR_CPUS:])
    turns = []
    for program in programs:
        turns.append(program)
        if program == "tensor_bench":
            if len(allowed) >= CROWDED_TENSOR_CPUS:
                turns.append(CROWDED_TENSOR)
            else:
                not_run.append(f"{CROWDED_TENSOR}: needs {CROWDED_TENSOR_CPUS} processors; "
                               f"this process may use {len(allowed)}")
    if SMALL_RUNS in chosen:
        if small_runs_bench.selected(args.filter, args.long, timeline=False):
            turns.append(SMALL_RUNS)
        if args.timeline:
            # Each a turn of its own, so that both builds run it minutes apart at most.
            turns += [f"{SMALL_RUNS}/{name}" for name in small_runs_bench.selected(args.filter, args.long, True)
                      if small_runs_bench.is_timeline(name)]
    fixtures = new_build / "tests" / "fixtures"

    old, new = {}, {}
    failures, skipped_cases = {}, {}
    small_run_loads = {"old": [], "new": []}
    builds = [("old", old_build, old), ("new", new_build, new)]
    for round_number in range(1, args.rounds + 1):
        # Whichever runs first may find the machine quieter, or its caches colder: take turns.
        order = builds if round_number % 2 == 1 else builds[::-1]
        for turn in turns:
            progress(f"round {round_number}/{args.rounds}: {turn} ({' then '.join(label for label, _, _ in order)})")
            for label, build_folder, samples in order:
                if turn.startswith(SMALL_RUNS):
                    case = turn.removeprefix(f"{SMALL_RUNS}/")
                    pattern = args.filter if turn == SMALL_RUNS else f"^{re.escape(case)}$"
                    found, failed, skipped, loads = run_small_runs(build_folder, fixtures, pattern, args.long,
                                                                   timeline=turn != SMALL_RUNS)
                    skipped_cases.update(skipped)
                    small_run_loads[label] += loads
                elif turn == CROWDED_TENSOR:
                    found, failed = run_program(build_folder / "bench" / "tensor_bench", CROWDED_TENSOR_FILTER,
                                                label=CROWDED_TENSOR, threads=CROWDED_TENSOR_THREADS,
                                                cpus=crowded_cpus, name_filter=args.filter)
                else:
                    found, failed = run_program(build_folder / "bench" / turn, args.filter)
                for name, sample in found.items():
                    samples.setdefault(name, {})[round_number] = sample
                for name, message in failed.items():
                    failures.setdefault(name, {}).setdefault(label, {})[round_number] = message
    not_run += [f"{name}: skipped, {why}" for name, why in sorted(skipped_cases.items())]

    head = git("rev-parse", "--short=12", "HEAD", cwd=top)
    dirty = " with uncommitted changes" if git("status", "--porcelain", "--untracked-files=no", cwd=top) else ""
    title = [f"old: {args.base} ({base.name}); new: working tree at {head}{dirty}",
             f"{args.rounds} round(s), interleaved, old first in odd rounds and new first in even ones; "
             f"{datetime.datetime.now():%Y-%m-%d %H:%M}, load average {os.getloadavg()[0]:.1f} on "
             f"{os.cpu_count()} logical processors",
             "Ratios are new/old: above 1 is slower. \"new slower\": rounds in which new took longer than old."]
    if any(small_run_loads.values()):
        title.insert(2, "small runs: 1-minute load average at the end of a case, " + "; ".join(
            f"{label} build median {statistics.median(loads):.1f}, highest {max(loads):.1f}"
            for label, loads in small_run_loads.items() if loads))
    if CROWDED_TENSOR in turns:
        title.insert(2, f"{CROWDED_TENSOR}: KESTRIX_NUM_THREADS={CROWDED_TENSOR_THREADS} on processors "
                        f"{','.join(map(str, sorted(crowded_cpus)))}")
    if failures:
        title.append(f"{len(failures)} benchmark(s) FAILED in at least one round: see \"Failed\" below.")
    sections = report(title, old, new, args.noise, not_run, failures, args.rounds)
    print(render(sections, markdown=False), end="")
    if args.markdown:
        args.markdown.write_text(render(sections, markdown=True))
    if args.json:
        figures = {name: {label: {r: sample.raw for r, sample in rounds.get(name, {}).items()}
                          for label, rounds in (("old", old), ("new", new))}
                   for name in [*old, *(name for name in new if name not in old)]}
        args.json.write_text(json.dumps({"title": title, "base": args.base, "rounds": args.rounds, "figures": figures,
                                         "failures": failures, "not_run": not_run}, indent=1))
    if failures:
        progress(f"{len(failures)} benchmark(s) failed: {', '.join(sorted(failures))}")


if __name__ == "__main__":
    main()
