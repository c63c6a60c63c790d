import json
import math
import struct

import pytest

import _talvo_rs as talvo

CONSUMED = "owner has been consumed"


def bits(value):
    return struct.pack("<d", value).hex()


def as_tuples(labels):
    return [(labels.get(i).start, labels.get(i).end, labels.get(i).name) for i in range(labels.length)]


def labels_of(*triples):
    labels = talvo.Labels()
    for start, end, name in triples:
        labels.push(talvo.Label(start, end, name))
    return labels


# ---- Label ---------------------------------------------------------------------


def test_label_holds_exactly_what_it_is_given():
    label = talvo.Label(-1.5, float("inf"), "a\tb")
    assert (label.start, label.end, label.name) == (-1.5, float("inf"), "a\tb")
    label.start, label.end, label.name = 0.25, 1, ""
    assert (label.start, label.end, label.name) == (0.25, 1.0, "")
    assert math.isnan(talvo.Label(float("nan"), 0, "x").start)
    copy = label.cloned()
    label.name = "changed"
    assert copy.name == ""


def test_label_argument_errors_name_the_argument():
    label = talvo.Label(0, 1, "a")
    with pytest.raises(TypeError, match="argument 'name'"):
        label.name = b"a"
    with pytest.raises(TypeError, match="argument 'value'"):
        label.start = "0"
    with pytest.raises(TypeError, match="argument 'name'"):
        talvo.Label(0, 1, None)
    with pytest.raises(TypeError, match="argument 'end'"):
        talvo.Label(0, "1", "a")
    with pytest.raises(AttributeError, match="property has no deleter"):
        del label.name
    label.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        label.name
    with pytest.raises(TypeError, match="argument 'name'"):
        label.name = 1
    with pytest.raises(RuntimeError, match=CONSUMED):
        label.start = 1.0


# ---- Labels: the list ------------------------------------------------------------


def test_labels_is_a_list_of_copies_with_its_own_message():
    labels = talvo.Labels()
    assert labels.length == 0 and labels.get(0) is None
    label = talvo.Label(0, 1, "a")
    labels.push(label)
    label.name = "changed"
    labels.get(0).name = "changed too"
    assert as_tuples(labels) == [(0.0, 1.0, "a")]
    with pytest.raises(ValueError, match="^label index out of range$"):
        labels.replace(1, label)
    with pytest.raises(OverflowError):
        labels.replace(-1, label)
    with pytest.raises(TypeError, match="argument 'label'"):
        labels.push(talvo.IndexEntry("a", "[]"))
    labels.replace(0, label)
    assert as_tuples(labels) == [(0.0, 1.0, "changed")]
    label.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        labels.push(label)
    assert labels.length == 1
    copy = labels.cloned()
    labels.clear()
    assert (labels.length, copy.length) == (0, 1)


# ---- Label text -----------------------------------------------------------------

PARSED = [
    ("", []),
    ("\n \t\r\n\u00a0\n", []),
    ("0 1 a", [(0.0, 1.0, "a")]),
    ("0\t1\ta", [(0.0, 1.0, "a")]),
    ("0.5\t1.25\tsil\r\n", [(0.5, 1.25, "sil")]),
    ("0\t1\ta b", [(0.0, 1.0, "a b")]),
    ("0 1 a b", [(0.0, 1.0, "a")]),
    (" 0 \t 1 \t a \n", [(0.0, 1.0, " a ")]),
    ("0\t1\ta\tmore\tfields", [(0.0, 1.0, "a")]),
    ("+1 1e0 a\n.5 1. b\n", [(1.0, 1.0, "a"), (0.5, 1.0, "b")]),
    ("-0 1 a", [(-0.0, 1.0, "a")]),
    ("0\t1\ta\r", [(0.0, 1.0, "a\r")]),
    ("0 1 a\r", [(0.0, 1.0, "a")]),
    ("0 1 a\n1\t2\tb\r\n\r\n2 3 c", [(0.0, 1.0, "a"), (1.0, 2.0, "b"), (2.0, 3.0, "c")]),
    ("0\x0c1\x0ca", [(0.0, 1.0, "a")]),
]


@pytest.mark.parametrize("text, expected", PARSED)
def test_parse_reads_both_layouts(text, expected):
    parsed = talvo.Labels.parse(text)
    assert [tuple(map(bits, t[:2])) + (t[2],) for t in as_tuples(parsed)] == [
        tuple(map(bits, t[:2])) + (t[2],) for t in expected
    ]


@pytest.mark.parametrize(
    "text, line",
    [
        ("0\t1\t", 1),
        ("0\t1", 1),
        ("0 1", 1),
        ("\n0 1", 2),
        ("0 1 a\n0\t1", 2),
        ("1 0 a", 1),
        ("-1 0 a", 1),
        ("nan 1 a", 1),
        ("inf 1 a", 1),
        ("0 inf a", 1),
        ("0x1 2 a", 1),
        ("1,5 2 a", 1),
        (". 1 a", 1),
        ("\t1\ta", 1),
        ("0\x0b1\x0ba", 1),
        ("0 1 a\n\n\n0 1\u00a0a", 4),
    ],
)
def test_parse_errors_name_the_line(text, line):
    with pytest.raises(ValueError, match=f"^invalid label at line {line}$"):
        talvo.Labels.parse(text)


def test_parse_takes_only_str():
    with pytest.raises(TypeError, match="argument 'text'"):
        talvo.Labels.parse(b"0 1 a")


def test_write_gives_tab_separated_lines_ended_by_cr_lf():
    assert labels_of((0, 0.5, "a")).write() == b"0\t0.5\ta\r\n"
    assert labels_of((0, 1, "a")).write() == b"0\t1\ta\r\n"
    assert talvo.Labels().write() == b""
    assert labels_of(
        (0.0, 1.25, "sil"), (1e-7, 1e21, "a b"), (-0.0, float("nan"), "x"), (float("inf"), float("-inf"), "\u00e9")
    ).write() == (
        b"0\t1.25\tsil\r\n0.0000001\t1000000000000000000000\ta b\r\n-0\tNaN\tx\r\ninf\t-inf\t\xc3\xa9\r\n"
    )


@pytest.mark.parametrize("bad", ["a\tb", "a\nb", "a\r", "\r\n"])
def test_write_refuses_names_with_tabs_or_line_ends_and_returns_nothing(bad):
    labels = labels_of((0, 1, "fine"), (1, 2, bad))
    with pytest.raises(ValueError, match="^label names cannot contain tabs or newlines$"):
        labels.write()
    assert labels.length == 2


def test_write_then_parse_gives_the_same_labels_bit_for_bit():
    triples = [
        (0.0, 0.1, "a"),
        (0.1, 0.30000000000000004, "b c"),
        (1 / 3, 2 / 3, " sil "),
        (5e-324, 1e-300, "tiny"),
        (1e300, 1.7976931348623157e308, "huge"),
        (-0.0, 0.0, "z"),
        (123456.789, 123456.789, "\u00e9\u4e2d"),
    ]
    written = labels_of(*triples).write()
    for text in (written.decode(), written.decode().replace("\r\n", "\n")):
        again = as_tuples(talvo.Labels.parse(text))
        assert [(bits(s), bits(e), n) for s, e, n in again] == [(bits(s), bits(e), n) for s, e, n in triples]


# ---- Labels and states ------------------------------------------------------------

MAP = talvo.PhoneMap(
    '{"phone_map":{"a":{"states":[{"dur":0,"out":[0]},{"dur":1,"out":[1]},{"dur":2,"out":[2]}]},'
    '"two":{"states":[{"dur":3,"out":[3,7]},{"dur":4,"out":[4,8]}]},"one":{"states":[{"dur":5,"out":[5]}]},'
    '"none":{"states":[]},"bigdur":{"states":[{"dur":2147483648,"out":[0]}]},'
    '"bigout":{"states":[{"dur":0,"out":[2147483648]}]},"noout":{"states":[{"dur":0,"out":[]}]}}}'
)


def states_of(states):
    return json.loads(states.json())


def test_to_states_divides_each_label_among_its_phone_states():
    states = labels_of((0, 0.3, "a")).to_states(MAP, 0.01)
    assert states.json() == (
        '[{"time":10.0,"dur":0,"out":[0],"jmp":[],"ext":["a",0]},{"time":20.0,"dur":1,"out":[1],"jmp":[],"ext":["a",1]},'
        '{"time":30.0,"dur":2,"out":[2],"jmp":[],"ext":["a",2]}]'
    )
    pair = states_of(labels_of((0.5, 1.5, "two")).to_states(MAP, 0.25))
    assert [(s["time"], s["out"], s["ext"]) for s in pair] == [(4.0, [3, 7], ["two", 0]), (6.0, [4, 8], ["two", 1])]
    assert states_of(labels_of((0.1, 0.2, "one")).to_states(MAP, 0.03))[0]["time"] == 7.0
    # Labels are converted one by one: overlaps and gaps pass through; phones without states give nothing.
    mixed = states_of(labels_of((1, 2, "one"), (0, 0.5, "none"), (0, 1, "one")).to_states(MAP, 0.5))
    assert [s["time"] for s in mixed] == [4.0, 2.0]
    assert talvo.Labels().to_states(talvo.PhoneMap('{"phone_map":{}}'), 0.01).json() == "[]"


@pytest.mark.parametrize(
    "triples, hop, message",
    [
        ([(0, 1, "zz")], 0.0, "hop time must be finite and positive"),
        ([(0, 1, "a")], -0.01, "hop time must be finite and positive"),
        ([(0, 1, "a")], float("nan"), "hop time must be finite and positive"),
        ([(0, 1, "a")], float("inf"), "hop time must be finite and positive"),
        ([(1, 0, "zz")], 0.01, "invalid label interval"),
        ([(-1, 0, "a")], 0.01, "invalid label interval"),
        ([(0, float("inf"), "a")], 0.01, "invalid label interval"),
        ([(float("nan"), 1, "a")], 0.01, "invalid label interval"),
        ([(0, 1, "a"), (0, 1, "zz")], 0.01, "phoneme zz is not defined in the phone map"),
        ([(0, 1, "A")], 0.01, "phoneme A is not defined in the phone map"),
        ([(0, 30000000, "one")], 0.01, "label boundary exceeds the legacy frame range"),
        ([(0, 1e-300, "one")], 1e-300 * 1e-10, "label boundary exceeds the legacy frame range"),
        ([(0, 1, "bigdur")], 0.01, "phone state indices must fit the legacy format"),
        ([(0, 1, "bigout")], 0.01, "phone state indices must fit the legacy format"),
        ([(0, 1, "noout")], 0.01, "phone state indices must fit the legacy format"),
    ],
)
def test_to_states_errors(triples, hop, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        labels_of(*triples).to_states(MAP, hop)


def test_to_states_with_an_empty_map_fails_on_the_first_label():
    empty = talvo.PhoneMap('{"phone_map":{}}')
    with pytest.raises(ValueError, match="^invalid label interval$"):
        labels_of((2, 1, "a")).to_states(empty, 0.01)
    with pytest.raises(ValueError, match="^phoneme a is not defined in the phone map$"):
        labels_of((0, 1, "a")).to_states(empty, 0.01)


def test_to_states_checks_arguments_in_order():
    labels = labels_of((0, 1, "a"))
    with pytest.raises(TypeError, match="argument 'map'"):
        labels.to_states(talvo.States("[]"), 0.01)
    with pytest.raises(TypeError, match="argument 'hop'"):
        labels.to_states(MAP, None)
    closed_map = MAP.cloned()
    closed_map.close()
    labels.close()
    with pytest.raises(TypeError, match="argument 'hop'"):
        labels.to_states(closed_map, None)
    with pytest.raises(RuntimeError, match=CONSUMED):
        labels.to_states(closed_map, 0.01)
    with pytest.raises(RuntimeError, match=CONSUMED):
        labels_of((0, 1, "a")).to_states(closed_map, 0.01)


def state(name, index, time):
    return {"time": time, "ext": [name, index]}


def from_states(states, hop, include_states):
    return as_tuples(talvo.Labels.from_states(talvo.States(json.dumps(states)), hop, include_states))


def test_from_states_folds_states_into_phone_labels():
    states = [state("a", 0, 2), state("a", 1, 5), state("b", 0, 9)]
    assert from_states(states, 0.01, False) == [(0.0, 0.05, "a"), (0.05, 0.09, "b")]
    assert from_states(states, 0.01, True) == [
        (0.0, 0.02, "0"),
        (0.02, 0.05, "1"),
        (0.0, 0.05, "a"),
        (0.05, 0.09, "0"),
        (0.05, 0.09, "b"),
    ]
    three = [state("p", k, k + 1) for k in range(3)]
    assert [t[2] for t in from_states(three, 1.0, True)] == ["0", "1", "2", "p"]
    assert from_states(three, 1.0, False) == [(0.0, 3.0, "p")]
    assert from_states([], 0.01, True) == []


def test_from_states_starts_a_phone_when_the_index_does_not_grow():
    again = [state("a", 0, 1), state("a", 1, 2), state("a", 0, 3), state("a", 1, 4)]
    assert from_states(again, 1.0, False) == [(0.0, 2.0, "a"), (2.0, 4.0, "a")]
    jumping = [state("a", 0, 1), state("a", 2, 2)]
    assert from_states(jumping, 1.0, False) == [(0.0, 2.0, "a")]
    repeated = [state("a", 1, 1), state("a", 1, 1)]
    assert from_states(repeated, 1.0, False) == [(0.0, 1.0, "a"), (1.0, 1.0, "a")]
    fractional = [state("a", 1.5, 1), state("a", 2.0, 2)]
    assert [t[2] for t in from_states(fractional, 1.0, True)] == ["1.5", "2", "a"]


@pytest.mark.parametrize(
    "states, hop, message",
    [
        ([state("a", 0, 1)], 0.0, "hop time must be finite and positive"),
        ([state("a", 0, 1)], float("nan"), "hop time must be finite and positive"),
        ([{"time": 1, "ext": []}], 0.01, "state metadata requires a phoneme name"),
        ([{"time": 1, "ext": [1, 0]}], 0.01, "state metadata requires a phoneme name"),
        ([{"time": 1, "ext": ["a"]}], 0.01, "state metadata requires a numeric state index"),
        ([{"time": 1, "ext": ["a", "0"]}], 0.01, "state metadata requires a numeric state index"),
        ([state("a", 0, 2), state("a", 1, 1)], 0.01, "state boundaries must be finite and nondecreasing"),
        ([state("a", 0, -1)], 0.01, "state boundaries must be finite and nondecreasing"),
        ([state("a", 0, 1e308)], 10.0, "state boundaries must be finite and nondecreasing"),
        ([state("a", 0, 1), {"time": 2, "ext": ["a"]}], 0.01, "state metadata requires a numeric state index"),
    ],
)
def test_from_states_errors(states, hop, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.Labels.from_states(talvo.States(json.dumps(states)), hop, False)


def test_from_states_checks_arguments_in_order():
    states = talvo.States("[]")
    with pytest.raises(TypeError, match="argument 'states'"):
        talvo.Labels.from_states(talvo.Labels(), 0.01, False)
    with pytest.raises(TypeError, match="argument 'include_states'"):
        talvo.Labels.from_states(states, 0.01, 1)
    states.close()
    with pytest.raises(TypeError, match="argument 'hop'"):
        talvo.Labels.from_states(states, "x", False)
    with pytest.raises(RuntimeError, match=CONSUMED):
        talvo.Labels.from_states(states, 0.01, False)


def test_states_made_from_labels_fold_back_into_the_labels():
    labels = labels_of((0, 0.3, "a"), (0.3, 0.5, "two"), (0.5, 0.5, "one"))
    states = labels.to_states(MAP, 0.01)
    assert from_states(states_of(states), 0.01, False) == [(0.0, 0.3, "a"), (0.3, 0.5, "two"), (0.5, 0.5, "one")]


# ---- File names ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "filename, suffix, expected",
    [
        ("dir/a.wav", ".lab", "dir/a.lab"),
        ("dir.x/a", ".lab", "dir.x/a.lab"),
        ("a.b.c", ".lab", "a.b.lab"),
        (".hidden", ".lab", ".lab"),
        ("a/b.lab", ".txt", "a/b.txt"),
        ("x.tar.gz", ".lab", "x.tar.lab"),
        ("dir\\x.wav", ".lab", "dir\\x.lab"),
        ("a.b\\c", ".lab", "a.b\\c.lab"),
        ("file", ".lab", "file.lab"),
        ("a/.b", ".lab", "a/.lab"),
        ("a.wav", "", "a"),
        ("", ".lab", ".lab"),
        ("\u00e9.\u00e9", ".\u4e2d", "\u00e9.\u4e2d"),
    ],
)
def test_label_output_path(filename, suffix, expected):
    assert talvo.label_output_path(filename, suffix) == expected
    assert talvo.label_output_path(suffix=suffix, filename=filename) == expected


@pytest.mark.parametrize(
    "path, suffix, expected",
    [("a/b", ".param", "a/b.param"), ("a/b", ".lab", "a/b.lab"), ("a/b.wav", ".lab", "a/b.wav.lab"), ("", "", "")],
)
def test_index_append_suffix(path, suffix, expected):
    assert talvo.index_append_suffix(path, suffix) == expected


def test_path_functions_take_only_str():
    with pytest.raises(TypeError, match="argument 'suffix'"):
        talvo.label_output_path("a", b".lab")
    with pytest.raises(TypeError, match="argument 'path'"):
        talvo.index_append_suffix(None, ".lab")
    with pytest.raises(TypeError):
        talvo.index_append_suffix("a")


# ---- Index entries ---------------------------------------------------------------------


def entries(index):
    return [(index.get(i).stem, json.loads(index.get(i).phonemes_json())) for i in range(index.length)]


def test_index_entry_keeps_its_stem_and_phones():
    entry = talvo.IndexEntry("a/../b c", '["sil","a\\"b",""]')
    assert entry.stem == "a/../b c"
    assert entry.phonemes_json() == '["sil","a\\"b",""]'
    entry.stem = "/any\ttext"
    assert entry.stem == "/any\ttext"
    assert entry.set_phonemes_json(' [ "x" ] ') is None
    assert entry.phonemes_json() == '["x"]'
    for bad in ("[1]", '"a"', "[", '["a"] x', "{}", ""):
        with pytest.raises(ValueError, match=" at line 1 column "):
            entry.set_phonemes_json(bad)
        with pytest.raises(ValueError, match=" at line 1 column "):
            talvo.IndexEntry("s", bad)
    assert entry.phonemes_json() == '["x"]'
    with pytest.raises(ValueError, match="^invalid type: integer `1`, expected a string at line 1 column 2$"):
        entry.set_phonemes_json("[1]")
    with pytest.raises(TypeError, match="argument 'json'"):
        entry.set_phonemes_json(b'["x"]')
    with pytest.raises(TypeError, match="argument 'phonemes_json'"):
        talvo.IndexEntry("s", ["x"])
    with pytest.raises(TypeError, match="argument 'stem'"):
        entry.stem = 1
    copy = entry.cloned()
    entry.close()
    for use in (lambda: entry.stem, lambda: entry.phonemes_json(), lambda: entry.set_phonemes_json("[]")):
        with pytest.raises(RuntimeError, match=CONSUMED):
            use()
    assert copy.stem == "/any\ttext"


@pytest.mark.parametrize(
    "data, directory, left, right, expected",
    [
        (b"", "d", "[]", "[]", []),
        (b"\r\n\n\r\r\n", "d", "[]", "[]", []),
        (b"stem,a b", "d", "[]", "[]", [("d/stem", ["a", "b"])]),
        (b"utt1,a b c\n", "feat", '["sil"]', '["sil"]', [("feat/utt1", ["sil", "a", "b", "c", "sil"])]),
        (b"utt1,\n", "feat", '["sil"]', '["sil","x"]', [("feat/utt1", ["sil", "sil", "x"])]),
        (b"utt1,", "feat", "[]", "[]", [("feat/utt1", [])]),
        (b"utt1,a b \n", "", "[]", "[]", [("utt1", ["a", "b", ""])]),
        (b"utt1,a  b\r\r\n", "d/", "[]", "[]", [("d/utt1", ["a", "", "b"])]),
        (b"utt1,a\tb", "d", "[]", "[]", [("d/utt1", ["a\tb"])]),
        (b" u,a", "d", "[]", "[]", [("d/ u", ["a"])]),
        (b"/abs/u,a\nv,b", "d", "[]", "[]", [("/abs/u", ["a"]), ("d/v", ["b"])]),
        ("\u00e9,\u4e2d".encode(), "d", "[]", "[]", [("d/\u00e9", ["\u4e2d"])]),
    ],
)
def test_index_read(data, directory, left, right, expected):
    for form in (data, bytearray(data), list(data)):
        assert entries(talvo.IndexEntries.read(form, directory, left, right)) == expected


@pytest.mark.parametrize(
    "data, line",
    [
        (b"utt1", 1),
        (b",a", 1),
        (b"utt1,a,b", 1),
        (b"\n\nutt1", 3),
        (b"u,a\r\n\r\nu,b,c", 3),
    ],
)
def test_index_read_errors_name_the_line(data, line):
    with pytest.raises(ValueError, match=f"^index format error at line {line}: expected filename,phonemes$"):
        talvo.IndexEntries.read(data, "d", "[]", "[]")


def test_index_read_refuses_bad_text_and_bad_contexts():
    with pytest.raises(ValueError, match="^stream did not contain valid UTF-8$"):
        talvo.IndexEntries.read(b"u,a\nu,\xff", "d", "[]", "[]")
    with pytest.raises(ValueError, match="^invalid type: map, expected a sequence at line 1 column 0$"):
        talvo.IndexEntries.read(b"", "d", "{}", "[1]")
    with pytest.raises(ValueError, match="^invalid type: integer `1`, expected a string at line 1 column 2$"):
        talvo.IndexEntries.read(b"", "d", "[]", "[1]")
    with pytest.raises(TypeError, match="argument 'bytes'"):
        talvo.IndexEntries.read("u,a", "d", "[]", "[]")
    with pytest.raises(OverflowError, match="argument 'bytes'"):
        talvo.IndexEntries.read([256], "d", "[]", "[]")
    with pytest.raises(TypeError, match="argument 'left_json'"):
        talvo.IndexEntries.read(b"", "d", b"[]", "[]")


def test_index_entries_list():
    index = talvo.IndexEntries.read(b"u,a\nv,b", "d", "[]", "[]")
    entry = index.get(0)
    entry.stem = "changed"
    assert entries(index)[0] == ("d/u", ["a"])
    index.replace(1, entry)
    assert entries(index) == [("d/u", ["a"]), ("changed", ["a"])]
    with pytest.raises(ValueError, match="^collection index out of range$"):
        index.replace(2, entry)
    index.push(talvo.IndexEntry("w", "[]"))
    assert index.length == 3 and index.get(3) is None
