"""Payloads to Python values, through the test-only hooks module: from_spec builds a payload
from a description and returns what an output of a run with that payload becomes."""

import numpy as np
import pytest

import _kestrix_test_hooks as hooks


def tensor(dtype, shape, values, np_dtype):
    return ("tensor", dtype, list(shape), np.asarray(values, dtype=np_dtype).tobytes())


F32_2x3 = tensor("F32", (2, 3), range(6), "<f4")
I32_2x3 = tensor("I32", (2, 3), range(6), "<i4")


@pytest.mark.parametrize(
    "spec, expected",
    [
        (F32_2x3, np.arange(6, dtype=np.float32).reshape(2, 3)),
        (I32_2x3, np.arange(6, dtype=np.int32).reshape(2, 3)),
        (tensor("U8", (4,), [0, 1, 254, 255], "u1"), np.array([0, 1, 254, 255], np.uint8)),
        (tensor("F32", (0, 3), [], "<f4"), np.zeros((0, 3), np.float32)),
        # Views are materialised in their logical order.
        (("transpose", I32_2x3, 0, 1), np.arange(6, dtype=np.int32).reshape(2, 3).T),
        (("transpose", F32_2x3, 0, 1), np.arange(6, dtype=np.float32).reshape(2, 3).T),
        (("slice", tensor("U8", (10,), range(10), "u1"), 0, 1, 10, 3), np.array([1, 4, 7], np.uint8)),
        (("slice", F32_2x3, 1, 1, 3, 1), np.array([[1, 2], [4, 5]], np.float32)),
        # Scalars stay arrays of rank 0.
        (("scalar", tensor("I32", (), [7], "<i4")), np.array(7, np.int32)),
        (("scalar", tensor("F32", (), [0.5], "<f4")), np.array(0.5, np.float32)),
        # Images and audio come back as their plain tensors.
        (("image", tensor("U8", (2, 2, 3), range(12), "u1"), 0, 0), np.arange(12, dtype=np.uint8).reshape(2, 2, 3)),
        (("image", tensor("U8", (3, 2, 2), range(12), "u1"), 0, 1), np.arange(12, dtype=np.uint8).reshape(3, 2, 2)),
        (("audio", tensor("F32", (2, 4), range(8), "<f4"), 8000, 1, 0), np.arange(8, dtype=np.float32).reshape(2, 4)),
    ],
)
def test_tensors_become_arrays(spec, expected):
    result = hooks.from_spec(spec)
    assert type(result) is np.ndarray
    assert result.dtype == expected.dtype
    assert result.shape == expected.shape
    assert result.flags.c_contiguous
    assert result.flags.writeable
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "spec, expected",
    [
        (tensor("F64", (2, 2), [1.5, 2, 3, 4], "<f8"), np.array([1.5, 2, 3, 4], "<f8").tobytes()),
        (tensor("I64", (3,), [-1, 0, 2**40], "<i8"), np.array([-1, 0, 2**40], "<i8").tobytes()),
        (tensor("I16", (2, 2), [1, -2, 3, -4], "<i2"), np.array([1, -2, 3, -4], "<i2").tobytes()),
        (tensor("I8", (2,), [-1, 1], "i1"), b"\xff\x01"),
        (tensor("U32", (1,), [2**32 - 1], "<u4"), b"\xff\xff\xff\xff"),
        (tensor("U64", (1,), [1], "<u8"), b"\x01" + b"\x00" * 7),
        (("transpose", tensor("F64", (2, 3), range(6), "<f8"), 0, 1),
         np.arange(6, dtype="<f8").reshape(2, 3).T.copy().tobytes()),
        (("scalar", tensor("I64", (), [5], "<i8")), np.array(5, "<i8").tobytes()),
    ],
)
def test_other_element_types_become_bytes(spec, expected):
    result = hooks.from_spec(spec)
    assert type(result) is bytes
    assert result == expected


@pytest.mark.parametrize(
    "spec, expected",
    [
        (("data", b""), b""),
        (("data", b"\x00abc"), b"\x00abc"),
        (("arg", b"text"), "text"),
        (("arg", b"ok\xff\xfe"), "ok\ufffd\ufffd"),
        (("with_args", ("data", b"inner")), b"inner"),
        (("with_args", ("with_args", ("arg", b"deep"))), "deep"),
        (("composite", []), []),
    ],
)
def test_plain_values(spec, expected):
    result = hooks.from_spec(spec)
    assert type(result) is type(expected)
    assert result == expected


def test_composite_keeps_order_and_converts_each_element():
    result = hooks.from_spec(("composite", [("data", b"a"), F32_2x3, ("composite", [("arg", b"x")])]))
    assert type(result) is list
    assert result[0] == b"a"
    np.testing.assert_array_equal(result[1], np.arange(6, dtype=np.float32).reshape(2, 3))
    assert result[2] == ["x"]


@pytest.mark.parametrize(
    "spec",
    [
        ("error", "the action failed"),
        ("composite", [("data", b"a"), ("error", "the action failed")]),
        ("with_args", ("error", "the action failed")),
    ],
)
def test_error_payload_raises_runtime_error(spec):
    with pytest.raises(RuntimeError) as raised:
        hooks.from_spec(spec)
    assert type(raised.value) is RuntimeError
    assert raised.value.args == ("the action failed",)


def test_array_outlives_the_payload():
    # The payload is released when from_spec returns; the array keeps its own memory.
    views = [hooks.from_spec(("transpose", I32_2x3, 0, 1)) for _ in range(3)]
    plain = [hooks.from_spec(I32_2x3) for _ in range(3)]
    for array in views:
        np.testing.assert_array_equal(array, np.arange(6, dtype=np.int32).reshape(2, 3).T)
    for array in plain:
        array += 1
        np.testing.assert_array_equal(array, np.arange(1, 7, dtype=np.int32).reshape(2, 3))


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4), np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4)),
        (np.arange(256, dtype=np.uint8), np.arange(256, dtype=np.uint8)),
        (np.array([[0.1, 1e300], [-2.5, 3.0]]), np.array([[0.1, np.inf], [-2.5, 3.0]], np.float32)),
        (np.array([-(2**31), 0, 2**31 - 1], np.int32), np.array([-(2**31), 0, 2**31 - 1], np.int32)),
        (np.array(3.25, np.float32), np.array(3.25, np.float32)),
    ],
)
def test_array_round_trips(value, expected):
    result = hooks.roundtrip(value)
    assert result.dtype == expected.dtype
    assert result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "value, expected",
    [(b"\x00raw", b"\x00raw"), ("naïve", "naïve".encode()), (42, b"42"), (-1, b"-1"), (0.25, b"0.25"), (1e21, b"1" + b"0" * 21)],
)
def test_value_round_trips(value, expected):
    assert hooks.roundtrip(value) == expected
