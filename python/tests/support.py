"""What several test files share: the command line as the reference, and
small maps with known answers."""
import json
import subprocess

import numpy as np

WALLS = ("top", "bottom", "aperture")


def read_m2d(path):
    """A matrix block: int32 rows, columns, count, then float64 row by row."""
    rows, columns, count = np.fromfile(path, dtype="<i4", count=3)
    values = np.fromfile(path, dtype="<f8", offset=12)
    assert count == rows * columns == values.size, path
    return values.reshape(rows, columns)


def cli_options(kwargs):
    """generate()'s keywords as quarvel-cli options (floats in full precision)."""
    options = []
    for key, value in kwargs.items():
        options += ["--" + key.replace("_", "-"), repr(value) if isinstance(value, float) else str(value)]
    return options


def run_cli(cli, output, kwargs, formats=("m2d",), input=None):
    """Runs quarvel-cli on a new fracture or on `input`; returns its printed
    statistics by name."""
    done = subprocess.run([cli, "--output", str(output), "--format", ",".join(formats), "--quiet"]
                          + (["--input", str(input)] if input else []) + cli_options(kwargs),
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    statistics = {}
    for line in done.stdout.splitlines():
        name, value = line.split(": ")
        statistics[name.replace(" ", "_")] = float(value)
    return statistics


def cli_report(cli, arguments):
    """quarvel-cli's --report, parsed."""
    done = subprocess.run([cli, "--report", "-", "--quiet"] + arguments, capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def bits(array):
    """Exact comparison, -0.0 and NaN payloads included."""
    return np.ascontiguousarray(array, dtype="<f8").tobytes()
