"""A real IPython kernel for tests, started through jupyter_client on loopback.

Usage (the ``kernel`` fixture of conftest.py gives a started ``Kernel``, one per
test module)::

    reply, messages = kernel.run("print(1)", timeout=30)
    assert reply["content"]["status"] == "ok"
    assert [m["msg_type"] for m in messages] == ["status", "execute_input", "stream", "status"]

API of ``Kernel``:

- ``run(code, timeout=30) -> (reply, iopub_messages)``: executes ``code`` and
  waits (at most ``timeout`` seconds, else ``TimeoutError``) for its
  execute_reply and for the kernel's idle status of that request. Returns the
  reply message and every IOPub message whose parent is that request, in the
  order received (the busy and idle statuses included).
- ``check(code, timeout=30) -> iopub_messages``: ``run`` that raises
  ``AssertionError`` with the kernel's traceback unless the reply's status is
  "ok".
- ``value(expression, timeout=30)``: evaluates ``expression`` in the kernel and
  returns its value, sent back as JSON text over stdout
  (``json.loads(...)`` of what ``print(json.dumps(expression))`` writes).
- ``execute(code) -> msg_id``: sends ``code`` without waiting.
- ``wait(msg_id, until=None, timeout=30) -> (reply_or_None, iopub_messages)``:
  collects IOPub messages of ``msg_id``. Without ``until`` it waits as ``run``
  does. With ``until`` (a function of the list of messages so far) it returns
  as soon as ``until`` is true, with the reply if it has already arrived,
  else None; the messages are kept, so a later ``wait`` on the same request
  returns them again together with the rest.
- ``interrupt(msg_id, timeout=30) -> (reply, iopub_messages)``: interrupts
  the kernel as Jupyter does (SIGINT to its process group, pool workers
  included) until the request ``msg_id`` has replied (the signal is sent
  again every ``INTERRUPT_REPEAT`` seconds), and returns as ``wait`` does.
  Wait first until the cell has shown that its code runs (it printed), and
  keep the cell busy until it is interrupted: ipykernel drops an interrupt
  that lands while it sets a cell up or replies, and the reply with it.
- ``messages(msg_id)``: the IOPub messages of ``msg_id`` collected so far;
  ``all_messages()``: those of every request (and of none), so far.
- ``cwd``, ``env``: the kernel's working directory and environment additions.

Helpers: ``outputs(messages, *types)`` filters messages by ``msg_type``, and
``stream_text(messages, name="stdout")`` joins the text of stream messages.

``start_kernel(workdir, env=None)`` is a context manager that starts a kernel
on the tests' own interpreter, whose working directory is ``workdir`` (also
its IPython and Jupyter runtime directories live there) and which imports the
same ``ostrel_core`` as the tests (``PYTHONPATH``). It always shuts the kernel
down.

``run_notebook(nb, workdir, timeout=60)`` executes an nbformat notebook with
nbclient in such a kernel, as Jupyter would, and returns it with its outputs.
"""

import contextlib
import json
import os
import queue
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import zmq
from jupyter_client.kernelspec import KernelSpecManager
from jupyter_client.manager import KernelManager

import ostrel_core

Message = Dict[str, Any]

STARTUP_TIMEOUT = 60
STARTUP_ATTEMPTS = 3
INTERRUPT_REPEAT = 2.0


class Kernel:
    def __init__(self, manager: KernelManager, cwd: str, env: Dict[str, str]) -> None:
        self.manager = manager
        self.client = manager.client()
        self.cwd = cwd
        self.env = env
        self._iopub: Dict[str, List[Message]] = {}
        self._replies: Dict[str, Message] = {}

    # -- sending -----------------------------------------------------------

    def execute(self, code: str) -> str:
        return self.client.execute(code, store_history=False, allow_stdin=False)

    def run(self, code: str, timeout: float = 30) -> Tuple[Message, List[Message]]:
        msg_id = self.execute(code)
        reply, messages = self.wait(msg_id, timeout=timeout)
        assert reply is not None
        return reply, messages

    def check(self, code: str, timeout: float = 30) -> List[Message]:
        reply, messages = self.run(code, timeout=timeout)
        content = reply["content"]
        if content["status"] != "ok":
            raise AssertionError(
                "kernel run failed: %s: %s\n%s"
                % (
                    content.get("ename"),
                    content.get("evalue"),
                    "\n".join(content.get("traceback", [])),
                )
            )
        return messages

    def value(self, expression: str, timeout: float = 30) -> Any:
        marker = "@@VALUE@@"
        messages = self.check(
            "import json as _json_for_test\n"
            f"print({marker!r} + _json_for_test.dumps({expression}))\n"
            "del _json_for_test",
            timeout=timeout,
        )
        text = stream_text(messages)
        return json.loads(text.split(marker, 1)[1].split("\n", 1)[0])

    def interrupt(self, msg_id: str, timeout: float = 30) -> Tuple[Message, List[Message]]:
        deadline = time.monotonic() + timeout
        while True:
            self.manager.interrupt_kernel()
            remaining = deadline - time.monotonic()
            try:
                reply, messages = self.wait(msg_id, timeout=max(0.0, min(INTERRUPT_REPEAT, remaining)))
            except TimeoutError:
                if time.monotonic() >= deadline:
                    raise
                continue
            assert reply is not None
            return reply, messages

    # -- collecting --------------------------------------------------------

    def messages(self, msg_id: str) -> List[Message]:
        return list(self._iopub.get(msg_id, []))

    def all_messages(self) -> List[Message]:
        return [m for collected in self._iopub.values() for m in collected]

    def wait(
        self,
        msg_id: str,
        until: Optional[Callable[[List[Message]], bool]] = None,
        timeout: float = 30,
    ) -> Tuple[Optional[Message], List[Message]]:
        deadline = time.monotonic() + timeout
        while True:
            collected = self._iopub.get(msg_id, [])
            if until is not None and until(list(collected)):
                return self._replies.get(msg_id), list(collected)
            if until is None and msg_id in self._replies and _idle(collected):
                return self._replies[msg_id], list(collected)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(
                    f"kernel request {msg_id} not finished after {timeout}s; "
                    f"IOPub so far: {[m['msg_type'] for m in collected]}"
                )
            self._pump(min(remaining, 0.2))

    def _pump(self, timeout: float) -> None:
        # Waits for one message, then takes what has arrived with it (a
        # bounded number): callers look at everything collected between
        # pumps, and a flood must not make each message cost that look.
        try:
            msg = self.client.get_iopub_msg(timeout=timeout)
        except queue.Empty:
            msg = None
        taken = 0
        while msg is not None:
            parent = msg.get("parent_header", {}).get("msg_id", "")
            self._iopub.setdefault(parent, []).append(msg)
            taken += 1
            if taken >= 5000:
                break
            try:
                msg = self.client.get_iopub_msg(timeout=0)
            except queue.Empty:
                msg = None
        while True:
            try:
                reply = self.client.get_shell_msg(timeout=0)
            except queue.Empty:
                break
            self._replies[reply["parent_header"].get("msg_id", "")] = reply


def _idle(messages: List[Message]) -> bool:
    return any(
        m["msg_type"] == "status" and m["content"].get("execution_state") == "idle"
        for m in messages
    )


def outputs(messages: List[Message], *types: str) -> List[Message]:
    """The messages whose msg_type is one of ``types``."""
    return [m for m in messages if m["msg_type"] in types]


def stream_text(messages: List[Message], name: str = "stdout") -> str:
    """The joined text of the stream messages of ``name``."""
    return "".join(
        m["content"]["text"]
        for m in messages
        if m["msg_type"] == "stream" and m["content"]["name"] == name
    )


def _kernel_manager_and_env(
    workdir: str, env: Optional[Dict[str, str]]
) -> Tuple[KernelManager, Dict[str, str], Dict[str, str]]:
    """A manager of a kernel in ``workdir``, the kernel's environment and the additions to it."""
    package_root = os.path.dirname(ostrel_core.__path__[0])
    extra = {
        "PYTHONPATH": os.pathsep.join(
            filter(None, [package_root, os.environ.get("PYTHONPATH")])
        ),
        "IPYTHONDIR": os.path.join(workdir, ".ipython"),
        "JUPYTER_RUNTIME_DIR": os.path.join(workdir, ".runtime"),
        "PYTHONUNBUFFERED": "1",
    }
    extra.update(env or {})
    kernel_env = dict(os.environ)
    # ipykernel turns off its capture of the process's file descriptors under
    # pytest; the kernels here behave as under Jupyter.
    kernel_env.pop("PYTEST_CURRENT_TEST", None)
    kernel_env.update(extra)
    # ipykernel's own spec, which starts this very interpreter: a "python3"
    # kernelspec of the user's or the system's is not looked at.
    manager = KernelManager(
        kernel_name="python3",
        kernel_spec_manager=KernelSpecManager(kernel_dirs=[]),
        ip="127.0.0.1",
        transport="tcp",
    )
    manager.connection_file = os.path.join(workdir, "kernel-connection.json")
    return manager, kernel_env, extra


@contextlib.contextmanager
def start_kernel(
    workdir: str, env: Optional[Dict[str, str]] = None
) -> Iterator[Kernel]:
    """Start a kernel in ``workdir`` on the loopback address; always shut it down."""
    # jupyter_client picks free ports, closes them, and the kernel binds them
    # a moment later: on a machine where other suites start kernels and pools
    # meanwhile, one of the ports can be taken by then and the kernel dies at
    # start ("Address already in use"). Such a start is tried again on new
    # ports; a kernel that dies every time fails the test.
    for attempt in range(STARTUP_ATTEMPTS):
        manager, kernel_env, extra = _kernel_manager_and_env(workdir, env)
        kernel = None
        try:
            manager.start_kernel(cwd=workdir, env=kernel_env)
            kernel = Kernel(manager, workdir, extra)
            # The kernel's IOPub socket drops what a slow reader leaves queued
            # (1,000 messages a side): the client's side queues without limit,
            # so that a flood of output arrives whole on a loaded machine too.
            kernel.client.context.setsockopt(zmq.RCVHWM, 0)
            kernel.client.start_channels()
            kernel.client.wait_for_ready(timeout=STARTUP_TIMEOUT)
            break
        except RuntimeError:
            died = manager.has_kernel and not manager.is_alive()
            _stop(kernel, manager)
            if not died or attempt == STARTUP_ATTEMPTS - 1:
                raise
        except BaseException:
            _stop(kernel, manager)
            raise
    try:
        yield kernel
    finally:
        _stop(kernel, manager)


def _stop(kernel: Optional["Kernel"], manager: Any) -> None:
    try:
        if kernel is not None:
            kernel.client.stop_channels()
    finally:
        if manager.has_kernel:
            manager.shutdown_kernel(now=True)
        manager.cleanup_resources()


def run_notebook(nb: Any, workdir: str, timeout: float = 60) -> Any:
    """Execute the notebook ``nb`` with nbclient in a kernel in ``workdir``; returns it."""
    from nbclient import NotebookClient

    manager, kernel_env, _ = _kernel_manager_and_env(workdir, None)
    client = NotebookClient(
        nb, km=manager, timeout=timeout, resources={"metadata": {"path": workdir}}
    )
    try:
        client.execute(cwd=workdir, env=kernel_env)
    finally:
        if manager.has_kernel:
            manager.shutdown_kernel(now=True)
        manager.cleanup_resources()
    return nb
