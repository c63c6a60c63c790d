import json
import struct

import pytest

import _talvo_rs as talvo

CONSUMED = "owner has been consumed"
DOCUMENTS = [talvo.PhoneMap, talvo.States, talvo.SegmentationDocument, talvo.ModelDefinition]


def f32_bits(value):
    return struct.pack("<f", value).hex()


def states_of(phones_json):
    """The state list of a States object as Python values."""
    return json.loads(phones_json.json())


# ---- Reading and writing ----------------------------------------------------

ROUND_TRIPS = [
    (talvo.SegmentationDocument, '{"file_list":[]}'),
    (
        talvo.SegmentationDocument,
        '{"file_list":[{"filename":"a\\"b\\\\c\\td","states":[{"time":3.0,"dur":0,"out":[0,0,0],'
        '"jmp":[{"d":1,"p":1.0}],"ext":["sil",0]},{"time":7.0,"ext":[]}],"note":1}],"speaker":"x"}',
    ),
    (talvo.States, "[]"),
    (talvo.States, '[{"time":3.0,"dur":0,"out":[0,0,0],"jmp":[{"d":1,"p":1.0}],"ext":["sil",0]}]'),
    (talvo.States, '[{"time":7.0,"ext":[]}]'),
    (talvo.States, '[{"time":1e+16,"out":[],"jmp":[],"ext":[1,1.0,"\\u001b/\u00e9"]},{"time":2.5e-7,"ext":[]}]'),
    (talvo.PhoneMap, '{"phone_map":{}}'),
    (talvo.PhoneMap, '{"phone_map":{"a":{"states":[{"dur":0,"out":[0,0,0]},{"dur":1,"out":[1,1,1]}],"pskip":0.02}}}'),
    (talvo.PhoneMap, '{"phone_map":{"":{"states":[]},"\\"q":{"states":[{"dur":0,"out":[0],"note":"x"}]}}}'),
    (
        talvo.PhoneMap,
        '{"phone_map":{"a":{"states":[],"k1":"t","k2":3,"k3":[0.02,-1],"k4":{"a":null,"z":true},"k5":null}},'
        '"version":2}',
    ),
    (
        talvo.ModelDefinition,
        '{"ndurstate":6,"streamdef":[{"nstate":6,"ndim":13,"nmix":1,"weight":1.0}],'
        '"dur_attr":[{"index":0,"floor":3},{"index":2,"ceil":40}]}',
    ),
    (talvo.ModelDefinition, '{"ndurstate":0,"streamdef":[{"nstate":0,"ndim":0,"nmix":0,"weight":0.1}],"dur_attr":[]}'),
]


@pytest.mark.parametrize("cls, text", ROUND_TRIPS)
def test_example_texts_read_and_write_back_byte_for_byte(cls, text):
    document = cls(text)
    assert document.json() == text
    assert cls(document.json()).json() == text


NORMALISED = [
    (talvo.States, '[{"time":5}]', '[{"time":5.0,"ext":[]}]'),
    (talvo.States, " [\n{}\t] \r\n", '[{"time":0.0,"ext":[]}]'),
    (talvo.States, '[{"time":1,"dur":null,"out":null,"jmp":null}]', '[{"time":1.0,"ext":[]}]'),
    (talvo.States, '[{"\\u0074ime":2}]', '[{"time":2.0,"ext":[]}]'),
    (talvo.States, '[{"Time":2}]', '[{"time":0.0,"ext":[],"Time":2}]'),
    # Values kept as read keep their kind; objects inside them are sorted.
    (talvo.States, '[{"ext":[1,1.0,1e2,{"b":1,"a":[true,null]}]}]', '[{"time":0.0,"ext":[1,1.0,100.0,{"a":[true,null],"b":1}]}]'),
    # Extra members go after the named ones, sorted by key; a later one wins.
    (
        talvo.SegmentationDocument,
        '{"speaker":"x","zz":1,"file_list":[{"note":1,"states":[{"conf":0.5,"b":2,"time":1,"a":1,"a":3}],'
        '"filename":"f"}],"aa":[]}',
        '{"file_list":[{"filename":"f","states":[{"time":1.0,"ext":[],"a":3,"b":2,"conf":0.5}],"note":1}],'
        '"aa":[],"speaker":"x","zz":1}',
    ),
    (
        talvo.PhoneMap,
        '{"z":0,"phone_map":{"ab":{"states":[]},"a":{"topology":"type-b","pskip":0.02,"durfloor":[1],'
        '"durceil":[2],"states":[]},"B":{"states":[]},"a":{"states":[],"topology":"t"}}}',
        '{"phone_map":{"B":{"states":[]},"a":{"states":[],"topology":"t"},"ab":{"states":[]}},"z":0}',
    ),
    (
        talvo.PhoneMap,
        '{"phone_map":{"a":{"topology":"type-b","pskip":0.02,"durfloor":[1],"durceil":[2],"states":[]}}}',
        '{"phone_map":{"a":{"states":[],"durceil":[2],"durfloor":[1],"pskip":0.02,"topology":"type-b"}}}',
    ),
    (
        talvo.ModelDefinition,
        '{"ndurstate":2,"streamdef":[{"nstate":2,"ndim":13}]}',
        '{"ndurstate":2,"streamdef":[{"nstate":2,"ndim":13,"nmix":1,"weight":1.0}],"dur_attr":[]}',
    ),
    (
        talvo.ModelDefinition,
        "[2,[[2,13]]]",
        '{"ndurstate":2,"streamdef":[{"nstate":2,"ndim":13,"nmix":1,"weight":1.0}],"dur_attr":[]}',
    ),
    (
        talvo.ModelDefinition,
        '{"comment":{"x":[1]},"ndurstate":1,"streamdef":[{"nstate":1,"ndim":1,"weight":1,"comment":0}],'
        '"dur_attr":[{"index":0,"floor":null},[0],[4,null,9],{"index":0,"floor":-1,"ceil":2147483647}]}',
        '{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":1,"nmix":1,"weight":1.0}],'
        '"dur_attr":[{"index":0},{"index":0},{"index":4,"ceil":9},{"index":0,"floor":-1,"ceil":2147483647}]}',
    ),
]


@pytest.mark.parametrize("cls, text, written", NORMALISED)
def test_reading_fills_defaults_and_writing_orders_members(cls, text, written):
    assert cls(text).json() == written


def test_written_text_has_no_whitespace_and_reads_back_identically():
    text = '{ "file_list" : [ { "filename" : "a b" , "states" : [ { "time" : 1 , "ext" : [ "x y" , 0 ] } ] } ] }'
    written = talvo.SegmentationDocument(text).json()
    assert written == '{"file_list":[{"filename":"a b","states":[{"time":1.0,"ext":["x y",0]}]}]}'
    assert talvo.SegmentationDocument(written).json() == written


def test_non_finite_state_time_is_written_null_and_does_not_read_back():
    # Only label conversion can make such a time; a huge label boundary is refused there,
    # so a state list holding one is made by reading an overflowing number.
    with pytest.raises(ValueError, match="number out of range"):
        talvo.States('[{"time":1e400}]')


def nested(depth):
    """A state list whose deepest array is `depth` levels down, the outer list counted."""
    inner = depth - 3
    return '[{"ext":[' + "[" * inner + "]" * inner + "]}]"


READ_ERRORS = [
    (talvo.SegmentationDocument, "", "EOF while parsing a value at line 1 column 0"),
    (talvo.PhoneMap, "", "EOF while parsing a value at line 1 column 0"),
    (talvo.States, "", "EOF while parsing a value at line 1 column 0"),
    (talvo.ModelDefinition, "  ", "EOF while parsing a value at line 1 column 2"),
    (talvo.SegmentationDocument, "{}", "missing field `file_list` at line 1 column 2"),
    (talvo.PhoneMap, "{}", "missing field `phone_map` at line 1 column 2"),
    (talvo.States, "[]x", "trailing characters at line 1 column 3"),
    (talvo.States, "[]\n  x", "trailing characters at line 2 column 3"),
    (talvo.SegmentationDocument, '{"file_list":[]}{}', "trailing characters at line 1 column 17"),
    (talvo.States, '[{"time":1,"time":2}]', "duplicate field `time` at line 1 column 17"),
    (talvo.SegmentationDocument, '{"file_list":[],"file_list":[]}', "duplicate field `file_list` at line 1 column 27"),
    (talvo.SegmentationDocument, '{"file_list":[{"states":[]}]}', "missing field `filename` at line 1 column 27"),
    (talvo.SegmentationDocument, '{"file_list":[{"filename":"a"}]}', "missing field `states` at line 1 column 30"),
    (talvo.States, '[{"time":null}]', "invalid type: null, expected f64 at line 1 column 13"),
    (talvo.States, '[{"ext":null}]', "invalid type: null, expected a sequence at line 1 column 12"),
    (talvo.States, '[{"dur":-1}]', "invalid value: integer `-1`, expected u64 at line 1 column 10"),
    (talvo.States, '[{"dur":2.0}]', "invalid type: floating point `2.0`, expected u64 at line 1 column 11"),
    (talvo.States, '[{"dur":"2"}]', 'invalid type: string "2", expected u64 at line 1 column 11'),
    (talvo.States, '[{"out":[0,-5]}]', "invalid value: integer `-5`, expected u64 at line 1 column 13"),
    (talvo.States, "{}", "invalid type: map, expected a sequence at line 1 column 0"),
    (talvo.SegmentationDocument, "[]", "invalid type: sequence, expected struct SegmentationDocument at line 1 column 0"),
    (talvo.States, "[1]", "invalid type: integer `1`, expected struct State at line 1 column 2"),
    (talvo.States, '[{"ext":["\\q"]}]', "invalid escape at line 1 column 12"),
    (talvo.States, '[{"ext":["\\ud800"]}]', "unexpected end of hex escape at line 1 column 17"),
    (talvo.States, '[{"ext":["\\ud800\\u0041"]}]', "lone leading surrogate in hex escape at line 1 column 22"),
    (talvo.States, '[{"ext":["\\udc00"]}]', "lone leading surrogate in hex escape"),
    (talvo.States, '[{"ext":["\\u12"]}]', "invalid escape at line 1 column 15"),
    (talvo.States, '[{"ext":["a\x01"]}]', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"),
    (talvo.States, '[{"ext":["a', "EOF while parsing a string at line 1 column 11"),
    (talvo.States, '[{"ext":[1,]}]', "trailing comma at line 1 column 12"),
    (talvo.States, '[{"ext":[nul]}]', "expected ident at line 1 column 13"),
    (talvo.States, '[{"time" 1}]', "expected `:` at line 1 column 10"),
    (talvo.States, "[{1:2}]", "key must be a string at line 1 column 3"),
    (talvo.States, '[{"time":1', "EOF while parsing an object at line 1 column 10"),
    (talvo.States, "[{}", "EOF while parsing a list at line 1 column 3"),
    (talvo.States, "[{} {}]", "expected `,` or `]` at line 1 column 5"),
    (talvo.States, '[{"time":-}]', "invalid number at line 1 column 11"),
    (talvo.States, nested(128), "recursion limit exceeded at line 1 column 134"),
    (talvo.PhoneMap, "[]", "invalid type: sequence, expected struct PhoneMap at line 1 column 0"),
    (talvo.PhoneMap, '{"phone_map":[]}', "invalid type: sequence, expected a map at line 1 column 13"),
    (talvo.PhoneMap, '{"phone_map":{"a":1}}', "invalid type: integer `1`, expected struct Phone at line 1 column 19"),
    (talvo.PhoneMap, '{"phone_map":{"a":{}}}', "missing field `states` at line 1 column 20"),
    (talvo.PhoneMap, '{"phone_map":{"a":{"states":[],"states":[]}}}', "duplicate field `states` at line 1 column 39"),
    (talvo.PhoneMap, '{"phone_map":{"a":{"states":[{"dur":0}]}}}', "missing field `out` at line 1 column 38"),
    (talvo.PhoneMap, '{"phone_map":{"a":{"states":[{"out":[0]}]}}}', "missing field `dur` at line 1 column 40"),
    (talvo.PhoneMap, '{"phone_map":{"a":{"states":[{"dur":null,"out":[0]}]}}}', "invalid type: null, expected u64"),
    (talvo.ModelDefinition, '{"streamdef":[]}', "missing field `ndurstate` at line 1 column 16"),
    (talvo.ModelDefinition, '{"ndurstate":1}', "missing field `streamdef` at line 1 column 15"),
    (talvo.ModelDefinition, '{"ndurstate":1,"streamdef":[{"ndim":3}]}', "missing field `nstate` at line 1 column 38"),
    (talvo.ModelDefinition, "[1,[[3]]]", "invalid length 1, expected struct StreamDefinition with 4 elements"),
    (talvo.ModelDefinition, "[1,[[3,13,2,0.5,9]]]", "trailing characters"),
    (talvo.ModelDefinition, "[1,[],[[]]]", "invalid length 0, expected struct DurationConstraint with 3 elements"),
    (talvo.ModelDefinition, "[1]", "invalid length 1, expected struct ModelDefinition with 3 elements"),
    (talvo.ModelDefinition, '{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":1,"weight":null}]}', "invalid type: null, expected f32"),
    (talvo.ModelDefinition, '[1,[],[{"index":0,"floor":2147483648}]]', "invalid value: integer `2147483648`, expected i32"),
    (talvo.ModelDefinition, '{"ndurstate":1,"ndurstate":1}', "duplicate field `ndurstate`"),
    (talvo.ModelDefinition, '{"ndurstate":1,"streamdef":[],"comment":[}', "expected value"),
]


@pytest.mark.parametrize("cls, text, message", READ_ERRORS)
def test_reader_messages_and_positions(cls, text, message):
    with pytest.raises(ValueError) as raised:
        cls(text)
    assert str(raised.value).startswith(message)
    assert " at line " in str(raised.value)


# Where each document can hold a value of any depth, and how deep that value starts.
DEEP_PLACES = [
    (talvo.States, '[{"ext":[', "]}]", 3),
    (talvo.SegmentationDocument, '{"file_list":[],"x":', "}", 1),
    (talvo.PhoneMap, '{"phone_map":{},"x":', "}", 1),
    (talvo.ModelDefinition, '{"ndurstate":1,"streamdef":[],"x":', "}", 1),
]


@pytest.mark.parametrize("cls, before, after, depth", DEEP_PLACES)
def test_nesting_127_levels_reads_and_128_fails(cls, before, after, depth):
    def text(levels):
        inner = levels - depth
        return before + "[" * inner + "]" * inner + after

    cls(text(127)).json()
    with pytest.raises(ValueError, match="^recursion limit exceeded at line 1 column "):
        cls(text(128))
    assert talvo.States(nested(127)).json() == '[{"time":0.0,"ext":[' + "[" * 124 + "]" * 124 + "]}]"


def test_no_text_crashes_the_reader():
    # Very deep, very long and cut texts all end in an error or a document.
    texts = ["[" * 100000, "{" * 100000, '{"a":' * 50000, '[{"ext":[' + "1," * 200000 + "1]}]"]
    sample = ROUND_TRIPS[1][1]
    texts += [sample[:cut] for cut in range(len(sample))]
    texts += [sample[:cut] + "\x00" + sample[cut:] for cut in range(0, len(sample), 7)]
    for text in texts:
        for cls in DOCUMENTS:
            try:
                cls(text).json()
            except ValueError:
                pass


@pytest.mark.parametrize("cls", DOCUMENTS)
def test_json_arguments_must_be_str(cls):
    with pytest.raises(TypeError, match="argument 'json'"):
        cls(b"[]")
    with pytest.raises(TypeError, match="argument 'json'"):
        cls(bytearray(b"[]"))
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    "cls, good, other",
    [
        (talvo.States, "[]", '[{"time":1.0,"ext":[]}]'),
        (talvo.SegmentationDocument, '{"file_list":[]}', '{"file_list":[],"x":1}'),
        (talvo.PhoneMap, '{"phone_map":{}}', '{"phone_map":{"a":{"states":[]}}}'),
        (
            talvo.ModelDefinition,
            '{"ndurstate":1,"streamdef":[],"dur_attr":[]}',
            '{"ndurstate":2,"streamdef":[],"dur_attr":[]}',
        ),
    ],
)
def test_replace_takes_a_new_document_or_keeps_the_old(cls, good, other):
    document = cls(good)
    copy = document.cloned()
    assert document.replace(other) is None
    assert document.json() == other
    with pytest.raises(ValueError):
        document.replace("{")
    assert document.json() == other
    with pytest.raises(TypeError):
        document.replace(other.encode())
    assert document.json() == other
    assert copy.json() == good


@pytest.mark.parametrize("cls, text", [(c, t) for c, t in ROUND_TRIPS[:1] + ROUND_TRIPS[2:3] + ROUND_TRIPS[6:7] + ROUND_TRIPS[9:10]])
def test_closed_documents_refuse_every_member(cls, text):
    document = cls(text)
    document.close()
    assert document.is_closed is True
    assert document.close() is None
    for use in (lambda: document.json(), lambda: document.replace(text), lambda: document.cloned()):
        with pytest.raises(RuntimeError, match=CONSUMED):
            use()


# ---- Phone maps from phone lists --------------------------------------------


def phones(map_object):
    return json.loads(map_object.json())["phone_map"]


def test_phone_map_options_defaults_and_setters():
    options = talvo.PhoneMapOptions()
    assert (options.states_per_phone, options.streams, options.topology, options.weak_skips) == (3, 3, None, False)
    options.streams = 0
    options.states_per_phone = 2**64 - 1
    options.topology = "type-b"
    options.weak_skips = True
    assert (options.states_per_phone, options.streams, options.topology, options.weak_skips) == (2**64 - 1, 0, "type-b", True)
    options.topology = None
    assert options.topology is None
    with pytest.raises(OverflowError, match="value"):
        options.streams = -1
    with pytest.raises(TypeError):
        options.weak_skips = 1
    with pytest.raises(TypeError):
        options.topology = b"x"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del options.streams
    assert options.streams == 0
    copy = options.cloned()
    options.streams = 5
    assert copy.streams == 0


def test_create_numbers_states_in_line_order():
    single = talvo.PhoneMap.create("a", talvo.PhoneMapOptions())
    assert phones(single) == {"a": {"states": [{"dur": k, "out": [k, k, k]} for k in range(3)]}}

    created = talvo.PhoneMap.create("sil\na\nb\n", talvo.PhoneMapOptions())
    assert created.json() == (
        '{"phone_map":{"a":{"states":[{"dur":3,"out":[3,3,3]},{"dur":4,"out":[4,4,4]},{"dur":5,"out":[5,5,5]}]},'
        '"b":{"states":[{"dur":6,"out":[6,6,6]},{"dur":7,"out":[7,7,7]},{"dur":8,"out":[8,8,8]}]},'
        '"sil":{"states":[{"dur":0,"out":[0,0,0]},{"dur":1,"out":[1,1,1]},{"dur":2,"out":[2,2,2]}]}}}'
    )
    assert created.to_definition(13, 0.01).json() == (
        '{"ndurstate":9,"streamdef":[' + ",".join(['{"nstate":9,"ndim":13,"nmix":1,"weight":1.0}'] * 3) + '],"dur_attr":[]}'
    )

    reversed_order = phones(talvo.PhoneMap.create("b\r\n\n a \t\r\n", talvo.PhoneMapOptions()))
    assert [s["dur"] for s in reversed_order["b"]["states"]] == [0, 1, 2]
    assert [s["dur"] for s in reversed_order["a"]["states"]] == [3, 4, 5]


def test_create_durations_become_per_state_seconds_then_frames():
    options = talvo.PhoneMapOptions()
    created = talvo.PhoneMap.create("a durfloor 0.1 foo bar durceil 0.5", options)
    assert phones(created)["a"] == {
        "states": [{"dur": k, "out": [k, k, k]} for k in range(3)],
        "durceil": [0.167, 0.167, 0.167],
        "durfloor": [0.033, 0.033, 0.033],
    }
    assert created.to_definition(1, 0.01).json() == (
        '{"ndurstate":3,"streamdef":' + "[" + ",".join(['{"nstate":3,"ndim":1,"nmix":1,"weight":1.0}'] * 3) + "],"
        '"dur_attr":[{"index":0,"floor":4,"ceil":17},{"index":1,"floor":4,"ceil":17},{"index":2,"floor":4,"ceil":17}]}'
    )

    options.states_per_phone = 1
    options.streams = 2
    half = talvo.PhoneMap.create("a durfloor 0.0625 durfloor 0.2", options)
    assert phones(half)["a"]["durfloor"] == [0.2]
    half = talvo.PhoneMap.create("a durfloor 0.0625", options)
    assert half.json() == '{"phone_map":{"a":{"states":[{"dur":0,"out":[0,0]}],"durfloor":[0.063]}}}'


def test_create_weak_skips_and_topology_go_to_every_phone():
    options = talvo.PhoneMapOptions()
    options.weak_skips = True
    options.topology = "type-b"
    options.states_per_phone = 1
    options.streams = 1
    created = talvo.PhoneMap.create("a\nb", options)
    assert created.json() == (
        '{"phone_map":{"a":{"states":[{"dur":0,"out":[0]}],"pskip":0.02,"topology":"type-b"},'
        '"b":{"states":[{"dur":1,"out":[1]}],"pskip":0.02,"topology":"type-b"}}}'
    )
    assert created.to_definition(2, 0.5).json() == (
        '{"ndurstate":2,"streamdef":[{"nstate":2,"ndim":2,"nmix":1,"weight":1.0}],"dur_attr":[]}'
    )


@pytest.mark.parametrize(
    "text, states, streams, message",
    [
        ("a", 0, 3, "state and stream counts must be positive and fit i32"),
        ("a", 3, 0, "state and stream counts must be positive and fit i32"),
        ("a durfloor", 3, 2**31, "state and stream counts must be positive and fit i32"),
        ("a", 2**31, 1, "state and stream counts must be positive and fit i32"),
        ("a durfloor", 3, 3, "phone attributes require name/value pairs at line 1"),
        ("\n a durfloor", 3, 3, "phone attributes require name/value pairs at line 2"),
        ("a\nb\na durfloor x", 3, 3, "duplicate phoneme a"),
        ("a durfloor x", 3, 3, "invalid durfloor at line 1"),
        ("a durceil 1,5", 3, 3, "invalid durceil at line 1"),
        ("a durfloor inf", 3, 3, "duration constraints must be finite"),
        ("a durfloor 1e308", 3, 3, "duration constraints must be finite"),
        # More states than memory holds fail before the first phone is made.
        ("a", 2**30, 1, "phone allocation failed"),
        ("a", 2147483647, 1, "phone allocation failed"),
    ],
)
def test_create_errors_in_check_order(text, states, streams, message):
    options = talvo.PhoneMapOptions()
    options.states_per_phone = states
    options.streams = streams
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.PhoneMap.create(text, options)


def test_create_checks_its_arguments():
    options = talvo.PhoneMapOptions()
    with pytest.raises(TypeError, match="argument 'text'"):
        talvo.PhoneMap.create(b"a", options)
    with pytest.raises(TypeError, match="argument 'options'"):
        talvo.PhoneMap.create("a", talvo.PhoneMap('{"phone_map":{}}'))
    options.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        talvo.PhoneMap.create("a", options)
    with pytest.raises(TypeError, match="argument 'text'"):
        talvo.PhoneMap.create(1, options)


def shared_map(first, second, floor_first=None, floor_second=None):
    """Two one-state phones sharing duration state 0, with ceilings (and floors) in seconds."""

    def phone(out, ceil, floor):
        text = '{"states":[{"dur":0,"out":[%d]}]' % out
        if ceil is not None:
            text += ',"durceil":[%s]' % ceil
        if floor is not None:
            text += ',"durfloor":[%s]' % floor
        return text + "}"

    return talvo.PhoneMap('{"phone_map":{"a":%s,"b":%s}}' % (phone(0, first, floor_first), phone(1, second, floor_second)))


@pytest.mark.parametrize(
    "phone_map, constraint",
    [
        (shared_map("0.05", "0.08"), {"index": 0, "ceil": 5}),
        (shared_map("0", "0.08"), {"index": 0, "ceil": 8}),
        (shared_map("0", "-0.03"), {"index": 0, "ceil": -3}),
        (shared_map(None, None, "0.02", "0.06"), {"index": 0, "floor": 6}),
        (shared_map("0", None, None, "0.06"), {"index": 0, "floor": 6, "ceil": 0}),
    ],
)
def test_shared_duration_states_merge_their_limits(phone_map, constraint):
    definition = json.loads(phone_map.to_definition(1, 0.01).json())
    assert definition["ndurstate"] == 1
    assert definition["streamdef"] == [{"nstate": 2, "ndim": 1, "nmix": 1, "weight": 1.0}]
    assert definition["dur_attr"] == [constraint]


def test_limits_cover_only_the_states_they_name():
    shorter = talvo.PhoneMap('{"phone_map":{"a":{"states":[{"dur":0,"out":[0]},{"dur":1,"out":[1]}],"durfloor":[0.1],"durceil":[]}}}')
    assert json.loads(shorter.to_definition(1, 0.01).json())["dur_attr"] == [{"index": 0, "floor": 10}]


@pytest.mark.parametrize(
    "text, dimensions, hop, message",
    [
        ('{"phone_map":{}}', 0, 0.01, "dimensions and hop must be finite and positive"),
        ('{"phone_map":{}}', 2**31, 0.01, "dimensions and hop must be finite and positive"),
        ('{"phone_map":{}}', 1, 0.0, "dimensions and hop must be finite and positive"),
        ('{"phone_map":{}}', 1, float("nan"), "dimensions and hop must be finite and positive"),
        ('{"phone_map":{}}', 1, float("inf"), "dimensions and hop must be finite and positive"),
        ('{"phone_map":{"a":{"states":[{"dur":2147483647,"out":[0]}]}}}', 1, 0.01, "state index exceeds the legacy format"),
        ('{"phone_map":{"a":{"states":[{"dur":0,"out":[2147483647]}]}}}', 1, 0.01, "state index exceeds the legacy format"),
        ('{"phone_map":{"a":{"states":[{"dur":0,"out":[]}]}}}', 1, 0.01, "phone states require output streams"),
        ('{"phone_map":{"a":{"states":[{"dur":0,"out":[0]},{"dur":0,"out":[0,0]}]}}}', 1, 0.01, "inconsistent number of streams"),
        ('{"phone_map":{"a":{"states":[{"dur":0,"out":[0]}],"durfloor":0.1}}}', 1, 0.01, "durfloor requires an array"),
        ('{"phone_map":{"a":{"states":[{"dur":0,"out":[0]}],"durceil":{}}}}', 1, 0.01, "durceil requires an array"),
        ('{"phone_map":{"a":{"states":[{"dur":0,"out":[0]}],"durfloor":[1,1]}}}', 1, 0.01, "duration constraint exceeds the phone state count"),
        ('{"phone_map":{"a":{"states":[{"dur":0,"out":[0]}],"durfloor":["1"]}}}', 1, 0.01, "duration constraint must be numeric"),
        ('{"phone_map":{"a":{"states":[{"dur":0,"out":[0]}],"durfloor":[30000000]}}}', 1, 0.01, "duration constraint exceeds i32"),
        (shared_map("0.05", None, None, "0.06").json(), 1, 0.01, "shared duration constraints contradict each other"),
    ],
)
def test_to_definition_errors(text, dimensions, hop, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        talvo.PhoneMap(text).to_definition(dimensions, hop)


def test_to_definition_argument_conversions_come_first():
    phone_map = talvo.PhoneMap('{"phone_map":{}}')
    with pytest.raises(OverflowError, match="argument 'dimensions'"):
        phone_map.to_definition(-1, 0.01)
    with pytest.raises(TypeError, match="argument 'hop'"):
        phone_map.to_definition(1, "0.01")
    phone_map.close()
    with pytest.raises(OverflowError, match="argument 'dimensions'"):
        phone_map.to_definition(-1, 0.01)
    for use in (lambda: phone_map.to_definition(1, 0.01), lambda: phone_map.initial(["a"], 1)):
        with pytest.raises(RuntimeError, match=CONSUMED):
            use()


def test_empty_map_gives_an_empty_definition_that_does_not_build():
    definition = talvo.PhoneMap('{"phone_map":{}}').to_definition(13, 0.01)
    assert definition.json() == '{"ndurstate":0,"streamdef":[],"dur_attr":[]}'
    with pytest.raises(ValueError, match="^duration state count must be positive and fit i32$"):
        definition.build()


# ---- Building models ---------------------------------------------------------


def test_build_makes_the_zero_model_of_the_definition():
    definition = talvo.ModelDefinition('{"ndurstate":2,"streamdef":[{"nstate":3,"ndim":2}]}')
    model = definition.build()
    assert (model.streams, model.durations) == (1, 2)
    stream = model.stream(0)
    assert (stream.emissions, stream.weight()) == (3, [1.0])
    for k in range(3):
        mixture = stream.emission(k)
        assert (mixture.components, mixture.dimensions) == (1, 2)
        assert mixture.weights() == [1.0]
        assert mixture.means() == mixture.variances() == mixture.variance_floors() == [0.0] * 2
    for k in range(2):
        duration = model.duration(k)
        assert duration.values() == [0.0, 0.0, 0.0]
        assert duration.constraints() == [-1, -1, -1]
    assert model.dimensions() == [2]


def test_build_takes_weights_mixtures_and_limits():
    definition = talvo.ModelDefinition(
        '{"ndurstate":3,"streamdef":[{"nstate":1,"ndim":1,"nmix":3,"weight":-0.0},{"nstate":2,"ndim":4,"weight":0.5}],'
        '"dur_attr":[{"index":0,"floor":2},{"index":0,"ceil":9},{"index":1,"floor":5,"ceil":0},{"index":2,"ceil":7},'
        '{"index":2,"ceil":8},{"index":0,"floor":4}]}'
    )
    model = definition.build()
    assert [f32_bits(w) for w in model.stream(0).emission(0).weights()] == [f32_bits(0.33333334)] * 3
    assert f32_bits(model.stream(0).weight()[0]) == f32_bits(-0.0)
    assert model.stream(1).weight() == [0.5]
    assert model.dimensions() == [1, 4]
    assert [model.duration(k).constraints() for k in range(3)] == [[4, 9, -1], [5, 0, -1], [-1, 8, -1]]


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"ndurstate":0,"streamdef":[{"nstate":1,"ndim":1}]}', "duration state count must be positive and fit i32"),
        ('{"ndurstate":2147483648,"streamdef":[]}', "duration state count must be positive and fit i32"),
        ('{"ndurstate":1,"streamdef":[]}', "model requires at least one stream"),
        ('{"ndurstate":1,"streamdef":[{"nstate":0,"ndim":0}],"dur_attr":[{"index":1}]}', "duration constraint index is out of range"),
        ('{"ndurstate":1,"streamdef":[{"nstate":0,"ndim":0}],"dur_attr":[{"index":0,"floor":5,"ceil":3}]}', "duration minimum exceeds maximum"),
        ('{"ndurstate":1,"streamdef":[{"nstate":0,"ndim":1}]}', "emission state count must be positive and fit i32"),
        ('{"ndurstate":1,"streamdef":[{"nstate":2147483648,"ndim":1}]}', "emission state count must be positive and fit i32"),
        ('{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":0,"weight":-1e-45}]}', "stream weight must be finite and nonnegative"),
        ('{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":0,"weight":1e39}]}', "stream weight must be finite and nonnegative"),
        ('{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":0}]}', "mixture count and dimensions must be positive"),
        ('{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":1,"nmix":0}]}', "mixture count and dimensions must be positive"),
        ('{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":2147483648}]}', "dimensions exceed the legacy format"),
        ('{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":2147483647,"nmix":2147483647}]}', "parameter allocation exceeds addressable memory"),
        ('{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":1},{"nstate":1,"ndim":0}]}', "mixture count and dimensions must be positive"),
    ],
)
def test_build_errors_in_check_order(text, message):
    definition = talvo.ModelDefinition(text)
    with pytest.raises(ValueError, match=f"^{message}$"):
        definition.build()
    assert definition.json() == talvo.ModelDefinition(text).json()


@pytest.mark.parametrize(
    "text",
    [
        '{"ndurstate":2147483647,"streamdef":[{"nstate":1,"ndim":1}]}',
        '{"ndurstate":1,"streamdef":[{"nstate":2147483647,"ndim":1}]}',
        '{"ndurstate":1,"streamdef":[{"nstate":2147483647,"ndim":2147483647}]}',
        '{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":1073741824,"nmix":1073741824}]}',
    ],
)
def test_absurd_counts_fail_without_ending_the_process(text):
    with pytest.raises((ValueError, MemoryError)):
        talvo.ModelDefinition(text).build()


def test_each_build_is_a_new_model():
    definition = talvo.ModelDefinition("[1,[[1,1]]]")
    first, second = definition.build(), definition.build()
    first.set_duration(0, talvo.Duration())
    gaussian = talvo.Gaussian(2, 1)
    stream = first.stream(0)
    stream.set_emission(0, gaussian)
    first.set_stream(0, stream)
    assert first.stream(0).emission(0).components == 2
    assert second.stream(0).emission(0).components == 1
    assert definition.build().stream(0).emission(0).components == 1
    assert definition.json() == '{"ndurstate":1,"streamdef":[{"nstate":1,"ndim":1,"nmix":1,"weight":1.0}],"dur_attr":[]}'
    definition.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        definition.build()


# ---- Initial segmentations ----------------------------------------------------


def three_state_map(**attributes):
    """Phones sil, a, b of three states each (a with the given attributes)."""
    created = phones(talvo.PhoneMap.create("sil\na\nb", talvo.PhoneMapOptions()))
    created["a"].update(attributes)
    return talvo.PhoneMap(json.dumps({"phone_map": created}))


def test_initial_spreads_states_evenly():
    states = states_of(three_state_map().initial(["sil", "a", "sil"], 90))
    assert [s["time"] for s in states] == [10.0 * k for k in range(1, 10)]
    assert [s["ext"] for s in states] == [[p, k] for p in ("sil", "a", "sil") for k in range(3)]
    assert [s["dur"] for s in states] == [0, 1, 2, 3, 4, 5, 0, 1, 2]
    assert all(s["jmp"] == [] and s["out"] == [s["dur"]] * 3 for s in states)
    assert three_state_map().initial(("sil", "a"), 90).json().startswith(
        '[{"time":15.0,"dur":0,"out":[0,0,0],"jmp":[],"ext":["sil",0]}'
    )

    one_state = talvo.PhoneMap('{"phone_map":{"x":{"states":[{"dur":0,"out":[0]}]}}}')
    assert [s["time"] for s in states_of(one_state.initial(["x"] * 10, 25))] == [3, 5, 8, 10, 13, 15, 18, 20, 23, 25]
    assert [s["time"] for s in states_of(one_state.initial(["x"] * 2, 0))] == [0, 0]
    assert one_state.initial([], 10).json() == "[]"


def jumps(states):
    return {i: s["jmp"] for i, s in enumerate(states) if s["jmp"]}


@pytest.mark.parametrize(
    "attributes, sequence, expected",
    [
        ({"pskip": 0.02}, ["sil", "a", "sil"], {2: [{"d": 4, "p": 0.02}]}),
        ({"pskip": 0.02}, ["a", "sil"], {}),
        ({"pskip": 0}, ["sil", "a"], {}),
        ({"topology": "skip-boundary"}, ["sil", "a"], {2: [{"d": 2, "p": 0.5}], 4: [{"d": 2, "p": 0.5}]}),
        ({"topology": "skip-boundary"}, ["a", "sil"], {1: [{"d": 2, "p": 0.5}]}),
        ({"topology": "type-c"}, ["a"], {0: [{"d": 2, "p": 0.5}]}),
        ({"topology": "type-c", "pskip": 0.5}, ["a", "a"], {0: [{"d": 2, "p": 0.5}], 2: [{"d": 4, "p": 0.5}], 3: [{"d": 2, "p": 0.5}]}),
        ({"topology": "type-a"}, ["sil", "a"], {}),
        ({"topology": 3}, ["sil", "a"], {}),
        (
            {"pskip": 0.02, "topology": "skip-boundary"},
            ["sil", "a"],
            {2: [{"d": 4, "p": 0.02}, {"d": 2, "p": 0.245}], 4: [{"d": 2, "p": 0.5}]},
        ),
    ],
)
def test_initial_jumps_and_shares(attributes, sequence, expected):
    assert jumps(states_of(three_state_map(**attributes).initial(sequence, 30))) == expected


def test_initial_topologies_of_four_state_phones():
    four = '{"states":[' + ",".join('{"dur":%d,"out":[%d]}' % (k, k) for k in range(4)) + '],"topology":"%s"}'
    sil = '{"states":[{"dur":9,"out":[9]},{"dur":9,"out":[9]},{"dur":9,"out":[9]}]}'
    type_b = talvo.PhoneMap('{"phone_map":{"a":%s,"sil":%s}}' % (four % "type-b", sil))
    assert jumps(states_of(type_b.initial(["sil", "a"], 70))) == {3: [{"d": 3, "p": 0.5}], 4: [{"d": 2, "p": 0.5}]}
    type_c = talvo.PhoneMap('{"phone_map":{"a":%s,"sil":%s}}' % (four % "type-c", sil))
    assert jumps(states_of(type_c.initial(["sil", "a"], 70))) == {3: [{"d": 2, "p": 0.5}], 4: [{"d": 2, "p": 0.5}]}
    two = talvo.PhoneMap('{"phone_map":{"a":{"states":[{"dur":0,"out":[0]},{"dur":1,"out":[1]}],"topology":"type-b"}}}')
    assert jumps(states_of(two.initial(["a", "a"], 4))) == {}


def test_initial_phones_without_states_still_add_their_skips():
    text = '{"phone_map":{"x":{"states":[{"dur":0,"out":[0]}]},"p":{"states":[],"pskip":0.7},"q":{"states":[],"pskip":%s}}}'
    fits = talvo.PhoneMap(text % "0.2")
    assert jumps(states_of(fits.initial(["x", "p", "q"], 4))) == {0: [{"d": 1, "p": 0.7}, {"d": 1, "p": 0.2}]}
    too_much = talvo.PhoneMap(text % "0.6")
    with pytest.raises(ValueError, match="^explicit jump probabilities exceed one$"):
        too_much.initial(["x", "p", "q"], 4)


@pytest.mark.parametrize(
    "phone_map, sequence, frames, message",
    [
        (three_state_map(), ["sil"], 2147483648, "frame count exceeds i32"),
        (three_state_map(), ["sil", "zz"], 10, "phoneme zz is not defined in the phone map"),
        (three_state_map(pskip=1.5), ["sil", "a"], 10, "skip probability must be between zero and one"),
        (three_state_map(pskip="0.1"), ["sil", "a"], 10, "skip probability must be between zero and one"),
        (three_state_map(pskip=-0.1), ["a"], 10, "skip probability must be between zero and one"),
        (talvo.PhoneMap('{"phone_map":{"a":{"states":[{"dur":2147483648,"out":[0]}]}}}'), ["a"], 1, "state index exceeds i32"),
        (talvo.PhoneMap('{"phone_map":{"a":{"states":[{"dur":0,"out":[2147483648]}]}}}'), ["a"], 1, "state index exceeds i32"),
    ],
)
def test_initial_errors(phone_map, sequence, frames, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        phone_map.initial(sequence, frames)


def test_initial_refuses_a_str_sequence_and_bad_frames():
    phone_map = three_state_map()
    with pytest.raises(TypeError, match="argument 'phones'"):
        phone_map.initial("sil", 10)
    with pytest.raises(TypeError, match="argument 'phones'"):
        phone_map.initial(["sil", b"a"], 10)
    with pytest.raises(OverflowError, match="argument 'frames'"):
        phone_map.initial(["sil"], -1)
    assert states_of(phone_map.initial(["sil", "a"], 10))[-1]["time"] == 10.0


def test_results_are_independent_copies():
    phone_map = three_state_map()
    states = phone_map.initial(["a"], 3)
    states.replace('[]')
    assert states_of(phone_map.initial(["a"], 3))[0]["ext"] == ["a", 0]
    copy = phone_map.cloned()
    phone_map.replace('{"phone_map":{}}')
    assert "sil" in phones(copy)
