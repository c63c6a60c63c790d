"""How training with one worker compares with training with several.

Two or more workers give each file its own statistics and merge them in file
order; one worker adds every file into one set as it goes, so its sums are
rounded in another order. This script shows what that does on the tutorial
(examples/train_and_align.py): its sentences recorded with espeak-ng into a
temporary directory, its model, flat start and band of 40 states. For each
duration mode and each number of iterations from 1 to the tutorial's 6 it
trains with 1, 2, 3, 4 and 8 workers and prints:

- whether 2, 3, 4 and 8 workers give the same model bytes;
- the largest difference between a Gaussian mean of the one-worker model and
  the same mean of the two-worker model, and the largest mean;
- how many state boundaries of the two models' alignments of the sentences
  differ, and by at most how many frames.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/worker_agreement.py
"""

import json
import pathlib
import sys
import tempfile

import numpy as np

import _talvo_rs as talvo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import train_and_align as tutorial  # noqa: E402

WORKERS = (1, 2, 3, 4, 8)


def tutorial_setting(directory):
    """The tutorial's feature files, segmentation document and flat-start model."""
    recordings = []
    for number, sentence in enumerate(tutorial.SENTENCES):
        path = directory / f"sentence{number}.wav"
        recordings.append((path, tutorial.speak(sentence, path)))
    phone_list = sorted({phone for _, phones in recordings for phone in phones})
    phone_map = talvo.PhoneMap.create("\n".join(phone_list) + "\n", talvo.PhoneMapOptions())
    model = phone_map.to_definition(tutorial.STREAM_DIMENSIONS, tutorial.HOP_SECONDS).build()
    files = talvo.FeatureFiles()
    entries = []
    for path, phones in recordings:
        values, frames = tutorial.features_of(path)
        files.set(str(path), values)
        entries.append({"filename": str(path), "states": json.loads(phone_map.initial(phones, frames).json())})
    document = talvo.SegmentationDocument(json.dumps({"file_list": entries}))
    initialization = talvo.InitializationOptions()
    initialization.flat_start = True
    dataset = talvo.Dataset.load(document, model, files, tutorial.MAXIMUM_FRAMES)
    return files, document, model.initialize(dataset, initialization)


def means(model):
    values = []
    for s in range(model.streams):
        stream = model.stream(s)
        for k in range(stream.emissions):
            values.extend(stream.emission(k).means())
    return np.array(values, dtype=np.float32)


def boundaries(aligned):
    return [[state["time"] for state in entry["states"]] for entry in json.loads(aligned.json())["file_list"]]


def main():
    with tempfile.TemporaryDirectory() as directory:
        files, document, model = tutorial_setting(pathlib.Path(directory))
        datasets = talvo.Datasets.load_training_files(document, model, files, tutorial.MAXIMUM_FRAMES, False)
        print(f"{'durations':>9} {'iterations':>10} {'2+ agree':>8} {'mean diff':>10} {'largest':>8} "
              f"{'moved':>11} {'by frames':>9}")
        for mode, name in ((0, "explicit"), (1, "geometric")):
            for iterations in range(1, tutorial.ITERATIONS + 1):
                trained = {}
                for workers in WORKERS:
                    options = talvo.TrainingOptions()
                    options.iterations = iterations
                    options.termination_threshold = 0.0
                    options.workers = workers
                    options.state_radius = tutorial.STATE_RADIUS
                    options.duration_mode = mode
                    trained[workers] = model.train(datasets, options).model()
                agree = all(trained[w].write() == trained[2].write() for w in WORKERS[2:])
                one, two = means(trained[1]), means(trained[2])
                alignment = talvo.AlignmentOptions()
                alignment.state_radius = tutorial.STATE_RADIUS
                alignment.duration_mode = mode
                times = [boundaries(trained[w].align_document(document, files, tutorial.MAXIMUM_FRAMES, alignment))
                         for w in (1, 2)]
                shifts = [abs(a - b) for f1, f2 in zip(*times) for a, b in zip(f1, f2)]
                moved = sum(1 for shift in shifts if shift)
                print(f"{name:>9} {iterations:10d} {'yes' if agree else 'NO':>8} {np.abs(one - two).max():10.2g} "
                      f"{np.abs(two).max():8.3g} {f'{moved}/{len(shifts)}':>11} {max(shifts):9g}", flush=True)


if __name__ == "__main__":
    main()
