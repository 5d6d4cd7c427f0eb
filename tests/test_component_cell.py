"""OstrelComponentCodeCell without a kernel: construction, status, metadata and
parents, memory cache and output views, failure lines, model round trips and the
submission of asynchronous runs to a pool."""
import os
import pickle
import re
from multiprocessing.pool import ExceptionWithTraceback

import pytest

from ostrel_core.components.tamrel import EXC_LINE_LENGTH, OstrelComponentCodeCell
from ostrel_core.misc import OstrelComponentStatus as CS
from ostrel_core.misc import OstrelDiskcacheStatus as DS
from ostrel_core.misc import OstrelPipelineError
from ostrel_core.misc.models import (
    OstrelCacheModel,
    OstrelCapturedModel,
    OstrelComponentMetadataModel,
    OstrelComponentModel,
    OstrelComponentOutputsSummaryModel,
    OstrelComponentRemoteConfigModel,
)

ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def make(shell, code="x = 1\nx", diskcache=False, ident=ID, name="prep"):
    meta = OstrelComponentMetadataModel(componentType="CodeCell", diskcache=diskcache)
    return OstrelComponentCodeCell(ident, name, code, meta, shell)


def success(comp, outputs=None, last=42, modules=None):
    summary = OstrelComponentOutputsSummaryModel(objects=list(outputs or {}))
    comp.load_memory_cache(OstrelCacheModel(
        module_statements=modules if modules is not None else {},
        non_module_outputs=dict(outputs) if outputs is not None else {"x": 1},
        last_output=last,
        captured=[OstrelCapturedModel(type="stream", name="stdout", text="\x1b[0;32mhi\x1b[0m\n")],
        outputs_summary=summary,
    ))
    return comp


class OstrelComponentSpecial(OstrelComponentCodeCell):
    pass


class Special(OstrelComponentCodeCell):
    pass


def raised(exc):
    try:
        raise exc
    except BaseException as e:  # noqa: B036
        return e


# --- construction and status ----------------------------------------------------------------------------------


def test_new_component_defaults(shell):
    a = OstrelComponentCodeCell(ID, "a", "x = 1", ipython_shell=shell)
    b = OstrelComponentCodeCell(ID, "b", "x = 1", ipython_shell=shell)
    assert a.status == CS.INVALID and a.diskcache_status == DS.UNCACHED
    assert a.metadata.componentType == "CodeCell" and a.metadata is not b.metadata
    assert a._ipython_shell is shell and a.parents == [] and a.outputs is None
    assert list(vars(a)) == [
        "_id", "_name", "_cell_code", "_metadata", "_ipython_shell", "_status", "_parents", "_module_statements",
        "_non_module_outputs", "_last_output", "_captured", "_exception_msg", "_diskcache_dir", "_diskcache_task",
        "_diskcache_status", "_import_statements", "_non_module_inputs_names", "_non_module_outputs_names",
        "_outputs_summary", "_diskcache_generation", "_diskcache_channel"]


def test_constructor_argument_and_class_checks(shell):
    class Text(str):
        pass

    for args in [(Text(ID), "n", "c"), (None, "n", "c"), (ID, "n", 3)]:
        with pytest.raises(TypeError):
            OstrelComponentCodeCell(*args, ipython_shell=shell)

    class OstrelComponentLocal(OstrelComponentCodeCell):  # qualified name starts with the test's name
        pass

    with pytest.raises(AssertionError):
        OstrelComponentLocal(ID, "n", "c", ipython_shell=shell)
    assert OstrelComponentSpecial(ID, "n", "c", ipython_shell=shell).status == CS.INVALID
    with pytest.raises(AssertionError, match="Class name must start with 'OstrelComponent'."):
        Special(ID, "n", "c", ipython_shell=shell)


@pytest.mark.parametrize("target, clears, drops", [
    (CS.INVALID, True, True), (CS.RUNNING, False, True), (CS.FAILED, False, True), (CS.SUCCESSFUL, False, False)])
def test_status_setter_effects(shell, target, clears, drops):
    comp = success(make(shell))
    comp._import_statements = ["import os"]
    comp.status = CS.SUCCESSFUL  # same value: nothing changes
    assert comp._non_module_outputs == {"x": 1} and comp._import_statements == ["import os"]
    if target == CS.SUCCESSFUL:
        comp._status = CS.RUNNING
    comp.status = target
    assert comp.status == target
    assert (comp._non_module_outputs is None) == clears
    assert (comp._import_statements is None) == drops
    assert (comp._outputs_summary is None) == drops


def test_status_setter_refuses_foreign_values(shell):
    comp = make(shell)
    with pytest.raises(AssertionError, match=r"^OstrelDiskcacheStatus\.CACHED is not a valid component status\.$"):
        comp.status = DS.CACHED
    assert comp.status == CS.INVALID


# --- identity, metadata, parents ------------------------------------------------------------------------------


def test_code_and_parent_changes_invalidate(shell):
    comp = success(make(shell))
    comp.name = "renamed"
    assert comp.status == CS.SUCCESSFUL and comp.name == "renamed"
    comp.cell_code = comp.cell_code
    assert comp.status == CS.SUCCESSFUL
    comp.cell_code = "y = 2\ny + 1"
    assert comp.status == CS.INVALID and comp._non_module_outputs is None and comp.last_expr == "y + 1"

    comp = success(make(shell))
    comp.add_parent("p1", "one")
    assert comp.status == CS.INVALID
    success(comp)
    comp.add_parent("p2", "two")
    success(comp)
    comp.add_parent("p1", "uno")  # rename keeps status and order
    assert comp.status == CS.SUCCESSFUL
    assert comp.parents == [{"id": "p1", "name": "uno"}, {"id": "p2", "name": "two"}]
    comp.parents[0]["name"] = "changed"
    assert comp.parents[0]["name"] == "uno"
    assert comp.remove_parent("nope") is False and comp.status == CS.SUCCESSFUL
    assert comp.remove_parent("p1") is True and comp.status == CS.INVALID
    assert comp.parents == [{"id": "p2", "name": "two"}]
    with pytest.raises(TypeError, match="identifier"):
        comp.add_parent(1, "x")


def test_metadata_keeps_remote_configuration(shell):
    comp = make(shell)
    remote = OstrelComponentRemoteConfigModel(backend="local")
    comp.remote_config = remote
    assert comp.remote_config is remote
    new = OstrelComponentMetadataModel(componentType="Other")
    comp.metadata = new
    assert comp.metadata is new and new.remoteExecution is remote
    comp.metadata = None
    assert comp.metadata.componentType == OstrelComponentMetadataModel().componentType
    assert comp.metadata.remoteExecution is remote
    comp.remote_config = None
    assert comp.remote_config is None
    comp.use_diskcache = 1
    assert comp.metadata.diskcache is True
    comp.use_diskcache = []
    assert comp.metadata.diskcache is False


# --- memory cache and views -----------------------------------------------------------------------------------


def test_load_memory_cache_and_views(shell):
    comp = make(shell)
    mods = {"osp": "__import__('importlib').import_module('os.path')", "np": "__import__('json')"}
    success(comp, outputs={"np": "shadow", "y": [1, 2]}, modules=mods)
    assert comp.status == CS.SUCCESSFUL and comp._non_module_outputs_names == ["np", "y"]
    import os.path

    out = comp.outputs
    assert list(out) == ["osp", "np", "y"]
    assert out["osp"] is os.path and out["np"] == "shadow"
    assert comp.non_module_outputs is comp._non_module_outputs
    comp.status = CS.RUNNING
    assert comp.outputs is None and comp.last_output is None and comp.captured is None

    failed = make(shell)
    failed.load_memory_cache(OstrelCacheModel(exception_msg=[]))
    assert failed.status == CS.FAILED and failed.exception_msg == [] and failed.module_statements is None
    assert isinstance(failed.exception, OstrelPipelineError) and failed.exception is not failed.exception
    with pytest.raises(AttributeError):  # read-only: the pipeline error leaves the node alone
        failed.exception_msg = ["picked"]
    assert failed.exception_msg == []

    empty = make(shell)
    empty.load_memory_cache(OstrelCacheModel(module_statements={}, non_module_outputs={}, captured=[]))
    assert empty.outputs is None and empty.non_module_outputs == {}

    broken = make(shell)
    with pytest.raises(AttributeError):
        broken.load_memory_cache(OstrelCacheModel(last_output=1))
    assert broken.status == CS.INVALID


def test_show_outside_a_kernel(shell, capsys):
    comp = success(make(shell), last="abc")
    comp.show_last_output()
    comp.show_exception_msg()  # not FAILED: nothing
    assert capsys.readouterr().out == "'abc'"
    comp.load_memory_cache(OstrelCacheModel(exception_msg=["\x1b[0;31mboom\x1b[0m", "second"]))
    comp.show_exception_msg()
    assert "boom\x1b[0m\nsecond" in capsys.readouterr().err


# --- failure lines --------------------------------------------------------------------------------------------


def test_handle_error_lines(shell):
    comp = make(shell)
    comp._import_statements = ["a"]
    exc = raised(ValueError("bad value"))
    comp.handle_error(exc)
    lines = comp.exception_msg
    assert comp.status == CS.FAILED and comp._import_statements is None and len(lines) == 4
    assert lines[0] == "\x1b[0;31m" + "-" * EXC_LINE_LENGTH + "\x1b[0m"
    assert lines[1] == "\x1b[0;31mValueError\x1b[0m" + " " * 32 + "Traceback (most recent call last)"
    assert len(ANSI.sub("", lines[1])) == 75
    assert "raise exc" in lines[2] and "Traceback (most recent" not in lines[2]
    assert lines[3] == "\x1b[0;31mOstrelPipelineError\x1b[0m: bad value"

    comp.handle_error(raised(KeyboardInterrupt()))
    assert comp.exception_msg[3].endswith("Interrupted at component 'prep'")
    with pytest.raises(TypeError, match="exc"):
        comp.handle_error(None)


def worker_side():
    return 1 / 0


def test_handle_error_keeps_pool_worker_traceback(shell):
    # What the pool's error callback receives: the worker's exception rebuilt in
    # the parent, without a traceback of its own, its cause holding the text.
    try:
        worker_side()
    except ZeroDivisionError as e:
        wire = pickle.dumps(ExceptionWithTraceback(e, e.__traceback__))
    rebuilt = pickle.loads(wire)
    assert rebuilt.__traceback__ is None
    comp = make(shell)
    comp.handle_error(rebuilt)
    assert "worker_side" in comp.exception_msg[2] and "1 / 0" in comp.exception_msg[2]
    assert comp.exception_msg[3].endswith("division by zero")


# --- model round trips ----------------------------------------------------------------------------------------


def roundtrip(comp, shell):
    model = comp.to_model()
    again = pickle.loads(pickle.dumps(model))
    return model, OstrelComponentCodeCell.from_model(again)


@pytest.mark.parametrize("status", [CS.INVALID, CS.RUNNING, CS.SUCCESSFUL, CS.FAILED])
def test_model_roundtrip_each_status(shell, status):
    comp = make(shell)
    comp.add_parent("p1", "one")
    comp.add_parent("p2", "two")
    if status == CS.SUCCESSFUL:
        success(comp)
        comp._import_statements = ["import os"]
        comp._non_module_inputs_names = ["x"]
    elif status == CS.FAILED:
        comp.handle_error(raised(RuntimeError("boom")))
    elif status == CS.RUNNING:
        comp.status = CS.RUNNING
    model, back = roundtrip(comp, shell)
    assert model.execution_status == status.value and model.last_execution == ""
    assert back.status == status and back.parents == comp.parents and back.id == ID
    assert back.cell_code == comp.cell_code and back.diskcache_status == DS.UNCACHED
    if status == CS.SUCCESSFUL:
        assert model.imports == ["import os"] and model.outputs == ["x"]
        assert back.captured[0].text == "\x1b[0;32mhi\x1b[0m\n"  # records unchanged
        assert back._import_statements == ["import os"] and back._non_module_outputs_names == ["x"]
        assert back.last_output is None  # outputs live only in memory or on disk
    elif status == CS.FAILED:
        (record,) = model.captured
        assert record.name == "stderr" and "\x1b" not in record.text
        assert back.exception_msg == record.text.split("\n")
        assert back.exception_msg[-1] == "OstrelPipelineError: boom"
    else:
        assert model.captured == [] and model.imports == [] and back.captured is None


def test_from_model_status_text_and_failed_records(shell):
    rec = OstrelCapturedModel(type="stream", name="stderr", text="a\nb\n")
    model = OstrelComponentModel(identifier=ID, name="n", code="c", execution_status="fAiLeD",
                                 diskcache_status="Cached", captured=[rec],
                                 parents=[{"id": "p", "name": "1"}, {"id": "p", "name": "2"}])
    comp = OstrelComponentCodeCell.from_model(model)
    assert comp.status == CS.FAILED and comp._diskcache_status == DS.CACHED
    assert comp.exception_msg == ["a", "b", ""] and comp.parents == [{"id": "p", "name": "2"}]
    model.captured = [rec, rec]
    assert OstrelComponentCodeCell.from_model(model).exception_msg is None
    model.execution_status = "nope"
    with pytest.raises(KeyError):
        OstrelComponentCodeCell.from_model(model)


# --- asynchronous submission ----------------------------------------------------------------------------------


class RecordingPool:
    def __init__(self, fail=False):
        self.fail = fail
        self.calls = []

    def apply_async(self, func, args, callback, error_callback):
        if self.fail:
            raise ValueError("Pool not running")
        self.calls.append((func, args, callback, error_callback))
        return "pending"


def test_execute_async_submits_request(shell):
    import cloudpickle

    from ostrel_core.executors.component_executor import execute_in_process

    comp = make(shell)
    pool = RecordingPool()
    assert comp.execute_async(pool, 7.9, {"os.path": "S1", "np": "S2"}, None, None, 1) == "pending"
    (func, (record, target, *args), callback, error_callback), = pool.calls
    # The task records its worker (for the watch over dead workers), then runs
    # execute_in_process with the run's arguments.
    assert func.__name__ == "_run_in_pool_worker" and os.path.isfile(record)
    assert target is execute_in_process and args[0] == 7 and args[2] is True and args[3] is False
    assert args[4] == {"component_id": ID, "component_name": "prep"}
    request = cloudpickle.loads(args[1])
    assert request.non_module_inputs == {} and request.parameters is None
    assert comp.status == CS.RUNNING and comp._import_statements == ["S1", "np = S2"]
    assert callback.__self__ is comp and error_callback.__self__ is comp
    with pytest.raises(TypeError, match="iopub_port"):
        comp.execute_async(pool, "7")
    with pytest.raises(TypeError):
        comp.execute_async(pool, 0, None, type("D", (dict,), {})())


def test_failed_submission_does_not_stay_running(shell):
    comp = make(shell)
    with pytest.raises(ValueError, match="Pool not running"):
        comp.execute_async(RecordingPool(fail=True))
    assert comp.status == CS.FAILED and comp.exception_msg[3].endswith("Pool not running")


def test_failed_remote_ping(shell):
    comp = success(make(shell))
    comp.remote_config = OstrelComponentRemoteConfigModel(backend="elsewhere")
    pool = RecordingPool()
    with pytest.raises(RuntimeError, match="^An error occurred creating OstrelRemoteComponentExecutor: "):
        comp.execute_async(pool, 5)
    assert comp.status == CS.FAILED and pool.calls == []

    comp = success(make(shell))
    comp.remote_config = OstrelComponentRemoteConfigModel(backend="elsewhere")
    assert comp.execute() is None
    assert comp.status == CS.FAILED and "elsewhere" in comp.exception_msg[3]


def test_pool_callbacks_never_raise(shell, caplog):
    comp = make(shell)
    pool = RecordingPool()
    comp.execute_async(pool)
    _, _, callback, error_callback = pool.calls[0]
    assert callback(b"not a pickle") is None
    assert comp.status == CS.FAILED and "OstrelPipelineError" in comp.exception_msg[3]
    assert "Loading the result of component 'prep' failed." in caplog.text
    assert callback("text") is None
    comp.execute_async(pool)
    assert error_callback(raised(OSError("worker died"))) is None
    assert comp.status == CS.FAILED and comp.exception_msg[3].endswith("worker died")
    assert error_callback(None) is None and comp.status == CS.FAILED
    # Called directly, the result callback checks its argument.
    with pytest.raises(TypeError):
        comp._execute_async_result("text")


# --- synchronous runs in a plain shell ------------------------------------------------------------------------


def test_execute_dag_in_shell(shell):
    a = OstrelComponentCodeCell("a" * 8 + "-0000-0000-0000-" + "0" * 12, "load",
                                "import json\nrows = [1, 2, 3]\nprint('loaded')\nlen(rows)", ipython_shell=shell)
    b = OstrelComponentCodeCell("b" * 8 + "-0000-0000-0000-" + "0" * 12, "total",
                                "total = sum(rows)\njson.dumps(total)", ipython_shell=shell)
    b.add_parent(a.id, a.name)
    ret = a.execute(send_to_front=False)
    assert ret == 3, "\n".join(a.exception_msg or [])
    assert a._import_statements == [] and a._non_module_inputs_names == []
    assert a.non_module_outputs == {"rows": [1, 2, 3]} and "json" in a.module_statements
    assert b.execute(a.module_statements, a.non_module_outputs, None, False) == "6"
    assert b._import_statements == ["json = " + a.module_statements["json"]]
    assert b._non_module_inputs_names == ["rows"] and b._non_module_outputs_names == ["rows", "total"]
    assert shell.user_ns["total"] == 6 and shell.user_ns["rows"] == [1, 2, 3]

    c = OstrelComponentCodeCell("c" * 8 + "-0000-0000-0000-" + "0" * 12, "fail", "total / 0", ipython_shell=shell)
    assert c.execute(b.module_statements, b.non_module_outputs, send_to_front=False) is None
    assert c.status == CS.FAILED and "ZeroDivisionError" in "".join(c.exception_msg)
    assert c._import_statements is None
    with pytest.raises(TypeError, match="non_module_inputs"):
        c.execute(None, [1])
    assert c.status == CS.FAILED


def test_execute_that_breaks_does_not_stay_running(shell, monkeypatch):
    import ostrel_core.components.tamrel as tamrel

    def broken(**kwargs):
        raise MemoryError("no room")

    monkeypatch.setattr(tamrel, "execute_in_shell", broken)
    comp = OstrelComponentCodeCell(ID, "prep", "x = 1", ipython_shell=shell)
    with pytest.raises(MemoryError):
        comp.execute()
    assert comp.status == CS.FAILED and comp.exception_msg[3].endswith("no room")
