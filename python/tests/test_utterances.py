import json
import math

import pytest

import _talvo_rs as talvo
from conftest import build_worked_model

# --- UtteranceOptions ----------------------------------------------------------


def test_utterance_options_defaults_and_conversions():
    options = talvo.UtteranceOptions()
    assert options.utterances == 1
    assert options.hop_seconds == 0.1
    assert options.minimum_silence_seconds == 0.3
    assert options.minimum_voicing_seconds == 0.3
    assert options.iterations == 15
    options.hop_seconds = 0.0
    options.utterances = 1073741824
    options.minimum_silence_seconds = -1
    assert (options.hop_seconds, options.utterances, options.minimum_silence_seconds) == (0.0, 1073741824, -1.0)
    for name in ("utterances", "iterations"):
        with pytest.raises(OverflowError):
            setattr(options, name, -1)
    with pytest.raises(TypeError):
        options.hop_seconds = "0.1"
    copy = options.cloned()
    options.close()
    assert copy.utterances == 1073741824
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        options.iterations


# --- UtteranceModelSource ------------------------------------------------------


def test_model_sources_hold_copies():
    fresh = talvo.UtteranceModelSource.fresh()
    assert fresh.kind == 0 and fresh.model() is None
    model = build_worked_model()
    initialized = talvo.UtteranceModelSource.initialized(model)
    trained = talvo.UtteranceModelSource.trained(model)
    assert (initialized.kind, trained.kind) == (1, 2)
    given = trained.model()
    assert given.write() == model.write()
    given.set_duration(0, talvo.Duration())
    model.set_duration(0, talvo.Duration())
    assert trained.model().write() == build_worked_model().write()
    with pytest.raises(TypeError):
        talvo.UtteranceModelSource()
    with pytest.raises(AttributeError):
        trained.kind = 0


# --- SegmentedUtterances: the record -------------------------------------------

EMPTY_DOCUMENT = '{"file_list":[]}'
PHONE_MAP = '{"phone_map":{"a":{"states":[{"dur":0,"out":[0]}]}}}'
DEFINITION = '{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":2,"nmix":1,"weight":1.0}],"dur_attr":[]}'


def new_record():
    return talvo.SegmentedUtterances(
        build_worked_model(),
        talvo.PhoneMap(PHONE_MAP),
        talvo.ModelDefinition(DEFINITION),
        talvo.SegmentationDocument(EMPTY_DOCUMENT),
        talvo.SegmentationDocument('{"file_list":[{"filename":"x","states":[]}]}'),
    )


def test_new_record_holds_copies_and_empty_lists():
    record = new_record()
    assert record.phones_json() == "[]"
    assert record.labels().length == 0 and record.iterations().length == 0
    assert record.initialized_model() is None and record.uninitialized_model() is None
    assert record.model().write() == build_worked_model().write()
    assert record.phonemap().json() == PHONE_MAP
    assert json.loads(record.alignment().json())["file_list"][0]["filename"] == "x"

    record.clear_initialized_model()
    assert record.initialized_model() is None
    record.set_initialized_model(talvo.Model())
    assert record.initialized_model().streams == 0
    record.clear_initialized_model()
    assert record.initialized_model() is None
    record.set_uninitialized_model(build_worked_model())
    assert record.uninitialized_model().durations == 1

    labels = talvo.Labels()
    labels.push(talvo.Label(0.0, 1.5, "sil"))
    record.set_labels(labels)
    labels.clear()
    assert record.labels().get(0).name == "sil"


def test_phones_json_round_trip_and_refusal():
    record = new_record()
    record.set_phones_json('[ "sil" , "utt" ]')
    assert record.phones_json() == '["sil","utt"]'
    with pytest.raises(ValueError, match="^invalid type: map, expected a sequence at line 1 column "):
        record.set_phones_json("{}")
    with pytest.raises(TypeError):
        record.set_phones_json(b"[]")
    assert record.phones_json() == '["sil","utt"]'


# --- split_features ------------------------------------------------------------


def recording(runs, columns=2):
    """Alternating silence and utterance runs (silence first) as a feature
    matrix: silence near 0, utterances near (4, -3), with a small ripple."""
    values = []
    t = 0
    for index, run in enumerate(runs):
        voiced = index % 2 == 1
        for _ in range(run):
            ripple = 0.1 * ((t * 7919) % 13) / 13.0
            values += [(4.0 if voiced else 0.0) + ripple, (-3.0 if voiced else 0.0) - ripple][:columns]
            t += 1
    return talvo.Features(t, columns, values)


def options_with(**values):
    options = talvo.UtteranceOptions()
    for name, value in values.items():
        setattr(options, name, value)
    return options


FRESH = talvo.UtteranceModelSource.fresh()


@pytest.mark.parametrize(
    "features, options, message",
    [
        (talvo.Features(0, 2, []), options_with(utterances=1073741824, hop_seconds=0.0),
         "utterance count exceeds the legacy state range"),
        (talvo.Features(3, 2, [0.0] * 5), options_with(), "invalid utterance options or feature matrix"),
        (talvo.Features(0, 2, []), options_with(), "invalid utterance options or feature matrix"),
        (talvo.Features(2, 1, [0.0, math.nan]), options_with(), "invalid utterance options or feature matrix"),
        (recording([5, 5, 5]), options_with(hop_seconds=0.0), "invalid utterance options or feature matrix"),
        (recording([5, 5, 5]), options_with(hop_seconds=-0.0), "invalid utterance options or feature matrix"),
        (recording([5, 5, 5]), options_with(iterations=2**31), "invalid utterance options or feature matrix"),
        (recording([5, 5, 5]), options_with(minimum_voicing_seconds=math.inf),
         "invalid utterance options or feature matrix"),
        (recording([5, 5, 5]), options_with(hop_seconds=1e-9), "duration search exceeds i32"),
    ],
)
def test_split_features_checks(features, options, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.SegmentedUtterances.split_features(features, "a", options, FRESH)


def test_split_features_refuses_closed_arguments():
    source = talvo.UtteranceModelSource.fresh()
    source.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        talvo.SegmentedUtterances.split_features(recording([5, 5, 5]), "a", talvo.UtteranceOptions(), source)
    with pytest.raises(TypeError):
        talvo.SegmentedUtterances.split_features(recording([5, 5, 5]), 1, talvo.UtteranceOptions(), FRESH)


def label_rows(labels):
    return [(labels.get(i).start, labels.get(i).end, labels.get(i).name) for i in range(labels.length)]


def test_split_features_finds_the_utterances():
    runs = [26, 14, 25, 20, 15, 27, 18, 14, 22, 20, 19]
    options = options_with(utterances=5, hop_seconds=0.01, minimum_silence_seconds=0.05,
                           minimum_voicing_seconds=0.05)
    split = talvo.SegmentedUtterances.split_features(recording(runs), "five.param", options, FRESH)

    assert json.loads(split.phones_json()) == ["sil"] + ["utt", "sil"] * 5
    assert split.iterations().length == 15
    assert split.uninitialized_model() is not None and split.initialized_model() is not None
    assert json.loads(split.initial_segmentation().json())["file_list"][0]["filename"] == "five.param"

    aligned = json.loads(split.alignment().json())["file_list"]
    assert [f["filename"] for f in aligned] == ["five.param"]
    states = aligned[0]["states"]
    names = ["sil" if i % 2 == 0 else str(i // 2) for i in range(len(runs))]
    assert [s["ext"][0] for s in states] == names
    truth = [sum(runs[: i + 1]) for i in range(len(runs))]
    assert all(abs(s["time"] - end) <= 1 for s, end in zip(states, truth)), [s["time"] for s in states]

    rows = label_rows(split.labels())
    assert [name for _, _, name in rows] == names
    assert rows[0][0] == 0.0
    assert all(math.isclose(end, s["time"] * 0.01) for (_, end, _), s in zip(rows, states))


def test_given_models_are_trained_further_or_kept():
    features = recording([10, 12, 10])
    first = talvo.SegmentedUtterances.split_features(features, "a", options_with(iterations=2), FRESH)
    model = first.model()
    assert json.loads(first.phonemap().json())["phone_map"]["utt"]["durfloor"] == [0.3]

    again = talvo.SegmentedUtterances.split_features(
        features, "a", options_with(iterations=2), talvo.UtteranceModelSource.initialized(model))
    assert again.iterations().length == 2
    assert again.initialized_model() is None and again.uninitialized_model() is None

    kept = talvo.SegmentedUtterances.split_features(
        features, "a", options_with(iterations=2), talvo.UtteranceModelSource.trained(model))
    assert kept.iterations().length == 0
    assert kept.initialized_model() is None and kept.uninitialized_model() is None
    assert kept.model().write() == model.write()
    assert [name for _, _, name in label_rows(kept.labels())] == ["sil", "0", "sil"]


def test_no_utterances_is_one_silence():
    split = talvo.SegmentedUtterances.split_features(recording([9]), "a", options_with(utterances=0, iterations=1),
                                                     FRESH)
    assert split.phones_json() == '["sil"]'
    assert [name for _, _, name in label_rows(split.labels())] == ["sil"]


# --- SegmentedWave -------------------------------------------------------------

RATE = 16000


def burst_wave(seconds=1.0, voiced=(0.4, 0.7)):
    """A 16-bit mono recording: near silence with one 440 Hz burst."""
    samples = []
    for n in range(int(seconds * RATE)):
        t = n / RATE
        loud = voiced[0] <= t < voiced[1]
        samples.append(0.5 * math.sin(2 * math.pi * 440 * t) if loud else 0.0)
    return talvo.Wave(RATE, 16, 1, 0, samples)


class Draws:
    def __init__(self, value=0.5):
        self.calls = 0
        self.value = value

    def __call__(self):
        self.calls += 1
        return self.value


def test_split_wave_prepares_extracts_and_splits():
    wave = burst_wave()
    draws = Draws()
    options = options_with(hop_seconds=0.05, minimum_silence_seconds=0.1, minimum_voicing_seconds=0.1,
                           iterations=3)
    split = talvo.SegmentedWave.split(wave, "burst", 4, 0, options, FRESH, draws)
    assert draws.calls == len(wave.samples())

    audio = split.audio()
    assert audio.sample_rate == 16000
    assert len(audio.samples()) == len(wave.samples())
    features = split.features()
    assert features.columns == 4
    assert features.frames == 20  # 16000 samples at a hop of 800
    utterances = split.utterances()
    assert [name for _, _, name in label_rows(utterances.labels())] == ["sil", "0", "sil"]
    rows = label_rows(utterances.labels())
    # The burst is frames 8 to 13; the search starts from an even spread.
    assert 0.3 <= rows[0][1] <= 0.45 and 0.6 <= rows[1][1] <= 0.75


def test_split_wave_checks_before_any_draw():
    wave = burst_wave(0.1)
    options = talvo.UtteranceOptions()
    draws = Draws()
    cases = [
        (1, 3, options, ValueError, "^invalid feature kind$"),
        (1, 0, options, ValueError, "^utterance features require at least two dimensions$"),
        (3, 0, options_with(hop_seconds=0.00005), ValueError, "^invalid feature extraction parameters or signal$"),
    ]
    for dimensions, kind, opts, error, message in cases:
        with pytest.raises(error, match=message):
            talvo.SegmentedWave.split(wave, "w", dimensions, kind, opts, FRESH, draws)
    assert draws.calls == 0
    with pytest.raises(TypeError, match="^callback must be callable$"):
        talvo.SegmentedWave.split(wave, "w", 3, 0, options, FRESH, 5)
    with pytest.raises(OverflowError):
        talvo.SegmentedWave.split(wave, "w", 3, 2**32, options, FRESH, draws)


def test_split_wave_passes_on_draw_failures():
    wave = burst_wave(0.1)
    options = talvo.UtteranceOptions()
    raised = KeyError("from uniform")

    def failing():
        raise raised

    with pytest.raises(KeyError) as caught:
        talvo.SegmentedWave.split(wave, "w", 3, 0, options, FRESH, failing)
    assert caught.value is raised
    with pytest.raises(ValueError, match="^audio dither draws must be in zero to one$"):
        talvo.SegmentedWave.split(wave, "w", 3, 0, options, FRESH, Draws(2.0))
    with pytest.raises(ValueError, match="^audio dither draws must be in zero to one$"):
        talvo.SegmentedWave.split(wave, "w", 3, 0, options, FRESH, lambda: "x")


def test_split_with_sequence_advances_the_sequence():
    wave = burst_wave(2.0, (0.7, 1.4))
    options = options_with(iterations=2)

    def run(sequence):
        split = talvo.SegmentedWave.split_with_sequence(wave, "w", 2, 2, options, FRESH, sequence)
        return split.audio().samples(), split.features().values()

    shared = talvo.DitherSequence.windows()
    first = run(shared)
    second = run(shared)
    assert first[0] != second[0]
    assert run(talvo.DitherSequence.windows()) == first
    assert run(talvo.DitherSequence.linux_gnu()) != first


def test_segmented_wave_holds_unrelated_parts():
    audio = talvo.Audio(8000, [0.5, 0.25])
    features = talvo.Features(1, 3, [1.0, 2.0, 3.0])
    holder = talvo.SegmentedWave(audio, features, new_record())
    assert holder.audio().sample_rate == 8000 and holder.features().columns == 3
    holder.set_features(talvo.Features(0, 0, []))
    assert holder.features().frames == 0
    copy = holder.cloned()
    holder.close()
    assert copy.audio().samples() == [0.5, 0.25]
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        holder.audio()
