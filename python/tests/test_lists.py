import pytest

import _talvo_rs as talvo


def duration_with(mean):
    duration = talvo.Duration()
    duration.set_values([mean, 0.0, 0.0])
    return duration


def gaussian_with(dimensions):
    return talvo.Gaussian(1, dimensions)


def stream_with(emissions):
    return talvo.Stream(emissions, 1, 1)


# (list class, element factory, what tells two elements apart)
LISTS = [
    (talvo.Durations, duration_with, lambda d: d.values()[0]),
    (talvo.Gaussians, gaussian_with, lambda g: g.dimensions),
    (talvo.Streams, stream_with, lambda s: s.emissions),
]
IDS = ["Durations", "Gaussians", "Streams"]


@pytest.mark.parametrize("cls, make, key", LISTS, ids=IDS)
def test_list_holds_copies_in_order(cls, make, key):
    items = cls()
    assert items.length == 0 and items.get(0) is None
    first, second = make(1), make(2)
    assert items.push(first) is None
    items.push(second)
    assert items.length == 2
    assert [key(items.get(i)) for i in range(2)] == [1, 2]
    assert items.get(2) is None

    # Changing the pushed object or an object returned by get leaves the list alone.
    first.close()
    items.get(1).close()
    assert [key(items.get(i)) for i in range(2)] == [1, 2]

    assert items.replace(0, make(3)) is None
    assert [key(items.get(i)) for i in range(2)] == [3, 2]
    copy = items.cloned()
    assert items.clear() is None
    assert items.length == 0
    assert copy.length == 2


@pytest.mark.parametrize("cls, make, key", LISTS, ids=IDS)
def test_list_replace_checks_in_order(cls, make, key):
    items = cls()
    items.push(make(1))
    with pytest.raises(ValueError, match="^collection index out of range$"):
        items.replace(1, make(2))
    with pytest.raises(OverflowError):
        items.replace(-1, make(2))
    with pytest.raises(TypeError, match="value"):
        items.replace(0, items)
    closed = make(2)
    closed.close()
    with pytest.raises(RuntimeError, match="owner has been consumed"):
        items.replace(5, closed)
    with pytest.raises(RuntimeError, match="owner has been consumed"):
        items.push(closed)
    assert items.length == 1 and key(items.get(0)) == 1
    items.close()
    with pytest.raises(OverflowError):
        items.replace(-1, closed)
    with pytest.raises(RuntimeError, match="owner has been consumed"):
        items.replace(0, make(1))
    for use in (lambda: items.length, lambda: items.get(0), lambda: items.clear(), lambda: items.cloned()):
        with pytest.raises(RuntimeError, match="owner has been consumed"):
            use()


def test_element_argument_uses_its_keyword_name():
    items = talvo.Durations()
    items.push(value=talvo.Duration())
    items.replace(index=0, value=duration_with(4.0))
    assert items.get(index=0).values()[0] == 4.0
