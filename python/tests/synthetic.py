"""Small models and feature files whose best alignment is known.

Emission state k of the single stream has the mean (10 k, -10 k) and unit
variances, so a frame drawn near one mean belongs to that state beyond doubt;
the features hold runs of frames near the means of the states in order, and
the change points of the runs are the boundaries any sound alignment finds.
"""

import json
import math
import struct

import _talvo_rs as talvo

DIMENSIONS = 2


def build_model(states, dimensions=DIMENSIONS, duration_mean=8.0, duration_variance=40.0):
    stream = talvo.Stream(states, 1, dimensions)
    for k in range(states):
        gaussian = talvo.Gaussian(1, dimensions)
        means = [10.0 * k * (1 if j % 2 == 0 else -1) for j in range(dimensions)]
        gaussian.replace(dimensions, [1.0], means, [1.0] * dimensions, [0.0] * dimensions)
        stream.set_emission(k, gaussian)
    streams = talvo.Streams()
    streams.push(stream)
    durations = talvo.Durations()
    for _ in range(states):
        duration = talvo.Duration()
        duration.set_values([duration_mean, duration_variance, 0.0])
        duration.set_constraints([-1, -1, -1])
        durations.push(duration)
    model = talvo.Model()
    model.replace(streams, durations)
    return model


def feature_values(lengths, dimensions=DIMENSIONS, order=None):
    """Frame-major values: run i holds lengths[i] frames near the mean of
    state order[i] (state i by default), with a small deterministic wobble."""
    values = []
    t = 0
    for i, length in enumerate(lengths):
        k = i if order is None else order[i]
        for _ in range(length):
            for j in range(dimensions):
                sign = 1 if j % 2 == 0 else -1
                values.append(10.0 * k * sign + 0.3 * math.sin(1.7 * t + j))
            t += 1
    return values


def feature_bytes(lengths, dimensions=DIMENSIONS, order=None):
    values = feature_values(lengths, dimensions, order)
    return struct.pack(f"<{len(values)}f", *values)


def change_points(lengths):
    points, total = [], 0
    for length in lengths:
        total += length
        points.append(total)
    return points


def state(time, k, phone, index, **extra):
    record = {"time": time, "dur": k, "out": [k], "ext": [phone, index]}
    record.update(extra)
    return record


def two_phone_states(times):
    """States of phones a and b, three states each, ending at `times`."""
    phones = [("a", 0), ("a", 1), ("a", 2), ("b", 0), ("b", 1), ("b", 2)]
    return [state(time, k, phone, index) for k, (time, (phone, index)) in enumerate(zip(times, phones))]


def uniform_times(count, frames):
    return [math.floor((i + 1) * (frames / count) + 0.5) for i in range(count)]


def states_object(records):
    return talvo.States(json.dumps(records))


def document(files):
    """A segmentation document from (filename, state records) pairs."""
    return talvo.SegmentationDocument(
        json.dumps({"file_list": [{"filename": name, "states": records} for name, records in files]})
    )


def times_of(records):
    return [record["time"] for record in records]
