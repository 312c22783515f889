"""Pipeline errors as Python exceptions."""

import pytest

import _kestrix_test_hooks as hooks


@pytest.mark.parametrize(
    "kind, message, error, text",
    [
        ("Io", "No such file or directory (os error 2)", OSError, "No such file or directory (os error 2)"),
        ("Io", "stream did not contain valid UTF-8", OSError, "stream did not contain valid UTF-8"),
        ("Parse", "Syntax error in pipeline: x", ValueError, "Parse error: Syntax error in pipeline: x"),
        ("Compile", "Variable 'a' assigned twice", ValueError, "Compile error: Variable 'a' assigned twice"),
        ("Action", "no such action", RuntimeError, "Action error: no such action"),
        ("Execution", "Action 'blur' failed: bad", RuntimeError, "Execution error: Action 'blur' failed: bad"),
        ("Type", "$x: expected Tensor", TypeError, "Type error: $x: expected Tensor"),
    ],
)
def test_each_kind_raises_its_class_with_its_text(kind, message, error, text):
    with pytest.raises(error) as raised:
        hooks.raise_pipeline_error(kind, message)
    assert type(raised.value) is error  # exactly the class: no OSError subclass is picked
    assert str(raised.value) == text
    assert raised.value.args == (text,)


def test_io_error_has_no_errno():
    with pytest.raises(OSError) as raised:
        hooks.raise_pipeline_error("Io", "No such file or directory (os error 2)")
    assert raised.value.errno is None
    assert not isinstance(raised.value, FileNotFoundError)
