"""Arrays pass through Python's buffer protocol and NumPy's Python functions alone, never NumPy's C
interface, whose binary interface changes between NumPy's major releases: with that interface
hidden before the module is imported, as a NumPy of another major release would hide the one the
module was built for, a pipeline still takes and returns arrays of every element type, and refuses
what it refuses. It runs in a child /usr/bin/python3, whose NumPy is left as it is for the tests."""

import json
import os
import subprocess
import sys

CHILD = """
import json
import numpy as np
import numpy.core._multiarray_umath
import numpy.core.multiarray

# NumPy's C interface: the table of functions a module built against NumPy's headers loads.
for module in (numpy.core.multiarray, numpy.core._multiarray_umath):
    del module._ARRAY_API
    assert not hasattr(module, "_ARRAY_API")

import _kestrix

echo = _kestrix.from_str('accept Tensor $x\\n$x >> emit("out")')
outcome = {}
for dtype in ("float32", "uint8", "float64", "int32"):
    for how, wrap in (("plain", lambda a: a), ("Tensor", _kestrix.Tensor)):
        result = echo.run(wrap(np.arange(6, dtype=dtype).reshape(2, 3)))
        outcome[f"{dtype} {how}"] = [type(result).__name__, str(result.dtype), list(result.shape), result.tolist(),
                                     result.flags.writeable]
outcome["rank 0"] = echo.run(np.array(2.5, np.float32)).tolist()
for name, value in (("int64", np.ones(3, np.int64)), ("non-contiguous", np.ones((2, 3), np.float32).T)):
    try:
        echo.run(value)
    except Exception as error:
        outcome[name] = [type(error).__name__, str(error)]
print(json.dumps(outcome))
"""


def test_arrays_of_every_element_type_pass_without_numpys_c_interface():
    result = subprocess.run([sys.executable, "-c", CHILD], env=os.environ.copy(), capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    rows = [[0, 1, 2], [3, 4, 5]]
    for dtype, back in (("float32", "float32"), ("uint8", "uint8"), ("float64", "float32"), ("int32", "int32")):
        for how in ("plain", "Tensor"):
            assert outcome.pop(f"{dtype} {how}") == ["ndarray", back, [2, 3], rows, True], (dtype, how)
    assert outcome == {
        "rank 0": 2.5,
        "int64": ["TypeError", "Unsupported payload type for Kestrix: ndarray"],
        "non-contiguous": ["ValueError", "Non-contiguous numpy array: The given array is not contiguous"],
    }
