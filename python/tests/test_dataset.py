import pytest

import _talvo_rs as talvo


def observations_of(*items):
    result = talvo.Observations()
    for item in items:
        result.push(item)
    return result


def segmentations_of(*items):
    result = talvo.Segmentations()
    for item in items:
        result.push(item)
    return result


# --- Dataset ---------------------------------------------------------------------


def test_new_dataset_is_two_empty_lists():
    d = talvo.Dataset()
    assert d.observations().length == 0 and d.segmentations().length == 0


def test_dataset_accepts_lists_of_any_lengths_as_copies():
    d = talvo.Dataset()
    observations = observations_of(talvo.Observation(1, [1]), talvo.Observation(2, [1]), talvo.Observation(3, [1]))
    segmentations = segmentations_of(talvo.Segmentation(1, 1), talvo.Segmentation(1, 2))
    d.replace(observations, segmentations)
    observations.clear()
    assert d.observations().length == 3 and d.segmentations().length == 2
    assert [d.observations().get(i).frames for i in range(3)] == [1, 2, 3]

    d.set_observations(talvo.Observations())
    assert d.observations().length == 0 and d.segmentations().length == 2
    d.set_segmentations(segmentations_of(talvo.Segmentation(0, 4)))
    assert d.segmentations().get(0).segments == 4
    # A returned list is a copy.
    d.segmentations().clear()
    assert d.segmentations().length == 1


def test_datasets_list():
    items = talvo.Datasets()
    d = talvo.Dataset()
    items.push(d)
    d.set_observations(observations_of(talvo.Observation(1, [1])))
    assert items.length == 1 and items.get(0).observations().length == 0
    with pytest.raises(ValueError, match="^collection index out of range$"):
        items.replace(1, d)


# --- FeatureFiles -------------------------------------------------------------------


def test_feature_files_map_by_exact_name_in_byte_order():
    files = talvo.FeatureFiles()
    for name in ["b", "a", "B", "é", ""]:
        files.set(name, name.encode())
    assert files.names() == ["", "B", "a", "b", "é"]
    files.set("a", bytearray(b"second"))
    assert files.length == 5 and files.get("a") == b"second"
    assert files.get("./a") is None and files.get("A") is None and files.get("a ") is None
    assert files.remove("zz") is False and files.length == 5
    assert files.remove("a") is True and files.get("a") is None
    files.clear()
    assert files.length == 0 and files.names() == []


def test_feature_files_hold_copies():
    files = talvo.FeatureFiles()
    data = bytearray(b"\1\2\3\4")
    files.set("f", data)
    data[0] = 9
    assert files.get("f") == b"\1\2\3\4"
    files.set("g", [0, 255])
    assert files.get("g") == b"\0\xff"
    copy = files.cloned()
    files.clear()
    assert copy.names() == ["f", "g"]


def test_feature_files_conversion_before_closed_check():
    files = talvo.FeatureFiles()
    files.close()
    with pytest.raises(TypeError, match="bytes"):
        files.set("f", "text")
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        files.set("f", b"")
