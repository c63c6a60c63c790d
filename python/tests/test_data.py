import inspect
import math
import struct

import pytest

import _talvo_rs as talvo

from conftest import build_worked_model

BUDGET = "rawfloat stream exceeds the sample budget"
PARTIAL = "rawfloat stream ends with a partial scalar"
WHOLE_FRAMES = "rawfloat size does not match complete model frames"
LIMITS = "invalid observation dimensions or frame limit"
STORAGE = "observation storage does not match dimensions"


def floats(*values):
    return struct.pack(f"<{len(values)}f", *values)


def stream(dimensions, values):
    return talvo.ObservationStream(dimensions, values)


def streams_of(*items):
    streams = talvo.ObservationStreams()
    for item in items:
        streams.push(item)
    return streams


# --- ObservationStream -------------------------------------------------------


def test_stream_holds_any_dimension_and_values_unchecked():
    s = stream(0, [1.5])
    assert s.dimensions == 0 and s.values() == [1.5]
    s.replace(3, [0.1])
    assert s.dimensions == 3 and s.values() == [0.10000000149011612]
    with pytest.raises(AttributeError):
        s.dimensions = 2


# --- Observation: construction and reading -----------------------------------


def test_new_observation_is_zeros_of_the_given_shape():
    o = talvo.Observation(2, [2, 1])
    assert (o.frames, o.streams) == (2, 2)
    assert o.frame(0, 1) == [0.0, 0.0]
    assert o.frame(1, 1) == [0.0]
    assert o.frame(2, 0) is None and o.frame(0, 2) is None
    assert o.stream(1).values() == [0.0, 0.0]
    assert o.stream(2) is None
    o.validate()


def test_observation_of_zero_frames():
    o = talvo.Observation(0, [3])
    assert o.frames == 0 and o.stream(0).values() == [] and o.frame(0, 0) is None
    o.validate()


@pytest.mark.parametrize(
    "frames, dimensions, message",
    [
        (2, [], "observation requires streams and a frame count fitting i32"),
        (2**31, [1], "observation requires streams and a frame count fitting i32"),
        (2, [0], "observation dimensions must be positive and fit i32"),
        (2, [3, 2**31], "observation dimensions must be positive and fit i32"),
        (2**31 - 1, [2**31 - 1], "observation allocation failed"),
    ],
)
def test_observation_constructor_errors(frames, dimensions, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.Observation(frames, dimensions)


@pytest.mark.parametrize("dimensions, error", [([-1], OverflowError), ([2**32], OverflowError), ([1.0], TypeError)])
def test_observation_dimensions_conversion(dimensions, error):
    with pytest.raises(error, match="dimensions"):
        talvo.Observation(1, dimensions)


def test_stream_returned_is_a_copy():
    o = talvo.Observation(1, [2])
    s = o.stream(0)
    s.replace(2, [5.0, 6.0])
    assert o.frame(0, 0) == [0.0, 0.0]


# --- Observation: changes ------------------------------------------------------


def test_set_stream_replaces_a_copy_and_keeps_the_observation_consistent():
    o = talvo.Observation(2, [2, 1])
    s = stream(1, [7.0, 8.0])
    o.set_stream(1, s)
    s.replace(1, [0.0, 0.0])
    assert o.frame(1, 1) == [8.0]

    with pytest.raises(ValueError, match=f"^{STORAGE}$"):
        o.set_stream(0, stream(2, [1, 2, 3]))
    assert o.stream(0).values() == [0.0] * 4
    with pytest.raises(ValueError, match="^observation dimensions must be positive and fit i32$"):
        o.set_stream(0, stream(0, []))
    # The index is tested first, even for an unusable stream.
    with pytest.raises(ValueError, match="^observation stream index out of range$"):
        o.set_stream(5, stream(0, []))
    o.validate()


@pytest.mark.parametrize("frames", [0, 3])
def test_set_stream_per_stream_gives_the_observation_replaced_whole(frames):
    shapes = [2, 1, 4]
    new = [stream(d, [float(10 * i + j) for j in range(frames * d)]) for i, d in enumerate(shapes)]
    whole = talvo.Observation(1, [1])
    whole.replace(frames, streams_of(*new))
    edited = talvo.Observation(frames, [5, 1, 2])
    for i in (2, 0, 1):
        edited.set_stream(i, new[i])
    assert edited.write() == whole.write()


@pytest.mark.parametrize("index", [0, 1, 2])
@pytest.mark.parametrize(
    "dimensions, values",
    [(2, [1.0] * 5), (3, []), (0, []), (2**31, []), (2**64 - 1, [])],
)
def test_set_stream_fails_as_the_check_of_the_whole_changed_observation(index, dimensions, values):
    o = talvo.Observation(2, [2, 1, 3])
    o.set_stream(1, stream(1, [4.0, 5.0]))
    before = o.write()
    streams = [o.stream(i) for i in range(o.streams)]
    streams[index] = stream(dimensions, values)
    with pytest.raises(ValueError) as whole:
        o.cloned().replace(o.frames, streams_of(*streams))
    with pytest.raises(ValueError) as edited:
        o.set_stream(index, stream(dimensions, values))
    assert str(edited.value) == str(whole.value)
    assert o.write() == before


def test_replace_checks_the_new_content_and_keeps_the_values():
    o = talvo.Observation(1, [1])
    with pytest.raises(ValueError, match="^an observation requires at least one stream$"):
        o.replace(3, talvo.ObservationStreams())
    with pytest.raises(ValueError, match="^frame count exceeds the legacy format$"):
        o.replace(2**31, streams_of(stream(1, [])))
    with pytest.raises(ValueError, match=f"^{STORAGE}$"):
        o.replace(3, streams_of(stream(2, [1, 2, 3, 4, 5])))
    assert (o.frames, o.frame(0, 0)) == (1, [0.0])

    o.replace(3, streams_of(stream(2, [1, 2, 3, 4, 5, 6])))
    assert o.frames == 3 and o.frame(0, 2) == [5.0, 6.0]


def test_replace_with_own_streams_list_is_not_a_borrow_conflict():
    o = talvo.Observation(1, [1])
    items = streams_of(stream(1, [4.0]))
    o.replace(1, items)
    items.clear()
    assert o.frame(0, 0) == [4.0]


# --- Observation: dumps ----------------------------------------------------------


def test_write_gives_the_dump_of_a_consistent_observation():
    o = talvo.Observation(1, [2, 1])
    o.set_stream(0, stream(2, [1.0, -2.0]))
    # [frames, [dimensions], [[values] per stream]]
    expected = bytes.fromhex("93 01 92 02 01 92 92 ca3f800000 cac0000000 91 ca00000000".replace(" ", ""))
    assert o.write() == expected


# --- Observation: raw float reading ------------------------------------------------


def test_read_rawfloat_splits_frames_into_streams():
    data = floats(*range(1, 11))
    o = talvo.Observation.read_rawfloat(data, [2, 3], 10)
    assert o.frames == 2
    assert o.frame(0, 0) == [1.0, 2.0] and o.frame(1, 0) == [3.0, 4.0, 5.0]
    assert o.frame(0, 1) == [6.0, 7.0] and o.frame(1, 1) == [8.0, 9.0, 10.0]

    o = talvo.Observation.read_rawfloat(floats(*range(6)), [2, 1], 2)
    assert o.frame(0, 0) == [0.0, 1.0] and o.frame(1, 0) == [2.0]


@pytest.mark.parametrize(
    "data, dimensions, maximum_frames, message",
    [
        (floats(*range(6)), [4], 10, WHOLE_FRAMES),
        (floats(*range(6)), [2, 1], 1, BUDGET),
        (floats(1.0), [1], 0, BUDGET),
        (b"\0\0\0", [1], 0, PARTIAL),
        (b"\0" * 13, [2], 1, BUDGET),  # the budget is tested before the partial value
        (b"\0" * 10, [2], 5, PARTIAL),  # the partial value before the whole frames
        (b"", [1], 2**31, LIMITS),
        (b"", [], 1, LIMITS),
        (b"", [0], 1, LIMITS),
        (b"", [2**31], 1, LIMITS),
    ],
)
def test_read_rawfloat_errors(data, dimensions, maximum_frames, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.Observation.read_rawfloat(data, dimensions, maximum_frames)


def test_read_rawfloat_limits_and_empty_input():
    assert talvo.Observation.read_rawfloat(b"", [3], 0).frames == 0
    assert talvo.Observation.read_rawfloat(floats(*range(6)), [2], 3).frames == 3
    assert talvo.Observation.read_rawfloat(b"", [3], 2**31 - 1).frames == 0


def test_read_rawfloat_across_buffer_borders():
    # Larger than the reader's 16 KiB work buffer, and with a width that does
    # not divide it, so frames straddle every refill.
    count = 3 * 4099
    values = [float(i) * 0.5 for i in range(count)]
    o = talvo.Observation.read_rawfloat(floats(*values), [2, 1], 4099)
    assert o.frames == 4099
    assert o.stream(0).values() == [v for i, v in enumerate(values) if i % 3 != 2]
    assert o.stream(1).values() == values[2::3]
    with pytest.raises(ValueError, match=f"^{BUDGET}$"):
        talvo.Observation.read_rawfloat(floats(*values), [2, 1], 4098)


def test_from_model_rawfloat_uses_the_model_dimensions(worked_model):
    o = talvo.Observation.from_model_rawfloat(floats(1, 2, 3, 4), worked_model, 2)
    assert (o.frames, o.streams, o.frame(0, 1)) == (2, 1, [3.0, 4.0])
    with pytest.raises(ValueError, match=f"^{WHOLE_FRAMES}$"):
        talvo.Observation.from_model_rawfloat(floats(1, 2, 3), worked_model, 2)


@pytest.mark.parametrize(
    "model, message",
    [
        (talvo.Model(), "model requires observation streams"),
        ("stream without emissions", "stream requires emission states"),
    ],
)
def test_from_model_rawfloat_checks_the_model_first(model, message):
    if isinstance(model, str):
        streams = talvo.Streams()
        streams.push(talvo.Stream(0, 0, 0))
        model = talvo.Model()
        model.replace(streams, talvo.Durations())
    # The bytes are malformed too; the model wins.
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.Observation.from_model_rawfloat(b"\0", model, 0)


def test_closed_checks_come_after_conversion():
    o = talvo.Observation(1, [1])
    o.close()
    with pytest.raises(OverflowError, match="time"):
        o.frame(0, -1)
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        o.frame(0, 0)
    model = build_worked_model()
    model.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        talvo.Observation.from_model_rawfloat(b"", model, 2**40)


# --- Observations -------------------------------------------------------------------


def test_observations_hold_copies_of_any_shape():
    items = talvo.Observations()
    a = talvo.Observation(1, [1])
    items.push(a)
    items.push(talvo.Observation(3, [2, 5]))
    a.set_stream(0, stream(1, [9.0]))
    assert items.length == 2
    assert items.get(0).frame(0, 0) == [0.0]
    assert items.get(1).frames == 3
    assert items.get(2) is None
    with pytest.raises(ValueError, match="^collection index out of range$"):
        items.replace(2, a)


# --- raw float functions ----------------------------------------------------------------


@pytest.mark.parametrize(
    "size, maximum, message",
    [(8, 2, None), (12, 2, BUDGET), (10, 2, PARTIAL), (13, 2, BUDGET), (3, 0, PARTIAL), (4, 0, BUDGET), (0, 0, None)],
)
def test_rawfloat_read_budget_and_partial_values(size, maximum, message):
    data = bytes(range(size))
    if message is None:
        assert len(talvo.rawfloat_read(data, maximum)) == size // 4
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            talvo.rawfloat_read(data, maximum)


def test_rawfloat_round_trip_keeps_every_bit_pattern():
    patterns = [0x00000000, 0x80000000, 0x00000001, 0x7F800000, 0xFF800000, 0x7FC00001, 0x3F800000, 0xC2F6E979]
    data = struct.pack(f"<{len(patterns)}I", *patterns)
    values = talvo.rawfloat_read(data, len(patterns))
    assert talvo.rawfloat_write(values)[:4 * 5] == data[:4 * 5]
    assert math.isnan(values[5])
    back = struct.unpack(f"<{len(patterns)}I", talvo.rawfloat_write(values))
    assert [b for i, b in enumerate(back) if i != 5] == [p for i, p in enumerate(patterns) if i != 5]
    # A NaN stays a NaN (its payload travels through a Python double).
    assert back[5] & 0x7F800000 == 0x7F800000 and back[5] & 0x007FFFFF


def test_rawfloat_read_across_buffer_borders():
    # 16 KiB + 3 values, with a budget of exactly that many values.
    count = 4096 + 3
    values = [float(i) for i in range(count)]
    assert talvo.rawfloat_read(floats(*values), count) == values
    with pytest.raises(ValueError, match=f"^{BUDGET}$"):
        talvo.rawfloat_read(floats(*values), count - 1)
    with pytest.raises(ValueError, match=f"^{PARTIAL}$"):
        talvo.rawfloat_read(floats(*values) + b"\1", count)


def test_rawfloat_write_bytes():
    assert talvo.rawfloat_write([1.0]) == bytes.fromhex("0000803f")
    assert talvo.rawfloat_write([]) == b""
    assert talvo.rawfloat_write([1e40, -1e40]) == struct.pack("<2f", math.inf, -math.inf)
    assert talvo.rawfloat_write((0.1, 2)) == struct.pack("<2f", 0.1, 2.0)
    with pytest.raises(TypeError, match="values"):
        talvo.rawfloat_write("1.0")


def test_function_signatures():
    assert talvo.rawfloat_write.__text_signature__ == "(values)"
    assert list(inspect.signature(talvo.rawfloat_read).parameters) == ["bytes", "maximum_samples"]
    assert talvo.rawfloat_read(maximum_samples=1, bytes=floats(2.5)) == [2.5]


@pytest.mark.parametrize(
    "size, dimensions, expected",
    [
        (0, 13, 0),
        (104, 13, 2),
        (100, 13, "feature size does not match the frame size"),
        (8, 0, "frame size must be positive and fit i32"),
        (0, 2**31, "frame size must be positive and fit i32"),
        (4 * (2**31 - 1), 2**31 - 1, 1),
        (2**64 - 4, 1, 2**62 - 1),
        (2**64 - 1, 1, "feature size does not match the frame size"),
    ],
)
def test_feature_frame_count(size, dimensions, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            talvo.feature_frame_count(size, dimensions)
    else:
        assert talvo.feature_frame_count(size, dimensions) == expected


def test_feature_frame_count_takes_a_length_not_contents():
    with pytest.raises(TypeError, match="bytes"):
        talvo.feature_frame_count(b"\0" * 8, 2)
    with pytest.raises(OverflowError, match="bytes"):
        talvo.feature_frame_count(2**64, 2)
