"""Describing out-of-range integers through the Python module.

Times the OverflowError of rawfloat_read's maximum_samples given huge ints:
powers of ten, their neighbours, a multiple of one, a power of two and
random numbers, of 3 and 10 million digits, with the interpreter's digit
limit at its default and switched off. Each case runs in a child process of
its own, which reads the number from a pickle (linear in its length) and is
stopped after a timeout, so that a slow build's slow case does not hold up
the rest. Prints the best of up to three calls and the message's length.

    PYTHONPATH=<dir of _talvo_rs> python3 bench/integer_message_bench.py [timeout seconds]
"""

import math
import os
import pickle
import random
import subprocess
import sys
import tempfile

DEFAULT_TIMEOUT = 60.0
# Repeats are made only while one call is cheap.
REPEATS = 3
REPEAT_BELOW = 1.0
# Characters of the message's number shown in the table.
SHOWN = 32

CHILD = """
import pickle
import sys
import time

import _talvo_rs as talvo

with open(sys.argv[1], "rb") as file:
    number = pickle.load(file)
sys.set_int_max_str_digits(int(sys.argv[2]))
times = []
while len(times) < {repeats} and sum(times) < {repeat_below}:
    start = time.perf_counter()
    try:
        talvo.rawfloat_read(b"", number)
    except OverflowError as error:
        message = str(error)
    times.append(time.perf_counter() - start)
shown = message.removeprefix("argument 'maximum_samples': ").removesuffix(" is out of range for an unsigned size")
print(min(times), len(message), shown[:{shown}])
""".format(repeats=REPEATS, repeat_below=REPEAT_BELOW, shown=SHOWN)


def random_digits(digits, generator):
    """A random number of exactly `digits` digits: every number of this bit
    length has that many, as 10^(digits - 1) < 2^(bits - 1) < 2^bits < 10^digits."""
    bits = math.floor((digits - 1) * math.log2(10)) + 2
    return (1 << (bits - 1)) | generator.getrandbits(bits - 1)


def cases():
    """(name, number) for every case, the numbers made once here."""
    generator = random.Random(3)
    small = 10 ** (3 * 10**6)
    yield "10**(3*10**6)", small
    yield "10**(3*10**6) - 1", small - 1
    yield "2**(10**7)", 2 ** (10**7)
    yield "random, 3 million digits", random_digits(3 * 10**6, generator)
    del small
    # 10 million digits each (10**k - 1 one fewer).
    k = 10**7 - 1
    power = 10**k
    yield "10**k", power
    yield "-10**k", -power
    yield "10**k - 1", power - 1
    yield "10**k + 1", power + 1
    yield "1234 * 10**(k-3)", 1234 * (power // 1000)
    yield "random, 10 million digits", random_digits(10**7, generator)


def main():
    timeout = float(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_TIMEOUT
    print(f"{'number':28} {'limit':>6} {'seconds':>10} {'length':>8}  shown")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "number.pickle")
        for name, number in cases():
            with open(path, "wb") as file:
                pickle.dump(number, file, protocol=pickle.HIGHEST_PROTOCOL)
            del number
            for limit in (4300, 0):
                try:
                    child = subprocess.run(
                        [sys.executable, "-c", CHILD, path, str(limit)],
                        capture_output=True,
                        text=True,
                        timeout=timeout,
                    )
                except subprocess.TimeoutExpired:
                    print(f"{name:28} {limit:>6} {'> ' + format(timeout, 'g'):>10}", flush=True)
                    continue
                if child.returncode != 0:
                    sys.exit(f"{name}, limit {limit}: {child.stderr.strip()}")
                seconds, length, shown = child.stdout.rstrip("\n").split(" ", 2)
                print(f"{name:28} {limit:>6} {float(seconds):10.4f} {int(length):8d}  {shown}", flush=True)


if __name__ == "__main__":
    main()
