"""Fracture.save and quarvel.load: the command line's files to the byte,
round trips, the readers' formats, and failures that name the file."""
import os
import pathlib

import numpy as np
import pytest

import quarvel
from support import WALLS, bits, run_cli

FILES = {
    "frc": [".frc"],
    "frt": [".top.frt", ".bottom.frt", ".aperture.frt"],
    "fre": [".fre"],
    "xyz": [".top.xyz", ".bottom.xyz", ".aperture.xyz"],
    "m2d": [".top.m2d", ".bottom.m2d", ".aperture.m2d"],
    "bmp": [".top.bmp", ".bottom.bmp", ".aperture.bmp"],
    "npy": [".top.npy", ".bottom.npy", ".aperture.npy"],
    "vti": [".vti"],
    "gsf": [".top.gsf", ".bottom.gsf", ".aperture.gsf"],
    "stl": [".top.stl", ".bottom.stl"],
    "voxels": [".voxels.vti"],
}
# Without walls: the aperture's files only; these need both walls.
NEED_WALLS = {"frc", "fre", "stl", "voxels"}
INPUTS = dict(method="vesk", resolution=64, generator="lecuyer", seed1=11, seed2=22, std_dev=0.8)


@pytest.fixture(scope="module")
def fracture():
    return quarvel.generate(**INPUTS)


@pytest.mark.parametrize("format", FILES)
def test_files_are_the_command_lines(cli, tmp_path, fracture, format):
    run_cli(cli, tmp_path / "cli", INPUTS, formats=[format])
    written = fracture.save(tmp_path / "py.dat", format)
    assert written == [str(tmp_path / ("py" + ending)) for ending in FILES[format]]
    for ending in FILES[format]:
        mine = (tmp_path / ("py" + ending)).read_bytes()
        assert mine == (tmp_path / ("cli" + ending)).read_bytes(), ending


@pytest.mark.parametrize("formats", ["frc,m2d", ["frc", "m2d"], ("frc", "m2d", "frc")])
def test_formats_as_text_or_list_each_once_in_order(tmp_path, fracture, formats):
    written = fracture.save(str(tmp_path / "f"), formats)
    assert written == [str(tmp_path / ("f" + e)) for e in FILES["frc"] + FILES["m2d"]]


def test_paths_as_bytes_and_pathlike(tmp_path, fracture):
    assert fracture.save(os.fsencode(tmp_path / "b"), "frc") == [str(tmp_path / "b.frc")]
    loaded = quarvel.load(pathlib.Path(tmp_path / "b.frc"))
    assert bits(loaded.aperture) == bits(fracture.aperture)


def test_frc_round_trip_keeps_walls_and_record(tmp_path, fracture):
    fracture.save(tmp_path / "f", "frc")
    loaded = quarvel.load(tmp_path / "f.frc", physical_size=5.0)  # the file's own size wins
    for wall in WALLS:
        assert bits(getattr(loaded, wall)) == bits(getattr(fracture, wall))
    # A .frc records neither the generation choices nor whether the walls repeat.
    expected = dict(fracture.parameters, method=None, generator=None, seed1=None, seed2=None, periodic=None)
    assert loaded.parameters == expected
    assert not loaded.generated


def test_m2d_aperture_loads_alone_with_the_given_size(tmp_path, fracture):
    fracture.save(tmp_path / "f", "m2d")
    loaded = quarvel.load(tmp_path / "f.aperture.m2d", physical_size=25.0)
    assert loaded.top is None and loaded.bottom is None
    assert bits(loaded.aperture) == bits(fracture.aperture)
    p = loaded.parameters
    assert p["physical_size"] == 25.0 and p["resolution"] == 64
    assert p["std_dev"] is None and p["method"] is None
    a = loaded.aperture
    assert p["mean_aperture"] == np.cumsum(a.ravel())[-1] / a.size
    assert p["top_maximum"] == a.max() and p["bottom_minimum"] == min(0.0, a.min())


@pytest.mark.parametrize("stored", [
    np.arange(12.0).reshape(3, 4) / 7,
    np.asfortranarray(np.arange(12.0).reshape(3, 4) / 7),
    (np.arange(12.0).reshape(3, 4) / 7).astype(np.float32),
    np.arange(-6, 6, dtype=">i2").reshape(4, 3),
], ids=["float64", "fortran", "float32", "int16-big-endian"])
def test_npy_maps_load_as_apertures(tmp_path, stored):
    np.save(tmp_path / "m.npy", stored)
    loaded = quarvel.load(tmp_path / "m.npy")
    assert loaded.top is None
    assert bits(loaded.aperture) == bits(stored.astype(np.float64))


def test_gsf_field_gives_aperture_in_mm_and_its_size(tmp_path):
    values = (np.arange(20, dtype="<f4").reshape(4, 5) - 3) * np.float32(1e-5)  # metres
    header = b"Gwyddion Simple Field 1.0\nXRes = 5\nYRes = 4\nXReal = 0.02\nYReal = 0.016\nZUnits = m\n"
    header += b"\0" * (4 - len(header) % 4)
    (tmp_path / "m.gsf").write_bytes(header + values.tobytes())
    loaded = quarvel.load(tmp_path / "m.gsf", physical_size=99.0)
    assert loaded.parameters["physical_size"] == pytest.approx(20.0, rel=1e-15)
    np.testing.assert_allclose(loaded.aperture, values.astype(np.float64) * 1000.0, rtol=1e-15)


@pytest.fixture(scope="module")
def aperture_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("map") / "m.npy"
    np.save(path, np.random.default_rng(3).normal(0.5, 0.1, size=(24, 32)))
    return path


@pytest.mark.parametrize("format", sorted(set(FILES) - NEED_WALLS))
def test_map_without_walls_writes_its_aperture_as_the_command_line(cli, tmp_path, aperture_file, format):
    loaded = quarvel.load(aperture_file, physical_size=40.0)
    written = loaded.save(tmp_path / "py", format)
    endings = [e for e in FILES[format] if not e.startswith((".top", ".bottom"))]
    assert written == [str(tmp_path / ("py" + e)) for e in endings]
    run_cli(cli, tmp_path / "cli", dict(physical_size=40.0), formats=[format], input=aperture_file)
    for ending in endings:
        assert (tmp_path / ("py" + ending)).read_bytes() == (tmp_path / ("cli" + ending)).read_bytes(), ending


@pytest.mark.parametrize("format", sorted(NEED_WALLS))
def test_map_without_walls_refuses_formats_that_hold_walls(tmp_path, aperture_file, format):
    loaded = quarvel.load(aperture_file)
    with pytest.raises(ValueError, match='^formats: "%s" needs both walls' % format):
        loaded.save(tmp_path / "m", ["npy", format])
    assert os.listdir(tmp_path) == []


def test_npy_files_hold_the_arrays(tmp_path, fracture):
    fracture.save(tmp_path / "f", "npy")
    for wall in WALLS:
        stored = np.load(tmp_path / ("f.%s.npy" % wall))
        assert stored.dtype == np.float64 and bits(stored) == bits(getattr(fracture, wall))


def read_gsf(path):
    data = path.read_bytes()
    end = data.index(b"\0")
    header = dict(line.split(" = ") for line in data[:end].decode().splitlines()[1:])
    start = end + 4 - end % 4
    values = np.frombuffer(data[start:], dtype="<f4").reshape(int(header["YRes"]), int(header["XRes"]))
    return header, values


def test_gsf_files_hold_metres_and_the_size(tmp_path, fracture):
    fracture.save(tmp_path / "f", "gsf")
    header, values = read_gsf(tmp_path / "f.aperture.gsf")
    assert float(header["XReal"]) == pytest.approx(fracture.parameters["physical_size"] * 1e-3, rel=1e-12)
    assert header["ZUnits"] == "m"
    np.testing.assert_allclose(values, fracture.aperture * 1e-3, rtol=1e-6, atol=1e-12)


def test_save_replaces_all_or_nothing(tmp_path, fracture):
    (tmp_path / "f.top.m2d").write_bytes(b"old")
    (tmp_path / "f.frc").mkdir()  # this target cannot be replaced
    with pytest.raises(OSError, match="f.frc"):
        fracture.save(tmp_path / "f", ["m2d", "frc"])
    assert (tmp_path / "f.top.m2d").read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["f.frc", "f.top.m2d"]  # no temporaries left


def test_save_into_a_missing_folder_names_the_file(tmp_path, fracture):
    target = tmp_path / "missing" / "f"
    with pytest.raises(OSError) as raised:
        fracture.save(target, "frc")
    assert str(raised.value).startswith("cannot write %s.frc: " % target)


@pytest.mark.parametrize("path, formats, error, message", [
    ("f", "tiff", ValueError, 'formats: "tiff" is not one of frc, frt, fre, xyz, m2d, bmp, npy, vti, gsf, stl, voxels.'),
    ("f", "frc,", ValueError, 'formats: "" is not one of'),
    ("f", [], ValueError, "formats: no format given."),
    ("f", 5, TypeError, "formats: "),
    ("f", ["frc", 5], TypeError, "formats: "),
    ("dir/", "frc", ValueError, 'path: "'),
    ("dir/..", "frc", ValueError, 'path: "'),
    (5, "frc", TypeError, "path: "),
])
def test_save_refuses(tmp_path, fracture, path, formats, error, message):
    if isinstance(path, str):
        path = str(tmp_path / path) + ("/" if path.endswith("/") else "")
    with pytest.raises(error) as raised:
        fracture.save(path, formats)
    assert str(raised.value).startswith(message)
    assert os.listdir(tmp_path) == []


def write_truncated_m2d(path):
    path.write_bytes(np.array([4, 4, 16], "<i4").tobytes() + b"\0" * 40)


def write_nan_npy(path):
    np.save(path, np.array([[1.0, np.nan], [0.0, 0.0]]))


@pytest.mark.parametrize("name, make, fragment", [
    ("missing.m2d", None, "cannot open"),
    ("short.m2d", write_truncated_m2d, "float64"),
    ("nan.npy", write_nan_npy, "row 0, column 1"),
    ("map.txt", lambda p: p.write_text("1 2\n3 4\n"), ""),
])
def test_load_failures_name_the_file(tmp_path, name, make, fragment):
    if make:
        make(tmp_path / name)
    with pytest.raises(OSError) as raised:
        quarvel.load(tmp_path / name)
    assert str(raised.value).startswith(str(tmp_path / name) + ": ")
    assert fragment in str(raised.value)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(path="x.m2d", physical_size=0.0), ValueError, "physical_size: "),
    (dict(path="x.m2d", physical_size=float("nan")), ValueError, "physical_size: "),
    (dict(path=3.5), TypeError, "path: "),
    (dict(path="x.m2d", physical_size="1"), TypeError, ""),
])
def test_load_refuses(kwargs, error, message):
    with pytest.raises(error) as raised:
        quarvel.load(**kwargs)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("format, options", [
    ("stl", dict(base_thickness=2.5)),
    ("voxels", dict(voxel_size=0.05)),
])
def test_solid_options_are_the_command_lines(cli, tmp_path, fracture, format, options):
    run_cli(cli, tmp_path / "cli", dict(INPUTS, **options), formats=[format])
    fracture.save(tmp_path / "py", format, **options)
    for ending in FILES[format]:
        assert (tmp_path / ("py" + ending)).read_bytes() == (tmp_path / ("cli" + ending)).read_bytes(), ending
    fracture.save(tmp_path / "default", format)
    assert (tmp_path / ("py" + FILES[format][0])).read_bytes() != (tmp_path / ("default" + FILES[format][0])).read_bytes()


@pytest.mark.parametrize("voxel_size", [None, 0.1, 0.013])
def test_voxels_are_open_where_the_centre_lies_between_the_walls(fracture, voxel_size):
    top, bottom = fracture.top, fracture.bottom
    h = voxel_size if voxel_size is not None else fracture.parameters["physical_size"] / top.shape[1]
    z0 = bottom.min()
    layers = int(np.ceil((top.max() - z0) / h))
    centres = z0 + (np.arange(layers) + 0.5) * h
    expected = (centres[:, None, None] > bottom) & (centres[:, None, None] < top)
    voxels = quarvel.voxelise(fracture, voxel_size=voxel_size)
    assert voxels.dtype == np.uint8 and voxels.shape == (layers,) + top.shape
    assert np.array_equal(voxels, expected.astype(np.uint8))
    assert 0 < voxels.sum() < voxels.size


@pytest.mark.parametrize("call, error, message", [
    (lambda f, p: f.save(p, "stl", base_thickness=0), ValueError, "base_thickness: "),
    (lambda f, p: f.save(p, "voxels", voxel_size=float("nan")), ValueError, "voxel_size: "),
    (lambda f, p: f.save(p, "voxels", voxel_size=1e-9), ValueError, "formats: voxels: "),
    (lambda f, p: f.save(p, "stl", base_thickness=1e39), ValueError, "formats: STL wall: "),
    (lambda f, p: quarvel.voxelise(f, voxel_size=-1.0), ValueError, "voxel_size: "),
    (lambda f, p: quarvel.voxelise(f, voxel_size=1e-9), ValueError, "voxel_size: voxels: "),
])
def test_solids_refuse_sizes_they_cannot_give(tmp_path, fracture, call, error, message):
    with pytest.raises(error) as raised:
        call(fracture, tmp_path / "s")
    assert str(raised.value).startswith(message)
    assert os.listdir(tmp_path) == []


def test_voxelise_needs_both_walls(aperture_file):
    with pytest.raises(ValueError, match="^fracture: "):
        quarvel.voxelise(quarvel.load(aperture_file))
