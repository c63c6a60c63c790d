"""Every operation that takes a path refuses one holding a NUL byte.

The system reads a path only up to its first NUL, so "x\\0" would name the file
x: an extraction would read the recording x and overwrite it with its own
samples. The refusal comes before any file is opened, so every file that
existed before is left byte for byte as it was.
"""

import wave as wavefile

import pytest

import _talvo_rs as talvo
from conftest import WORKED_CURRENT, snapshot
from synthetic import build_model, document, feature_bytes, two_phone_states

NUL = "^path contains a NUL byte$"
SPTK = "/usr/libexec/sptk/bin/"
LUA = "/usr/bin/lua5.4"
STATES = two_phone_states([4, 8, 12, 16, 20, 24])


def write_recording(path):
    with wavefile.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes(bytes(range(256)) * 16)


def batch_options(extension=".wav"):
    options = talvo.BatchOptions()
    options.input_extension = extension
    return options


def sptk(**programs):
    chosen = talvo.SptkPrograms()
    for name in ("frame", "mfcc", "delta"):
        setattr(chosen, name, programs.get(name, SPTK + name))
    return talvo.Extractor.sptk(chosen)


def extract_file(stem, extension=".wav", extractor=None):
    return talvo.batch_extract_file(stem, batch_options(extension), extractor or talvo.Extractor.native(0),
                                    lambda: 0.5)


def extract_in_memory(stem, extension=".wav"):
    wave = talvo.Wave(16000, 16, 1, 0, [0.0] * 1000)
    return talvo.BatchExtraction.extract(wave, stem, batch_options(extension), 0, lambda: 0.5)


ENTRY_POINTS = {
    # A recording x and one named x.raw: a cut path would read either.
    "batch stem": lambda: extract_file("x\0"),
    "batch input extension": lambda: extract_file("x", ".raw\0"),
    "batch stem, in memory": lambda: extract_in_memory("x\0"),
    "batch input extension, in memory": lambda: extract_in_memory("x", ".raw\0"),
    "SPTK frame": lambda: extract_file("x", extractor=sptk(frame=SPTK + "frame\0")),
    "SPTK mfcc": lambda: extract_file("x", extractor=sptk(mfcc=SPTK + "mfcc\0")),
    "SPTK delta": lambda: extract_file("x", extractor=sptk(delta=SPTK + "delta\0")),
    "Lua interpreter": lambda: extract_file("x", extractor=talvo.Extractor.lua(LUA + "\0", "s.lua", "/opt")),
    "Lua script": lambda: extract_file("x", extractor=talvo.Extractor.lua(LUA, "s.lua\0", "/opt")),
    "Lua executable directory": lambda: extract_file("x", extractor=talvo.Extractor.lua(LUA, "s.lua", "/opt\0")),
    "model read": lambda: talvo.Model.read_file("m\0"),
    "model write": lambda: talvo.Model().write_file("m\0", 0),
    # The first file is fine: the whole document is refused before it is read.
    "document features": lambda: talvo.Dataset.load_files(document([("f", STATES), ("f\0", STATES)]),
                                                          build_model(6), 24),
    "document training features": lambda: talvo.Datasets.load_training_paths(
        document([("f", STATES), ("f\0", STATES)]), build_model(6), 24, False),
    "label file name": lambda: talvo.label_output_path("a\0.wav", ".lab"),
    "label suffix": lambda: talvo.label_output_path("a.wav", ".l\0ab"),
    "index path": lambda: talvo.index_append_suffix("a\0", ".param"),
    "index suffix": lambda: talvo.index_append_suffix("a", ".param\0"),
    "index directory": lambda: talvo.IndexEntries.read(b"utt,a b\n", "feat\0", "[]", "[]"),
}


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_recording("x")
    write_recording("x.raw")
    write_recording("x.wav")
    (tmp_path / "m").write_bytes(WORKED_CURRENT)
    (tmp_path / "f").write_bytes(feature_bytes([4] * 6))
    (tmp_path / "s.lua").write_text("return function(run, stem) run('touch ' .. stem .. '.ran') end\n")
    return tmp_path


@pytest.mark.parametrize("call", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_a_path_holding_a_nul_byte_is_refused_and_touches_nothing(workspace, call):
    before = snapshot(workspace)
    with pytest.raises(ValueError, match=NUL) as raised:
        call()
    assert type(raised.value) is ValueError
    assert snapshot(workspace) == before


def test_the_same_calls_without_the_nul_byte_work(workspace):
    # The table's refusals come from the NUL byte, not from anything else.
    assert extract_file("x").raw == "x.raw"
    assert extract_in_memory("x").outputs().raw == "x.raw"
    assert talvo.Model.read_file("m").write() == WORKED_CURRENT
    assert talvo.Dataset.load_files(document([("f", STATES)]), build_model(6), 24).observations().length == 1
    assert talvo.label_output_path("a.wav", ".lab") == "a.lab"
    assert talvo.index_append_suffix("a", ".param") == "a.param"
    assert talvo.IndexEntries.read(b"utt,a b\n", "feat", "[]", "[]").get(0).stem == "feat/utt"
