"""`kestrix check` through run_cli in a child process whose output goes through pipes: exit codes,
which stream each part of the report goes to, and plain text without escape sequences."""

import os

import pytest

import _kestrix_test_hooks
from test_run_cli import cli_env, run_cli_in_child  # noqa: F401 (cli_env is a fixture)

PASSING = """\
import fx/1.0.0 as fx
accept Tensor[4, 2] $frames
$frames >> fx.scale(2) >> $scaled
$scaled >> fx.noop >> emit("scaled")
$frames >> each ($row) { fx.noop } >> emit("rows")
"""


@pytest.fixture
def check_env(cli_env):  # noqa: F811
    """cli_env with the built run fixtures installed as the pack fx/1.0.0."""
    env, work = cli_env
    for name in ("noop", "scale"):
        module = os.environ.get(f"KESTRIX_RUN_FIXTURE_{name.upper()}")
        assert module, "run the tests through ctest"
        _kestrix_test_hooks.install_action(env["KESTRIX_ACTIONS_PATH"], "fx", "1.0.0", name, module)
    return env, work


def check(check_env, source, name="flows.kest", columns=None):
    env, work = check_env
    if source is not None:
        (work / name).write_text(source, encoding="utf-8")
    if columns is not None:
        env = dict(env, COLUMNS=str(columns))
    result = run_cli_in_child((env, work), ["check", name])
    # Through a pipe nothing is styled, whatever the terminal settings say.
    assert "\x1b" not in result.stdout and "\x1b" not in result.stderr
    return result


def test_a_passing_check_prints_its_report_on_standard_output(check_env):
    result = check(check_env, PASSING)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert lines[0] == "─" * 32 + " Pipeline check " + "─" * 32
    assert "  Host Platform:   linux-x86_64 (.so)" in lines
    assert "  Parameters:      $frames: Tensor[4, 2]" in lines
    assert "├── Stage 1 (Parallel)" in lines
    assert "✓ Pipeline verified: Syntax, variables, action binaries, and types passed" in lines
    assert "Shape safety: 100.0% (3/3 actions verified)" in lines
    assert all(len(line) <= 80 for line in lines)
    # Output that is not a terminal is 80 columns wide unless COLUMNS says otherwise.
    assert "Binary Origin" not in result.stdout
    wide = check(check_env, PASSING, columns=100)
    assert wide.returncode == 0
    assert "Binary Origin" in wide.stdout
    assert max(len(line) for line in wide.stdout.splitlines()) == 100


@pytest.mark.parametrize(
    "source, stdout, stderr_first, error",
    [
        (
            "plugin a\n",
            "─" * 25 + " Kestrix Syntax Verification " + "─" * 26 + "\n\n"
            "✗ Check failed: Found 1 syntax error(s) in flows.kest.\n",
            "error[E001]: Syntax error: Plugin version is required; use plugin name/version or plugin name/latest",
            "Syntax validation failed",
        ),
        (
            "import fx/1.0.0 as fx\nfx.blur >> emit\n",
            "\n✗ Check failed: Cannot prepare action 'fx/blur'.\n"
            "Tip: Run kestrix prep flows.kest to install required actions.\n",
            "error[E003]: Cannot resolve or verify action 'fx/blur': Verified binary for fx/1.0.0/blur "
            "(linux-x86_64) is missing; run kestrix prep or install",
            "Action dependency validation failed",
        ),
        (
            "accept IntArg $rate = \"x\"\nemit\n",
            # The console wraps a line wider than its 80 columns.
            "\n✗ Check failed: Parameter '$rate' default is incompatible with its declared type\nin flows.kest.\n",
            "error[E007]: Parameter '$rate' is declared as IntArg but cannot hold its default value "
            'Some(String("x"))',
            "Parameter type error",
        ),
    ],
)
def test_diagnostics_go_to_standard_error_and_the_verdict_to_standard_output(
    check_env, source, stdout, stderr_first, error
):
    result = check(check_env, source)
    assert result.returncode == 1
    assert result.stdout == stdout
    assert result.stderr.splitlines()[0] == stderr_first
    assert result.stderr.endswith(f"\nError: {error}\n")


def test_a_missing_file_and_a_missing_argument(check_env):
    missing = check(check_env, None, name="nope.kest")
    assert (missing.returncode, missing.stdout, missing.stderr) == (
        1,
        "Error: Pipeline file 'nope.kest' does not exist.\n",
        "Error: File 'nope.kest' not found\n",
    )
    usage = run_cli_in_child(check_env, ["check"])
    assert usage.returncode == 2
    assert usage.stdout == ""
    assert usage.stderr.startswith("error: the following required arguments were not provided")


def test_check_writes_nothing_into_the_working_folder(check_env):
    env, work = check_env
    assert check(check_env, PASSING).returncode == 0
    assert sorted(path.name for path in work.iterdir()) == ["flows.kest"]


@pytest.mark.parametrize("columns", [1001, 1_000_000, 2**64 - 1])
def test_a_width_above_1000_columns_is_taken_as_1000(check_env, columns):
    # The report's rules and panels fill the width: unbounded, COLUMNS would decide how much memory
    # and time a check takes.
    result = check(check_env, PASSING, columns=columns)
    assert result.returncode == 0, result.stderr
    assert max(len(line) for line in result.stdout.splitlines()) == 1000
