"""quarvel.analyse: the report's keys, known answers for generated walls and
loaded maps, and values that cannot be computed."""
import json
import math

import numpy as np
import pytest

import quarvel
from support import cli_options, cli_report

REPORT_KEYS = {"grid", "top", "bottom", "aperture", "spectrum", "profile_spectrum_x", "profile_spectrum_y",
               "matching", "parameters"}


def walk(value):
    if isinstance(value, dict):
        for item in value.values():
            yield from walk(item)
    elif isinstance(value, list):
        for item in value:
            yield from walk(item)
    else:
        yield value


@pytest.mark.parametrize("method, name, dimension, size, n", [
    ("brown", "Brown", 2.2, 100.0, 128),
    ("kestle", "Kestle et al", 2.5, 40.0, 128),
    ("vesk", "VESK", 2.35, 64.0, 256),
])
def test_generated_walls_give_their_inputs_back(method, name, dimension, size, n):
    f = quarvel.generate(method=method, fractal_dimension=dimension, physical_size=size, resolution=n,
                         mismatch_length=size / 8)
    report = quarvel.analyse(f)
    assert set(report) - {k for k in report if k.endswith("_reason")} == REPORT_KEYS
    assert report["grid"] == dict(rows=n, columns=n, cell_size_mm=size / n, ring_unit_mm=size, hann_window=False)
    p = report["parameters"]
    assert p["source"] == "generated" and p["method"] == method and p["seed1"] == f.parameters["seed1"]
    assert (p["physical_size_mm"], p["resolution"], p["rows"], p["columns"]) == (size, n, n, n)
    assert p["fractal_dimension"] == dimension and p["mean_aperture_mm"] == f.parameters["mean_aperture"]
    for wall in ("top", "bottom"):
        # The synthesis lays down an exact power law: the fit returns D.
        assert report[wall]["fractal_dimension"] == pytest.approx(dimension, abs=1e-9), wall
        a = getattr(f, wall)
        assert report[wall]["min"] == a.min() and report[wall]["max"] == a.max()
        assert report[wall]["mean"] == pytest.approx(a.mean(), rel=1e-12)
        assert report[wall]["std"] == pytest.approx(a.std(), rel=1e-12)
    assert report["aperture"]["contact_fraction"] == np.count_nonzero(f.aperture <= 0) / f.aperture.size
    matching = report["matching"]
    assert matching["method"] == name
    # The engine's pi has 12 digits.
    assert matching["mismatch_wavelength_mm"] == pytest.approx(2 * (size / 8) / 3.14159265358, rel=1e-12)
    assert len(report["spectrum"]["wavelength_mm"]) == n // 2


def test_values_that_cannot_be_computed_are_none_with_a_reason():
    report = quarvel.analyse(quarvel.generate())
    aperture = report["aperture"]
    assert aperture["fractal_dimension"] is None and aperture["fractal_dimension_reason"]
    # No NaN or infinity anywhere: the dict is what the JSON text holds.
    assert all(not isinstance(v, float) or math.isfinite(v) for v in walk(report))
    json.dumps(report, allow_nan=False)


def test_loaded_map_has_only_an_aperture_and_its_own_grid(tmp_path):
    rng = np.random.default_rng(7)
    np.save(tmp_path / "m.npy", rng.normal(1.0, 0.2, size=(48, 64)))
    loaded = quarvel.load(tmp_path / "m.npy", physical_size=32.0)
    report = quarvel.analyse(loaded)
    assert report["top"] is None and report["top_reason"]
    assert report["bottom"] is None and report["bottom_reason"]
    assert report["grid"]["rows"] == 48 and report["grid"]["columns"] == 64
    assert report["grid"]["cell_size_mm"] == 0.5
    assert report["aperture"]["mean"] == pytest.approx(loaded.aperture.mean(), rel=1e-12)
    assert report["parameters"] == dict(source="file", physical_size_mm=32.0, rows=48, columns=64,
                                        length_x_mm=32.0, length_y_mm=24.0, periodic=None,
                                        mean_aperture_mm=loaded.parameters["mean_aperture"],
                                        input_file=str(tmp_path / "m.npy"))


def test_flow_and_closure_join_the_report():
    f = quarvel.generate(resolution=64, seed1=31)
    stresses = [0.0, 4.0, 12.0]
    report = quarvel.analyse(f, flow=True, closure=stresses, young_modulus=30.0, poisson_ratio=0.2)
    flow = quarvel.flow(f)
    assert report["flow"] == {key: flow[key] for key in report["flow"]}
    assert {"hydraulic_aperture_x_mm", "permeability_y_m2", "contact_fraction"} <= set(report["flow"])
    closed = quarvel.closure(f, stresses, young_modulus=30.0, poisson_ratio=0.2, keep_maps=False)
    assert [step["stress_mpa"] for step in report["closure"]] == stresses
    for key in ("normal_closure_mm", "contact_fraction", "mean_aperture_mm", "hydraulic_aperture_x_mm",
                "iterations"):
        assert [step[key] for step in report["closure"]] == list(closed[key]), key
    assert report["closure_parameters"] == dict(young_modulus_gpa=30.0, poisson_ratio=0.2, hardness_gpa=None)
    assert [step["plastic_fraction"] for step in report["closure"]] == [0.0] * len(stresses)
    plain = quarvel.analyse(f)
    assert not {"flow", "closure", "closure_parameters"} & set(plain)


@pytest.mark.parametrize("generated, hann_window, expected", [
    (True, None, False), (True, True, True), (False, None, False), (False, True, True),
])
def test_hann_window_is_off_unless_asked_as_on_the_command_line(tmp_path, generated, hann_window, expected):
    f = quarvel.generate()
    if not generated:
        f.save(tmp_path / "f", "frc")
        f = quarvel.load(tmp_path / "f.frc")
    assert quarvel.analyse(f, hann_window=hann_window)["grid"]["hann_window"] is expected


def test_thread_count_does_not_change_the_report():
    f = quarvel.generate(resolution=128)
    assert quarvel.analyse(f, threads=1, closure=[0.0, 3.0]) == quarvel.analyse(f, threads=2, closure=[0.0, 3.0])


GENERATED = dict(method="vesk", resolution=128, generator="lecuyer", seed1=17, seed2=19, physical_size=60.0,
                 fractal_dimension=2.4)


# name: (file read instead of generating, quarvel-cli arguments, analyse() keywords)
REPORTS = {
    "generated": (None, cli_options(GENERATED), {}),
    "generated-flow-closure": (None, cli_options(GENERATED) + ["--flow", "--closure", "0,2.5,10", "--young-modulus",
                                                               "30", "--poisson-ratio", "0.2"],
                               dict(flow=True, closure=[0.0, 2.5, 10.0], young_modulus=30.0, poisson_ratio=0.2)),
    "generated-closure-hardness": (None, cli_options(GENERATED) + ["--closure", "0,5,20", "--hardness", "0.1"],
                                   dict(closure=[0.0, 5.0, 20.0], hardness=0.1)),
    "generated-window": (None, cli_options(GENERATED) + ["--hann-window"], dict(hann_window=True)),
    "map": ("m.npy", ["--physical-size", "40", "--hann-window", "--flow"], dict(hann_window=True, flow=True)),
    "map-defaults": ("m.npy", ["--physical-size", "40"], {}),
    "frc": ("f.frc", [], {}),
}


@pytest.mark.parametrize("name", REPORTS)
def test_report_is_the_command_lines(cli, tmp_path, name):
    np.save(tmp_path / "m.npy", np.random.default_rng(5).normal(0.4, 0.1, size=(40, 56)))
    quarvel.generate(**GENERATED).save(tmp_path / "f", "frc")
    file, arguments, kwargs = REPORTS[name]
    if file:
        path = str(tmp_path / file)
        expected = cli_report(cli, ["--input", path] + arguments)
        fracture = quarvel.load(path, physical_size=40.0)
    else:
        expected = cli_report(cli, arguments)
        fracture = quarvel.generate(**GENERATED)
    assert quarvel.analyse(fracture, **kwargs) == expected


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((np.ones((4, 4)),), {}, TypeError, ""),
    ((None,), {}, TypeError, ""),
    (("f",), dict(hann_window="yes"), TypeError, ""),
    (("f",), dict(threads=-1), ValueError, "threads: "),
    (("f",), dict(closure=[]), ValueError, "closure: no stress given."),
    (("f",), dict(closure=[3.0, 1.0]), ValueError, "closure: stress 1 MPa (item 1) comes after 3"),
    (("f",), dict(closure=[1.0], young_modulus=-5.0), ValueError, "young_modulus: "),
    (("f",), dict(poisson_ratio=0.7), ValueError, "poisson_ratio: "),
    (("f",), dict(closure="5"), TypeError, ""),
    (("f",), dict(hardness=1.0), ValueError, "hardness: needs closure stresses."),
    (("f",), dict(closure=[1.0], hardness=0.0), ValueError, "hardness: "),
])
def test_analyse_refuses(args, kwargs, error, message):
    args = tuple(quarvel.generate() if isinstance(a, str) else a for a in args)
    with pytest.raises(error) as raised:
        quarvel.analyse(*args, **kwargs)
    assert str(raised.value).startswith(message)
