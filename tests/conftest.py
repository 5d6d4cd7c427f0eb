"""Shared test configuration.

Tests import the package that is installed (tools/test) or built in place
(development, `python -m pytest` from the checkout)."""

import pytest


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    """A real IPython kernel (see tests/kernel_harness.py), one per test module.

    Its working directory is a fresh temporary directory, it imports the same
    ostrel_core as the tests, every run is bounded in time, and it is shut down
    when the module's tests are done.
    """
    from kernel_harness import start_kernel  # needs jupyter_client, which not every environment has

    workdir = tmp_path_factory.mktemp("kernel")
    with start_kernel(str(workdir)) as started:
        yield started
