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


@pytest.fixture(scope="module")
def shell():
    """The process's IPython InteractiveShell."""
    from IPython.core.interactiveshell import InteractiveShell

    return InteractiveShell.instance()


PROXY_VARIABLES = ["http_proxy", "https_proxy", "all_proxy", "no_proxy"]


@pytest.fixture
def no_proxy_env(monkeypatch):
    """No proxy settings from the environment."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


@pytest.fixture
def loopback(no_proxy_env):
    """A recording HTTP server on 127.0.0.1 (see tests/loopback_server.py)."""
    from loopback_server import Loopback

    server = Loopback()
    yield server
    server.close()
