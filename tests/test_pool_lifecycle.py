"""A pool worker's life across runs, through real kernels and fork pools: kernel
interrupts (SIGINT to the kernel's process group, workers included), and what
a run leaves behind (child processes, threads, descriptors it closed)."""

import contextlib
import random
import re
import time

import pytest

from kernel_harness import outputs, start_kernel

ID = "44444444-dddd-4ddd-8ddd-444444444444"
ANSI = re.compile(r"\x1b\[[0-9;]*m")

SETUP = f"""
import multiprocessing, os, sys, threading, time
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.ipython import OstrelDisplayRouter
router = OstrelDisplayRouter(get_ipython())
router.start()
pool = multiprocessing.get_context("fork").Pool({{workers}})
c = OstrelComponentCodeCell({ID!r}, "worker", "x = 1")

def run(code, timeout=60, **kw):
    c.cell_code = code
    p = c.execute_async(pool, router.iosub_port, **kw)
    p.wait(timeout)
    assert p.ready(), "the run did not complete"
    return c.status.value

def cpu_seconds(pid):
    # user and system time of a process
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def records():
    return "".join(r.text for r in c.captured or [] if r.type == "stream")

def ends(how):
    # Ending the pool must finish: a torn task queue or result pipe would hang it.
    def end():
        if how == "terminate":
            pool.terminate()
        else:
            pool.close()
        pool.join()
    ending = threading.Thread(target=end, daemon=True)
    ending.start()
    ending.join(30)
    return not ending.is_alive()
"""

CLEANUP = "pool.terminate(); router.close(); router.join(10)"


def shown(messages):
    """Every text a cell received: stream text and display data."""
    texts = [m["content"]["text"] for m in outputs(messages, "stream")]
    texts += ["".join(map(str, m["content"]["data"].values())) for m in outputs(messages, "display_data")]
    return "".join(texts)


def started(kernel, code, marker):
    """Sends ``code`` and waits until it prints ``marker``: its code runs."""
    msg_id = kernel.execute(code)
    kernel.wait(msg_id, until=lambda ms: marker in shown(ms), timeout=60)
    return msg_id


@contextlib.contextmanager
def kernel_with_pool(tmp_path, workers):
    with start_kernel(str(tmp_path)) as kernel:
        kernel.check(SETUP.format(workers=workers), timeout=90)
        try:
            yield kernel
        finally:
            kernel.run(CLEANUP, timeout=30)


@pytest.fixture
def pool_kernel(tmp_path):
    with kernel_with_pool(tmp_path, 2) as kernel:
        yield kernel


@pytest.fixture
def one_worker(tmp_path):
    """A kernel with a pool of one worker: a later run shows whether that worker lived on."""
    with kernel_with_pool(tmp_path, 1) as kernel:
        yield kernel


# --- kernel interrupts ---------------------------------------------------------

SLEEPER = "import time\nfor i in range(15):\n    print('line', i)\ntime.sleep(60)"


def test_an_interrupted_run_fails_where_its_cell_stopped_and_keeps_what_it_wrote(pool_kernel):
    kernel = pool_kernel
    run = kernel.execute(f"c.cell_code = {SLEEPER!r}\np = c.execute_async(pool, router.iosub_port)")
    kernel.wait(run, until=lambda ms: "line 14" in shown(ms), timeout=60)
    waiting = kernel.execute("print('waiting', flush=True)\np.wait(60)")
    kernel.wait(waiting, until=lambda ms: "waiting" in shown(ms), timeout=30)
    reply, _ = kernel.interrupt(waiting)
    assert reply["content"]["ename"] == "KeyboardInterrupt"
    kernel.check("p.wait(30)", timeout=60)
    status, lines, written = kernel.value("[c.status.value, c.exception_msg, records()]")
    assert status == "failed"
    failure = ANSI.sub("", "\n".join(lines))
    assert "KeyboardInterrupt" in failure and "time.sleep(60)" in failure  # what stopped, and where
    assert written == "".join(f"line {i}\n" for i in range(15))
    # The idle worker took the signal without a word.
    assert "ForkPoolWorker" not in str(kernel.all_messages())
    assert kernel.value("run('print(\"again\")')") == "successful"
    assert kernel.value("[ends('close'), len(multiprocessing.active_children())]") == [True, 0]


# How each kind of run is written: its code and whether its output is shown
# live (a run that writes 30 MB unshown sends it all back in its result).
KINDS = {
    "sleeping": ("import time\nprint('start', flush=True)\ntime.sleep(3)", True),
    "printing": ("for i in range(50000):\n    print('line', i)", True),
    "writing 30 MB": ("import sys\nfor i in range(30):\n    sys.stdout.write('x' * 1000000 + '\\n')", False),
}


@pytest.mark.parametrize("ending", ["terminate", "close"])
def test_interrupts_at_random_moments_never_wedge_the_pool(pool_kernel, ending):
    kernel = pool_kernel
    moments = random.Random(ending)
    for round_ in range(2):
        for kind, (code, live) in KINDS.items():
            # The kernel's cell waits for the run, then sleeps: the interrupt
            # lands in its code (one that lands while the kernel sets a cell up
            # or replies is lost, and so is the reply).
            cell = started(kernel, f"c.cell_code = {code!r}\n"
                                   f"p = c.execute_async(pool, router.iosub_port, send_to_front={live})\n"
                                   "print('submitted', flush=True)\np.wait(60)\ntime.sleep(60)", "submitted")
            time.sleep(moments.uniform(0, 1.5))
            reply, _ = kernel.interrupt(cell)
            assert reply["content"]["ename"] == "KeyboardInterrupt"
            # The run ends (interrupted or not), and the pool serves the next one.
            kernel.check("assert p.wait(30) or p.ready(), 'the interrupted run never ended'",
                         timeout=60)
            assert kernel.value("run('print(\"after\")', timeout=30)", timeout=60) == "successful", (round_, kind)
    assert "ForkPoolWorker" not in str(kernel.all_messages())
    assert kernel.value(f"ends({ending!r})", timeout=60) is True


# Sends SIGINT to the worker at random moments while its cell sends display
# messages in a loop, once a round, until one never reaches the cell (given
# 5 seconds to). What runs first once a send is done is a finalizer (of an
# object the cell drops), where CPython drops an interrupt.
DISPLAYING = """
import os, random, signal, threading, time
class Dropped:
    def __del__(self):
        pass
send = get_ipython().display_pub.channel.send
message = {'data': {'text/plain': 'shown'}, 'metadata': {}, 'transient': {}, 'update': False}
caught = lost = 0
for _ in range(ROUNDS):
    moment = threading.Timer(random.uniform(0, 0.005), os.kill, (os.getpid(), signal.SIGINT))
    try:
        moment.start()
        deadline = None
        while True:
            dropped = Dropped()
            send(b'display_data', message)
            del dropped
            if deadline is None and moment.finished.is_set():
                deadline = time.monotonic() + 5
            elif deadline is not None and time.monotonic() > deadline:
                lost += 1
                break
    except KeyboardInterrupt:
        caught += 1
    moment.join()
    if lost:
        break
del moment, send
print('caught', caught, 'lost', lost)
"""


def test_an_interrupt_during_a_display_send_is_raised_in_the_cell(pool_kernel):
    kernel = pool_kernel
    code = DISPLAYING.replace("ROUNDS", "100")
    assert kernel.value(f"run({code!r}, timeout=120)", timeout=180) == "successful"
    assert kernel.value("records()") == "caught 100 lost 0\n"


def test_a_cells_own_sigint_handler_ends_with_its_run(one_worker):
    # Code that "restores Ctrl-C" sets Python's default handler: the worker
    # answers a kernel interrupt as before once the run has ended, and lives on.
    kernel = one_worker
    worker = kernel.value("pool._pool[0].pid")
    code = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)"
    assert kernel.value(f"run({code!r})") == "successful"
    cell = started(kernel, "print('idle', flush=True)\ntime.sleep(60)", "idle")
    reply, _ = kernel.interrupt(cell)
    assert reply["content"]["ename"] == "KeyboardInterrupt"
    # A worker killed by the interrupt is replaced before it could take this run.
    assert kernel.value("[run('import os\\nprint(os.getpid())'), records()]") == ["successful", f"{worker}\n"]


# --- what a run leaves behind --------------------------------------------------

def test_output_a_run_leaves_behind_reaches_no_later_cell(one_worker):
    # A child process and a thread that the first run leaves behind write
    # after it ended: the child while the next run runs, the thread between
    # the runs (while a plain cell runs in the kernel). Neither text shows
    # anywhere, nor is recorded by the next run.
    kernel = one_worker
    first = kernel.execute("run(\"import os, subprocess, threading\\n"
                           "subprocess.Popen(['sh', '-c', 'sleep 1.5; echo LATE-CHILD'])\\n"
                           "threading.Timer(0.5, os.write, (1, b'LATE-THREAD\\\\n')).start()\")")
    kernel.wait(first, timeout=60)
    kernel.check("time.sleep(1)")
    assert kernel.value("run('import time\\ntime.sleep(2)\\nprint(\"second\")')") == "successful"
    assert kernel.value("records()") == "second\n"
    assert "LATE" not in shown(kernel.all_messages())


def test_a_forked_child_of_a_run_is_heard_in_its_cell_and_records(pool_kernel):
    kernel = pool_kernel
    code = ("import os\npid = os.fork()\nif pid == 0:\n    print('from the child')\n    os._exit(0)\n"
            "os.waitpid(pid, 0)\nprint('from the parent')")
    msg_id = kernel.execute(f"run({code!r})")
    _, messages = kernel.wait(msg_id, timeout=60)
    status, written = kernel.value("[c.status.value, records()]")
    # The child's text comes through the descriptor: not ordered with the parent's print.
    assert status == "successful" and "from the child" in written and "from the parent" in written
    assert shown(messages).count("from the child") == 2  # plain text and tagged display data


def test_descriptors_a_cell_closes_and_reuses_are_left_to_it(pool_kernel):
    # The cell puts a socket where the read end of its stdout pipe was (and
    # wakes the worker's reader through stderr), then closes its descriptors 1
    # and 2: the worker neither reads the socket's data nor spins on what it
    # lost, and its next run is heard again.
    kernel = pool_kernel
    code = """
import fcntl, os, socket, sys, time
def read_ends_of(fd):
    pipe = os.fstat(fd).st_ino
    for n in map(int, os.listdir('/proc/self/fd')):
        try:
            if n > 2 and os.fstat(n).st_ino == pipe and fcntl.fcntl(n, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY:
                yield n
        except OSError:
            pass  # the listing's own descriptor
(ours,) = read_ends_of(1)
a, b = socket.socketpair()
os.dup2(a.fileno(), ours)
b.send(b'SOCKET-DATA')
os.write(2, b'wakes the reader\\n')
time.sleep(0.5)
os.set_blocking(ours, False)
assert os.read(ours, 100) == b'SOCKET-DATA'
sys.modules['__kept__'] = (a, b)
os.close(1)
os.close(2)
"""
    assert kernel.value(f"run({code!r})") == "successful"
    cpu_times = "[cpu_seconds(p.pid) for p in pool._pool]"
    cpu = kernel.value(cpu_times)
    time.sleep(1)
    after = kernel.value(cpu_times)
    assert all(b - a < 0.3 for a, b in zip(cpu, after)), (cpu, after)
    assert "SOCKET-DATA" not in shown(kernel.all_messages())
    assert kernel.value("[run('import os\\nos.write(1, b\"heard\\\\n\")'), records()]") == ["successful", "heard\n"]


# Acts on the worker's own pipes: those with a non-blocking read end that are
# not the pipes of its descriptors 1 and 2 (the watcher's among them). HOW is
# "close" (the read ends), "reuse" (a socket at each read end's number) or
# "close writers" (the write ends).
CLOSE_OWN_PIPES = """
import fcntl, os, socket, stat, sys
runs = {os.fstat(1).st_ino, os.fstat(2).st_ino}
ends = {}
for n in map(int, os.listdir('/proc/self/fd')):
    try:
        st = os.fstat(n)
        flags = fcntl.fcntl(n, fcntl.F_GETFL)
    except OSError:
        continue  # the listing's own descriptor
    if n > 2 and stat.S_ISFIFO(st.st_mode) and st.st_ino not in runs:
        ends.setdefault(st.st_ino, []).append((n, flags))
for pipe in ends.values():
    if not any(flags & os.O_NONBLOCK and flags & os.O_ACCMODE == os.O_RDONLY for n, flags in pipe):
        continue
    for n, flags in pipe:
        reading = flags & os.O_ACCMODE == os.O_RDONLY
        if HOW == 'reuse' and reading:
            a, b = socket.socketpair()
            os.dup2(a.fileno(), n)
            sys.modules.setdefault('__kept__', []).append((a, b))
        elif (HOW == 'close') == reading:
            os.close(n)
"""


@pytest.mark.parametrize("how", ["close", "reuse", "close writers"])
def test_a_cell_that_closes_the_workers_own_pipes_leaves_later_runs_heard(one_worker, how):
    # The worker does not spin on what it lost, and later runs write more
    # than a pipe holds to descriptor 1: each is heard whole.
    kernel = one_worker
    assert kernel.value(f"run({CLOSE_OWN_PIPES.replace('HOW', repr(how))!r})") == "successful"
    cpu = kernel.value("cpu_seconds(pool._pool[0].pid)")
    time.sleep(1)
    assert kernel.value("cpu_seconds(pool._pool[0].pid)") - cpu < 0.3
    for _ in range(2):
        code = "import os\nos.write(1, b'x' * (3 << 20) + b'\\n')"
        assert kernel.value(f"[run({code!r}, timeout=30), len(records())]", timeout=60) == ["successful", (3 << 20) + 1]
