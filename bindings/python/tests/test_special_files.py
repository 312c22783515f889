"""A pipeline file that is not a regular file (a named pipe, a device) is refused at once by
load, check and prep with "{path} is not a regular file", never waited on nor read without end.

Each case runs in a child process under a time limit and a memory limit, so that a reader that
blocks or reads without end fails its test instead of hanging the run or exhausting the machine."""

import os
import resource
import subprocess
import sys

import pytest

from test_run_cli import cli_env  # noqa: F401 (a fixture)

TIME_LIMIT = 300  # seconds; only detects a read without end (a refusal takes milliseconds)
MEMORY_LIMIT_MB = 3072

LOAD = """
import sys
import _kestrix
try:
    _kestrix.load(sys.argv[1])
except OSError as error:
    print(error)
"""

RUN_CLI = """
import sys
import _kestrix
sys.exit(_kestrix.run_cli(sys.argv[1:]))
"""


def special_file(kind, folder):
    if kind == "dev-zero":
        return "/dev/zero"
    path = folder / "pipe.kest"
    os.mkfifo(path)
    return str(path)


def limited_child(env, work, script, args, memory_limit_mb=MEMORY_LIMIT_MB):
    return limited_command(env, work, [sys.executable, "-c", script, *args], memory_limit_mb)


def limited_command(env, work, command, memory_limit_mb=MEMORY_LIMIT_MB):
    preload = env.get("LD_PRELOAD", "")
    if "asan" in preload or "tsan" in preload:
        # A sanitizer runtime reserves far more address space than it uses: bound what it uses.
        for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
            env[name] = ":".join(filter(None, [env.get(name, ""), f"hard_rss_limit_mb={memory_limit_mb}"]))
        limit = None
    else:
        size = memory_limit_mb << 20

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    try:
        return subprocess.run(
            command,
            env=env,
            cwd=work,
            capture_output=True,
            text=True,
            timeout=TIME_LIMIT,
            preexec_fn=limit,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"still reading {command[-1]} after {TIME_LIMIT} s")


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_load_refuses_at_once(cli_env, kind):  # noqa: F811
    env, work = cli_env
    path = special_file(kind, work)
    result = limited_child(env, work, LOAD, [path])
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{path} is not a regular file\n", "")


@pytest.mark.parametrize("command", ["check", "prep"])
@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_commands_refuse_at_once(cli_env, command, kind):  # noqa: F811
    env, work = cli_env
    path = special_file(kind, work)
    result = limited_child(env, work, RUN_CLI, [command, path])
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"Error: {path} is not a regular file\n")
