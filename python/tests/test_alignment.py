import json

import pytest

import _talvo_rs as talvo

from synthetic import (
    build_model,
    change_points,
    document,
    feature_bytes,
    state,
    states_object,
    times_of,
    two_phone_states,
    uniform_times,
)

# The change points lie inside the default geometric band, which at frame t
# admits only the states floor(t * N / T) - 1 and floor(t * N / T) for N = 6.
LENGTHS = [10, 8, 9, 9, 8, 6]
FRAMES = sum(LENGTHS)
TRUTH = change_points(LENGTHS)
CONSUMED = "owner has been consumed"
MODE = "invalid alignment duration mode"


def options(mode=0, isolated=False, **settings):
    result = talvo.AlignmentOptions()
    result.duration_mode = mode
    result.isolated = isolated
    if mode == 1 and isolated:
        # A three-state phone aligned alone: a slope of 0.5 gives a band of
        # floor(0.5 * 3) = 1 state, without relying on how a product below
        # one is rounded.
        result.pruning_slope = 0.5
    for name, value in settings.items():
        setattr(result, name, value)
    return result


def observation(lengths=LENGTHS):
    return talvo.Observation.read_rawfloat(feature_bytes(lengths), [2], 2**31 - 1)


def guess(isolated):
    """A first guess off the change points; for isolated alignment the phone
    boundaries (ends of states 2 and 5) must be right, since each phone is
    aligned within its own frames."""
    times = uniform_times(6, FRAMES)
    if isolated:
        times[2], times[5] = TRUTH[2], TRUTH[5]
    return two_phone_states(times)


def aligned_records(result):
    return json.loads(result.json())


MODES = [
    pytest.param(0, False, id="explicit"),
    pytest.param(1, False, id="geometric"),
    pytest.param(0, True, id="explicit-isolated"),
    pytest.param(1, True, id="geometric-isolated"),
]


def assert_on_change_points(records, given):
    times = times_of(records)
    assert len(times) == len(TRUTH)
    for got, want in zip(times, TRUTH):
        assert got == int(got), "times are whole frames"
        assert abs(got - want) <= 1, (times, TRUTH)
    assert times[-1] == FRAMES
    for got, was in zip(records, given):
        assert (got["dur"], got["out"], got["ext"]) == (was["dur"], was["out"], was["ext"])


# --- behaviour on data with clear change points ------------------------------------


@pytest.mark.parametrize("mode, isolated", MODES)
def test_align_states_finds_the_change_points(mode, isolated):
    model = build_model(6)
    given = guess(isolated)
    result = model.align_states(observation(), states_object(given), options(mode, isolated))
    assert_on_change_points(aligned_records(result), given)


@pytest.mark.parametrize("mode, isolated", MODES)
def test_align_document_finds_the_change_points_in_every_file(mode, isolated):
    model = build_model(6)
    given = guess(isolated)
    files = talvo.FeatureFiles()
    files.set("one.param", feature_bytes(LENGTHS))
    files.set("two.param", feature_bytes(LENGTHS))
    doc = document([("one.param", given), ("two.param", given)])
    before = doc.json()
    result = model.align_document(doc, files, FRAMES, options(mode, isolated))
    assert doc.json() == before
    aligned = json.loads(result.json())
    assert [f["filename"] for f in aligned["file_list"]] == ["one.param", "two.param"]
    for f in aligned["file_list"]:
        assert_on_change_points(f["states"], given)


@pytest.mark.parametrize("mode, isolated", MODES)
def test_align_document_files_reads_features_from_disk(mode, isolated, tmp_path, monkeypatch):
    model = build_model(6)
    given = guess(isolated)
    (tmp_path / "features").mkdir()
    (tmp_path / "features" / "one.param").write_bytes(feature_bytes(LENGTHS))
    monkeypatch.chdir(tmp_path)
    result = model.align_document_files(document([("features/one.param", given)]), options(mode, isolated))
    assert_on_change_points(json.loads(result.json())["file_list"][0]["states"], given)


# --- what the returned states keep -------------------------------------------------


@pytest.mark.parametrize(
    "mode, isolated, keeps_jumps",
    [(0, False, False), (1, False, True), (0, True, False), (1, True, False)],
)
def test_jumps_stay_only_in_whole_geometric_alignment(mode, isolated, keeps_jumps):
    model = build_model(6)
    given = guess(isolated)
    given[0]["jmp"] = [{"d": 2, "p": 0.1}]
    given[3]["note"] = "kept"
    result = aligned_records(model.align_states(observation(), states_object(given), options(mode, isolated)))
    assert_on_change_points(result, given)
    assert ("jmp" in result[0]) is keeps_jumps
    if keeps_jumps:
        assert result[0]["jmp"] == [{"d": 2, "p": 0.1}]
    assert result[3]["note"] == "kept"


def test_explicit_alignment_may_jump_over_a_state():
    # The features hold no frames of state 2; a skip from state 1 to state 3
    # lets the explicit search leave it out.
    model = build_model(4)
    lengths = [10, 10, 10]
    values = feature_bytes(lengths, order=[0, 1, 3])
    given = [state(8, 0, "a", 0), state(16, 1, "a", 1, jmp=[{"d": 2, "p": 0.5}]), state(22, 2, "a", 2),
             state(30, 3, "a", 3)]
    obs = talvo.Observation.read_rawfloat(values, [2], 100)
    explicit = aligned_records(model.align_states(obs, states_object(given), options(0)))
    assert [r["dur"] for r in explicit] == [0, 1, 3]
    assert times_of(explicit) == [10, 20, 30]
    geometric = aligned_records(model.align_states(obs, states_object(given), options(1)))
    assert len(geometric) == 4 and geometric[-1]["time"] == sum(lengths)


def test_given_times_beyond_the_file_are_clamped():
    model = build_model(6)
    given = two_phone_states(uniform_times(6, FRAMES))
    given[5]["time"] = FRAMES + 40
    result = aligned_records(model.align_states(observation(), states_object(given), options()))
    assert times_of(result)[-1] == FRAMES


# --- option and limit errors, in their order ----------------------------------------


def test_invalid_duration_mode_comes_before_everything_else():
    model = build_model(6)
    bad = options(mode=2)
    empty = talvo.FeatureFiles()
    doc = document([("absent.param", guess(False))])
    wrong = talvo.Observation(3, [5])
    with pytest.raises(ValueError, match=f"^{MODE}$"):
        model.align_states(wrong, states_object([]), bad)
    with pytest.raises(ValueError, match=f"^{MODE}$"):
        model.align_document(doc, empty, 2**40, bad)
    with pytest.raises(ValueError, match=f"^{MODE}$"):
        model.align_document_files(doc, bad)
    with pytest.raises(ValueError, match=f"^{MODE}$"):
        talvo.Model().align_states(wrong, states_object([]), bad)


def test_closed_objects_come_before_the_duration_mode():
    model = build_model(6)
    files = talvo.FeatureFiles()
    files.close()
    with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
        model.align_document(document([]), files, 1, options(mode=2))
    closed_options = options()
    closed_options.close()
    with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
        model.align_states(observation(), states_object([]), closed_options)
    model.close()
    with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
        model.align_document_files(document([]), options(mode=2))


@pytest.mark.parametrize(
    "settings, mode, message",
    [
        ({"duration_weight": -1.0}, 0, "invalid duration preparation options"),
        ({"duration_weight": -1.0}, 1, "invalid duration preparation options"),
        ({"hsmm_temperature": float("nan")}, 1, "invalid duration preparation options"),
        ({"state_radius": -1.0}, 0, "state pruning radius must be finite and nonnegative"),
        ({"duration_extra_factor": float("inf")}, 0, "HSMM weights and duration factor must be finite and nonnegative"),
        ({"geometric_temperature": -1.0}, 1, "temperature must be finite and nonnegative"),
        ({"pruning_slope": float("nan")}, 1, "linear pruning slope must be finite and nonnegative"),
        # Preparation checks come before the search checks.
        ({"duration_weight": -1.0, "state_radius": -1.0}, 0, "invalid duration preparation options"),
    ],
)
def test_setting_errors(settings, mode, message):
    model = build_model(6)
    with pytest.raises(ValueError, match=f"^{message}$"):
        model.align_states(observation(), states_object(guess(False)), options(mode, **settings))


@pytest.mark.parametrize("settings", [{"state_radius": -1.0}, {"duration_extra_factor": -1.0}])
def test_explicit_settings_do_not_matter_in_geometric_mode(settings):
    model = build_model(6)
    result = model.align_states(observation(), states_object(guess(False)), options(1, **settings))
    assert times_of(aligned_records(result))[-1] == FRAMES


def test_negative_zero_settings_pass():
    model = build_model(6)
    result = model.align_states(
        observation(), states_object(guess(False)), options(0, state_radius=-0.0, duration_weight=-0.0)
    )
    assert times_of(aligned_records(result))[-1] == FRAMES


def test_frame_limits_of_the_document_form():
    model = build_model(6)
    files = talvo.FeatureFiles()
    files.set("f", feature_bytes(LENGTHS))
    doc = document([("f", guess(False))])
    assert times_of(json.loads(model.align_document(doc, files, FRAMES, options()).json())["file_list"][0]["states"])
    model.align_document(doc, files, 2**31 - 1, options())
    with pytest.raises(ValueError, match="^rawfloat stream exceeds the sample budget$"):
        model.align_document(doc, files, FRAMES - 1, options())
    with pytest.raises(ValueError, match="^invalid observation dimensions or frame limit$"):
        model.align_document(doc, files, 2**31, options())


# --- bad input: an error, nothing partial -----------------------------------------------


def test_missing_feature_files():
    model = build_model(6)
    files = talvo.FeatureFiles()
    files.set("f", feature_bytes(LENGTHS))
    doc = document([("f", guess(False)), ("./f", guess(False))])
    with pytest.raises(ValueError, match="^feature file is missing$"):
        model.align_document(doc, files, FRAMES, options())


def test_missing_file_on_disk_is_a_value_error_with_the_system_text(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"^No such file or directory \(os error 2\)$") as raised:
        build_model(6).align_document_files(document([("absent.param", guess(False))]), options())
    assert type(raised.value) is ValueError


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda s: s[2].pop("dur"), "duration state is missing or out of range"),
        (lambda s: s[4].update(out=[9]), "emission state is out of range"),
        (lambda s: s[4].update(out=[1, 1]), "output stream count does not match the model"),
        (lambda s: s[1].update(time=3e9), "state boundary must be finite, nonnegative and fit i32"),
        (lambda s: s[1].update(jmp=[{"d": 2, "p": 1.5}]), "jump probability must be between zero and one"),
    ],
)
def test_states_the_model_cannot_use(change, message):
    model = build_model(6)
    given = guess(False)
    change(given)
    doc = document([("f", guess(False)), ("g", given)])
    files = talvo.FeatureFiles()
    files.set("f", feature_bytes(LENGTHS))
    files.set("g", feature_bytes(LENGTHS))
    for mode in (0, 1):
        with pytest.raises(ValueError, match=f"^{message}$"):
            model.align_states(observation(), states_object(given), options(mode))
        with pytest.raises(ValueError, match=f"^{message}$"):
            model.align_document(doc, files, FRAMES, options(mode))


def test_duration_state_the_model_lacks():
    # Explicit durations prepare the duration states the states name before
    # reading them; geometric durations prepare none.
    given = guess(False)
    given[2]["dur"] = 6
    for mode, message in ((0, "selected duration state is out of range"), (1, "duration state is missing or out of range")):
        with pytest.raises(ValueError, match=f"^{message}$"):
            build_model(6).align_states(observation(), states_object(given), options(mode))


def test_feature_file_not_a_whole_number_of_frames():
    model = build_model(6)
    files = talvo.FeatureFiles()
    files.set("f", feature_bytes(LENGTHS) + b"\0\0\0\0")
    with pytest.raises(ValueError, match="^rawfloat size does not match complete model frames$"):
        model.align_document(document([("f", guess(False))]), files, 1000, options())
    files.set("f", feature_bytes(LENGTHS) + b"\0\0")
    with pytest.raises(ValueError, match="^rawfloat stream ends with a partial scalar$"):
        model.align_document(document([("f", guess(False))]), files, 1000, options())


def test_observation_that_does_not_fit_the_model():
    model = build_model(6)
    with pytest.raises(ValueError):
        model.align_states(talvo.Observation(FRAMES, [3]), states_object(guess(False)), options())
    with pytest.raises(ValueError, match="^alignment requires frames and states$"):
        model.align_states(talvo.Observation(0, [2]), states_object(guess(False)), options())
    with pytest.raises(ValueError, match="^alignment requires frames and states$"):
        model.align_states(observation(), states_object([]), options())


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("delta", [1000, 6, 2, -1, 0])
def test_jumps_off_the_end_or_backwards_are_ignored(mode, delta):
    model = build_model(6)
    given = guess(False)
    plain = aligned_records(model.align_states(observation(), states_object(given), options(mode)))
    given[4]["jmp"] = [{"d": delta, "p": 0.5}]
    result = aligned_records(model.align_states(observation(), states_object(given), options(mode)))
    assert times_of(result) == times_of(plain) == TRUTH


def test_times_beyond_the_file_in_isolated_alignment():
    model = build_model(6)
    given = guess(True)
    given[2]["time"] = FRAMES + 5
    given[5]["time"] = FRAMES + 9
    with pytest.raises(ValueError, match="^isolated phoneme requires a positive frame interval$"):
        model.align_states(observation(), states_object(given), options(0, True))


def test_isolated_alignment_needs_phone_identities():
    model = build_model(6)
    given = guess(True)
    given[3]["ext"] = ["b", 1.5]
    with pytest.raises(ValueError, match=r"^isolation requires a state index in ext\[1\]$"):
        model.align_states(observation(), states_object(given), options(0, True))
    # Whole alignment does not read ext at all.
    model.align_states(observation(), states_object(given), options(0, False))


def test_inputs_are_unchanged_and_results_are_new():
    model = build_model(6)
    obs = observation()
    given = states_object(guess(False))
    before = (model.write(), obs.write(), given.json())
    result = model.align_states(obs, given, options())
    assert (model.write(), obs.write(), given.json()) == before
    result.close()
    assert given.is_closed is False

