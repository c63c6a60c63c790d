import math

import numpy as np
import pytest

import _talvo_rs as talvo

CONSUMED = "owner has been consumed"
INVALID = "invalid feature extraction parameters or signal"

DEFAULTS = {
    "order": 12,
    "channels": 36,
    "frame_length": 1024,
    "kind": 0,
    "hop": 256.0,
    "sample_rate_hz": 32000.0,
    "minimum_bandwidth_hz": 400.0,
    "warp": 1.0,
    "energy": 0,
    "include_dc": False,
    "delta": False,
    "acceleration": False,
}


def feature_options(**fields):
    result = talvo.FeatureOptions()
    for name, value in fields.items():
        setattr(result, name, value)
    return result


def speechlike(count, rate=16000, seed=7):
    """A deterministic signal with harmonics and noise, in [-1, 1]."""
    rng = np.random.default_rng(seed)
    t = np.arange(count) / rate
    signal = 0.4 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1330 * t) + 0.05 * rng.standard_normal(count)
    return signal.astype(np.float32)


def test_defaults_and_stored_types():
    options = talvo.FeatureOptions()
    assert {name: getattr(options, name) for name in DEFAULTS} == DEFAULTS
    options.hop = 0.1
    assert options.hop == float(np.float32(0.1)) and options.hop != 0.1
    options.kind = 7
    options.energy = 2**32 - 1
    assert (options.kind, options.energy) == (7, 2**32 - 1)
    for name, value, error in [
        ("order", -1, OverflowError),
        ("kind", 2**32, OverflowError),
        ("delta", 1, TypeError),
        ("warp", "1", TypeError),
    ]:
        with pytest.raises(error, match="value"):
            setattr(options, name, value)
    copy = options.cloned()
    copy.order = 3
    assert options.order == 12
    options.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        options.order = 3


def test_features_hold_any_matrix_and_copies():
    features = talvo.Features(2, 3, [1.0])
    assert (features.frames, features.columns, features.values()) == (2, 3, [1.0])
    features.values().append(2.0)
    assert features.values() == [1.0]
    copy = features.cloned()
    copy.set_values([0.1, 0.2])
    copy.frames = 9
    assert (features.frames, features.values()) == (2, [1.0])
    assert copy.values() == [float(np.float32(0.1)), float(np.float32(0.2))]
    features.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        features.values()
    with pytest.raises(TypeError, match="values"):
        features.set_values(["a"])


@pytest.mark.parametrize(
    "name, fields, message",
    [
        ("kind", {"kind": 3}, "invalid feature kind"),
        ("kind before energy", {"kind": 7, "energy": 9}, "invalid feature kind"),
        ("energy", {"energy": 3}, "invalid energy mode"),
        ("hop below one", {"hop": 0.5}, INVALID),
        ("NaN hop", {"hop": float("nan")}, INVALID),
        ("warp low", {"warp": 0.2}, INVALID),
        ("warp high", {"warp": 4.5}, INVALID),
        ("order 0", {"order": 0}, INVALID),
        ("order 2^31 - 1", {"order": 2**31 - 1}, INVALID),
        ("channels 0", {"channels": 0}, INVALID),
        ("channels 2^31", {"channels": 2**31}, INVALID),
        ("rate 0", {"sample_rate_hz": 0.0}, INVALID),
        ("rate infinite", {"sample_rate_hz": float("inf")}, INVALID),
        ("negative bandwidth", {"minimum_bandwidth_hz": -1.0}, INVALID),
        ("window 0", {"frame_length": 0}, INVALID),
        ("window 2^31", {"frame_length": 2**31}, INVALID),
        (
            "window beyond the FFT range",
            {"frame_length": 2**29 + 1},
            "FFT length must be a positive power of two within the legacy range",
        ),
    ],
)
def test_extract_refuses_invalid_settings(name, fields, message):
    with pytest.raises(ValueError, match="^%s$" % message):
        talvo.Features.extract([0.0] * 2000, feature_options(**{"hop": 160.0, **fields}))


def test_extract_refuses_a_non_finite_sample_and_a_closed_options():
    with pytest.raises(ValueError, match="^%s$" % INVALID):
        talvo.Features.extract([0.0, float("nan")], talvo.FeatureOptions())
    closed = talvo.FeatureOptions()
    closed.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        talvo.Features.extract([0.0], closed)
    with pytest.raises(TypeError, match="argument 'signal'"):
        talvo.Features.extract(closed, closed)


@pytest.mark.parametrize(
    "fields, columns",
    [
        ({}, 12),
        ({"energy": 1, "delta": True}, 26),
        ({"include_dc": True, "energy": 2, "delta": True, "acceleration": True}, 42),
        ({"acceleration": True}, 24),
    ],
)
def test_a_signal_shorter_than_a_hop_gives_no_frames(fields, columns):
    for signal in ([], [0.1] * 255):
        features = talvo.Features.extract(signal, feature_options(**fields))
        assert (features.frames, features.columns, features.values()) == (0, columns, [])


@pytest.mark.parametrize(
    "preset, kind, energy, columns", [(0, 0, 0, 36), (1, 0, 1, 39), (2, 2, 0, 36)]
)
def test_presets_give_their_frames_and_columns(preset, kind, energy, columns):
    options = talvo.batch_feature_options(preset)
    assert (options.kind, options.energy) == (kind, energy)
    assert {name: getattr(options, name) for name in DEFAULTS if name not in ("kind", "energy")} == {
        "order": 12,
        "channels": 36,
        "frame_length": 512,
        "hop": 80.0,
        "sample_rate_hz": 16000.0,
        "minimum_bandwidth_hz": 400.0,
        "warp": 1.0,
        "include_dc": False,
        "delta": True,
        "acceleration": True,
    }
    features = talvo.Features.extract(speechlike(16000).tolist(), options)
    assert (features.frames, features.columns) == (200, columns)
    values = np.array(features.values()).reshape(200, columns)
    assert np.all(np.isfinite(values))
    # The dynamic blocks follow the static block, with zeros beyond both ends.
    width = columns // 3
    static = values[:, :width]
    padded = np.vstack([np.zeros((2, width)), static, np.zeros((2, width))]).astype(np.float32)
    delta = np.float32(-0.5) * padded[1:-3] + np.float32(0.5) * padded[3:-1]
    acceleration = (
        np.float32(0.25) * padded[:-4] + np.float32(-0.5) * padded[2:-2] + np.float32(0.25) * padded[4:]
    )
    # Summed in the same order in 32 bits, so equal to the bit.
    assert np.array_equal(values[:, width : 2 * width].astype(np.float32), delta)
    assert np.array_equal(values[:, 2 * width :].astype(np.float32), acceleration)


def test_batch_feature_options_refuses_unknown_presets():
    with pytest.raises(ValueError, match="^invalid extraction preset$"):
        talvo.batch_feature_options(3)
    with pytest.raises(OverflowError):
        talvo.batch_feature_options(-1)


def test_single_frame_dynamics_and_silent_decibel_energy():
    options = feature_options(hop=300.0, energy=2, delta=True, acceleration=True)
    features = talvo.Features.extract([0.0] * 300, options)
    assert (features.frames, features.columns) == (1, 39)
    row = features.values()
    static = row[:13]
    assert static[12] == -math.inf
    # Frames beyond both ends count as zero: the delta of a lone frame is 0
    # and its acceleration -0.5 times the static value.
    assert row[13:25] == [0.0] * 12
    assert row[26:38] == [float(np.float32(-0.5) * np.float32(v)) for v in static[:12]]


# ------------------------------------------------------------ reference MFCC
#
# The MFCC of one frame, computed independently in 64-bit numpy following the
# extraction's steps (periodic Blackman window centred on the frame's first
# sample, FFT magnitudes, the widened triangular mel filterbank, the floored
# natural logarithm, the orthonormal DCT-II). The library uses fast
# approximations of log, exp and cos, so the two agree only within a small
# tolerance.


def mel_points(count, low, high):
    to_mel = lambda hz: 1125.0 * math.log(hz / 700.0 + 1.0)
    m_low, m_high = to_mel(low), to_mel(high)
    return [700.0 * (math.exp((i / count * (m_high - m_low) + m_low) / 1125.0) - 1.0) for i in range(count + 1)]


def mel_edges(points, i, bandwidth):
    centre = points[i]
    lower = points[i - 1] if i > 0 else 0.0
    if lower > centre - bandwidth:
        lower = max(centre - bandwidth, 0.0)
    return lower, centre, max(bandwidth + centre, points[i + 1])


def rounding_margin(bins, filters, nyquist, bandwidth):
    """How far (in bins) the filter edges lie from the points where their
    rounding to whole bins changes. The library places the edges with fast
    approximations of exp and log, a few hundredths of a hertz off; a
    reference is only comparable where no edge lies that close."""
    points = mel_points(filters, 50.0, nyquist)
    margin = 1.0
    for i in range(filters):
        lower, centre, upper = mel_edges(points, i, bandwidth)
        for frequency, offset in ((upper, 0.0), (centre, 0.5), (lower, 0.0)):
            coordinate = frequency * bins / nyquist
            if i == 0 and frequency is lower or coordinate <= 0.0 or coordinate >= bins - 0.5:
                continue  # exact in both, or clamped
            fraction = (coordinate + offset) % 1.0
            margin = min(margin, fraction, 1.0 - fraction)
    return margin


def mel_bank(bins, filters, nyquist, bandwidth, warp=1.0):
    points = mel_points(filters, 50.0, nyquist)
    beta = lambda f: f * bins / nyquist * warp
    bank = np.zeros((filters, bins))
    for i in range(filters):
        lower, centre, upper = mel_edges(points, i, bandwidth)
        hi = min(max(math.ceil(beta(upper)), 1), bins)
        m = min(max(math.floor(beta(centre) + 0.5), 0), hi - 1)
        lo = 0 if i == 0 else min(max(math.floor(beta(lower)), 0), max(m - 1, 0))
        for k in range(m - lo):
            bank[i, lo + k] = (k + 1) / (m - lo)
        for k in range(hi - m):
            bank[i, m + k] = 1.0 - k / (hi - m)
    return bank


def reference_mfcc(signal, frame, order, channels, frame_length, hop, rate, bandwidth):
    size = 1 << (frame_length - 1).bit_length()
    bins = size // 2 + 1
    n = np.arange(frame_length)
    window = 0.42 - 0.5 * np.cos(2 * np.pi * n / frame_length) + 0.08 * np.cos(4 * np.pi * n / frame_length)
    centre = int(np.float32(frame) * np.float32(hop))
    positions = centre - frame_length // 2 + n
    inside = (positions >= 0) & (positions < len(signal))
    x = np.zeros(frame_length)
    x[inside] = signal[positions[inside]]
    buffer = np.zeros(size)
    buffer[:frame_length] = window * x
    magnitudes = np.abs(np.fft.fft(buffer))[:bins]
    filters = max(channels, order + 1)
    bands = np.log(mel_bank(bins, filters, rate / 2, bandwidth) @ magnitudes + 1e-15)
    bands = np.maximum(bands, -15.0)
    j = np.arange(filters)
    dct = [
        math.sqrt((1.0 if k == 0 else 2.0) / filters) * np.sum(bands * np.cos(np.pi * (j + 0.5) * k / filters))
        for k in range(order + 1)
    ]
    return np.array(dct[1:])


@pytest.mark.parametrize(
    "order, channels, frame_length, hop, rate, bandwidth",
    [
        (12, 36, 512, 80.0, 16000.0, 300.0),
        (13, 24, 400, 160.0, 16000.0, 100.0),
        (12, 10, 1024, 256.0, 32000.0, 400.0),
        (12, 26, 512, 100.0, 16000.0, 200.0),
    ],
)
def test_mfcc_agrees_with_a_reference_computation(order, channels, frame_length, hop, rate, bandwidth):
    bins = (1 << (frame_length - 1).bit_length()) // 2 + 1
    assert rounding_margin(bins, max(channels, order + 1), rate / 2, bandwidth) > 0.005
    signal = speechlike(6000, rate=int(rate))
    options = feature_options(
        order=order, channels=channels, frame_length=frame_length, hop=hop, sample_rate_hz=rate,
        minimum_bandwidth_hz=bandwidth,
    )
    features = talvo.Features.extract(signal.tolist(), options)
    frames = int(np.float32(len(signal)) / np.float32(hop))
    assert (features.frames, features.columns) == (frames, order)
    values = np.array(features.values()).reshape(frames, order)
    for frame in range(frames):
        expected = reference_mfcc(signal.astype(np.float64), frame, order, channels, frame_length, hop, rate,
                                  bandwidth)
        assert np.allclose(values[frame], expected, rtol=0, atol=1e-3), frame


def test_energy_columns_agree_with_the_windowed_frame():
    signal = speechlike(4000)
    linear = talvo.Features.extract(signal.tolist(), feature_options(frame_length=512, hop=80.0, energy=1))
    decibel = talvo.Features.extract(signal.tolist(), feature_options(frame_length=512, hop=80.0, energy=2))
    assert linear.columns == decibel.columns == 13
    n = np.arange(512)
    window = 0.42 - 0.5 * np.cos(2 * np.pi * n / 512) + 0.08 * np.cos(4 * np.pi * n / 512)
    lin = np.array(linear.values()).reshape(-1, 13)
    db = np.array(decibel.values()).reshape(-1, 13)
    assert np.array_equal(lin[:, :12], db[:, :12])
    for frame in (0, 10, 49):
        positions = frame * 80 - 256 + n
        inside = (positions >= 0) & (positions < len(signal))
        x = np.zeros(512)
        x[inside] = signal[positions[inside]]
        expected = math.sqrt(np.sum(x * x * window) / 512)
        assert lin[frame, 12] == pytest.approx(expected, rel=1e-4)
        assert db[frame, 12] == pytest.approx(20 * math.log10(expected), abs=1e-3)


def test_log_mel_and_plp_kinds():
    signal = speechlike(3200).tolist()
    log_mel = talvo.Features.extract(signal, feature_options(kind=1, frame_length=512, hop=160.0))
    plp = talvo.Features.extract(signal, feature_options(kind=2, frame_length=512, hop=160.0))
    mfcc = talvo.Features.extract(signal, feature_options(kind=0, frame_length=512, hop=160.0))
    assert log_mel.frames == plp.frames == mfcc.frames == 20
    assert log_mel.columns == plp.columns == mfcc.columns == 12
    bands = np.array(log_mel.values())
    assert np.all(bands >= -15.0)
    assert not np.array_equal(np.array(plp.values()), np.array(mfcc.values()))
