"""Values nested deep, as an action answers them: the `nest` fixture wraps its input in N Composite
lists of one component each. Within 100000 levels the value goes on (to a later action, to Python
as lists inside lists); one level more is refused with an error that names the action, as is the
answer of the `self` fixture, a list that holds itself (nested deeper than any bound), and that of
the `shared` fixture, a list that N lists above it each hold twice (2^N paths). Never a
signal or a hang, on the main thread, on a Python thread with a small stack, or on the pool's
workers inside `each`: each setting runs in a child process, so a crash fails its case instead of
the suite."""

import os
import re
import subprocess
import sys

import pytest

BOUND = 100_000
# ThreadSanitizer keeps the whole call stack of every allocation, and the walks under the stack guard
# allocate at every level: its memory grows with the square of the depth. Past the bound the value is
# refused by walks that neither recurse nor allocate, so that case stays.
UNDER_TSAN = "tsan" in os.environ.get("LD_PRELOAD", "")
DEPTHS = (300, 1_000, 2_000, BOUND + 1) if UNDER_TSAN else (300, 1_000, 30_000, BOUND, BOUND + 1)
TOO_DEEP = ("RuntimeError: Execution error: Action '{0}' returned error: Action '{0}' returned an invalid "
            f"payload: value nested deeper than {BOUND} levels")
# The shapes of a list that holds itself: alone in it, after the input, twice.
SELF_SHAPES = (1, 2, 3)
HELD_TWICE = ("RuntimeError: Execution error: Action 'shared' returned error: Action 'shared' returned an "
              "invalid payload: a list is held in two places")
# Levels of lists that each hold the one below twice: a double free at once, or 2^40 paths to walk.
SHARED_LEVELS = (1, 16, 40)
FAILED = "RuntimeError: Execution error: Action 'fail' returned error: fixture failed on purpose"

# Runs every case (argv[2:], "action:argument"), then a later action or none, in one setting
# (argv[1]), and prints one line per case: what the run returned (how deep its lists nest, and what
# lies at the bottom) or raised.
CHILD = """
import sys, threading
import numpy as np
import _kestrix

setting, cases = sys.argv[1], sys.argv[2:]
# Eight rows: inside each, the iterations spread over the pool's workers.
data = np.arange(24, dtype=np.float32).reshape(8, 3)


def flow(case, then):
    action, argument = case.split(":")
    steps = f"{action}({argument})" + (" >> fail" if then == "fail" else "")
    return "$x >> each($r) { " + steps + " }" if setting == "each" else "$x >> " + steps


def outcome(case, then):
    source = (f"import fx/1.0.0/{case.split(':')[0]}\\nimport fx/1.0.0/fail\\naccept Tensor $x\\n"
              f"{flow(case, then)} >> emit(\\"out\\")\\n")
    try:
        value = _kestrix.from_str(source).run(data)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    levels = 0
    while isinstance(value, list) and len(value) == 1:
        levels += 1
        value = value[0]
    return f"{levels} levels around {value.tolist()}"


def run_all():
    for case in cases:
        for then in ("emit", "fail"):
            print(case, then, outcome(case, then), flush=True)


if setting == "64 KiB thread":
    threading.stack_size(64 << 10)
    runner = threading.Thread(target=run_all)
    runner.start()
    runner.join()
else:
    run_all()
"""


def expected(setting, case, then):
    action, argument = case.split(":")
    depth = int(argument)
    if action == "shared":
        return HELD_TWICE
    if action == "self" or depth > BOUND:
        return TOO_DEEP.format(action)
    if then == "fail":
        return FAILED
    if setting == "each":
        # Restacking takes tensors only: the lists are refused, cleanly.
        return ("TypeError: Type error: Cannot restack 'each' loop: iteration 0 returned Composite but the "
                "loop input is Tensor, so every iteration must return Tensor")
    return f"{depth} levels around {[[float(x) for x in range(k, k + 3)] for k in range(0, 24, 3)]}"


@pytest.mark.parametrize("setting", ["main thread", "64 KiB thread", "each"])
def test_a_value_nested_deep_ends_in_a_result_or_an_error_naming_the_action(action_cache, setting):
    cases = ([f"nest:{depth}" for depth in DEPTHS] + [f"self:{shape}" for shape in SELF_SHAPES] +
             [f"shared:{levels}" for levels in SHARED_LEVELS])
    child = subprocess.run([sys.executable, "-c", CHILD, setting, *cases],
                           capture_output=True, text=True, timeout=600)  # the limit only catches a hang
    # AddressSanitizer says once that it cannot follow the stack guard's fresh stacks closely.
    stderr = re.sub(r"==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext.*\n", "", child.stderr)
    assert (child.returncode, stderr) == (0, "")
    lines = child.stdout.splitlines()
    assert lines == [f"{case} {then} {expected(setting, case, then)}" for case in cases
                     for then in ("emit", "fail")]
