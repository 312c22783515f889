"""A file is read to its end, not to the size it states: a file in /proc states 0 bytes and holds
text all the same, so `check` and `load` see that text and refuse it as the pipeline it is not,
instead of passing an empty pipeline."""

import pytest

from test_run_cli import cli_env, run_child, run_cli_in_child  # noqa: F401 (cli_env is a fixture)

PROC_FILES = ["/proc/self/status", "/proc/cpuinfo"]

LOAD = """
import sys
import _kestrix
try:
    pipeline = _kestrix.load({path!r})
except ValueError as error:
    print(error)
else:
    print("compiled", pipeline)
"""


@pytest.mark.parametrize("path", PROC_FILES)
def test_check_of_a_file_that_states_no_size_reads_its_text(cli_env, path):  # noqa: F811
    result = run_cli_in_child(cli_env, ["check", path])
    assert result.returncode == 1, result.stdout
    assert "error[E001]: Syntax error" in result.stderr
    assert "Pipeline verified" not in result.stdout


@pytest.mark.parametrize("path", PROC_FILES)
def test_load_of_a_file_that_states_no_size_reads_its_text(cli_env, path):  # noqa: F811
    result = run_child(cli_env, LOAD.format(path=path))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("Parse error: Syntax error in pipeline: "), result.stdout
