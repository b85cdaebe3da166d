"""Values at the ends of the range and values of other types: studies that
contain themselves or nest without end, NumPy values in a study, a fractal
dimension outside a surface's range, and fluids whose figures are beyond the
numbers, refused by name from the command line."""
import re
import subprocess
import warnings

import numpy as np
import pytest

import quarvel


class SelfListing:
    """An object whose tolist() gives itself back."""

    def tolist(self):
        return self


def self_containing_dict():
    d = {"resolution": 64}
    d["sweep"] = {"fractal_dimension": d}
    return d


def self_containing_list():
    values = [2.2]
    values.append(values)
    return {"resolution": 64, "sweep": {"fractal_dimension": values}}


def deep_list(depth):
    values = 2.2
    for _ in range(depth):
        values = [values]
    return {"resolution": 64, "sweep": {"fractal_dimension": values}}


@pytest.mark.parametrize("study, message", [
    (self_containing_dict(), "sweep.fractal_dimension: contains itself"),
    (self_containing_list(), "sweep.fractal_dimension: contains itself"),
    (deep_list(100000), "sweep.fractal_dimension: nests more than 64 levels deep"),
    ({"resolution": 64, "sweep": {"fractal_dimension": SelfListing()}}, "sweep.fractal_dimension: contains itself"),
])
def test_studies_that_never_end_raise_value_error_naming_the_key(study, message):
    with pytest.raises(ValueError, match=message):
        quarvel.sweep(study)


@pytest.mark.parametrize("value, accepted_as", [
    (np.array([2.2, 2.6]), [2.2, 2.6]),
    ((2.2, np.float64(2.6)), [2.2, 2.6]),
    (np.array([2.2]), [2.2]),
])
def test_numpy_values_in_a_study_are_the_values_they_hold(value, accepted_as):
    def rows(dimensions, flow):
        return quarvel.sweep({"resolution": 64, "flow": flow, "sweep": {"fractal_dimension": dimensions}}, threads=1)
    got = rows(value, np.bool_(False))
    want = rows(accepted_as, False)
    assert got == want
    assert [row["fractal_dimension"] for row in got if row["run"] not in ("mean", "std", "min", "max")] == accepted_as


DIMENSIONS_OUTSIDE = [25.0, 1.0, -3.0, 3.5]
DIMENSIONS_INSIDE = [2.0, 2.1, 3.0]


@pytest.mark.parametrize("dimension", DIMENSIONS_OUTSIDE + DIMENSIONS_INSIDE)
def test_a_fractal_dimension_outside_2_to_3_is_warned_of_but_used(cli, tmp_path, dimension):
    outside = dimension in DIMENSIONS_OUTSIDE
    done = subprocess.run([cli, "--fractal-dimension", repr(dimension), "--quiet"], capture_output=True, text=True,
                          check=False)
    assert done.returncode == 0, done.stderr
    warned = [line for line in done.stderr.splitlines() if line.startswith("quarvel-cli: warning: ")]
    if outside:
        assert warned == ["quarvel-cli: warning: --fractal-dimension: Fractal dimension %g lies outside 2 .. 3, where "
                          "a surface's dimension lies; the walls are made with it as given." % dimension], done.stderr
    else:
        assert warned == [], done.stderr
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fracture = quarvel.generate(fractal_dimension=dimension)
    said = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert said == (["fractal_dimension: Fractal dimension %g lies outside 2 .. 3, where a surface's dimension lies; "
                     "the walls are made with it as given." % dimension] if outside else [])
    # Made as given: the command line's mean aperture, which the warning does not change.
    printed = dict(line.split(": ") for line in done.stdout.splitlines())
    assert float(printed["mean aperture"]) == pytest.approx(fracture.aperture.mean(), rel=1e-9)


@pytest.mark.parametrize("options, says", [
    (["--flow", "--viscosity", "5e-324"], "--flow: with the pressure drop 1000 Pa, the viscosity 4.941e-324 Pa s"),
    (["--flow", "--fluid-density", "1e308"], "the transmissivity is beyond the range of numbers"),
    (["--transport", "--particles", "100", "--diffusion", "1e-9", "--pressure-drop", "1e308"],
     "the pressure drop 1e+308 Pa"),
    (["--transport", "--particles", "100", "--diffusion", "1e308"],
     "--transport: the diffusion 1e+308 m^2/s spreads a particle over a cell"),
])
def test_fluids_whose_figures_are_beyond_the_numbers_are_refused_by_name(cli, options, says):
    done = subprocess.run([cli, "--quiet"] + options, capture_output=True, text=True, check=False)
    assert done.returncode == 2, done.stdout + done.stderr
    assert says in done.stderr, done.stderr
    assert "nan" not in done.stdout and "inf" not in done.stdout


def test_the_nulls_of_a_transport_report_have_their_reasons(tmp_path):
    # Closed across the middle: no particle arrives, and nothing flows.
    aperture = np.full((8, 8), 0.2)
    aperture[:, 4] = 0.0
    aperture[4, :] = 0.0
    report = quarvel.transport(aperture, particles=10, paths=10)
    for axis in ("x", "y"):
        figures = report[axis] if isinstance(report, dict) else getattr(report, axis)
        nulls = [k for k, v in figures.items() if v is None]
        assert nulls, figures
        for key in nulls:
            assert figures.get(key + "_reason"), (key, figures)


@pytest.fixture(scope="module")
def fracture():
    return quarvel.generate()


@pytest.mark.parametrize("value, error", [
    ("x", TypeError), (True, TypeError), (np.bool_(True), TypeError), ([1.0], TypeError), (np.array([1.0, 2.0]), TypeError),
    (0.0, ValueError), (float("nan"), ValueError), (-1, ValueError),
])
def test_voxel_size_refuses_what_is_not_a_length_naming_it(fracture, value, error):
    with pytest.raises(error, match="^voxel_size: "):
        quarvel.voxelise(fracture, voxel_size=value)


@pytest.mark.parametrize("value", [2, 2.0, np.float32(2.0), np.int64(2), np.array(2.0)])
def test_voxel_size_takes_any_real_number(fracture, value):
    assert quarvel.voxelise(fracture, voxel_size=value).shape == quarvel.voxelise(fracture, voxel_size=2.0).shape


# Every numeric keyword of every function, by kind: a real number, a whole
# number or a sequence of real numbers.
REAL, WHOLE, REALS = "real", "whole", "reals"
KEYWORDS = {
    "generate": dict(resolution=WHOLE, seed1=WHOLE, seed2=WHOLE, physical_size=REAL, mismatch_length=REAL,
                     transition_length=REAL, std_dev=REAL, anisotropy=REAL, fractal_dimension=REAL,
                     max_matching=REAL, min_matching=REAL, threads=WHOLE, rows=WHOLE, columns=WHOLE),
    "load": dict(physical_size=REAL),
    "analyse": dict(closure=REALS, young_modulus=REAL, poisson_ratio=REAL, threads=WHOLE, hardness=REAL,
                    pressure_drop=REAL, viscosity=REAL, fluid_density=REAL),
    "flow": dict(physical_size=REAL, tolerance=REAL, threads=WHOLE, pressure_drop=REAL, viscosity=REAL,
                 fluid_density=REAL),
    "transport": dict(particles=WHOLE, diffusion=REAL, paths=WHOLE, physical_size=REAL, pressure_drop=REAL,
                      viscosity=REAL, seed1=WHOLE, seed2=WHOLE, threads=WHOLE),
    "closure": dict(stresses=REALS, young_modulus=REAL, poisson_ratio=REAL, physical_size=REAL, tolerance=REAL,
                    max_iterations=WHOLE, threads=WHOLE, hardness=REAL),
    "shear": dict(displacements=REALS, direction=REAL, stresses=REALS, young_modulus=REAL, poisson_ratio=REAL,
                  hardness=REAL, threads=WHOLE),
    "save": dict(threads=WHOLE, base_thickness=REAL, voxel_size=REAL),
    "voxelise": dict(voxel_size=REAL),
    "seeds_of_realisation": dict(realisation=WHOLE, seed1=WHOLE, seed2=WHOLE),
}
WRONG = {
    REAL: [True, np.bool_(False), "x", [1.0], b"1"],
    WHOLE: [True, np.bool_(True), 2.0, np.float64(2.0), "x", np.array([1, 2])],
    REALS: ["x", 5.0, np.array([[1.0]]), [True], [1.0, "x"], [1.0, np.bool_(True)]],
}


def call(name, fracture, tmp_path, **keywords):
    """Calls `name` with its required arguments and `keywords`."""
    if name == "generate":
        return quarvel.generate(**keywords)
    if name == "load":
        return quarvel.load(tmp_path / "none.m2d", **keywords)
    if name == "save":
        return fracture.save(tmp_path / "f", "voxels", **keywords)
    if name == "seeds_of_realisation":
        keywords.setdefault("realisation", 1)
        return quarvel.seeds_of_realisation(**keywords)
    if name == "shear":
        keywords.setdefault("displacements", [1.0])
        return quarvel.shear(fracture, **keywords)
    target = fracture if name in ("analyse", "voxelise") else fracture.aperture
    return getattr(quarvel, name)(target, **keywords)


@pytest.mark.parametrize("name, keyword, kind",
                         [(n, k, kind) for n, keywords in KEYWORDS.items() for k, kind in keywords.items()])
def test_every_numeric_keyword_refuses_what_is_not_its_kind_naming_it(fracture, tmp_path, name, keyword, kind):
    for value in WRONG[kind]:
        if keyword == "direction" and isinstance(value, str):
            continue  # a shear's direction may be named
        with pytest.raises(TypeError, match=r"^%s(\[\d+\])?: expected " % keyword):
            call(name, fracture, tmp_path, **{keyword: value})


def test_numpy_scalars_and_arrays_are_the_numbers_they_hold():
    plain = quarvel.generate(physical_size=100.0, std_dev=1.0, seed1=5, resolution=64, fractal_dimension=2.3)
    numpy = quarvel.generate(physical_size=np.float64(100.0), std_dev=np.array(1.0), seed1=np.int64(5),
                             resolution=np.int32(64), fractal_dimension=np.float64(2.3))
    assert np.array_equal(plain.aperture, numpy.aperture)
    assert quarvel.seeds_of_realisation(np.int64(3)) == quarvel.seeds_of_realisation(3)
    closed = quarvel.closure(plain.aperture, stresses=np.array([0.0, 5.0]), compute_flow=False, keep_maps=False)
    again = quarvel.closure(plain.aperture, stresses=[0.0, 5.0], compute_flow=False, keep_maps=False)
    assert np.array_equal(closed["contact_fraction"], again["contact_fraction"])


def test_too_large_a_whole_number_is_a_value_error_naming_it():
    with pytest.raises(ValueError, match="^seed1: "):
        quarvel.generate(seed1=2 ** 70)


@pytest.mark.parametrize("keywords, says", [
    (dict(pressure_drop=1e308), "the pressure drop 1e+308 Pa and the viscosity 0.001002 Pa s move the fastest"),
    (dict(pressure_drop=1e308, diffusion=1e-9), "the pressure drop 1e+308 Pa"),
    (dict(viscosity=5e-324), "the viscosity 4.941e-324 Pa s and the fluid density 998.2 kg/m^3 the transmissivity"),
    (dict(diffusion=1e308), "the diffusion 1e+308 m^2/s spreads a particle over a cell"),
])
def test_python_refuses_the_same_fluids_and_diffusions(keywords, says):
    with pytest.raises(ValueError, match=re.escape(says)):
        quarvel.transport(np.full((16, 16), 0.5), particles=10, paths=1, **keywords)


@pytest.mark.parametrize("scale", [1e-90, 1e-60, 1.0, 1e60, 1e90])
def test_uniform_maps_give_the_same_channelling_and_dispersivity_at_every_scale(scale):
    def figures(aperture):
        result = quarvel.transport(np.full((16, 16), aperture), particles=32, paths=0)
        return [(result[axis]["channelling"], result[axis]["dispersivity_m"], result[axis]["lost"]) for axis in "xy"]
    for (channelling, dispersivity, lost), (want_channelling, want_dispersivity, _) in zip(figures(scale),
                                                                                          figures(0.5)):
        assert channelling == want_channelling == 0.5
        assert dispersivity == pytest.approx(want_dispersivity, abs=1e-12)
        assert lost == 0
