"""Peak memory of one training iteration, or of one alignment, over long
recordings.

The model has the tutorial's shape (examples/train_and_align.py): 40 phones
of three states, one Gaussian per emission state, 36 feature columns at a
5 ms hop, in three streams of 12 unless --streams says otherwise. It is built
from a phone list and initialised by flat start, as in the tutorial.

The recordings are synthetic: 9 random phones per second (27 segments),
every segment 7.4 frames long on average (its boundaries are the even spread
shifted by up to 2 frames), and every frame its emission state's mean plus
unit Gaussian noise, the means drawn once per state (with --noise every mean
is 0, so the features tell no state from another). Training and alignment
start from the even spread of the phones' states over the frames, as a flat
start does. Training runs one iteration, by default with geometric durations
on one worker, over --files recordings (one by default) of each --seconds
length; with --align the flat-start model aligns them instead.

Each case runs in a child process of its own, so that each peak resident
memory (the child's ru_maxrss) is that case's alone. The peak with the data
built, before the measured call, is shown beside it. GiB are 2^30 bytes.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/training_memory.py [--seconds S[,S...]]
        [--streams N[,N...]] [--files N] [--workers N[,N...]] [--align]
        [--duration-mode 0|1] [--noise]

Every list option runs one case per value, for every combination. Examples:
one stream against three at 90 s and 3 minutes; alignment of 3 and 10
minutes; 4000 recordings of 2 s with one worker and with two:

    python3 bench/training_memory.py --streams 1,3 --seconds 90,180
    python3 bench/training_memory.py --align --seconds 180,600
    python3 bench/training_memory.py --files 4000 --seconds 2 --workers 1,2
"""

import argparse
import json
import resource
import subprocess
import sys

import numpy as np

HOP_SECONDS = 0.005
COLUMNS = 36
PHONES = 40
STATES_PER_PHONE = 3
PHONES_PER_SECOND = 9
JITTER_FRAMES = 2
MAXIMUM_FRAMES = 2**31 - 1
GIB = 2**30


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux gives KiB


def recording(rng, seconds, phone_list, means):
    """The features (frame-major float32 bytes), the frame count and the phones."""
    frames = round(seconds / HOP_SECONDS)
    phones = [phone_list[i] for i in rng.integers(0, PHONES, size=round(PHONES_PER_SECOND * seconds))]
    segments = STATES_PER_PHONE * len(phones)
    even = (np.arange(1, segments + 1) * frames) // segments
    boundaries = even + rng.integers(-JITTER_FRAMES, JITTER_FRAMES + 1, size=segments)
    boundaries[-1] = frames
    lengths = np.diff(np.concatenate(([0], boundaries)))
    emission_states = [phone_list.index(p) * STATES_PER_PHONE + s for p in phones for s in range(STATES_PER_PHONE)]
    rows = np.repeat(means[emission_states], lengths, axis=0)
    rows += rng.normal(0.0, 1.0, size=rows.shape).astype(np.float32)
    return rows.astype("<f4").tobytes(), frames, phones


def run_case(seconds, streams, workers, arguments):
    """Builds the case, runs it and prints one JSON line of figures."""
    import _talvo_rs as talvo

    rng = np.random.default_rng(7)
    phone_list = [f"p{i:02d}" for i in range(PHONES)]
    options = talvo.PhoneMapOptions()
    options.streams = streams
    phone_map = talvo.PhoneMap.create("\n".join(phone_list) + "\n", options)
    model = phone_map.to_definition(COLUMNS // streams, HOP_SECONDS).build()

    means = rng.normal(0.0, 2.0, size=(PHONES * STATES_PER_PHONE, COLUMNS)).astype(np.float32)
    if arguments.noise:
        means[:] = 0.0
    files = talvo.FeatureFiles()
    entries = []
    for number in range(arguments.files):
        values, frames, phones = recording(rng, seconds, phone_list, means)
        name = f"recording{number}.raw"
        files.set(name, values)
        entries.append({"filename": name, "states": json.loads(phone_map.initial(phones, frames).json())})
    document = talvo.SegmentationDocument(json.dumps({"file_list": entries}))
    initialization = talvo.InitializationOptions()
    initialization.flat_start = True
    model = model.initialize(talvo.Dataset.load(document, model, files, MAXIMUM_FRAMES), initialization)

    if arguments.align:
        alignment = talvo.AlignmentOptions()
        alignment.duration_mode = arguments.duration_mode
        before = peak_bytes()
        model.align_document(document, files, MAXIMUM_FRAMES, alignment)
    else:
        datasets = talvo.Datasets.load_training_files(document, model, files, MAXIMUM_FRAMES, False)
        training = talvo.TrainingOptions()
        training.iterations = 1
        training.duration_mode = arguments.duration_mode
        training.workers = workers
        before = peak_bytes()
        model.train(datasets, training)
    print(json.dumps({"frames": frames, "segments": STATES_PER_PHONE * len(phones),
                      "before": before, "peak": peak_bytes()}))


def numbers(kind):
    """An argument type: numbers of `kind` separated by commas."""
    def parse(text):
        try:
            return [kind(item) for item in text.split(",")]
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {kind.__name__} values separated by commas, not {text!r}")
    return parse


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=numbers(float), default=[90.0, 180.0], metavar="S[,S...]",
                        help="recording lengths in seconds, separated by commas (default 90,180)")
    parser.add_argument("--streams", type=numbers(int), default=[3], metavar="N[,N...]",
                        help="stream counts separated by commas, each dividing 36 (default 3)")
    parser.add_argument("--files", type=int, default=1, metavar="N",
                        help="recordings of each length (default 1)")
    parser.add_argument("--workers", type=numbers(int), default=[1], metavar="N[,N...]",
                        help="training worker counts separated by commas (default 1)")
    parser.add_argument("--align", action="store_true", help="measure alignment instead of training")
    parser.add_argument("--duration-mode", type=int, choices=(0, 1), default=1,
                        help="0 explicit, 1 geometric durations (default 1)")
    parser.add_argument("--noise", action="store_true", help="features of noise alone, the same for every state")
    parser.add_argument("--case", nargs=3, type=float, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    for streams in arguments.streams:
        if streams <= 0 or COLUMNS % streams != 0:
            parser.error(f"--streams {streams} does not divide {COLUMNS}")
    if arguments.files <= 0 or min(arguments.workers) <= 0 or min(arguments.seconds) <= 0:
        parser.error("--files, --workers and --seconds must be positive")
    # Alignment has no workers: one case per length and stream count.
    workers_list = [1] if arguments.align else arguments.workers

    if arguments.case:
        seconds, streams, workers = arguments.case
        run_case(seconds, int(streams), int(workers), arguments)
        return

    task = "alignment" if arguments.align else "one training iteration"
    durations = "geometric" if arguments.duration_mode == 1 else "explicit"
    features = "noise" if arguments.noise else "state means plus noise"
    print(f"{task}, {durations} durations, {features}, {arguments.files} recording(s) per case; "
          "peak resident memory of each case's own process")
    print(f"{'seconds':>8} {'frames':>7} {'segments':>8} {'streams':>7} {'workers':>7} "
          f"{'before GiB':>10} {'peak GiB':>8}")
    for streams in arguments.streams:
        for workers in workers_list:
            for seconds in arguments.seconds:
                command = [sys.executable, __file__, "--case", str(seconds), str(streams), str(workers),
                           "--files", str(arguments.files), "--duration-mode", str(arguments.duration_mode)]
                command += [flag for flag, given in (("--align", arguments.align), ("--noise", arguments.noise))
                            if given]
                shown = "" if arguments.align else workers
                child = subprocess.run(command, capture_output=True, text=True)
                if child.returncode != 0:
                    reason = (child.stderr.strip().splitlines() or [f"exit status {child.returncode}"])[-1]
                    print(f"{seconds:8g} {'':>7} {'':>8} {streams:7d} {shown:>7}  failed: {reason}", flush=True)
                    continue
                figures = json.loads(child.stdout.strip().splitlines()[-1])
                print(f"{seconds:8g} {figures['frames']:7d} {figures['segments']:8d} {streams:7d} {shown:>7} "
                      f"{figures['before'] / GIB:10.2f} {figures['peak'] / GIB:8.2f}", flush=True)


if __name__ == "__main__":
    main()
