import os

import pytest


@pytest.fixture(scope="session")
def cli():
    """The built quarvel-cli, the reference the module is compared with."""
    path = os.environ.get("QUARVEL_CLI", "")
    if not (path and os.access(path, os.X_OK)):
        pytest.fail("QUARVEL_CLI must name the built quarvel-cli (CTest sets it); got %r" % path)
    return path
