import json
import struct

import pytest

import _talvo_rs as talvo

from synthetic import build_model, feature_values, states_object

POSITIVE = "isolated phoneme requires a positive frame interval"


def observation(frames, dimensions=2):
    values = [float(v) for v in range(frames * dimensions)]
    o = talvo.Observation(frames, [dimensions])
    streams = talvo.ObservationStreams()
    streams.push(talvo.ObservationStream(dimensions, values))
    o.replace(frames, streams)
    return o


def records(phones, times, per_state=None):
    result = []
    for k, ((name, index), time) in enumerate(zip(phones, times)):
        record = {"time": time, "dur": k % 3, "out": [k % 3], "ext": [name, index]}
        record.update((per_state or {}).get(k, {}))
        result.append(record)
    return result


def split(phones, times, frames, per_state=None):
    given = records(phones, times, per_state or {})
    return talvo.IsolatedGroups.split(build_model(3), observation(frames), states_object(given))


def group_states(group):
    return json.loads(group.states().json())


def test_groups_of_three_phone_occurrences():
    phones = [("a", 0), ("a", 1), ("a", 2), ("b", 0), ("b", 1), ("a", 0), ("a", 1)]
    groups = split(phones, [3, 6, 9, 12, 15, 18, 21], 21)
    assert groups.length == 3
    shapes = [(g.first_frame, g.first_state, g.observation().frames) for g in (groups.get(i) for i in range(3))]
    assert shapes == [(0, 0, 9), (9, 3, 6), (15, 5, 6)]
    second = groups.get(1)
    assert [s["time"] for s in group_states(second)] == [3, 6]
    assert [s["ext"] for s in group_states(second)] == [["b", 0], ["b", 1]]
    # The group's frames are the utterance's frames 9 to 14.
    assert second.observation().frame(0, 0) == [18.0, 19.0]
    assert second.observation().frame(0, 5) == [28.0, 29.0]


def test_a_phone_repeated_back_to_back_and_gaps_in_indices():
    # The index must increase within a group; a gap in it does not matter.
    groups = split([("a", 1), ("a", 1), ("a", 0), ("a", 2)], [2, 4, 6, 8], 8)
    assert [groups.get(i).first_state for i in range(groups.length)] == [0, 1, 2]
    assert [groups.get(i).observation().frames for i in range(groups.length)] == [2, 2, 4]


def test_last_group_is_capped_at_the_frame_count_but_its_time_is_not():
    groups = split([("a", 0), ("b", 0)], [4, 30], 10)
    last = groups.get(1)
    assert last.observation().frames == 6
    assert group_states(last)[0]["time"] == 26


def test_times_are_truncated_to_whole_frames():
    groups = split([("a", 0), ("b", 0)], [3.9, 8], 8)
    assert groups.get(0).observation().frames == 3
    assert group_states(groups.get(1))[0]["time"] == 5


def test_jumps_leaving_a_group_are_dropped():
    jumps = {
        0: {"jmp": [{"d": 2, "p": 0.1}, {"d": 3, "p": 0.1}]},
        1: {"jmp": [{"d": -1, "p": 0.1}, {"d": 2, "p": 0.1}]},
        2: {"jmp": [{"d": 1, "p": 0.1}]},
    }
    groups = split([("a", 0), ("a", 1), ("a", 2), ("b", 0)], [2, 4, 6, 8], 8, jumps)
    states = group_states(groups.get(0))
    assert states[0]["jmp"] == [{"d": 2, "p": 0.1}]
    assert states[1]["jmp"] == [{"d": -1, "p": 0.1}]
    assert states[2]["jmp"] == [{"d": 1, "p": 0.1}]


@pytest.mark.parametrize(
    "ext, message",
    [
        ([], r"isolation requires a phoneme in ext\[0\]"),
        ([3, 0], r"isolation requires a phoneme in ext\[0\]"),
        (["b"], r"isolation requires a state index in ext\[1\]"),
        (["b", 1.5], r"isolation requires a state index in ext\[1\]"),
        (["b", 1.0], r"isolation requires a state index in ext\[1\]"),
        (["b", -1], r"isolation requires a state index in ext\[1\]"),
    ],
)
def test_identity_errors(ext, message):
    given = records([("a", 0), ("b", 0)], [4, 8])
    given[1]["ext"] = ext
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.IsolatedGroups.split(build_model(3), observation(8), states_object(given))


@pytest.mark.parametrize(
    "frames, times, message",
    [
        (8, [4, 4], POSITIVE),
        (8, [9, 12], POSITIVE),
        (0, [4, 8], "isolation requires frames and states"),
    ],
)
def test_split_errors(frames, times, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        split([("a", 0), ("b", 0)], times, frames)


def test_split_needs_states_and_a_consistent_observation():
    with pytest.raises(ValueError, match="^isolation requires frames and states$"):
        talvo.IsolatedGroups.split(build_model(3), observation(4), states_object([]))
    with pytest.raises(ValueError, match="^duration state is missing or out of range$"):
        split([("a", 0), ("b", 0)], [4, 8], 8, {1: {"dur": 7}})


def test_group_holds_any_values_as_copies():
    o = observation(2)
    states = states_object([{"time": 1, "ext": ["a", 0]}])
    group = talvo.IsolatedGroup(5, 100, o, states)
    o.close()
    states.close()
    assert (group.first_state, group.first_frame) == (5, 100)
    assert group.observation().frames == 2
    group.first_frame = 2**64 - 1
    group.set_observation(talvo.Observation(7, [1]))
    group.set_states(states_object([]))
    assert group.first_frame == 2**64 - 1 and group.observation().frames == 7 and group.states().json() == "[]"
    with pytest.raises(OverflowError):
        group.first_state = -1
    items = talvo.IsolatedGroups()
    items.push(group)
    assert items.get(0).observation().frames == 7
    with pytest.raises(ValueError, match="^collection index out of range$"):
        items.replace(1, group)


def test_concatenated_groups_give_the_utterance_frames():
    values = feature_values([4, 4, 4])
    o = talvo.Observation.read_rawfloat(struct.pack(f"<{len(values)}f", *values), [2], 100)
    given = records([("a", 0), ("b", 0), ("c", 0)], [4, 8, 10])
    groups = talvo.IsolatedGroups.split(build_model(3), o, states_object(given))
    joined = []
    for i in range(groups.length):
        joined += groups.get(i).observation().stream(0).values()
    assert joined == o.stream(0).values()[: 10 * 2]
