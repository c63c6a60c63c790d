import math

import pytest

import _talvo_rs as talvo

TRAINING_DEFAULTS = {
    "iterations": 1,
    "duration_mode": 0,
    "hsmm_temperature": 1.0,
    "duration_weight": 1.0,
    "state_radius": 5.0,
    "duration_extra": 30,
    "duration_extra_factor": 1.0,
    "geometric_temperature": 1.0,
    "pruning_slope": 0.30000001192092896,
    "termination_threshold": 1.0,
    "deterministic_annealing": False,
    "mean_frame_likelihood": False,
    "workers": 1,
}
ALIGNMENT_DEFAULTS = {
    "duration_mode": 0,
    "isolated": False,
    "hsmm_temperature": 1.0,
    "duration_weight": 1.0,
    "state_radius": 5.0,
    "duration_extra": 30,
    "duration_extra_factor": 1.0,
    "geometric_temperature": 1.0,
    "pruning_slope": 0.30000001192092896,
}
CASES = [(talvo.TrainingOptions, TRAINING_DEFAULTS), (talvo.AlignmentOptions, ALIGNMENT_DEFAULTS)]


@pytest.mark.parametrize("cls, defaults", CASES)
def test_defaults(cls, defaults):
    options = cls()
    assert {name: getattr(options, name) for name in defaults} == defaults
    for name, value in defaults.items():
        assert type(getattr(options, name)) is type(value), name


@pytest.mark.parametrize("cls, defaults", CASES)
def test_every_property_stores_what_its_type_allows(cls, defaults):
    options = cls()
    for name, default in defaults.items():
        if isinstance(default, bool):
            setattr(options, name, True)
            assert getattr(options, name) is True
            with pytest.raises(TypeError):
                setattr(options, name, 1)
        elif isinstance(default, int):
            limit = 2**32 - 1 if name == "duration_mode" else 2**64 - 1
            setattr(options, name, limit)
            assert getattr(options, name) == limit
            with pytest.raises(OverflowError):
                setattr(options, name, limit + 1)
            with pytest.raises(OverflowError):
                setattr(options, name, -1)
            with pytest.raises(TypeError):
                setattr(options, name, 1.0)
        else:
            setattr(options, name, 0.3)
            assert getattr(options, name) == 0.30000001192092896
            setattr(options, name, -1e40)
            assert getattr(options, name) == -math.inf
            setattr(options, name, math.nan)
            assert math.isnan(getattr(options, name))
            with pytest.raises(TypeError):
                setattr(options, name, "1")
        # A refused value leaves the stored one.
        stored = getattr(options, name)
        with pytest.raises((TypeError, OverflowError)):
            setattr(options, name, object())
        assert getattr(options, name) == stored or math.isnan(stored)
        with pytest.raises(AttributeError, match="no deleter"):
            delattr(options, name)


@pytest.mark.parametrize("cls, defaults", CASES)
def test_cloned_and_closed(cls, defaults):
    options = cls()
    options.duration_mode = 2
    copy = options.cloned()
    options.duration_mode = 1
    assert copy.duration_mode == 2
    options.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        options.duration_mode
    # The value is converted before the closed check.
    with pytest.raises(TypeError):
        options.duration_mode = "x"
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        options.duration_mode = 0
