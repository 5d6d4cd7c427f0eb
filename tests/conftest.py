"""Shared test configuration.

Tests import the package that is installed (tools/test) or built in place
(development, `python -m pytest` from the checkout)."""

import importlib.machinery
import importlib.util
import pathlib

import pytest


def unbuilt_modules():
    """The compiled modules of an `ostrel_core` that is a checkout's source
    tree (its C++ sources beside it) and that are not built there. An
    installed package has no sources: nothing to look at."""
    spec = importlib.util.find_spec("ostrel_core")
    if spec is None or not spec.submodule_search_locations:
        return ["ostrel_core"]
    root = pathlib.Path(list(spec.submodule_search_locations)[0])
    missing = []
    for source in sorted(root.rglob("*.cpp")):
        if "OSTREL_MODULE(" not in source.read_text(errors="replace"):
            continue  # a further source file of a module
        if not any(source.with_suffix(suffix).exists() for suffix in importlib.machinery.EXTENSION_SUFFIXES):
            missing.append(".".join(("ostrel_core",) + source.relative_to(root).with_suffix("").parts))
    return missing


def pytest_configure(config):
    missing = unbuilt_modules()
    if missing:
        named = ", ".join(missing[:3]) + (f" and {len(missing) - 3} more" if len(missing) > 3 else "")
        pytest.exit(
            f"ostrel_core's compiled modules are not built where it is imported from ({named}): "
            "run tools/dev-build, or run the tests from tests/ with the environment's interpreter "
            "(cd tests && ../.venv/bin/python -m pytest)",
            returncode=pytest.ExitCode.USAGE_ERROR,
        )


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
