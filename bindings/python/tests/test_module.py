"""The module object, its classes, their documentation and constructors."""

import inspect
import os
import subprocess
import sys
import weakref

import numpy as np
import pytest

import _kestrix
import _kestrix_test_hooks as hooks

EXPECTED_ATTRIBUTES = ["load", "from_str", "run_cli", "Pipeline", "Tensor", "Image", "Audio"]
CLASSES = ["Pipeline", "Tensor", "Image", "Audio"]


def test_module_holds_exactly_its_attributes_in_order():
    own = [name for name in vars(_kestrix) if not (name.startswith("__") and name.endswith("__"))]
    assert own == EXPECTED_ATTRIBUTES
    assert _kestrix.__doc__ == "Python module initialization."


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        (_kestrix.Tensor, "(data)", "Forces a NumPy array to be passed as a plain `Payload::Tensor`."),
        (_kestrix.Image, "(data, color=None, layout=None)", "Forces a NumPy array to be passed as a `Payload::Image`."),
        (
            _kestrix.Audio,
            "(data, sample_rate=..., channels=None, layout=None)",
            "Forces a NumPy array to be passed as a `Payload::Audio`.",
        ),
    ],
)
def test_wrapper_classes_documentation(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert list(inspect.signature(cls).parameters) == [
        part.split("=")[0] for part in signature.strip("()").split(", ")
    ]


def test_pipeline_class_documentation():
    Pipeline = _kestrix.Pipeline
    assert Pipeline.__doc__ == "An executable Kestrix pipeline instance."
    assert Pipeline.__text_signature__ is None
    assert Pipeline.params.__doc__ == "Parameter names declared with `accept $param`."
    assert Pipeline.run.__text_signature__ == "($self, *args, **kwargs)"
    assert Pipeline.run.__doc__ == (
        "Executes the pipeline with a single input or positional arguments.\n"
        "Returns either a single NumPy array/object, or a dictionary of named outputs.\n\n"
        "Positional arguments bind to the declared parameters in declaration order. A keyword\n"
        "argument named after a parameter (without the '$') binds to that parameter; other keyword\n"
        "arguments fill the parameters still unbound, in declaration order, in the order given.\n"
        "A parameter left unbound takes its default; arguments beyond the parameters are ignored."
    )
    assert str(inspect.signature(Pipeline.run)) == "(self, /, *args, **kwargs)"


@pytest.mark.parametrize("cls", [_kestrix.Pipeline, _kestrix.Tensor, _kestrix.Image, _kestrix.Audio])
def test_classes_derive_from_object_and_cannot_be_subclassed(cls):
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):

        class Derived(cls):
            pass


def test_classes_name_their_module():
    # pickle finds a class through its module, and Dask reads the module of every argument's type.
    for name in CLASSES:
        cls = getattr(_kestrix, name)
        assert cls.__module__ == "_kestrix"
        assert cls.__name__ == cls.__qualname__ == name
        assert repr(cls) == f"<class '_kestrix.{name}'>"


def test_import_draws_no_warning():
    # Under -W error a warning at import would be an import error.
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import _kestrix, _kestrix_test_hooks"],
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr


def test_pipeline_cannot_be_constructed():
    with pytest.raises(TypeError):
        _kestrix.Pipeline()


@pytest.mark.parametrize(
    "make",
    [
        lambda: _kestrix.Tensor(np.zeros(3, np.float32)),
        lambda: _kestrix.Image(np.zeros((2, 2, 3), np.uint8), "rgb", "hwc"),
        lambda: _kestrix.Audio(np.zeros(4, np.float32), 8000, 1, "planar"),
        lambda: hooks.make_pipeline(["x"], "echo"),
    ],
)
def test_objects_have_no_attributes_dictionary_or_weak_references(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.data
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_pipeline_params_is_read_only():
    pipeline = hooks.make_pipeline(["x"], "echo")
    with pytest.raises(AttributeError):
        pipeline.params = ["y"]
    assert pipeline.params == ["x"]


def test_wrappers_accept_any_data_at_construction():
    # The data is examined only when the wrapper is converted.
    _kestrix.Tensor("not an array")
    _kestrix.Tensor(data=None)
    _kestrix.Image([1, 2, 3], color="purple")
    _kestrix.Audio(object(), sample_rate=0, channels=5, layout="sideways")


def test_wrapper_arguments_by_position_or_keyword():
    data = np.zeros((2, 2, 3), np.uint8)
    by_position = hooks.to_payload(hooks.Image(data, "bgr", "hwc"))
    by_keyword = hooks.to_payload(hooks.Image(layout="hwc", color="bgr", data=data))
    assert by_position == by_keyword
    assert by_position["color"] == "Bgr"
    # layout None is the same as leaving it out.
    assert hooks.to_payload(hooks.Image(data, layout=None)) == hooks.to_payload(hooks.Image(data))


def test_audio_defaults():
    described = hooks.to_payload(hooks.Audio(np.zeros(8, np.float32)))
    assert described["sample_rate"] == 44100
    assert described["channels"] == "Mono"
    assert described["layout"] == "Planar"
    assert hooks.to_payload(hooks.Audio(np.zeros(8, np.float32), sample_rate=4294967295))["sample_rate"] == 4294967295


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda: _kestrix.Tensor(), TypeError, "data"),
        (lambda: _kestrix.Tensor(1, 2), TypeError, None),
        (lambda: _kestrix.Tensor(1, data=2), TypeError, None),
        (lambda: _kestrix.Tensor(1, other=2), TypeError, None),
        (lambda: _kestrix.Image(1, 3), TypeError, "color"),
        (lambda: _kestrix.Image(1, color=b"rgb"), TypeError, "color"),
        (lambda: _kestrix.Image(1, layout=1.5), TypeError, "layout"),
        (lambda: _kestrix.Audio(1, sample_rate=None), TypeError, "sample_rate"),
        (lambda: _kestrix.Audio(1, sample_rate=44100.0), TypeError, "sample_rate"),
        (lambda: _kestrix.Audio(1, channels="2"), TypeError, "channels"),
        (lambda: _kestrix.Audio(1, layout=b"planar"), TypeError, "layout"),
        (lambda: _kestrix.Audio(1, sample_rate=-1), OverflowError, None),
        (lambda: _kestrix.Audio(1, sample_rate=2**32), OverflowError, None),
        (lambda: _kestrix.Audio(1, channels=4294967296), OverflowError, None),
        (lambda: _kestrix.Audio(1, channels=-1), OverflowError, None),
    ],
)
def test_constructor_argument_errors(call, error, name):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if name is not None:
        assert name in str(raised.value)


def test_internal_fault_is_not_an_exception(hooks):
    with pytest.raises(BaseException) as raised:
        hooks.internal_fault()
    assert not isinstance(raised.value, Exception)
    assert str(raised.value) == "a fault for the test"


def test_second_import_gives_the_same_module_and_a_subinterpreter_is_refused():
    script = """
import sys
import _kestrix
first = _kestrix
del sys.modules["_kestrix"]
import _kestrix
assert _kestrix is first
import _xxsubinterpreters as interpreters
interpreter = interpreters.create()
try:
    interpreters.run_string(interpreter, "import _kestrix")
except interpreters.RunFailedError as error:
    assert "ImportError" in str(error), error
else:
    raise AssertionError("a second interpreter imported _kestrix")
"""
    result = subprocess.run(
        [sys.executable, "-c", script], env=os.environ.copy(), capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
