"""Work from several Python threads at once gives what it gives one call at
a time."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quarvel
from support import WALLS, bits

REQUESTS = [
    dict(method="brown", resolution=256, seed1=1, seed2=2),
    dict(method="kestle", resolution=256, generator="bays-durham", seed1=3, seed2=4, max_matching=0.6),
    dict(method="vesk", resolution=256, generator="lecuyer", seed1=5, seed2=6),
    dict(method="vesk", resolution=128, seed1=7, seed2=8, threads=1),
]


@pytest.fixture(scope="module")
def fractures():
    return [quarvel.generate(**r) for r in REQUESTS]


def same_fracture(a, b):
    return all(bits(getattr(a, w)) == bits(getattr(b, w)) for w in WALLS) and a.parameters == b.parameters


def same_figures(a, b):
    for key in a:
        if isinstance(a[key], dict):
            if not same_figures(a[key], b[key]):
                return False
        elif isinstance(a[key], np.ndarray):
            if bits(a[key]) != bits(b[key]):
                return False
        elif isinstance(a[key], float) and np.isnan(a[key]):
            if not np.isnan(b[key]):
                return False
        elif a[key] != b[key]:
            return False
    return True


def same_steps(a, b):
    return all(bits(a[k]) == bits(b[k]) for k in a if isinstance(a[k], np.ndarray)) and \
        all(bits(m) == bits(n) for k in ("aperture_mm", "pressure_mpa") for m, n in zip(a[k], b[k]))


def saved_bytes(fracture, folder, i):
    written = fracture.save(folder / ("f%d" % i), ["frc", "m2d", "xyz"])
    return [open(path, "rb").read() for path in written]


# name: (work on item i, equality of two results)
OPERATIONS = {
    "generate": (lambda fractures, folder, i: quarvel.generate(**REQUESTS[i]), same_fracture),
    "analyse": (lambda fractures, folder, i: quarvel.analyse(fractures[i]), lambda a, b: a == b),
    "flow": (lambda fractures, folder, i: quarvel.flow(fractures[i]), same_figures),
    "closure": (lambda fractures, folder, i: quarvel.closure(fractures[i], [0.0, 5.0, 20.0]), same_steps),
    "save": (lambda fractures, folder, i: saved_bytes(fractures[i], folder, i), lambda a, b: a == b),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_concurrent_calls_give_what_calls_one_at_a_time_give(fractures, tmp_path, name):
    work, same = OPERATIONS[name]
    for folder in ("alone", "together"):
        (tmp_path / folder).mkdir()
    alone = [work(fractures, tmp_path / "alone", i) for i in range(len(REQUESTS))]
    items = list(range(len(REQUESTS))) * 2
    folder = tmp_path / "together"
    with ThreadPoolExecutor(max_workers=len(items)) as pool:
        together = list(pool.map(lambda i: work(fractures, folder, i), items))
    for i, result in zip(items, together):
        assert same(result, alone[i]), (name, i)


def test_one_fracture_read_by_many_threads(fractures, tmp_path):
    f = fractures[2]
    expected = quarvel.flow(f)["hydraulic_aperture_x_mm"]
    jobs = [lambda: quarvel.flow(f)["hydraulic_aperture_x_mm"],
            lambda: quarvel.analyse(f)["grid"]["rows"],
            lambda: len(f.save(tmp_path / "shared", "m2d")),
            lambda: float(f.aperture.sum())]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda job: job(), jobs * 2))
    assert results[0] == results[4] == expected
    assert results[1] == 256 and results[2] == 3 and results[3] == results[7]
