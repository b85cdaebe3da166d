"""quarvel.transport and the tensor of quarvel.flow: known answers on
parallel plates, agreement with quarvel-cli, and argument errors."""
import json
import os
import subprocess

import numpy as np
import pytest

import quarvel

A = 0.3  # mm
DP, MU = 1000.0, 1.002e-3


def test_parallel_plates_every_particle_arrives_at_length_over_velocity():
    # v = a^2 dP / (12 mu L): t = 12 mu L^2 / (a^2 dP), the path straight along the flow.
    plates = np.full((12, 20), A)
    r = quarvel.transport(plates, particles=500, physical_size=100.0)
    for axis, length_mm in (("x", 100.0), ("y", 60.0)):
        d = r[axis]
        L = length_mm * 1e-3
        t = 12 * MU * L ** 2 / ((A * 1e-3) ** 2 * DP)
        np.testing.assert_allclose(d["arrival_time_s"], t, rtol=1e-9)
        np.testing.assert_allclose(d["path_length_mm"], length_mm, rtol=1e-9)
        assert d["arrived"] == 500 and d["lost"] == 0
        assert d["mean_velocity_m_per_s"] == pytest.approx(L / t, rel=1e-9)
        assert d["tortuosity"] == pytest.approx(1.0, rel=1e-9)
        assert d["dispersivity_m"] == pytest.approx(0.0, abs=1e-12)
        assert d["breakthrough"]["fraction"][0] == 0 and d["breakthrough"]["fraction"][-1] == 1
        assert len(d["paths"]) == 100 and d["paths"][0]["points_mm"].shape[1] == 2


def test_the_command_line_report_gives_the_same_figures(tmp_path):
    f = quarvel.generate(method="vesk", resolution=64, seed1=5, seed2=6)
    mine = quarvel.transport(f, particles=3000, injection="uniform", diffusion=1e-9, pressure_drop=500.0)
    run = subprocess.run([os.environ["QUARVEL_CLI"], "--method", "vesk", "--resolution", "64", "--seed1", "5",
                          "--seed2", "6", "--transport", "--particles", "3000", "--injection", "uniform",
                          "--diffusion", "1e-9", "--pressure-drop", "500", "--report", "-"],
                         capture_output=True, text=True, check=True)
    theirs = json.loads(run.stdout)["transport"]
    for axis in ("x", "y"):
        for key, value in theirs[axis].items():
            assert mine[axis][key] == value, (axis, key)


def test_one_direction_and_the_same_bits_for_every_thread_count():
    m = quarvel.generate(resolution=64, seed1=3).aperture
    one = quarvel.transport(m, particles=2000, direction="y", diffusion=1e-8, threads=1)
    two = quarvel.transport(m, particles=2000, direction="y", diffusion=1e-8, threads=2)
    assert one["x"] is None
    np.testing.assert_array_equal(one["y"]["arrival_time_s"], two["y"]["arrival_time_s"])


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(particles=0), ValueError, "particles: "),
    (dict(direction="z"), ValueError, "direction: "),
    (dict(injection="random"), ValueError, "injection: "),
    (dict(diffusion=-1e-9), ValueError, "diffusion: "),
    (dict(diffusion=float("nan")), ValueError, "diffusion: "),
    (dict(paths=-1), ValueError, "paths: "),
    (dict(pressure_drop=0.0), ValueError, "pressure_drop: "),
    (dict(viscosity=-1.0), ValueError, "viscosity: "),
    (dict(seed1=-1), ValueError, "seed1: "),
    (dict(physical_size=0.0), ValueError, "physical_size: "),
])
def test_transport_refuses(kwargs, error, message):
    with pytest.raises(error) as raised:
        quarvel.transport(np.full((8, 8), A), **kwargs)
    assert str(raised.value).startswith(message)


def test_the_tensor_needs_a_map_that_repeats():
    with pytest.raises(ValueError, match="^tensor: .*periodic=True"):
        quarvel.flow(np.full((8, 8), A), tensor=True)
    with pytest.raises(ValueError, match="^tensor: the walls were made non-periodic"):
        quarvel.flow(quarvel.generate(resolution=64, periodic=False), tensor=True)
    with pytest.raises(ValueError, match="^periodic: "):
        quarvel.flow(np.full((8, 8), A), periodic=True)
    assert quarvel.flow(np.full((8, 8), A))["tensor"] is None


def test_the_tensor_of_stripes_and_its_agreement_with_the_command_line():
    # Stripes along x: the arithmetic mean of a^3/12 along them, the harmonic across, nothing off the diagonal.
    stripes = np.repeat([[0.2], [0.4], [0.3], [0.5]], 6, axis=1)
    t = quarvel.flow(stripes, tensor=True, periodic=True)["tensor"]
    cubes = stripes[:, 0] ** 3 / 12 * 1e-9
    assert t["xx_m3"] == pytest.approx(cubes.mean(), rel=1e-8)
    assert t["yy_m3"] == pytest.approx(1 / np.mean(1 / cubes), rel=1e-8)
    assert t["xy_m3"] == pytest.approx(0.0, abs=1e-8 * cubes.mean())
    assert t["angle_degrees"] == pytest.approx(0.0, abs=1e-6)
    assert t["hydraulic_aperture_x_mm"] == pytest.approx((12 * cubes.mean() * 1e9) ** (1 / 3), rel=1e-8)

    f = quarvel.generate(method="vesk", resolution=64, seed1=8)
    mine = quarvel.flow(f, tensor=True)["tensor"]
    run = subprocess.run([os.environ["QUARVEL_CLI"], "--method", "vesk", "--resolution", "64", "--seed1", "8",
                          "--tensor", "--report", "-"], capture_output=True, text=True, check=True)
    assert json.loads(run.stdout)["tensor"] == mine
    assert "tensor: xx " in run.stderr
