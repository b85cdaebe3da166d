"""quarvel.generate: the command line's inputs and defaults, arrays that are
the command line's to the bit, the parameter record, and argument errors."""
import gc
import subprocess

import numpy as np
import pytest

import quarvel
from support import WALLS, bits, cli_options, read_m2d, run_cli

DEFAULTS = dict(method="brown", resolution=64, generator="park-miller", seed1=79975397, seed2=737375979,
                physical_size=100.0, mismatch_length=15.0, transition_length=10.0, std_dev=1.0, anisotropy=1.0,
                fractal_dimension=2.1, max_matching=1.0, min_matching=0.0)

# name: (keywords shared with the command line, threads)
CASES = {
    "defaults": ({}, 0),
    "defaults-one-thread": ({}, 1),
    "kestle": (dict(method="kestle", resolution=128, generator="bays-durham", seed1=1, seed2=2, max_matching=0.7), 2),
    "vesk": (dict(method="vesk", resolution=256, generator="lecuyer", seed1=2147483647, seed2=0, physical_size=50.0,
                  mismatch_length=7.5, transition_length=5.0, std_dev=0.5, anisotropy=1.5, fractal_dimension=2.35,
                  max_matching=0.9, min_matching=0.2), 0),
    "brown-512": (dict(resolution=512, seed1=12345, seed2=67890, fractal_dimension=2.6, mismatch_length=3.0), 1),
    "rectangle": (dict(method="vesk", rows=128, columns=512, seed1=9, physical_size=400.0), 2),
    "rectangle-tall": (dict(rows=256, columns=64, seed1=10), 1),
}


def inputs_of(parameters):
    return {key: parameters[key] for key in DEFAULTS}


@pytest.mark.parametrize("name", CASES)
def test_arrays_and_statistics_are_the_command_lines(cli, tmp_path, name):
    kwargs, threads = CASES[name]
    printed = run_cli(cli, tmp_path / "f", kwargs)
    fracture = quarvel.generate(**kwargs, threads=threads)
    for wall in WALLS:
        expected = read_m2d(tmp_path / ("f.%s.m2d" % wall))
        assert getattr(fracture, wall).shape == expected.shape
        assert bits(getattr(fracture, wall)) == bits(expected), wall
    p = fracture.parameters
    for key in ("mean_aperture", "top_maximum", "bottom_minimum"):
        assert p[key] == pytest.approx(printed[key], rel=1e-9, abs=1e-300), key  # printed to 10 digits


@pytest.mark.parametrize("periodic", [True, False])
def test_rows_columns_and_periodic_are_the_command_lines(cli, tmp_path, periodic):
    done = subprocess.run([cli, "--output", str(tmp_path / "f"), "--format", "npy", "--quiet", "--rows", "64",
                           "--columns", "256", "--seed1", "4"] + ([] if periodic else ["--non-periodic"]),
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    f = quarvel.generate(rows=64, columns=256, seed1=4, periodic=periodic)
    for wall in WALLS:
        assert bits(getattr(f, wall)) == bits(np.load(tmp_path / ("f.%s.npy" % wall))), wall
    p = f.parameters
    assert (p["rows"], p["columns"], p["resolution"], p["periodic"]) == (64, 256, 256, periodic)
    assert quarvel.analyse(f)["grid"]["hann_window"] == (not periodic)


def test_parameters_hold_the_inputs_and_the_arrays_statistics():
    kwargs, _ = CASES["vesk"]
    f = quarvel.generate(**kwargs)
    p = f.parameters
    assert inputs_of(p) == {**DEFAULTS, **kwargs}
    assert inputs_of(quarvel.generate().parameters) == DEFAULTS
    # As the engine computes them: sums in storage order, aperture = top - bottom.
    assert p["top_maximum"] == f.top.max()
    assert p["bottom_minimum"] == f.bottom.min() == 0.0
    assert p["mean_aperture"] == np.cumsum(f.aperture.ravel())[-1] / f.aperture.size
    assert bits(f.aperture) == bits(f.top - f.bottom)
    assert f.generated
    p["std_dev"] = 99.0  # a copy: the fracture's record stays
    assert f.parameters["std_dev"] == 0.5


def test_parameters_remake_the_same_fracture():
    f = quarvel.generate(**CASES["kestle"][0])
    again = quarvel.generate(**inputs_of(f.parameters))
    for wall in WALLS:
        assert bits(getattr(again, wall)) == bits(getattr(f, wall))


def test_numpy_scalars_are_taken_as_numbers():
    f = quarvel.generate(resolution=np.int64(64), seed1=np.int32(5), std_dev=np.float32(0.5))
    assert f.parameters["seed1"] == 5 and f.parameters["std_dev"] == 0.5


class TestArrays:
    def test_are_read_only_float64_grids(self):
        f = quarvel.generate(resolution=128)
        for wall in WALLS:
            a = getattr(f, wall)
            assert a.dtype == np.float64 and a.shape == (128, 128) and a.flags.c_contiguous
            assert not a.flags.writeable
            with pytest.raises(ValueError):
                a[0, 0] = 1.0
            with pytest.raises(ValueError):
                a.flags.writeable = True

    def test_share_the_fractures_storage(self):
        f = quarvel.generate()
        first, second = f.top, f.top
        assert first is not second
        assert not first.flags.owndata and first.base is not None
        assert first.__array_interface__["data"][0] == second.__array_interface__["data"][0]
        assert not np.shares_memory(f.top, f.bottom)

    def test_outlive_the_fracture(self):
        f = quarvel.generate(resolution=256, seed1=3)
        arrays = [getattr(f, wall) for wall in WALLS]
        copies = [a.copy() for a in arrays]
        del f
        gc.collect()
        # Memory freed too early would now be reused by these.
        others = [quarvel.generate(resolution=256, seed1=s) for s in (4, 5)]
        for a, c in zip(arrays, copies):
            assert bits(a) == bits(c)
        assert others[0].aperture.shape == (256, 256)


# keywords: (exception, start of the message)
BAD_ARGUMENTS = [
    (dict(std_dev=0.0), ValueError, "std_dev: Standard deviation 0 must be positive."),
    (dict(physical_size=-1.0), ValueError, "physical_size: Physical size -1 must be positive."),
    (dict(mismatch_length=0.0), ValueError, "mismatch_length: "),
    (dict(method="vesk", transition_length=-1.0), ValueError, "transition_length: "),
    (dict(anisotropy=0.0), ValueError, "anisotropy: "),
    (dict(fractal_dimension=float("nan")), ValueError, "fractal_dimension: "),
    (dict(std_dev=float("inf")), ValueError, "std_dev: "),
    (dict(method="vesk", max_matching=1.2), ValueError, "max_matching: "),
    (dict(method="vesk", min_matching=-0.2), ValueError, "min_matching: "),
    (dict(resolution=100), ValueError, "resolution: Resolution 100 must be a power of two from 64 to 8192."),
    (dict(resolution=32), ValueError, "resolution: "),
    (dict(resolution=16384), ValueError, "resolution: "),
    (dict(resolution=2**40), ValueError, "resolution: Resolution 1099511627776 must"),
    (dict(rows=128), ValueError, "rows: needs columns too."),
    (dict(columns=128), ValueError, "columns: needs rows too."),
    (dict(resolution=64, rows=64, columns=128), ValueError, "resolution: give either resolution or rows and columns."),
    (dict(rows=100, columns=64), ValueError, "rows: Rows 100 must be a power of two from 64 to 8192."),
    (dict(rows=64, columns=16384), ValueError, "columns: Columns 16384 must"),
    (dict(rows=64.0, columns=64), TypeError, ""),
    (dict(seed1=-1), ValueError, "seed1: -1 is not a seed"),
    (dict(seed2=2**31), ValueError, "seed2: 2147483648 is not a seed"),
    (dict(method="Brown"), ValueError, 'method: "Brown" is not one of brown, kestle, vesk.'),
    (dict(generator="mersenne"), ValueError, 'generator: "mersenne" is not one of park-miller, bays-durham, lecuyer.'),
    (dict(threads=-1), ValueError, "threads: "),
    # Runs that start but give walls that are not sound.
    (dict(std_dev=1e308), ValueError, "std_dev: Standard deviation 1e+308 gives walls that are not finite"),
    (dict(std_dev=5e-324), ValueError, "std_dev: Standard deviation 4.94066e-324 gives walls that are flat"),
    (dict(fractal_dimension=1000.0), ValueError, "fractal_dimension: Fractal dimension 1000 gives walls"),
    (dict(anisotropy=1e300), ValueError, "anisotropy: Anisotropy factor 1e+300 gives walls"),
    # Wrong types.
    (dict(resolution=64.0), TypeError, ""),
    (dict(seed1="5"), TypeError, ""),
    (dict(std_dev="1"), TypeError, ""),
    (dict(method=None), TypeError, ""),
    (dict(physical_size=None), TypeError, ""),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_ARGUMENTS, ids=lambda v: repr(v)[:40])
def test_bad_arguments_are_named(kwargs, error, message):
    with pytest.raises(error) as raised:
        quarvel.generate(**kwargs)
    assert str(raised.value).startswith(message)


def test_fields_a_method_does_not_use_are_not_checked():
    # As the command line: the transition length and matching fractions only count for the methods using them.
    f = quarvel.generate(method="brown", transition_length=-1.0, max_matching=5.0, min_matching=-5.0)
    assert f.parameters["transition_length"] == -1.0


def splitmix64(state, k):
    mask = 2**64 - 1
    z = (state + k * 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return z ^ (z >> 31)


@pytest.mark.parametrize("seed1, seed2, realisation", [(79975397, 737375979, 1), (79975397, 737375979, 2),
                                                       (1, 2, 1000), (0, 0, 1), (2147483647, 2147483647, 2**40)])
def test_seeds_of_realisation(seed1, seed2, realisation):
    state = (seed1 << 32) | seed2
    expected = tuple(1 + splitmix64(state, 2 * realisation - k) % 2147483646 for k in (1, 0))
    assert quarvel.seeds_of_realisation(realisation, seed1, seed2) == expected
    if (seed1, seed2) == (79975397, 737375979):
        assert quarvel.seeds_of_realisation(realisation) == expected


def test_realisation_seeds_remake_the_command_lines_ensemble(cli, tmp_path):
    kwargs = dict(method="kestle", seed1=5, seed2=6)
    done = subprocess.run([cli, "--realisations", "3", "--output", str(tmp_path / "r"), "--format", "m2d", "--quiet"]
                          + cli_options(kwargs), capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    for realisation in (1, 3):
        seed1, seed2 = quarvel.seeds_of_realisation(realisation, 5, 6)
        f = quarvel.generate(method="kestle", seed1=seed1, seed2=seed2)
        for wall in WALLS:
            assert bits(getattr(f, wall)) == bits(read_m2d(tmp_path / ("r-%04d.%s.m2d" % (realisation, wall))))


@pytest.mark.parametrize("args, message", [((0,), "realisation: "), ((-1,), "realisation: "),
                                           ((1, -5), "seed1: "), ((1, 1, 2**31), "seed2: ")])
def test_seeds_of_realisation_refuses(args, message):
    with pytest.raises(ValueError, match="^" + message):
        quarvel.seeds_of_realisation(*args)


def test_every_function_is_documented():
    for name in ("generate", "load", "analyse", "flow", "closure", "seeds_of_realisation"):
        doc = getattr(quarvel, name).__doc__
        assert doc.startswith(name + "(") and "Returns:" in doc, name
    assert "Returns:" in quarvel.Fracture.save.__doc__
    assert quarvel.Fracture.__doc__.strip() and quarvel.__doc__.strip()
