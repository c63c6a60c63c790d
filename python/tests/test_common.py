import math
import os
import random
import subprocess
import sys

import pytest

import _talvo_rs as talvo

CONSUMED = "owner has been consumed"


def test_close_and_free_are_repeatable_and_leave_only_the_handle_members():
    model = talvo.Model()
    assert model.is_closed is False
    assert model.close() is None
    assert model.close() is None
    assert model.free() is None
    assert model.is_closed is True
    for use in (
        lambda: model.cloned(),
        lambda: model.streams,
        lambda: model.stream(0),
        lambda: model.validate(),
        lambda: model.write(),
        lambda: model.write_with_encoding(2),
    ):
        with pytest.raises(RuntimeError, match=CONSUMED):
            use()


def test_closed_argument_is_refused_and_nothing_changes():
    durations = talvo.Durations()
    duration = talvo.Duration()
    duration.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        durations.push(duration)
    assert durations.length == 0


def test_conversion_error_wins_over_closed_object():
    model = talvo.Model()
    model.close()
    with pytest.raises(OverflowError, match="index"):
        model.stream(-1)
    with pytest.raises(TypeError, match="value"):
        model.set_stream(0, talvo.Duration())


def test_closed_object_wins_over_closed_argument_and_member_checks():
    stream = talvo.Stream(1, 1, 1)
    stream.close()
    gaussian = talvo.Gaussian(1, 1)
    gaussian.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        stream.set_emission(5, gaussian)
    open_stream = talvo.Stream(1, 1, 1)
    with pytest.raises(RuntimeError, match=CONSUMED):
        open_stream.set_emission(5, gaussian)


def test_cloned_is_a_deep_copy():
    duration = talvo.Duration()
    copy = duration.cloned()
    copy.set_values([1.0, 2.0, 3.0])
    assert duration.values() == [0.0, 0.0, 0.0]
    assert type(copy) is talvo.Duration


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.stream(), TypeError, r"stream\(\) missing required argument 'index'"),
        (lambda m: m.stream(0, 1), TypeError, r"stream\(\) takes 1 positional arguments but 2 were given"),
        (lambda m: m.stream(0, index=1), TypeError, "multiple values for argument 'index'"),
        (lambda m: m.stream(position=0), TypeError, "unexpected keyword argument 'position'"),
        (lambda m: m.validate(1), TypeError, "takes 0 positional arguments"),
        (lambda m: m.close(1), TypeError, "takes 0 positional arguments"),
        (lambda m: m.stream(1.0), TypeError, "argument 'index'"),
        (lambda m: m.stream("0"), TypeError, "argument 'index'"),
        (lambda m: m.stream(-1), OverflowError, "argument 'index'"),
        (lambda m: m.stream(2**64), OverflowError, "argument 'index'"),
        (lambda m: m.write_with_encoding(2**32), OverflowError, "argument 'code'"),
        (lambda m: m.write_file(b"path", 0), TypeError, "argument 'path'"),
        (lambda m: m.write_file("\udc80", 0), UnicodeEncodeError, "surrogates"),
    ],
)
def test_argument_matching_and_conversion_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(talvo.Model())


def test_keyword_and_index_protocol_arguments_are_accepted():
    class Index:
        def __index__(self):
            return 0

    model = talvo.Model()
    assert model.stream(index=Index()) is None
    assert model.stream(2**64 - 1) is None
    assert talvo.Gaussian(dimensions=2, components=1).dimensions == 2


def test_constructor_argument_errors_name_the_class():
    with pytest.raises(TypeError, match=r"Gaussian\(\) missing required argument 'dimensions'"):
        talvo.Gaussian(1)
    with pytest.raises(TypeError, match=r"Duration\(\) takes 0 positional arguments"):
        talvo.Duration(1)


def test_float_arguments_round_to_32_bits_and_overflow_to_infinity():
    class Real:
        def __float__(self):
            return 0.3

    duration = talvo.Duration()
    duration.set_values([1e40, -1e40, Real()])
    assert duration.values() == [math.inf, -math.inf, 0.30000001192092896]
    duration.set_values([1, True, 2**70])
    assert duration.values()[:2] == [1.0, 1.0]
    with pytest.raises(TypeError, match="values"):
        duration.set_values([1.0, "2", 3.0])
    with pytest.raises(OverflowError, match="values"):
        duration.set_values([1.0, 2**1024, 3.0])


@pytest.mark.parametrize(
    "values, error",
    [
        ("abc", TypeError),
        (3, TypeError),
        ([0, 0, 2**31], OverflowError),
        ([0, 0, -(2**31) - 1], OverflowError),
        ([0, 0, 1.5], TypeError),
    ],
)
def test_integer_sequence_conversion_errors_change_nothing(values, error):
    duration = talvo.Duration()
    with pytest.raises(error, match="values"):
        duration.set_constraints(values)
    assert duration.constraints() == [-1, -1, -1]


class Subclass(int):
    pass


class OwnRepr(int):
    def __repr__(self):
        return "own"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "Index(...)"


def with_digit_limit(limit, call):
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        return call()
    finally:
        sys.set_int_max_str_digits(previous)


# Each argument kind: a call taking the value, its message's name and range.
INTEGER_ARGUMENTS = [
    (lambda v: talvo.rawfloat_read(b"", v), "maximum_samples", "an unsigned size"),
    (lambda v: talvo.Duration().set_constraints([0, v, 0]), "values", "a signed 32-bit integer"),
    (lambda v: talvo.Model().write_with_encoding(v), "code", "an unsigned 32-bit integer"),
]


@pytest.mark.parametrize("call, name, kind", INTEGER_ARGUMENTS)
@pytest.mark.parametrize(
    "value, shown",
    [
        pytest.param(-(2**63) - 1, "-9223372036854775809", id="-2**63-1"),
        pytest.param(2**64, "18446744073709551616", id="2**64"),
        pytest.param(Subclass(2**64), "18446744073709551616", id="subclass 2**64"),
        pytest.param(10**4299, "1" + "0" * 4299, id="10**4299"),
        pytest.param(10**5000, "1000\u20260000 (5001 digits)", id="10**5000"),
        pytest.param(-(10**5000), "-1000\u20260000 (5001 digits)", id="-10**5000"),
        pytest.param(10**5000 - 1, "9999\u20269999 (5000 digits)", id="10**5000-1"),
        pytest.param(Subclass(123456789 * 10**6000 + 42), "1234\u20260042 (6009 digits)", id="subclass long"),
        pytest.param(2**100000, "9990\u20269376 (30103 digits)", id="2**100000"),
        pytest.param(OwnRepr(10**5000), "1000\u20260000 (5001 digits)", id="own repr"),
        pytest.param(Index(10**5000), "1000\u20260000 (5001 digits)", id="index object"),
    ],
)
def test_out_of_range_integers_are_shown_whole_or_shortened(call, name, kind, value, shown):
    with pytest.raises(OverflowError) as raised:
        call(value)
    assert str(raised.value) == f"argument '{name}': {shown} is out of range for {kind}"


def size_message(number, limit):
    """The message of rawfloat_read's maximum_samples given `number` under a digit limit."""
    with pytest.raises(OverflowError) as raised:
        with_digit_limit(limit, lambda: talvo.rawfloat_read(b"", number))
    message = str(raised.value)
    assert len(message) < 200 or abs(number) < 10**4300
    return message


def shortened(number):
    """The shortened form of a number, from the digits the interpreter writes."""
    text = with_digit_limit(0, lambda: str(abs(number)))
    sign = "-" if number < 0 else ""
    return f"{sign}{text[:4]}\u2026{text[-4:]} ({len(text)} digits)"


def test_shortened_integers_show_the_digits_the_interpreter_would_print():
    random_numbers = random.Random(7)
    numbers = [random_numbers.randrange(10**700, 10**900) for _ in range(20)]
    for k in (641, 700, 1000):
        numbers += [10**k, 10**k - 1, 10**k + 1, 5 * 10**k - 10 ** (k - 60), 2 ** (4 * k), 2 ** (4 * k) - 1]
    for number in numbers + [-n for n in numbers]:
        assert len(str(abs(number))) > 640
        assert size_message(number, 640) == (
            f"argument 'maximum_samples': {shortened(number)} is out of range for an unsigned size"
        )


RANDOM_NUMBERS = random.Random(11)


# The default limit, a lowered one and none.
@pytest.mark.parametrize("limit", [4300, 640, 0])
@pytest.mark.parametrize(
    "number",
    [
        pytest.param(10**4299, id="10**4299"),
        pytest.param(10**4300 - 1, id="10**4300-1"),
        pytest.param(-(10**4300 - 1), id="-(10**4300-1)"),
        pytest.param(RANDOM_NUMBERS.randrange(10**4299, 10**4300), id="random 4300 digits"),
        pytest.param(10**4300, id="10**4300"),
        pytest.param(-(10**4300), id="-10**4300"),
        pytest.param(10**4300 + 1, id="10**4300+1"),
        pytest.param(RANDOM_NUMBERS.randrange(10**4300, 10**4301), id="random 4301 digits"),
        # Past the bounds' capped precision, still exact.
        pytest.param(RANDOM_NUMBERS.randrange(10**49999, 10**50000), id="random 50000 digits"),
        pytest.param(-(2**166000) + 1, id="-(2**166000-1)"),
        pytest.param(5 * 10**50000 - 10**49940, id="5*10**50000-10**49940"),
    ],
)
def test_numbers_over_4300_digits_are_shortened_whatever_the_limit(limit, number):
    digits = len(with_digit_limit(0, lambda: str(abs(number))))
    whole = digits <= 4300 and (limit == 0 or digits <= limit)
    shown = with_digit_limit(0, lambda: str(number)) if whole else shortened(number)
    assert size_message(number, limit) == f"argument 'maximum_samples': {shown} is out of range for an unsigned size"


# Digits far past what the bounds' capped precision spans.
K = 50000


# Numbers whose digits after the first run on in zeros or nines for longer
# than the bounds' precision reaches: the sign, the last digits and the digit
# count where that is settled, else the bit count.
@pytest.mark.parametrize("limit", [4300, 0])
@pytest.mark.parametrize(
    "number, size",
    [
        pytest.param(10**K, "bits", id="10**K"),
        pytest.param(-(10**K), "bits", id="-10**K"),
        pytest.param(10**K - 1, "bits", id="10**K-1"),
        pytest.param(10**K + 1, "bits", id="10**K+1"),
        pytest.param(1234 * 10**K, "digits", id="1234*10**K"),
        pytest.param(-(1234 * 10**K + 5678), "digits", id="-(1234*10**K+5678)"),
    ],
)
def test_numbers_past_the_precision_show_their_last_digits_and_exact_size(limit, number, size):
    count = len(with_digit_limit(0, lambda: str(abs(number)))) if size == "digits" else abs(number).bit_length()
    sign = "-" if number < 0 else ""
    shown = f"{sign}\u2026{abs(number) % 10000:04d} ({count} {size})"
    assert size_message(number, limit) == f"argument 'maximum_samples': {shown} is out of range for an unsigned size"


class BitLengthMinusOne(int):
    def bit_length(self):
        return -1


class AbsLiar(int):
    def __abs__(self):
        return BitLengthMinusOne(12)


class TextLiar(int):
    def __repr__(self):
        return "1"

    def __str__(self):
        return "1"


class OrderLiar(int):
    def __lt__(self, other):
        return not int.__lt__(self, other)

    def __gt__(self, other):
        return not int.__gt__(self, other)


class BitLengthLiar(int):
    def bit_length(self):
        return 1


class Raising(int):
    def fail(self, *args):
        raise ValueError("not this way")

    __repr__ = __str__ = __abs__ = __neg__ = __lt__ = __gt__ = __mod__ = bit_length = fail


class IndexedSubclass(int):
    def __index__(self):
        return 0


@pytest.mark.parametrize("call, name, kind", INTEGER_ARGUMENTS)
@pytest.mark.parametrize(
    "wrap", [AbsLiar, TextLiar, OrderLiar, BitLengthLiar, Raising, IndexedSubclass, Index], ids=lambda w: w.__name__
)
@pytest.mark.parametrize(
    "value",
    [
        pytest.param(2**64, id="2**64"),
        pytest.param(-(2**63) - 1, id="-2**63-1"),
        pytest.param(10**5000, id="10**5000"),
        pytest.param(-(10**5000 - 1), id="-(10**5000-1)"),
        pytest.param(10**K, id="10**K"),
    ],
)
def test_int_subclasses_and_index_objects_get_the_plain_ints_message(call, name, kind, wrap, value):
    with pytest.raises(OverflowError) as plain:
        call(value)
    try:
        call(wrap(value))
    except Exception as error:
        assert (type(error), str(error)) == (OverflowError, str(plain.value))
    else:
        pytest.fail("no error")


# Fails each allocation of a call in turn: every failure surfaces as the
# interpreter's MemoryError, never as a failure without an exception.
MEMORY_FAILURE_CHILD = """
import sys
import _testcapi
import _talvo_rs as talvo

number, limit = eval(sys.argv[1]), int(sys.argv[2])
sys.set_int_max_str_digits(limit)
outcomes = set()
start, last_failure = 1, 0
while start < last_failure + 1000:
    _testcapi.set_nomemory(start, start + 1)
    try:
        talvo.rawfloat_read(b"", number)
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        outcomes.add(type(error).__name__)
        if isinstance(error, MemoryError):
            last_failure = start
    start += 1
print(sorted(outcomes), last_failure > 0)
"""


@pytest.mark.parametrize(
    "number, limit",
    [("2**64", 4300), ("7 * 10**700 + 3", 640), ("-(10**4300 + 1)", 0)],
)
def test_running_out_of_memory_while_describing_an_integer_raises_memory_error(number, limit):
    pytest.importorskip("_testcapi")
    child = subprocess.run(
        [sys.executable, "-c", MEMORY_FAILURE_CHILD, number, str(limit)], capture_output=True, text=True, timeout=300
    )
    assert (child.returncode, child.stdout, child.stderr) == (0, "['MemoryError', 'OverflowError'] True\n", "")


def test_sequences_of_any_kind_are_accepted():
    duration = talvo.Duration()
    duration.set_constraints((0, 0, -(2**31)))
    assert duration.constraints() == [0, 0, -(2**31)]
    duration.set_constraints(range(3))
    assert duration.constraints() == [0, 1, 2]


EMPTY_MODEL = bytes([0x92, 0x90, 0x90])


@pytest.mark.parametrize(
    "argument", [EMPTY_MODEL, bytearray(EMPTY_MODEL), list(EMPTY_MODEL), tuple(EMPTY_MODEL), memoryview(EMPTY_MODEL)]
)
def test_bytes_arguments_accept_every_byte_sequence(argument):
    assert talvo.Model.read(argument).write() == EMPTY_MODEL


@pytest.mark.parametrize(
    "argument, error",
    [("\x92\x90\x90", TypeError), ([0x92, 0x90, 256], OverflowError), ([0x92, -1], OverflowError), (5, TypeError)],
)
def test_bytes_argument_errors(argument, error):
    with pytest.raises(error, match="bytes"):
        talvo.Model.read(argument)


def test_reading_while_changing_is_refused_with_the_borrow_errors():
    model = talvo.Model()

    class ClosesModel:
        def __index__(self):
            model.close()
            return 0

    class ReadsModel:
        def __index__(self):
            model.streams
            return 0

    # A reading member holds a shared borrow: changing the object inside it fails.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        model.stream(ClosesModel())
    # A changing member holds an exclusive borrow: even reading inside it fails.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        model.set_stream(ReadsModel(), talvo.Stream(0, 0, 0))
    # Shared borrows coexist.
    class ReadsModelToo:
        def __index__(self):
            return model.streams

    assert model.stream(ReadsModelToo()) is None
    # Every borrow was released on the way out.
    assert model.is_closed is False
    model.close()
    assert model.is_closed is True


def test_an_argument_object_is_borrowed_shared_during_the_call():
    durations = talvo.Durations()
    duration = talvo.Duration()

    class ChangesArgument:
        def __index__(self):
            duration.set_values([1.0, 2.0, 3.0])
            return 0

    durations.push(duration)
    # `value` is converted after `index`, so here it is only borrowed later:
    # the change inside __index__ succeeds and the copy sees it.
    durations.replace(ChangesArgument(), duration)
    assert durations.get(0).values() == [1.0, 2.0, 3.0]


class Int(int):
    """An int that is not exactly an int, so it takes the general route."""


class Float(float):
    """A float that is not exactly a float, so it takes the general route."""


def _set_and_read(record, attribute):
    def call(value):
        setattr(record, attribute, value)
        return getattr(record, attribute)

    return call


def _duration_list(setter, getter):
    def call(value):
        duration = talvo.Duration()
        getattr(duration, setter)([0, value, 0])
        return getattr(duration, getter)()

    return call


# Exact ints and floats are read where they stand, every other number takes
# the general route (__index__, __float__): at each edge of each declared
# type both must give the same value or the same error.
@pytest.mark.parametrize(
    "call, values",
    [
        (_set_and_read(talvo.FeatureOptions(), "order"), [0, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -1, -(2**63) - 1]),
        (_set_and_read(talvo.FeatureOptions(), "kind"), [0, 2**32 - 1, 2**32, -1]),
        (_set_and_read(talvo.Wave(16000, 16, 1, 0, []), "channels"), [0, 2**16 - 1, 2**16, -1]),
        (_duration_list("set_constraints", "constraints"), [-(2**31), 2**31 - 1, 2**31, -(2**31) - 1, 2**64]),
        (lambda v: talvo.rawfloat_read([0, 0, 0x80, v], 1), [0, 0x3F, 255, 256, -1]),
        (_duration_list("set_values", "values"), [0.1, -0.0, 1e40, -1e40, 3.4028235677973366e38, math.inf, math.nan]),
    ],
    ids=["size", "u32", "u16", "i32 list", "byte list", "float list"],
)
def test_exact_numbers_convert_as_other_numbers_do(call, values):
    def outcome(value):
        try:
            return repr(call(value))  # NaN compares by its text
        except (TypeError, OverflowError) as error:
            return type(error), str(error)

    general = Float if isinstance(values[0], float) else Int
    for value in values:
        assert outcome(value) == outcome(general(value)), value


# Sequence arguments whose items change the sequence while they are
# converted, or that a collection during the conversion changes. Each case
# runs in a child process under PYTHONMALLOC=debug, which overwrites freed
# memory, so that reading a freed item array fails every time rather than
# now and then. The child checks that the call gives what the unchanged
# items give, value or error.
CHANGING_SEQUENCE_CHILD = """
import gc
import sys
import threading

import _talvo_rs as talvo

CALLS = {
    "rawfloat_write": talvo.rawfloat_write,
    "ObservationStream": lambda v: talvo.ObservationStream(1, v).values(),
    "set_boundaries": lambda v: _boundaries(v),
    "rawfloat_read": lambda v: talvo.rawfloat_read(v, 10**6),
}
KINDS = {
    "float": lambda i: float(i) / 3,
    "int": lambda i: i,
    "byte": lambda i: (i * 37) % 256,
}


def _boundaries(values):
    SEGMENTATION.set_boundaries(values)
    return SEGMENTATION.boundaries()


def change(how):
    if how == "clear":
        victim.clear()
    elif how == "shrink":
        del victim[1:]
    elif how == "grow":
        victim.extend([0] * 100000)  # moves the item array
    elif how == "thread":
        # Another thread clears the list while this one waits without the
        # interpreter lock.
        other = threading.Thread(target=victim.clear)
        other.start()
        other.join()


class Changes:
    def __init__(self, how, value):
        self.how, self.value = how, value

    def __float__(self):
        change(self.how)
        return float(self.value)

    def __index__(self):
        change(self.how)
        return self.value


class Int(int):
    pass


class Float(float):
    pass


# Numbers that are not exact ints or floats but whose conversion runs no
# Python code: they make the list be read from a snapshot, and only a
# collection can change it.
GENERAL = {"float": Float, "int": Int, "byte": Int}
armed = False


def collected(phase, info):
    if armed:
        victim.clear()


def outcome(call, argument):
    try:
        return repr(call(argument))  # NaN items compare by their text
    except (TypeError, ValueError, OverflowError) as error:
        return (type(error), str(error))


call_name, kind, how, positions, count, last = sys.argv[1:]
values = [KINDS[kind](i) for i in range(int(count))]
if last != "-":
    values[-1] = last  # a refused item after the change
SEGMENTATION = talvo.Segmentation(1, len(values))
victim = list(values)
for position in map(int, positions.split(",")):
    if how == "collection":
        victim[position] = GENERAL[kind](values[position])
    else:
        victim[position] = Changes(how, values[position])
expected = outcome(CALLS[call_name], values)
if how == "collection":
    # Every collection during the call clears the list; taking a snapshot
    # that allocates Python objects can start one.
    gc.callbacks.append(collected)
    gc.set_threshold(1)
    armed = True
got = outcome(CALLS[call_name], victim)
armed = False
assert got == expected, "differs from the unchanged items"
print("same")
"""


@pytest.mark.parametrize(
    "call, kind, how, positions, count, last",
    [
        ("rawfloat_write", "float", "clear", 0, 3001, "-"),
        ("rawfloat_write", "float", "shrink", 2998, 3000, "-"),
        ("rawfloat_write", "float", "grow", 0, 3000, "-"),
        ("rawfloat_write", "float", "thread", 1500, 3000, "-"),
        ("rawfloat_write", "int", "clear", 0, 3000, "-"),
        ("ObservationStream", "float", "clear", 0, 3000, "-"),
        ("ObservationStream", "float", "grow", 2990, 3000, "-"),
        ("set_boundaries", "int", "clear", 0, 3000, "-"),
        ("set_boundaries", "int", "shrink", 2990, 3000, "-"),
        ("set_boundaries", "int", "grow", 0, 3000, "-"),
        ("set_boundaries", "int", "thread", 10, 3000, "-"),
        ("set_boundaries", "int", "clear", 0, 3000, "x"),
        ("rawfloat_read", "byte", "clear", 0, 4000, "-"),
        ("rawfloat_read", "byte", "grow", 3990, 4000, "-"),
        # The first changing item after a long run of exact numbers, which
        # are read from the list in place, and exact numbers between and
        # after changing items, which must not be.
        ("rawfloat_write", "float", "clear", 200000, 200003, "-"),
        ("ObservationStream", "float", "grow", "150000,150001,150003", 150010, "-"),
        ("set_boundaries", "int", "thread", "100000,100005", 100010, "-"),
        ("set_boundaries", "int", "shrink", "100000,100005", 100010, "x"),
        ("rawfloat_read", "byte", "clear", "120000,120002", 120008, "-"),
        ("rawfloat_write", "float", "collection", 1500, 3000, "-"),
        ("rawfloat_write", "int", "collection", 0, 3000, "x"),
        ("set_boundaries", "int", "collection", 1500, 3000, "-"),
        ("rawfloat_read", "byte", "collection", 10, 4000, "-"),
    ],
)
def test_a_sequence_changed_by_its_own_items_converts_as_it_was(call, kind, how, positions, count, last):
    child = subprocess.run(
        [sys.executable, "-c", CHANGING_SEQUENCE_CHILD, call, kind, how, str(positions), str(count), last],
        env={**os.environ, "PYTHONMALLOC": "debug"},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (child.returncode, child.stdout, child.stderr) == (0, "same\n", "")
