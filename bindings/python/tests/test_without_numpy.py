"""Without a usable NumPy: texts, numbers and bytes still run, and an array, where one is needed,
raises ImportError naming NumPy (never an internal fault).

Each case runs in a child /usr/bin/python3 in which NumPy is either missing (a finder refuses every
`numpy` import, as in an environment without it) or a stand-in package that imports but whose
array type cannot be had."""

import json
import os
import subprocess
import sys

import pytest

BYTES = 'accept Bytes $b\n$b >> emit("out")'
SCALAR_DEFAULT = 'accept Scalar $s = 1.5\n$s >> emit("out")'
TENSOR = 'accept Tensor $x\n$x >> emit("out")'

MISSING = """
class RefuseNumPy:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, RefuseNumPy())
"""
# A NumPy that imports, but fails when its array type is looked up.
BROKEN = """def __getattr__(name):
    raise ImportError("numpy is broken")
"""

CHILD = """
import json, sys
{setup}
import _kestrix
pipeline = _kestrix.from_str({pipeline!r})
try:
    value = pipeline.run(*{arguments})
    outcome = {{"returned": repr(value)}}
except BaseException as error:
    outcome = {{"raised": type(error).__name__, "message": str(error), "name": getattr(error, "name", None)}}
outcome["numpy imported"] = "numpy" in sys.modules
print(json.dumps(outcome))
"""

NEEDS_NUMPY = "_kestrix needs NumPy, which could not be loaded: "


def stand_in_numpy(folder, text):
    """A package `numpy` of the text `text`, imported."""
    (folder / "numpy").mkdir()
    (folder / "numpy" / "__init__.py").write_text(text)
    return f"sys.path.insert(0, {str(folder)!r})\nimport numpy\n"


def run_child(setup, pipeline, arguments):
    script = CHILD.format(setup=setup, pipeline=pipeline, arguments=arguments)
    result = subprocess.run([sys.executable, "-c", script], env=os.environ.copy(),
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("arguments, returned", [
    ("(b'abc',)", "b'abc'"),
    ("('h\\u00e9',)", "b'h\\xc3\\xa9'"),
    ("(7,)", "b'7'"),
    ("(2.5,)", "b'2.5'"),
])
def test_texts_numbers_and_bytes_run_without_numpy(arguments, returned):
    assert run_child(MISSING, BYTES, arguments) == {"returned": returned, "numpy imported": False}


@pytest.mark.parametrize("pipeline, arguments, error, message", [
    # No array can exist without NumPy: what is not one is refused as before.
    (BYTES, "([1],)", "TypeError", "Unsupported payload type for Kestrix: list"),
    (TENSOR, "(_kestrix.Tensor([1]),)", "TypeError", "kestrix.Tensor() expects a contiguous NumPy array, got list"),
])
def test_other_values_are_refused_as_before_without_numpy(pipeline, arguments, error, message):
    outcome = run_child(MISSING, pipeline, arguments)
    assert (outcome["raised"], outcome["message"], outcome["numpy imported"]) == (error, message, False)


def test_an_array_result_without_numpy_raises_import_error_naming_numpy():
    outcome = run_child(MISSING, SCALAR_DEFAULT, "()")
    assert (outcome["raised"], outcome["name"], outcome["message"]) == (
        "ImportError", "numpy", NEEDS_NUMPY + "No module named 'numpy'")


@pytest.mark.parametrize("text, arguments, expected", [
    # Bytes need no NumPy, but a value that might be an array does.
    (BROKEN, "(b'abc',)", {"returned": "b'abc'"}),
    (BROKEN, "([1],)", {"raised": "ImportError", "name": "numpy", "message": NEEDS_NUMPY + "numpy is broken"}),
    ("ndarray = 1\n", "([1],)",
     {"raised": "ImportError", "name": "numpy", "message": NEEDS_NUMPY + "numpy.ndarray is not a type"}),
    # An interrupt while NumPy loads stays an interrupt.
    ("def __getattr__(name):\n    raise KeyboardInterrupt\n", "([1],)", {"raised": "KeyboardInterrupt", "message": ""}),
], ids=["broken, bytes", "broken, a list", "no array type", "interrupted"])
def test_a_numpy_that_cannot_be_loaded(tmp_path, text, arguments, expected):
    outcome = run_child(stand_in_numpy(tmp_path, text), BYTES, arguments)
    assert {key: outcome.get(key) for key in expected} == expected
