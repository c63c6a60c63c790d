import importlib
import inspect
import sys

import pytest

import _talvo_rs as talvo

# The classes built so far, in their registration order.
REGISTERED = [
    "AlignmentOptions",
    "DitherSequence",
    "AudioOptions",
    "Wave",
    "Audio",
    "batch_feature_options",
    "BatchOptions",
    "BatchOutputs",
    "BatchExtraction",
    "ObservationStream",
    "ObservationStreams",
    "Observation",
    "JumpGroup",
    "Segmentation",
    "Observations",
    "Segmentations",
    "Dataset",
    "PhoneMap",
    "States",
    "SegmentationDocument",
    "ModelDefinition",
    "FeatureOptions",
    "Features",
    "SptkPrograms",
    "Extractor",
    "batch_extract_file",
    "IndexEntry",
    "IndexEntries",
    "index_append_suffix",
    "InitializationOptions",
    "IsolatedGroup",
    "IsolatedGroups",
    "Label",
    "Labels",
    "label_output_path",
    "FeatureFiles",
    "Datasets",
    "Duration",
    "Durations",
    "Gaussian",
    "Gaussians",
    "Stream",
    "Streams",
    "Model",
    "DecodedModel",
    "feature_frame_count",
    "PhoneMapOptions",
    "rawfloat_read",
    "rawfloat_write",
    "TrainingOptions",
    "FileLikelihoods",
    "LikelihoodRows",
    "IterationReport",
    "IterationReports",
    "TrainingResult",
    "Assignment",
    "Assignments",
    "UntiedModel",
    "UtteranceOptions",
    "UtteranceModelSource",
    "SegmentedUtterances",
    "SegmentedWave",
]
FUNCTIONS = [
    "batch_feature_options",
    "batch_extract_file",
    "index_append_suffix",
    "label_output_path",
    "feature_frame_count",
    "rawfloat_read",
    "rawfloat_write",
]
CLASSES = [name for name in REGISTERED if name not in FUNCTIONS]
WITHOUT_CONSTRUCTOR = ["DitherSequence", "Extractor", "DecodedModel", "UtteranceModelSource"]


def test_names_are_registered_in_order_and_version_last():
    assert talvo.__all__ == REGISTERED + ["__version__"]
    assert talvo.__version__ == "0.1.0"
    for name in REGISTERED:
        assert getattr(talvo, name).__name__ == name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_is_bound_to_the_module(name):
    function = getattr(talvo, name)
    assert function.__self__ is talvo
    assert function.__module__ == talvo.__name__


@pytest.mark.parametrize("name", CLASSES)
def test_class_reports_the_public_module_name(name):
    cls = getattr(talvo, name)
    assert cls.__module__ == "talvo_rs"
    assert cls.__qualname__ == name


@pytest.mark.parametrize(
    "cls, parameters",
    [
        (talvo.Model, []),
        (talvo.Gaussian, ["components", "dimensions"]),
        (talvo.Stream, ["emissions", "components", "dimensions"]),
        (talvo.Durations, []),
        (talvo.Wave, ["sample_rate", "bits_per_sample", "channels", "encoding", "samples"]),
    ],
)
def test_constructor_signature_is_the_class_signature(cls, parameters):
    assert list(inspect.signature(cls).parameters) == parameters


@pytest.mark.parametrize("name", WITHOUT_CONSTRUCTOR)
def test_class_without_constructor_cannot_be_called(name):
    cls = getattr(talvo, name)
    with pytest.raises(TypeError, match=f"cannot create 'talvo_rs.{name}' instances"):
        cls()
    assert not cls.__doc__


def test_classes_cannot_be_subclassed_or_given_attributes():
    with pytest.raises(TypeError):
        type("Derived", (talvo.Model,), {})
    model = talvo.Model()
    with pytest.raises(AttributeError):
        model.anything = 1
    with pytest.raises(TypeError, match="immutable type"):
        talvo.Model.anything = 1
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(model)


def test_read_only_properties_refuse_assignment_and_deletion():
    model = talvo.Model()
    with pytest.raises(AttributeError):
        model.streams = 1
    with pytest.raises(AttributeError):
        del model.streams
    with pytest.raises(AttributeError):
        model.is_closed = True


def test_reimport_gives_the_same_class_objects():
    first = sys.modules.pop("_talvo_rs")
    try:
        again = importlib.import_module("_talvo_rs")
        assert again is not first
        for name in CLASSES:
            assert getattr(again, name) is getattr(first, name)
        assert again.__all__ == first.__all__
    finally:
        sys.modules["_talvo_rs"] = first


def test_default_representation_and_identity_comparison():
    a, b = talvo.Duration(), talvo.Duration()
    assert a != b and a == a
    assert repr(a).startswith("<talvo_rs.Duration object at")
    assert hash(a) == hash(a)
