"""An action that copies the record of its input into two places of its answer, as a careless module
copies a record instead of cloning it, hands back the engine's own buffer twice. The answer is
refused with an error that names the action, nothing of it is released, and every later run in the
process is right: before, the engine freed the input's buffer while it still held it, and later,
unrelated runs returned empty arrays or read past a row. Each setting runs in a child process, so a
crash fails its case instead of the suite."""

import subprocess
import sys

import numpy as np
import pytest

import _kestrix

REFUSED = ("RuntimeError: Execution error: Action 'copied' returned error: Action 'copied' returned an "
           "invalid payload: a list is held in two places")

# Runs the copying action once, then the same flow with the identity action 20 times over fresh
# data, in one setting (argv[1]); prints what each run returned or raised.
CHILD = """
import sys
import numpy as np
import _kestrix

setting = sys.argv[1]


def run(action, data):
    steps = "each($r) { " + action + " }" if setting == "each" else action
    source = (f"import fx/1.0.0/{action}\\naccept Tensor $x\\n$x >> {steps} >> emit(\\"out\\")\\n")
    try:
        return _kestrix.from_str(source).run(data)
    except Exception as error:
        return f"{type(error).__name__}: {error}"


print(run("copied", np.arange(24, dtype=np.float32).reshape(8, 3)), flush=True)
for round in range(20):
    data = np.arange(24, dtype=np.float32).reshape(8, 3) + round
    value = run("noop", data)
    print("right" if isinstance(value, np.ndarray) and np.array_equal(value, data) else repr(value), flush=True)
"""


@pytest.mark.parametrize("setting", ["flow", "each"])
def test_an_answer_holding_the_input_twice_is_refused_and_later_runs_are_right(action_cache, setting):
    child = subprocess.run([sys.executable, "-c", CHILD, setting], capture_output=True, text=True,
                           timeout=600)  # the limit only catches a hang
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.splitlines() == [REFUSED] + ["right"] * 20


def test_rows_answering_a_buffer_kept_from_an_earlier_row_beside_themselves_come_back(action_cache):
    """A module may keep a clone of a buffer it was handed across calls: the references it keeps are its
    own, never the engine's. Each row of the loop answers itself beside a view of a buffer kept from an
    earlier row of its thread, over a clone of its own, then lets the kept one go; the loop's rows share
    one lent buffer on each thread. Every row comes back."""
    source = ("import fx/1.0.0/keep_previous_row\nimport fx/1.0.0/first_of\naccept Tensor $x\n"
              "$x >> each($r) { keep_previous_row >> first_of } >> emit(\"out\")\n")
    pipeline = _kestrix.from_str(source)
    for round in range(4):
        data = np.arange(48, dtype=np.float32).reshape(16, 3) + round
        assert np.array_equal(pipeline.run(data), data)
