"""A value too large for the memory that is left raises MemoryError, whether the engine runs out
while taking it from Python or while building a result from it: never an abort, which would end the
Python host. Each case runs in a child whose address space is limited to 2 GiB."""

import os
import resource
import subprocess
import sys

import pytest

# A sanitizer's runtime ends a process that outgrows its memory instead of failing an allocation.
pytestmark = pytest.mark.skipif(
    any(name in os.environ.get("LD_PRELOAD", "") for name in ("asan", "tsan")),
    reason="running out of memory ends a process under the sanitizers")

MEMORY_LIMIT_MB = 2048
# Only for a hang: a case takes a second or two.
HANG_SECONDS = 300

# Runs the pipeline argv[1] on the input made by the expression argv[2] for n = argv[4] and prints
# "ran" when the output is what argv[3] makes, "MemoryError" when the run raised that. Zeros take
# address space, but no memory until they are written.
RUN = """
import sys
import numpy
import _kestrix
pipeline, make_input, make_output, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
try:
    value = eval(make_input)
except MemoryError:
    sys.exit("no room for the input itself")
try:
    output = _kestrix.from_str(pipeline).run(value)
except MemoryError:
    print("MemoryError")
else:
    expected = eval(make_output)
    same = numpy.array_equal(output, expected) if isinstance(expected, numpy.ndarray) else output == expected
    print("ran" if same else "wrong output")
"""

EMIT = 'accept {} $x\n$x >> emit("out")\n'
EACH = 'accept Tensor $x\n$x >> each($row) {} >> emit("out")\n'

# Inputs of 1.2 GB (1.6 GB of float64, which the engine narrows to 0.8 GB of float32) that fit the
# limit, while the engine's copy of them does not.
F32 = "numpy.zeros(n, dtype=numpy.float32)"
CONVERSIONS = {
    "float32 array": (EMIT.format("Tensor"), F32, F32, 300_000_000),
    "float64 array": (EMIT.format("Tensor"), "numpy.zeros(n, dtype=numpy.float64)", F32, 200_000_000),
    "uint8 Tensor": (EMIT.format("Tensor"), "_kestrix.Tensor(numpy.zeros(n, dtype=numpy.uint8))",
                     "numpy.zeros(n, dtype=numpy.uint8)", 1_200_000_000),
    "bytes": (EMIT.format("Bytes"), "bytes(n)", "bytes(n)", 1_200_000_000),
}

# Inputs of 0.8 GB that the engine takes within the limit, without room left for the result it then
# builds of the same size.
RESULTS = {
    # A view Python receives as a copy.
    "a view": ('accept Tensor $x\n$x[:, 1:] >> emit("out")\n', "numpy.zeros((2, n), dtype=numpy.float32)",
               "numpy.zeros((2, n - 1), dtype=numpy.float32)", 100_000_000),
    # A loop's results restacked at its end, and stacked while it runs (from 1024 iterations on).
    "a restacked loop": (EACH, "numpy.zeros((1000, n), dtype=numpy.float32)",
                         "numpy.zeros((1000, n), dtype=numpy.float32)", 200_000),
    "a loop stacked while it runs": (EACH, "numpy.zeros((2000, n), dtype=numpy.float32)",
                                     "numpy.zeros((2000, n), dtype=numpy.float32)", 100_000),
}


def run(pipeline, make_input, make_output, n, limited):
    def limit():
        if limited:
            size = MEMORY_LIMIT_MB << 20
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    try:
        result = subprocess.run([sys.executable, "-c", RUN, pipeline, make_input, make_output, str(n)],
                                capture_output=True, text=True, timeout=HANG_SECONDS, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {HANG_SECONDS} s")
    return result.returncode, result.stdout, result.stderr.strip()[-300:]


def runs_small_and_raises_large(pipeline, make_input, make_output, n):
    # A thousandth of the input runs through the same pipeline: the limit is what refuses the rest.
    assert run(pipeline, make_input, make_output, n // 1000, limited=False) == (0, "ran\n", "")
    assert run(pipeline, make_input, make_output, n, limited=True) == (0, "MemoryError\n", "")


@pytest.mark.parametrize("kind", CONVERSIONS)
def test_an_input_too_large_to_take_raises_memory_error(kind):
    runs_small_and_raises_large(*CONVERSIONS[kind])


@pytest.mark.parametrize("kind", RESULTS)
def test_a_result_too_large_to_build_raises_memory_error(kind):
    runs_small_and_raises_large(*RESULTS[kind])
