import math
import os
import wave as wavefile

import numpy as np
import pytest

import _talvo_rs as talvo
from conftest import snapshot
from synthetic import build_model, document, two_phone_states

CONSUMED = "owner has been consumed"
SPTK = "/usr/libexec/sptk/bin/"
LUA = "/usr/bin/lua5.4"
needs_sptk = pytest.mark.skipif(not os.access(SPTK + "frame", os.X_OK), reason="SPTK is not installed")
needs_lua = pytest.mark.skipif(not os.access(LUA, os.X_OK), reason="lua5.4 is not installed")


def tone(count, rate=16000):
    t = np.arange(count) / rate
    return (0.3 * np.sin(2 * np.pi * 300 * t) + 0.1 * np.sin(2 * np.pi * 2100 * t)) * np.hanning(count)


def write_wave(path, samples, rate=16000):
    """A 16-bit mono WAVE file; returns the samples as the reader gives them."""
    ints = np.round(np.asarray(samples) * 32767).astype("<i2")
    with wavefile.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(ints.tobytes())
    return [float(np.float32(v / 32768)) for v in ints]


def batch_options(extension=".wav", **audio_fields):
    options = talvo.BatchOptions()
    options.input_extension = extension
    audio = talvo.AudioOptions()
    for name, value in audio_fields.items():
        setattr(audio, name, value)
    options.set_audio(audio)
    return options


def sptk_extractor(frame=SPTK + "frame"):
    programs = talvo.SptkPrograms()
    programs.frame, programs.mfcc, programs.delta = frame, SPTK + "mfcc", SPTK + "delta"
    return talvo.Extractor.sptk(programs)


def floats(path):
    return np.fromfile(path, dtype="<f4")


@pytest.fixture
def recording(tmp_path):
    stem = str(tmp_path / "utt")
    samples = write_wave(stem + ".wav", tone(4000))
    return stem, samples


# ------------------------------------------------------------ holders


def test_holders_defaults_and_copies():
    options = talvo.BatchOptions()
    assert options.input_extension == ".wav"
    audio = options.audio()
    assert (audio.output_sample_rate, audio.dither_level, audio.boundary, audio.kernel, audio.normalize) == (
        None, 0.0, 0, 0, False)
    audio.output_sample_rate = 8000
    assert options.audio().output_sample_rate is None
    options.set_audio(audio)
    audio.output_sample_rate = 4000
    assert options.audio().output_sample_rate == 8000

    outputs = talvo.BatchOutputs("a.raw", "a.param", None)
    assert (outputs.raw, outputs.parameters, outputs.mfcc) == ("a.raw", "a.param", None)
    outputs.mfcc = "a.mfcc"
    assert outputs.mfcc == "a.mfcc"
    outputs.mfcc = None
    assert outputs.mfcc is None

    programs = talvo.SptkPrograms()
    assert (programs.frame, programs.mfcc, programs.delta) == ("frame", "mfcc", "delta")
    assert not hasattr(programs, "cloned")

    extraction = talvo.BatchExtraction(talvo.Audio(8000, [0.5]), talvo.Features(1, 1, [2.0]), outputs)
    audio_copy = extraction.audio()
    audio_copy.set_samples([])
    assert extraction.audio().samples() == [0.5]
    extraction.set_features(talvo.Features(0, 4, []))
    assert extraction.features().columns == 4
    extraction.set_outputs(talvo.BatchOutputs("r", "p", "m"))
    assert extraction.outputs().mfcc == "m"
    assert extraction.cloned().outputs().raw == "r"


def test_extractor_is_made_by_its_static_methods_only():
    with pytest.raises(TypeError):
        talvo.Extractor()
    for preset in (0, 1, 2):
        assert talvo.Extractor.native(preset).is_closed is False
    with pytest.raises(ValueError, match="^invalid extraction preset$"):
        talvo.Extractor.native(3)
    with pytest.raises(OverflowError, match="preset"):
        talvo.Extractor.native(-1)
    programs = talvo.SptkPrograms()
    programs.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        talvo.Extractor.sptk(programs)
    assert talvo.Extractor.lua(LUA, "x.lua", "/opt").cloned().is_closed is False


# ------------------------------------------------------------ in memory


def test_extract_matches_preparation_then_extraction_and_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    wave = talvo.Wave(16000, 16, 1, 0, tone(16000).tolist())
    audio_options = talvo.AudioOptions()
    audio_options.output_sample_rate = 16000
    for preset, columns in ((0, 36), (1, 39), (2, 36)):
        result = talvo.BatchExtraction.extract(wave, "data/a", batch_options(output_sample_rate=16000), preset,
                                               lambda: 0.5)
        outputs = result.outputs()
        assert (outputs.raw, outputs.parameters, outputs.mfcc) == ("data/a.raw", "data/a.param", None)
        features = result.features()
        assert (features.frames, features.columns) == (200, columns)
        prepared = talvo.Audio.prepare(wave, audio_options, lambda: 0.5)
        assert result.audio().samples() == prepared.samples() and result.audio().sample_rate == 16000
        direct = talvo.Features.extract(prepared.samples(), talvo.batch_feature_options(preset))
        assert features.values() == direct.values()
    assert os.listdir(tmp_path) == []


def test_extract_with_sequence_advances_the_sequence_and_repeats():
    samples = tone(800).tolist()
    wave = talvo.Wave(16000, 16, 1, 0, samples)
    options = batch_options(dither_level=0.001)
    sequence = talvo.DitherSequence.linux_gnu()
    first = talvo.BatchExtraction.extract_with_sequence(wave, "s", options, 1, sequence)
    reference = talvo.DitherSequence.linux_gnu()
    for _ in samples:
        reference.next_uniform()
    assert sequence.next_uniform() == reference.next_uniform()
    again = talvo.BatchExtraction.extract_with_sequence(wave, "s", options, 1, talvo.DitherSequence.linux_gnu())
    assert again.features().values() == first.features().values()
    prepared = talvo.Audio.prepare_with_sequence(wave, options.audio(), talvo.DitherSequence.linux_gnu())
    assert first.audio().samples() == prepared.samples()


def test_extract_check_order():
    wave = talvo.Wave(16000, 16, 1, 0, [0.0] * 100)
    closed_wave = talvo.Wave(16000, 16, 1, 0, [])
    closed_wave.close()
    closed_options = talvo.BatchOptions()
    closed_options.close()
    sequence = talvo.DitherSequence.windows()
    closed_sequence = talvo.DitherSequence.windows()
    closed_sequence.close()
    cases = [
        (lambda: talvo.BatchExtraction.extract(closed_wave, "s", closed_options, 9, 5), RuntimeError, CONSUMED),
        (lambda: talvo.BatchExtraction.extract(wave, "s", closed_options, 9, 5), RuntimeError, CONSUMED),
        (lambda: talvo.BatchExtraction.extract(wave, "s", batch_options(boundary=2), 9, 5), TypeError,
         "callback must be callable"),
        (lambda: talvo.BatchExtraction.extract(wave, "s", batch_options(boundary=2), 3, lambda: 0.5), ValueError,
         "invalid extraction preset"),
        (lambda: talvo.BatchExtraction.extract(wave, "s", batch_options(".param", boundary=2), 0, lambda: 0.5),
         ValueError, "invalid boundary policy"),
        (lambda: talvo.BatchExtraction.extract(wave, "s", batch_options(".param", kernel=2), 0, lambda: 0.5),
         ValueError, "invalid kernel policy"),
        (lambda: talvo.BatchExtraction.extract(wave, "s", batch_options(".param"), 0, lambda: 0.5), ValueError,
         "audio input must differ from extraction outputs"),
        (lambda: talvo.BatchExtraction.extract(wave, "s", batch_options(".raw/"), 0, lambda: 0.5), ValueError,
         "audio input must differ from extraction outputs"),
        (lambda: talvo.BatchExtraction.extract_with_sequence(wave, "s", batch_options(), 0, closed_sequence),
         RuntimeError, CONSUMED),
        (lambda: talvo.BatchExtraction.extract_with_sequence(wave, "s", batch_options(), 3, sequence), ValueError,
         "invalid extraction preset"),
        (lambda: talvo.BatchExtraction.extract(wave, 5, batch_options(), 0, lambda: 0.5), TypeError,
         "argument 'stem'"),
        (lambda: talvo.BatchExtraction.extract(wave, "s", batch_options(), -1, lambda: 0.5), OverflowError,
         "argument 'value'"),
        (lambda: talvo.BatchExtraction.extract(talvo.Wave(0, 16, 1, 0, [0.0]), "s", batch_options(), 0,
                                               lambda: 0.5), ValueError,
         "audio requires finite samples, finite dither and positive bounded sample rates"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    # ".mfcc" names no output of a native extraction.
    accepted = talvo.BatchExtraction.extract(wave, "s", batch_options(".mfcc"), 0, lambda: 0.5)
    assert accepted.outputs().parameters == "s.param"


@pytest.mark.parametrize(
    "draw, message",
    [(None, "audio dither draws must be in zero to one"), (1.5, "audio dither draws must be in zero to one")],
)
def test_extract_reports_bad_draws_as_invalid_draws(draw, message):
    wave = talvo.Wave(16000, 16, 1, 0, [0.0] * 100)
    with pytest.raises(ValueError, match="^%s$" % message):
        talvo.BatchExtraction.extract(wave, "s", batch_options(dither_level=0.1), 0, lambda: draw)
    unchanged = talvo.BatchExtraction.extract(wave, "s", batch_options(dither_level=0.1), 0, lambda: 0.5)
    assert unchanged.audio().samples() == [0.0] * 100


def test_extract_raises_the_exception_of_uniform_unchanged():
    error = OSError("from uniform")

    def uniform():
        raise error

    wave = talvo.Wave(16000, 16, 1, 0, [0.0] * 10)
    with pytest.raises(OSError) as raised:
        talvo.BatchExtraction.extract(wave, "s", batch_options(dither_level=0.1), 0, uniform)
    assert raised.value is error


# ------------------------------------------------------------ files


def test_native_file_extraction_writes_what_the_memory_extraction_computes(recording):
    stem, samples = recording
    for preset in (0, 1, 2):
        outputs = talvo.batch_extract_file(stem, batch_options(), talvo.Extractor.native(preset), lambda: 0.5)
        assert (outputs.raw, outputs.parameters, outputs.mfcc) == (stem + ".raw", stem + ".param", None)
        with open(stem + ".wav", "rb") as source:
            wave = talvo.Wave.read(source.read(), 2**31 - 1)
        assert wave.samples() == samples
        expected = talvo.BatchExtraction.extract(wave, stem, batch_options(), preset, lambda: 0.5)
        assert floats(outputs.raw).tolist() == expected.audio().samples()
        assert floats(outputs.parameters).tolist() == expected.features().values()
        assert floats(outputs.parameters).size == 50 * (39 if preset == 1 else 36)


def test_file_extraction_draws(recording):
    stem, _ = recording
    options = batch_options(dither_level=0.1)
    native = talvo.Extractor.native(0)
    with pytest.raises(ValueError, match="^uniform callback must return a number$"):
        talvo.batch_extract_file(stem, options, native, lambda: None)
    with pytest.raises(ValueError, match="^uniform callback must return a number$"):
        talvo.batch_extract_file(stem, options, native, lambda: "0.5")
    with pytest.raises(ValueError, match="^audio dither draws must be in zero to one$"):
        talvo.batch_extract_file(stem, options, native, lambda: 1.5)
    calls = []

    def uniform():
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return 0.5

    with pytest.raises(KeyboardInterrupt):
        talvo.batch_extract_file(stem, options, native, uniform)
    assert len(calls) == 2
    # None of the failures above wrote anything.
    assert not os.path.exists(stem + ".raw") and not os.path.exists(stem + ".param")
    outputs = talvo.batch_extract_file(stem, options, native, lambda: 0.5)
    assert os.path.exists(outputs.parameters)


def test_file_extraction_check_order_and_input_errors(tmp_path, recording):
    stem, _ = recording
    closed_options = talvo.BatchOptions()
    closed_options.close()
    closed_extractor = talvo.Extractor.native(0)
    closed_extractor.close()
    native = talvo.Extractor.native(0)
    cases = [
        (lambda: talvo.batch_extract_file(stem, closed_options, closed_extractor, 5), RuntimeError, CONSUMED),
        (lambda: talvo.batch_extract_file(stem, batch_options(), closed_extractor, 5), RuntimeError, CONSUMED),
        (lambda: talvo.batch_extract_file(stem, batch_options(kernel=3), native, 5), TypeError,
         "callback must be callable"),
        (lambda: talvo.batch_extract_file(stem, batch_options(kernel=3), native, lambda: 0.5), ValueError,
         "^invalid kernel policy$"),
        (lambda: talvo.batch_extract_file(stem, batch_options(".param"), native, lambda: 0.5), ValueError,
         "^audio input must differ from extraction outputs$"),
        (lambda: talvo.batch_extract_file(stem, batch_options(".mfcc"), sptk_extractor(), lambda: 0.5), ValueError,
         "^audio input must differ from extraction outputs$"),
        (lambda: talvo.batch_extract_file(str(tmp_path / "absent"), batch_options(), native, lambda: 0.5),
         ValueError, r"^No such file or directory \(os error 2\)$"),
        (lambda: talvo.batch_extract_file(stem, batch_options(output_sample_rate=0), native, lambda: 0.5),
         ValueError, "^audio requires finite samples, finite dither and positive bounded sample rates$"),
        (lambda: talvo.batch_extract_file(str(tmp_path / "no-dir" / "utt"), batch_options(), native, lambda: 0.5),
         ValueError, "os error 2"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert sorted(os.listdir(tmp_path)) == ["utt.wav"]
    # A lying WAVE file fails with the reader's message.
    with open(tmp_path / "bad.wav", "wb") as bad:
        bad.write(b"RIFF\xff\x00\x00\x00WAVE")
    with pytest.raises(ValueError, match="^truncated RIFF container$"):
        talvo.batch_extract_file(str(tmp_path / "bad"), batch_options(), native, lambda: 0.5)
    # ".mfcc" as the input extension is fine for a native extractor.
    os.rename(stem + ".wav", stem + ".mfcc")
    outputs = talvo.batch_extract_file(stem, batch_options(".mfcc"), native, lambda: 0.5)
    assert os.path.getsize(outputs.parameters) > 0


def link(target, name):
    def make(root):
        write_wave(root / target, tone(800))
        os.symlink(target, root / name)
    return make


def hard_link(root):
    write_wave(root / "s.raw", tone(800))
    os.link(root / "s.raw", root / "s.wav")


def beside_a_directory(root):
    os.makedirs(root / "d" / "u")
    write_wave(root / "d" / "u.raw", tone(800))


def lua_extractor():
    return talvo.Extractor.lua(LUA, "never-run.lua", "/opt")


# Inputs that are spelled unlike every output but are an output file, with the
# stem, input extension and extractor that reach them.
SAME_FILE = {
    "dot-dot after a directory": (beside_a_directory, "d/u", "/../u.raw", lambda: talvo.Extractor.native(0)),
    "leading dot": (lambda root: write_wave(root / ".raw", tone(800)), "", "./.raw", lambda: talvo.Extractor.native(0)),
    "symbolic link to the raw file": (link("s.raw", "s.wav"), "s", ".wav", lambda: talvo.Extractor.native(0)),
    "hard link to the raw file": (hard_link, "s", ".wav", lambda: talvo.Extractor.native(0)),
    "symbolic link to the parameter file": (link("s.param", "s.wav"), "s", ".wav", lua_extractor),
    "symbolic link to the MFCC file": (link("s.mfcc", "s.wav"), "s", ".wav", sptk_extractor),
}


@pytest.mark.parametrize("layout, stem, extension, extractor", SAME_FILE.values(), ids=SAME_FILE.keys())
def test_input_that_is_an_output_file_is_refused_before_anything_is_written(tmp_path, monkeypatch, layout, stem,
                                                                             extension, extractor):
    monkeypatch.chdir(tmp_path)
    layout(tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="^audio input must differ from extraction outputs$"):
        talvo.batch_extract_file(stem, batch_options(extension), extractor(), lambda: 0.5)
    assert snapshot(tmp_path) == before
    # Paths alone, which touch no file, are compared by their spelling only.
    wave = talvo.Wave(16000, 16, 1, 0, [0.0] * 100)
    assert talvo.BatchExtraction.extract(wave, stem, batch_options(extension), 0, lambda: 0.5).outputs().raw == (
        stem + ".raw")


@needs_sptk
def test_sptk_extraction_writes_the_three_files(recording):
    stem, _ = recording
    outputs = talvo.batch_extract_file(stem, batch_options(), sptk_extractor(), lambda: 0.5)
    assert (outputs.raw, outputs.parameters, outputs.mfcc) == (stem + ".raw", stem + ".param", stem + ".mfcc")
    raw = floats(outputs.raw)
    mfcc = floats(outputs.mfcc)
    parameters = floats(outputs.parameters)
    assert raw.size == 4000
    # 12 coefficients per frame, then deltas and accelerations of them.
    assert mfcc.size > 0 and mfcc.size % 12 == 0
    assert parameters.size == mfcc.size * 3
    assert np.array_equal(parameters.reshape(-1, 36)[:, :12], mfcc.reshape(-1, 12))
    assert np.all(np.isfinite(parameters))


@needs_sptk
def test_sptk_program_that_cannot_start_leaves_the_raw_file(recording):
    stem, _ = recording
    with pytest.raises(ValueError, match="^cannot launch /nonexistent/frame: ") as raised:
        talvo.batch_extract_file(stem, batch_options(), sptk_extractor("/nonexistent/frame"), lambda: 0.5)
    assert "os error 2" in str(raised.value)
    assert os.path.exists(stem + ".raw")
    assert not os.path.exists(stem + ".mfcc") and not os.path.exists(stem + ".param")


@needs_lua
def test_lua_extraction_runs_the_users_script(tmp_path, recording):
    stem, _ = recording
    (tmp_path / "helper.lua").write_text("return { suffix = '.param' }\n")
    (tmp_path / "copy.lua").write_text(
        "local helper = require('helper')\n"
        "return function(run, stem, raw, prefix)\n"
        "  assert(prefix == '/opt/tools/')\n"
        "  run('cp ' .. raw .. ' ' .. stem .. helper.suffix)\n"
        "end\n"
    )
    lua = talvo.Extractor.lua(LUA, str(tmp_path / "copy.lua"), "/opt/tools")
    outputs = talvo.batch_extract_file(stem, batch_options(), lua, lambda: 0.5)
    assert (outputs.raw, outputs.parameters, outputs.mfcc) == (stem + ".raw", stem + ".param", None)
    assert floats(outputs.parameters).tolist() == floats(outputs.raw).tolist()


@needs_lua
def test_lua_script_runs_in_the_callers_directory_and_environment(tmp_path, recording, monkeypatch):
    stem, _ = recording
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TALVO_FEATURES", "copied.param")
    # A bare interpreter name found on PATH, a relative script, the global
    # runner and a relative output named by the caller's environment.
    (tmp_path / "copy.lua").write_text(
        "return function(_, _, raw) try_execute('cp ' .. raw .. ' ' .. os.getenv('TALVO_FEATURES')) end\n"
    )
    talvo.batch_extract_file(stem, batch_options(), talvo.Extractor.lua("lua5.4", "copy.lua", "/opt"), lambda: 0.5)
    assert floats(tmp_path / "copied.param").tolist() == floats(stem + ".raw").tolist()


@needs_lua
def test_lua_script_that_writes_nothing_leaves_no_parameter_file(tmp_path, recording):
    stem, _ = recording
    # Features of an earlier run, which must not pass for this run's.
    with open(stem + ".param", "wb") as stale:
        stale.write(b"\0\0\x80\x3f" * 36)
    (tmp_path / "quiet.lua").write_text("return function() end\n")
    outputs = talvo.batch_extract_file(stem, batch_options(), talvo.Extractor.lua(LUA, str(tmp_path / "quiet.lua"),
                                                                                  "/opt"), lambda: 0.5)
    assert outputs.parameters == stem + ".param"
    assert os.path.exists(outputs.raw) and not os.path.exists(outputs.parameters)
    # A later reader says the file is missing.
    doc = document([(outputs.parameters, two_phone_states([1, 2, 3, 4, 5, 6]))])
    with pytest.raises(ValueError, match=r"^No such file or directory \(os error 2\)$"):
        talvo.Dataset.load_files(doc, build_model(6), 2**31 - 1)


@needs_lua
def test_lua_parameter_file_that_cannot_be_removed_stops_the_extraction(tmp_path, recording):
    stem, _ = recording
    # A directory in the parameter file's place cannot be unlinked.
    os.mkdir(stem + ".param")
    (tmp_path / "marker.lua").write_text("return function(run, stem) run('touch ' .. stem .. '.ran') end\n")
    extractor = talvo.Extractor.lua(LUA, str(tmp_path / "marker.lua"), "/opt")
    with pytest.raises(ValueError, match=r"^Is a directory \(os error 21\)$"):
        talvo.batch_extract_file(stem, batch_options(), extractor, lambda: 0.5)
    assert os.path.isdir(stem + ".param") and os.path.exists(stem + ".raw")
    assert not os.path.exists(stem + ".ran")  # the interpreter never started


@needs_lua
@pytest.mark.parametrize(
    "script, interpreter, message",
    [
        ("return function(run) run('exit 3') end\n", LUA, "^/usr/bin/lua5.4 failed with exit status: 1$"),
        ("return 42\n", LUA, "^/usr/bin/lua5.4 failed with exit status: 1$"),
        ("return function() end\n", "/nonexistent/lua", "^cannot launch /nonexistent/lua: .*os error 2"),
    ],
)
def test_lua_failures(tmp_path, recording, script, interpreter, message):
    stem, _ = recording
    (tmp_path / "script.lua").write_text(script)
    extractor = talvo.Extractor.lua(interpreter, str(tmp_path / "script.lua"), "/opt")
    with pytest.raises(ValueError, match=message):
        talvo.batch_extract_file(stem, batch_options(), extractor, lambda: 0.5)
    assert os.path.exists(stem + ".raw")
