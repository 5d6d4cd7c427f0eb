"""OstrelComponentCodeCell in a real IPython kernel: a synchronous DAG run, the
asynchronous runs in a real fork pool with the display router, and a disk cache
restored after a kernel restart."""
import os

import pytest

from kernel_harness import outputs, start_kernel, stream_text

A = "11111111-aaaa-4aaa-8aaa-111111111111"
B = "22222222-bbbb-4bbb-8bbb-222222222222"
C = "33333333-cccc-4ccc-8ccc-333333333333"
F = "44444444-dddd-4ddd-8ddd-444444444444"

SETUP = f"""
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelComponentMetadataModel
c_a = OstrelComponentCodeCell({A!r}, "load", "import json\\nrows = [1, 2, 3]\\nprint('loaded', len(rows))\\nlen(rows)")
c_b = OstrelComponentCodeCell({B!r}, "scale", "import math\\nscaled = [r * 10 for r in rows]\\nmath.fsum(scaled)")
c_c = OstrelComponentCodeCell({C!r}, "report", "report = json.dumps({{'n': len(rows), 'root': math.sqrt(sum(scaled))}})\\nreport")
c_b.add_parent(c_a.id, c_a.name)
c_c.add_parent(c_a.id, c_a.name)
c_c.add_parent(c_b.id, c_b.name)
"""


def component_messages(messages, msg_type):
    return [m for m in outputs(messages, msg_type) if "metadata" in m["content"]
            and isinstance(m["content"]["metadata"], dict) and "component_id" in m["content"]["metadata"]]


def test_sync_dag_in_kernel(kernel):
    kernel.check(SETUP)
    messages = kernel.check("_ = c_a.execute()")
    (announced,) = component_messages(messages, "execute_input")
    assert announced["content"]["metadata"] == {"component_id": A}
    assert announced["content"]["code"] == "import json\nrows = [1, 2, 3]\nprint('loaded', len(rows))\nlen(rows)"
    assert "loaded 3" in stream_text(messages)
    (result,) = outputs(messages, "execute_result")
    assert result["content"]["metadata"] == {"component_id": A}
    assert result["content"]["data"]["text/plain"] == "3"

    messages = kernel.check("_ = c_b.execute(c_a.module_statements, c_a.non_module_outputs)")
    assert [m["content"]["data"]["text/plain"] for m in outputs(messages, "execute_result")] == ["60.0"]
    messages = kernel.check(
        "_ = c_c.execute({**c_a.module_statements, **c_b.module_statements},"
        " {**c_a.non_module_outputs, **c_b.non_module_outputs})")
    (result,) = outputs(messages, "execute_result")
    assert result["content"]["metadata"] == {"component_id": C}
    assert kernel.value("[c.status.value for c in (c_a, c_b, c_c)]") == ["successful"] * 3
    assert kernel.value("sorted(c_c._non_module_inputs_names)") == ["rows", "scaled"]
    assert kernel.value("[line.split(' = ')[0] for line in c_c._import_statements]") == ["json", "math"]
    # The namespace holds the outputs of the last run.
    assert kernel.value("[report, rows, scaled, math.pi > 3]") == [
        '{"n": 3, "root": 7.745966692414834}', [1, 2, 3], [10, 20, 30], True]

    kernel.check(f"c_f = OstrelComponentCodeCell({F!r}, 'fail', 'rows[10]')")
    messages = kernel.check("_ = c_f.execute(c_a.module_statements, c_a.non_module_outputs)")
    assert outputs(messages, "execute_result") == []
    assert kernel.value("c_f.status.value") == "failed"
    assert "IndexError" in str(messages)  # the failure lines were shown
    assert kernel.value("type(c_f.exception).__name__") == "OstrelPipelineError"


ASYNC_SETUP = f"""
import multiprocessing
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.ipython import OstrelDisplayRouter
router = OstrelDisplayRouter()
router.start()
pool = multiprocessing.get_context("fork").Pool(1)
work = OstrelComponentCodeCell({A!r}, "work",
                               "import time\\nprint('step one')\\ntime.sleep(1.5)\\nprint('step two')\\nz = 5\\nz * 2")

def _explode(message):
    raise ValueError(message)

class Unloadable:
    def __reduce__(self):
        return (_explode, ("the worker could not load this input",))
"""


def test_async_runs_in_fork_pool(kernel):
    kernel.check(ASYNC_SETUP, timeout=60)
    try:
        msg_id = kernel.execute("res = work.execute_async(pool, router.iosub_port)\n_ = res.wait(60)")
        reply, messages = kernel.wait(msg_id, until=lambda ms: "step one" in str(ms), timeout=60)
        assert reply is None  # printed output reached the notebook while the run went on
        assert "step two" not in str(messages)
        reply, messages = kernel.wait(msg_id, timeout=60)
        assert reply["content"]["status"] == "ok" and "step two" in str(messages)

        (announced,) = component_messages(messages, "execute_input")
        assert announced["content"]["metadata"] == {"component_id": A}
        assert kernel.value("[work.status.value, work.last_output, work.non_module_outputs, work.captured is None]") \
            == ["successful", 10, {"z": 5}, False]

        # A cell that raises comes back through the result callback.
        kernel.check("work.cell_code = 'z = 1\\nz / 0'\nres = work.execute_async(pool)\n_ = res.wait(60)", timeout=60)
        assert kernel.value("work.status.value") == "failed"
        assert "ZeroDivisionError" in kernel.value("'\\n'.join(work.exception_msg)")

        # A task that fails in the worker reaches the error callback: FAILED,
        # with the worker's traceback in readable lines.
        kernel.check("res = work.execute_async(pool, 0, None, {'x': Unloadable()})\n_ = res.wait(60)", timeout=60)
        assert kernel.value("[work.status.value, res.successful()]") == ["failed", False]
        text = kernel.value("'\\n'.join(work.exception_msg)")
        assert "_explode" in text and "the worker could not load this input" in text
        assert kernel.value("work.exception_msg[1].split()[0][7:-4]") == "ValueError"

        # The pool still serves later runs.
        kernel.check("work.cell_code = 'w = 3\\nw'\nres = work.execute_async(pool)\n_ = res.wait(60)", timeout=60)
        assert kernel.value("[work.status.value, work.last_output]") == ["successful", 3]

    finally:
        kernel.run("pool.terminate(); pool.join(); router.close()", timeout=30)


# Under AddressSanitizer (tools/asan-test preloads its runtime) a crash in
# native code is reported, and the sanitizer then aborts the process.
CRASH_SIGNAL = "SIGABRT" if "libasan" in os.environ.get("LD_PRELOAD", "") else "SIGSEGV"

DEATHS = [
    ("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)", "killed by signal SIGKILL"),  # as the OOM killer does
    ("import os\nos._exit(3)", "exited with code 3"),
    ("import ctypes\nctypes.string_at(0)", f"killed by signal {CRASH_SIGNAL}"),  # a crash in native code
]


def test_dead_pool_worker_ends_the_run(kernel):
    # A worker that dies in the middle of a run never answers the pool: the
    # run still ends FAILED with how the worker died, waiters wake up, and the
    # pool goes on serving.
    kernel.check(ASYNC_SETUP, timeout=60)
    try:
        for code, how in DEATHS:
            kernel.check(f"work.cell_code = {code!r}\nres = work.execute_async(pool)\n_ = res.wait(30)", timeout=60)
            assert kernel.value("[work.status.value, res.ready(), res.successful()]") == ["failed", True, False]
            line = kernel.value("work.exception_msg[3]")
            assert "The pool worker process" in line and "died before returning the result of component 'work'" \
                in line and f"({how})." in line, line
            assert kernel.value("type(work.exception).__name__") == "OstrelPipelineError"
        kernel.check("work.cell_code = 'w = 3\\nw'\nres = work.execute_async(pool)\n_ = res.wait(60)", timeout=60)
        assert kernel.value("[work.status.value, work.last_output]") == ["successful", 3]
        # Nothing is left behind once no run is pending.
        kernel.check("import time\ntime.sleep(0.5)\nimport ostrel_core.components.tamrel as t", timeout=30)
        assert kernel.value("[t._pool_runs, t._pool_watcher]") == [{}, None]
    finally:
        kernel.run("pool.terminate(); pool.join(); router.close()", timeout=30)


def test_async_print_reaches_the_notebook_once(tmp_path):
    # A fresh kernel: the worker's own standard output must not reach the
    # notebook beside the display data that the router republishes.
    with start_kernel(str(tmp_path)) as kernel:
        kernel.check(ASYNC_SETUP, timeout=60)
        try:
            messages = kernel.check("work.cell_code = 'print(\\'once-marker\\')'\n"
                                    "res = work.execute_async(pool, router.iosub_port)\n"
                                    "_ = res.wait(60)\nimport time\ntime.sleep(1)", timeout=60)
            text = "".join(m["content"].get("text", "") for m in messages if m["msg_type"] == "stream")
            assert text.count("once-marker") == 1, text
        finally:
            kernel.run("pool.terminate(); pool.join(); router.close()", timeout=30)


PIPELINE = """
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelComponentMetadataModel
c_load = OstrelComponentCodeCell({a!r}, "load", "import json\\nrows = [1, 2, 3]\\nlen(rows)",
                                 OstrelComponentMetadataModel(diskcache=True))
c_total = OstrelComponentCodeCell({b!r}, "total", "total = sum(rows)\\nprint(json.dumps(total))\\ntotal",
                                  OstrelComponentMetadataModel(diskcache=True))
c_total.add_parent(c_load.id, c_load.name)
_ = c_load.execute()
_ = c_total.execute(c_load.module_statements, c_load.non_module_outputs)
tasks = [c.write_diskcache({root!r} + "/" + c.id, async_true=True) for c in (c_load, c_total)]
for c in (c_load, c_total):
    c.join_diskcache_task()
with open("total.json", "w") as f:
    f.write(c_total.to_model().model_dump_json())
"""

RESTORE = """
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelComponentModel
with open("total.json") as f:
    restored = OstrelComponentCodeCell.from_model(OstrelComponentModel.model_validate_json(f.read()))
"""


def test_disk_cache_restored_after_kernel_restart(tmp_path):
    root = str(tmp_path / "caches")
    with start_kernel(str(tmp_path)) as kernel:
        kernel.check(PIPELINE.format(a=A, b=B, root=root), timeout=60)
        assert kernel.value("[t.name for t in tasks]") == [
            f"OstrelComponentCodeCell-{A}-diskcache", f"OstrelComponentCodeCell-{B}-diskcache"]
        assert kernel.value("[c.diskcache_status.value for c in (c_load, c_total)]") == ["cached", "cached"]
        before = kernel.value("[c_total.last_output, c_total.non_module_outputs, sorted(c_total.outputs)]")

        # A graceful restart, as the notebook's "Restart Kernel" does: the
        # components are collected at exit and must leave their caches.
        kernel.manager.restart_kernel(now=False)
        kernel.client.wait_for_ready(timeout=60)
        assert kernel.value("'total' in globals()") is False
        kernel.check(RESTORE, timeout=60)
        assert kernel.value("[restored.status.value, restored.diskcache_status.value, restored._last_output]") == [
            "successful", "cached", None]
        after = kernel.value("[restored.last_output, restored.non_module_outputs, sorted(restored.outputs)]")
        assert after == before == [6, {"rows": [1, 2, 3], "total": 6}, ["json", "rows", "total"]]
        assert kernel.value("[total, rows]") == [6, [1, 2, 3]]  # pushed into the namespace
        kernel.check("restored.clear_diskcache(rmtree=True)")
    assert not os.path.exists(os.path.join(root, B)) and os.path.isdir(os.path.join(root, A))


@pytest.mark.parametrize("send_to_front", [True, False])
def test_a_failure_is_shown_once(kernel, send_to_front):
    kernel.check("from ostrel_core.components import OstrelComponentCodeCell\n"
                 f"c_err = OstrelComponentCodeCell({F!r}, 'fail', 'print(\"before\")\\n1/0')")
    messages = kernel.check(f"_ = c_err.execute(send_to_front={send_to_front})")
    assert kernel.value("c_err.status.value") == "failed"
    assert outputs(messages, "error") == []  # the nested run publishes no error of its own
    shown = [m for m in outputs(messages, "display_data", "stream") if "ZeroDivisionError" in str(m["content"])]
    if send_to_front:
        (replay,) = shown  # the component's replay, on stderr
        assert "application/vnd.jupyter.stderr" in replay["content"]["data"]
        assert stream_text(messages) == "before\n"
    else:
        assert outputs(messages, "display_data", "stream", "error") == []


@pytest.mark.parametrize("send_to_front, shown", [(True, 1), (False, 0)])
def test_the_last_value_is_formatted_only_to_be_shown(kernel, send_to_front, shown):
    # Formatting runs the value's own display methods: once when it is shown,
    # never when nothing is shown.
    kernel.check("from ostrel_core.components import OstrelComponentCodeCell\n"
                 "class Shown:\n"
                 "    calls = 0\n"
                 "    def _repr_html_(self):\n"
                 "        Shown.calls += 1\n"
                 "        return '<b>shown</b>'\n"
                 f"c_shown = OstrelComponentCodeCell({F!r}, 'shown', 'value = Shown()\\nvalue')")
    messages = kernel.check(f"_ = c_shown.execute(non_module_inputs={{'Shown': Shown}}, send_to_front={send_to_front})")
    results = outputs(messages, "execute_result")
    assert [r["content"]["data"]["text/html"] for r in results] == ["<b>shown</b>"] * shown
    assert kernel.value("[Shown.calls, type(c_shown.last_output).__name__]") == [shown, "Shown"]


NESTED = f"""
from ostrel_core.components import OstrelComponentCodeCell as Cell
inner = Cell({B!r}, "inner", "print('n is', 7)\\ndisplay({{'text/plain': 'shown'}}, raw=True)\\n7")
r = inner.execute()
del inner, Cell
r * 6
"""

RUNS = {
    "sync": "_ = outer.execute()",
    "async": "res = outer.execute_async(pool, shown_router.iosub_port)\n_ = res.wait(60)",
}


@pytest.mark.parametrize("mode", sorted(RUNS))
def test_a_component_run_by_a_components_cell_shows_what_a_plain_cell_would(kernel, mode):
    # The outer cell's last line gives its value; the inner print reaches the
    # notebook once as plain text and once tagged with the inner component,
    # the inner's display carries the inner's tag, and the inner's shown
    # result is there, in either kind of run.
    kernel.check(ASYNC_SETUP + "shown_router = OstrelDisplayRouter(get_ipython())\nshown_router.start()", timeout=60)
    try:
        kernel.check(f"outer = OstrelComponentCodeCell({C!r}, 'outer', {NESTED!r})")
        messages = kernel.check(RUNS[mode], timeout=60)
        assert kernel.value("[outer.status.value, outer.last_output]") == ["successful", 42]
        assert stream_text(messages) == "n is 7\n"
        shown = [(m["content"]["data"], m["content"]["metadata"]) for m in outputs(messages, "display_data")]
        results = [(m["content"]["data"]["text/plain"], m["content"]["metadata"])
                   for m in outputs(messages, "execute_result")]
        inner_tag = {"component_id": B, "component_name": "inner"}
        printed = ({"application/vnd.jupyter.stdout": "n is 7\n"}, inner_tag)
        displayed = ({"text/plain": "shown"}, inner_tag)
        if mode == "sync":
            assert shown == [printed, displayed]
            assert results == [("7", {"component_id": B}), ("42", {"component_id": C})]
        else:  # an async run shows no result of its own; the inner's comes as display data
            assert shown == [printed, displayed, ({"text/plain": "7"}, {"component_id": B})]
            assert results == []
        # The outer run recorded what its cell printed, once, and the display
        # under its own tag.
        assert kernel.value("''.join(r.text for r in outer.captured if r.type == 'stream')") == "n is 7\n"
        assert kernel.value("[(r.type, (r.metadata or {}).get('component_id')) for r in outer.captured]") == [
            ["stream", None], ["display_data", C]]
    finally:
        kernel.run("pool.terminate(); pool.join(); router.close(); shown_router.close()", timeout=30)


def test_an_async_run_shows_its_lines_whole_and_the_warning_about_what_cannot_be_pickled(kernel):
    # A print is one tagged copy and one plain line; the warning about an
    # output that cannot be pickled reaches the cell that started the run.
    kernel.check(ASYNC_SETUP + "shown_router = OstrelDisplayRouter(get_ipython())\nshown_router.start()", timeout=60)
    try:
        kernel.check(f"locked = OstrelComponentCodeCell({C!r}, 'locked', "
                     "'import threading\\nlock = threading.Lock()\\nprint(\\'n is\\', 7)')")
        messages = kernel.check("res = locked.execute_async(pool, shown_router.iosub_port)\n_ = res.wait(60)",
                                timeout=60)
        warning = kernel.value("locked.captured[-1].text")
        assert "cannot be serialized" in warning and "['lock']" in warning
        assert kernel.value("[locked.status.value, sorted(locked.non_module_outputs)]") == ["successful", []]
        assert [m["content"]["data"] for m in outputs(messages, "display_data")] == [
            {"application/vnd.jupyter.stdout": "n is 7\n"}, {"application/vnd.jupyter.stderr": warning}]
        assert {m["content"]["metadata"]["component_id"] for m in outputs(messages, "display_data")} == {C}
        assert stream_text(messages) == "n is 7\n" and stream_text(messages, "stderr") == warning
    finally:
        kernel.run("pool.terminate(); pool.join(); router.close(); shown_router.close()", timeout=30)


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_a_pool_that_does_not_fork_is_refused_at_once(kernel, method):
    kernel.check(ASYNC_SETUP + f"other = multiprocessing.get_context({method!r}).Pool(1)", timeout=60)
    try:
        reply, _ = kernel.run("work.execute_async(other, router.iosub_port)", timeout=60)
        assert reply["content"]["ename"] == "ValueError"
        assert f"starts its workers with '{method}'" in reply["content"]["evalue"]
        assert 'multiprocessing.get_context("fork").Pool()' in reply["content"]["evalue"]
        assert kernel.value("work.status.value") != "running"
    finally:
        kernel.run("other.terminate(); other.join(); pool.terminate(); pool.join(); router.close()", timeout=30)
