import json
import math
import struct

import numpy as np
import pytest

import _talvo_rs as talvo
from synthetic import document


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def bits(value):
    return struct.pack("<f", value)


# --- Fixtures: synthetic phones with known change points -------------------------

# Three phones in a two-dimensional stream, far apart relative to their noise.
# Phone 0 is silence: every utterance starts and ends with it. Training
# learns nothing from an utterance's last segment, so the last segment reuses
# the states of the first.
CENTRES = np.array([[-3.0, 0.0], [0.0, 3.0], [3.0, 0.0]], dtype=np.float32)


def observation(frames_by_dimension):
    values = np.asarray(frames_by_dimension, dtype=np.float32)
    if values.ndim == 1:
        values = values[:, None]
    frames, dimensions = values.shape
    result = talvo.Observation(frames, [dimensions])
    result.set_stream(0, talvo.ObservationStream(dimensions, values.ravel().tolist()))
    return result


def segmentation(boundaries, states=None):
    states = list(range(len(boundaries))) if states is None else states
    result = talvo.Segmentation(1, len(boundaries))
    result.set_boundaries(list(boundaries))
    result.set_duration_states(states)
    result.set_output_states(0, states)
    return result


def dataset(samples):
    result = talvo.Dataset()
    observations = talvo.Observations()
    segmentations = talvo.Segmentations()
    for values, boundaries, *states in samples:
        observations.push(observation(values))
        segmentations.push(segmentation(boundaries, *states))
    result.replace(observations, segmentations)
    return result


def datasets(items):
    result = talvo.Datasets()
    for item in items:
        result.push(item)
    return result


def phone_sequence(phones):
    return list(range(phones)) + [0]


def utterance(rng, phones=3, final=(8, 16)):
    """Frames visiting the phone sequence in order, and the true end frames."""
    sequence = phone_sequence(phones)
    lengths = rng.integers(8, 16, size=len(sequence))
    lengths[-1] = rng.integers(*final)
    frames = [CENTRES[phone] + rng.normal(0.0, 0.6, size=(length, 2)).astype(np.float32)
              for phone, length in zip(sequence, lengths)]
    return np.concatenate(frames), np.cumsum(lengths).tolist()


def flat_boundaries(frames, segments):
    step = np.float32(frames) / np.float32(segments)
    # The last segment ends with the last frame.
    return [int(math.floor(k * float(step))) for k in range(1, segments)] + [frames]


def synthetic_files(count, utterances=2, seed=5, phones=3, final=(8, 16)):
    """Training files whose segmentations are the even cuts of a flat start,
    and the true end frames of every sample."""
    rng = np.random.default_rng(seed)
    sequence = phone_sequence(phones)
    files = []
    truth = []
    for _ in range(count):
        samples = []
        for _ in range(utterances):
            values, ends = utterance(rng, phones, final)
            samples.append((values, flat_boundaries(len(values), len(sequence)), sequence))
            truth.append(ends)
        files.append(dataset(samples))
    return files, truth


def template(phones=3, dimensions=2, components=1, durations=None):
    streams = talvo.Streams()
    streams.push(talvo.Stream(phones, components, dimensions))
    duration_list = talvo.Durations()
    for _ in range(phones if durations is None else durations):
        duration_list.push(talvo.Duration())
    model = talvo.Model()
    model.replace(streams, duration_list)
    return model


def pooled(files):
    """One dataset holding every sample of `files`."""
    result = talvo.Dataset()
    observations = talvo.Observations()
    segmentations = talvo.Segmentations()
    for item in files:
        for i in range(item.observations().length):
            observations.push(item.observations().get(i))
            segmentations.push(item.segmentations().get(i))
    result.replace(observations, segmentations)
    return result


def flat_start_model(files, phones=3):
    options = talvo.InitializationOptions()
    options.flat_start = True
    return template(phones).initialize(pooled(files), options)


def training_options(iterations, **settings):
    options = talvo.TrainingOptions()
    options.iterations = iterations
    options.termination_threshold = 0.0
    options.state_radius = 1.0
    for name, value in settings.items():
        setattr(options, name, value)
    return options


def rows(report):
    likelihoods = report.file_likelihoods()
    return [likelihoods.get(i).values() for i in range(likelihoods.length)]


def reports(result):
    items = result.iterations()
    return [items.get(i) for i in range(items.length)]


def report_tuple(report):
    return (report.iteration, bits(report.temperature), bits(report.mean_log_likelihood),
            [[bits(v) for v in row] for row in rows(report)])


@pytest.fixture(scope="module")
def corpus():
    files, truth = synthetic_files(4)
    return files, truth, flat_start_model(files)


# --- Training: results, temperatures, early stop ----------------------------------


def test_zero_iterations_return_a_copy_and_no_reports(corpus):
    _, _, model = corpus
    calls = []
    for train in (lambda o: model.train(talvo.Datasets(), o),
                  lambda o: model.train_with_progress(talvo.Datasets(), o, calls.append)):
        result = train(training_options(0))
        assert result.iterations().length == 0
        assert result.model().write() == model.write()
    assert calls == []

    # The handle, callable and duration mode checks still run.
    with pytest.raises(TypeError, match="^callback must be callable$"):
        model.train_with_progress(talvo.Datasets(), training_options(0), 3)
    with pytest.raises(ValueError, match="^invalid duration mode$"):
        model.train(talvo.Datasets(), training_options(0, duration_mode=2))
    closed = training_options(0)
    closed.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        model.train_with_progress(talvo.Datasets(), closed, 3)


def test_annealing_temperatures_and_the_reported_mean(corpus):
    files, _, model = corpus
    options = training_options(4, deterministic_annealing=True, hsmm_temperature=-1.0, geometric_temperature=9.0)
    result = model.train(datasets(files[:2]), options)
    temperatures = [r.temperature for r in reports(result)]
    assert [bits(t) for t in temperatures] == [bits(0.5), bits(0.70710677), bits(0.8660254), bits(1.0)]
    for report in reports(result):
        # sum over files of (sum over samples of value / count), / F / T, in 32 bits
        total = np.float32(0.0)
        for row in rows(report):
            mean = np.float32(0.0)
            for value in row:
                mean = np.float32(mean + np.float32(value) / np.float32(len(row)))
            total = np.float32(total + mean)
        expected = np.float32(np.float32(total / np.float32(2)) / np.float32(report.temperature))
        assert bits(report.mean_log_likelihood) == bits(float(expected))

    # Without annealing every temperature is 1, whatever the options say.
    plain = model.train(datasets(files[:2]), training_options(2, hsmm_temperature=0.25))
    assert [r.temperature for r in reports(plain)] == [1.0, 1.0]
    reference = model.train(datasets(files[:2]), training_options(2))
    assert [report_tuple(r) for r in reports(plain)] == [report_tuple(r) for r in reports(reference)]
    assert plain.model().write() == reference.model().write()


@pytest.mark.parametrize("threshold, expected", [(1e6, 2), (0.0, 4), (-1.0, 4)])
def test_termination_threshold(corpus, threshold, expected):
    files, _, model = corpus
    calls = []
    result = model.train_with_progress(datasets(files[:2]), training_options(4, termination_threshold=threshold),
                                       calls.append)
    assert len(calls) == expected and result.iterations().length == expected
    # The last report and its update stay in the result.
    reference = model.train(datasets(files[:2]), training_options(expected))
    assert result.model().write() == reference.model().write()


def test_closed_handles_are_refused_before_anything_else(corpus):
    files, _, model = corpus
    closed_files = datasets(files[:1])
    closed_files.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        model.train(closed_files, training_options(1, duration_mode=9))
    closed_model = model.cloned()
    closed_model.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        closed_model.train_with_progress(datasets(files[:1]), training_options(1), 3)
    with pytest.raises(TypeError):
        model.train(files[0], training_options(1))


# --- The progress callback ----------------------------------------------------------


def test_progress_sees_each_report_of_the_model_before_its_update(corpus):
    files, _, model = corpus
    training = datasets(files[:3])
    seen = []

    def progress(report):
        seen.append(report_tuple(report))
        # Self can still be read and shows the untrained model.
        assert model.write() == original
        # Changing or closing the object handed over changes nothing.
        report.mean_log_likelihood = 123.0
        report.close()
        return "ignored"

    original = model.write()
    result = model.train_with_progress(training, training_options(3), progress)
    assert [r.iteration for r in reports(result)] == [0, 1, 2]
    assert seen == [report_tuple(r) for r in reports(result)]
    plain = model.train(training, training_options(3))
    assert seen == [report_tuple(r) for r in reports(plain)]
    assert result.model().write() == plain.model().write()

    # Report 1 scores the model after one update: the same numbers as the
    # first report of training that model.
    once = model.train(training, training_options(1))
    again = once.model().train(training, training_options(1))
    assert report_tuple(reports(again)[0])[1:] == seen[1][1:]
    assert model.write() == original


def test_exception_from_progress_ends_training_unchanged(corpus):
    files, _, model = corpus
    original = model.write()

    class Stop(Exception):
        pass

    raised = Stop("from progress")
    calls = []

    def progress(report):
        calls.append(report.iteration)
        if report.iteration == 1:
            raise raised

    with pytest.raises(Stop) as caught:
        model.train_with_progress(datasets(files[:2]), training_options(4), progress)
    assert caught.value is raised
    assert calls == [0, 1]
    assert model.write() == original


def test_closing_the_model_from_progress_is_refused(corpus):
    files, _, model = corpus
    caught = []

    def close_and_keep(report):
        try:
            model.close()
        except RuntimeError as error:
            caught.append(str(error))

    result = model.train_with_progress(datasets(files[:2]), training_options(2), close_and_keep)
    assert caught == ["Already borrowed", "Already borrowed"]
    assert result.iterations().length == 2 and not model.is_closed

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        model.train_with_progress(datasets(files[:2]), training_options(2), lambda report: model.close())
    assert not model.is_closed


# --- Workers --------------------------------------------------------------------------


def test_worker_counts_agree():
    files, _ = synthetic_files(5, utterances=1, seed=11)
    model = flat_start_model(files)
    training = datasets(files)

    def run(workers):
        return model.train(training, training_options(3, workers=workers))

    results = {workers: run(workers) for workers in (1, 2, 3, 8)}
    reference = results[2]
    for workers in (3, 8):
        assert results[workers].model().write() == reference.model().write(), workers
        assert [report_tuple(r) for r in reports(results[workers])] == \
            [report_tuple(r) for r in reports(reference)], workers

    # One worker sums all files into one set of statistics: the same up to
    # rounding, not bit for bit.
    one, many = results[1], reference
    for a, b in zip(reports(one), reports(many)):
        assert a.mean_log_likelihood == pytest.approx(b.mean_log_likelihood, rel=1e-4)
    means = lambda result: result.model().stream(0).emission(0).means()  # noqa: E731
    assert means(one) == pytest.approx(means(many), rel=1e-4, abs=1e-4)

    # Eight workers over one file take the one-worker path.
    single = datasets(files[:1])
    assert model.train(single, training_options(2, workers=8)).model().write() == \
        model.train(single, training_options(2, workers=1)).model().write()


def test_worker_counts_agree_on_files_of_uneven_length():
    # One to six utterances per file, so that workers finish their files at
    # very different times and take the next files in varying order.
    files = [synthetic_files(1, utterances=count, seed=20 + index)[0][0]
             for index, count in enumerate((6, 1, 1, 4, 1, 2, 1, 5))]
    model = flat_start_model(files)
    training = datasets(files)
    for mode in (0, 1):  # explicit, geometric
        options = lambda workers: training_options(2, workers=workers, duration_mode=mode)  # noqa: E731
        reference = model.train(training, options(2))
        for workers in (3, 8):
            result = model.train(training, options(workers))
            assert result.model().write() == reference.model().write(), (mode, workers)
            assert [report_tuple(r) for r in reports(result)] == \
                [report_tuple(r) for r in reports(reference)], (mode, workers)


# --- Learning the change points --------------------------------------------------------


def trained_from_flat_start(phones):
    # The expectation step gives an utterance's last segment no occupancy,
    # and the frame-wise normalisation hands its frames to the segment
    # before it; a short final silence keeps that from blurring the phones.
    files, truth = synthetic_files(3, utterances=2, seed=23 + phones, phones=phones, final=(1, 3))
    model = flat_start_model(files, phones)
    result = model.train(datasets(files), training_options(4, state_radius=2.0))
    return files, truth, result


@pytest.mark.parametrize("phones", [2, 3])
def test_flat_start_training_raises_the_likelihood(phones):
    _, _, result = trained_from_flat_start(phones)
    means = [r.mean_log_likelihood for r in reports(result)]
    assert all(later > earlier for earlier, later in zip(means, means[1:])), means
    # Every phone's mean moved to its centre.
    model = result.model()
    for phone in range(phones):
        assert emission(model, phone).means() == pytest.approx(CENTRES[phone].tolist(), abs=0.3)


@pytest.mark.parametrize("phones", [2, 3])
def test_trained_model_aligns_near_the_true_change_points(phones):
    if not hasattr(talvo.Model, "align_states"):
        pytest.skip("alignment is not in this build")
    files, truth, result = trained_from_flat_start(phones)
    model = result.model()
    sequence = phone_sequence(phones)
    samples = [item.observations().get(i) for item in files for i in range(item.observations().length)]
    for sample, ends in zip(samples, truth):
        flat = flat_boundaries(sample.frames, len(sequence))
        states = talvo.States(json.dumps([{"time": float(end), "dur": phone, "out": [phone], "ext": []}
                                          for end, phone in zip(flat, sequence)]))
        aligned = json.loads(model.align_states(sample, states, talvo.AlignmentOptions()).json())
        found = [state["time"] for state in aligned]
        assert max(abs(a - b) for a, b in zip(found, ends)) <= 2, (found, ends)


# --- Initialization ------------------------------------------------------------------


def one_dimensional(values, boundaries, states=None):
    return dataset([(np.asarray(values, dtype=np.float32), boundaries) + ((states,) if states else ())])


def emission(model, index):
    return model.stream(0).emission(index)


@pytest.mark.parametrize("values, given, expected_means", [
    # Flat start over 9 frames cuts at 3, 6, 9 whatever the given boundaries.
    ([0, 1, 2, 10, 11, 12, 20, 21, 22], [1, 2, 9], [1.0, 11.0, 21.0]),
    # Over 10 frames the 32-bit step is just below 10/3: the tenth frame
    # falls in no segment.
    ([0, 1, 2, 10, 11, 12, 20, 21, 22, 99], [1, 2, 10], [1.0, 11.0, 21.0]),
])
def test_flat_start_initialization(values, given, expected_means):
    model = template(3, dimensions=1)
    options = talvo.InitializationOptions()
    options.flat_start = True
    initialized = model.initialize(one_dimensional(values, given), options)
    assert [emission(initialized, k).means()[0] for k in range(3)] == expected_means
    for k in range(3):
        gaussian = emission(initialized, k)
        assert gaussian.variances()[0] == pytest.approx(2.0 / 3.0, abs=1e-4)  # E[x^2] - mean^2 in 32 bits
        assert bits(gaussian.variance_floors()[0]) == bits(np.float32(gaussian.variances()[0]) * np.float32(0.1))
        duration = initialized.duration(k).values()
        assert duration[0] == 3.0
    # The template is unchanged.
    assert emission(model, 0).means() == [0.0]


def test_initialization_from_given_segmentations():
    values = [0, 2, 10, 11, 12, 20, 20, 20, 26]
    # The last boundary lies beyond the 9 frames and is clamped to them.
    initialized = template(3, dimensions=1).initialize(one_dimensional(values, [2, 5, 50]),
                                                       talvo.InitializationOptions())
    assert [emission(initialized, k).means()[0] for k in range(3)] == [1.0, 11.0, 21.5]
    assert emission(initialized, 0).variances()[0] == pytest.approx(1.0)
    assert emission(initialized, 1).variances()[0] == pytest.approx(2.0 / 3.0, abs=1e-4)  # E[x^2] - mean^2 in 32 bits
    assert emission(initialized, 2).variances()[0] == pytest.approx(6.75)
    assert [initialized.duration(k).values()[0] for k in range(3)] == [2.0, 3.0, 4.0]


def test_initialization_ratio_tying_and_fallback():
    values = [0, 2, 10, 11, 12, 20, 20, 20, 26]
    options = talvo.InitializationOptions()
    options.variance_floor_ratio = 0.0
    zero = template(3, dimensions=1).initialize(one_dimensional(values, [2, 5, 9]), options)
    assert all(emission(zero, k).variance_floors() == [0.0] for k in range(3))
    options.variance_floor_ratio = -0.0
    template(3, dimensions=1).initialize(one_dimensional(values, [2, 5, 9]), options)

    options = talvo.InitializationOptions()
    options.globally_tied = True
    tied = template(3, dimensions=1).initialize(one_dimensional(values, [2, 5, 9]), options)
    first = emission(tied, 0)
    assert first.means()[0] == pytest.approx(sum(values) / len(values))
    for k in (1, 2):
        other = emission(tied, k)
        assert (other.weights(), other.means(), other.variances(), other.variance_floors()) == \
            (first.weights(), first.means(), first.variances(), first.variance_floors())

    # Two samples of 100 and 50 frames with 5 segments each: a duration state
    # no segment uses falls back to the mean segment length 15 and its square.
    samples = []
    for frames in (100, 50):
        step = frames // 5
        samples.append((np.arange(frames, dtype=np.float32), [step * (k + 1) for k in range(5)], [0, 1, 2, 3, 4]))
    model = template(5, dimensions=1, durations=6)
    fallback = model.initialize(dataset(samples), talvo.InitializationOptions())
    assert fallback.duration(5).values()[:2] == [15.0, 225.0]


@pytest.mark.parametrize("case, message", [
    ("negative ratio", "variance floor ratio must be finite and nonnegative"),
    ("nan ratio", "variance floor ratio must be finite and nonnegative"),
    ("empty dataset", "initialization requires paired observation/segmentation samples"),
    ("unpaired", "initialization requires paired observation/segmentation samples"),
    ("two components", "initialization requires single-component emissions"),
    ("no frames", "initialization requires frames and states"),
    ("sums overflow in a later sample", "Gaussian statistics contain invalid values"),
])
def test_initialization_errors(case, message):
    model = template(3, dimensions=1, components=2 if case == "two components" else 1)
    options = talvo.InitializationOptions()
    data = one_dimensional([0, 1, 2, 3, 4, 5], [2, 4, 6])
    if case == "negative ratio":
        options.variance_floor_ratio = -1.0
        data = talvo.Dataset()  # the ratio is checked before the dataset
    elif case == "nan ratio":
        options.variance_floor_ratio = math.nan
    elif case == "empty dataset":
        data = talvo.Dataset()
    elif case == "unpaired":
        data.set_segmentations(talvo.Segmentations())
    elif case == "no frames":
        data = dataset([(np.zeros((0, 1), dtype=np.float32), [0, 0, 0])])
    elif case == "sums overflow in a later sample":
        values = np.arange(6, dtype=np.float32)
        data = dataset([(values, [2, 4, 6]), (values, [2, 4, 6]), (np.full(6, 3e38, dtype=np.float32), [2, 4, 6])])
    before = model.write()
    with pytest.raises(ValueError) as caught:
        model.initialize(data, options)
    assert str(caught.value) == message
    assert model.write() == before


def test_initialize_refuses_closed_arguments():
    model = template(3, dimensions=1)
    data = one_dimensional([0, 1, 2, 3, 4, 5], [2, 4, 6])
    options = talvo.InitializationOptions()
    options.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        model.initialize(data, options)
    with pytest.raises(TypeError):
        model.initialize(data, talvo.TrainingOptions())


def test_initialization_options_defaults_and_types():
    options = talvo.InitializationOptions()
    assert (options.variance_floor_ratio, options.flat_start, options.globally_tied) == \
        (0.10000000149011612, False, False)
    options.variance_floor_ratio = 0.3
    assert options.variance_floor_ratio == f32(0.3)
    with pytest.raises(TypeError):
        options.flat_start = 1
    assert options.cloned().variance_floor_ratio == f32(0.3)


# --- Bad input ------------------------------------------------------------------------


def empty_file():
    return talvo.Dataset()


def unpaired_file(files):
    item = files[0].cloned()
    item.set_segmentations(talvo.Segmentations())
    return item


BAD_TRAINING = [
    ("no files", lambda files: [], {}, "training requires input files"),
    ("file without samples", lambda files: [files[0], empty_file()], {},
     "training requires paired samples in every file"),
    ("unpaired file", lambda files: [unpaired_file(files)], {}, "training requires paired samples in every file"),
    ("no states", lambda files: [dataset([(np.zeros((4, 2), dtype=np.float32), [])])], {},
     "training requires frames and states"),
    ("duration mode", lambda files: [], {"duration_mode": 2}, "invalid duration mode"),
    ("no workers", lambda files: files, {"workers": 0}, "invalid training iteration, worker or threshold setting"),
    ("iterations", lambda files: files, {"iterations": 2 ** 31},
     "invalid training iteration, worker or threshold setting"),
    ("nan threshold", lambda files: files, {"termination_threshold": math.nan},
     "invalid training iteration, worker or threshold setting"),
    ("infinite threshold", lambda files: files, {"termination_threshold": math.inf},
     "invalid training iteration, worker or threshold setting"),
    ("state radius", lambda files: files, {"state_radius": -1.0}, "state pruning radius must be finite and nonnegative"),
    ("duration weight", lambda files: files, {"duration_weight": math.nan},
     "HSMM weights and duration factor must be finite and nonnegative"),
    ("pruning slope", lambda files: files, {"duration_mode": 1, "pruning_slope": -0.5},
     "linear pruning slope must be finite and nonnegative"),
]


@pytest.mark.parametrize("method", ["train", "train_with_progress"])
@pytest.mark.parametrize("case, make_files, settings, message", BAD_TRAINING, ids=[c[0] for c in BAD_TRAINING])
def test_bad_training_input(corpus, method, case, make_files, settings, message):
    files, _, model = corpus
    training = datasets(make_files(files[:2]))
    options = training_options(**{"iterations": 2, **settings})
    before = (model.write(), training.length, options.workers, options.duration_mode)
    calls = []
    with pytest.raises(ValueError) as caught:
        if method == "train":
            model.train(training, options)
        else:
            model.train_with_progress(training, options, calls.append)
    assert str(caught.value) == message
    assert calls == []
    assert (model.write(), training.length, options.workers, options.duration_mode) == before


# --- A phone the training files never use --------------------------------------------

# Phones sil, a and b sound like CENTRES 0, 1 and 2; phone z is in the phone
# list (as dictionaries give them) but in no file.
PHONE_LIST = "sil\na\nb\nz\n"
SPOKEN = ["sil", "a", "b", "a", "sil"]
CENTRE_OF = {"sil": 0, "a": 1, "b": 2}
MAXIMUM_FRAMES = 2**31 - 1


def unused_phone_corpus():
    """Four-phone model, feature files of three phones, and per file the
    uniform states, the true states and the true phone ends."""
    options = talvo.PhoneMapOptions()
    options.streams = 1
    phone_map = talvo.PhoneMap.create(PHONE_LIST, options)
    model = phone_map.to_definition(2, 0.01).build()
    states_of = {phone: entry["states"] for phone, entry in json.loads(phone_map.json())["phone_map"].items()}
    rng = np.random.default_rng(41)
    files = talvo.FeatureFiles()
    uniform, true, ends = [], [], []
    for number in range(4):
        lengths = rng.integers(12, 24, size=len(SPOKEN))
        frames = np.concatenate([CENTRES[CENTRE_OF[phone]] + rng.normal(0.0, 0.6, size=(length, 2))
                                 for phone, length in zip(SPOKEN, lengths)]).astype(np.float32)
        name = f"file{number}"
        files.set(name, talvo.rawfloat_write(frames.ravel().tolist()))
        uniform.append((name, json.loads(phone_map.initial(SPOKEN, len(frames)).json())))
        phone_ends = np.cumsum(lengths).tolist()
        records, start = [], 0
        for phone, end in zip(SPOKEN, phone_ends):
            for index, entry in enumerate(states_of[phone]):
                time = start + (end - start) * (index + 1) // 3
                records.append({"time": float(time), "dur": entry["dur"], "out": entry["out"], "ext": [phone, index]})
            start = end
        true.append((name, records))
        ends.append(phone_ends)
    return model, files, uniform, true, ends


def mixture_bits(gaussian):
    return [[bits(v) for v in values] for values in
            (gaussian.weights(), gaussian.means(), gaussian.variances(), gaussian.variance_floors())]


@pytest.mark.parametrize("flat_start", [True, False])
def test_a_phone_no_file_uses_gets_the_pooled_frames_and_training_runs(flat_start):
    model, files, uniform, true, ends = unused_phone_corpus()
    given = document(uniform if flat_start else true)
    data = talvo.Dataset.load(given, model, files, MAXIMUM_FRAMES)
    options = talvo.InitializationOptions()
    options.flat_start = flat_start
    initialized = model.initialize(data, options)

    # Phone z's states (9, 10, 11) hold the mean and variance of every frame
    # of the stream, floored from the ratio: what global tying gives all states.
    options.globally_tied = True
    pooled_state = emission(model.initialize(data, options), 0)
    counted = []
    for name, records in uniform:
        frames = np.frombuffer(files.get(name), dtype="<f4").reshape(-1, 2)
        # A flat start's 32-bit step may leave the last frame in no segment.
        last = math.floor(len(records) * float(np.float32(len(frames)) / np.float32(len(records))))
        counted.append(frames[:last] if flat_start else frames)
    every_frame = np.concatenate(counted)
    for state in (9, 10, 11):
        unused = emission(initialized, state)
        assert mixture_bits(unused) == mixture_bits(pooled_state)
        assert unused.means() == pytest.approx(every_frame.mean(axis=0), abs=1e-3)
        assert unused.variances() == pytest.approx(every_frame.var(axis=0), rel=1e-3)
        assert [bits(v) for v in unused.variance_floors()] == \
            [bits(np.float32(v) * np.float32(0.1)) for v in unused.variances()]
    # The phones the files use keep their own statistics.
    for state in range(9):
        assert mixture_bits(emission(initialized, state)) != mixture_bits(pooled_state)

    # A flat start's uniform spread drifts well beyond the default band, so
    # training and alignment search 40 states around the given times.
    training = talvo.Datasets.load_training_files(given, initialized, files, MAXIMUM_FRAMES, False)
    result = initialized.train(training, training_options(4, state_radius=40.0))
    for report in reports(result):
        assert math.isfinite(report.mean_log_likelihood)
        assert all(math.isfinite(v) for row in rows(report) for v in row)
    trained = result.model()

    alignment = talvo.AlignmentOptions()
    alignment.state_radius = 40.0
    aligned = json.loads(trained.align_document(given, files, MAXIMUM_FRAMES, alignment).json())
    for entry, phone_ends in zip(aligned["file_list"], ends):
        found = [state["time"] for state in entry["states"] if state["ext"][1] == 2]
        assert len(found) == len(SPOKEN)
        assert max(abs(a - b) for a, b in zip(found, phone_ends)) <= 2, (found, phone_ends)
