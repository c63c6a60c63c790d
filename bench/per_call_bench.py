"""What the one-utterance calls cost per call, against a whole document.

Model.align_states, IsolatedGroups.split, Segmentation.from_states and
Observation.from_model_rawfloat each take one utterance and check the whole
model on every call; align_states also prepares every mixture's normalisers.
A loop of them over a corpus pays for the whole model once per file, which
with an untied model (one state per state of the corpus) grows with the
corpus. align_document, like Dataset.load, Datasets.load_training_files and
training, checks and prepares the model once for all the files of a
document.

The corpus and models are those of scaling.py: files of 10 random phones of
3 states, three streams of 12 dimensions, one Gaussian per state, the tied
model initialised on the true segmentations and untied, so the untied model
has 30 states per file: 200 files give 6,000 states, 800 files 24,000.

For each number of files, each one-utterance call is timed over the first
--sample files (one call per file, the mean shown), align_document over all
of them (best of --repeats runs, shown per file and whole), and the time of
a loop of align_states over every file is worked out from its mean. Default
options (explicit durations) throughout; random draws come from fixed seeds.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/per_call_bench.py
        [--files N[,N...]] [--sample K] [--repeats K]

Examples: the default 200 and 800 files; a whole loop of align_states over
3,200 files, timed rather than worked out (about eight minutes):

    python3 bench/per_call_bench.py
    python3 bench/per_call_bench.py --files 3200 --sample 3200
"""

import argparse
import json
import math
import os
import time

import _talvo_rs as talvo
from scaling import MAXIMUM_FRAMES, PHONES_PER_FILE, STATES_PER_PHONE, Setting, timed


def mean_seconds(call, inputs):
    start = time.perf_counter()
    for arguments in inputs:
        call(*arguments)
    return (time.perf_counter() - start) / len(inputs)


def measure(files, sample, repeats):
    setting = Setting(files, PHONES_PER_FILE)
    model, document = setting.untied()
    features = setting.corpus.features
    options = talvo.AlignmentOptions()
    utterances = []
    for entry in json.loads(document.json())["file_list"][:sample]:
        data = features.get(entry["filename"])
        states = talvo.States(json.dumps(entry["states"]))
        utterances.append((data, states, talvo.Observation.from_model_rawfloat(data, model, MAXIMUM_FRAMES)))

    rows = [
        ("Observation.from_model_rawfloat",
         mean_seconds(lambda data: talvo.Observation.from_model_rawfloat(data, model, MAXIMUM_FRAMES),
                      [(data,) for data, _, _ in utterances])),
        ("Segmentation.from_states",
         mean_seconds(lambda states: talvo.Segmentation.from_states(states, model),
                      [(states,) for _, states, _ in utterances])),
        ("IsolatedGroups.split",
         mean_seconds(lambda observation, states: talvo.IsolatedGroups.split(model, observation, states),
                      [(observation, states) for _, states, observation in utterances])),
        ("Model.align_states",
         mean_seconds(lambda observation, states: model.align_states(observation, states, options),
                      [(observation, states) for _, states, observation in utterances])),
    ]
    whole = timed(lambda: model.align_document(document, features, MAXIMUM_FRAMES, options), repeats, math.inf)

    states = files * PHONES_PER_FILE * STATES_PER_PHONE
    print(f"\nuntied model of {states} states ({files} files); one call per file over {len(utterances)} files:")
    for label, seconds in rows:
        print(f"  {label:34} {seconds * 1e3:9.2f} ms a call")
    print(f"  {'align_document':34} {whole / files * 1e3:9.2f} ms a file ({whole:.2f} s for all {files})")
    loop = rows[-1][1] * files
    print(f"  a loop of Model.align_states over all {files} files: {loop:.1f} s "
          f"({loop / whole:.0f} times align_document)", flush=True)


def counts_argument(text):
    try:
        counts = [int(number) for number in text.split(",")]
    except ValueError:
        counts = []
    if not counts or min(counts) <= 0:
        raise argparse.ArgumentTypeError("expected positive numbers separated by commas")
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=counts_argument, default=[200, 800], metavar="N[,N...]",
                        help="corpus sizes in files, 30 untied states each (default 200,800)")
    parser.add_argument("--sample", type=int, default=20, metavar="K",
                        help="files on which each one-utterance call is timed (default 20)")
    parser.add_argument("--repeats", type=int, default=3, metavar="K",
                        help="align_document runs, the best is shown (default 3)")
    arguments = parser.parse_args()
    if arguments.sample <= 0 or arguments.repeats <= 0:
        parser.error("--sample and --repeats must be positive")
    print(f"load average {os.getloadavg()[0]:.1f} at the start")
    for files in arguments.files:
        measure(files, min(arguments.sample, files), arguments.repeats)
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
