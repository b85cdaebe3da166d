"""The module itself: what importing it does and does not do (MPI starts at
the first call that needs flow), and what it says when NumPy is missing."""
import os
import subprocess
import sys
import textwrap

import quarvel

# Run in a fresh interpreter: reads the process's own environment (os.environ
# is only a copy taken at start) and asks the loaded MPI library whether it
# has started.
PROBE = textwrap.dedent("""
    import ctypes, json, sys
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p

    def state():
        names = ("OMPI_MCA_btl", "OMPI_MCA_pml", "OMPI_MCA_ess_singleton_isolated", "OMPI_MCA_orte_tmpdir_base",
                 "HWLOC_PLUGINS_BLACKLIST")
        variables = {n: libc.getenv(n.encode()) is not None for n in names}
        mpi = [line.split()[-1] for line in open("/proc/self/maps") if "libmpi.so" in line]
        started = None
        if mpi:
            flag = ctypes.c_int(-1)
            ctypes.CDLL(mpi[0]).MPI_Initialized(ctypes.byref(flag))
            started = flag.value
        return {"variables": variables, "mpi": started}

    import numpy as np
    import quarvel
    after_import = state()
    quarvel.flow(np.full((8, 8), 0.5))
    print(json.dumps({"import": after_import, "flow": state()}))
""")


def clean_environment():
    return {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_", "PMI_", "HWLOC_"))}


def test_mpi_starts_at_the_first_flow_call_not_at_import():
    import json
    done = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=clean_environment(),
                          check=False)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert not any(seen["import"]["variables"].values()), seen
    assert seen["import"]["mpi"] == 0, seen
    assert seen["flow"]["mpi"] == 1, seen
    assert seen["flow"]["variables"]["OMPI_MCA_btl"], seen


def test_import_without_numpy_says_what_is_missing_and_for_which_interpreter(tmp_path):
    # A numpy package that cannot be imported, first on the path: the module
    # meets what an interpreter without NumPy gives it.
    (tmp_path / "numpy").mkdir()
    (tmp_path / "numpy" / "__init__.py").write_text("raise ImportError('No module named numpy (hidden)')\n")
    module_dir = os.path.dirname(quarvel.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), module_dir]))
    done = subprocess.run([sys.executable, "-c", "import quarvel"], capture_output=True, text=True, env=env,
                          check=False)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: quarvel needs NumPy"), done.stderr
    assert sys.executable in last and "No module named numpy (hidden)" in last, last
    assert "the module was built for /usr/bin/python3 (Python " in last, last
