import math
import struct

import pytest

import _talvo_rs as talvo

CONSUMED = "owner has been consumed"


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def rows_of(*rows):
    result = talvo.LikelihoodRows()
    for row in rows:
        result.push(talvo.FileLikelihoods(row))
    return result


def report(iteration, *rows, temperature=1.0, mean=0.0):
    return talvo.IterationReport(iteration, temperature, mean, rows_of(*rows))


def reports_of(*items):
    reports = talvo.IterationReports()
    for item in items:
        reports.push(item)
    return reports


def table(*items):
    return talvo.TrainingResult(talvo.Model(), reports_of(*items)).write_likelihood_csv()


# ---- The likelihood table ---------------------------------------------------------


def test_no_reports_write_no_bytes():
    assert table() == b""
    assert table(report(0)) == b""


def test_one_line_per_row_in_report_then_row_order():
    assert table(report(0, [1.0, 2.5], [])) == b"1,2.5\n\n"
    three_files = ([-1.5, -2], [], [-3])
    assert table(report(0, *three_files), report(1, *three_files)) == b"-1.5,-2\n\n-3\n" * 2
    assert table(report(0, [1], [2]), report(1, [3], [4])) == b"1\n2\n3\n4\n"


@pytest.mark.parametrize(
    "value, written",
    [
        (1.0, b"1"),
        (-2.5, b"-2.5"),
        (0.3, b"0.3"),
        (0.1, b"0.1"),
        (1 / 3, b"0.33333334"),
        (1e-7, b"0.0000001"),
        (1e20, b"100000000000000000000"),
        (-0.0, b"-0"),
        (0.0, b"0"),
        (float("nan"), b"NaN"),
        (float("inf"), b"inf"),
        (float("-inf"), b"-inf"),
        (1e40, b"inf"),
        (1.401298464324817e-45, b"0." + b"0" * 44 + b"1"),
        (3.4028234663852886e38, b"340282350000000000000000000000000000000"),
        (-123456.789, b"-123456.79"),
    ],
)
def test_values_in_their_shortest_plain_form(value, written):
    assert table(report(0, [value])) == written + b"\n"


def test_every_value_reads_back_to_its_32_bit_float():
    values = [f32(x) for x in (1e-30, 7.0e-8, 0.1 + 0.2, 12345.678, -9.87654321e12, 2.0**-149, 6.5e37)]
    line = table(report(0, values)).decode().rstrip("\n")
    assert [f32(float(text)) for text in line.split(",")] == values
    assert all("e" not in text for text in line.split(","))


# ---- FileLikelihoods and LikelihoodRows ----------------------------------------------


def test_file_likelihoods_hold_32_bit_values():
    row = talvo.FileLikelihoods([0.1, 1, True, -2.5])
    assert row.values() == [0.10000000149011612, 1.0, 1.0, -2.5]
    assert row.replace(()) is None
    assert row.values() == []
    row.replace([1e40, float("nan")])
    infinity, nan = row.values()
    assert infinity == math.inf and math.isnan(nan)
    with pytest.raises(TypeError, match="argument 'values'"):
        row.replace("12")
    with pytest.raises(TypeError, match="argument 'values'"):
        talvo.FileLikelihoods([1.0, "x"])
    assert row.values()[0] == math.inf
    for name in ("length", "get", "push"):
        assert not hasattr(row, name)
    copy = row.cloned()
    row.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        row.values()
    assert copy.values()[0] == math.inf


def test_likelihood_rows_list():
    rows = talvo.LikelihoodRows()
    assert rows.get(0) is None
    with pytest.raises(ValueError, match="^collection index out of range$"):
        rows.replace(0, talvo.FileLikelihoods([1.0]))
    row = talvo.FileLikelihoods([1.0])
    rows.push(row)
    row.replace([2.0])
    rows.get(0).replace([3.0])
    assert rows.get(0).values() == [1.0]
    rows.replace(0, row)
    assert rows.get(0).values() == [2.0]
    with pytest.raises(TypeError, match="argument 'value'"):
        rows.push([1.0])
    row.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        rows.push(row)
    assert rows.length == 1


# ---- IterationReport and IterationReports -----------------------------------------------


def test_iteration_report_fields():
    empty = talvo.IterationReport(0, 1.0, -5.0, talvo.LikelihoodRows())
    assert empty.file_likelihoods().length == 0
    assert (empty.iteration, empty.temperature, empty.mean_log_likelihood) == (0, 1.0, -5.0)

    made = report(2**64 - 1, [1.0], [], temperature=0.1, mean=-0.3)
    assert made.iteration == 2**64 - 1
    assert made.temperature == 0.10000000149011612
    assert made.mean_log_likelihood == f32(-0.3)
    made.temperature = 0.1
    assert made.temperature == 0.10000000149011612
    made.mean_log_likelihood = float("nan")
    assert math.isnan(made.mean_log_likelihood)
    made.iteration = 7
    assert made.iteration == 7
    rows = made.file_likelihoods()
    assert [rows.get(i).values() for i in range(rows.length)] == [[1.0], []]


@pytest.mark.parametrize(
    "arguments, error",
    [
        ((-1, 1.0, 0.0), OverflowError),
        ((2**64, 1.0, 0.0), OverflowError),
        ((1.0, 1.0, 0.0), TypeError),
        ((0, "1", 0.0), TypeError),
        ((0, 1.0, None), TypeError),
    ],
)
def test_iteration_report_refuses_bad_numbers(arguments, error):
    with pytest.raises(error):
        talvo.IterationReport(*arguments, talvo.LikelihoodRows())


def test_iteration_report_rows_are_copies():
    rows = rows_of([1.0])
    made = talvo.IterationReport(0, 1.0, 0.0, rows)
    rows.push(talvo.FileLikelihoods([2.0]))
    assert made.file_likelihoods().length == 1
    made.file_likelihoods().clear()
    assert made.file_likelihoods().length == 1
    assert made.set_file_likelihoods(rows) is None
    assert made.file_likelihoods().length == 2
    with pytest.raises(TypeError, match="argument 'rows'"):
        made.set_file_likelihoods(reports_of())
    rows.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        made.set_file_likelihoods(rows)
    with pytest.raises(RuntimeError, match=CONSUMED):
        talvo.IterationReport(0, 1.0, 0.0, rows)
    assert made.file_likelihoods().length == 2


def test_iteration_reports_list():
    reports = reports_of(report(0), report(1))
    assert [reports.get(i).iteration for i in range(reports.length)] == [0, 1]
    reports.get(0).iteration = 9
    assert reports.get(0).iteration == 0
    with pytest.raises(ValueError, match="^collection index out of range$"):
        reports.replace(2, report(5))
    reports.replace(1, report(5))
    assert reports.get(1).iteration == 5
    assert reports.get(2) is None


# ---- TrainingResult --------------------------------------------------------------------


def test_training_result_holds_copies(worked_model):
    reports = reports_of(report(0, [1.0]), report(1, [2.0]))
    result = talvo.TrainingResult(worked_model, reports)
    reports.clear()
    worked_model.replace(talvo.Streams(), talvo.Durations())
    assert result.model().streams == 1
    assert result.iterations().length == 2

    result.model().replace(talvo.Streams(), talvo.Durations())
    taken = result.iterations()
    taken.get(0).iteration = 9
    first = taken.get(0)
    first.temperature = 5.0
    taken.clear()
    assert result.model().streams == 1
    assert [result.iterations().get(i).iteration for i in range(2)] == [0, 1]
    assert result.write_likelihood_csv() == b"1\n2\n"

    assert result.set_model(talvo.Model()) is None
    assert result.model().streams == 0
    assert result.set_iterations(reports_of(report(3, [4.0], [5.0]))) is None
    assert result.write_likelihood_csv() == b"4\n5\n"
    copy = result.cloned()
    result.set_iterations(talvo.IterationReports())
    assert (result.write_likelihood_csv(), copy.write_likelihood_csv()) == (b"", b"4\n5\n")


def test_training_result_checks_its_arguments():
    model = talvo.Model()
    reports = talvo.IterationReports()
    with pytest.raises(TypeError, match="argument 'iterations'"):
        talvo.TrainingResult(model, talvo.LikelihoodRows())
    with pytest.raises(TypeError, match="argument 'model'"):
        talvo.TrainingResult(reports, reports)
    result = talvo.TrainingResult(model, reports)
    model.close()
    with pytest.raises(RuntimeError, match=CONSUMED):
        result.set_model(model)
    with pytest.raises(RuntimeError, match=CONSUMED):
        talvo.TrainingResult(model, reports)
    result.close()
    for use in (
        lambda: result.model(),
        lambda: result.iterations(),
        lambda: result.write_likelihood_csv(),
        lambda: result.set_iterations(reports),
        lambda: result.cloned(),
    ):
        with pytest.raises(RuntimeError, match=CONSUMED):
            use()
    assert result.is_closed
