"""Float lists given as NumPy arrays, array.array or memoryview objects.

These are read from their buffer instead of element by element, so each case
checks that the result, or the error, is exactly what the same items given
one by one produce: `list(buffer)` holds the very items the element route
converts (NumPy scalars for arrays, Python floats for the others).
"""

import array
import struct
import warnings

import numpy as np
import pytest

import _talvo_rs as talvo

# numpy.exceptions came with NumPy 1.25 and NumPy 2 dropped the old name, so
# each version gives the class where it has it (Debian 12 has NumPy 1.24).
ComplexWarning = getattr(np, "exceptions", np).ComplexWarning


def bits_of(values):
    return struct.pack(f"<{len(values)}f", *values)


# Every member that takes a float list, as a function of that list giving
# bytes to compare.
ENTRY_POINTS = {
    "rawfloat_write": talvo.rawfloat_write,
    "Features": lambda v: bits_of(talvo.Features(1, 1, v).values()),
    "Features.set_values": lambda v: _set_values(v),
    "ObservationStream": lambda v: bits_of(talvo.ObservationStream(1, v).values()),
    "Audio": lambda v: bits_of(talvo.Audio(16000, v).samples()),
    "Gaussian.replace": lambda v: _gaussian_means(v),
}


def _set_values(values):
    features = talvo.Features(0, 0, [])
    features.set_values(values)
    return bits_of(features.values())


def _gaussian_means(values):
    gaussian = talvo.Gaussian(1, len(values))
    gaussian.replace(len(values), [1.0], values, [1.0] * len(values), [0.0] * len(values))
    return bits_of(gaussian.means())


def with_signalling_nan(dtype):
    # A signalling NaN, a negative one with another payload, then 1.5.
    if dtype == np.float32:
        packed = struct.pack("<IIf", 0x7F800001, 0xFFA00000, 1.5)
    else:
        packed = struct.pack("<QQd", 0x7FF0000000000001, 0xFFF4000000000000, 1.5)
    return np.frombuffer(packed, dtype=dtype).copy()


def float32_values():
    with np.errstate(over="ignore"):  # 1e40 becomes infinity, as intended
        return np.array(VALUES, dtype=np.float32)


VALUES = [0.0, -0.0, 1.0, 0.1, -2.5, 1e-42, 3.4e38, 1e40, -1e40, 1e-300, float("inf"), float("-inf"), float("nan")]

# Buffers that are read directly, and ones that must keep the element route
# (other item types, byte orders, shapes and layouts).
BUFFERS = {
    "float32": float32_values,
    "float64": lambda: np.array(VALUES, dtype=np.float64),
    "float32 signalling nan": lambda: with_signalling_nan(np.float32),
    "float64 signalling nan": lambda: with_signalling_nan(np.float64),
    "float32 empty": lambda: np.zeros(0, dtype=np.float32),
    "float32 one item of a strided array": lambda: np.arange(8, dtype=np.float32)[3:4:2],
    "float32 readonly": lambda: _readonly(np.arange(5, dtype=np.float32) / 3),
    "array f": lambda: array.array("f", VALUES[:6]),
    "array d": lambda: array.array("d", VALUES),
    "memoryview of array d": lambda: memoryview(array.array("d", VALUES)),
    "memoryview cast from bytes (readonly)": lambda: memoryview(struct.pack("<3f", 1.0, 0.1, -2.0)).cast("f"),
    "memoryview unaligned": lambda: memoryview(bytearray(b"\0" + struct.pack("<2d", 0.1, 7.0)))[1:].cast("d"),
    "big-endian float32": lambda: np.array(VALUES[:6], dtype=">f4"),
    "big-endian float64": lambda: np.array(VALUES, dtype=">f8"),
    "float16": lambda: np.array([1.0, 2.5, 65504.0], dtype=np.float16),
    "longdouble": lambda: np.array([0.1, 1.0], dtype=np.longdouble),
    "int32": lambda: np.array([1, -2, 2**31 - 1], dtype=np.int32),
    "int64": lambda: np.array([1, 2**62], dtype=np.int64),
    "uint8": lambda: np.array([0, 255], dtype=np.uint8),
    "bool": lambda: np.array([True, False]),
    "complex64": lambda: np.array([1 + 2j], dtype=np.complex64),
    "array i": lambda: array.array("i", [3, -4]),
    "memoryview of bytes": lambda: memoryview(b"\x01\xff"),
    "non-contiguous float32": lambda: np.arange(10, dtype=np.float32)[::2],
    "reversed float64": lambda: np.arange(4, dtype=np.float64)[::-1] / 3,
    "memoryview of a non-contiguous array": lambda: memoryview(np.arange(6, dtype=np.float32)[::2]),
    "masked array": lambda: np.ma.array([1.0, 2.0, 3.0], mask=[0, 1, 0]),
    "object array": lambda: np.array([1.0, "x"], dtype=object),
    "2-D float32": lambda: np.zeros((2, 3), dtype=np.float32),
    "2-D float32, one row": lambda: np.ones((1, 3), dtype=np.float32),
    "2-D float32, one column": lambda: np.ones((3, 1), dtype=np.float32),
    "2-D float32, no rows": lambda: np.zeros((0, 3), dtype=np.float32),
    "Fortran-ordered 2-D": lambda: np.asfortranarray(np.ones((2, 2), dtype=np.float64)),
}


def _readonly(array_):
    array_.setflags(write=False)
    return array_


def outcome(call, argument):
    with warnings.catch_warnings():
        # Complex items warn that the imaginary part goes, on both routes.
        warnings.simplefilter("ignore", ComplexWarning)
        warnings.simplefilter("ignore", UserWarning)  # masked items read as NaN
        try:
            return ("value", call(argument))
        except (TypeError, ValueError, OverflowError, NotImplementedError) as error:
            return (type(error), str(error))


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("buffer", BUFFERS)
def test_a_buffer_gives_what_its_items_give(entry, buffer):
    call = ENTRY_POINTS[entry]
    made = BUFFERS[buffer]()
    assert outcome(call, made) == outcome(call, list(made))


def test_float64_values_round_to_32_bits_as_python_floats_do():
    assert talvo.rawfloat_write(np.array(VALUES)) == talvo.rawfloat_write(VALUES)


def test_zero_dimensional_array_is_refused_as_a_non_sequence():
    for argument in (np.array(1.5, dtype=np.float32), np.array(1.5)):
        with pytest.raises(TypeError, match="^argument is not a sequence$"):
            talvo.rawfloat_write(argument)


RELEASED_VIEW_USES = {
    **ENTRY_POINTS,
    "integers": lambda v: talvo.Segmentation(1, 2).set_boundaries(v),
    "bytes": lambda v: talvo.rawfloat_read(v, 10),
}


@pytest.mark.parametrize("entry", RELEASED_VIEW_USES)
@pytest.mark.parametrize("typecode", ["f", "d", "i", "B"])
def test_a_released_memoryview_raises_what_python_raises(entry, typecode):
    view = memoryview(array.array(typecode, [1, 2, 3, 4]))
    view.release()
    with pytest.raises(ValueError) as raised:
        list(view)
    with pytest.raises(ValueError) as ours:
        RELEASED_VIEW_USES[entry](view)
    assert str(ours.value) == str(raised.value) == "operation forbidden on released memoryview object"


def test_the_buffer_is_released_after_the_call():
    # array.array refuses to resize while any view of it is held.
    samples = array.array("f", [0.5] * 4)
    talvo.ObservationStream(1, samples)
    samples.append(1.0)
    assert len(samples) == 5
    stream_values = talvo.ObservationStream(1, memoryview(samples)).values()
    samples.extend([2.0] * 1000)
    assert stream_values == [0.5] * 4 + [1.0]


def test_extract_from_arrays_equals_extract_from_a_list():
    rng = np.random.default_rng(7)
    signal = (rng.standard_normal(4000) * 0.1).astype(np.float32)
    options = talvo.batch_feature_options(1)
    expected = talvo.Features.extract(signal.tolist(), options).values()
    for argument in (signal, signal.astype(np.float64), array.array("f", signal.tobytes()), memoryview(signal)):
        assert bits_of(talvo.Features.extract(argument, options).values()) == bits_of(expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_extract_refuses_a_nan_in_a_buffer_as_in_a_list(dtype):
    signal = np.zeros(1000, dtype=dtype)
    signal[500] = np.nan
    options = talvo.batch_feature_options(0)
    for argument in (signal, signal.tolist()):
        with pytest.raises(ValueError, match="^invalid feature extraction parameters or signal$"):
            talvo.Features.extract(argument, options)


def test_extract_refuses_a_2d_array_as_a_list_of_lists():
    signal = np.zeros((2, 500), dtype=np.float32)
    options = talvo.batch_feature_options(0)
    message = "argument 'signal': must be a real number, not numpy.ndarray"
    with pytest.raises(TypeError) as from_array:
        talvo.Features.extract(signal, options)
    assert str(from_array.value) == message
    with pytest.raises(TypeError, match="not list$"):
        talvo.Features.extract(signal.tolist(), options)
