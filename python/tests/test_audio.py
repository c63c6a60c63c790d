import ctypes
import math
import struct

import numpy as np
import pytest

import _talvo_rs as talvo

CONSUMED = "owner has been consumed"
INVALID_INPUT = "audio requires finite samples, finite dither and positive bounded sample rates"
INVALID_DRAW = "audio dither draws must be in zero to one"


def f32(value):
    return float(np.float32(value))


def wave_bytes(samples, bits=16, channels=1, rate=16000, tag=1, extensible=False):
    """A RIFF/WAVE file of integer frames (or floats for tag 3)."""
    block = bits // 8 * channels
    if tag == 3:
        code = "f" if bits == 32 else "d"
        data = struct.pack("<%d%s" % (len(samples), code), *samples)
    else:
        data = b"".join(int(s).to_bytes(bits // 8, "little", signed=bits > 8) for s in samples)
    if extensible:
        guid_tail = bytes.fromhex("000000001000800000AA00389B71")
        fmt = struct.pack("<HHIIHHHHIH", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 0, tag)
        fmt += guid_tail
    else:
        fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    if len(data) % 2:
        body += b"\0"
    return b"RIFF" + struct.pack("<I", len(body)) + body


def riff(chunks):
    """A container that ends right after `chunks`."""
    return b"RIFF" + struct.pack("<I", len(chunks) + 4) + b"WAVE" + chunks


# The format chunk of 16-bit mono audio at 16000 Hz.
FORMAT_CHUNK = wave_bytes([])[12:36]


def options(**fields):
    result = talvo.AudioOptions()
    for name, value in fields.items():
        setattr(result, name, value)
    return result


# ---------------------------------------------------------------- Wave


def test_wave_holds_copies_and_checks_only_the_encoding():
    samples = [0.1, -0.5]
    wave = talvo.Wave(44100, 24, 2, 1, samples)
    samples.append(1.0)
    assert (wave.sample_rate, wave.bits_per_sample, wave.channels, wave.encoding) == (44100, 24, 2, 1)
    assert wave.samples() == [f32(0.1), -0.5]
    wave.samples().append(3.0)
    assert len(wave.samples()) == 2
    wave.set_samples([2.0])
    assert wave.samples() == [2.0]
    assert talvo.Wave(0, 0, 0, 0, []).samples() == []
    with pytest.raises(ValueError, match="^invalid wave encoding$"):
        talvo.Wave(16000, 16, 1, 2, [])
    with pytest.raises(ValueError, match="^invalid wave encoding$"):
        wave.encoding = 2
    assert wave.encoding == 1
    wave.encoding = 0
    assert wave.encoding == 0
    with pytest.raises(OverflowError, match="bits_per_sample"):
        talvo.Wave(16000, 65536, 1, 0, [])
    with pytest.raises(OverflowError, match="value"):
        wave.channels = -1
    copy = wave.cloned()
    copy.sample_rate = 8000
    assert wave.sample_rate == 44100
    wave.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        wave.encoding = 2
    with pytest.raises(TypeError, match="value"):
        wave.encoding = "1"


@pytest.mark.parametrize(
    "name, data, message",
    [
        ("11 bytes", b"RIFF\x04\0\0\0WAV", "failed to fill whole buffer"),
        ("bare container", b"RIFF\x04\0\0\0WAVE", "missing WAVE format chunk"),
        ("not RIFF", b"RIFX\x04\0\0\0WAVE", "expected RIFF/WAVE header"),
        ("size beyond the bytes", b"RIFF\x10\0\0\0WAVE", "truncated RIFF container"),
        ("size below 4", b"RIFF\x03\0\0\0WAVE", "truncated RIFF container"),
        ("chunk header cut", b"RIFF\x08\0\0\0WAVEfmt ", "truncated RIFF chunk header"),
        ("chunk body lies", b"RIFF\x0c\0\0\0WAVEdata\x10\0\0\0", "truncated RIFF chunk"),
        ("no data chunk", riff(FORMAT_CHUNK), "missing WAVE data chunk"),
        ("two format chunks", riff(FORMAT_CHUNK * 2), "duplicate or unsupported WAVE format chunk"),
        ("partial frame", riff(FORMAT_CHUNK + b"data\x03\0\0\0abc\0"), "partial WAVE sample frame"),
        ("two data chunks", riff(FORMAT_CHUNK + b"data\0\0\0\0" * 2), "multiple WAVE data chunks are unsupported"),
    ],
)
def test_wave_read_refuses_broken_headers(name, data, message):
    with pytest.raises(ValueError, match="^%s$" % message):
        talvo.Wave.read(data, 100)


def test_wave_read_refuses_every_truncation_of_a_file():
    whole = wave_bytes([1, 2, 3], bits=16)
    for cut in range(len(whole)):
        data = whole[:cut]
        with pytest.raises(ValueError):
            talvo.Wave.read(data, 10)
    # A container size that lies about the bytes that follow.
    lying = whole[:4] + struct.pack("<I", len(whole)) + whole[8:]
    with pytest.raises(ValueError, match="^truncated RIFF container$"):
        talvo.Wave.read(lying, 10)


@pytest.mark.parametrize(
    "name, fmt_patch, message",
    [
        ("encoding 2", (0, struct.pack("<H", 2)), "unsupported WAVE encoding"),
        ("three channels", (2, struct.pack("<H", 3)), "unsupported WAVE channels or sample rate"),
        ("rate 0", (4, struct.pack("<I", 0)), "unsupported WAVE channels or sample rate"),
        ("rate 2^31", (4, struct.pack("<I", 2**31)), "unsupported WAVE channels or sample rate"),
        ("width 12", (14, struct.pack("<H", 12)), "unsupported WAVE sample width"),
        ("byte rate lies", (8, struct.pack("<I", 1)), "invalid WAVE block alignment or byte rate"),
        ("block lies", (12, struct.pack("<H", 4)), "invalid WAVE block alignment or byte rate"),
    ],
)
def test_wave_read_refuses_lying_format_chunks(name, fmt_patch, message):
    data = bytearray(wave_bytes([0, 1]))
    offset, patch = fmt_patch
    data[20 + offset : 20 + offset + len(patch)] = patch
    with pytest.raises(ValueError, match="^%s$" % message):
        talvo.Wave.read(bytes(data), 10)


def test_wave_read_decodes_the_first_channel_and_the_format():
    stereo = talvo.Wave.read(wave_bytes([16384, -1, -32768, 7], channels=2), 2)
    assert stereo.samples() == [0.5, -1.0]
    assert (stereo.sample_rate, stereo.bits_per_sample, stereo.channels, stereo.encoding) == (16000, 16, 2, 0)

    eight = talvo.Wave.read(wave_bytes([0, 128, 255], bits=8), 3)
    assert eight.samples() == [-1.0, 0.0, 0.9921875]

    wide = talvo.Wave.read(wave_bytes([8388607, -8388608], bits=24), 2)
    assert wide.samples() == [f32(8388607 / 8388608), -1.0]

    doubles = talvo.Wave.read(wave_bytes([0.1, -2.5], bits=64, tag=3), 2)
    assert doubles.samples() == [f32(0.1), -2.5]
    assert (doubles.encoding, doubles.bits_per_sample) == (1, 64)

    extensible = talvo.Wave.read(wave_bytes([0.25], bits=32, tag=3, extensible=True), 1)
    assert (extensible.samples(), extensible.encoding) == ([0.25], 1)

    # Bytes may come as a bytearray or a list of integers too.
    assert talvo.Wave.read(list(wave_bytes([16384])), 1).samples() == [0.5]


def test_wave_read_frame_budget():
    data = wave_bytes([1, 2, 3, 4, 5])
    assert len(talvo.Wave.read(data, 5).samples()) == 5
    with pytest.raises(ValueError, match="^WAVE frame budget exceeded$"):
        talvo.Wave.read(data, 4)
    empty = talvo.Wave.read(wave_bytes([]), 0)
    assert empty.samples() == [] and empty.sample_rate == 16000
    with pytest.raises(OverflowError, match="maximum_frames"):
        talvo.Wave.read(data, -1)


# ---------------------------------------------------------------- Audio


def test_audio_and_options_hold_plain_values():
    audio = talvo.Audio(0, [1.0, 0.1])
    assert (audio.sample_rate, audio.samples()) == (0, [1.0, f32(0.1)])
    audio.set_samples([])
    audio.sample_rate = 4294967295
    assert (audio.sample_rate, audio.samples()) == (4294967295, [])
    defaults = talvo.AudioOptions()
    assert (defaults.output_sample_rate, defaults.dither_level, defaults.boundary, defaults.kernel,
            defaults.normalize) == (None, 0.0, 0, 0, False)
    defaults.output_sample_rate = 8000
    defaults.dither_level = 0.1
    assert (defaults.output_sample_rate, defaults.dither_level) == (8000, f32(0.1))
    defaults.output_sample_rate = None
    assert defaults.output_sample_rate is None
    with pytest.raises(OverflowError, match="value"):
        defaults.boundary = 2**32
    with pytest.raises(TypeError, match="value"):
        defaults.normalize = 1


@pytest.mark.parametrize(
    "samples, expected",
    [([0.5, -0.25], [1.0, -0.5]), ([0.0, 0.0], [0.0, 0.0]), ([], []), ([-4.0, 1.0], [-1.0, 0.25])],
)
def test_prepare_normalises_the_peak(samples, expected):
    wave = talvo.Wave(16000, 16, 1, 0, samples)
    prepared = talvo.Audio.prepare(wave, options(normalize=True), lambda: 0.5)
    assert prepared.samples() == expected
    assert prepared.sample_rate == 16000
    assert wave.samples() == samples


def test_prepare_draws_once_per_sample_and_adds_scaled_dither():
    draws = iter([0.0, 1.0, 0.25, 0.5])
    calls = []

    def uniform():
        calls.append(1)
        return next(draws)

    wave = talvo.Wave(16000, 16, 1, 0, [0.5, 0.5, 0.5, 0.5])
    prepared = talvo.Audio.prepare(wave, options(dither_level=0.1), uniform)
    level = np.float32(0.1)
    expected = [float(np.float32(0.5) + np.float32((u - 0.5) * 2.0) * level) for u in (0.0, 1.0, 0.25, 0.5)]
    assert [s.hex() for s in prepared.samples()] == [e.hex() for e in expected]
    assert len(calls) == 4


def test_prepare_without_dither_never_calls_uniform_but_requires_a_callable():
    def uniform():
        raise AssertionError("called")

    wave = talvo.Wave(16000, 16, 1, 0, [0.25])
    for level in (0.0, -1.0):
        assert talvo.Audio.prepare(wave, options(dither_level=level), uniform).samples() == [0.25]
    with pytest.raises(TypeError, match="^callback must be callable$"):
        talvo.Audio.prepare(wave, options(), 5)


@pytest.mark.parametrize("value", [1.5, -0.01, None, "0.5", float("nan"), float("inf"), 1e300])
def test_prepare_refuses_a_bad_draw(value):
    wave = talvo.Wave(16000, 16, 1, 0, [0.25, 0.25])
    with pytest.raises(ValueError, match="^%s$" % INVALID_DRAW):
        talvo.Audio.prepare(wave, options(dither_level=0.1), lambda: value)


def test_prepare_rounds_each_draw_to_32_bits_and_takes_any_number():
    wave = talvo.Wave(16000, 16, 1, 0, [0.0, 0.0, 0.0, 0.0])
    draws = iter([1.0000000001, 1e-50, True, np.float64(0.5)])
    prepared = talvo.Audio.prepare(wave, options(dither_level=1.0), lambda: next(draws))
    assert prepared.samples() == [1.0, -1.0, 1.0, 0.0]


def test_exception_of_uniform_reaches_the_caller_unchanged():
    calls = []
    error = KeyError("third")

    def uniform():
        calls.append(1)
        if len(calls) == 3:
            raise error
        return 0.5

    wave = talvo.Wave(16000, 16, 1, 0, [0.0] * 5)
    with pytest.raises(KeyError) as raised:
        talvo.Audio.prepare(wave, options(dither_level=0.1), uniform)
    assert raised.value is error
    assert len(calls) == 3


def test_exception_of_uniform_wins_over_a_later_resampling_failure():
    def uniform():
        raise ZeroDivisionError("draw")

    wave = talvo.Wave(1, 16, 1, 0, [0.0] * 4)
    with pytest.raises(ZeroDivisionError):
        talvo.Audio.prepare(wave, options(dither_level=0.1, output_sample_rate=2147483647), uniform)


@pytest.mark.parametrize(
    "name, wave_rate, samples, fields, message",
    [
        ("boundary before kernel", 16000, [0.0], {"boundary": 2, "kernel": 2}, "invalid boundary policy"),
        ("kernel", 16000, [0.0], {"kernel": 2}, "invalid kernel policy"),
        ("output rate 0", 16000, [0.0], {"output_sample_rate": 0}, INVALID_INPUT),
        ("output rate 2^31", 16000, [0.0], {"output_sample_rate": 2**31}, INVALID_INPUT),
        ("output rate 2^32-1", 16000, [0.0], {"output_sample_rate": 2**32 - 1}, INVALID_INPUT),
        ("wave rate 0", 0, [0.0], {}, INVALID_INPUT),
        ("wave rate 2^31", 2**31, [0.0], {}, INVALID_INPUT),
        ("NaN sample", 16000, [0.0, float("nan")], {}, INVALID_INPUT),
        ("infinite sample", 16000, [float("inf")], {}, INVALID_INPUT),
        ("infinite dither", 16000, [0.0], {"dither_level": float("inf")}, INVALID_INPUT),
        ("NaN dither", 16000, [0.0], {"dither_level": float("nan")}, INVALID_INPUT),
        ("dither overflow", 16000, [-3e38], {"dither_level": 3e38}, "audio dither overflows"),
        (
            "absurd upsampling",
            1,
            [0.0, 0.0],
            {"output_sample_rate": 2147483647},
            "resampling output exceeds the legacy range",
        ),
    ],
)
def test_prepare_errors(name, wave_rate, samples, fields, message):
    wave = talvo.Wave(wave_rate, 16, 1, 0, samples)
    with pytest.raises(ValueError, match="^%s$" % message):
        talvo.Audio.prepare(wave, options(**fields), lambda: 0.0)
    with pytest.raises(ValueError, match="^%s$" % message):
        talvo.Audio.prepare_with_sequence(wave, options(**fields), talvo.DitherSequence.windows())


def test_prepare_resamples_to_the_output_rate():
    samples = [math.sin(i / 5.0) for i in range(400)]
    wave = talvo.Wave(16000, 16, 1, 0, samples)
    same = talvo.Audio.prepare(wave, options(output_sample_rate=16000), lambda: 0.5)
    assert same.samples() == [f32(s) for s in samples]
    down = talvo.Audio.prepare(wave, options(output_sample_rate=8000), lambda: 0.5)
    assert down.sample_rate == 8000 and len(down.samples()) == 200
    up = talvo.Audio.prepare(wave, options(output_sample_rate=22050), lambda: 0.5)
    assert up.sample_rate == 22050 and len(up.samples()) == round(400 * np.float32(22050 / 16000))
    # A smooth signal keeps its shape: the upsampled one follows the sine
    # away from the edges.
    times = np.arange(len(up.samples())) * (16000 / 22050)
    inner = slice(20, -20)
    assert np.allclose(np.array(up.samples())[inner], np.sin(times / 5.0)[inner], atol=2e-2)
    for boundary in (0, 1):
        for kernel in (0, 1):
            result = talvo.Audio.prepare(wave, options(output_sample_rate=8000, boundary=boundary, kernel=kernel),
                                         lambda: 0.5)
            assert len(result.samples()) == 200


def test_closed_arguments_are_refused_in_order():
    wave = talvo.Wave(16000, 16, 1, 0, [0.0])
    closed_wave = talvo.Wave(16000, 16, 1, 0, [0.0])
    closed_wave.close()
    closed_options = options()
    closed_options.close()
    sequence = talvo.DitherSequence.windows()
    closed_sequence = talvo.DitherSequence.windows()
    closed_sequence.close()
    for call in (
        lambda: talvo.Audio.prepare(closed_wave, options(), 5),
        lambda: talvo.Audio.prepare(wave, closed_options, 5),
        lambda: talvo.Audio.prepare_with_sequence(closed_wave, options(boundary=7), sequence),
        lambda: talvo.Audio.prepare_with_sequence(wave, options(boundary=7), closed_sequence),
        lambda: closed_sequence.next_uniform(),
    ):
        with pytest.raises(RuntimeError, match=CONSUMED):
            call()
    with pytest.raises(TypeError, match="argument 'sequence'"):
        talvo.Audio.prepare_with_sequence(wave, options(), lambda: 0.5)
    with pytest.raises(TypeError, match="argument 'wave'"):
        talvo.Audio.prepare(talvo.Audio(16000, []), options(), lambda: 0.5)


# ---------------------------------------------------------------- DitherSequence


def test_dither_sequence_has_no_constructor_and_no_copy():
    with pytest.raises(TypeError):
        talvo.DitherSequence()
    assert not hasattr(talvo.DitherSequence.windows(), "cloned")


def test_windows_sequence_follows_the_microsoft_rand():
    sequence = talvo.DitherSequence.windows()
    # The first outputs of rand() without srand in the Microsoft C library.
    for value in (41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464):
        assert sequence.next_uniform() == f32(np.float32(value) / np.float32(32767))
    assert talvo.DitherSequence.windows().next_uniform() == 0.0012512588873505592


def test_linux_gnu_sequence_follows_the_gnu_random():
    libc = ctypes.CDLL("libc.so.6")
    libc.random.restype = ctypes.c_long
    libc.srandom(1)
    expected = [libc.random() for _ in range(2000)]
    sequence = talvo.DitherSequence.linux_gnu()
    draws = [sequence.next_uniform() for _ in expected]
    assert draws == [f32(np.float32(v) / np.float32(2**31)) for v in expected]
    assert draws[0] == f32(1804289383 / 2**31)


@pytest.mark.parametrize("make", [talvo.DitherSequence.windows, talvo.DitherSequence.linux_gnu])
def test_prepare_with_sequence_takes_one_draw_per_sample_and_repeats_exactly(make):
    samples = [0.0, 0.25, -0.5, 0.125, 0.0]
    wave = talvo.Wave(16000, 16, 1, 0, samples)
    sequence = make()
    first = talvo.Audio.prepare_with_sequence(wave, options(dither_level=0.01), sequence)
    reference = make()
    draws = [reference.next_uniform() for _ in samples]
    level = np.float32(0.01)
    expected = [float(np.float32(s) + np.float32((u - 0.5) * 2.0) * level) for s, u in zip(samples, draws)]
    assert [v.hex() for v in first.samples()] == [e.hex() for e in expected]
    # The sequence has advanced by exactly five draws.
    assert sequence.next_uniform() == reference.next_uniform()
    again = talvo.Audio.prepare_with_sequence(wave, options(dither_level=0.01), make())
    assert again.samples() == first.samples()
    # Without dither no draw is taken.
    talvo.Audio.prepare_with_sequence(wave, options(), sequence)
    assert sequence.next_uniform() == reference.next_uniform()


def test_failing_preparation_keeps_the_draws_it_took():
    def advanced_by(count):
        reference = talvo.DitherSequence.windows()
        for _ in range(count):
            reference.next_uniform()
        return reference.next_uniform()

    # Refused before dithering: no draw.
    sequence = talvo.DitherSequence.windows()
    with pytest.raises(ValueError):
        talvo.Audio.prepare_with_sequence(talvo.Wave(0, 16, 1, 0, [0.0, 0.0]), options(dither_level=1.0), sequence)
    assert sequence.next_uniform() == advanced_by(0)
    # Overflow at sample 1: two draws.
    sequence = talvo.DitherSequence.windows()
    overflowing = talvo.Wave(16000, 16, 1, 0, [0.0, 3.4e38, 0.0])
    with pytest.raises(ValueError, match="^audio dither overflows$"):
        talvo.Audio.prepare_with_sequence(overflowing, options(dither_level=3.4e38), sequence)
    assert sequence.next_uniform() == advanced_by(2)
    # Resampling failure after dithering: one draw per sample.
    sequence = talvo.DitherSequence.windows()
    with pytest.raises(ValueError, match="^resampling output exceeds the legacy range$"):
        talvo.Audio.prepare_with_sequence(
            talvo.Wave(1, 16, 1, 0, [0.0] * 3), options(dither_level=0.1, output_sample_rate=2147483647), sequence
        )
    assert sequence.next_uniform() == advanced_by(3)
