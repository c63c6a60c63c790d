"""How long calls take near a memory limit.

A process with an address-space limit (`ulimit -v`, RLIMIT_AS, as servers
and batch schedulers set) should get its answer, the result or the call's
own error, about as quickly as without one. Each row runs one call in a
child process of its own: first without a limit, which gives the call's
time and its need, the child's peak address space (VmPeak); then once under
each limit, a share of that need, set by the child after its inputs are
built and lifted again before the result is compared. The calls:

  load_files   Dataset.load_files of one feature file of --megabytes MB
               (36 columns, a tied model of 40 phones of three states)
  initial      PhoneMap.initial of --phones phones
  to_states    Labels.to_states of --labels labels

For each limit the row prints the time, the outcome (the same result as
without a limit, or the error raised) and whether the call ended within
the bound: twice its unlimited time or 2 s, whichever is more. A child
still running at --timeout seconds is ended and shown as such. The share of
the need that the child already held when the limit was set (the
interpreter, the module and the inputs) is printed with each row: below it
the call fails at once.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/memory_limit.py [--rows ROW[,ROW...]]
        [--shares S[,S...]] [--megabytes MB] [--phones N] [--labels N] [--timeout SECONDS]

Examples: every row at the limits 0.5, 0.55, ... 1.1 of its need; one row
at a few limits:

    python3 bench/memory_limit.py
    python3 bench/memory_limit.py --rows initial --shares 0.7,0.85
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

DEFAULT_SHARES = [round(0.5 + 0.05 * k, 2) for k in range(13)]
ROWS = ["load_files", "initial", "to_states"]
BOUND_FACTOR = 2.0
BOUND_FLOOR_SECONDS = 2.0


def status_bytes(field):
    """A size from /proc/self/status (VmPeak, VmSize), in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


# --- the child: builds the inputs, then runs one call ------------------------


def load_files_call(arguments):
    import numpy as np

    import _talvo_rs as talvo
    from scaling import COLUMNS, phone_map_of, tied_model

    frames = arguments.megabytes * 10**6 // (4 * COLUMNS)
    path = os.path.join(arguments.directory, "features.raw")
    if not os.path.exists(path):
        rng = np.random.default_rng(7)
        rng.normal(0.0, 1.0, size=(frames, COLUMNS)).astype("<f4").tofile(path)
    phone_map = phone_map_of(40)
    model = tied_model(phone_map)
    phones = [f"p{i % 40:04d}" for i in range(frames // 24)]
    states = json.loads(phone_map.initial(phones, frames).json())
    document = talvo.SegmentationDocument(json.dumps({"file_list": [{"filename": path, "states": states}]}))

    def call():
        return talvo.Dataset.load_files(document, model, frames)

    def digest(dataset):
        observations, segmentations = dataset.observations(), dataset.segmentations()
        parts = [observations.get(i).write() for i in range(observations.length)]
        parts += [segmentations.get(i).write() for i in range(segmentations.length)]
        return hashlib.sha256(b"".join(parts)).hexdigest()

    return call, digest


def initial_call(arguments):
    from scaling import MEAN_PHONE_FRAMES, phone_map_of

    phone_map = phone_map_of(40)
    phones = [f"p{(7 * i) % 40:04d}" for i in range(arguments.phones)]

    def call():
        return phone_map.initial(phones, MEAN_PHONE_FRAMES * arguments.phones)

    return call, lambda states: hashlib.sha256(states.json().encode()).hexdigest()


def to_states_call(arguments):
    import _talvo_rs as talvo
    from scaling import HOP_SECONDS, MEAN_PHONE_FRAMES, phone_map_of

    phone_map = phone_map_of(40)
    step = HOP_SECONDS * MEAN_PHONE_FRAMES
    labels = talvo.Labels.parse(
        "".join(f"{i * step!r}\t{(i + 1) * step!r}\tp{(7 * i) % 40:04d}\n" for i in range(arguments.labels))
    )

    def call():
        return labels.to_states(phone_map, HOP_SECONDS)

    return call, lambda states: hashlib.sha256(states.json().encode()).hexdigest()


CALLS = {"load_files": load_files_call, "initial": initial_call, "to_states": to_states_call}


def child(arguments):
    call, digest = CALLS[arguments.child](arguments)
    held = status_bytes("VmSize")
    unlimited = resource.getrlimit(resource.RLIMIT_AS)
    if arguments.limit:
        resource.setrlimit(resource.RLIMIT_AS, (arguments.limit, unlimited[1]))
    start = time.perf_counter()
    try:
        result = call()
        error = None
    except Exception as raised:  # the call's own error is an outcome like any other
        result, error = None, f"{type(raised).__name__}: {raised}"
    seconds = time.perf_counter() - start
    resource.setrlimit(resource.RLIMIT_AS, unlimited)
    report = {"seconds": seconds, "held": held, "peak": status_bytes("VmPeak")}
    report["outcome"] = error if error is not None else digest(result)
    print(json.dumps(report), flush=True)


# --- the parent: one child per limit -------------------------------------------


def run_child(row, limit, arguments):
    command = [sys.executable, os.path.abspath(__file__), "--child", row, "--limit", str(limit),
               "--megabytes", str(arguments.megabytes), "--phones", str(arguments.phones),
               "--labels", str(arguments.labels), "--directory", arguments.directory]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=arguments.timeout)
    except subprocess.TimeoutExpired:
        return None
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        last = done.stderr.strip().splitlines()[-1:] or [f"exit status {done.returncode}"]
        return {"seconds": float("nan"), "held": 0, "peak": 0, "outcome": f"child failed: {last[0]}"}
    return json.loads(lines[-1])


def shares_argument(text):
    return [float(share) for share in text.split(",")]


def rows_argument(text):
    rows = text.split(",")
    unknown = [row for row in rows if row not in ROWS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown rows: {', '.join(unknown)} (rows: {', '.join(ROWS)})")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=rows_argument, default=ROWS)
    parser.add_argument("--shares", type=shares_argument, default=DEFAULT_SHARES)
    parser.add_argument("--megabytes", type=int, default=42)
    parser.add_argument("--phones", type=int, default=300_000)
    parser.add_argument("--labels", type=int, default=300_000)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--child", choices=ROWS, help=argparse.SUPPRESS)
    parser.add_argument("--limit", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--directory", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments)
        return

    all_held = True
    with tempfile.TemporaryDirectory() as directory:
        arguments.directory = directory
        for row in arguments.rows:
            free = run_child(row, 0, arguments)
            if free is None or free["outcome"].startswith("child failed"):
                print(f"{row}: without a limit: {'timed out' if free is None else free['outcome']}")
                all_held = False
                continue
            need = free["peak"]
            bound = max(BOUND_FACTOR * free["seconds"], BOUND_FLOOR_SECONDS)
            print(f"{row}: without a limit {free['seconds']:.3f} s, need {need / 2**20:.0f} MiB, "
                  f"{free['held'] / need:.2f} of it held before the call; bound {bound:.2f} s")
            for share in arguments.shares:
                limited = run_child(row, int(share * need), arguments)
                if limited is None:
                    print(f"  {share:4.2f}  still running after {arguments.timeout:.0f} s  over the bound")
                    all_held = False
                    continue
                outcome = "same result" if limited["outcome"] == free["outcome"] else limited["outcome"]
                within = limited["seconds"] <= bound
                all_held = all_held and within and not outcome.startswith("child failed")
                print(f"  {share:4.2f}  {limited['seconds']:8.3f} s  {'within' if within else 'over'} the bound  "
                      f"{outcome}")
    print("every call ended within its bound" if all_held else "some call did not end within its bound")


if __name__ == "__main__":
    main()
