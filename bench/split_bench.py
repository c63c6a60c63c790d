"""Utterance splitting of one long recording through the Python module.

SegmentedUtterances.split_features trains a two-phone model (silence and
utterance) on the whole recording and aligns it, with explicit durations and
a state radius of 0.2 times the number of utterances. A longer recording
holds more utterances, so every frame is scored against more states: the
time grows with the square of the recording's length.

The recordings are synthetic feature matrices at the default hop of 0.1 s:
an utterance every --period seconds (5 by default), its last 0.5 s silence,
the rest voiced. Silent frames are unit Gaussian noise around 0, voiced ones
around 3 in every column. The utterance count given to the splitting is the
true one; the other settings are the defaults (15 training iterations).
Prints the time of each length, best of --repeats runs, and its ratio to the
time of the length before it.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/split_bench.py [--minutes M[,M...]]
        [--period SECONDS] [--columns N] [--repeats K]

Example: a quarter of an hour, an hour:

    python3 bench/split_bench.py --minutes 15,60
"""

import argparse
import time

import numpy as np

import _talvo_rs as talvo

SILENCE_SECONDS = 0.5
VOICED_MEAN = 3.0
SEED = 7


def recording(minutes, period, columns, hop):
    """The feature matrix and its utterance count."""
    rng = np.random.default_rng(SEED)
    utterances = int(minutes * 60 / period)
    period_frames = round(period / hop)
    silence_frames = round(SILENCE_SECONDS / hop)
    voiced = np.zeros(period_frames, dtype=bool)
    voiced[:period_frames - silence_frames] = True
    # A leading silence, then voicing and silence for every utterance.
    pattern = np.concatenate([np.zeros(silence_frames, dtype=bool), np.tile(voiced, utterances)])
    values = rng.normal(0.0, 1.0, size=(len(pattern), columns)).astype(np.float32)
    values[pattern] += VOICED_MEAN
    return talvo.Features(len(pattern), columns, values.ravel().tolist()), utterances


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=lambda text: [float(m) for m in text.split(",")], default=[7.5, 30.0],
                        metavar="M[,M...]", help="recording lengths in minutes, separated by commas (default 7.5,30)")
    parser.add_argument("--period", type=float, default=5.0, metavar="SECONDS",
                        help="seconds from one utterance's start to the next (default 5)")
    parser.add_argument("--columns", type=int, default=12, metavar="N", help="feature columns (default 12)")
    parser.add_argument("--repeats", type=int, default=1, metavar="K", help="runs per length, the best is shown "
                        "(default 1)")
    arguments = parser.parse_args()
    if arguments.period <= SILENCE_SECONDS or arguments.columns < 2 or arguments.repeats <= 0:
        parser.error(f"--period must exceed {SILENCE_SECONDS} s, --columns be at least 2, --repeats positive")

    options = talvo.UtteranceOptions()
    source = talvo.UtteranceModelSource.fresh()
    print(f"split_features, {options.iterations} iterations, hop {options.hop_seconds:g} s, "
          f"{arguments.columns} columns, an utterance every {arguments.period:g} s")
    print(f"{'minutes':>8} {'frames':>7} {'utterances':>10} {'radius':>6} {'seconds':>8} {'ratio':>6}")
    previous = None
    for minutes in arguments.minutes:
        features, utterances = recording(minutes, arguments.period, arguments.columns, options.hop_seconds)
        options.utterances = utterances
        best = None
        for _ in range(arguments.repeats):
            start = time.perf_counter()
            talvo.SegmentedUtterances.split_features(features, "recording", options, source)
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        ratio = "" if previous is None else f"{best / previous:5.1f}x"
        print(f"{minutes:8g} {features.frames:7d} {utterances:10d} {int(0.2 * utterances):6d} {best:8.2f} {ratio:>6}",
              flush=True)
        previous = best


if __name__ == "__main__":
    main()
