"""A newcomer's mistakes at the public entry points: a wrong type is named at
the call (parameter and expected type), a refused value says what would do,
and an error raised by an export is the error a kernel shows."""

import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import ostrel_core
from kernel_harness import outputs, stream_text

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(ostrel_core.__file__)))
ID = "0b7f3e52-8a4d-4c1e-9f3a-5d2c6b8e1a47"

PRELUDE = f"""
import multiprocessing, warnings
from IPython.core.interactiveshell import InteractiveShell
from ostrel_core.callbacks import OstrelPipelineCallback
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.executors.component_executor import execute_in_shell
from ostrel_core.ipython import OstrelDisplayRouter
from ostrel_core.misc.converters import build_component_yaml, build_pipeline_yaml
from ostrel_core.misc.models import OstrelComponentModel, OstrelExecutionRequestModel
from ostrel_core.misc.templates import PyCodeTemplate
from ostrel_core.parameters_optimizer.optimizers import OstrelHPOptimizer
shell = InteractiveShell.instance()
def cell(metadata=None):
    return OstrelComponentCodeCell({ID!r}, "load", "x = 1", metadata, shell)
"""

# Each case: the code, then what it must end with: "TypeError: <message>"
# for an error (the last line of the traceback), or its output.
CASES = {
    "metadata given as a dict becomes the model": (
        "c = cell({'diskcache': True})\n"
        "c.metadata = {'headerColor': '#fff'}\n"
        "print(type(c.metadata).__name__, c.metadata.headerColor, c.use_diskcache)",
        "OstrelComponentMetadataModel #fff False",
    ),
    "a misspelt metadata key": (
        "cell({'diskcash': True})",
        "ValueError: Argument 'metadata' has an unknown key 'diskcash'; the known keys are 'componentType', "
        "'remoteExecution', 'diskcache', 'headerColor'",
    ),
    "metadata set with unknown keys": (
        "c = cell()\nc.metadata = {'diskcache': True, 'colour': 'red', 'remote': None}",
        "ValueError: Argument 'new_metadata' has unknown keys 'colour', 'remote'; the known keys are "
        "'componentType', 'remoteExecution', 'diskcache', 'headerColor'",
    ),
    "metadata of another type": (
        "cell('fast')",
        "TypeError: Argument 'metadata' must be one of [OstrelComponentMetadataModel, dict, NoneType], got str",
    ),
    "component shell of another type": (
        f"OstrelComponentCodeCell({ID!r}, 'load', 'x = 1', None, 'shell')",
        "TypeError: Argument 'ipython_shell' must be one of [InteractiveShell, NoneType], got str",
    ),
    "remote configuration as a dict": (
        "cell().remote_config = {'backend': 'local'}",
        "TypeError: Argument 'value' must be OstrelComponentRemoteConfigModel, got dict",
    ),
    "component restored from a dict": (
        "OstrelComponentCodeCell.from_model({'identifier': 'x', 'name': 'load'})",
        "TypeError: Argument 'model' must be OstrelComponentModel, got dict",
    ),
    "cell code given as the request": (
        "execute_in_shell(shell, 'print(1)')",
        "TypeError: Argument 'request' must be OstrelExecutionRequestModel, got str",
    ),
    "no shell to run in": (
        "execute_in_shell(None, OstrelExecutionRequestModel(cell_code='print(1)'))",
        "TypeError: Argument 'ipython_shell' must be InteractiveShell, got NoneType",
    ),
    "parameters given first to a run": (
        "c = cell()\ntry:\n    c.execute({'n': 2})\nfinally:\n    print(c.status)  # the run never started",
        "OstrelComponentStatus.INVALID\n"
        "Traceback (most recent call last):\n"
        '  File "<string>", line {line}, in <module>{source}\n'
        "TypeError: Argument 'module_statements' must map names to import statements (str), such as "
        "{'np': 'import numpy as np'}; its entry 'n' is int. Pipeline parameters go in parameters=, e.g. "
        "parameters={'n': ...}.",
    ),
    "the router's port given as the pool": (
        "cell().execute_async(5555)",
        "TypeError: Argument 'process_pool' must be a process pool (multiprocessing.pool.Pool), got int",
    ),
    "a closed pool": (
        "pool = multiprocessing.get_context('fork').Pool(1)\npool.close()\npool.join()\nc = cell()\n"
        "try:\n    c.execute_async(pool)\nexcept ValueError as e:\n    print(c.status)  # the run never started\n"
        "    raise SystemExit(f'ValueError: {e}')",
        "OstrelComponentStatus.INVALID\n"
        "ValueError: The process pool given for component 'load' is closed or terminated and takes no more "
        "runs: make a new pool, e.g. multiprocessing.get_context(\"fork\").Pool(), and pass that one.",
    ),
    "a pipeline export given a name": (
        "build_pipeline_yaml('demo', 'python:3.11')",
        "TypeError: Argument 'pipeline' must be OstrelPipelineModel, got str",
    ),
    "a component export given a dict": (
        "build_component_yaml({'name': 'load'}, [], [], 'python:3.11')",
        "TypeError: Argument 'component' must be OstrelComponentModel, got dict",
    ),
    "parameters given as dicts": (
        "load = OstrelComponentModel(identifier='c1', name='load', code='x = 1', execution_status='successful')\n"
        "build_component_yaml(load, [{'name': 'factor', 'type': 'int', 'value': '2'}], [], 'python:3.11')",
        "TypeError: Argument 'parameters' must be OstrelParameterModel records, got dict at index 0",
    ),
    "a script export given a name": (
        "PyCodeTemplate().render(pipeline='demo')",
        "TypeError: Argument 'pipeline' must be OstrelPipelineModel, got str",
    ),
    "a status report given as a dict": (
        "cb = OstrelPipelineCallback('http://127.0.0.1:1/x', timeout=1)\n"
        "try:\n    cb.post({'procedure': 'hpo', 'status': 'ok'})\nfinally:\n    cb.close()",
        "TypeError: Argument 'data' must be OstrelPipelineCallbackDataModel, got dict",
    ),
    "an endpoint without a scheme": (
        "OstrelPipelineCallback('127.0.0.1:8888/ostrel/pipeline/callback')",
        "ValueError: endpoint must be an http:// or https:// URL with a host, such as "
        "\"http://127.0.0.1:8888/ostrel/pipeline/callback\"; it does not start with http:// or https://",
    ),
    "a token for another machine": (
        "with warnings.catch_warnings(record=True) as warned:\n"
        "    warnings.simplefilter('always')\n"
        "    OstrelPipelineCallback('https://jupyter.example.org/ostrel', header='Authorization=token 0123abcd').close()\n"
        "print(*[w.message for w in warned])",
        "The status callback's endpoint is not on this machine (host 'jupyter.example.org'): the values of its "
        "headers (Authorization) leave this machine with every report. Give tokens and cookies only to the "
        "endpoint of your own Jupyter server.",
    ),
    "a router given something else than a shell": (
        "OstrelDisplayRouter('shell')",
        "TypeError: Argument 'ipython_shell' must be one of [InteractiveShell, NoneType], got str",
    ),
    "a router started twice": (
        "router = OstrelDisplayRouter()\nrouter.start()\nrouter.start()",
        "RuntimeError: The display router on port {port} was started already and is running: start() is called "
        "once per router.",
    ),
    "a closed router started again": (
        "router = OstrelDisplayRouter()\nrouter.start()\nrouter.close()\nrouter.join()\nrouter.start()",
        "RuntimeError: The display router on port {port} has run and ended: a router runs once. Make a new one, "
        "OstrelDisplayRouter(get_ipython()), and start it.",
    ),
    "an optimisation method that does not exist": (
        "OstrelHPOptimizer('tpe', ['minimize'])",
        "ValueError: Invalid input: optimization method 'tpe' (expected 'RandomSearch', 'TPESearch' or "
        "'GridSearch')",
    ),
    "an endpoint given as the optimiser's callback": (
        "OstrelHPOptimizer('TPESearch', ['minimize'], pipeline_callback='http://127.0.0.1:8888/x')",
        "TypeError: Argument 'pipeline_callback' must be one of [OstrelPipelineCallback, NoneType], got str",
    ),
}


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """Every case run at once, each in a process of its own: {case: (exit code, stdout + stderr)}."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    running = {}
    for name, (code, _) in CASES.items():
        cwd = tmp_path_factory.mktemp("case")
        running[name] = subprocess.Popen([sys.executable, "-c", PRELUDE + code], cwd=cwd, env=env, text=True,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    done = {}
    try:
        for name, proc in running.items():
            out, _ = proc.communicate(timeout=240)
            done[name] = (proc.returncode, out)
    finally:
        for proc in running.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return done


@pytest.mark.parametrize("case", list(CASES))
def test_a_mistake_is_named_at_the_call(results, case):
    returncode, out = results[case]
    expected = CASES[case][1]
    # "{port}" stands for the random port of a router, "{line}" for a line number,
    # "{source}" for the source lines that Python 3.13 shows under a frame of "-c" code.
    pattern = re.escape(expected)
    for number in ("{port}", "{line}"):
        pattern = pattern.replace(re.escape(number), r"\d+")
    pattern = pattern.replace(re.escape("{source}"), r"(?:\n    .*)*")
    assert re.search(pattern + r"\Z", out.rstrip("\n")), out[-3000:]
    assert returncode == (1 if expected.splitlines()[-1].split(":")[0].endswith("Error") else 0), out[-3000:]
    # The error surfaces where the mistake is made: no later attribute error.
    assert "AttributeError" not in out


EXPORT_REFUSED = """
from ostrel_core.misc.models import OstrelComponentModel, OstrelPipelineModel
from ostrel_core.misc.templates import PyCodeTemplate
failed = OstrelComponentModel(identifier="c1", name="load", code="x = 40", execution_status="failed")
PyCodeTemplate().render(pipeline=OstrelPipelineModel(identifier="demo-0001", graph={"components": [failed]}))
"""


def test_a_refused_script_export_shows_its_error_in_a_kernel(kernel):
    reply, messages = kernel.run(EXPORT_REFUSED, timeout=60)
    content = reply["content"]
    assert content["status"] == "error"
    assert content["ename"] == "ValueError"
    assert content["evalue"].startswith("Component 'load' cannot be exported: its last run did not succeed")
    (error,) = outputs(messages, "error")
    shown = "\n".join(error["content"]["traceback"])
    assert "Component 'load' cannot be exported" in shown
    # No frame of the template's text, which is not Python, reaches IPython's
    # traceback printer (IPython 9 failed on it and showed its own error).
    assert ".jinja2" not in shown
    assert "Unexpected exception formatting exception" not in stream_text(messages)
    assert stream_text(messages, "stderr") == ""


def test_a_router_without_the_shell_in_a_kernel_says_what_it_drops(kernel):
    code = textwrap.dedent("""
        from ostrel_core.ipython import OstrelDisplayRouter
        for router in (OstrelDisplayRouter(get_ipython()), OstrelDisplayRouter()):
            router.close()
    """)
    reply, messages = kernel.run(code, timeout=60)
    assert reply["content"]["status"] == "ok"
    warned = stream_text(messages, "stderr")
    assert warned.count("UserWarning: OstrelDisplayRouter was given no shell in an IPython kernel") == 1
    assert "Pass the shell, OstrelDisplayRouter(get_ipython())" in warned


@pytest.fixture
def checkout(tmp_path):
    """A checkout with what tools/setup reads before it builds, in which it may leave nothing behind."""
    root = pathlib.Path(__file__).resolve().parent.parent
    copy = tmp_path / "checkout"
    (copy / "tools").mkdir(parents=True)
    shutil.copy2(root / "tools" / "setup", copy / "tools" / "setup")
    shutil.copy2(root / "pyproject.toml", copy / "pyproject.toml")
    for name in ("CMakeLists.txt", "README.md"):
        (copy / name).write_text("")
    return copy


def contents(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


# What tools/setup is given as PYTHON, and whether an environment is there
# already: an interpreter the package does not support is refused before
# anything is made, changed or removed, naming the supported ones on PATH and
# under pyenv.
@pytest.mark.parametrize("version, existing", [("2.7", False), ("3.8", True)])
def test_setup_refuses_an_unsupported_python_before_touching_the_environment(tmp_path, checkout, version,
                                                                              existing):
    found = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}.*/bin/python{version}")))
    if not found:
        pytest.skip(f"no Python {version} installed here")
    requires = re.search(r'^requires-python = "(.*)"', (checkout / "pyproject.toml").read_text(), re.M).group(1)
    pyenv = tmp_path / "pyenv"
    supported = pyenv / "versions" / "3.11.0" / "bin" / "python3.11"  # any supported interpreter will do
    supported.parent.mkdir(parents=True)
    supported.symlink_to(sys.executable)
    venv = tmp_path / "venv"
    if existing:
        (venv / "bin").mkdir(parents=True)
        (venv / "pyvenv.cfg").write_text("home = /usr/bin\n")
        (venv / "bin" / "python").symlink_to(sys.executable)
    before = contents(tmp_path)
    run = subprocess.run([str(checkout / "tools" / "setup")],
                         env=dict(os.environ, PYTHON=found[0], VENV=str(venv), PYENV_ROOT=str(pyenv)),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    lines = run.stderr.splitlines()
    assert lines[0] == f"error: '{found[0]}' is Python {version}; ostrel_core needs Python {requires}."
    assert lines[1].startswith("       Supported interpreters found here: ") and f" {supported} " in lines[1]
    assert lines[-1].strip() == "Nothing was changed."
    assert run.stdout == ""
    assert contents(tmp_path) == before
    if existing:
        assert os.readlink(venv / "bin" / "python") == sys.executable


PYENV_SHIM = """#!/bin/sh
echo "pyenv: python3.12: command not found" >&2
echo >&2
echo "The \\`python3.12' command exists in these Python versions:" >&2
echo "  3.12.1" >&2
exit 127
"""


# An interpreter that does not run is refused with what it said.
@pytest.mark.parametrize("python, said", [
    ("python3.12", ["error: 'python3.12' does not run: set PYTHON to an installed interpreter (python3.X)",
                    "       pyenv: python3.12: command not found",
                    "       The `python3.12' command exists in these Python versions:",
                    "         3.12.1"]),
    ("python3.99", ["error: 'python3.99' was not found: set PYTHON to an installed interpreter (python3.X)"]),
], ids=["a pyenv shim of a version not selected", "not installed"])
def test_setup_shows_why_an_interpreter_does_not_run(tmp_path, checkout, python, said):
    shims = tmp_path / "shims"
    shims.mkdir()
    (shims / "python3.12").write_text(PYENV_SHIM)
    (shims / "python3.12").chmod(0o755)
    before = contents(tmp_path)
    run = subprocess.run([str(checkout / "tools" / "setup")],
                         env=dict(os.environ, PYTHON=python, PATH=f"{shims}:{os.environ['PATH']}"),
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr.splitlines()) == (1, "", said)
    assert contents(tmp_path) == before


# A stand-in interpreter: makes an environment and "builds" at once; runs
# everything else with the tests' interpreter.
FAKE_PYTHON = """#!/bin/bash
case "$1 $2" in
  "-m venv") mkdir -p "$3/bin" && cp "$0" "$3/bin/python" && touch "$3/pyvenv.cfg"; exit ;;
  "-m pip")
    if [ "$3" = wheel ]; then
      shift 3
      while [ $# -gt 0 ]; do [ "$1" = -w ] && w="$2"; shift; done
      for i in 1 2 3; do echo "[$i/3] Building CXX object m$i.o"; done
      mkdir -p "$w" && touch "$w/ostrel_core-0.1.0-py3-none-any.whl"
    fi
    exit 0 ;;
esac
exec {python} "$@"
"""


def test_setup_shows_the_build_progress_from_its_first_line(tmp_path, checkout):
    # The progress display used to start before the build had made its log,
    # now and then ("tail: cannot open ..."), and then showed nothing.
    python = tmp_path / "python"
    python.write_text(FAKE_PYTHON.replace("{python}", os.path.realpath(sys.executable)))
    python.chmod(0o755)
    for _ in range(5):
        shutil.rmtree(checkout / ".venv", ignore_errors=True)
        run = subprocess.run([str(checkout / "tools" / "setup")], cwd=checkout, env=dict(os.environ, PYTHON=str(python)),
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0 and run.stderr == "", run.stdout + run.stderr
        assert [line for line in run.stdout.splitlines() if line.startswith("[")] == [
            f"[{i}/3] Building CXX object m{i}.o" for i in (1, 2, 3)]
