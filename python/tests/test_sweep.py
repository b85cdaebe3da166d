"""quarvel.sweep: the command line's batch as rows, from a study file or a
dict; slices, resuming, Ctrl-C and progress, and studies refused."""
import csv
import os
import signal
import subprocess
import threading

import pytest

import quarvel

STUDY = """resolution = 64
flow = true
closure = [0, 5]
output = "{output}"

[sweep]
fractal-dimension = [2.2, 2.6]
method = ["brown", "kestle"]
realisations = 2
"""


def study_dict(output):
    """STUDY as a dict, spelt as Python spells keywords."""
    return {"resolution": 64, "flow": True, "closure": [0, 5], "output": output,
            "sweep": {"fractal_dimension": [2.2, 2.6], "method": ["brown", "kestle"], "realisations": 2}}


def as_csv(value):
    """A value as the summary CSV writes it: figures with 10 digits, nothing for None."""
    if value is None:
        return ""
    if isinstance(value, float):
        return "%.10g" % value
    return str(value)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


@pytest.fixture(scope="module")
def batch(cli, tmp_path_factory):
    """The study run by quarvel-cli --batch: its folder and its summary's lines
    (the run rows; the statistics rows are in summary.stats.csv beside it)."""
    folder = tmp_path_factory.mktemp("batch")
    (folder / "study.toml").write_text(STUDY.format(output=folder / "cli"))
    subprocess.run([cli, "--quiet", "--batch", str(folder / "study.toml")], check=True, capture_output=True)
    return folder, read_csv(folder / "cli" / "summary.csv")


def test_rows_are_the_command_lines(batch, tmp_path):
    folder, expected = batch
    rows = quarvel.sweep(study_dict(tmp_path / "py"), jobs=1, threads=1)
    assert list(rows[0]) == expected[0]
    assert [[as_csv(v) for v in row.values()] for row in rows] == expected[1:]
    assert rows[0]["run"] == "D2.2-brown-0001" and rows[0]["realisation"] == 1
    assert len(rows) == 8
    stats = rows.statistics
    assert stats[0]["run"] == "mean" and stats[0]["fractal_dimension"] == 2.2 and stats[0]["seed1"] is None
    assert [[as_csv(v) for v in row.values()] for row in stats] == read_csv(folder / "cli" / "summary.stats.csv")[1:]
    # The same study from its file, on every core, writes the same summary.
    again = quarvel.sweep(folder / "study.toml", summary=tmp_path / "again.csv")
    assert again == rows
    assert (tmp_path / "again.csv").read_bytes() == (folder / "cli" / "summary.csv").read_bytes()
    assert (tmp_path / "py" / "summary.csv").read_bytes() == (folder / "cli" / "summary.csv").read_bytes()


def test_slices_and_resume(batch, tmp_path):
    folder, expected = batch
    runs = [row for row in expected[1:] if row[0] not in ("mean", "std", "min", "max")]
    first = quarvel.sweep(study_dict(tmp_path / "out"), batch_range=(1, 4))
    second = quarvel.sweep(study_dict(tmp_path / "out"), batch_range=(4, 9))
    joined = [row for row in first + second if row["run"] not in ("mean", "std", "min", "max")]
    assert [[as_csv(v) for v in row.values()] for row in joined] == runs
    # Every run is complete now: resuming makes none again.
    figures = tmp_path / "out" / "D2.6-kestle-0002.figures.csv"
    made = figures.stat().st_ino
    resumed = quarvel.sweep(study_dict(tmp_path / "out"), resume=True)
    assert figures.stat().st_ino == made
    assert [[as_csv(v) for v in row.values()] for row in resumed] == expected[1:]


def interrupt_once():
    sent = []

    def callback(fraction):
        if not sent:
            sent.append(fraction)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    return callback


def test_ctrl_c_stops_the_sweep_without_a_summary(tmp_path):
    with pytest.raises(KeyboardInterrupt) as raised:
        quarvel.sweep(study_dict(tmp_path / "out"), progress=interrupt_once())
    assert getattr(raised.value, "__notes__", None) == [
        "quarvel.sweep: cancelled; the runs finished before stay written, no summary."]
    assert os.listdir(tmp_path / "out") == []  # no run, no summary, no temporary


def test_progress_rises_and_an_exception_from_it_stops_the_sweep(tmp_path):
    seen = []
    quarvel.sweep(study_dict(tmp_path / "out"), progress=seen.append, jobs=2)
    assert seen and seen == sorted(seen) and 0 <= seen[0] and seen[-1] <= 1

    def refuse(fraction):
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        quarvel.sweep(study_dict(tmp_path / "again"), progress=refuse)
    assert not (tmp_path / "again" / "summary.csv").exists()


@pytest.mark.parametrize("change, message", [
    (lambda s: s.update(fractal_dimenson=2.2), "fractal_dimenson: unknown key"),
    (lambda s: s.update(resolution="64"), "resolution: expected a whole number, got a string"),
    (lambda s: s["sweep"].update(std_dev=[]), "sweep.std_dev: an empty list"),
    (lambda s: s["sweep"].update(std_dev=[1, -1]), "sweep.std_dev: Standard deviation -1 must be positive."),
    (lambda s: s["sweep"].update(method=["brown", "voss"]), 'sweep.method: "voss" is not one of'),
    (lambda s: s.update(run=[{"std_dev": 2}]), "give either a [sweep] table or [[run]] tables"),
])
def test_bad_studies_raise_value_error_naming_the_key(tmp_path, change, message):
    study = study_dict(tmp_path / "out")
    change(study)
    with pytest.raises(ValueError) as raised:
        quarvel.sweep(study)
    assert message in str(raised.value)
    assert not (tmp_path / "out").exists()


def test_bad_arguments(batch, tmp_path):
    folder, _ = batch
    (tmp_path / "bad.toml").write_text('output = "x"\n[sweep]\nstd-dev = [1, 2\n')
    with pytest.raises(ValueError, match="bad.toml:4: missing array separator"):
        quarvel.sweep(tmp_path / "bad.toml")
    with pytest.raises(ValueError, match=r"batch_range: \(3, 10\) must satisfy 1 <= A < B <= 9"):
        quarvel.sweep(folder / "study.toml", batch_range=(3, 10))
    with pytest.raises(ValueError, match="resume: needs the study's output folder"):
        quarvel.sweep({"sweep": {"std_dev": [1]}}, resume=True)
    with pytest.raises(TypeError, match="not a str"):
        quarvel.sweep({"sweep": {1: [1]}})
    with pytest.raises(OSError, match="missing.toml"):
        quarvel.sweep(tmp_path / "missing.toml")
    # Nothing kept but the rows.
    rows = quarvel.sweep({"sweep": {"std_dev": [1]}})
    assert [row["run"] for row in rows] == ["s1-0001"]
    assert [row["run"] for row in rows.statistics] == ["mean", "std", "min", "max"]


def test_outputs_over_the_study_and_nul_paths_are_refused(tmp_path):
    study = tmp_path / "u.toml"
    text = f'output = "{tmp_path / "out"}"\n[sweep]\nstd-dev = [1]\n'
    study.write_text(text)
    (tmp_path / "link.csv").symlink_to(study)
    for summary in (study, tmp_path / "." / "u.toml", tmp_path / "link.csv", str(study)):
        with pytest.raises(ValueError, match="would replace the study file"):
            quarvel.sweep(study, summary=summary)
        assert study.read_text() == text
    with pytest.raises(ValueError, match="summary: the path holds a NUL character"):
        quarvel.sweep(study, summary=str(tmp_path / "p\0.csv"))
    with pytest.raises(ValueError, match="study: the path holds a NUL character"):
        quarvel.sweep(str(study) + "\0.csv")
    with pytest.raises(ValueError, match="output: the path holds a NUL character"):
        quarvel.sweep({"output": "out\0x", "sweep": {"std_dev": [1]}})


def test_deep_and_large_studies_are_refused(tmp_path):
    deep = tmp_path / "deep.toml"
    deep.write_text('output = "x"\nclosure = ' + "[" * 10000 + "1" + "]" * 10000 + "\n[sweep]\nstd-dev = [1]\n")
    with pytest.raises(ValueError, match=r"deep.toml:2: closure: nested more than 64 deep"):
        quarvel.sweep(deep)
    large = tmp_path / "large.toml"
    with open(large, "wb") as f:
        f.truncate((16 << 20) + 1)  # sparse
    with pytest.raises(OSError, match="large.toml: 16777217 bytes, larger than a study file may be"):
        quarvel.sweep(large)
