"""Pipelines nested deep, through Composite lists or blocks. Past 100000 levels check, load and
from_str refuse the text with a syntax error that names the bound; within it, where memory runs out
while the nesting is read, check ends with "Error: not enough memory while checking {path}" and
code 1, and load and from_str raise MemoryError. Never a signal: each case runs in a child under an
address-space limit, with a time limit that only catches a hang; nor where that limit leaves the
main thread's stack, which the kernel maps as it is used, less room than the stack's own size."""

import concurrent.futures
import os
import sys

import pytest

from test_run_cli import cli_env  # noqa: F401 (a fixture)
from test_special_files import limited_command

# A sanitizer's runtime ends a process that outgrows its memory instead of failing an allocation.
pytestmark = pytest.mark.skipif(
    any(name in os.environ.get("LD_PRELOAD", "") for name in ("asan", "tsan")),
    reason="running out of memory ends a process under the sanitizers")

BOUND = 100_000

# Prints what compiling the file raised, as "{type}: {message}", or "compiled".
COMPILE = """
import sys
import _kestrix
how, path = sys.argv[1:]
try:
    if how == "load":
        _kestrix.load(path)
    else:
        with open(path, encoding="utf-8") as file:
            _kestrix.from_str(file.read())
    print("compiled")
except Exception as error:
    print(f"{type(error).__name__}: {error}")
"""


def composite_lists(depth):
    return "accept " + "Composite[" * depth + "Tensor" + "]" * depth + " $x\n"


def if_blocks(depth):
    return "accept Tensor $x\n" + "if ($x == 1) { " * depth + "$x" + " }" * depth + "\n"


NESTINGS = {"Composite lists": composite_lists, "if blocks": if_blocks}

# Prints the most address space, in KiB, that the process has mapped once _kestrix is imported.
PEAK = """
import _kestrix
with open("/proc/self/status", encoding="ascii") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmPeak:")))
"""

# How many address-space limits, 1 MB apart from what the interpreter maps with the module, are
# stepped through: the main thread's stack takes up to 8 MiB, after the few MB of the file read.
STACK_STEPS_MB = 24
# What check says when memory runs out while it reads the file or checks it.
CHECK_OUT_OF_MEMORY = [f"Error: not enough memory while {doing} deep.kest\n" for doing in ("reading", "checking")]


def launcher():
    path = os.environ.get("KESTRIX_LAUNCHER")
    assert path, "KESTRIX_LAUNCHER is not set: run the tests through ctest"
    return path


def run(cli_env, how, text, memory_limit_mb):  # noqa: F811
    """Runs check, load or from_str on deep.kest in the working folder, holding `text`."""
    (cli_env[1] / "deep.kest").write_text(text, encoding="utf-8")
    return run_written(cli_env, how, memory_limit_mb)


def run_written(cli_env, how, memory_limit_mb):  # noqa: F811
    """Runs check, load or from_str on the deep.kest already in the working folder."""
    env, work = cli_env
    if how == "check":
        command = [launcher(), "check", "deep.kest"]
    else:
        command = [sys.executable, "-c", COMPILE, how, "deep.kest"]
    return limited_command(env, work, command, memory_limit_mb)


def mapped_by_the_module_mb(cli_env):  # noqa: F811
    """The address space, in MB, that the interpreter maps at most until _kestrix is imported, with
    half a megabyte to spare: no child starts under less."""
    env, work = cli_env
    shown = limited_command(env, work, [sys.executable, "-c", PEAK])
    assert shown.returncode == 0, shown.stderr
    return -(-(int(shown.stdout) + 512) // 1024)


@pytest.mark.parametrize("nesting", NESTINGS)
def test_nesting_past_the_bound_is_a_syntax_error(cli_env, nesting):  # noqa: F811
    # The texts of the fault: a million levels, which ended every entry with SIGABRT under 2 GiB.
    text = NESTINGS[nesting](1_000_000)
    checked = run(cli_env, "check", text, 2048)
    lines = checked.stderr.splitlines()
    assert (checked.returncode, lines[0], lines[-1]) == (
        1, "error[E001]: Syntax error: nesting deeper than 100000 levels", "Error: Syntax validation failed")
    assert "Found 1 syntax error(s) in deep.kest." in checked.stdout
    for how in ("load", "from_str"):
        compiled = run(cli_env, how, text, 2048)
        assert (compiled.returncode, compiled.stdout, compiled.stderr) == (
            0, "ValueError: Parse error: Syntax error in pipeline: nesting deeper than 100000 levels\n", "")


@pytest.mark.parametrize("nesting", NESTINGS)
def test_memory_running_out_inside_the_nesting_is_an_error(cli_env, nesting):  # noqa: F811
    # The deepest nesting accepted takes hundreds of megabytes of stack while it is read: far more
    # than the 128 MiB of the child, which ended every entry with SIGABRT.
    text = NESTINGS[nesting](BOUND)
    checked = run(cli_env, "check", text, 128)
    assert (checked.returncode, checked.stdout, checked.stderr) == (
        1, "", "Error: not enough memory while checking deep.kest\n")
    for how in ("load", "from_str"):
        compiled = run(cli_env, how, text, 128)
        assert (compiled.returncode, compiled.stdout, compiled.stderr) == (0, "MemoryError: \n", "")


def outcome(how, result):
    """What a child of run came to: "done", "out of memory", or what it said, with its code."""
    if how == "check":
        if (result.returncode, result.stderr) == (0, ""):
            return "done"
        if (result.returncode, result.stdout) == (1, "") and result.stderr in CHECK_OUT_OF_MEMORY:
            return "out of memory"
    elif (result.returncode, result.stderr) == (0, ""):
        said = {"compiled\n": "done", "MemoryError: \n": "out of memory"}
        if result.stdout in said:
            return said[result.stdout]
    return f"code {result.returncode}: {result.stdout[-200:]!r} {result.stderr[-300:]!r}"


@pytest.mark.parametrize("how, depth", [("check", 50_000), ("load", 10_000), ("from_str", 10_000)])
def test_no_limit_that_leaves_the_main_stack_short_ends_in_a_signal(cli_env, how, depth):  # noqa: F811
    # The kernel maps the main thread's stack as it is used, and only while the address-space limit
    # has room. A few MB above what the interpreter maps with the module (3 to 10 MB above for check,
    # 0 to 6 for load and from_str), the guard took the stack's whole 8 MiB for room and the walk
    # ended in SIGSEGV. Every step must be done or run out of memory; under a loose limit, it is done.
    (cli_env[1] / "deep.kest").write_text(if_blocks(depth), encoding="utf-8")
    first = mapped_by_the_module_mb(cli_env)
    limits = [3072, *range(first, first + STACK_STEPS_MB)]
    with concurrent.futures.ThreadPoolExecutor(4) as children:
        steps = list(children.map(lambda mb: (mb, outcome(how, run_written(cli_env, how, mb))), limits))
    assert steps[0] == (3072, "done")
    assert [step for step in steps if step[1] not in ("done", "out of memory")] == []
