import errno
import math
import os
import struct

import pytest

import _talvo_rs as talvo
from conftest import WORKED_CURRENT, WORKED_HISTORICAL, build_worked_model

EMPTY = bytes([0x92, 0x90, 0x90])


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


# --- Gaussian ----------------------------------------------------------------


def test_new_gaussian_has_equal_weights_and_zero_arrays():
    gaussian = talvo.Gaussian(3, 2)
    assert (gaussian.components, gaussian.dimensions) == (3, 2)
    assert gaussian.weights() == [f32(1 / 3)] * 3
    assert gaussian.means() == gaussian.variances() == gaussian.variance_floors() == [0.0] * 6


@pytest.mark.parametrize(
    "components, dimensions, message",
    [
        (0, 4, "mixture count and dimensions must be positive"),
        (4, 0, "mixture count and dimensions must be positive"),
        (2**31, 1, "dimensions exceed the legacy format"),
        (2**31, 2**31, "dimensions exceed the legacy format"),
        (2**31 - 1, 2**31 - 1, "parameter allocation exceeds addressable memory"),
    ],
)
def test_gaussian_construction_errors(components, dimensions, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.Gaussian(components, dimensions)


def test_gaussian_too_large_for_memory_fails_cleanly():
    # 2^51 elements pass the shape checks but cannot be allocated.
    with pytest.raises((ValueError, MemoryError)):
        talvo.Gaussian(2**20, 2**31 - 1)


def test_gaussian_replace_takes_a_new_shape_or_changes_nothing():
    gaussian = talvo.Gaussian(2, 2)
    with pytest.raises(ValueError, match="^parameter lengths do not match dimensions$"):
        gaussian.replace(2, [0.5, 0.5], [0.0] * 4, [1.0] * 4, [0.0] * 3)
    with pytest.raises(ValueError, match="^mixture count and dimensions must be positive$"):
        gaussian.replace(0, [1.0], [], [], [])
    assert (gaussian.components, gaussian.dimensions) == (2, 2)
    gaussian.replace(3, [1.0], [1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [0.0, 0.1, 0.2])
    assert (gaussian.components, gaussian.dimensions) == (1, 3)
    assert gaussian.means() == [1.0, 2.0, 3.0]
    assert gaussian.variance_floors() == [0.0, f32(0.1), f32(0.2)]


# --- Stream ------------------------------------------------------------------


def test_stream_construction():
    empty = talvo.Stream(0, 0, 0)
    assert empty.emissions == 0 and empty.weight() == [1.0]
    stream = talvo.Stream(2, 3, 4)
    assert stream.emissions == 2
    assert stream.emission(1).components == 3 and stream.emission(1).dimensions == 4
    assert stream.emission(2) is None


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((2, 0, 5), "mixture count and dimensions must be positive"),
        ((2**31, 1, 1), "emission count exceeds the legacy format"),
        ((2**31, 0, 0), "emission count exceeds the legacy format"),
    ],
)
def test_stream_construction_errors(arguments, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.Stream(*arguments)


def test_stream_editing():
    stream = talvo.Stream(1, 1, 1)
    for values in ([], [1.0, 2.0]):
        with pytest.raises(ValueError, match="^stream weight requires one entry$"):
            stream.set_weight(values)
    stream.set_weight([float("nan")])
    assert math.isnan(stream.weight()[0])

    with pytest.raises(ValueError, match="^emission index out of range$"):
        stream.set_emission(1, talvo.Gaussian(2, 2))
    replacement = talvo.Gaussian(2, 2)
    stream.set_emission(0, replacement)
    replacement.replace(1, [1.0], [9.0], [1.0], [0.0])
    assert stream.emission(0).components == 2
    stream.emission(0).replace(1, [1.0], [9.0], [1.0], [0.0])
    assert stream.emission(0).dimensions == 2

    gaussians = talvo.Gaussians()
    gaussians.push(talvo.Gaussian(1, 1))
    with pytest.raises(ValueError, match="^stream weight requires one entry$"):
        stream.replace([0.5, 0.5], gaussians)
    stream.replace([0.5], talvo.Gaussians())
    assert stream.emissions == 0 and stream.weight() == [0.5]


# --- Duration ----------------------------------------------------------------


def test_duration_fields():
    duration = talvo.Duration()
    assert duration.values() == [0.0, 0.0, 0.0]
    assert duration.constraints() == [-1, -1, -1]
    duration.set_values([12.5, 4.0, 0.25])
    assert duration.values() == [12.5, 4.0, 0.25] and duration.constraints() == [-1, -1, -1]
    duration.set_constraints([2, 40, -1])
    assert duration.constraints() == [2, 40, -1] and duration.values() == [12.5, 4.0, 0.25]
    for values in ([1.0, 2.0], [1.0, 2.0, 3.0, 4.0]):
        with pytest.raises(ValueError, match="^duration values require three entries$"):
            duration.set_values(values)
    with pytest.raises(ValueError, match="^duration constraints require three entries$"):
        duration.set_constraints([])
    assert duration.values() == [12.5, 4.0, 0.25] and duration.constraints() == [2, 40, -1]


# --- Model editing -------------------------------------------------------------


def test_new_model_is_empty():
    model = talvo.Model()
    assert (model.streams, model.durations) == (0, 0)
    assert model.validate() is None
    assert model.stream(0) is None and model.duration(0) is None
    with pytest.raises(ValueError, match="^model requires observation streams$"):
        model.dimensions()


def test_model_set_stream_needs_an_existing_index():
    model = talvo.Model()
    with pytest.raises(ValueError, match="^stream index out of range$"):
        model.set_stream(0, talvo.Stream(1, 1, 1))
    with pytest.raises(ValueError, match="^duration index out of range$"):
        model.set_duration(0, talvo.Duration())
    streams = talvo.Streams()
    streams.push(talvo.Stream(1, 1, 1))
    model.replace(streams, talvo.Durations())
    model.set_stream(0, talvo.Stream(1, 2, 3))
    assert model.dimensions() == [3]


def test_model_replace_keeps_the_model_on_failure():
    model = build_worked_model()
    durations = talvo.Durations()
    durations.close()
    with pytest.raises(RuntimeError, match="owner has been consumed"):
        model.replace(talvo.Streams(), durations)
    assert (model.streams, model.durations) == (1, 1)
    model.replace(talvo.Streams(), talvo.Durations())
    assert (model.streams, model.durations) == (0, 0)


def test_stream_without_emissions_validates_but_has_no_dimensions():
    streams = talvo.Streams()
    streams.push(talvo.Stream(0, 0, 0))
    model = talvo.Model()
    model.replace(streams, talvo.Durations())
    assert model.validate() is None
    with pytest.raises(ValueError, match="^stream requires emission states$"):
        model.dimensions()


def test_model_hands_out_and_takes_copies(worked_model):
    stream = worked_model.stream(0)
    stream.set_weight([0.25])
    assert worked_model.stream(0).weight() == [1.0]
    worked_model.set_stream(0, stream)
    stream.set_weight([0.75])
    assert worked_model.stream(0).weight() == [0.25]
    duration = worked_model.duration(0)
    assert duration.values() == [3.0, 1.5, 0.0] and duration.constraints() == [-1, 200, -1]


# --- Encoding and decoding -------------------------------------------------------


def test_worked_model_encodes_to_its_exact_bytes(worked_model):
    assert worked_model.write() == WORKED_CURRENT
    assert worked_model.write_with_encoding(0) == WORKED_CURRENT
    with pytest.raises(ValueError, match="^historical schema cannot represent nonzero variance floors$"):
        worked_model.write_with_encoding(1)
    assert build_worked_model(floors=(0.0, -0.0)).write_with_encoding(1) == WORKED_HISTORICAL


def test_worked_bytes_decode_back_to_the_model():
    for encoded in (WORKED_CURRENT, WORKED_HISTORICAL):
        model = talvo.Model.read(encoded)
        gaussian = model.stream(0).emission(0)
        assert gaussian.means() == [0.5, -1.0] and gaussian.variances() == [1.0, 2.0]
        assert model.duration(0).constraints() == [-1, 200, -1]
    assert talvo.Model.read(WORKED_CURRENT).write() == WORKED_CURRENT
    assert talvo.Model.read(WORKED_HISTORICAL).stream(0).emission(0).variance_floors() == [0.0, 0.0]


def test_nan_floor_blocks_only_the_historical_schema():
    model = build_worked_model(floors=(float("nan"), 0.0))
    with pytest.raises(ValueError, match="^historical schema cannot represent nonzero variance floors$"):
        model.write_with_encoding(1)
    assert len(model.write_with_encoding(0)) == len(WORKED_CURRENT)


def test_empty_model_and_trailing_bytes():
    assert talvo.Model().write() == EMPTY
    assert talvo.Model().write_with_encoding(1) == EMPTY
    assert talvo.Model.read(EMPTY).streams == 0
    with pytest.raises(ValueError, match="^trailing data after object$"):
        talvo.Model.read(EMPTY + b"\x00")
    decoded = talvo.Model.read_prefix(EMPTY + b"\x00")
    assert decoded.position == 3


def test_prefix_decoding_of_the_worked_model():
    decoded = talvo.Model.read_prefix(WORKED_CURRENT + b"\xc0\xc1")
    assert decoded.position == len(WORKED_CURRENT)
    assert decoded.parameters().write() == WORKED_CURRENT
    assert decoded.is_closed is False
    model = decoded.into_parameters()
    assert model.write() == WORKED_CURRENT
    assert decoded.is_closed is True
    for use in (lambda: decoded.position, lambda: decoded.parameters(), lambda: decoded.into_parameters()):
        with pytest.raises(RuntimeError, match="^owner has been consumed$"):
            use()
    assert not hasattr(decoded, "cloned")


@pytest.mark.parametrize(
    "encoded, budget, ok",
    [(EMPTY, 1, False), (EMPTY, 2, True), (WORKED_CURRENT, 23, False), (WORKED_CURRENT, 24, True)],
)
def test_array_entry_budget(encoded, budget, ok):
    for read in (talvo.Model.read_with_limits, talvo.Model.read_prefix_with_limits):
        if ok:
            read(encoded, budget)
        else:
            with pytest.raises(ValueError, match="^model exceeds the array-entry decoding limit$"):
                read(encoded, budget)


def test_decoding_errors_are_value_errors():
    with pytest.raises(ValueError, match="^expected array length 2, found 3$"):
        talvo.Model.read(bytes([0x93, 0x90, 0x90, 0x90]))
    with pytest.raises(ValueError, match="^failed to read MessagePack marker$"):
        talvo.Model.read(b"")
    with pytest.raises(ValueError, match="^failed to read MessagePack data$"):
        talvo.Model.read(WORKED_CURRENT[:6])


def test_invalid_encoding_code():
    with pytest.raises(ValueError, match="^invalid model encoding$"):
        talvo.Model().write_with_encoding(2)


# --- Files ---------------------------------------------------------------------


def test_file_round_trip(tmp_path, worked_model):
    path = tmp_path / "model.msgpack"
    assert worked_model.write_file(str(path), 0) is None
    assert path.read_bytes() == WORKED_CURRENT
    assert talvo.Model.read_file(str(path)).write() == WORKED_CURRENT
    talvo.Model().write_file(str(path), 1)
    assert path.read_bytes() == EMPTY
    assert sorted(os.listdir(tmp_path)) == ["model.msgpack"]


@pytest.mark.parametrize(
    "where, error, code",
    [
        ("missing/model.msgpack", FileNotFoundError, errno.ENOENT),
        (".", IsADirectoryError, errno.EISDIR),
    ],
)
def test_file_system_failures_raise_the_os_error_subclass(tmp_path, where, error, code):
    path = str(tmp_path / where)
    text = f"{os.strerror(code)} (os error {code})"
    with pytest.raises(error) as raised:
        talvo.Model.read_file(path)
    assert raised.value.args == (text,) and raised.value.errno is None
    with pytest.raises(error) as raised:
        talvo.Model().write_file(path, 0)
    assert raised.value.args == (text,)


def test_write_to_a_file_in_place_of_a_directory(tmp_path):
    (tmp_path / "plain").write_bytes(b"")
    with pytest.raises(NotADirectoryError):
        talvo.Model().write_file(str(tmp_path / "plain" / "model"), 0)


def test_failed_writes_leave_an_existing_file_unchanged(tmp_path, worked_model):
    path = tmp_path / "model.msgpack"
    path.write_bytes(WORKED_CURRENT)
    os.chmod(path, 0o640)
    with pytest.raises(ValueError, match="^invalid model encoding$"):
        talvo.Model().write_file(str(path), 2)
    with pytest.raises(ValueError, match="^historical schema cannot represent nonzero variance floors$"):
        worked_model.write_file(str(path), 1)
    assert path.read_bytes() == WORKED_CURRENT
    # A successful write replaces the contents and keeps the permissions.
    talvo.Model().write_file(str(path), 0)
    assert path.read_bytes() == EMPTY
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["model.msgpack"]


def test_directory_target_is_left_alone(tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    (target / "inside").write_bytes(b"kept")
    with pytest.raises(IsADirectoryError):
        talvo.Model().write_file(str(target), 0)
    assert (target / "inside").read_bytes() == b"kept"
    assert sorted(os.listdir(tmp_path)) == ["target"]


def test_writes_go_through_symbolic_links_and_into_pipes(tmp_path, worked_model):
    real = tmp_path / "real.msgpack"
    real.write_bytes(b"old")
    link = tmp_path / "link.msgpack"
    link.symlink_to(real)
    worked_model.write_file(str(link), 0)
    assert link.is_symlink() and real.read_bytes() == WORKED_CURRENT

    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        talvo.Model().write_file(str(pipe), 0)
        assert os.read(reader, 16) == EMPTY
    finally:
        os.close(reader)
    assert sorted(os.listdir(tmp_path)) == ["link.msgpack", "pipe", "real.msgpack"]


def test_read_file_decoding_failure_is_a_value_error(tmp_path):
    path = tmp_path / "broken"
    path.write_bytes(EMPTY + b"\x00")
    with pytest.raises(ValueError, match="^trailing data after object$"):
        talvo.Model.read_file(str(path))


def overcommit_refuses_huge_reservations():
    try:
        with open("/proc/sys/vm/overcommit_memory") as mode:
            return mode.read().strip() in ("0", "2")
    except OSError:
        return False


@pytest.mark.skipif(not overcommit_refuses_huge_reservations(), reason="the system grants any reservation")
def test_stream_reservation_beyond_memory_is_reported():
    # Room for 2^31 - 1 mixture records is hundreds of gigabytes.
    with pytest.raises(ValueError, match="^stream allocation failed$"):
        talvo.Stream(2**31 - 1, 1, 1)
