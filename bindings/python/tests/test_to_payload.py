"""Python values and NumPy arrays to payloads, through the test-only hooks module (whose
to_payload describes the payload that an argument of Pipeline.run becomes)."""

import array
import math

import numpy as np
import pytest

import _kestrix_test_hooks as hooks

NON_CONTIGUOUS = "Non-contiguous numpy array: The given array is not contiguous"


def f32_bytes(values):
    return np.asarray(values, dtype="<f4").tobytes()


@pytest.mark.parametrize(
    "value, dtype, shape, data",
    [
        (np.arange(6, dtype=np.float32).reshape(2, 3), "F32", [2, 3], f32_bytes(range(6))),
        (np.arange(6, dtype=np.uint8).reshape(3, 2), "U8", [3, 2], bytes(range(6))),
        (np.array([1.5, 1e300, -1e300, math.nan]), "F32", [4], f32_bytes([1.5, math.inf, -math.inf, math.nan])),
        (np.array([[1, -2], [3, 2**31 - 1]], dtype=np.int32), "I32", [2, 2],
         np.array([1, -2, 3, 2**31 - 1], "<i4").tobytes()),
        (np.array(2.5, dtype=np.float32), "F32", [], f32_bytes([2.5])),
        (np.array(2.5), "F32", [], f32_bytes([2.5])),
        (np.zeros((0, 3), np.float32), "F32", [0, 3], b""),
        (np.zeros((2, 0), np.int32), "I32", [2, 0], b""),
        # A subclass of ndarray and a read-only array are taken like any array.
        (np.arange(3, dtype=np.float32).view(np.recarray), "F32", [3], f32_bytes(range(3))),
        (np.frombuffer(bytes(range(4)), dtype=np.uint8), "U8", [4], bytes(range(4))),
        # Fortran order is C-contiguous too for rank 1.
        (np.asfortranarray(np.arange(3, dtype=np.float32)), "F32", [3], f32_bytes(range(3))),
    ],
)
def test_arrays_become_tensors(value, dtype, shape, data):
    described = hooks.to_payload(value)
    assert described["variant"] == "Tensor"
    assert described["dtype"] == dtype
    assert described["shape"] == shape
    assert described["data"] == data


def test_tensor_owns_a_copy_of_the_array():
    array = np.arange(4, dtype=np.float32)
    assert hooks.roundtrip(array) is not array
    back = hooks.roundtrip(array)
    array[0] = 99
    assert back[0] == 0


@pytest.mark.parametrize(
    "value, data",
    [
        (b"", b""),
        (b"\x00\xffab", b"\x00\xffab"),
        ("", b""),
        ("é", b"\xc3\xa9"),
        (type("Text", (str,), {})("sub"), b"sub"),
        (True, b"1"),
        (False, b"0"),
        (0, b"0"),
        (-7, b"-7"),
        (2**63 - 1, b"9223372036854775807"),
        (-(2**63), b"-9223372036854775808"),
        (2.0, b"2"),
        (0.5, b"0.5"),
        (0.1, b"0.1"),
        (1 / 3, b"0.3333333333333333"),
        (1e20, b"100000000000000000000"),
        (1e-7, b"0.0000001"),
        (-0.0, b"-0"),
        (-2.5, b"-2.5"),
        (math.nan, b"NaN"),
        (-math.nan, b"NaN"),
        (math.inf, b"inf"),
        (-math.inf, b"-inf"),
        (np.float64(3.0), b"3"),  # a float subclass
    ],
)
def test_python_values_become_data(value, data):
    assert hooks.to_payload(value) == {"variant": "Data", "data": data}


def test_float_text_reads_back_as_the_same_value():
    for value in [5e-324, 1.7976931348623157e308, 123456.789e-300, 2.0**60 + 1, 0.30000000000000004]:
        text = hooks.float_text(value)
        assert "e" not in text
        assert float(text) == value


class Custom:
    pass


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, TypeError, "Unsupported payload type for Kestrix: NoneType"),
        ([1, 2], TypeError, "Unsupported payload type for Kestrix: list"),
        (bytearray(b"ab"), TypeError, "Unsupported payload type for Kestrix: bytearray"),
        (Custom(), TypeError, "Unsupported payload type for Kestrix: Custom"),
        (np.int64(1), TypeError, "Unsupported payload type for Kestrix: int64"),
        (np.float32(1), TypeError, "Unsupported payload type for Kestrix: float32"),
        (np.ones(3, np.int64), TypeError, "Unsupported payload type for Kestrix: ndarray"),
        (np.ones(3, np.int16), TypeError, "Unsupported payload type for Kestrix: ndarray"),
        (np.ones(3, np.bool_), TypeError, "Unsupported payload type for Kestrix: ndarray"),
        (np.ones(3, np.float16), TypeError, "Unsupported payload type for Kestrix: ndarray"),
        (np.ones(3, np.complex64), TypeError, "Unsupported payload type for Kestrix: ndarray"),
        (np.ones(3, object), TypeError, "Unsupported payload type for Kestrix: ndarray"),
        (np.ones(3, ">f4"), TypeError, "Unsupported payload type for Kestrix: ndarray"),  # byte-swapped
        (np.ones((2, 3), np.float32, order="F"), ValueError, NON_CONTIGUOUS),
        (np.ones((3, 2), np.uint8).T, ValueError, NON_CONTIGUOUS),
        (np.arange(6, dtype=np.int32)[::2], ValueError, NON_CONTIGUOUS),
        (np.ones((4, 4))[:, 1], ValueError, NON_CONTIGUOUS),
        (2**63, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
        ("\ud800", UnicodeEncodeError, None),
    ],
)
def test_refused_values(value, error, message):
    with pytest.raises(error) as raised:
        hooks.to_payload(value)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


# Arrays are read through the buffer protocol: what NumPy calls one of the accepted types (and
# contiguous) is taken, whatever the dtype's spelling, and nothing else, also from other objects
# that lend their memory.
@pytest.mark.parametrize(
    "value, dtype, shape",
    [
        (np.ones(2, "=f4"), "F32", [2]),
        (np.ones(2, "<i4"), "I32", [2]),
        (np.ones(2, np.intc), "I32", [2]),
        (np.ones(2, np.ubyte), "U8", [2]),
        # An axis of size 1 may have any stride: NumPy calls the array contiguous.
        (np.lib.stride_tricks.as_strided(np.zeros(6, np.float32), (2, 1, 3), (12, 400, 4)), "F32", [2, 1, 3]),
    ],
)
def test_arrays_as_their_buffers_describe_them(value, dtype, shape):
    described = hooks.to_payload(value)
    assert (described["variant"], described["dtype"], described["shape"]) == ("Tensor", dtype, shape)


@pytest.mark.parametrize(
    "value, type_name",
    [
        (np.zeros(2, "datetime64[s]"), "ndarray"),  # lends no buffer of its elements
        (np.zeros(2, [("a", np.float32)]), "ndarray"),
        (np.zeros(2, np.uint32), "ndarray"),
        (np.zeros(2, np.longlong), "ndarray"),
        (array.array("f", [1, 2]), "array"),
        (memoryview(np.ones(2, np.float32)), "memoryview"),
    ],
)
def test_other_buffers_are_refused(value, type_name):
    with pytest.raises(TypeError) as raised:
        hooks.to_payload(value)
    assert str(raised.value) == f"Unsupported payload type for Kestrix: {type_name}"


# ---- Wrappers ----


def expects_array(cls, got):
    return f"kestrix.{cls}() expects a contiguous NumPy array, got {got}"


@pytest.mark.parametrize(
    "wrapper, error, message",
    [
        (hooks.Tensor(np.ones(3, np.int64)), TypeError, expects_array("Tensor", "ndarray")),
        (hooks.Tensor("text"), TypeError, expects_array("Tensor", "str")),
        (hooks.Tensor([1.0]), TypeError, expects_array("Tensor", "list")),
        (hooks.Image(None, "rgb"), TypeError, expects_array("Image", "NoneType")),
        (hooks.Audio(b"pcm"), TypeError, expects_array("Audio", "bytes")),
        (hooks.Tensor(np.ones((2, 3), np.float32, order="F")), ValueError, NON_CONTIGUOUS),
        (hooks.Image(np.ones((3, 4, 3), np.uint8)[:, ::2]), ValueError, NON_CONTIGUOUS),
        (
            hooks.Image(np.zeros((4, 4, 3), np.uint8), color="Purple"),
            ValueError,
            "Unknown color space 'purple' (expected one of: grayscale, rgb, rgba, bgr, bgra)",
        ),
        (
            hooks.Image(np.zeros((4, 4, 1), np.uint8), color="greyscale"),
            ValueError,
            "Unknown color space 'greyscale' (expected one of: grayscale, rgb, rgba, bgr, bgra)",
        ),
        (
            hooks.Image(np.zeros((4, 4, 3), np.uint8), color="hsv"),
            ValueError,
            "Unknown color space 'hsv' (expected one of: grayscale, rgb, rgba, bgr, bgra)",
        ),
        (
            hooks.Image(np.zeros((3, 480, 640), np.uint8), layout="chw"),
            ValueError,
            'kestrix.Image() could not infer a color space from shape [3, 480, 640]; '
            'pass color="grayscale", "rgb", "rgba", "bgr", or "bgra"',
        ),
        (
            hooks.Image(np.zeros((480, 640, 2), np.uint8)),
            ValueError,
            'kestrix.Image() could not infer a color space from shape [480, 640, 2]; '
            'pass color="grayscale", "rgb", "rgba", "bgr", or "bgra"',
        ),
        (
            hooks.Image(np.zeros((480, 640), np.uint8)),
            ValueError,
            'kestrix.Image() could not infer a color space from shape [480, 640]; '
            'pass color="grayscale", "rgb", "rgba", "bgr", or "bgra"',
        ),
        (
            hooks.Image(np.zeros((4, 4, 3), np.uint8), layout="NCHW"),
            ValueError,
            "Unknown image layout 'nchw' (expected 'hwc' or 'chw')",
        ),
        (
            hooks.Image(np.zeros((4, 4, 4), np.uint8), color="rgb"),
            ValueError,
            "Invalid image payload: HWC shape [4, 4, 4] has 4 channels, but color space Rgb requires 3",
        ),
        (
            hooks.Audio(np.zeros((2, 8), np.float32), layout="Stacked"),
            ValueError,
            "Unknown audio layout 'stacked' (expected 'planar' or 'interleaved')",
        ),
        (
            hooks.Audio(np.zeros(8, np.float32), sample_rate=0),
            ValueError,
            "Invalid audio payload: Audio sample rate cannot be 0",
        ),
        (
            hooks.Audio(np.zeros((3, 8), np.float32), channels=4),
            ValueError,
            "Invalid audio payload: Planar shape [3, 8] has 3 channels, but channel layout Quad expects 4",
        ),
        (
            hooks.Audio(np.zeros((2, 8, 2), np.float32)),
            ValueError,
            "Invalid audio payload: Invalid tensor rank 3 for Audio "
            "(expected 1 or 2 dimensions, got shape [2, 8, 2])",
        ),
    ],
)
def test_refused_wrappers(wrapper, error, message):
    with pytest.raises(error) as raised:
        hooks.to_payload(wrapper)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_tensor_wrapper_gives_a_tensor():
    described = hooks.to_payload(hooks.Tensor(np.arange(4, dtype=np.float64).reshape(2, 2)))
    assert described == {"variant": "Tensor", "dtype": "F32", "shape": [2, 2], "data": f32_bytes(range(4))}


@pytest.mark.parametrize(
    "shape, color, layout, expected_color, chw",
    [
        ((480, 640, 3), None, None, "Rgb", False),
        ((480, 640, 4), None, None, "Rgba", False),
        ((480, 640, 1), None, None, "Grayscale", False),
        ((3, 480, 640), "RGB", "CHW", "Rgb", True),
        ((4, 8, 8), "bgra", "planar", "Bgra", True),
        ((8, 8, 3), "Bgr", "interleaved", "Bgr", False),
        ((8, 8, 3), None, "HWC", "Rgb", False),
        ((8, 8), "gray", None, "Grayscale", False),
        ((8, 8), "GREY", None, "Grayscale", False),
        ((8, 8), "GrayScale", None, "Grayscale", False),
        # Inference reads the axis at index 2 also for CHW: a (1, 4, 3) array is RGB.
        ((3, 4, 3), None, "chw", "Rgb", True),
    ],
)
def test_image_wrapper(shape, color, layout, expected_color, chw):
    data = np.arange(np.prod(shape), dtype=np.uint8).reshape(shape)
    described = hooks.to_payload(hooks.Image(data, color=color, layout=layout))
    assert described["variant"] == "Image"
    assert described["color"] == expected_color
    assert described["chw"] is chw
    assert described["shape"] == list(shape)
    assert described["data"] == data.tobytes()


@pytest.mark.parametrize(
    "shape, kwargs, channels, layout",
    [
        ((2, 64), {}, "Stereo", "Planar"),
        ((64, 2), {"layout": "interleaved"}, "Stereo", "Interleaved"),
        ((64, 2), {"layout": "INTERLEAVED"}, "Stereo", "Interleaved"),
        ((64,), {}, "Mono", "Planar"),
        ((64,), {"layout": "interleaved"}, "Mono", "Interleaved"),
        ((1, 64), {}, "Mono", "Planar"),
        ((3, 64), {}, "Stereo2_1", "Planar"),
        ((4, 64), {}, "Quad", "Planar"),
        ((4, 64), {"channels": 4}, "Quad", "Planar"),
        ((6, 64), {}, "Surround5_1", "Planar"),
        ((8, 64), {}, "Surround7_1", "Planar"),
        ((9, 64), {}, "AmbisonicOrder2", "Planar"),
        ((16, 64), {}, "AmbisonicOrder3", "Planar"),
        ((5, 64), {}, "Custom", "Planar"),
        ((5, 64), {"channels": 5}, "Custom", "Planar"),
        ((2, 64), {"channels": 0}, "Custom", "Planar"),
        ((64, 7), {"layout": "interleaved"}, "Custom", "Interleaved"),
    ],
)
def test_audio_wrapper(shape, kwargs, channels, layout):
    data = np.zeros(shape, np.float32)
    described = hooks.to_payload(hooks.Audio(data, sample_rate=48000, **kwargs))
    assert described["variant"] == "Audio"
    assert described["channels"] == channels
    assert described["layout"] == layout
    assert described["sample_rate"] == 48000
    assert described["shape"] == list(shape)
