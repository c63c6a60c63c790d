import pytest

import _talvo_rs as talvo

TERMINATE = "outgoing jumps must terminate with a single delta-1 transition"


def test_new_segmentation_shape_and_defaults():
    s = talvo.Segmentation(3, 2)
    assert (s.streams, s.segments) == (3, 2)
    assert s.boundaries() == [0, 0] and s.duration_states() == [0, 0]
    assert s.output_states(2) == [0, 0]
    jumps = s.outgoing(1)
    assert jumps.deltas() == [1] and jumps.probabilities() == [1.0] and jumps.length == 1
    assert s.outgoing(2) is None
    with pytest.raises(ValueError, match="^output stream index out of range$"):
        s.output_states(3)
    s.validate()


def test_empty_segmentation_is_valid_and_writes():
    s = talvo.Segmentation(0, 0)
    s.validate()
    # [boundaries, duration states, output states per stream, jumps per segment]
    assert s.write() == bytes([0x94, 0x90, 0x90, 0x90, 0x90])


@pytest.mark.parametrize("streams, segments", [(2**31, 1), (1, 2**31), (2**64 - 1, 0)])
def test_shape_limit(streams, segments):
    with pytest.raises(ValueError, match="^segmentation shape exceeds the legacy format$"):
        talvo.Segmentation(streams, segments)


@pytest.mark.parametrize("streams, segments", [(2**31 - 1, 2**31 - 1), (2**20, 2**31 - 1), (2**31 - 1, 2**20)])
def test_shape_larger_than_memory_is_refused_before_allocating(streams, segments):
    with pytest.raises(ValueError, match="^segmentation allocation failed$"):
        talvo.Segmentation(streams, segments)


def test_write_dump_of_one_segment():
    s = talvo.Segmentation(1, 1)
    s.set_boundaries([5])
    s.set_outgoing(0, talvo.JumpGroup([2, 1], [0.25, 0.75]))
    expected = bytes.fromhex("94 91 05 91 00 91 91 00 91 94 02 ca3e800000 01 ca3f400000".replace(" ", ""))
    assert s.write() == expected


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda s: s.set_boundaries([5]), "boundary count differs"),
        (lambda s: s.set_duration_states([1, 2, 3]), "duration state count differs"),
        (lambda s: s.set_output_states(0, [1, 2, 3]), "output state count differs"),
        (lambda s: s.set_output_states(5, [1, 2, 3]), "output stream index out of range"),
        (lambda s: s.set_outgoing(9, talvo.JumpGroup([], [])), "jump state index out of range"),
        (lambda s: s.set_outgoing(0, talvo.JumpGroup([1, 2], [0.5, 0.5])), TERMINATE),
        (lambda s: s.set_outgoing(0, talvo.JumpGroup([1, 1], [0.5, 0.5])), TERMINATE),
        (lambda s: s.set_outgoing(0, talvo.JumpGroup([], [])), TERMINATE),
    ],
)
def test_setter_errors_leave_the_segmentation_unchanged(change, message):
    s = talvo.Segmentation(3, 2)
    before = s.write()
    with pytest.raises(ValueError, match=f"^{message}$"):
        change(s)
    assert s.write() == before


def test_setters_store_values_unchecked():
    s = talvo.Segmentation(2, 2)
    s.set_boundaries([5, 3])
    s.set_duration_states([-1, 7])
    s.set_output_states(1, [2**31 - 1, -(2**31)])
    s.set_outgoing(0, talvo.JumpGroup([2, 1], [0.25, 0.75]))
    s.set_outgoing(1, talvo.JumpGroup([-3, 0, 1], [7.5, -1.0, 0.0]))
    assert s.boundaries() == [5, 3]
    assert s.duration_states() == [-1, 7]
    assert s.output_states(1) == [2**31 - 1, -(2**31)]
    assert s.outgoing(0).deltas() == [2, 1]
    assert s.outgoing(1).probabilities() == [7.5, -1.0, 0.0]
    s.validate()
    with pytest.raises(OverflowError, match="values"):
        s.set_boundaries([0, 2**31])


def test_copies_in_and_out():
    s = talvo.Segmentation(1, 1)
    group = talvo.JumpGroup([3, 1], [0.5, 0.5])
    s.set_outgoing(0, group)
    group.close()
    out = s.outgoing(0)
    out.close()
    assert s.outgoing(0).deltas() == [3, 1]
    values = [4]
    s.set_boundaries(values)
    values[0] = 9
    assert s.boundaries() == [4]


def test_replace_takes_any_shape_and_refuses_itself():
    s = talvo.Segmentation(3, 2)
    s.replace(talvo.Segmentation(1, 4))
    assert (s.streams, s.segments) == (1, 4)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.replace(s)
    assert (s.streams, s.segments) == (1, 4)


def test_jump_group():
    with pytest.raises(ValueError, match="^jump deltas and probabilities differ$"):
        talvo.JumpGroup([1, 2], [0.5])
    group = talvo.JumpGroup([-2, 1], [0.1, 7.5])
    assert group.deltas() == [-2, 1]
    assert group.probabilities() == [0.10000000149011612, 7.5]
    assert talvo.JumpGroup([], []).length == 0
    with pytest.raises(AttributeError):
        group.length = 3
    assert not hasattr(group, "replace")


def test_segmentations_list():
    items = talvo.Segmentations()
    items.push(talvo.Segmentation(1, 2))
    items.push(talvo.Segmentation(0, 0))
    assert items.length == 2 and items.get(0).segments == 2 and items.get(2) is None
    with pytest.raises(ValueError, match="^collection index out of range$"):
        items.replace(5, talvo.Segmentation(0, 0))
    items.clear()
    assert items.length == 0


# --- from_states -------------------------------------------------------------------

from synthetic import build_model, states_object  # noqa: E402


def test_from_states_reads_times_durations_outputs_and_jumps():
    model = build_model(3)
    states = states_object(
        [
            {"time": 12.9, "dur": 0, "out": [1], "jmp": [{"d": 2, "p": 0.2}, {"d": 1, "p": 0.9}]},
            {"time": 5, "dur": 2, "out": [0], "ext": ["x", 1]},
            {"time": 2147483647, "dur": 1, "out": [2], "jmp": [{"d": -1, "p": 0}, {"d": 0, "p": 1}]},
        ]
    )
    s = talvo.Segmentation.from_states(states, model)
    assert (s.streams, s.segments) == (1, 3)
    assert s.boundaries() == [12, 5, 2147483647]
    assert s.duration_states() == [0, 2, 1]
    assert s.output_states(0) == [1, 0, 2]
    assert s.outgoing(0).deltas() == [2, 1]
    assert s.outgoing(0).probabilities() == [0.20000000298023224, 0.800000011920929]
    assert s.outgoing(1).deltas() == [1] and s.outgoing(1).probabilities() == [1.0]
    assert s.outgoing(2).deltas() == [-1, 0, 1] and s.outgoing(2).probabilities() == [0.0, 1.0, 0.0]
    s.validate()


def test_from_states_of_no_states():
    s = talvo.Segmentation.from_states(states_object([]), build_model(2))
    assert (s.streams, s.segments) == (1, 0)
    with pytest.raises(ValueError, match="^model requires observation streams$"):
        talvo.Segmentation.from_states(states_object([]), talvo.Model())


@pytest.mark.parametrize(
    "record, message",
    [
        ({"time": -0.5, "dur": 0, "out": [0]}, "state boundary must be finite, nonnegative and fit i32"),
        ({"time": 3e9, "dur": 0, "out": [0]}, "state boundary must be finite, nonnegative and fit i32"),
        ({"time": 1, "out": [0]}, "duration state is missing or out of range"),
        ({"time": 1, "dur": 3, "out": [0]}, "duration state is missing or out of range"),
        ({"time": 1, "dur": 0}, "output stream count does not match the model"),
        ({"time": 1, "dur": 0, "out": [0, 0]}, "output stream count does not match the model"),
        ({"time": 1, "dur": 0, "out": [3]}, "emission state is out of range"),
        ({"time": 1, "dur": 0, "out": [0], "jmp": [{"d": 2.0, "p": 0.5}]}, "jump offset must fit i32"),
        ({"time": 1, "dur": 0, "out": [0], "jmp": [{"d": 2**31, "p": 0.5}]}, "jump offset must fit i32"),
        ({"time": 1, "dur": 0, "out": [0], "jmp": [{"p": 0.5}]}, "jump offset must fit i32"),
        ({"time": 1, "dur": 0, "out": [0], "jmp": [{"d": 2, "p": 1.5}]}, "jump probability must be between zero and one"),
        ({"time": 1, "dur": 0, "out": [0], "jmp": [{"d": 1}]}, "jump probability must be between zero and one"),
        (
            {"time": 1, "dur": 0, "out": [0], "jmp": [{"d": 2, "p": 0.6}, {"d": 3, "p": 0.6}]},
            "extra jump probabilities exceed one",
        ),
    ],
)
def test_from_states_errors(record, message):
    good = {"time": 1, "dur": 0, "out": [0]}
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.Segmentation.from_states(states_object([good, record]), build_model(3))


# The jumps of each segment before its final step to the next one; the
# probabilities are exact binary fractions, so the step's share left over is
# exact on both routes.
EXTRA_JUMPS = [[], [(2, 0.25)], [(3, 0.125), (-1, 0.25)], [(0, 0.5)], [], [(2, 0.0)]]


def jump_records(extra):
    return [{"d": d, "p": p} for d, p in extra]


def jump_group(extra):
    return talvo.JumpGroup([d for d, _ in extra] + [1], [p for _, p in extra] + [1.0 - sum(p for _, p in extra)])


def test_set_outgoing_per_segment_gives_the_segmentation_built_from_states():
    model = build_model(3)
    records = [
        {"time": 3 * (i + 1), "dur": i % 3, "out": [(i + 1) % 3], "jmp": jump_records(extra)}
        for i, extra in enumerate(EXTRA_JUMPS)
    ]
    built = talvo.Segmentation.from_states(states_object(records), model)
    edited = talvo.Segmentation.from_states(states_object([{**r, "jmp": []} for r in records]), model)
    # Every segment first gets another valid list, so that each final edit
    # must replace exactly its own segment's jumps.
    for i in range(len(EXTRA_JUMPS)):
        edited.set_outgoing(i, jump_group([(5, 0.5), (4, 0.25)]))
    for i in reversed(range(len(EXTRA_JUMPS))):
        edited.set_outgoing(i, jump_group(EXTRA_JUMPS[i]))
    assert edited.write() == built.write()
    edited.validate()


@pytest.mark.parametrize("state", [0, 2, 4])
@pytest.mark.parametrize("deltas", [[1, 2], [1, 1], [2, 1, 1], [], [3]])
def test_set_outgoing_errors_at_any_segment_leave_the_segmentation_unchanged(state, deltas):
    s = talvo.Segmentation(2, 5)
    for i in range(5):
        s.set_outgoing(i, jump_group([(i + 2, 0.25)]))
    before = s.write()
    with pytest.raises(ValueError, match=f"^{TERMINATE}$"):
        s.set_outgoing(state, talvo.JumpGroup(deltas, [0.5] * len(deltas)))
    # One past the last segment is out of range whatever the jumps.
    with pytest.raises(ValueError, match="^jump state index out of range$"):
        s.set_outgoing(5, talvo.JumpGroup(deltas, [0.5] * len(deltas)))
    assert s.write() == before
    s.validate()


def test_from_states_checks_closed_arguments():
    states = states_object([])
    states.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        talvo.Segmentation.from_states(states, build_model(2))
