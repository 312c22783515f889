"""Files larger than their kind's bound are refused before they are read, naming the file and the
bound: a receipt (1 MiB) or a pipeline file (256 MiB) that states gigabytes, as a sparse file
planted in a shared cache or a damaged disk does, ends the command at once within an address
space of 1 GiB, never with MemoryError nor after reading it. Receipts, catalogs and documentation
are small; binaries are hashed in blocks."""

import pathlib

import pytest

from test_run_cli import cli_env  # noqa: F401 (a fixture)
from test_special_files import limited_child

MEMORY_LIMIT_MB = 1024
GiB = 1 << 30

RUN_CLI = """
import sys
import _kestrix
sys.exit(_kestrix.run_cli(sys.argv[1:]))
"""

# Prints the exception a compile raised, as "{type}: {message}".
COMPILE = """
import sys
import _kestrix
try:
    if sys.argv[1] == "load":
        _kestrix.load(sys.argv[2])
    else:
        _kestrix.from_str(sys.argv[2])
except Exception as error:
    print(f"{type(error).__name__}: {error}")
"""

NOOP = "import fx/1.0.0/noop\n$input >> noop >> emit"


def sparse(path, size):
    """A file of `size` bytes that takes no room on the disk."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as file:
        file.truncate(size)
    return str(path)


def action_receipt(env):
    return pathlib.Path(env["KESTRIX_ACTIONS_PATH"]) / "fx" / "noop_action-1.0.0-linux-x86_64.so.json"


def receipt_refused(path):
    return f"{path}: {path} is larger than 1 MiB; run kestrix prep or install"


@pytest.mark.parametrize("size", [64 * GiB, 3 * GiB])
def test_list_refuses_a_huge_receipt_at_once(cli_env, size):  # noqa: F811
    env, work = cli_env
    receipt = sparse(action_receipt(env), size)
    result = limited_child(env, work, RUN_CLI, ["list"], MEMORY_LIMIT_MB)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"Error: {receipt_refused(receipt)}\n")


def test_plugins_list_refuses_a_huge_receipt_at_once(cli_env):  # noqa: F811
    env, work = cli_env
    folder = pathlib.Path(env["KESTRIX_PLUGINS_PATH"]) / "opencv"
    receipt = sparse(folder / "opencv_plugin-4.8.0-linux-x86_64.so.json", 64 * GiB)
    result = limited_child(env, work, RUN_CLI, ["plugins", "list"], MEMORY_LIMIT_MB)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"Error: {receipt_refused(receipt)}\n")


def test_a_load_refuses_a_huge_receipt_at_once(cli_env):  # noqa: F811
    env, work = cli_env
    receipt = sparse(action_receipt(env), 64 * GiB)
    result = limited_child(env, work, COMPILE, ["from_str", NOOP], MEMORY_LIMIT_MB)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"RuntimeError: Action error: {receipt_refused(receipt)}\n"


def test_spec_takes_a_huge_receipt_for_no_local_copy(cli_env):  # noqa: F811
    # Any fault of the local copy sends spec to the release server (refused here), at once.
    env, work = cli_env
    env["KESTRIX_REPO"] = "owner/name"
    sparse(action_receipt(env), 64 * GiB)
    result = limited_child(env, work, RUN_CLI, ["spec", "fx/1.0.0/noop"], MEMORY_LIMIT_MB)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("Error: ") and "127.0.0.1:9" in result.stderr, result.stderr
    assert len(result.stderr.splitlines()) == 1, result.stderr


def test_a_huge_pipeline_file_is_refused_at_once(cli_env):  # noqa: F811
    env, work = cli_env
    path = sparse(work / "huge.kest", 64 * GiB)
    refused = f"{path} is larger than 256 MiB"
    for command in ("check", "prep"):
        result = limited_child(env, work, RUN_CLI, [command, path], MEMORY_LIMIT_MB)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", f"Error: {refused}\n"), command
    result = limited_child(env, work, COMPILE, ["load", path], MEMORY_LIMIT_MB)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"OSError: {refused}\n", "")
