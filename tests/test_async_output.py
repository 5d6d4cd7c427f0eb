"""What an asynchronous run prints and draws reaches the notebook, whole, in the
cell that started it: real kernels, fork pools and the display router, with
notebooks run through nbclient and IOPub read through jupyter_client."""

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
