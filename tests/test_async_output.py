"""What an asynchronous run prints and draws reaches the notebook, whole, in the
cell that started it: real kernels, fork pools and the display router, with
notebooks run through nbclient and IOPub read through jupyter_client."""

import os
import signal

import nbformat
import pytest

from kernel_harness import outputs, run_notebook, start_kernel

ID = "55555555-eeee-4eee-8eee-555555555555"
RUNS = 30
LINES = 20

SETUP = f"""
import multiprocessing, os
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.ipython import OstrelDisplayRouter
from ostrel_core.ipython.utils import display_router_key_path
router = OstrelDisplayRouter()
router.start()
fork = multiprocessing.get_context("fork")
pool = fork.Pool(2)
c = OstrelComponentCodeCell({ID!r}, "lines", "for j in range({LINES}):\\n    print(f'run {{k}} line {{j}}')")
"""

CLEANUP = "pool.terminate(); pool.join(); router.close(); router.join(10)"


def lines_of(k):
    return "".join(f"run {k} line {j}\n" for j in range(LINES))


def stdout_texts(messages):
    """The stdout text among ``messages``, in order.

    A router given no shell writes what it receives to the kernel's stdout.
    """
    return "".join(m["content"]["text"] for m in outputs(messages, "stream") if m["content"]["name"] == "stdout")


def cell_stdout(cell):
    """The stdout text of the cell's outputs: streams, or the display data of republished stdout."""
    texts = []
    for o in cell.outputs:
        if o["output_type"] == "stream" and o["name"] == "stdout":
            texts.append(o["text"])
        else:
            assert o["output_type"] == "display_data" and list(o["data"]) == ["application/vnd.jupyter.stdout"], o
            assert o["metadata"]["component_id"] == ID
            texts.append(o["data"]["application/vnd.jupyter.stdout"])
    return "".join(texts)


def test_a_notebook_of_async_cells_keeps_every_line_in_its_cell(tmp_path):
    # The router shows in the kernel's shell: the lines are republished as
    # display data, which the notebook keeps as stdout.
    nb = nbformat.v4.new_notebook()
    cells = [nbformat.v4.new_code_cell(SETUP)]
    for k in range(RUNS):
        cells.append(nbformat.v4.new_code_cell(
            f"p = c.execute_async(pool, router.iosub_port, parameters={{'k': {k}}}); p.wait(30)"))
        cells.append(nbformat.v4.new_code_cell(f"print('plain', {k})"))
    cells.append(nbformat.v4.new_code_cell(CLEANUP))
    nb.cells = cells
    run_notebook(nb, str(tmp_path), timeout=60)

    for k in range(RUNS):
        async_cell, print_cell = nb.cells[1 + 2 * k], nb.cells[2 + 2 * k]
        assert cell_stdout(async_cell) == lines_of(k), (k, async_cell.outputs)
        assert cell_stdout(print_cell) == f"plain {k}\n", (k, print_cell.outputs)
    assert nb.cells[-1].outputs == []


def test_output_of_runs_nobody_waits_for_lands_in_their_own_cells(tmp_path):
    # Each run goes on while later cells run: its lines and its announcement
    # carry the header of the cell that started it.
    with start_kernel(str(tmp_path)) as kernel:
        kernel.check(SETUP + "pending = []", timeout=60)
        try:
            started = []
            for k in range(RUNS):
                started.append(kernel.execute(
                    f"pending.append(c.execute_async(pool, router.iosub_port, parameters={{'k': {k}}}))"))
                kernel.wait(started[-1])
                kernel.check(f"print('plain', {k})")
            kernel.check("for p in pending: p.wait(30)", timeout=60)
            assert kernel.value("[p.ready() for p in pending]") == [True] * RUNS
            for k, msg_id in enumerate(started):
                messages = kernel.messages(msg_id)
                assert stdout_texts(messages) == lines_of(k)
                announced = [m for m in outputs(messages, "execute_input")
                             if isinstance(m["content"].get("metadata"), dict)]
                assert [m["content"]["metadata"] for m in announced] == [{"component_id": ID}]
            assert stdout_texts(kernel.all_messages()).count(" line ") == LINES * RUNS  # nothing elsewhere
        finally:
            kernel.run(CLEANUP, timeout=30)


TRIGGERS = {
    # Children that end normally run the interpreter's exit hooks: the router
    # copy each inherited must leave the owner's key and sockets alone.
    "pool closed and joined": "q = fork.Pool(2)\nq.map(abs, range(4))\nq.close()\nq.join()",
    "maxtasksperchild": "q = fork.Pool(1, maxtasksperchild=1)\n"
                        "for k in range(4):\n"
                        "    c.execute_async(q, router.iosub_port, parameters={'k': k}).wait(30)\n"
                        "q.close()\nq.join()",
    "process child": "child = fork.Process(target=abs, args=(1,))\nchild.start()\nchild.join()",
    "forked cache writer": "from ostrel_core.misc.models import OstrelComponentMetadataModel\n"
                           "cached = OstrelComponentCodeCell('66666666-ffff-4fff-8fff-666666666666', 'cached', "
                           "'x = 1', OstrelComponentMetadataModel(diskcache=True))\n"
                           "_ = cached.execute()\n"
                           "cached.write_diskcache(os.path.abspath('cache'), async_true=True)\n"
                           "cached.join_diskcache_task()\n"
                           "assert cached.diskcache_status.value == 'cached'",
}


@pytest.mark.parametrize("trigger", list(TRIGGERS))
def test_children_forked_from_the_kernel_leave_the_router_alone(kernel, trigger):
    kernel.check(SETUP, timeout=60)
    try:
        messages = kernel.check(TRIGGERS[trigger], timeout=60)
        if trigger == "maxtasksperchild":
            # Every run's worker is a new one, forked after the last one ended.
            assert stdout_texts(messages) == "".join(lines_of(k) for k in range(4))
        assert kernel.value("os.path.exists(display_router_key_path(router.iosub_port))") is True
        messages = kernel.check("fresh = fork.Pool(1)\n"
                                "p = c.execute_async(fresh, router.iosub_port, parameters={'k': 'after'})\n"
                                "p.wait(30)\nfresh.terminate()", timeout=60)
        assert stdout_texts(messages) == lines_of("after")
        assert kernel.value("[router.is_alive(), c.status.value]") == [True, "successful"]
    finally:
        kernel.run(CLEANUP, timeout=30)


@pytest.mark.parametrize("show", ["", "plt.show()\n"])
def test_figures_of_a_worker_reach_the_notebook_with_inline_set_up_before_the_fork(tmp_path, show):
    with start_kernel(str(tmp_path)) as kernel:
        kernel.check("%matplotlib inline\nimport matplotlib.pyplot as plt\n"
                     + SETUP.replace("OstrelDisplayRouter()", "OstrelDisplayRouter(get_ipython())"), timeout=60)
        try:
            code = ("import matplotlib.pyplot as plt\n"
                    "def draw():\n"
                    "    fig, ax = plt.subplots(figsize=(3, 2))\n"
                    "    ax.plot([1, 3, 2])\n"
                    "draw()\n" + show)
            messages = kernel.check(f"c.cell_code = {code!r}\n"
                                    "p = c.execute_async(pool, router.iosub_port)\np.wait(30)", timeout=60)
            (figure,) = outputs(messages, "display_data")
            assert "image/png" in figure["content"]["data"]
            assert figure["content"]["metadata"]["component_id"] == ID
            assert kernel.value("[c.status.value, [r.type for r in c.captured]]") == ["successful", ["display_data"]]
        finally:
            kernel.run(CLEANUP, timeout=30)


def test_a_run_whose_pool_is_terminated_before_it_starts_fails(kernel):
    kernel.check(SETUP, timeout=60)
    try:
        kernel.check("import time\n"
                     "busy = [pool.apply_async(time.sleep, (30,)) for _ in range(2)]\n"
                     "p = c.execute_async(pool, router.iosub_port, parameters={'k': 0})\n"
                     "pool.terminate()\n"
                     "p.wait(30)", timeout=60)
        assert kernel.value("[c.status.value, p.ready(), p.successful()]") == ["failed", True, False]
        assert "The process pool was terminated before the run of component 'lines' started." \
            in kernel.value("c.exception_msg[3]")
        kernel.check("import ostrel_core.components.tamrel as t\n"
                     "watcher = t._pool_watcher\n"
                     "watcher is None or watcher.join(10)", timeout=30)
        assert kernel.value("[t._pool_runs, t._pool_watcher, router._runs]") == [{}, None, {}]
    finally:
        kernel.run(CLEANUP, timeout=30)


def test_the_completion_waits_only_for_a_receiving_router_and_only_so_long(kernel):
    kernel.check(SETUP, timeout=60)
    try:
        # No router receives: port 0, a router never started, a closed one.
        messages = kernel.check("p = c.execute_async(pool, 0, parameters={'k': 1})\np.wait(30)\n"
                                "idle = OstrelDisplayRouter()\n"
                                "receiving = [idle._expect_run('r1')]\n"
                                "idle.close()\n"
                                "receiving.append(idle._expect_run('r2'))", timeout=60)
        assert "may be incomplete" not in str(messages)
        assert kernel.value("[c.status.value, receiving, idle._runs, router._runs]") == [
            "successful", [False, False], {}, {}]
        assert kernel.value("OstrelDisplayRouter._on_port(idle.iosub_port) is None") is True
        # A worker that cannot sign sends nothing, not even the end of its run:
        # the completion gives up after its bounded wait, with one warning.
        messages = kernel.check("os.chmod(display_router_key_path(router.iosub_port), 0o644)\n"
                                "blind = fork.Pool(1)\n"
                                "p = c.execute_async(blind, router.iosub_port, parameters={'k': 2})\np.wait(30)\n"
                                "blind.terminate()\n"
                                "os.chmod(display_router_key_path(router.iosub_port), 0o600)", timeout=60)
        warnings = [m for m in outputs(messages, "stream") if "may be incomplete" in m["content"]["text"]]
        assert len(warnings) == 1 and "component 'lines'" in warnings[0]["content"]["text"]
        assert kernel.value("[c.status.value, router._runs]") == ["successful", {}]
    finally:
        kernel.run(CLEANUP, timeout=30)


# --- what a pool run inherits from the kernel, and runs that overlap ----------

BOUNDARY_SETUP = """
import logging, multiprocessing, os, time
import optuna  # its logging handler is made now, on the kernel's stderr
logging.basicConfig(level=logging.INFO, format="LOG %(message)s")
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.ipython import OstrelDisplayRouter
router = OstrelDisplayRouter(get_ipython())
router.start()
pool = multiprocessing.get_context("fork").Pool(2)
"""

# Each piece of text and how the run writes it.
WRITERS = {
    "a handler made before the fork": "logging.getLogger('user').info('{}')",
    "optuna's handler": "optuna.create_study(study_name='{}').optimize(lambda t: t.suggest_float('x', 0, 1), n_trials=1)",
    "os.system": "os.system('echo {}')",
    "subprocess": "subprocess.run(['sh', '-c', 'echo {} >&2'])",
    "os.write(1)": "os.write(1, b'{}\\n')",
    "sys.__stdout__": "sys.__stdout__.write('{}\\n')",
    "the C library": "ctypes.CDLL(None).printf(b'{}\\n')",
}


def marker(k):
    return f"written-{k}"


def test_everything_a_run_writes_reaches_its_cell_and_its_records(tmp_path):
    flag = tmp_path / "other-cell-runs"
    code = "import ctypes, logging, optuna, os, subprocess, sys, time\n"
    code += f"while not os.path.exists({str(flag)!r}): time.sleep(0.01)\n"
    code += "".join(WRITERS[name].format(marker(k)) + "\n" for k, name in enumerate(WRITERS))
    with start_kernel(str(tmp_path)) as kernel:
        kernel.check(BOUNDARY_SETUP, timeout=90)
        try:
            started = kernel.execute(f"c = OstrelComponentCodeCell({ID!r}, 'writer', {code!r})\n"
                                     "p = c.execute_async(pool, router.iosub_port)")
            kernel.wait(started, timeout=60)
            # The run writes while this other cell runs.
            other = kernel.execute(f"open({str(flag)!r}, 'w').close()\np.wait(60)")
            kernel.wait(other, timeout=90)
            elsewhere = [m for m in kernel.all_messages() if m["parent_header"].get("msg_id") != started]
            assert "written-" not in str(elsewhere)
            assert kernel.value("c.status.value") == "successful"
            records = "".join(kernel.value("[r.text for r in c.captured if r.type == 'stream']"))
            mine = kernel.messages(started)
            streams = "".join(m["content"]["text"] for m in outputs(mine, "stream"))
            tagged = "".join("".join(m["content"]["data"].values()) for m in outputs(mine, "display_data"))
            for k, name in enumerate(WRITERS):
                assert marker(k) in records, name
                assert marker(k) in streams and marker(k) in tagged, name  # plain text and tagged display data
            assert "Trial 0 finished" in records and "Trial 0 finished" in streams
        finally:
            kernel.run(CLEANUP, timeout=30)


def test_a_run_flooding_the_router_delays_no_other_runs_completion(kernel, tmp_path):
    # A run sends displays until a second run (a display nested 100 levels
    # deep), started once the flood is under way, has completed, or 200,000
    # of them: the second run completes, and its display arrives, while the
    # flood goes on. The bound is the order of events (the flood's last
    # display comes after the second run's end), not a wall time. (The second
    # run takes a few hundred of the flood's displays on an idle machine and
    # was seen to take over 19,000 beside a compile and CPU burners.)
    started, stop = str(tmp_path / "started"), str(tmp_path / "stop")
    flood = ("import os\nfrom IPython.display import Markdown, display\nsent = 0\n"
             f"while sent < 200000 and not os.path.exists({stop!r}):\n"
             "    display(Markdown(f'item {sent}'))\n    sent += 1\n"
             f"    if sent == 1000: open({started!r}, 'w').close()\n"
             "print('sent', sent)")
    deep = ("from IPython.display import display\nx = 0\nfor _ in range(100): x = {'a': [x]}\n"
            "display({'application/json': x}, raw=True)")
    kernel.check(SETUP.replace("OstrelDisplayRouter()", "OstrelDisplayRouter(get_ipython())"), timeout=60)
    try:
        flooding = kernel.execute(f"a = OstrelComponentCodeCell({ID!r}, 'flood', {flood!r})\n"
                                  "pa = a.execute_async(pool, router.iosub_port)")
        kernel.wait(flooding, timeout=60)
        quick = kernel.execute(
            "import time\ndeadline = time.monotonic() + 240\n"
            f"while not os.path.exists({started!r}) and time.monotonic() < deadline: time.sleep(0.01)\n"
            "b = OstrelComponentCodeCell('77777777-aaaa-4aaa-8aaa-777777777777', 'deep', "
            f"{deep!r})\npb = b.execute_async(pool, router.iosub_port)\npb.wait(240)\n"
            f"flood_done_first = pa.ready()\nopen({stop!r}, 'w').close()")
        kernel.wait(quick, timeout=250)
        assert kernel.value("[b.status.value, flood_done_first]") == ["successful", False]
        (shown,) = outputs(kernel.messages(quick), "display_data")
        depth, value = 0, shown["content"]["data"]["application/json"]
        while value != 0:
            value, depth = value["a"][0], depth + 1
        assert depth == 100
        # Every display the flood sent arrives, in order.
        kernel.check("pa.wait(240)", timeout=250)
        assert kernel.value("a.status.value") == "successful"
        _, messages = kernel.wait(flooding, until=lambda ms: "sent " in stdout_texts(ms), timeout=240)
        sent = int(stdout_texts(messages).split()[-1])
        items = [m["content"]["data"]["text/markdown"] for m in outputs(messages, "display_data")
                 if "text/markdown" in m["content"]["data"]]
        assert items == [f"item {i}" for i in range(sent)]
        assert "may be incomplete" not in str(kernel.messages(flooding) + kernel.messages(quick))
    finally:
        kernel.run(CLEANUP, timeout=30)


def test_a_display_too_large_for_the_router_leaves_a_note_and_the_run_goes_on(kernel):
    from ostrel_core.ipython.utils import DISPLAY_MESSAGE_MAX_BYTES

    size = DISPLAY_MESSAGE_MAX_BYTES + (1 << 20)
    code = ("from IPython.display import HTML, display\n"
            f"display(HTML('x' * {size}))\nprint('after the page')")
    kernel.check(SETUP, timeout=60)
    try:
        messages = kernel.check(f"c.cell_code = {code!r}\np = c.execute_async(pool, router.iosub_port)\np.wait(60)",
                                timeout=120)
        assert stdout_texts(messages) == "after the page\n"
        errors = "".join(m["content"]["text"] for m in outputs(messages, "stream") if m["content"]["name"] == "stderr")
        assert errors == (f"A display output of {size / (1 << 20):.1f} MiB is not shown live: the display router "
                          f"takes at most {DISPLAY_MESSAGE_MAX_BYTES >> 20} MiB a message. The component's captured "
                          "output keeps it.\n")
        assert kernel.value("[c.status.value, [len(r.data['text/html']) for r in c.captured if r.type == "
                            "'display_data']]") == ["successful", [size]]
    finally:
        kernel.run(CLEANUP, timeout=30)


def test_an_executed_notebook_keeps_async_text_as_plain_stream_output(tmp_path):
    # As for a synchronous run: tagged display data for a front end that
    # files output by component, and plain stream text that every other
    # client shows (here nbconvert's HTML).
    from nbconvert import HTMLExporter

    nb = nbformat.v4.new_notebook()
    nb.cells = [
        nbformat.v4.new_code_cell(SETUP.replace("OstrelDisplayRouter()", "OstrelDisplayRouter(get_ipython())")),
        nbformat.v4.new_code_cell("c.cell_code = \"print('n is', n)\"\n"
                                  "p = c.execute_async(pool, router.iosub_port, parameters={'n': 7}); p.wait(30)"),
        nbformat.v4.new_code_cell(CLEANUP),
    ]
    run_notebook(nb, str(tmp_path), timeout=60)
    shown = nb.cells[1].outputs
    assert "".join(o["text"] for o in shown if o["output_type"] == "stream") == "n is 7\n"
    assert "".join(o["data"]["application/vnd.jupyter.stdout"] for o in shown
                   if o["output_type"] == "display_data") == "n is 7\n"
    html, _ = HTMLExporter().from_notebook_node(nb)
    assert "n is" in html and "7" in html


@pytest.mark.parametrize("state", ["never started", "closed"])
def test_a_router_that_is_not_running_costs_no_wait_and_says_so(kernel, state):
    kernel.check(SETUP, timeout=60)
    try:
        kernel.check("idle = OstrelDisplayRouter()\n" + ("idle.close()" if state == "closed" else ""))
        messages = kernel.check("import time\nt0 = time.monotonic()\n"
                                "p = c.execute_async(pool, idle.iosub_port, parameters={'k': 0})\np.wait(30)\n"
                                "elapsed = time.monotonic() - t0", timeout=60)
        # A worker used to wait 5 s for the subscription of a router that never came.
        assert kernel.value("[c.status.value, elapsed < 5]") == ["successful", True]
        (said,) = [m["content"]["text"] for m in outputs(messages, "stream")]
        assert f"port {kernel.value('idle.iosub_port')} is not running" in said and "start()" in said
        assert "component 'lines'" in said
    finally:
        kernel.run(CLEANUP + "; idle.close()", timeout=30)


def test_files_of_a_killed_kernel_go_when_the_next_router_starts(tmp_path):
    # Killed, a kernel runs no exit handler: its router's key file and its
    # pending runs' files stay until a router of a later kernel starts.
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = {"TMPDIR": str(temp)}
    with start_kernel(str(tmp_path), env=env) as first:
        first.check(SETUP, timeout=60)
        first.execute("c.cell_code = 'import time\\ntime.sleep(60)'\np = c.execute_async(pool, router.iosub_port)")
        left = first.value("[display_router_key_path(router.iosub_port)] + "
                           "list(__import__('ostrel_core.components.tamrel', fromlist=['x'])._pool_runs)")
        group = os.getpgid(first.value("os.getpid()"))
        assert group != os.getpgid(0)
        os.killpg(group, signal.SIGKILL)  # the kernel and its pool workers, as a client kills them
    assert len(left) == 2 and all(os.path.exists(path) for path in left)
    with start_kernel(str(tmp_path), env=env) as second:
        second.check("from ostrel_core.ipython import OstrelDisplayRouter\n"
                     "from ostrel_core.ipython.utils import display_router_key_path\n"
                     "import os, time\n"
                     "router = OstrelDisplayRouter()\n"
                     "own = display_router_key_path(router.iosub_port)\n"
                     "router.start()\n"
                     f"deadline = time.monotonic() + 30\n"
                     f"while any(os.path.exists(p) for p in {left!r}) and time.monotonic() < deadline:\n"
                     "    time.sleep(0.05)", timeout=60)
        assert [os.path.exists(path) for path in left] == [False, False]
        assert second.value("os.path.exists(own)") is True  # a live kernel's file stays
        second.check("router.close()")


def test_a_kernel_interrupt_also_interrupts_asynchronous_runs(kernel):
    # Jupyter signals the kernel's whole process group, the pool workers
    # forked from the kernel included: the run ends FAILED, and the pool goes
    # on serving.
    kernel.check(SETUP, timeout=60)
    try:
        started = kernel.execute("c.cell_code = \"import time\\nprint('asleep')\\ntime.sleep(60)\"\n"
                                 "p = c.execute_async(pool, router.iosub_port)")
        kernel.wait(started, until=lambda ms: "asleep" in stdout_texts(ms), timeout=60)
        # Interrupted in its sleep, not while the kernel sets the cell up.
        other = kernel.execute("import time\nprint('sleeping', flush=True)\ntime.sleep(60)")
        kernel.wait(other, until=lambda ms: "sleeping" in stdout_texts(ms), timeout=30)
        reply, _ = kernel.interrupt(other)
        assert reply["content"]["ename"] == "KeyboardInterrupt"
        kernel.check("p.wait(30)", timeout=60)
        assert kernel.value("[c.status.value, 'KeyboardInterrupt' in c.exception_msg[-1]]") == ["failed", True]
        messages = kernel.check("c.cell_code = 'print(\"again\")'\n"
                                "p = c.execute_async(pool, router.iosub_port); p.wait(30)", timeout=60)
        assert stdout_texts(messages) == "again\n"
    finally:
        kernel.run(CLEANUP, timeout=30)


def test_a_component_run_by_an_async_cell_leaves_the_descriptors_drained(kernel):
    # The nested run shares the worker's descriptors: what the cell writes
    # after it (more than a pipe holds) still reaches the cell.
    inner = "OstrelComponentCodeCell('88888888-aaaa-4aaa-8aaa-888888888888', 'inner', 'x = 1', ipython_shell=get_ipython())"
    code = (f"import os\nfrom ostrel_core.components import OstrelComponentCodeCell\n{inner}.execute()\n"
            "os.write(1, b'after ' + b'x' * (2 << 20) + b'\\n')\nprint('outer done')")
    kernel.check(SETUP.replace("OstrelDisplayRouter()", "OstrelDisplayRouter(get_ipython())"), timeout=60)
    try:
        messages = kernel.check(f"c.cell_code = {code!r}\np = c.execute_async(pool, router.iosub_port)\n"
                                "print('completed', p.wait(60) or p.ready())", timeout=90)
        assert "completed True" in stdout_texts(messages)
        assert kernel.value("c.status.value") == "successful"
        records = "".join(kernel.value("[r.text for r in c.captured if r.type == 'stream']"))
        assert "after " in records and "outer done" in records
    finally:
        kernel.run(CLEANUP, timeout=30)


def test_an_interrupt_while_a_run_settles_its_descriptors_ends_the_run(kernel):
    # Ctrl-C landing while the worker flushes what it buffers for its
    # descriptors (stood in for by a flush that raises it): the drain thread is
    # still stopped, so the worker ends as an interrupted worker does, the run
    # completes FAILED and the pool goes on.
    code = ("import sys\n"
            "class Interrupted:\n"
            "    def __init__(self, stream):\n"
            "        self.stream = stream\n"
            "    def write(self, text):\n"
            "        return self.stream.write(text)\n"
            "    def flush(self):\n"
            "        raise KeyboardInterrupt\n"
            "sys.__stdout__ = Interrupted(sys.__stdout__)")
    kernel.check(SETUP + "import threading", timeout=60)
    try:
        messages = kernel.check(f"c.cell_code = {code!r}\np = c.execute_async(pool, router.iosub_port)\n"
                                "print('completed', p.wait(60) or p.ready())", timeout=90)
        assert "completed True" in stdout_texts(messages)
        assert kernel.value("c.status.value") == "failed"
        messages = kernel.check("c.cell_code = 'print(\"again\")'\n"
                                "p = c.execute_async(pool, router.iosub_port); p.wait(30)", timeout=60)
        assert stdout_texts(messages) == "again\n"
        kernel.check("pool.close()\njoining = threading.Thread(target=pool.join)\njoining.start()\n"
                     "joining.join(30)", timeout=60)
        assert kernel.value("joining.is_alive()") is False
    finally:
        kernel.run(CLEANUP, timeout=30)


def test_a_child_process_a_run_leaves_behind_never_blocks_on_its_output(kernel):
    # The child writes more than a pipe holds once the run has ended: what it
    # writes then is dropped, and it goes on.
    child = "while [ ! -e go ]; do sleep 0.05; done; head -c 3000000 /dev/zero; touch done"
    code = f"import subprocess\nsubprocess.Popen(['sh', '-c', {child!r}])"
    kernel.check(SETUP + "import time", timeout=60)
    try:
        kernel.check(f"c.cell_code = {code!r}\np = c.execute_async(pool, router.iosub_port)\np.wait(30)\n"
                     "assert c.status.value == 'successful'\n"
                     "open('go', 'w').close()\n"
                     "deadline = time.monotonic() + 30\n"
                     "while not os.path.exists('done') and time.monotonic() < deadline: time.sleep(0.05)",
                     timeout=90)
        assert kernel.value("os.path.exists('done')") is True
    finally:
        kernel.run(CLEANUP + "\nfor name in ('go', 'done'):\n    os.path.exists(name) and os.remove(name)",
                   timeout=30)


def test_a_full_pipe_at_the_end_of_a_run_does_not_hold_the_worker(kernel):
    # Once the capture has ended (here while the outputs are pickled), a child
    # fills the pipe and a thread leaves text in Python's buffer of descriptor
    # 1 (a kernel's sys.__stdout__ buffers; the tests' kernels run unbuffered):
    # putting the descriptors back must not wait for a reader.
    code = ("import io, subprocess, sys, threading, time\n"
            "sys.__stdout__ = io.open(1, 'w', closefd=False)\n"
            "subprocess.Popen(['sh', '-c', 'sleep 0.2; head -c 3000000 /dev/zero'])\n"
            "threading.Timer(0.5, sys.__stdout__.write, ('buffered',)).start()\n"
            "class SlowToPickle:\n"
            "    def __reduce__(self):\n"
            "        import time  # the run's names are gone by then\n"
            "        time.sleep(1.5)\n"
            "        return int, ()\n"
            "slow = SlowToPickle()")
    kernel.check(SETUP, timeout=60)
    try:
        messages = kernel.check(f"c.cell_code = {code!r}\np = c.execute_async(pool, router.iosub_port)\n"
                                "print('completed', p.wait(60) or p.ready())", timeout=90)
        assert "completed True" in stdout_texts(messages)
        assert kernel.value("c.status.value") == "successful"
    finally:
        kernel.run(CLEANUP, timeout=30)
