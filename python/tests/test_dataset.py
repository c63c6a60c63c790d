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


# --- loading from a document --------------------------------------------------------

import json  # noqa: E402

from synthetic import build_model, document, feature_bytes, two_phone_states  # noqa: E402

LENGTHS = [4, 4, 4, 4, 4, 4]
FRAMES = sum(LENGTHS)
STATES = two_phone_states([4, 8, 12, 16, 20, 24])


def map_of(**entries):
    files = talvo.FeatureFiles()
    for name, data in entries.items():
        files.set(name, data)
    return files


def pairs(dataset):
    observations, segmentations = dataset.observations(), dataset.segmentations()
    return [
        (observations.get(i).frames, segmentations.get(i).boundaries()) for i in range(observations.length)
    ], segmentations.length


def test_load_from_the_map_gathers_every_file():
    doc = document([("f", STATES), ("g", STATES[:3]), ("f", STATES)])
    files = map_of(f=feature_bytes(LENGTHS), g=feature_bytes([4, 4]))
    d = talvo.Dataset.load(doc, build_model(6), files, FRAMES)
    assert pairs(d) == ([(24, [4, 8, 12, 16, 20, 24]), (8, [4, 8, 12]), (24, [4, 8, 12, 16, 20, 24])], 3)
    assert d.observations().get(0).write() == talvo.Observation.read_rawfloat(feature_bytes(LENGTHS), [2], 99).write()
    assert d.segmentations().get(0).write() == talvo.Segmentation.from_states(
        talvo.States(json.dumps(STATES)), build_model(6)).write()


def test_training_loaders_keep_files_apart_with_equal_contents():
    doc = document([("f", STATES), ("g", STATES)])
    files = map_of(f=feature_bytes(LENGTHS), g=feature_bytes(LENGTHS))
    whole = talvo.Dataset.load(doc, build_model(6), files, FRAMES)
    each = talvo.Datasets.load_training_files(doc, build_model(6), files, FRAMES, False)
    assert each.length == 2
    for i in range(2):
        d = each.get(i)
        assert d.observations().length == 1
        assert d.observations().get(0).write() == whole.observations().get(i).write()
        assert d.segmentations().get(0).write() == whole.segmentations().get(i).write()


def test_isolated_training_loaders_give_one_sample_per_phone():
    doc = document([("f", STATES)])
    files = map_of(f=feature_bytes(LENGTHS))
    datasets = talvo.Datasets.load_training_files(doc, build_model(6), files, FRAMES, True)
    assert datasets.length == 1
    assert pairs(datasets.get(0)) == ([(12, [4, 8, 12]), (12, [4, 8, 12])], 2)


def test_an_untied_model_loads_each_file_as_read_on_its_own():
    # Every state occurrence has a model state of its own. The loaders check
    # the model once and read every file and isolated group against it; each
    # piece read on its own against the model gives the same bytes.
    doc = document([("f", STATES), ("g", STATES), ("f", STATES)])
    files = map_of(f=feature_bytes(LENGTHS), g=feature_bytes(LENGTHS[::-1]))
    untied = build_model(6).untie(doc)
    model, untied_doc = untied.model(), untied.segmentation()
    whole = talvo.Dataset.load(untied_doc, model, files, FRAMES)
    isolated = talvo.Datasets.load_training_files(untied_doc, model, files, FRAMES, True)
    for i, entry in enumerate(json.loads(untied_doc.json())["file_list"]):
        states = talvo.States(json.dumps(entry["states"]))
        observation = talvo.Observation.from_model_rawfloat(files.get(entry["filename"]), model, FRAMES)
        assert whole.observations().get(i).write() == observation.write()
        assert whole.segmentations().get(i).write() == talvo.Segmentation.from_states(states, model).write()
        groups = talvo.IsolatedGroups.split(model, observation, states)
        samples = isolated.get(i)
        assert samples.observations().length == groups.length == 2
        for j in range(groups.length):
            group = groups.get(j)
            assert samples.observations().get(j).write() == group.observation().write()
            assert samples.segmentations().get(j).write() == talvo.Segmentation.from_states(group.states(), model).write()


def test_loaders_from_disk(tmp_path, monkeypatch):
    (tmp_path / "f.param").write_bytes(feature_bytes(LENGTHS))
    monkeypatch.chdir(tmp_path)
    doc = document([("f.param", STATES)])
    model = build_model(6)
    from_disk = talvo.Dataset.load_files(doc, model, FRAMES)
    from_map = talvo.Dataset.load(doc, model, map_of(**{"f.param": feature_bytes(LENGTHS)}), FRAMES)
    assert from_disk.observations().get(0).write() == from_map.observations().get(0).write()
    assert pairs(from_disk) == pairs(from_map)
    isolated = talvo.Datasets.load_training_paths(doc, model, FRAMES, True)
    assert pairs(isolated.get(0)) == ([(12, [4, 8, 12]), (12, [4, 8, 12])], 2)
    whole = talvo.Datasets.load_training_paths(doc, model, FRAMES, False)
    assert pairs(whole.get(0)) == pairs(from_disk)


@pytest.mark.parametrize("loader", ["load_files", "load_training_paths"])
def test_missing_file_on_disk_gives_the_system_text(loader, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    doc = document([("absent.param", STATES)])
    args = (doc, build_model(6), 10) + ((False,) if loader == "load_training_paths" else ())
    load = getattr(talvo.Dataset if loader == "load_files" else talvo.Datasets, loader)
    with pytest.raises(ValueError, match=r"^No such file or directory \(os error 2\)$") as raised:
        load(*args)
    assert type(raised.value) is ValueError


def test_lookup_is_by_exact_name():
    files = map_of(**{"f": feature_bytes(LENGTHS)})
    for name in ["./f", "F", "f "]:
        doc = document([("f", STATES), (name, STATES)])
        with pytest.raises(ValueError, match="^feature file is missing$"):
            talvo.Dataset.load(doc, build_model(6), files, FRAMES)
        with pytest.raises(ValueError, match="^feature file is missing$"):
            talvo.Datasets.load_training_files(doc, build_model(6), files, FRAMES, True)


@pytest.mark.parametrize(
    "data, maximum_frames, message",
    [
        (feature_bytes(LENGTHS), FRAMES - 1, "rawfloat stream exceeds the sample budget"),
        (feature_bytes(LENGTHS), 2**31, "invalid observation dimensions or frame limit"),
        (feature_bytes(LENGTHS) + b"\0\0", FRAMES + 1, "rawfloat stream ends with a partial scalar"),
        (feature_bytes(LENGTHS) + b"\0" * 4, FRAMES + 1, "rawfloat size does not match complete model frames"),
        (b"\0" * 8, 0, "rawfloat stream exceeds the sample budget"),
    ],
)
def test_feature_data_errors(data, maximum_frames, message):
    doc = document([("f", STATES)])
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.Dataset.load(doc, build_model(6), map_of(f=data), maximum_frames)


def test_empty_file_with_no_frame_budget_loads():
    d = talvo.Dataset.load(document([("f", [])]), build_model(6), map_of(f=b""), 0)
    assert pairs(d) == ([(0, [])], 1)


def test_model_is_checked_before_any_file():
    with pytest.raises(ValueError, match="^model requires observation streams$"):
        talvo.Dataset.load(document([]), talvo.Model(), talvo.FeatureFiles(), 0)
    # Without files the frame limit is never looked at.
    assert talvo.Dataset.load(document([]), build_model(6), talvo.FeatureFiles(), 2**31).observations().length == 0
    with pytest.raises(ValueError, match="^model requires observation streams$"):
        talvo.Datasets.load_training_files(document([("absent", STATES)]), talvo.Model(), talvo.FeatureFiles(), 0, True)


def test_a_state_the_model_lacks_fails_the_load_and_returns_nothing():
    bad = [dict(s) for s in STATES]
    bad[4]["out"] = [6]
    doc = document([("f", STATES), ("f", bad)])
    with pytest.raises(ValueError, match="^emission state is out of range$"):
        talvo.Datasets.load_training_files(doc, build_model(6), map_of(f=feature_bytes(LENGTHS)), FRAMES, False)


def test_loader_arguments_are_checked_before_work():
    doc = document([])
    with pytest.raises(OverflowError):
        talvo.Dataset.load(doc, build_model(6), talvo.FeatureFiles(), -1)
    files = talvo.FeatureFiles()
    files.close()
    with pytest.raises(RuntimeError, match="^owner has been consumed$"):
        talvo.Dataset.load(doc, build_model(6), files, 0)
