"""How running time grows with the input, through the Python module.

Each row times one call at a size n and at 4n and prints both times and
their ratio beside the most the ratio should be: work in step with the input
grows about 4 times, so a ratio well above 6 shows a cost that grows with the
square of the input. The rows:

  initial          PhoneMap.initial of n phones over 18 n frames
  to_states        Labels.to_states of n labels
  set_outgoing     Segmentation.set_outgoing once for each of n states
  load             untied model over n files: Dataset.load and
                   Datasets.load_training_files
  align            untied model over n files: align_document
  initialize       untied model over n files: Model.initialize
  train            untied model over n files: one training iteration, and the
                   tied model over the same files (the untied one should take
                   at most twice as long)
  long             untied model over one recording of n phones, isolated
                   phone groups: one training iteration, alignment, loading
  model_grows      tied model over 250 fixed files while the model grows from
                   n to 4n phones (n = 40): one training iteration, whole and
                   in isolated phone groups (at most 1.5 times as long)

The model is that of a phone list of 40 phones (or, for model_grows, the
given number) of three states, three streams of 12 dimensions, one Gaussian
per state, at a 5 ms hop. A file holds 10 random phones; every state lasts 2
to 10 frames, drawn uniformly, so 40,000 phones are about one hour. Every
frame is its emission state's mean (drawn once per state) plus unit Gaussian
noise, and the segmentations given are the true ones. The tied model is
initialised from them (Model.initialize, not a flat start); Model.untie
makes the untied model and its document, with one duration and emission
state per state of the corpus. Training and alignment use the default
options (explicit durations) unless --duration-mode or --workers says
otherwise; with geometric durations the long row's band alone grows with
the square of the recording's length. Random draws come from fixed seeds,
so every run times the same inputs.

Only the named call is timed: inputs are built beforehand, and each timing
is the best of --repeats runs (a run of more than --once seconds is not
repeated). The machine's other work shows as noise; compare ratios of runs
made side by side.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/scaling.py [--quick]
        [--rows ROW[,ROW...]] [--size ROW=N ...] [--repeats K] [--once SECONDS]
        [--workers N] [--duration-mode 0|1]

Examples: every row at the default sizes; a few minutes' subset at the small
sizes; PhoneMap.initial at 10,000 and 40,000 phones only:

    python3 bench/scaling.py
    python3 bench/scaling.py --quick
    python3 bench/scaling.py --rows initial --size initial=10000
"""

import argparse
import json
import os
import time

import numpy as np

import _talvo_rs as talvo

HOP_SECONDS = 0.005
PHONES = 40
STATES_PER_PHONE = 3
STREAMS = 3
STREAM_DIMENSIONS = 12
COLUMNS = STREAMS * STREAM_DIMENSIONS
SHORTEST_STATE_FRAMES = 2
LONGEST_STATE_FRAMES = 10
MEAN_PHONE_FRAMES = STATES_PER_PHONE * (SHORTEST_STATE_FRAMES + LONGEST_STATE_FRAMES) // 2
PHONES_PER_FILE = 10
GROWING_MODEL_FILES = 250
HOUR_PHONES = 40_000
MAXIMUM_FRAMES = 2**31 - 1
SEED = 7

LINEAR_LIMIT = 6.0
FIXED_DATA_LIMIT = 1.5
UNTIED_OVER_TIED_LIMIT = 2.0
HOUR_LIMIT_SECONDS = 1.0

# The rows in the order they run, with their unit and their n: by default,
# and with --quick. The default sizes make the square terms of a slow step
# stand out; the quick ones keep a whole run on such a step to a few minutes.
ROWS = {
    "initial": ("phones", 10_000, 2_500),
    "to_states": ("labels", 10_000, 2_500),
    "set_outgoing": ("states", 4_000, 1_000),
    "load": ("files", 800, 200),
    "align": ("files", 800, 200),
    "initialize": ("files", 200, 50),
    "train": ("files", 200, 50),
    "long": ("phones", 1_000, 250),
    "model_grows": ("model phones", 40, 40),
}


def phone_names(count):
    return [f"p{i:04d}" for i in range(count)]


def phone_map_of(count):
    return talvo.PhoneMap.create("\n".join(phone_names(count)) + "\n", talvo.PhoneMapOptions())


def tied_model(phone_map):
    return phone_map.to_definition(STREAM_DIMENSIONS, HOP_SECONDS).build()


class Corpus:
    """Synthetic recordings of phones drawn from the first PHONES phones:
    their features, by file name, and their phones and state lengths."""

    def __init__(self, files, phones_per_file, seed=SEED):
        rng = np.random.default_rng(seed)
        means = rng.normal(0.0, 2.0, size=(PHONES * STATES_PER_PHONE, COLUMNS)).astype(np.float32)
        self.features = talvo.FeatureFiles()
        self.recordings = []
        for number in range(files):
            phones = rng.integers(0, PHONES, size=phones_per_file)
            lengths = rng.integers(SHORTEST_STATE_FRAMES, LONGEST_STATE_FRAMES + 1,
                                   size=phones_per_file * STATES_PER_PHONE)
            states = (phones[:, None] * STATES_PER_PHONE + np.arange(STATES_PER_PHONE)).ravel()
            rows = np.repeat(means[states], lengths, axis=0)
            rows += rng.normal(0.0, 1.0, size=rows.shape).astype(np.float32)
            name = f"recording{number}.raw"
            self.features.set(name, rows.astype("<f4").tobytes())
            self.recordings.append((name, phones.tolist(), np.cumsum(lengths).tolist()))

    def document(self, phone_map):
        """The segmentation document of the true states, indexed by `phone_map`."""
        entries = json.loads(phone_map.json())["phone_map"]
        names = phone_names(PHONES)
        files = []
        for name, phones, ends in self.recordings:
            records = []
            for position, phone in enumerate(phones):
                for index, entry in enumerate(entries[names[phone]]["states"]):
                    end = ends[position * STATES_PER_PHONE + index]
                    records.append({"time": float(end), "dur": entry["dur"], "out": entry["out"],
                                    "ext": [names[phone], index]})
            files.append({"filename": name, "states": records})
        return talvo.SegmentationDocument(json.dumps({"file_list": files}))


class Setting:
    """A corpus with its tied model (initialised on it) and the untied model
    and document made from them."""

    def __init__(self, files, phones_per_file, model_phones=PHONES):
        self.corpus = Corpus(files, phones_per_file)
        self.phone_map = phone_map_of(model_phones)
        self.document = self.corpus.document(self.phone_map)
        data = talvo.Dataset.load(self.document, tied_model(self.phone_map), self.corpus.features, MAXIMUM_FRAMES)
        self.model = tied_model(self.phone_map).initialize(data, talvo.InitializationOptions())
        self._untied = None

    def untied(self):
        if self._untied is None:
            untied = self.model.untie(self.document)
            self._untied = (untied.model(), untied.segmentation())
        return self._untied

    def dataset(self, model, document):
        return talvo.Dataset.load(document, model, self.corpus.features, MAXIMUM_FRAMES)

    def training_files(self, model, document, isolated=False):
        return talvo.Datasets.load_training_files(document, model, self.corpus.features, MAXIMUM_FRAMES, isolated)


def training_options(arguments):
    options = talvo.TrainingOptions()
    options.iterations = 1
    options.duration_mode = arguments.duration_mode
    options.workers = arguments.workers
    return options


def alignment_options(arguments, isolated=False):
    options = talvo.AlignmentOptions()
    options.duration_mode = arguments.duration_mode
    options.isolated = isolated
    return options


# Each row, given its size, builds its inputs (not timed) and returns the
# calls to time, as (label, call) pairs.


def initial_calls(phones, arguments):
    phone_map = phone_map_of(PHONES)
    rng = np.random.default_rng(SEED)
    names = phone_names(PHONES)
    sequence = [names[i] for i in rng.integers(0, PHONES, size=phones)]
    return [("PhoneMap.initial", lambda: phone_map.initial(sequence, MEAN_PHONE_FRAMES * phones))]


def to_states_calls(count, arguments):
    phone_map = phone_map_of(PHONES)
    rng = np.random.default_rng(SEED)
    names = phone_names(PHONES)
    lines, start = [], 0.0
    for phone in rng.integers(0, PHONES, size=count):
        end = start + HOP_SECONDS * MEAN_PHONE_FRAMES
        lines.append(f"{start!r}\t{end!r}\t{names[phone]}\n")
        start = end
    labels = talvo.Labels.parse("".join(lines))
    return [("Labels.to_states", lambda: labels.to_states(phone_map, HOP_SECONDS))]


def set_outgoing_calls(states, arguments):
    jumps = talvo.JumpGroup([2, 1], [0.25, 0.75])
    segmentation = talvo.Segmentation(STREAMS, states)

    def edit():
        for state in range(states):
            segmentation.set_outgoing(state, jumps)

    return [("Segmentation.set_outgoing per state", edit)]


def load_calls(files, arguments):
    setting = Setting(files, PHONES_PER_FILE)
    model, document = setting.untied()
    return [("untied Dataset.load", lambda: setting.dataset(model, document)),
            ("untied Datasets.load_training_files", lambda: setting.training_files(model, document))]


def align_calls(files, arguments):
    setting = Setting(files, PHONES_PER_FILE)
    model, document = setting.untied()
    options = alignment_options(arguments)
    return [("untied align_document",
             lambda: model.align_document(document, setting.corpus.features, MAXIMUM_FRAMES, options))]


def initialize_calls(files, arguments):
    setting = Setting(files, PHONES_PER_FILE)
    model, document = setting.untied()
    data = setting.dataset(model, document)
    options = talvo.InitializationOptions()
    return [("untied Model.initialize", lambda: model.initialize(data, options))]


def train_calls(files, arguments):
    setting = Setting(files, PHONES_PER_FILE)
    model, document = setting.untied()
    untied = setting.training_files(model, document)
    tied = setting.training_files(setting.model, setting.document)
    options = training_options(arguments)
    return [("untied train, 1 iteration", lambda: model.train(untied, options)),
            ("tied train, same files", lambda: setting.model.train(tied, options))]


def long_calls(phones, arguments):
    setting = Setting(1, phones)
    model, document = setting.untied()
    groups = setting.training_files(model, document, isolated=True)
    training = training_options(arguments)
    alignment = alignment_options(arguments, isolated=True)
    features = setting.corpus.features
    return [("one recording, untied, isolated: train", lambda: model.train(groups, training)),
            ("one recording, untied, isolated: align",
             lambda: model.align_document(document, features, MAXIMUM_FRAMES, alignment)),
            ("one recording, untied, isolated: load",
             lambda: setting.training_files(model, document, isolated=True))]


def model_grows_calls(model_phones, arguments):
    setting = Setting(GROWING_MODEL_FILES, PHONES_PER_FILE, model_phones)
    whole = setting.training_files(setting.model, setting.document)
    groups = setting.training_files(setting.model, setting.document, isolated=True)
    options = training_options(arguments)
    return [("tied train, model grows", lambda: setting.model.train(whole, options)),
            ("tied isolated train, model grows", lambda: setting.model.train(groups, options))]


CALLS = {name: globals()[f"{name}_calls"] for name in ROWS}


def timed(call, repeats, once_seconds):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        if elapsed > once_seconds:
            break
    return best


def measure(row, size, arguments):
    return [(label, timed(call, arguments.repeats, arguments.once))
            for label, call in CALLS[row](size, arguments)]


def sizes_argument(text):
    row, _, number = text.partition("=")
    if row not in ROWS or not number.isdigit() or int(number) <= 0:
        raise argparse.ArgumentTypeError(f"expected ROW=N with ROW one of {', '.join(ROWS)} and N positive")
    return row, int(number)


def rows_argument(text):
    names = [name for name in text.split(",") if name]
    unknown = [name for name in names if name not in ROWS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"unknown row {', '.join(unknown)}; rows: {', '.join(ROWS)}")
    return names


def main():
    rows = ", ".join(f"{row} ({unit}, {default} / {quick})" for row, (unit, default, quick) in ROWS.items())
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=f"rows (unit, n by default / with --quick): {rows}")
    parser.add_argument("--rows", type=rows_argument, default=list(ROWS), metavar="ROW[,ROW...]",
                        help="rows to run, separated by commas (default all)")
    parser.add_argument("--quick", action="store_true", help="the small default sizes")
    parser.add_argument("--size", type=sizes_argument, action="append", default=[], metavar="ROW=N",
                        help="n of one row (4n is timed too); may be given once per row")
    parser.add_argument("--repeats", type=int, default=3, metavar="K", help="runs per timing, the best is shown (default 3)")
    parser.add_argument("--once", type=float, default=10.0, metavar="SECONDS",
                        help="a run longer than this is not repeated (default 10)")
    parser.add_argument("--workers", type=int, default=1, metavar="N", help="training workers (default 1)")
    parser.add_argument("--duration-mode", type=int, choices=(0, 1), default=0,
                        help="0 explicit, 1 geometric durations, in training and alignment (default 0)")
    arguments = parser.parse_args()
    if arguments.repeats <= 0 or arguments.workers <= 0:
        parser.error("--repeats and --workers must be positive")

    sizes = {row: quick if arguments.quick else default for row, (_, default, quick) in ROWS.items()}
    sizes.update(arguments.size)
    if sizes["model_grows"] < PHONES:
        parser.error(f"model_grows needs at least the {PHONES} phones its files use")
    durations = "geometric" if arguments.duration_mode == 1 else "explicit"
    print(f"best of {arguments.repeats} (once above {arguments.once:g} s); {durations} durations; "
          f"{arguments.workers} training worker(s); load average {os.getloadavg()[0]:.1f} at the start")
    print(f"{'call':40} {'unit':>12} {'n':>6} {'time n':>10} {'4n':>6} {'time 4n':>10} {'4n/n':>6} {'at most':>7}")

    hour = None
    train_times = {}
    for row in arguments.rows:
        unit = ROWS[row][0]
        n = sizes[row]
        small = measure(row, n, arguments)
        large = measure(row, 4 * n, arguments)
        limit = FIXED_DATA_LIMIT if row == "model_grows" else LINEAR_LIMIT
        for (label, first), (_, second) in zip(small, large):
            print(f"{label:40} {unit:>12} {n:6d} {first:9.4f}s {4 * n:6d} {second:9.4f}s "
                  f"{second / first:5.1f}x {limit:6.1f}x", flush=True)
        if row == "initial":
            hour = {n: small[0][1], 4 * n: large[0][1]}.get(HOUR_PHONES)
        if row == "train":
            train_times = {n: (small[0][1], small[1][1]), 4 * n: (large[0][1], large[1][1])}

    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")
    if "initial" in arguments.rows:
        if hour is None:
            print(f"PhoneMap.initial of {HOUR_PHONES} phones (one hour): not measured; "
                  f"--size initial={HOUR_PHONES // 4} measures it")
        else:
            print(f"PhoneMap.initial of {HOUR_PHONES} phones (one hour): {hour:.3f} s "
                  f"(at most {HOUR_LIMIT_SECONDS:g} s)")
    if train_times:
        ratios = ", ".join(f"{files} files {untied / tied:.1f}x" for files, (untied, tied) in train_times.items())
        print(f"untied training over tied, same files: {ratios} (at most {UNTIED_OVER_TIED_LIMIT:g}x)")


if __name__ == "__main__":
    main()
