"""Tests of the package's platform modules: models, enumerations, helpers, kernel app."""

import base64
import builtins
import json
import os
import pickle
import subprocess
import sys
import textwrap
import types
import urllib.parse
from http import HTTPStatus
from pathlib import Path

import cloudpickle
import pytest

import ostrel_core
from ostrel_core.common.utils import (
    b64encode,
    convert_modules_to_statements,
    format_code,
    format_with_black,
    format_with_isort,
    get_pip_freeze,
)
from ostrel_core.executors import OstrelRemoteComponentExecutor
from ostrel_core.executors.utils import parse_last_expr_from_code
from ostrel_core.ipython import is_zmq_ipython_shell
from ostrel_core.misc import (
    OstrelComponentStatus,
    OstrelDiskcacheStatus,
    OstrelPipelineCallbackProcedure,
    OstrelPipelineCallbackStatus,
)
from ostrel_core.misc.models import (
    OstrelCacheModel,
    OstrelComponentMetadataModel,
    OstrelComponentModel,
    OstrelComponentOutputsSummaryModel,
    OstrelComponentRemoteConfigModel,
    OstrelExecutionRequestModel,
    OstrelExecutionResponseModel,
    OstrelPipelineCallbackDataModel,
    OstrelPipelineGraphModel,
    OstrelPipelineModel,
)
from ostrel_core.misc.models.base import PYDANTIC_V2

# Child processes import the same package as this process (installed or checkout).
PACKAGE_PARENT = Path(ostrel_core.__file__).resolve().parents[1]
TESTS = Path(__file__).resolve().parent
ENUMS = (
    OstrelComponentStatus,
    OstrelDiskcacheStatus,
    OstrelPipelineCallbackProcedure,
    OstrelPipelineCallbackStatus,
)


def run_python(code, stdin=b"", env=None, timeout=120):
    """Run code in a fresh interpreter that imports the package this process uses."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = os.pathsep.join(
        [str(PACKAGE_PARENT), str(TESTS)]
        + [p for p in [os.environ.get("PYTHONPATH")] if p]
    )
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        input=stdin,
        capture_output=True,
        env=full_env,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc.stdout


def component_model(identifier, parents=(), **fields):
    return OstrelComponentModel(
        identifier=identifier,
        name=f"name-{identifier}",
        code=f"x_{identifier} = 1",
        parents=[{"id": p, "name": f"name-{p}"} for p in parents],
        **fields,
    )


def build_models():
    """The same models, built alike in every process."""
    summary = OstrelComponentOutputsSummaryModel(
        classes=["C"], functions=["f"], objects=["a"], modules=["np"]
    )
    cache = OstrelCacheModel(
        module_statements={"np": "__import__('importlib').import_module('json')"},
        non_module_outputs={"a": {"k": (1, 2.5, None)}},
        last_output=[1, "two"],
        captured=[],
        outputs_summary=summary,
    )
    metadata = OstrelComponentMetadataModel(
        componentType="CodeCell",
        remoteExecution=OstrelComponentRemoteConfigModel(
            backend="local", broker="redis://x"
        ),
        diskcache=True,
        headerColor="#abcdef",
    )
    return [
        OstrelExecutionRequestModel(
            cell_code="y = a",
            module_statements={"np": "__import__('importlib').import_module('json')"},
            non_module_inputs={"a": [1, 2]},
            parameters={"p": "3"},
        ),
        cache,
        OstrelCacheModel(exception_msg=["\x1b[0;31mboom\x1b[0m", "line"]),
        OstrelExecutionResponseModel(
            status=HTTPStatus.PARTIAL_CONTENT, result=cache, message="Warning"
        ),
        summary,
        metadata,
        OstrelComponentModel(
            identifier="c1",
            name="first",
            code="y = a",
            metadata=metadata,
            execution_status=OstrelComponentStatus.SUCCESSFUL,
            parents=[{"id": "c0", "name": "zero"}],
            diskcache_status=OstrelDiskcacheStatus.CACHED,
            diskcache_dir="/tmp/cache-c1",
            imports=["np = json"],
            inputs=["a"],
            outputs=["y"],
            summary=summary,
            captured=[],
            last_execution="",
        ),
        OstrelPipelineModel(
            identifier="pipe-1",
            python_requirements=["numpy==2.0"],
            graph=OstrelPipelineGraphModel(components=[component_model("c0")]),
        ),
        OstrelPipelineCallbackDataModel(
            procedure=OstrelPipelineCallbackProcedure.HPO_TRIAL_EXECUTED,
            status=OstrelPipelineCallbackStatus.SUCCESSFUL,
            msg="",
            successful={"trials": 1, "parameters": {"x": 0.5}, "values": [1.0]},
        ),
        [member for enum in ENUMS for member in enum],
    ]


def test_models_and_enums_cross_processes_equal():
    """Pickled here, unpickled equal in a fresh process, and back again."""
    sent = (pickle.dumps(build_models()), cloudpickle.dumps(build_models()))
    returned = run_python(
        """
        import pickle, sys
        from test_platform import ENUMS, build_models
        by_pickle, by_cloudpickle = pickle.loads(sys.stdin.buffer.read())
        expected = build_models()
        for payload in (by_pickle, by_cloudpickle):
            received = pickle.loads(payload)
            assert received == expected, (received, expected)
            assert all(a is b for a, b in zip(received[-1], expected[-1]))
            assert received[3].result is not None and received[3].status == 206
        sys.stdout.buffer.write(pickle.dumps(expected))
        """,
        stdin=pickle.dumps(sent),
    )
    received = pickle.loads(returned)
    assert received == build_models()
    assert all(a is b for a, b in zip(received[-1], build_models()[-1]))


def test_enumerations():
    for enum in ENUMS:
        for member in enum:
            assert pickle.loads(pickle.dumps(member)) is member
            assert cloudpickle.loads(cloudpickle.dumps(member)) is member
            assert member in enum
            assert enum[member.name] is member
            # Only members are in an enumeration, not their values or other enumerations' members.
            assert member.value not in enum
            assert all(member not in other for other in ENUMS if other is not enum)
    assert OstrelComponentStatus.FAILED != OstrelDiskcacheStatus.FAILED
    # Text forms, which make the status callback's coalescing key, differ member by member.
    forms = [str(m) for enum in ENUMS for m in enum]
    assert len(set(forms)) == len(forms)


def test_cache_and_response_keep_the_objects_they_hold():
    outputs, captured, last = {"a": object(), "b": 2}, [], object()
    cache = OstrelCacheModel(
        non_module_outputs=outputs, captured=captured, last_output=last
    )
    response = OstrelExecutionResponseModel(
        status=HTTPStatus.OK, result=cache, message=None
    )
    assert response.result is cache
    assert cache.non_module_outputs is outputs and cache.captured is captured
    assert cache.last_output is last
    assert (
        OstrelCacheModel().module_statements is None
        and OstrelCacheModel().exception_msg is None
    )
    # The changes a worker makes after construction show in the same objects.
    response.status, response.message = HTTPStatus.PARTIAL_CONTENT, "Warning"
    cache.last_output = None
    cache.captured.append("record")
    cache.non_module_outputs.pop("a")
    assert response.result.non_module_outputs == {"b": 2} and captured == ["record"]
    assert (response.status, response.message) == (
        HTTPStatus.PARTIAL_CONTENT,
        "Warning",
    )


def test_request_summary_metadata_and_component_models():
    request = OstrelExecutionRequestModel(
        cell_code="x", module_statements={}, non_module_inputs={"a": 1}, parameters=None
    )
    assert request.credentials is None and request.parameters is None
    assert (
        type(request.module_statements) is dict
        and type(request.non_module_inputs) is dict
    )

    first, second = (
        OstrelComponentOutputsSummaryModel(),
        OstrelComponentOutputsSummaryModel(),
    )
    first.classes.append("C")
    assert first.classes == ["C"] and second.classes == []

    metadata = OstrelComponentMetadataModel()
    assert (
        metadata == OstrelComponentMetadataModel() and metadata.remoteExecution is None
    )
    metadata.diskcache = True
    assert metadata != OstrelComponentMetadataModel()
    remote = OstrelComponentRemoteConfigModel(backend="local")
    assert bool(remote)
    metadata.remoteExecution = remote
    assert metadata.remoteExecution is remote
    assert (
        OstrelComponentMetadataModel(remoteExecution=remote).remoteExecution is remote
    )

    model = component_model(
        "c",
        execution_status=OstrelComponentStatus.FAILED,
        diskcache_status=OstrelDiskcacheStatus.UPDATING,
    )
    assert type(model.execution_status) is str and type(model.diskcache_status) is str
    assert (
        OstrelComponentStatus[model.execution_status.upper()]
        is OstrelComponentStatus.FAILED
    )
    assert (
        OstrelDiskcacheStatus[model.diskcache_status.upper()]
        is OstrelDiskcacheStatus.UPDATING
    )
    text = model.model_dump_json() if PYDANTIC_V2 else model.json()
    assert json.loads(text)["execution_status"] == model.execution_status


def test_callback_payload_keeps_its_snapshot_and_serialises_to_json():
    snapshot = {"trials": 3, "parameters": {"x": 0.25}, "values": [1.5, float("-2")]}
    payload = OstrelPipelineCallbackDataModel(
        procedure=OstrelPipelineCallbackProcedure.HPO_TRIAL_EXECUTED,
        status=OstrelPipelineCallbackStatus.SUCCESSFUL,
        msg="",
        successful=snapshot,
    )
    assert payload.successful is snapshot
    text = payload.model_dump_json() if PYDANTIC_V2 else payload.json()
    assert json.loads(text) == {
        "procedure": OstrelPipelineCallbackProcedure.HPO_TRIAL_EXECUTED.value,
        "status": OstrelPipelineCallbackStatus.SUCCESSFUL.value,
        "msg": "",
        "successful": snapshot,
    }
    without = OstrelPipelineCallbackDataModel(
        procedure=OstrelPipelineCallbackProcedure.HPO_ERROR,
        status=OstrelPipelineCallbackStatus.SUCCESSFUL,
        msg="diverged",
    )
    assert without.successful is None


@pytest.mark.parametrize(
    "components, expected",
    [
        ([("a", ()), ("b", ("a",)), ("c", ())], ["a", "b", "c"]),
        ([("b", ("a",)), ("a", ()), ("c", ("b",))], ["a", "b", "c"]),
        ([("c", ("a", "b")), ("b", ("a",)), ("a", ())], ["a", "b", "c"]),
        ([("x", ("outside",)), ("y", ("x",))], ["x", "y"]),
        ([], []),
    ],
)
def test_sort_components_puts_parents_first(components, expected):
    models = [component_model(i, parents) for i, parents in components]
    pipeline = OstrelPipelineModel(
        identifier="p", graph=OstrelPipelineGraphModel(components=models)
    )
    listed = pipeline.graph.components
    assert pipeline.sort_components() is None
    assert pipeline.graph.components is listed
    assert [c.identifier for c in listed] == expected


def test_sort_components_refuses_a_cycle():
    models = [
        component_model("a", ("b",)),
        component_model("b", ("a",)),
        component_model("c"),
    ]
    pipeline = OstrelPipelineModel(
        identifier="p", graph=OstrelPipelineGraphModel(components=models)
    )
    with pytest.raises(ValueError, match="cycle"):
        pipeline.sort_components()
    assert [c.identifier for c in pipeline.graph.components] == ["a", "b", "c"]


def test_module_statements_run_and_evaluate_to_the_module():
    import json.decoder
    import os.path as aliased

    odd = types.ModuleType("a_name_nobody_imports")
    sys.modules["ostrel_test_registered_elsewhere"] = odd
    try:
        modules = {"os": os, "decoder": json.decoder, "ospath": aliased, "odd": odd}
        statements = convert_modules_to_statements(modules)
        assert list(statements) == list(modules)
        for name, text in statements.items():
            namespace = {"__builtins__": builtins}
            exec(f"{name} = {text}", namespace)
            assert namespace[name] is modules[name]
            assert eval(text, {"__builtins__": builtins}) is modules[name]
            # A dotted key is run as the text alone.
            exec(text, {"__builtins__": builtins})
    finally:
        del sys.modules["ostrel_test_registered_elsewhere"]
    assert convert_modules_to_statements({}) == {}


def test_module_statements_import_the_submodules_the_code_or_the_given_statements_imported():
    import email.mime.text
    import xml.dom.minidom
    import xml.etree.ElementTree

    plain = "__import__('importlib').import_module('xml')"
    code = ("import xml.dom.minidom\nfrom xml.etree import ElementTree\nimport email.mime.text as t\n"
            "def later():\n    import xml.no_such_module\n")
    first = convert_modules_to_statements({"xml": xml, "email": email, "t": email.mime.text}, code=code)
    # A later run given these statements keeps their submodules, under any name of
    # the module; a statement made elsewhere is run, not read.
    later = convert_modules_to_statements({"xml": xml, "x": xml, "email": email}, code="y = 1", given=first)
    elsewhere = convert_modules_to_statements({"xml": xml}, given={"xml": "__import__('xml.dom.minidom')"})
    assert elsewhere == {"xml": plain} == convert_modules_to_statements({"xml": xml}, given={"xml": plain})
    assert later["xml"] == later["x"] == first["xml"] != plain
    assert first["t"] == "__import__('importlib').import_module('email.mime.text')"

    # In a fresh interpreter each text binds its module with the dotted names resolving.
    lines = [f"{name} = {text}" for name, text in {**first, **later}.items()]
    lines.append("print(xml.dom.minidom.parseString('<a/>').documentElement.tagName, "
                 "xml.etree.ElementTree.fromstring('<b/>').tag, x.dom.minidom.__name__, "
                 "email.mime.text.MIMEText('x').get_content_type(), t.__name__)")
    res = subprocess.run([sys.executable, "-c", "\n".join(lines)], capture_output=True, text=True, timeout=60)
    assert res.stdout.split() == ["a", "b", "xml.dom.minidom", "text/plain", "email.mime.text"], res.stderr


@pytest.mark.parametrize(
    "code, expected",
    [
        ("a = 1\na", ("a", "a = 1\n")),
        ("a = 1\na\n\n# done\n", ("a", "a = 1\n")),
        ("x = 1", (None, "x = 1")),
        ("", (None, "")),
        ("é = 1; é + 1", ("é + 1", "é = 1; ")),
        ("f(\n    1,\n    2,\n)\n", ("f(\n    1,\n    2,\n)", "")),
        ("a = 1\x0c\nb", ("b", "a = 1\x0c\n")),
        ("a = 1\r\nb\r\n", ("b", "a = 1\r\n")),
        ("def f(:\n  pass", (None, "def f(:\n  pass")),
        ("for i in x:\n    i", (None, "for i in x:\n    i")),
    ],
)
def test_parse_last_expr_from_code(code, expected):
    assert parse_last_expr_from_code(code) == expected


def test_format_code_turns_ipython_syntax_into_python():
    formatted = format_code("%time x = 1\n!echo hi\nx")
    assert "get_ipython()" in formatted
    assert parse_last_expr_from_code(formatted)[0] == "x"
    assert format_code("a = 1\na") == "a = 1\na\n"


def test_b64encode():
    assert b64encode("ab>c") == "YWI+Yw=="
    # Names never carry "/" or "-", so the percent-encoded form is an identifier.
    name = "???"
    assert "/" in base64.b64encode(name.encode()).decode()
    encoded = b64encode(name)
    assert "/" not in encoded and "-" not in encoded
    assert base64.b64decode(encoded, altchars=b"+,").decode() == name
    assert ("component_" + urllib.parse.quote(encoded).replace("%", "_")).isidentifier()
    payload = {
        "identifier": "i",
        "name": "n",
        "cell_code": "x = 'é'",
        "type": "CodeCell",
        "headercolor": None,
    }
    text = b64encode(payload)
    assert (
        type(text) is str
        and json.loads(base64.b64decode(text, validate=True)) == payload
    )
    with pytest.raises(TypeError):
        b64encode(b"bytes")


def test_pip_freeze_lists_requirements_without_skipped_ones():
    lines = get_pip_freeze(exclude_editable=True, skip=["PyTest"])
    assert type(lines) is list and lines
    assert all(type(line) is str and line.count("==") == 1 for line in lines)
    names = {line.split("==")[0].lower() for line in lines}
    assert "pydantic" in names and "pytest" not in names and "pip" not in names


def test_formatters():
    code = "import sys\nimport os\nx=(1,2)\n"
    assert (
        format_with_isort(code=format_with_black(code=code))
        == "import os\nimport sys\n\nx = (1, 2)\n"
    )


def test_kernel_app_initializes_a_loopback_kernel_shell(tmp_path):
    """In a process without a shell, initialize() gives a usable kernel shell."""
    runtime_dir = tmp_path / "runtime"
    out = run_python(
        """
        import json, os, signal, sys
        import zmq
        from ostrel_core.ipython import (
            OstrelIPKernelApp, get_ipython_shell, is_io_redirected, is_zmq_ipython_shell,
        )
        result = {"shell_before": get_ipython_shell() is not None}
        handler, stdout = signal.getsignal(signal.SIGINT), sys.stdout
        app = OstrelIPKernelApp.instance()
        app.initialize()
        result["redirected_before_reset"] = is_io_redirected()
        app.reset_io()
        shell = app.shell
        result.update(
            same_instance=OstrelIPKernelApp.instance() is app,
            current_shell=get_ipython_shell() is shell,
            zmq_shell=is_zmq_ipython_shell(ipython_shell=shell),
            redirected=is_io_redirected(),
            stdout_restored=sys.stdout is stdout,
            sigint_kept=signal.getsignal(signal.SIGINT) is handler,
            endpoints=[
                s.getsockopt(zmq.LAST_ENDPOINT).decode()
                for s in (app.shell_socket, app.stdin_socket, app.control_socket,
                          app.iopub_thread.socket)
            ] + [app.heartbeat.ip],
        )
        run = shell.run_cell("import math\\nvalue = 6 * 7\\nvalue", store_history=False)
        result["run"] = [run.success, run.result, shell.user_ns["value"]]
        app.initialize()
        result["shell_kept"] = app.shell is shell
        result["runtime_files"] = os.listdir(os.environ["JUPYTER_RUNTIME_DIR"]) if os.path.isdir(
            os.environ["JUPYTER_RUNTIME_DIR"]) else []
        sys.__stdout__.write("RESULT" + json.dumps(result) + "\\n")
        """,
        env={
            "IPYTHONDIR": str(tmp_path / "ipython"),
            "JUPYTER_RUNTIME_DIR": str(runtime_dir),
        },
    )
    result = json.loads(out.decode().split("RESULT", 1)[1])
    endpoints = result.pop("endpoints")
    assert (
        all(e.startswith("tcp://127.0.0.1:") for e in endpoints[:-1])
        and endpoints[-1] == "127.0.0.1"
    )
    assert result == {
        "shell_before": False,
        "redirected_before_reset": True,
        "same_instance": True,
        "current_shell": True,
        "zmq_shell": True,
        "redirected": False,
        "stdout_restored": True,
        "sigint_kept": True,
        "run": [True, 42, 42],
        "shell_kept": True,
        "runtime_files": [],
    }
    assert is_zmq_ipython_shell(ipython_shell=None) is False


def test_stand_ins_import_without_loading_compiled_modules():
    out = run_python("""
        import sys
        import ostrel_core._version, ostrel_core.common.info, ostrel_core.common.utils
        import ostrel_core.capture, ostrel_core.callbacks, ostrel_core.components
        import ostrel_core.contrib, ostrel_core.executors, ostrel_core.executors.utils
        import ostrel_core.executors.component_executor, ostrel_core.ipython
        import ostrel_core.misc, ostrel_core.misc.models, ostrel_core.misc.converters
        import ostrel_core.misc.templates, ostrel_core.parameters_optimizer
        import ostrel_core.parameters_optimizer.callbacks
        import ostrel_core.parameters_optimizer.optimizers
        compiled = ("captured", "parameter", "mixins", "pickler", "error", "tindrel", "yarrock",
                    "olbrin", "pellimar", "tamrel", "sorvath", "nimvoss", "haldex", "jurnak",
                    "vastrom", "druvok", "kestrin", "zorbank")
        print(sorted(m for m in sys.modules
                     if m.startswith("ostrel_core.") and m.rsplit(".", 1)[1] in compiled))
        """)
    assert out.decode().strip() == "[]"


def test_lazy_exports(tmp_path, monkeypatch):
    package = tmp_path / "lazypkg"
    package.mkdir()
    (package / "__init__.py").write_text(
        "from ostrel_core._lazy import lazy_exports\n"
        "__getattr__, __dir__ = lazy_exports(__name__, {'Thing': '.impl', 'Gone': '.missing'})\n"
    )
    (package / "impl.py").write_text("Thing = object()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import lazypkg

    try:
        assert "lazypkg.impl" not in sys.modules and "Thing" in dir(lazypkg)
        from lazypkg import Thing

        assert (
            Thing is sys.modules["lazypkg.impl"].Thing
            and vars(lazypkg)["Thing"] is Thing
        )
        with pytest.raises(AttributeError):
            lazypkg.Unknown
        with pytest.raises(ImportError):
            from lazypkg import Gone  # noqa: F401
    finally:
        for name in ("lazypkg", "lazypkg.impl"):
            sys.modules.pop(name, None)


def test_remote_executor_without_backend_reports_and_refuses():
    executor = OstrelRemoteComponentExecutor(
        identifier="c1", name="first", backend="celery", broker="redis://localhost"
    )
    ok, message = executor.ping()
    assert ok is False and "'celery'" in message
    with pytest.raises(RuntimeError, match="'celery'"):
        executor.execute(request=b"", send_to_front=False, verbose=False, metadata={})
    with pytest.raises(TypeError):
        executor.execute(
            request="text", send_to_front=False, verbose=False, metadata={}
        )
    # It travels to pool workers.
    assert repr(pickle.loads(pickle.dumps(executor))) == repr(executor)


def test_component_model_json_round_trip_keeps_captured_records():
    from ostrel_core.misc.models import OstrelCapturedModel, OstrelComponentModel

    record = OstrelCapturedModel(type="stream", name="stderr", text="a\nb")
    model = OstrelComponentModel(identifier="i", name="n", execution_status="failed", captured=[record])
    back = OstrelComponentModel.model_validate_json(model.model_dump_json())
    assert back.captured == [record]
    assert isinstance(back.captured[0], OstrelCapturedModel)


def test_test_kernels_run_on_the_tests_interpreter(tmp_path, monkeypatch):
    """A "python3" kernelspec of the user's or the system's is not used."""
    from kernel_harness import start_kernel

    spec_dir = tmp_path / "share" / "kernels" / "python3"
    spec_dir.mkdir(parents=True)
    (spec_dir / "kernel.json").write_text(json.dumps({
        "argv": [str(tmp_path / "other-python"), "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python 3 (another interpreter)",
        "language": "python",
    }))
    monkeypatch.setenv("JUPYTER_PATH", str(tmp_path / "share"))
    workdir = tmp_path / "work"
    workdir.mkdir()
    with start_kernel(str(workdir)) as kernel:
        assert kernel.value("__import__('os').path.abspath(__import__('sys').executable)") == os.path.abspath(
            sys.executable
        )
