"""quarvel.flow: the cubic law's known answers on uniform and blocked maps,
both directions kept apart, and argument errors."""
import math
import os
import resource
import subprocess
import sys

import numpy as np
import pytest

import quarvel

A = 0.3  # mm
ROWS, COLUMNS = 16, 24


def uniform():
    return np.full((ROWS, COLUMNS), A)


def closed_column():
    m = uniform()
    m[:, 5] = 0.0
    return m


def closed_row():
    m = uniform()
    m[3, :] = -0.1  # below zero is closed too
    return m


# map, hydraulic aperture along x and along y, contact fraction
CASES = {
    "uniform": (uniform, A, A, 0.0),
    "closed-column": (closed_column, 0.0, A * ((COLUMNS - 1) / COLUMNS) ** (1 / 3), 1 / COLUMNS),
    "closed-row": (closed_row, A * ((ROWS - 1) / ROWS) ** (1 / 3), 0.0, 1 / ROWS),
}


@pytest.mark.parametrize("name", CASES)
def test_cubic_law_known_answers(name):
    make, hx, hy, contact = CASES[name]
    r = quarvel.flow(make())
    for axis, h, length, width in (("x", hx, COLUMNS, ROWS), ("y", hy, ROWS, COLUMNS)):
        assert r["hydraulic_aperture_%s_mm" % axis] == pytest.approx(h, rel=1e-9, abs=1e-15), axis
        # h = (12 Q L / W)^(1/3), L and W in cells.
        assert r["total_flow_%s" % axis] == pytest.approx(h ** 3 / 12 * width / length, rel=1e-8, abs=1e-15)
        assert r["permeability_%s_m2" % axis] == pytest.approx((h * 1e-3) ** 2 / 12, rel=1e-9, abs=1e-30)
        assert r["intrinsic_transmissivity_%s_m3" % axis] == pytest.approx((h * 1e-3) ** 3 / 12, rel=1e-9, abs=1e-30)
        assert r["cell_flow_%s" % axis].shape == (ROWS, COLUMNS)
        assert r["solver_%s" % axis] == ("none" if h == 0 else r["solver_%s" % axis])
        if h > 0:
            assert r["relative_residual_%s" % axis] <= 1e-10 and r["iterations_%s" % axis] > 0
    assert r["contact_fraction"] == pytest.approx(contact, rel=1e-15)
    for mean in ("arithmetic", "geometric", "harmonic"):
        assert r[mean + "_mean_mm"] == pytest.approx(A, rel=1e-12)


def test_uniform_map_carries_the_same_flow_through_every_cell():
    r = quarvel.flow(uniform())
    np.testing.assert_allclose(r["cell_flow_x"], r["total_flow_x"] / ROWS, rtol=1e-8)
    np.testing.assert_allclose(r["cell_flow_y"], r["total_flow_y"] / COLUMNS, rtol=1e-8)
    blocked = quarvel.flow(closed_column())
    assert np.all(blocked["cell_flow_x"] == 0) and np.all(blocked["cell_flow_y"][:, 5] == 0)


def test_all_closed_map_has_no_flow_and_no_means():
    r = quarvel.flow(np.zeros((4, 4)))
    assert r["hydraulic_aperture_x_mm"] == 0 and r["solver_y"] == "none"
    assert r["contact_fraction"] == 1.0 and math.isnan(r["arithmetic_mean_mm"])


def test_fracture_or_its_aperture_give_the_same_figures():
    f = quarvel.generate(resolution=64, physical_size=30.0)
    from_fracture, from_array = quarvel.flow(f), quarvel.flow(f.aperture)
    maps = [k for k in from_array if k.startswith(("cell_flow", "pressure", "face_flow"))]
    assert {k: v for k, v in from_fracture.items() if k not in maps} == \
           {k: v for k, v in from_array.items() if k not in maps}
    for k in maps:
        pairs = [(from_fracture[k][s], from_array[k][s]) for s in "xy"] if k.startswith("face_flow") else \
            [(from_fracture[k], from_array[k])]
        for a, b in pairs:
            assert np.array_equal(a, b, equal_nan=True), k
    assert np.array_equal(quarvel.flow(f.aperture.tolist())["cell_flow_x"], from_array["cell_flow_x"])


def test_one_direction_and_no_maps():
    r = quarvel.flow(uniform(), compute_x=False, keep_cell_flow=False)
    assert all(r[k] is None for k in r if k.endswith("_x") or "_x_" in k)
    assert r["hydraulic_aperture_y_mm"] == pytest.approx(A, rel=1e-9)
    assert r["cell_flow_y"] is None


def test_maps_belong_to_the_caller():
    m = quarvel.flow(uniform())["cell_flow_x"]
    m[0, 0] = -1.0  # writable: nothing else reads them
    assert m.dtype == np.float64 and m.flags.c_contiguous


def test_physical_figures_of_parallel_plates_and_the_report_agree():
    # Q = W h^3 dP / (12 mu L), T = rho g h^3 / (12 mu), K = rho g h^2 / (12 mu).
    fluid = dict(pressure_drop=5e4, viscosity=2e-3, fluid_density=1100.0)
    r = quarvel.flow(uniform(), **fluid)
    h = A * 1e-3
    weight = 1100.0 * 9.80665 / 2e-3
    for axis, length, width in (("x", COLUMNS, ROWS), ("y", ROWS, COLUMNS)):
        assert r["transmissivity_%s_m2_per_s" % axis] == pytest.approx(weight * h ** 3 / 12, rel=1e-9)
        assert r["hydraulic_conductivity_%s_m_per_s" % axis] == pytest.approx(weight * h ** 2 / 12, rel=1e-9)
        assert r["flow_rate_%s_m3_per_s" % axis] == pytest.approx(width / length * h ** 3 * 5e4 / (12 * 2e-3), rel=1e-9)
    fracture = quarvel.generate(resolution=64)
    flow = quarvel.flow(fracture, **fluid)
    report = quarvel.analyse(fracture, flow=True, **fluid)["flow"]
    assert report["fluid"] == {"pressure_drop_pa": 5e4, "viscosity_pa_s": 2e-3, "density_kg_per_m3": 1100.0}
    for key in ("transmissivity_x_m2_per_s", "hydraulic_conductivity_y_m_per_s", "flow_rate_x_m3_per_s",
                "intrinsic_transmissivity_y_m3"):
        assert report[key] == flow[key]


@pytest.mark.parametrize("aperture, kwargs, error, message", [
    (np.ones(5), {}, ValueError, "aperture: expected a 2-D array"),
    (np.ones((1, 5)), {}, ValueError, "aperture: the map is 1 x 5 cells"),
    (np.array([[1.0, 1.0], [1.0, np.inf]]), {}, ValueError, "aperture: the value at row 1, column 1 is inf"),
    ("map", {}, TypeError, "aperture: expected a 2-D array of numbers, got str"),
    (None, {}, TypeError, "aperture: "),
    # What is not a real number is refused, not converted.
    (np.ones((4, 4), dtype=complex), {}, TypeError, "aperture: expected a 2-D array of numbers, got an array of complex128"),
    (np.zeros((4, 4), dtype="datetime64[s]"), {}, TypeError, "aperture: expected a 2-D array of numbers, got an array of datetime64"),
    (np.ones((4, 4), dtype=bool), {}, TypeError, "aperture: expected a 2-D array of numbers, got an array of bool"),
    (np.array([["1", "2"], ["3", "4"]]), {}, TypeError, "aperture: expected a 2-D array of numbers, got an array of <U1"),
    ([["1", "2"], ["3", "4"]], {}, TypeError, "aperture: expected a 2-D array of numbers, got list"),
    (np.ma.masked_array(np.ones((4, 4)), mask=np.eye(4)), {}, TypeError, "aperture: a masked array"),
    (np.ones((4, 4)), dict(physical_size=0.0), ValueError, "physical_size: "),
    (np.ones((4, 4)), dict(physical_size=float("nan")), ValueError, "physical_size: "),
    (np.ones((4, 4)), dict(tolerance=1.0), ValueError, "tolerance: "),
    (np.ones((4, 4)), dict(compute_x=False, compute_y=False), ValueError, "compute_x: "),
    (np.ones((4, 4)), dict(tolerance="small"), TypeError, ""),
    (np.ones((4, 4)), dict(threads=-1), ValueError, "threads: "),
    (np.ones((4, 4)), dict(pressure_drop=0.0), ValueError, "pressure_drop: "),
    (np.ones((4, 4)), dict(viscosity=float("inf")), ValueError, "viscosity: "),
    (np.ones((4, 4)), dict(fluid_density=-1.0), ValueError, "fluid_density: "),
])
def test_flow_refuses(aperture, kwargs, error, message):
    with pytest.raises(error) as raised:
        quarvel.flow(aperture, **kwargs)
    assert str(raised.value).startswith(message)


def test_every_thread_count_gives_the_same_bits():
    # 480 x 420 cells: every pass over the map is split three ways.
    rng = np.random.default_rng(3)
    a = 0.1 + rng.random((480, 420))
    a[rng.random(a.shape) < 0.05] = 0.0
    one, three = quarvel.flow(a, threads=1), quarvel.flow(a, threads=3)
    for d in "xy":
        assert one["hydraulic_aperture_%s_mm" % d] == three["hydraulic_aperture_%s_mm" % d]
        assert one["iterations_%s" % d] == three["iterations_%s" % d]
        assert one["cell_flow_%s" % d].tobytes() == three["cell_flow_%s" % d].tobytes()


def test_pressures_and_face_flows_balance_and_fall_from_inlet_to_outlet():
    f = quarvel.generate(resolution=64, seed1=4)
    r = quarvel.flow(f)
    rows, columns = f.aperture.shape
    for d in "xy":
        faces = r["face_flow_" + d]
        assert faces["x"].shape == (rows, columns + 1) and faces["y"].shape == (rows + 1, columns)
        net = faces["x"][:, :-1] - faces["x"][:, 1:] + faces["y"][:-1, :] - faces["y"][1:, :]
        assert np.max(np.abs(net)) < 1e-9 * r["total_flow_" + d]
        inlet = faces["x"][:, 0] if d == "x" else faces["y"][0, :]
        np.testing.assert_allclose(inlet.sum(), r["total_flow_" + d], rtol=1e-8)
        p = r["pressure_" + d]
        assert p.shape == (rows, columns)
        assert np.all(np.isnan(p[f.aperture <= 0]))
        open_p = p[~np.isnan(p)]
        assert open_p.min() > 0 and open_p.max() < 1
        first, last = (p[:, 0], p[:, -1]) if d == "x" else (p[0, :], p[-1, :])
        assert np.nanmean(first) > np.nanmean(last)
    lean = quarvel.flow(f, keep_pressure=False, keep_face_flow=False)
    assert lean["pressure_x"] is None and lean["face_flow_y"] is None


def test_a_solve_that_cannot_fit_raises_memory_error():
    # In a child with a gigabyte of address space: the map fits, its solve
    # does not.
    code = ("import numpy as np, quarvel\n"
            "try:\n"
            "    quarvel.flow(np.full((2048, 2048), 0.2))\n"
            "except MemoryError as e:\n"
            "    print('MemoryError:', e)\n")
    limit = 1_000_000_000
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)),
                           env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "MemoryError: not enough memory for the flow of a 2048 x 2048 map"


def test_numbers_of_every_real_type_and_layout_give_the_same_flow():
    a = np.arange(1, 37, dtype=np.float64).reshape(6, 6) / 10
    expected = quarvel.flow(a)["hydraulic_aperture_x_mm"]
    for variant in [np.asfortranarray(a), np.ascontiguousarray(a[::-1])[::-1], a.tolist()]:
        assert quarvel.flow(variant)["hydraulic_aperture_x_mm"] == expected
    whole = np.arange(1, 37).reshape(6, 6)
    for dtype in [np.int8, np.int32, np.uint16, np.uint64]:
        assert quarvel.flow(whole.astype(dtype))["hydraulic_aperture_x_mm"] == quarvel.flow(whole.astype(float))["hydraulic_aperture_x_mm"]


def test_a_map_too_large_for_memory_raises_memory_error_before_any_copy():
    # A view of 2^30 cells that costs nothing until copied.
    huge = np.broadcast_to(np.float32(0.5), (32768, 32768))
    code = ("import numpy as np, quarvel\n"
            "try:\n"
            "    quarvel.flow(np.broadcast_to(np.float32(0.5), (32768, 32768)))\n"
            "except MemoryError:\n"
            "    print('MemoryError')\n")
    limit = 2_000_000_000
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)),
                           env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert huge.nbytes > limit
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "MemoryError"


def test_the_interpreter_ending_during_a_solve_leaves_no_session_folder(tmp_path):
    # The solve runs on a thread of its own; the interpreter ends once it has
    # reported progress, while it still runs.
    code = ("import threading, numpy as np, quarvel\n"
            "started = threading.Event()\n"
            "def solve():\n"
            "    quarvel.flow(np.full((1024, 1024), 0.2), progress=lambda f: started.set())\n"
            "threading.Thread(target=solve, daemon=True).start()\n"
            "started.wait()\n"
            "print('leaving')\n")
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert child.stdout.strip() == "leaving", child.stderr
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("quarvel-mpi")] == []
