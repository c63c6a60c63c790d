import json
import re

import pytest

import _talvo_rs as talvo
from conftest import build_worked_model


def two_state_model():
    """One stream of two one-component mixtures (D = 2, told apart by their
    first mean) and two duration states (told apart by their mean)."""
    stream = talvo.Stream(2, 1, 2)
    for index in range(2):
        gaussian = stream.emission(index)
        gaussian.replace(2, [1.0], [float(index), 0.0], [1.0, 1.0], [0.0, 0.0])
        stream.set_emission(index, gaussian)
    streams = talvo.Streams()
    streams.push(stream)
    durations = talvo.Durations()
    for index in range(2):
        duration = talvo.Duration()
        duration.set_values([float(index + 3), 1.0, 0.0])
        durations.push(duration)
    model = talvo.Model()
    model.replace(streams, durations)
    return model


def state(time, dur=0, out=(0,), ext=None, **extra):
    made = {"time": time, "dur": dur, "out": list(out)}
    if ext is not None:
        made["ext"] = ext
    made.update(extra)
    return made


def document(*files, **extra):
    made = {"file_list": [{"filename": f"f{i}", "states": list(states)} for i, states in enumerate(files)]}
    made.update(extra)
    return talvo.SegmentationDocument(json.dumps(made))


def triples(assignments):
    return [(a.state, a.file, a.segment) for a in (assignments.get(i) for i in range(assignments.length))]


def assignments_of(*values):
    made = talvo.Assignments()
    for value in values:
        made.push(talvo.Assignment(*value))
    return made


# --- Assignment and Assignments ----------------------------------------------


def test_assignment_properties_read_and_write():
    assignment = talvo.Assignment(4, 1, 2)
    assert (assignment.state, assignment.file, assignment.segment) == (4, 1, 2)
    copy = assignment.cloned()
    assignment.state = 2**64 - 1
    assert assignment.state == 2**64 - 1 and copy.state == 4
    with pytest.raises(OverflowError):
        assignment.file = -1
    with pytest.raises(OverflowError):
        talvo.Assignment(0, -1, 0)


def test_assignments_replace_past_the_end_changes_nothing():
    assignments = assignments_of((0, 0, 0), (1, 0, 1))
    assignments.replace(1, talvo.Assignment(7, 8, 9))
    assert triples(assignments) == [(0, 0, 0), (7, 8, 9)]
    with pytest.raises(ValueError, match="^assignment index out of range$"):
        assignments.replace(2, talvo.Assignment(5, 5, 5))
    assert triples(assignments) == [(0, 0, 0), (7, 8, 9)]
    assert assignments.get(2) is None


# --- Model.untie --------------------------------------------------------------


def test_untie_copies_every_occurrence_and_rewrites_the_document():
    model = two_state_model()
    given = document(
        [state(2, 1, [1], ["a", 0]), state(4, 0, [0], ["a", 1], note="x"), state(6, 1, [1])],
        [state(1, 1, [0]), state(3, 0, [1], jmp=[{"d": 2, "p": 0.5}])],
        speaker="s1",
    )
    before = given.json()
    untied = model.untie(given)
    assert given.json() == before

    result = untied.model()
    assert result.streams == 1 and result.durations == 5
    emissions = result.stream(0)
    assert emissions.emissions == 5
    assert [emissions.emission(i).means()[0] for i in range(5)] == [1.0, 0.0, 1.0, 0.0, 1.0]
    assert [result.duration(i).values()[0] for i in range(5)] == [4.0, 3.0, 4.0, 4.0, 3.0]
    assert triples(untied.assignments()) == [(0, 0, 0), (1, 0, 1), (2, 0, 2), (3, 1, 0), (4, 1, 1)]

    expected = json.loads(before)
    k = 0
    for file in expected["file_list"]:
        for s in file["states"]:
            s["dur"], s["out"] = k, [k]
            k += 1
    assert json.loads(untied.segmentation().json()) == expected


def test_untied_copies_can_be_changed_apart():
    model = build_worked_model()
    untied = model.untie(document([state(1), state(2)]))
    result = untied.model()
    stream = result.stream(0)
    gaussian = stream.emission(0)
    gaussian.replace(2, [1.0], [9.0, 9.0], [1.0, 1.0], [0.0, 0.0])
    stream.set_emission(0, gaussian)
    result.set_stream(0, stream)
    assert result.stream(0).emission(1).means() == model.stream(0).emission(0).means()
    # The untied model held by the object is a copy too.
    assert untied.model().stream(0).emission(0).means() == model.stream(0).emission(0).means()


def test_untie_of_an_empty_document_keeps_the_streams_only():
    model = two_state_model()
    untied = model.untie(document([], []))
    result = untied.model()
    assert result.streams == 1 and result.stream(0).emissions == 0
    assert result.stream(0).weight() == [1.0]
    assert result.durations == 0
    assert untied.assignments().length == 0
    assert untied.write_summary() == b""


@pytest.mark.parametrize(
    "states, message",
    [
        ([state(1, 0, [0, 0])], "output stream count does not match the model"),
        ([state(1, 0, [])], "output stream count does not match the model"),
        ([{"time": 1, "dur": 0}], "output stream count does not match the model"),
        ([state(1), {"time": 2, "out": [0]}], "duration state is missing or out of range"),
        ([state(1, 2, [0])], "duration state is missing or out of range"),
        ([state(1, 0, [2])], "emission state is out of range"),
    ],
)
def test_untie_refuses_states_that_do_not_fit_the_model(states, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        two_state_model().untie(document(states))


def test_untie_refuses_closed_arguments():
    model = two_state_model()
    closed = document([state(1)])
    closed.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        model.untie(closed)
    with pytest.raises(TypeError):
        model.untie("{}")


# --- write_summary ------------------------------------------------------------


@pytest.mark.parametrize(
    "ext, summary",
    [
        (["a", 2], b"4 1 1 a 2\n"),
        (None, b"4 1 1\n"),
        ([], b"4 1 1\n"),
        (["a", 2.9], b"4 1 1 a 2\n"),
        (["a", -1.5], b"4 1 1 a -1\n"),
        (["\u00e9", 0], "4 1 1 \u00e9 0\n".encode()),
    ],
)
def test_summary_lines(ext, summary):
    untied = talvo.UntiedModel(
        talvo.Model(), document([state(1)], [state(1), state(2, ext=ext)]), assignments_of((4, 1, 1))
    )
    assert untied.write_summary() == summary


@pytest.mark.parametrize(
    "ext, message",
    [
        (["a"], "summary requires an i32 state index in ext[1]"),
        (["a", 2147483648], "summary requires an i32 state index in ext[1]"),
        (["a", "1"], "summary requires an i32 state index in ext[1]"),
        ([1, 1], "summary requires a phoneme string in ext[0]"),
    ],
)
def test_summary_refuses_unusable_ext(ext, message):
    untied = talvo.UntiedModel(talvo.Model(), document([state(1, ext=ext)]), assignments_of((0, 0, 0)))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        untied.write_summary()


def test_summary_after_untying_and_after_a_smaller_document():
    untied = build_worked_model().untie(
        document([state(2, ext=["a", 0]), state(4, ext=["a", 1])], [state(3, ext=["sil", 0])])
    )
    assert untied.write_summary() == b"0 0 0 a 0\n1 0 1 a 1\n2 1 0 sil 0\n"
    untied.set_segmentation(document([state(2, ext=["a", 0]), state(4, ext=["a", 1])]))
    with pytest.raises(ValueError, match="^summary assignment is out of range$"):
        untied.write_summary()


def test_untied_model_holds_unrelated_values_and_copies_them():
    model = build_worked_model()
    assignments = assignments_of((99, 0, 0))
    segmentation = document([state(5, 7, [3])])
    untied = talvo.UntiedModel(model, segmentation, assignments)
    assert untied.write_summary() == b"99 0 0\n"
    assignments.push(talvo.Assignment(1, 9, 9))
    assert untied.assignments().length == 1

    untied.set_assignments(assignments)
    with pytest.raises(ValueError, match="^summary assignment is out of range$"):
        untied.write_summary()
    untied.set_model(talvo.Model())
    assert untied.model().streams == 0
    copy = untied.cloned()
    untied.close()
    assert untied.is_closed and not copy.is_closed
    assert triples(copy.assignments()) == [(99, 0, 0), (1, 9, 9)]
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        untied.write_summary()
