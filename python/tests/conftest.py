import os

import pytest

import _talvo_rs as talvo

# The worked model: one stream of weight 1.0 holding one mixture (K = 1,
# D = 2) and one duration state.
WORKED_CURRENT = bytes.fromhex(
    "92 91 92 CA 3F 80 00 00 91 94 01 02 91 CA 3F 80 00 00 96 CA 3F 00 00 00"
    " CA 3F 80 00 00 CA 00 00 00 00 CA BF 80 00 00 CA 40 00 00 00 CA 3E 80 00 00"
    " 91 96 CA 40 40 00 00 CA 3F C0 00 00 FF CC C8 FF CA 00 00 00 00"
)
# The same model with both floors zero, in the historical schema.
WORKED_HISTORICAL = bytes.fromhex(
    "92 91 92 CA 3F 80 00 00 91 94 01 02 91 CA 3F 80 00 00 94 CA 3F 00 00 00"
    " CA 3F 80 00 00 CA BF 80 00 00 CA 40 00 00 00"
    " 91 96 CA 40 40 00 00 CA 3F C0 00 00 FF CC C8 FF CA 00 00 00 00"
)


def build_worked_model(floors=(0.0, 0.25)):
    gaussian = talvo.Gaussian(1, 2)
    gaussian.replace(2, [1.0], [0.5, -1.0], [1.0, 2.0], list(floors))
    gaussians = talvo.Gaussians()
    gaussians.push(gaussian)
    stream = talvo.Stream(0, 0, 0)
    stream.replace([1.0], gaussians)
    streams = talvo.Streams()
    streams.push(stream)
    duration = talvo.Duration()
    duration.set_values([3.0, 1.5, 0.0])
    duration.set_constraints([-1, 200, -1])
    durations = talvo.Durations()
    durations.push(duration)
    model = talvo.Model()
    model.replace(streams, durations)
    return model


@pytest.fixture
def worked_model():
    return build_worked_model()


def snapshot(root):
    """Everything under `root`: each file's bytes, each link's target, each
    directory; equal snapshots mean nothing was created, removed or changed."""
    entries = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories + files:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                entries[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[key] = ("directory",)
            else:
                with open(path, "rb") as file:
                    entries[key] = ("file", file.read())
    return entries
