"""A command that runs out of memory fails like any other: run_cli prints "Error: not enough
memory while …", naming what it was reading or checking, and returns 1; it never raises
MemoryError, and never ends the process. Each command runs in a child whose address space is
limited (to 256 MiB unless a test steps the limit)."""

import concurrent.futures
import os

import pytest

import _kestrix_test_hooks
from test_file_bounds import RUN_CLI
from test_prep import ReleaseServer
from test_run_cli import cli_env  # noqa: F401 (a fixture)
from test_special_files import limited_child

MEMORY_LIMIT_MB = 256

# A sanitizer's runtime ends a process that outgrows its memory instead of failing an allocation.
pytestmark = pytest.mark.skipif(
    any(name in os.environ.get("LD_PRELOAD", "") for name in ("asan", "tsan")),
    reason="running out of memory ends a process under the sanitizers")


@pytest.fixture
def server(tmp_path):
    served = ReleaseServer(tmp_path, [])
    yield served
    served.stop()


def test_an_answer_whose_records_outgrow_memory_fails_the_command(cli_env, server):  # noqa: F811
    # 32 MB of the smallest assets there are: eight bytes each in the answer, 64 each once read.
    env, work = cli_env
    tag = "/repos/o/n/releases/tags/action_packs%2Ffx%2Fv1.0.0"
    count = 4_000_000
    body = '{"tag_name": "action_packs/fx/v1.0.0", "assets": [' + '["",""],' * count + '["",""]]}'
    server.configure([], {tag: {"status": 200, "body": body}})
    env.update(KESTRIX_API_URL=server.base, KESTRIX_REPO="o/n", no_proxy="*", NO_PROXY="*")
    result = limited_child(env, work, RUN_CLI, ["install", "fx/1.0.0/noop"], MEMORY_LIMIT_MB)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"Error: not enough memory while reading {server.base}{tag}\n")


def test_a_pipeline_too_large_to_check_in_memory_fails_the_command(cli_env):  # noqa: F811
    # 25 MB, well within the bound of a pipeline file; checked, it takes many times that.
    env, work = cli_env
    path = work / "large.kest"
    path.write_text("accept Tensor $x\n" + "$x >> emit\n" * 2_250_000)
    result = limited_child(env, work, RUN_CLI, ["check", str(path)], MEMORY_LIMIT_MB)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"Error: not enough memory while checking {path}\n")


def test_a_wide_parameter_checked_where_memory_runs_out_fails_the_command(cli_env):  # noqa: F811
    # 600,000 components, each described for the action the parameter reaches: one list of about
    # 34 MB at once, which ended check with SIGABRT under 250 to 320 MiB. From 720 MiB down to 200,
    # every step checks the file or fails the command.
    env, work = cli_env
    module = os.environ.get("KESTRIX_RUN_FIXTURE_NOOP")
    assert module, "KESTRIX_RUN_FIXTURE_NOOP is not set: run the tests through ctest"
    _kestrix_test_hooks.install_action(env["KESTRIX_ACTIONS_PATH"], "fx", "1.0.0", "noop", module)
    path = work / "wide.kest"
    path.write_text("import fx/1.0.0/noop\naccept Composite[" + "Tensor, " * 599_999 + "Tensor] $x\n"
                    "$x >> noop >> emit\n")

    def check(limit_mb):
        result = limited_child(env, work, RUN_CLI, ["check", str(path)], limit_mb)
        return limit_mb, result.returncode, result.stderr.splitlines()[-1:]

    with concurrent.futures.ThreadPoolExecutor(4) as children:
        steps = list(children.map(check, [4096, *range(720, 199, -10)]))
    assert steps[0] == (4096, 0, [])
    failed = [step for step in steps
              if step[1:] not in ((0, []), (1, [f"Error: not enough memory while checking {path}"]))]
    assert failed == []
