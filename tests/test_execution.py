"""Running requests in a kernel's shell (execute_in_shell) and in fork-pool workers
set up as kernels (execute_in_process), in a real kernel."""

import os
import re
import time

import pytest

from kernel_harness import outputs, stream_text
from ostrel_core.executors.component_executor import execute_in_process

META = {"component_id": "c1", "component_name": "n"}
ANSI = re.compile(r"\x1b\[[0-9;]*m")

SETUP = """
import cloudpickle, json, multiprocessing, os, sys
from http import HTTPStatus
from ostrel_core.executors.component_executor import execute_in_process, execute_in_shell
from ostrel_core.ipython import OstrelDisplayRouter
from ostrel_core.misc.models import OstrelExecutionRequestModel

shell = get_ipython()
META = {"component_id": "c1", "component_name": "n"}

def request(code, **fields):
    return OstrelExecutionRequestModel(cell_code=code, **fields)

def run(code, send_to_front=True, verbose=False, **fields):
    '''Runs the request; tells whether the namespace came back unchanged, in
    its order, with the same names hidden from %who.'''
    before, hidden = dict(shell.user_ns), dict(shell.user_ns_hidden)
    try:
        return execute_in_shell(shell, request(code, **fields), send_to_front, verbose, dict(META))
    finally:
        global restored
        restored = (list(before) == list(shell.user_ns) and hidden.keys() == shell.user_ns_hidden.keys()
                    and all(shell.user_ns[k] is v for k, v in before.items()))
"""


@pytest.fixture(scope="module")
def shell(kernel):
    kernel.check(SETUP)
    return kernel


def records(kernel):
    return kernel.value(
        "[[c.type, c.name, c.text, c.data, c.metadata, c.wait] for c in r.result.captured]"
    )


CELL = (
    "from IPython.display import display, clear_output\n"
    "print('a')\n"
    "own = {'own': 1}\n"
    "display({'text/plain': 'd'}, raw=True, metadata=own)\n"
    "clear_output(wait=True)\n"
    "6 * 7\n"
)


def test_cell_output_reaches_the_notebook_tagged_in_order(shell):
    messages = shell.check(f"r = run({CELL!r})")
    assert shell.value("[int(r.status), r.result.last_output, restored]") == [
        200,
        42,
        True,
    ]
    sent = [
        (m["msg_type"], m["content"].get("data"), m["content"].get("metadata"))
        for m in outputs(messages, "display_data", "clear_output", "execute_result")
    ]
    assert sent == [
        ("display_data", {"application/vnd.jupyter.stdout": "a\n"}, META),  # a line at a time
        ("display_data", {"text/plain": "d"}, {"own": 1, **META}),
        ("clear_output", None, None),
    ]
    assert outputs(messages, "clear_output")[0]["content"] == {"wait": True}
    assert stream_text(messages) == "a\n"
    assert records(shell) == [
        ["stream", "stdout", "a", None, None, False],
        ["stream", "stdout", "\n", None, None, False],
        ["display_data", None, None, {"text/plain": "d"}, {"own": 1, **META}, False],
        ["clear_output", None, None, None, None, True],
    ]
    # Capture and display hook are back to normal afterwards.
    messages = shell.check("print('plain')\n5")
    assert (
        stream_text(messages) == "plain\n"
        and len(outputs(messages, "execute_result")) == 1
    )
    assert outputs(messages, "display_data") == []


def test_nothing_reaches_the_notebook_when_output_is_not_sent(shell):
    messages = shell.check(f"r = run({CELL!r}, send_to_front=False)")
    assert (
        outputs(messages, "display_data", "clear_output", "stream", "execute_result")
        == []
    )
    assert shell.value(
        "[int(r.status), r.result.last_output, restored, len(r.result.captured)]"
    ) == [
        200,
        42,
        True,
        4,
    ]


def test_the_last_value_is_left_for_the_component_to_show(shell):
    # A nested run of the kernel's shell publishes its last value by itself ...
    nested = shell.check("_ignored = shell.run_cell('6 * 7', store_history=False)")
    assert [
        m["content"]["data"]["text/plain"] for m in outputs(nested, "execute_result")
    ] == ["42"]
    # ... execute_in_shell keeps it, so the component's own publication is the only one.
    messages = shell.check(
        "r = run('6 * 7', module_statements={'os.path': \"__import__('os.path')\"})"
    )
    assert outputs(messages, "execute_result") == []
    assert shell.value("r.result.last_output") == 42


def test_outputs_are_split_and_summarised(shell):
    shell.check(
        "class Eq:\n"
        "    def __eq__(self, other):\n"
        "        raise ValueError('no single truth value')\n"
        "inputs = {'same': [1], 'changed': 1, 'kept': 2, 'odd': Eq()}\n"
        "r = run(\n"
        "    'import json\\n'\n"
        "    'same.append(2)\\n'\n"
        "    'changed = 5\\n'\n"
        "    'p = 3\\n'\n"
        "    '_ = _i2 = __ = _1 = 9\\n'\n"
        "    '_x = _ia = 1\\n'\n"
        "    'class K: pass\\n'\n"
        "    'def f(): pass\\n'\n"
        "    'print(k_mod.__name__)\\n',\n"
        "    module_statements={'k_mod': \"__import__('math')\"},\n"
        "    non_module_inputs=inputs, parameters={'p': 0})\n"
    )
    result = shell.value(
        "[int(r.status), r.result.module_statements, sorted(r.result.non_module_outputs),"
        " r.result.outputs_summary.model_dump(), restored]"
    )
    status, statements, names, summary, restored = result
    assert status == 200 and restored
    assert set(statements) == {"k_mod", "json"}
    assert names == sorted(["same", "changed", "kept", "odd", "_x", "_ia", "K", "f"])
    assert summary == {
        "classes": ["K"],
        "functions": ["f"],
        "objects": ["changed", "_x", "_ia"],
        "modules": ["json"],
    }


def test_a_failing_cell_gives_its_traceback(shell):
    messages = shell.check("r = run('x = 1\\nprint(\"before\")\\n1/0', verbose=True)")
    status, lines, message, captured, restored = shell.value(
        "[int(r.status), r.result.exception_msg, r.message, [c.text for c in r.result.captured], restored]"
    )
    # What the cell wrote before it failed is kept.
    assert status == 500 and captured == ["before", "\n"] and restored
    plain = [ANSI.sub("", line) for line in lines]
    # Rule, header, then the user's cell frame and the exception line.
    assert plain[1].startswith("ZeroDivisionError") and plain[2].startswith("Cell In[")
    assert "1/0" in plain[2] and plain[-1] == "ZeroDivisionError: division by zero"
    assert len(plain) == 4 and "ZeroDivisionError" in message
    # Verbose: the traceback, without colour codes, is echoed on standard error.
    err = stream_text(messages, "stderr")
    assert "[OstrelComponentName=n] ZeroDivisionError: division by zero\n" in err
    assert "\x1b[" not in err


def test_a_syntax_error_and_a_failing_prelude(shell, tmp_path):
    shell.check("r = run('x = (1')")
    status, lines = shell.value("[int(r.status), r.result.exception_msg]")
    # The parser's own reason, also where the shell's compiler calls the cell
    # incomplete (Python 3.13).
    with pytest.raises(SyntaxError) as parsed:
        compile("x = (1", "<cell>", "exec")
    assert status == 500 and f"SyntaxError: {parsed.value.msg}" in ANSI.sub("", lines[-1])
    # Only the cell's lines: the shell's compiler frames are not the user's.
    text = ANSI.sub("", "\n".join(lines))
    assert "Cell In[" in text and "x = (1" in text
    for internal in ("interactiveshell.py", "run_cell", "compilerop.py", "ast_parse"):
        assert internal not in text
    # A syntax error that the cell's code raises while it runs keeps the cell's frame.
    shell.check("r = run('compile(\"y = (\", \"<text>\", \"exec\")')")
    text = ANSI.sub("", "\n".join(shell.value("r.result.exception_msg")))
    assert "Cell In[" in text and 'compile("y = (", "<text>", "exec")' in text and "SyntaxError" in text
    marker = tmp_path / "cell-ran"
    cell = f"open({str(marker)!r}, 'w').close()"
    shell.check(f"r = run({cell!r}, module_statements={{'m': 'missing_name'}})")
    status, lines, restored = shell.value(
        "[int(r.status), r.result.exception_msg, restored]"
    )
    assert status == 500 and "NameError" in ANSI.sub("", "".join(lines)) and restored
    assert not marker.exists()


def test_the_namespace_and_output_come_back_after_an_interrupt(shell):
    # The methods are compared within the interrupted cell: IPython 9 puts a
    # new write method on the standard streams for every cell it runs.
    reply, messages = shell.run(
        "class Interrupting:\n"
        "    def __eq__(self, other):\n"
        "        raise KeyboardInterrupt\n"
        "saved = (sys.stdout.write, sys.stderr.write, shell.display_pub.publish, shell.display_pub.clear_output)\n"
        "try:\n"
        "    run('print(\"in run\")', non_module_inputs={'i': Interrupting()})\n"
        "finally:\n"
        "    same = [a == b for a, b in zip(saved, (sys.stdout.write, sys.stderr.write,\n"
        "            shell.display_pub.publish, shell.display_pub.clear_output))]\n"
    )
    assert reply["content"]["ename"] == "KeyboardInterrupt"
    assert shell.value("[restored, same]") == [True, [True] * 4]
    assert "in run" in stream_text(messages)


def test_a_kernel_interrupt_during_the_cell_fails_the_run_only(shell):
    msg_id = shell.execute(
        "saved = (sys.stdout.write, sys.stderr.write, shell.display_pub.publish)\n"
        "r = run('import time\\nprint(\"start\")\\ntime.sleep(20)')\n"
        "same = [a == b for a, b in zip(saved, (sys.stdout.write, sys.stderr.write, shell.display_pub.publish))]\n"
    )
    shell.wait(msg_id, until=lambda messages: "start" in stream_text(messages), timeout=30)
    time.sleep(0.2)
    shell.manager.interrupt_kernel()
    reply, _ = shell.wait(msg_id, timeout=30)
    assert reply["content"]["status"] == "ok"
    status, restored, same, last = shell.value("[int(r.status), restored, same, r.result.exception_msg[-1]]")
    assert status == 500 and restored and same == [True] * 3
    assert ANSI.sub("", last).startswith("KeyboardInterrupt")


def test_who_lists_only_the_users_names_after_runs(shell):
    shell.check("r = run('y = 1')\nr = run('1/0')")
    listed = shell.value("shell.run_line_magic('who_ls', '')")
    assert not {"In", "Out", "exit", "quit", "get_ipython", "open", "_ih"} & set(listed)
    assert {"r", "run", "shell"} <= set(listed)


def test_arguments_of_execute_in_process_are_checked_first():
    with pytest.raises(TypeError, match="request"):
        execute_in_process(1, "not bytes")
    with pytest.raises(TypeError, match="iopub_port"):
        execute_in_process("1", b"")
    with pytest.raises(TypeError, match="metadata"):
        execute_in_process(1, b"", True, False, [])


POOL = """
import uuid
router = OstrelDisplayRouter(shell)
router.start()
pool = multiprocessing.get_context("fork").Pool(1)

def submit(code, port=None, **fields):
    '''Submits the request; a run through the router is registered with it, as
    execute_async does, so that outcome() returns once its output is shown.'''
    payload = cloudpickle.dumps(request(code, **fields))
    args = (router.iosub_port if port is None else port, payload, True, False, dict(META))
    run_id = uuid.uuid4().hex
    if port is None and router._expect_run(run_id):
        args += ({"id": run_id},)
    pending = pool.apply_async(execute_in_process, args)
    pending.run_id = run_id
    return pending

def outcome(pending):
    r = cloudpickle.loads(pending.get(60))
    assert router._await_run(pending.run_id, 10), "the end of the run's output did not arrive"
    return [int(r.status), r.message, r.result.last_output, sorted(r.result.non_module_outputs or {}),
            [[c.name, c.text] for c in (r.result.captured or []) if c.type == "stream"],
            r.result.exception_msg, r.result.outputs_summary and r.result.outputs_summary.objects]
"""

RESOURCES = "import os, threading\n(os.getpid(), len(os.listdir('/proc/self/fd')), threading.active_count())"


@pytest.fixture(scope="module")
def pool(shell):
    shell.check(POOL, timeout=60)
    yield shell
    shell.check(
        "pool.terminate(); pool.join(); router.close(); router.join(10)", timeout=60
    )


def test_a_workers_prints_reach_the_notebook_while_it_runs(pool):
    flag = os.path.join(pool.cwd, "go-on")
    code = (
        "import os, time\n"
        "print('first')\n"
        f"while not os.path.exists({flag!r}): time.sleep(0.02)\n"
        "print('second')\n"
        "'done'"
    )
    msg_id = pool.execute(f"done = outcome(submit({code!r}))")

    def first_seen(messages):
        return any(m["msg_type"] == "display_data" for m in messages)

    reply, messages = pool.wait(msg_id, until=first_seen, timeout=60)
    assert reply is None  # the task is still waiting for the flag
    assert outputs(messages, "display_data")[0]["content"] == {
        "data": {"application/vnd.jupyter.stdout": "first\n"},
        "metadata": META,
        "transient": {},
    }
    open(flag, "w").close()
    reply, messages = pool.wait(msg_id, timeout=60)
    assert reply["content"]["status"] == "ok"
    texts = [
        m["content"]["data"]["application/vnd.jupyter.stdout"]
        for m in outputs(messages, "display_data")
    ]
    assert texts == ["first\n", "second\n"]
    assert pool.value("done[:3]") == [200, None, "done"]


# More lines than go out one by one, and text that ends no line: both wait for
# a batch.
BATCHED = "import sys\nfor i in range(15):\n    print('line', i)\n_ = sys.stdout.write('partial')"


def test_a_worker_serves_task_after_task_without_leaking(pool):
    # Nothing of a run (its batching of output included) is left running when
    # the next run starts, however fast it follows.
    first = pool.value(f"outcome(submit({RESOURCES!r}))[2]", timeout=60)
    second = pool.value(f"outcome(submit({RESOURCES!r}))[2]", timeout=60)
    assert first[0] == second[0] != pool.value("os.getpid()")
    for _ in range(5):
        batched = pool.value(f"outcome(submit({BATCHED!r}))[:5]", timeout=60)
        assert batched[:3] == [200, None, None]
        assert "".join(text for _, text in batched[4]) == "".join(f"line {i}\n" for i in range(15)) + "partial"
        assert pool.value(f"outcome(submit({RESOURCES!r}))[2]", timeout=60) == second


def test_bind_mode_serves_a_worker_without_a_router(pool):
    messages = pool.check("bound = outcome(submit('print(1)\\n7', port=0))", timeout=60)
    assert pool.value("bound[:3]") == [200, None, 7]
    assert outputs(messages, "display_data") == []


def test_outputs_that_cannot_be_serialised_are_dropped_with_a_warning(pool):
    pool.check(
        "only_last = outcome(submit('import threading\\nthreading.Lock()'))\n"
        "dropped = outcome(submit('import threading\\nkeep = 1\\nlock = threading.Lock()\\n"
        "rlock = threading.RLock()\\nlock'))",
        timeout=60,
    )
    status, message, last, names, streams, _, _ = pool.value("only_last")
    assert (status, message, last, names, streams) == (206, "Warning", None, [], [])
    status, message, last, names, streams, _, objects = pool.value("dropped")
    warning = (
        "Warning: Ostrel pipeline does not support non-serializable objects by policy in order to pass "
        "objects from a parent component to a child component. Objects ['lock', 'rlock'] in component \"n\" "
        "cannot be serialized. so these are only available in the component in which they have been "
        "declared. If necessary, please redefine the objects in the child components\n"
    )
    assert (status, message, last, names) == (206, warning, None, ["keep"])
    assert streams[-1] == ["stderr", warning]
    assert objects == ["keep", "lock", "rlock"]


def test_a_failing_cell_in_a_worker_gives_500_with_traceback_lines(pool):
    status, message, last, names, streams, lines, _ = pool.value(
        "outcome(submit('raise ValueError(\"boom\")'))", timeout=60
    )
    assert status == 500 and streams == [] and names == []
    assert ANSI.sub("", lines[-1]) == "ValueError: boom" and "ValueError" in message

