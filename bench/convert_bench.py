"""Argument conversion through the Python module.

Times calls whose cost is mostly converting a sequence argument: floats to
32-bit floats (rawfloat_write, ObservationStream), integers to 32-bit
integers (Segmentation.set_boundaries) and integers to bytes
(rawfloat_read), each given as a list, a tuple and a NumPy array, long and
short. Prints the best and the median of the repeats per call, in
milliseconds for long arguments and nanoseconds for short ones.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/convert_bench.py [repeats]
"""

import statistics
import sys
import time

import numpy as np

import _talvo_rs as talvo

LONG_FLOATS = 2_000_000
LONG_INTS = 500_000
LONG_BYTES = 2_000_000
SHORT = 16
# Short calls are timed in batches, as one call is near the clock's grain.
SHORT_BATCH = 20_000


# Making a segmentation of this many boundaries costs more than converting
# them: one made beforehand per length is reused.
SEGMENTATIONS = {}


def set_boundaries(values):
    length = len(values)
    if length not in SEGMENTATIONS:
        SEGMENTATIONS[length] = talvo.Segmentation(1, length)
    SEGMENTATIONS[length].set_boundaries(values)


def cases():
    """(name, call, argument, calls per timing) for every argument form."""
    rng = np.random.default_rng(7)
    floats = rng.normal(0.0, 1.0, LONG_FLOATS)
    ints = rng.integers(0, 1 << 20, LONG_INTS)
    # Whole numbers of a raw float file's bytes, so that reading succeeds.
    raw = rng.integers(0, 256, LONG_BYTES, dtype=np.uint8)
    calls = [
        ("rawfloat_write", talvo.rawfloat_write, floats),
        ("ObservationStream", lambda v: talvo.ObservationStream(1, v), floats),
        ("set_boundaries", set_boundaries, ints),
        ("rawfloat_read", lambda v: talvo.rawfloat_read(v, LONG_BYTES), raw),
    ]
    for name, call, array in calls:
        for length, batch in ((len(array), 1), (SHORT, SHORT_BATCH)):
            part = array[:length]
            yield f"{name} list[{length}]", call, part.tolist(), batch
            yield f"{name} tuple[{length}]", call, tuple(part.tolist()), batch
            yield f"{name} ndarray[{length}] {part.dtype}", call, part, batch
    yield "rawfloat_write ndarray float32", talvo.rawfloat_write, floats.astype(np.float32), 1


def timed(call, argument, batch, repeats):
    # One untimed call first, so that no figure holds the allocator's first
    # growth to this size.
    call(argument)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(batch):
            call(argument)
        times.append((time.perf_counter() - start) / batch)
    return min(times), statistics.median(times)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    print(f"{'call':48} {'best':>10} {'median':>10}")
    for name, call, argument, batch in cases():
        best, median = timed(call, argument, batch, repeats)
        scale, unit = (1e3, "ms") if batch == 1 else (1e9, "ns")
        print(f"{name:48} {best * scale:8.2f}{unit} {median * scale:8.2f}{unit}")


if __name__ == "__main__":
    main()
