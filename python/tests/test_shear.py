"""quarvel.shear: whole-cell shears against numpy's roll and contact, the
command line's report, the nested closure, and the refusals."""
import json
import subprocess

import numpy as np
import pytest

import quarvel
from support import bits


@pytest.fixture(scope="module")
def fracture():
    return quarvel.generate(method="brown", resolution=128, seed1=21, mismatch_length=30.0)


def roll_then_contact(top, bottom, rows, columns):
    rolled = np.roll(np.roll(top, columns, axis=1), rows, axis=0)
    gap = (rolled - bottom).min()
    return (rolled - gap) - bottom


@pytest.mark.parametrize("cells, direction, rows, columns", [
    (3, "x", 0, 3), (2, "y", 2, 0), (5, 180.0, 0, -5), (4, 270, -4, 0), (130, "x", 0, 130)])
def test_whole_cells_are_numpys_roll_then_contact(fracture, cells, direction, rows, columns):
    d = fracture.parameters["physical_size"] / fracture.top.shape[1]
    s = quarvel.shear(fracture, [0.0, cells * d], direction=direction)
    assert bits(s["aperture_mm"][0]) == bits(fracture.aperture)
    assert s["dilation_mm"][0] == 0.0
    assert bits(s["aperture_mm"][1]) == bits(roll_then_contact(fracture.top, fracture.bottom, rows, columns))
    assert s["mean_aperture_mm"][1] == pytest.approx(s["aperture_mm"][1].mean(), rel=1e-12)


def test_figures_are_the_command_lines(cli, fracture):
    report = json.loads(subprocess.run(
        [cli, "--quiet", "--report", "-", "--method", "brown", "--resolution", "128", "--seed1", "21",
         "--mismatch-length", "30", "--shear", "0,1.7,3", "--shear-direction", "30", "--closure", "0,4"],
        capture_output=True, text=True, check=True).stdout)["shear"]
    s = quarvel.shear(fracture, [0, 1.7, 3], direction=30, stresses=[0, 4])
    assert s["direction_degrees"] == 30.0
    for k, step in enumerate(report):
        for key in ("displacement_mm", "dilation_mm", "mean_aperture_mm", "contact_fraction",
                    "hydraulic_aperture_x_mm", "hydraulic_aperture_y_mm"):
            assert s[key][k] == step[key], key
        closed = s["closure"][k]
        assert list(closed["stress_mpa"]) == [c["stress_mpa"] for c in step["closure"]]
        assert list(closed["hydraulic_aperture_y_mm"]) == [c["hydraulic_aperture_y_mm"] for c in step["closure"]]
        assert closed["aperture_mm"][1].shape == (128, 128)
    assert quarvel.shear(fracture, [1.0])["closure"] is None


def test_walls_that_do_not_repeat_shrink_by_the_displacement():
    cut = quarvel.generate(resolution=64, periodic=False)
    d = 100.0 / 64
    s = quarvel.shear(cut, [0, 2.5 * d, 5 * d])
    assert [m.shape for m in s["aperture_mm"]] == [(64, 64), (64, 61), (64, 59)]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(displacements=[-1.0]), ValueError, "displacements: displacement -1 mm"),
    (dict(displacements=[2.0, 1.0]), ValueError, "displacements: the displacements must be in ascending order"),
    (dict(displacements=[1.0], direction="z"), ValueError, 'direction: "z" is not x, y'),
    (dict(displacements=[1.0], direction=float("nan")), ValueError, "direction: "),
    (dict(displacements=[1.0], direction=True), TypeError, "direction: "),
    (dict(displacements=[1.0], hardness=1.0), ValueError, "hardness: needs stresses."),
    (dict(displacements=[1.0], stresses=[-1.0]), ValueError, "stresses: "),
])
def test_refusals_name_the_argument(fracture, kwargs, error, message):
    with pytest.raises(error) as raised:
        quarvel.shear(fracture, **kwargs)
    assert str(raised.value).startswith(message)


def test_a_map_without_walls_and_a_sample_slid_off_itself_are_refused(tmp_path, fracture):
    np.save(tmp_path / "m.npy", fracture.aperture)
    with pytest.raises(ValueError, match="^fracture: shear needs both walls"):
        quarvel.shear(quarvel.load(tmp_path / "m.npy"), [1.0])
    with pytest.raises(ValueError, match="^displacements: displacement 100 mm leaves the walls less than two cells"):
        quarvel.shear(quarvel.generate(resolution=64, periodic=False), [100.0])
