"""A process exits cleanly while threads are inside the compiled modules: daemon
threads that the interpreter ends during its shutdown, display routers that
are still open, the package's own threads, and C++ exit handlers that release
Python objects after the interpreter has finalized. Each case runs in a real
Python process."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import ostrel_core

ROOT = os.path.dirname(ostrel_core.__path__[0])
RUNS = 4  # a crash at exit depends on timing: each case runs several times

# Each scenario starts a daemon thread that is busy inside native code (waking
# up every few milliseconds, so that it meets the interpreter's shutdown), waits
# until it is there and lets the process exit.
PRELUDE = """
import logging, os, sys, threading, time
from IPython.core.interactiveshell import InteractiveShell
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelCacheModel, OstrelComponentMetadataModel

ID = "6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b"
shell = InteractiveShell.instance()
sys.inside = threading.Event()  # set by the busy code once it runs
BUSY = "import sys, time\\nsys.inside.set()\\nfor _ in range(3000):\\n    time.sleep(0.005)\\n"

def daemon(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()

class SilentPool:  # takes a run and never answers it
    def apply_async(self, func, args, callback, error_callback):
        return None

def busy():  # the busy code, run by Python code that native code calls
    exec(BUSY)

class SlowText(Exception):  # an error whose text takes long
    def __str__(self):
        busy()
        return "slow"

def daemon_workers():  # as when the interpreter already shuts its threads down
    def refuse(*args, **kwargs):
        raise RuntimeError("can't register atexit after shutdown")
    threading._register_atexit = refuse

def slow_log(name):  # a record of this logger takes long to pass
    class SlowLog(logging.Filter):
        def filter(self, record):
            busy()
            return False
    logging.getLogger(name).addFilter(SlowLog())
"""

SCENARIOS = {
    "execute_in_shell": """
from ostrel_core.executors.component_executor import execute_in_shell
from ostrel_core.misc.models import OstrelExecutionRequestModel
request = OstrelExecutionRequestModel(cell_code=BUSY)
daemon(execute_in_shell, shell, request, False, False, {"component_id": ID, "component_name": "n"})
""",
    "component.execute": """
comp = OstrelComponentCodeCell(ID, "n", BUSY, None, shell)
daemon(lambda: comp.execute(send_to_front=False))
""",
    "pool result callback": """
import cloudpickle
from ostrel_core.misc.models import OstrelExecutionResponseModel

class Busy:  # loading it back runs the busy code
    def __reduce__(self):
        return (exec, (BUSY,))

class Pool:  # hands out the callback the way a process pool gets it
    def apply_async(self, func, args, callback, error_callback):
        self.callback = callback

pool = Pool()
comp = OstrelComponentCodeCell(ID, "n", "x = 1", None, shell)
comp.execute_async(pool)
result = OstrelCacheModel(module_statements={}, non_module_outputs={"x": Busy()})
daemon(pool.callback, cloudpickle.dumps(OstrelExecutionResponseModel(status=200, result=result)))
""",
    "cache lock wait": """
class Slow:  # pickling it keeps the writer inside the component lock
    def __reduce__(self):
        exec(BUSY)
        return (Slow, ())

comp = OstrelComponentCodeCell(ID, "n", "x = 1", OstrelComponentMetadataModel(diskcache=True), shell)
comp.load_memory_cache(OstrelCacheModel(module_statements={}, non_module_outputs={"s": Slow()}))
daemon(comp.write_diskcache, sys.argv[1])
sys.inside.wait(60)
daemon(comp.clear_diskcache)  # waits for the writer's lock
time.sleep(0.2)
""",
    # Error handlers: the thread is inside a native catch block whose Python
    # call (a log record, the text of the error) takes long. A status
    # callback's worker is a daemon only when it is started while the
    # interpreter shuts its threads down.
    "status callback: failed send logged": """
from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
from ostrel_core.misc import OstrelPipelineCallbackProcedure as P, OstrelPipelineCallbackStatus as S
from ostrel_core.misc.models import OstrelPipelineCallbackDataModel as D
daemon_workers()
slow_log("ostrel_core.callbacks.sorvath")
cb = OstrelPipelineCallback("http://127.0.0.1:9/x")  # nothing listens: the send fails
cb.post(D(procedure=P.HPO_COMPLETED, status=S.SUCCESSFUL))
""",
    "status callback: send error logged": """
from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
from ostrel_core.misc import OstrelPipelineCallbackProcedure as P, OstrelPipelineCallbackStatus as S
from ostrel_core.misc.models import OstrelPipelineCallbackDataModel as D

class Broken(D):
    def model_dump_json(self, *args, **kwargs):
        raise RuntimeError("cannot be sent")
    json = model_dump_json

daemon_workers()
slow_log("ostrel_core.callbacks.sorvath")
cb = OstrelPipelineCallback("http://127.0.0.1:9/x")
cb.post(Broken(procedure=P.HPO_COMPLETED, status=S.SUCCESSFUL))
""",
    # The worker drops the last reference to a payload after sending it; the
    # payload's finalizer gives up the GIL while the interpreter finalizes.
    "status callback: payload finalizer": """
from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
from ostrel_core.misc import OstrelPipelineCallbackProcedure as P, OstrelPipelineCallbackStatus as S
from ostrel_core.misc.models import OstrelPipelineCallbackDataModel as D

class Lingering(D):
    def __del__(self):
        busy()

daemon_workers()
cb = OstrelPipelineCallback("http://127.0.0.1:9/x")  # nothing listens: the send fails at once
cb.post(Lingering(procedure=P.HPO_COMPLETED, status=S.SUCCESSFUL))
""",
    "pool result callback: failure logged": """
import cloudpickle

class Pool:
    def apply_async(self, func, args, callback, error_callback):
        self.callback = callback

def fail():
    raise ValueError("no result")

class Unloadable:  # loading it back fails
    def __reduce__(self):
        return (fail, ())

slow_log("ostrel_core.components.tamrel")
pool = Pool()
comp = OstrelComponentCodeCell(ID, "n", "x = 1", None, shell)
comp.execute_async(pool)
daemon(pool.callback, cloudpickle.dumps(Unloadable()))
""",
    "component.execute: failure recorded": """
class OstrelComponentFailing(OstrelComponentCodeCell):
    def load_memory_cache(self, cache):
        raise SlowText()

comp = OstrelComponentFailing(ID, "n", "x = 1", None, shell)
daemon(lambda: comp.execute(send_to_front=False))
""",
    "capture timer: failed pass-on reported": """
import types
from ostrel_core.capture import OstrelCaptureManager

class Refusing:  # the stream that captured text is passed on to
    name = "<stdout>"
    def write(self, text):
        if "refused" in text:
            raise ValueError("cannot write")
        return len(text)
    def flush(self):
        pass

class Publisher:  # a kernel's display publisher: passed-on text goes out in batches
    def publish(self, data, metadata=None, *, transient=None, update=False):
        pass
    def clear_output(self, wait=False):
        pass

hook = types.SimpleNamespace(session=types.SimpleNamespace(send=lambda *a, **k: None), pub_socket=object(),
                             parent_header={})
kernel_shell = types.SimpleNamespace(display_pub=Publisher(), displayhook=hook)
sys.unraisablehook = lambda unraisable: busy()  # the batch timer reports the failure

def run():
    sys.stdout = Refusing()
    OstrelCaptureManager(ipython_shell=kernel_shell).wrap_methods([], send_to_front=True, verbose=False)
    for _ in range(10):  # the first ten lines go out at once
        print("passed on at once")
    print("refused")  # queued: the timer thread passes it on
    time.sleep(60)

daemon(run)
""",
    "cache write: failure recorded in the lock": """
class Unpicklable:
    def __reduce__(self):
        raise SlowText()

comp = OstrelComponentCodeCell(ID, "n", "x = 1", OstrelComponentMetadataModel(diskcache=True), shell)
comp.load_memory_cache(OstrelCacheModel(module_statements={}, non_module_outputs={"u": Unpicklable()}))
daemon(comp.write_diskcache, sys.argv[1])
""",
}


def run_script(code, *args, cwd, env=None):
    env = dict(os.environ, PYTHONPATH=ROOT, **(env or {}))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(proc, timeout, failure):
    """The output of `proc` once it has exited; the test fails with `failure`
    when it has not within `timeout` seconds."""
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(failure)


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_exit_with_a_daemon_thread_inside_native_code(scenario, tmp_path):
    # The run captures what is printed, from any thread: the mark goes to the
    # file descriptor itself.
    code = PRELUDE + SCENARIOS[scenario] + "\nassert sys.inside.wait(60)\nos.write(1, b'exiting')\n"
    procs = [run_script(code, str(tmp_path / f"cache{i}"), cwd=str(tmp_path)) for i in range(RUNS)]
    for proc in procs:
        out, err = finished(proc, 120, f"{scenario}: the process did not exit")
        assert proc.returncode == 0, f"{scenario}: exit code {proc.returncode}\n{err[-3000:]}"
        assert out.strip() == "exiting", err[-3000:]
        assert "FATAL" not in err and "Traceback" not in err and "terminate called" not in err, err[-3000:]


ROUTER = """
import sys
from ostrel_core.ipython import OstrelDisplayRouter
from ostrel_core.ipython.utils import display_router_key_path
router = OstrelDisplayRouter()
router.start()
print(display_router_key_path(router.iosub_port), flush=True)
"""


def test_open_display_router_does_not_hold_up_exit(tmp_path):
    # The router is started and never closed: the process still exits at once,
    # and its key file is gone.
    proc = run_script(ROUTER, cwd=str(tmp_path), env={"JUPYTER_RUNTIME_DIR": str(tmp_path / "runtime")})
    out, err = finished(proc, 30, "the process hung at exit with an open display router")
    assert proc.returncode == 0, err[-3000:]
    key_file = out.strip()
    assert key_file.startswith(str(tmp_path / "runtime")) and not os.path.exists(key_file)


# The package's own threads are no daemons: when the interpreter begins to
# exit they are stopped, and nothing they were doing holds the exit up.
OWN_THREADS = {
    # A send is in flight to a server that never answers (its time-out is 10 s):
    # it is cut short, with nothing logged.
    "status callback sending": """
import socket
from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
from ostrel_core.misc import OstrelPipelineCallbackProcedure as P, OstrelPipelineCallbackStatus as S
from ostrel_core.misc.models import OstrelPipelineCallbackDataModel as D
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
cb = OstrelPipelineCallback(f"http://127.0.0.1:{server.getsockname()[1]}/x", timeout=10)
cb.post(D(procedure=P.HPO_COMPLETED, status=S.SUCCESSFUL))
cb.post(D(procedure=P.HPO_ERROR, status=S.SUCCESSFUL))  # waits behind the first
connection, _ = server.accept()
assert connection.recv(4) and not cb._worker.daemon
""",
    # A run that its pool never answers is pending: the watcher of the pool's
    # workers goes on looking at it until the interpreter exits.
    "pool worker watcher": """
import ostrel_core.components.tamrel as tamrel

comp = OstrelComponentCodeCell(ID, "n", "x = 1", None, shell)
comp.execute_async(SilentPool())
assert tamrel._pool_runs and not tamrel._pool_watcher.daemon
""",
}


@pytest.mark.parametrize("case", list(OWN_THREADS))
def test_own_threads_are_stopped_at_exit(case, tmp_path):
    proc = run_script(PRELUDE + OWN_THREADS[case] + "\nprint('exiting', flush=True)\n", cwd=str(tmp_path))
    out, err = finished(proc, 60, f"{case}: the process did not exit")
    assert proc.returncode == 0 and out.strip() == "exiting", err[-3000:]
    assert err == "", err[-3000:]


# A send whose watchdog thread cannot be started (no address space left for its
# stack) fails; the exit must not meet that watchdog, which never existed.
WATCHDOG_NOT_STARTED = """
import resource
from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
from ostrel_core.misc import OstrelPipelineCallbackProcedure as P, OstrelPipelineCallbackStatus as S
from ostrel_core.misc.models import OstrelPipelineCallbackDataModel as D
cb = OstrelPipelineCallback("http://127.0.0.1:9/x")
data = D(procedure=P.HPO_ERROR, status=S.FAILED)
size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), hard))
try:
    cb._post_sync(data)
    print("started")
except RuntimeError:
    print("not started")
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
def deeper(n):  # more sends, their watchdogs where the failed one was
    return deeper(n - 1) if n else cb._post_sync(data)
for n in (0, 1, 2, 5, 10, 20, 50):
    deeper(n)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs address space of its own")
def test_a_send_whose_watchdog_cannot_start_leaves_the_exit_alone(tmp_path):
    # What the exit then meets is whatever the stack holds: several processes.
    procs = [run_script(WATCHDOG_NOT_STARTED + "print('exiting', flush=True)\n", cwd=str(tmp_path))
             for _ in range(6)]
    try:
        for proc in procs:
            out, err = finished(proc, 60, "the process did not exit")
            if out.startswith("started"):
                pytest.skip("the watchdog's thread started within the address space left")
            assert proc.returncode == 0 and out.split() == ["not", "started", "exiting"], err[-3000:]
    finally:
        for proc in procs:
            proc.kill()
            proc.communicate()


# A module built on the support layer whose C++ exit handlers release a Python
# object after the interpreter has finalized: the destructor of a
# function-local static object (the pattern pybind11's documentation warns
# about) runs when the process exits.
LATE_RELEASE_MODULE = r"""
#include "ostrel/support.hpp"

namespace {

ostrel::py::object keep(ostrel::Call& c) {
  static ostrel::py::object kept = ostrel::py::list();
  kept.attr("append")(c[0]);
  return ostrel::py::none();
}

void body(ostrel::Module& m) { m.def(ostrel::Def("keep", keep).arg("value")); }

}  // namespace

OSTREL_MODULE(late_release, body)
"""


@pytest.fixture(scope="module")
def late_release_module(tmp_path_factory):
    """The directory of the module above, built for this interpreter."""
    import sysconfig

    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    pybind11 = pytest.importorskip("pybind11")
    native = pathlib.Path(__file__).resolve().parent.parent / "native"
    folder = tmp_path_factory.mktemp("late_release")
    source = folder / "late_release.cpp"
    source.write_text(LATE_RELEASE_MODULE)
    target = folder / ("late_release" + sysconfig.get_config_var("EXT_SUFFIX"))
    res = subprocess.run(
        [compiler, "-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden", '-DOSTREL_LAYOUT_KEY="late-release"',
         f"-I{native}", f"-I{sysconfig.get_paths()['include']}", f"-I{pybind11.get_include()}",
         str(source), str(native / "ostrel" / "support.cpp"), "-o", str(target)],
        capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stderr[-3000:]
    return folder


def test_release_after_the_interpreter_finalized_does_not_hang(late_release_module, tmp_path):
    code = "import late_release\nlate_release.keep(object())\nprint('kept', flush=True)\n"
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=str(late_release_module)))
    out, err = finished(proc, 30, "the process hung in its exit handlers")
    assert proc.returncode == 0 and out.strip() == "kept", err[-3000:]


# A child forked by a cell inherits the exit handlers; when it ends normally,
# the files of its parent's pending runs stay.
FORKED_CHILD_EXIT = """
import ostrel_core.components.tamrel as tamrel

comp = OstrelComponentCodeCell(ID, "n", "x = 1", None, shell)
comp.execute_async(SilentPool())
(path,) = list(tamrel._pool_runs)
child = os.fork()
if child == 0:
    sys.exit(0)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
print(os.path.exists(path), path, flush=True)
"""


def test_a_forked_child_leaves_its_parents_pending_runs(tmp_path):
    proc = run_script(PRELUDE + FORKED_CHILD_EXIT, cwd=str(tmp_path))
    out, err = finished(proc, 60, "the process did not exit")
    assert proc.returncode == 0, err[-3000:]
    exists, path = out.split()
    assert exists == "True"
    assert not os.path.exists(path)  # the parent's own exit removes it
