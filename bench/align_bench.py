"""End-to-end alignment through the Python module.

A segmentation document of many files is aligned with features held in
memory: 3-state phones, 39-dimensional features at a 5 ms hop, one Gaussian
per emission state. Prints the real-time factor (seconds of compute per
second of audio) and the process's peak resident memory.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/align_bench.py [files] [components]
"""

import json
import resource
import sys
import time

import numpy as np

import _talvo_rs as talvo

HOP_SECONDS = 0.005
DIMENSIONS = 39
PHONES = 40
STATES_PER_PHONE = 3
PHONES_PER_FILE = 25


def build_model(rng, components):
    emissions = PHONES * STATES_PER_PHONE
    means = rng.normal(0.0, 2.0, size=(emissions, DIMENSIONS)).astype(np.float32)
    stream = talvo.Stream(emissions, components, DIMENSIONS)
    for k in range(emissions):
        gaussian = talvo.Gaussian(components, DIMENSIONS)
        component_means = np.tile(means[k], components) + rng.normal(0.0, 0.1, size=components * DIMENSIONS)
        gaussian.replace(
            DIMENSIONS,
            [1.0 / components] * components,
            component_means.tolist(),
            [1.0] * (components * DIMENSIONS),
            [0.0] * (components * DIMENSIONS),
        )
        stream.set_emission(k, gaussian)
    streams = talvo.Streams()
    streams.push(stream)
    durations = talvo.Durations()
    for _ in range(emissions):
        duration = talvo.Duration()
        duration.set_values([7.5, 9.0, 0.0])
        duration.set_constraints([-1, -1, -1])
        durations.push(duration)
    model = talvo.Model()
    model.replace(streams, durations)
    return model, means


def build_file(rng, means):
    """Feature bytes of one utterance and its states, with times guessed
    uniformly over the file as an initial segmentation would."""
    phones = rng.integers(0, PHONES, size=PHONES_PER_FILE)
    emission_states = [int(p) * STATES_PER_PHONE + s for p in phones for s in range(STATES_PER_PHONE)]
    lengths = rng.integers(3, 13, size=len(emission_states))
    frames = int(lengths.sum())
    rows = np.repeat(means[emission_states], lengths, axis=0)
    features = (rows + rng.normal(0.0, 1.0, size=rows.shape)).astype("<f4")
    count = len(emission_states)
    states = []
    for i, (k, phone) in enumerate(zip(emission_states, np.repeat(phones, STATES_PER_PHONE))):
        states.append(
            {
                "time": int(np.floor((i + 1) * (frames / count) + 0.5)),
                "dur": k,
                "out": [k],
                "ext": [f"p{int(phone)}", i % STATES_PER_PHONE],
            }
        )
    return features.tobytes(), states, np.cumsum(lengths).tolist()


def main():
    file_count = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    components = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    rng = np.random.default_rng(7)
    model, means = build_model(rng, components)
    files = talvo.FeatureFiles()
    entries = []
    truths = []
    total_frames = 0
    for i in range(file_count):
        data, states, truth = build_file(rng, means)
        name = f"utt{i:05d}.param"
        files.set(name, data)
        entries.append({"filename": name, "states": states})
        truths.append(truth)
        total_frames += truth[-1]
    document = talvo.SegmentationDocument(json.dumps({"file_list": entries}))
    audio_seconds = total_frames * HOP_SECONDS
    print(f"{file_count} files, {total_frames} frames ({audio_seconds:.1f} s of audio), "
          f"{PHONES * STATES_PER_PHONE} emission states x {components} components x {DIMENSIONS} dimensions")

    before_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for mode, label in ((0, "explicit durations"), (1, "geometric durations")):
        options = talvo.AlignmentOptions()
        options.duration_mode = mode
        start = time.process_time()
        aligned = model.align_document(document, files, 2**31 - 1, options)
        seconds = time.process_time() - start
        result = json.loads(aligned.json())
        # A sanity check of the result: boundaries within two frames of the
        # change points the features were drawn with.
        close = total = 0
        for f, truth in zip(result["file_list"], truths):
            times = [s["time"] for s in f["states"]]
            total += len(truth)
            if len(times) == len(truth):
                close += sum(1 for got, want in zip(times, truth) if abs(got - want) <= 2)
        rtf = seconds / audio_seconds
        print(f"{label}: {seconds:.3f} s compute, real-time factor {rtf:.5f} "
              f"({1.0 / rtf:.0f}x faster than real time), {close}/{total} boundaries within 2 frames")

    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"peak resident memory {peak_kib / 1024.0:.1f} MiB "
          f"({before_kib / 1024.0:.1f} MiB with the data built, before aligning)")


if __name__ == "__main__":
    main()
