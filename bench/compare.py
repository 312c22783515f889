#!/usr/bin/python3
"""Times the benchmarks of an earlier commit and of the working tree side by side, in one run.

    /usr/bin/python3 bench/compare.py --base 78dd883 [--rounds 5] [--bench NAME ...] [--filter REGEX]
                                      [--noise 5] [--markdown FILE]
    /usr/bin/python3 bench/compare.py --clean

The earlier commit is checked out with `git worktree add --detach` into build-compare/<commit>/src
and built in build-compare/<commit>/build; the working tree is built in build-compare/work. Both are
Release builds that leave the user-site copies of _kestrix alone; ninja rebuilds only what changed.

Each round runs every chosen benchmark program once in the old build and once in the new one, one
after the other (old, new, old, new ...), so that both see the same machine; then the Python
small-run benchmark (small_runs_bench.py) once against each build's _kestrix, both calling the
fixture actions of the working tree's build. A benchmark's figure in a round is Google Benchmark's
time per iteration (its manual time where it reports one), or a small-run case's best batch. The
table shows per benchmark the best and the median over the rounds of both builds, the new/old
ratios of the real time and of the processor time, and in how many rounds the new build was the
slower one; then the ratios of the counters that vary, the benchmarks that only one build has, and
the benchmarks whose best real time, or best processor time, grew by more than --noise percent.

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

SMALL_RUNS = "small_runs"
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


def build(source, build_folder, wanted_targets, jobs):
    """Configures (once) and builds the benchmark programs and those of `wanted_targets` that this
    commit defines; returns the benchmark programs' names. The build's output goes to standard
    error, beside the progress."""
    if not (build_folder / "build.ninja").exists():
        progress(f"configuring {build_folder}")
        # Release at -O3 draws warnings that RelWithDebInfo does not, so warnings stay warnings here.
        subprocess.run(["cmake", "-S", str(source), "-B", str(build_folder), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DKESTRIX_PYTHON_USER_SITE=OFF", "-DKESTRIX_WERROR=OFF"],
                       check=True, stdout=sys.stderr)
    targets = defined_targets(build_folder)
    programs = sorted(name.removeprefix("bench/") for name in targets if re.fullmatch(r"bench/\w+_bench", name))
    progress(f"building {build_folder}")
    done = subprocess.run(["cmake", "--build", str(build_folder), "-j", str(jobs), "--target", *programs,
                           *[target for target in wanted_targets if target in targets]], stdout=sys.stderr)
    if done.returncode != 0:
        raise SystemExit(f"building {build_folder} failed (its output is above)")
    return programs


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
    """One benchmark's figures in one round: seconds of real and processor time, and counters."""

    def __init__(self, real, cpu, counters):
        self.real, self.cpu, self.counters = real, cpu, counters


def scratch_env(folder):
    env = dict(os.environ)
    env.update(HOME=str(folder), KESTRIX_ACTIONS_PATH=str(folder / "actions"),
               KESTRIX_PLUGINS_PATH=str(folder / "plugins"))
    return env


def run_program(program, pattern):
    """Runs one benchmark program once; returns its samples by <program>/<benchmark name>."""
    with tempfile.TemporaryDirectory(prefix="kestrix-compare-") as scratch:
        folder = pathlib.Path(scratch)
        out = folder / "out.json"
        command = [str(program), f"--benchmark_out={out}", "--benchmark_out_format=json"]
        if pattern:
            command.append(f"--benchmark_filter={pattern}")
        done = subprocess.run(command, cwd=folder, env=scratch_env(folder), stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            progress(f"  {program} failed (exit code {done.returncode}):\n{done.stderr[-2000:]}")
            return {}
        # A filter that finds no benchmark of the program leaves the file empty.
        text = out.read_text() if out.exists() else ""
        runs = json.loads(text)["benchmarks"] if text else []
    samples = {}
    for run in runs:
        if run.get("run_type", "iteration") != "iteration" or run.get("error_occurred"):
            continue
        scale = UNIT_SECONDS[run["time_unit"]]
        counters = {key: value for key, value in run.items()
                    if key not in RUN_FIELDS and isinstance(value, (int, float))}
        samples[f"{program.name}/{run['name']}"] = Sample(run["real_time"] * scale, run["cpu_time"] * scale, counters)
    return samples


def run_small_runs(build_folder, fixtures, pattern):
    """Runs the Python small-run benchmark once against a build's _kestrix."""
    script = pathlib.Path(__file__).with_name("small_runs_bench.py")
    command = [sys.executable, str(script), "--build", str(build_folder), "--fixtures", str(fixtures), "--json"]
    if pattern:
        command += ["--filter", pattern]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        progress(f"  {script.name} failed (exit code {done.returncode}):\n{done.stderr[-2000:]}")
        return {}
    samples = {}
    for line in done.stdout.splitlines():
        case = json.loads(line)
        counters = {"cpu_per_wall_second": case["cpu_per_wall_second"]} if "cpu_per_wall_second" in case else {}
        samples[f"{SMALL_RUNS}/{case['name']}"] = Sample(case["real_best"], case["cpu_best"], counters)
    return samples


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


def report(title_lines, old, new, noise, skipped_programs):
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
    if lone:
        sections.append(("In one build only", (["benchmark", "build", "best", "median"], lone)))
    if skipped_programs:
        sections.append(("Not run", [f"{program}: only in the {which} build" for program, which in skipped_programs]))
    sections.append((f"Slower by more than {noise:g}% (best real time)",
                     (["benchmark", "new/old best"], slower) if slower else ["none"]))
    sections.append((f"More processor time by more than {noise:g}% (best)",
                     (["benchmark", "cpu new/old best"], busier) if busier else ["none"]))
    return sections


def text_table(header, rows):
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    lines = ["  ".join(cell.ljust(width) if i == 0 else cell.rjust(width)
                       for i, (cell, width) in enumerate(zip(row, widths))).rstrip() for row in [header, *rows]]
    lines.insert(1, "  ".join("-" * width for width in widths))
    return "\n".join(lines)


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|"]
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
    old_programs = build(base / "src", old_build, PYTHON_TARGETS, args.jobs)
    new_programs = build(top, new_build, PYTHON_TARGETS + FIXTURE_TARGETS, args.jobs)
    known = sorted(set(old_programs) | set(new_programs)) + [SMALL_RUNS]
    unknown = [name for name in args.bench if name not in known]
    if unknown:
        parser.error(f"unknown benchmark {', '.join(unknown)}; choose from {', '.join(known)}")
    chosen = args.bench or known
    programs = [p for p in chosen if p in old_programs and p in new_programs]
    skipped = [(p, "old" if p in old_programs else "new") for p in chosen if p != SMALL_RUNS and p not in programs]
    fixtures = new_build / "tests" / "fixtures"

    old, new = {}, {}
    for round_number in range(1, args.rounds + 1):
        for program in programs + ([SMALL_RUNS] if SMALL_RUNS in chosen else []):
            progress(f"round {round_number}/{args.rounds}: {program}")
            for build_folder, samples in ((old_build, old), (new_build, new)):
                if program == SMALL_RUNS:
                    found = run_small_runs(build_folder, fixtures, args.filter)
                else:
                    found = run_program(build_folder / "bench" / program, args.filter)
                for name, sample in found.items():
                    samples.setdefault(name, {})[round_number] = sample

    head = git("rev-parse", "--short=12", "HEAD", cwd=top)
    dirty = " with uncommitted changes" if git("status", "--porcelain", "--untracked-files=no", cwd=top) else ""
    title = [f"old: {args.base} ({base.name}); new: working tree at {head}{dirty}",
             f"{args.rounds} round(s), interleaved; {datetime.datetime.now():%Y-%m-%d %H:%M}, "
             f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} logical processors",
             "Ratios are new/old: above 1 is slower. \"new slower\": rounds in which new took longer than old."]
    sections = report(title, old, new, args.noise, skipped)
    print(render(sections, markdown=False), end="")
    if args.markdown:
        args.markdown.write_text(render(sections, markdown=True))


if __name__ == "__main__":
    main()
