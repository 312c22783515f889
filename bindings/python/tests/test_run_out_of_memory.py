"""A run that finds no memory for its worker threads or its work goes on with the threads there
are or raises MemoryError; it never ends the process. Each step loads and runs a pipeline of 20,000
flows in a child whose address space is limited, from 600 MB down to 120 MB in steps of 12 MB."""

import concurrent.futures
import os
import resource
import subprocess
import sys

import pytest

import _kestrix_test_hooks

# A sanitizer's runtime ends a process that outgrows its memory instead of failing an allocation.
pytestmark = pytest.mark.skipif(
    any(name in os.environ.get("LD_PRELOAD", "") for name in ("asan", "tsan")),
    reason="running out of memory ends a process under the sanitizers")

LIMITS_MB = range(600, 119, -12)
FLOWS = 20_000
# Children at once: the steps are independent, and the suite's time matters.
CHILDREN_AT_ONCE = 4
# Only for a hang: a step takes well under a second.
HANG_SECONDS = 300

# Prints "ran" when the run gave every output right, "MemoryError" when it raised that; anything
# else ends the child with a traceback.
LOAD_AND_RUN = """
import sys
import numpy
import _kestrix
values = numpy.arange(4, dtype=numpy.float32)
try:
    outputs = _kestrix.load(sys.argv[1]).run(values)
except MemoryError:
    print("MemoryError")
else:
    right = len(outputs) == int(sys.argv[2]) and all(
        numpy.array_equal(outputs[f"o{i}"], values) for i in range(len(outputs)))
    print("ran" if right else "wrong outputs")
"""

PIPELINES = {
    "action calls": "import fx/1.0.0/noop\naccept Tensor $x\n" + "".join(
        f'$x >> noop >> emit("o{i}")\n' for i in range(FLOWS)),
    "bare flows": "accept Tensor $x\n" + "".join(f'$x >> emit("o{i}")\n' for i in range(FLOWS)),
}


@pytest.fixture(scope="module")
def cache_env(tmp_path_factory):
    root = tmp_path_factory.mktemp("run_out_of_memory")
    actions = root / "actions"
    module = os.environ.get("KESTRIX_RUN_FIXTURE_NOOP")
    assert module, "KESTRIX_RUN_FIXTURE_NOOP is not set: run the tests through ctest"
    _kestrix_test_hooks.install_action(str(actions), "fx", "1.0.0", "noop", module)
    env = dict(os.environ, KESTRIX_ACTIONS_PATH=str(actions), KESTRIX_PLUGINS_PATH=str(root / "plugins"),
               HOME=str(root / "home"))
    return env, root


def load_and_run(env, work, path, limit_mb):
    """Loads and runs the pipeline in a child limited to `limit_mb` (None: not limited)."""

    def limit():
        if limit_mb is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))

    try:
        result = subprocess.run([sys.executable, "-c", LOAD_AND_RUN, str(path), str(FLOWS)], env=env, cwd=work,
                                capture_output=True, text=True, timeout=HANG_SECONDS, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return limit_mb, None, "", f"still running after {HANG_SECONDS} s"
    return limit_mb, result.returncode, result.stdout, result.stderr


@pytest.mark.parametrize("kind", PIPELINES)
def test_every_step_runs_or_raises_memory_error(cache_env, kind):
    env, root = cache_env
    path = root / f"{kind.replace(' ', '_')}.kest"
    path.write_text(PIPELINES[kind])
    with concurrent.futures.ThreadPoolExecutor(CHILDREN_AT_ONCE) as children:
        steps = list(children.map(lambda mb: load_and_run(env, root, path, mb), [None, *LIMITS_MB]))
    # Without a limit the run gives its outputs; with one, it does or raises MemoryError.
    assert steps[0] == (None, 0, "ran\n", "")
    failed = [(mb, code, out.strip(), err.strip()[-300:]) for mb, code, out, err in steps
              if code != 0 or out not in ("ran\n", "MemoryError\n")]
    assert failed == []
