"""quarvel.closure: first touch and equilibrium, the elastic scalings that
tie stress, modulus and size together, a hardness, options and argument
errors."""
import math

import numpy as np
import pytest

import quarvel

from support import cli_report

STRESSES = [0.0, 1.0, 5.0, 20.0]
SIZE = 10.0  # mm


@pytest.fixture(scope="module")
def fracture():
    return quarvel.generate(resolution=64, physical_size=SIZE, std_dev=0.05, seed1=5, seed2=6)


@pytest.fixture(scope="module")
def closed(fracture):
    return quarvel.closure(fracture, STRESSES)


def test_first_touch_is_the_map_moved_down_to_its_minimum(fracture, closed):
    gap = fracture.aperture - fracture.aperture.min()
    assert list(closed["stress_mpa"]) == STRESSES
    assert closed["normal_closure_mm"][0] == 0 and closed["iterations"][0] == 0
    np.testing.assert_allclose(closed["aperture_mm"][0], gap, rtol=0, atol=1e-12)
    assert np.all(closed["pressure_mpa"][0] == 0)
    assert closed["mean_aperture_mm"][0] == pytest.approx(gap.mean(), rel=1e-12)
    assert closed["contact_fraction"][0] == np.count_nonzero(gap == 0) / gap.size
    flow = quarvel.flow(gap)
    for axis in "xy":
        assert closed["hydraulic_aperture_%s_mm" % axis][0] == pytest.approx(flow["hydraulic_aperture_%s_mm" % axis],
                                                                            rel=1e-9)


def test_every_step_is_in_equilibrium(closed):
    for k, stress in enumerate(STRESSES):
        aperture, pressure = closed["aperture_mm"][k], closed["pressure_mpa"][k]
        assert aperture.shape == pressure.shape == (64, 64)
        assert pressure.mean() == pytest.approx(stress, rel=1e-9, abs=1e-12)
        assert aperture.min() >= 0 and np.all(aperture[pressure > 0] == 0)
        assert closed["contact_fraction"][k] == np.count_nonzero(aperture == 0) / aperture.size
        assert closed["mean_aperture_mm"][k] == pytest.approx(aperture.mean(), rel=1e-12)
        assert closed["relative_error"][k] <= 1e-8
    assert np.all(np.diff(closed["normal_closure_mm"]) > 0)
    assert np.all(np.diff(closed["hydraulic_aperture_x_mm"]) < 0)
    assert closed["iterations"].dtype == np.int64


# name: (map from the fracture's aperture, keywords, stress factor, closure factor)
SCALINGS = {
    # Where the map starts does not matter: the walls first touch at its minimum.
    "shifted": (lambda a: a + 3.0, dict(physical_size=SIZE), 1.0, 1.0),
    # Displacements go as stress / E*.
    "stiffer": (lambda a: a, dict(physical_size=SIZE, young_modulus=100.0), 2.0, 1.0),
    # E* = E / (2 (1 - nu^2)) is all that counts.
    "same-composite-modulus": (lambda a: a, dict(physical_size=SIZE, young_modulus=50.0 / (1 - 0.25 ** 2),
                                                 poisson_ratio=0.0), 1.0, 1.0),
    # A map scaled in all three directions closes by as much more.
    "scaled": (lambda a: 2.0 * a, dict(physical_size=2 * SIZE), 1.0, 2.0),
}


@pytest.mark.parametrize("name", SCALINGS)
def test_elastic_scalings(fracture, closed, name):
    transform, kwargs, stress_factor, closure_factor = SCALINGS[name]
    r = quarvel.closure(transform(fracture.aperture), [s * stress_factor for s in STRESSES], **kwargs)
    np.testing.assert_allclose(r["normal_closure_mm"], closure_factor * closed["normal_closure_mm"],
                               rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(r["contact_fraction"], closed["contact_fraction"], rtol=0, atol=2 / 64 ** 2)
    np.testing.assert_allclose(r["pressure_mpa"][-1], stress_factor * closed["pressure_mpa"][-1],
                               rtol=1e-4, atol=1e-6 * STRESSES[-1])


def test_without_flow_or_maps(fracture):
    r = quarvel.closure(fracture.aperture, [0.0, 2.0], compute_flow=False, keep_maps=False)
    assert np.all(np.isnan(r["hydraulic_aperture_x_mm"])) and np.all(np.isnan(r["hydraulic_aperture_y_mm"]))
    assert r["aperture_mm"] is None and r["pressure_mpa"] is None
    assert r["normal_closure_mm"][1] > 0


def test_default_stresses_are_ascending_from_zero(fracture):
    r = quarvel.closure(fracture, compute_flow=False, keep_maps=False)
    s = list(r["stress_mpa"])
    assert s[0] == 0 and s == sorted(s) and len(s) > 2
    assert math.isfinite(r["normal_closure_mm"][-1])


def test_no_convergence_is_a_runtime_error(fracture):
    with pytest.raises(RuntimeError, match="no convergence"):
        quarvel.closure(fracture, [50.0], max_iterations=1)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(stresses=[]), ValueError, "stresses: no stress given."),
    (dict(stresses=[-1.0]), ValueError, "stresses: stress -1 MPa (item 0)"),
    (dict(stresses=[1.0, float("nan")]), ValueError, "stresses: stress nan MPa (item 1)"),
    (dict(stresses=[2.0, 1.0]), ValueError, "stresses: stress 1 MPa (item 1) comes after 2"),
    (dict(young_modulus=0.0), ValueError, "young_modulus: "),
    (dict(poisson_ratio=0.5), ValueError, "poisson_ratio: "),
    (dict(poisson_ratio=-1.0), ValueError, "poisson_ratio: "),
    (dict(physical_size=-2.0), ValueError, "physical_size: "),
    (dict(tolerance=0.0), ValueError, "tolerance: "),
    (dict(max_iterations=0), ValueError, "max_iterations: "),
    (dict(threads=-1), ValueError, "threads: "),
    (dict(hardness=0.0), ValueError, "hardness: "),
    (dict(hardness=-1.0), ValueError, "hardness: "),
    (dict(hardness=float("nan")), ValueError, "hardness: "),
    (dict(hardness=float("inf")), ValueError, "hardness: "),
    (dict(stresses=[1.0, 20.0], hardness=0.02), ValueError,
     "hardness: stress 20 MPa is not below the hardness 0.02 GPa."),
    (dict(hardness="hard"), TypeError, ""),
    (dict(stresses="1,2"), TypeError, ""),
    (dict(stresses=5.0), TypeError, ""),
])
def test_closure_refuses(fracture, kwargs, error, message):
    with pytest.raises(error) as raised:
        quarvel.closure(fracture, **kwargs)
    assert str(raised.value).startswith(message)


def test_closure_refuses_a_bad_map():
    with pytest.raises(ValueError, match="^aperture: the value at row 0, column 1 is nan"):
        quarvel.closure(np.array([[0.0, np.nan], [0.0, 0.0]]))


def test_no_hardness_yields_nothing(closed):
    assert closed["plastic_fraction"].dtype == np.float64
    assert list(closed["plastic_fraction"]) == [0.0] * len(STRESSES)


# hardness, GPa: (some cells yield at the last stress, relative agreement of
# the mean apertures with the elastic ones when none yields). The elastic peak
# is near 2.96 GPa on this small, steep map: at 3 GPa cells pass through the
# cap on the way, so the answer is the elastic one to the solver's tolerance.
HARDNESS = {1e9: (False, 1e-10), 3.0: (False, 1e-6), 0.2: (True, None), 0.025: (True, None)}


@pytest.mark.parametrize("hardness", HARDNESS)
def test_hardness_caps_the_pressure_and_keeps_the_load(fracture, closed, hardness):
    r = quarvel.closure(fracture, STRESSES, hardness=hardness)
    cap = 1000.0 * hardness
    for k, stress in enumerate(STRESSES):
        pressure, aperture = r["pressure_mpa"][k], r["aperture_mm"][k]
        assert pressure.max() <= cap
        assert pressure.mean() == pytest.approx(stress, rel=1e-8, abs=1e-12)
        assert r["plastic_fraction"][k] == np.count_nonzero(pressure == cap) / pressure.size
        assert np.all(aperture[pressure > 0] == 0)
        assert r["contact_fraction"][k] >= stress / cap
        # A softer surface touches on at least as many cells.
        assert r["contact_fraction"][k] >= closed["contact_fraction"][k]
    yields, agreement = HARDNESS[hardness]
    assert (r["plastic_fraction"][-1] > 0) == yields
    if not yields:
        np.testing.assert_allclose(r["mean_aperture_mm"], closed["mean_aperture_mm"], rtol=agreement, atol=0)
        assert list(r["plastic_fraction"]) == [0.0] * len(STRESSES)


def test_hardness_figures_are_the_command_lines(cli):
    kwargs = dict(resolution=64, physical_size=SIZE, std_dev=0.05, seed1=5, seed2=6)
    report = cli_report(cli, ["--resolution", "64", "--physical-size", repr(SIZE), "--std-dev", "0.05", "--seed1", "5",
                              "--seed2", "6", "--closure", "0,5,20", "--hardness", "0.03"])
    assert report["closure_parameters"]["hardness_gpa"] == 0.03
    r = quarvel.closure(quarvel.generate(**kwargs), [0.0, 5.0, 20.0], hardness=0.03)
    assert r["plastic_fraction"][-1] > 0
    for key in ("contact_fraction", "plastic_fraction", "mean_aperture_mm", "normal_closure_mm",
                "hydraulic_aperture_x_mm", "hydraulic_aperture_y_mm", "iterations"):
        assert [step[key] for step in report["closure"]] == list(r[key]), key
