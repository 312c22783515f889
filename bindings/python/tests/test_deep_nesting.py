"""Pipelines nested deep, through Composite lists or blocks. Past 100000 levels check, load and
from_str refuse the text with a syntax error that names the bound; within it, where memory runs out
while the nesting is read, check ends with "Error: not enough memory while checking {path}" and
code 1, and load and from_str raise MemoryError. Never a signal: each case runs in a child under an
address-space limit, with a time limit that only catches a hang."""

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


def launcher():
    path = os.environ.get("KESTRIX_LAUNCHER")
    assert path, "KESTRIX_LAUNCHER is not set: run the tests through ctest"
    return path


def run(cli_env, how, text, memory_limit_mb):  # noqa: F811
    """Runs check, load or from_str on deep.kest in the working folder, holding `text`."""
    env, work = cli_env
    (work / "deep.kest").write_text(text, encoding="utf-8")
    if how == "check":
        command = [launcher(), "check", "deep.kest"]
    else:
        command = [sys.executable, "-c", COMPILE, how, "deep.kest"]
    return limited_command(env, work, command, memory_limit_mb)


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
