"""The process's kernel application and questions about the interactive shell.

``OstrelDisplayRouter`` lives in a compiled submodule and is imported on first access.
"""

import logging
import io
import multiprocessing.util
import os
import secrets
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

import zmq
from IPython.core.interactiveshell import InteractiveShell
from ipykernel.displayhook import ZMQShellDisplayHook
from ipykernel.iostream import OutStream
from ipykernel.jsonutil import encode_images
from ipykernel.kernelapp import IPKernelApp
from ipykernel.zmqshell import ZMQDisplayPublisher
from jupyter_client.session import Session, json_packer
from traitlets import Any as AnyTrait
from traitlets import Type
from traitlets.config import Config

from ostrel_core._lazy import lazy_exports
from ostrel_core.ipython import utils as _utils
from ostrel_core.ipython.utils import (
    DISPLAY_MESSAGE_MAX_BYTES,
    display_message_signature,
    get_ipython_shell,
    is_io_redirected,
    is_zmq_ipython_shell,
    read_display_router_key,
    run_end_topic,
)

__all__ = [
    "OstrelDisplayRouter",
    "OstrelIPKernelApp",
    "get_ipython_shell",
    "is_io_redirected",
    "is_zmq_ipython_shell",
]

LOOPBACK_ADDRESS = "127.0.0.1"
IOPUB_MODES = ("connect", "bind")


class _DropRecordsStartingWith(logging.Filter):
    def __init__(self, prefix: str) -> None:
        super().__init__()
        self._prefix = prefix

    def filter(self, record: logging.LogRecord) -> bool:
        return not str(record.msg).startswith(self._prefix)


class OstrelIPKernelApp(IPKernelApp):
    """Kernel application of a process that runs components but is not a Jupyter kernel.

    ``OstrelIPKernelApp.instance()`` is the process's one application. Called
    without arguments, ``initialize()`` gives the process a kernel shell (``shell``)
    for running cells: the command line of the process is not read, every socket
    listens on the loopback address only, no connection file is written (the
    session key never leaves the process), SIGINT keeps the process's handler,
    and native output stays on the process's file descriptors. ``reset_io()``
    then gives the process's standard streams back.

    Called with ``argv`` and ``iopub_mode`` ("connect" or "bind"), ``initialize``
    sets up a pool worker's kernel; see ``_initialize_worker``.
    """

    @classmethod
    def instance(cls, *args: Any, **kwargs: Any) -> "OstrelIPKernelApp":
        """The process's one application.

        A worker forked from a running kernel inherits that kernel's application
        object, which serves nothing there; it is set aside first.
        """
        current = IPKernelApp._instance
        if (
            current is not None
            and not isinstance(current, cls)
            and not _kernel_runs_here()
        ):
            type(current).clear_instance()
        return super().instance(*args, **kwargs)

    def initialize(
        self, argv: Optional[List[str]] = None, iopub_mode: Optional[str] = None
    ) -> None:
        if argv is None and iopub_mode is None:
            self._initialize_in_process()
        else:
            self._initialize_worker(argv=argv, iopub_mode=iopub_mode)

    def _initialize_in_process(self) -> None:
        if self.kernel is not None:
            return
        # Output written natively must stay on the process's descriptors: once
        # reset_io() has put the Python streams back, nothing would forward it.
        self.capture_fd_output = False
        super().initialize([])

    def _initialize_worker(
        self, argv: Optional[List[str]], iopub_mode: Optional[str]
    ) -> None:
        """Set the process up as a pool worker's kernel.

        ``argv`` holds "--shell=0", "--iopub=" with a port, "--control=0" and
        "--stdin=0". With ``iopub_mode`` "connect" the IOPub channel publishes
        to that port on the loopback address; with "bind" it binds a port of its
        own. It is called for every run in the worker, also once the
        application is initialised, and leaves the application usable.

        The worker gets a shell of its own (``shell``), which becomes the
        process's IPython shell: its display output, clear-output requests
        included, goes to the IOPub socket in the display router's wire format,
        signed with the router's key (read from the router's key file, never
        passed in ``argv``). Kernel streams inherited from a parent kernel are
        replaced by the process's own standard streams. Socket and shell are
        kept for the next run; a run with another port replaces the socket.
        Sockets bind or connect on the loopback address only.
        """
        if iopub_mode not in IOPUB_MODES:
            raise ValueError(
                f"iopub_mode must be one of {IOPUB_MODES}, not {iopub_mode!r}"
            )
        if not isinstance(argv, list) or not all(isinstance(arg, str) for arg in argv):
            raise TypeError("argv must be a list of str")
        port = _iopub_port(argv)
        if iopub_mode == "connect" and port <= 0:
            raise ValueError(f"iopub_mode 'connect' needs a port, got {port}")
        if _kernel_runs_here():
            raise RuntimeError(
                "A pool worker's kernel cannot be set up in a process that runs a kernel."
            )
        worker = _worker_state()
        if worker.channel is None or not worker.channel.serves(iopub_mode, port):
            if worker.channel is not None:
                worker.channel.close()
                worker.channel = None
            worker.channel = _WorkerChannel(iopub_mode, port, worker.context())
        worker.use_process_streams()
        shell = worker.shell_for(worker.channel)
        self.shell = shell

    def begin_worker_run(self, run: Optional[Dict[str, Any]]) -> None:
        """Start a run in this pool worker's kernel.

        ``run`` identifies the run to the display router: ``{"id": <text>,
        "parent_header": <dict>}`` (both optional). The display messages of
        the run carry the parent header, so that the router shows them in
        the cell that started the run; ``end_worker_run`` sends the run's end,
        and sets ``run["quiet"]`` to True when the run sent no message (so
        that there was nothing to wait for).
        """
        if run is not None and not isinstance(run, dict):
            raise TypeError(f"run must be a dict or None, got {type(run).__name__}")
        worker = _worker_state()
        worker.run = run if run else None
        if worker.channel is not None:
            worker.channel.begin_run()
        if worker.shell is not None:
            worker.shell.display_pub.parent_for_router = (run or {}).get("parent_header")
        channel = worker.channel
        routed = channel is not None and channel.mode == "connect" and channel.signed
        _utils._routed_worker_run = os.getpid() if routed else None

    def end_worker_run(self) -> None:
        """End the run: flush what is buffered, send the run's end to the router and wait for its receipt.

        The end is the last message of the run on the worker's socket, so the
        router has received everything the run sent once it receives the end;
        it then acknowledges the end (see ``run_end_topic``). The worker waits
        for that at most the run's "end_wait" seconds (2 by default), so that
        the run completes in the kernel once its output has been shown; the end
        tells the router how many messages of the run could not be sent. A
        run that sent nothing has nothing to be shown: its end is sent without
        a wait, and the run is marked "quiet".
        """
        worker = _worker_state()
        run, worker.run = worker.run, None
        _utils._routed_worker_run = None
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:  # a closed or broken stream holds nothing to send
                pass
        if worker.shell is not None:
            worker.shell.display_pub.parent_for_router = None
        run_id = (run or {}).get("id")
        if run_id is not None and worker.channel is not None and worker.channel.mode == "connect":
            quiet = worker.channel.sent == 0
            wait = 0.0 if quiet else (run or {}).get("end_wait", _RUN_END_WAIT)
            worker.channel.end_run(str(run_id), float(wait))
            if quiet:
                run["quiet"] = True

    def worker_streams(self) -> Optional[Tuple[Any, Any]]:
        """The worker's own standard output and error streams, or None.

        In a pool worker forked from a kernel, ``sys.stdout`` and ``sys.stderr``
        are streams of the worker that write to no file descriptor (what they
        are given reaches the notebook only through a run's capture), and every
        kernel stream inherited from the parent kernel writes to them. Elsewhere
        (a worker of a process that is not a kernel) there are none.
        """
        worker = _worker_state()
        return worker.streams

    # -- set-up steps of IPKernelApp.initialize -------------------------------

    def init_connection_file(self) -> None:
        # No client connects to this kernel by file.
        pass

    def write_connection_file(self, **kwargs: Any) -> None:
        pass

    def log_connection_info(self) -> None:
        pass

    def init_signal(self) -> None:
        # Interrupts are not served through a front end here, so SIGINT keeps
        # the process's own handler (and child processes inherit it).
        pass

    def init_sockets(self) -> None:
        self.transport = "tcp"
        self.ip = LOOPBACK_ADDRESS
        # The warning about unencrypted TCP concerns clients on other hosts;
        # these sockets listen on the loopback address only and their key is
        # known to this process alone.
        log_filter = _DropRecordsStartingWith(
            "Kernel is running over TCP without encryption"
        )
        self.log.addFilter(log_filter)
        try:
            super().init_sockets()
        finally:
            self.log.removeFilter(log_filter)

    def init_io(self) -> None:
        saved = (sys.stdout, sys.stderr, sys.displayhook)
        super().init_io()
        self._ostrel_saved_io = saved
        self._ostrel_installed_io = (sys.stdout, sys.stderr, sys.displayhook)

    def reset_io(self) -> None:
        """Give back the standard streams and display hook that ``init_io`` replaced.

        A stream that was replaced again after ``init_io`` is left alone.
        """
        saved = getattr(self, "_ostrel_saved_io", None)
        installed = getattr(self, "_ostrel_installed_io", None)
        if saved is None or installed is None:
            return
        if sys.stdout is installed[0]:
            sys.stdout = saved[0]
        if sys.stderr is installed[1]:
            sys.stderr = saved[1]
        if sys.displayhook is installed[2]:
            sys.displayhook = saved[2]


# -- pool worker's kernel ------------------------------------------------------
#
# A process-pool worker (often forked from a running kernel) gets a shell of its
# own whose display output leaves through a ZeroMQ socket on the loopback
# address in the display router's wire format: [kind, signature, request],
# where kind is b"display_data" (request: the keyword arguments of publish),
# b"clear_output" (request: those of clear_output) or b"run_end" (request:
# {"run": <run id>}, sent last for a run), request is a Python dict literal and
# signature the HMAC of both under the router's key (see
# ``ostrel_core.ipython.utils``). During a run that names the cell which
# started it, display and clear-output requests also hold "parent_header".
# Nothing else is sent on that socket. Whatever is queued on the socket leaves
# before the worker process exits.

_SUBSCRIPTION_WAIT_MS = 5000
# How long a run's end waits for the router's receipt, unless the run says.
_RUN_END_WAIT = 2.0
# How long a message waits for room in the router's queue; a router that takes
# nothing for so long loses the rest of the run's output (counted, and told to
# the router with the run's end).
_STALL_SECONDS = 10.0
_log = logging.getLogger(__name__)


def _iopub_port(argv: List[str]) -> int:
    for arg in argv:
        if arg.startswith("--iopub="):
            try:
                return int(arg[len("--iopub=") :])
            except ValueError:
                raise ValueError(f"Invalid IOPub port in {arg!r}") from None
    raise ValueError("argv has no --iopub= argument")


def _kernel_runs_here() -> bool:
    """Whether this very process serves a kernel (not a child forked from one)."""
    if not IPKernelApp.initialized():
        return False
    iopub_thread = getattr(IPKernelApp.instance(), "iopub_thread", None)
    return getattr(iopub_thread, "_master_pid", None) == os.getpid()


def _too_large_note(size: int, parent_header: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """The display request shown in place of one too large for the display router."""
    text = (
        f"A display output of {size / (1 << 20):.1f} MiB is not shown live: the display router takes at most "
        f"{DISPLAY_MESSAGE_MAX_BYTES >> 20} MiB a message. The component's captured output keeps it.\n"
    )
    note: Dict[str, Any] = {"data": {"application/vnd.jupyter.stderr": text}, "metadata": {}}
    if parent_header:
        note["parent_header"] = parent_header
    return note


class _WorkerChannel:
    """The worker's display channel: one socket, used under a lock.

    In "connect" mode a message waits for room in the router's queue rather
    than being dropped (the run slows down to the pace at which the kernel
    shows its output), at most ``_STALL_SECONDS``; after such a stall the
    channel sends only what finds room at once until the router takes
    messages again, and counts what it drops (``dropped``, per run). A router
    that has gone (its connection closed) drops messages at once.
    """

    def __init__(self, mode: str, port: int, context: zmq.Context) -> None:
        self.mode = mode
        self.pid = os.getpid()
        self.dropped = 0
        self.sent = 0  # messages of the current run
        self._lock = threading.Lock()
        self._closed = False
        self._stalled = False
        if mode == "connect":
            key = read_display_router_key(port)
            if key is None:
                # The router would drop every message: send none.
                _log.warning(
                    "No signing key for the display router on port %s; "
                    "display output of this worker will not be shown.",
                    port,
                )
            socket = context.socket(zmq.XPUB)
            socket.linger = 1000
            socket.setsockopt(zmq.XPUB_NODROP, 1)
            # Queue only on a live connection: nothing waits for a router that is gone.
            socket.setsockopt(zmq.IMMEDIATE, 1)
            socket.sndtimeo = int(_STALL_SECONDS * 1000)
            socket.connect(f"tcp://{LOOPBACK_ADDRESS}:{port}")
            # Messages sent before the router's subscription arrives are lost.
            if socket.poll(_SUBSCRIPTION_WAIT_MS, zmq.POLLIN):
                socket.recv()
            else:
                _log.warning(
                    "The display router on port %s did not subscribe in time: "
                    "call its start() before running components asynchronously.",
                    port,
                )
            self.port = port
        else:
            key = secrets.token_bytes(32)
            socket = context.socket(zmq.PUB)
            socket.linger = 0
            self.port = socket.bind_to_random_port(f"tcp://{LOOPBACK_ADDRESS}")
        self._requested_port = port
        self._key: Optional[bytes] = key
        self._socket = socket

    @property
    def signed(self) -> bool:
        """Whether the channel has the router's key (unsigned, nothing is sent)."""
        return self._key is not None

    def serves(self, mode: str, port: int) -> bool:
        return (
            not self._closed
            and self.pid == os.getpid()
            and self.mode == mode
            and (mode == "bind" or self._requested_port == port)
        )

    def begin_run(self) -> None:
        """Start a run afresh: nothing dropped yet, and its messages wait for room again."""
        with self._lock:
            self.dropped = 0
            self.sent = 0
            self._stalled = False

    def send(self, kind: bytes, request: Dict[str, Any]) -> None:
        """Send one message; its request goes as JSON text."""
        self.sent += 1  # also what cannot be sent: the run is not quiet
        if self._key is None or self.pid != os.getpid():
            return  # unsigned, or a copy of the socket inherited through a fork
        payload = json_packer(request)
        if kind == b"display_data" and len(payload) > DISPLAY_MESSAGE_MAX_BYTES:
            # The router would drop it, and this connection with it: the cell
            # gets a note in its place (the run's records keep the display).
            payload = json_packer(_too_large_note(len(payload), request.get("parent_header")))
        frames = [kind, display_message_signature(self._key, kind, payload), payload]
        with self._lock:
            if self._closed:
                return
            if self._stalled:
                try:
                    self._socket.send_multipart(frames, zmq.NOBLOCK)
                    self._stalled = False
                except zmq.Again:
                    self.dropped += 1
                return
            try:
                self._socket.send_multipart(frames)
            except zmq.Again:
                self._stalled = True
                self.dropped += 1

    def end_run(self, run_id: str, wait: float) -> None:
        """Send the end of run ``run_id``, then wait at most ``wait`` seconds for the router's receipt."""
        if self._key is None or self.pid != os.getpid():
            return
        receipt = b"\x01" + run_end_topic(run_id)
        with self._lock:
            if self._closed:
                return
            self._discard_incoming()  # receipts of other workers' runs
            dropped, self.dropped = self.dropped, 0
        self.send(b"run_end", {"run": run_id, "dropped": dropped})
        deadline = time.monotonic() + wait
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return
            # In slices, so that other threads of the run may send meanwhile.
            with self._lock:
                if self._closed or self._stalled:
                    return
                if self._socket.poll(int(min(remaining, 0.05) * 1000) + 1, zmq.POLLIN):
                    while True:
                        try:
                            if self._socket.recv(zmq.NOBLOCK) == receipt:
                                return
                        except zmq.Again:
                            break

    def _discard_incoming(self) -> None:
        # The router's subscriptions reach every worker connected to it.
        while True:
            try:
                self._socket.recv(zmq.NOBLOCK)
            except zmq.Again:
                return

    def send_multipart(self, *args: Any, **kwargs: Any) -> None:
        # Kernel protocol messages are not part of the router's wire format:
        # the display hook's session (_WorkerSession) sends what of them the
        # router shows as display data, and nothing is sent raw.
        pass

    def close(self) -> None:
        """Close the socket; what is queued on it is still sent for up to its linger time."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self.pid == os.getpid():
                self._socket.close()


class _WorkerDisplayPublisher(ZMQDisplayPublisher):
    """Display publisher of a pool worker's shell: publishes to the worker's channel."""

    channel = AnyTrait(allow_none=True)
    # Header of the notebook request that started the current run, if any.
    parent_for_router = AnyTrait(None, allow_none=True)

    def publish(  # type: ignore[override]
        self,
        data: Dict[str, Any],
        metadata: Optional[Dict[str, Any]] = None,
        *,
        transient: Optional[Dict[str, Any]] = None,
        update: bool = False,
        **kwargs: Any,
    ) -> None:
        self._flush_streams()
        if metadata is None:
            metadata = {}
        if transient is None:
            transient = {}
        self._validate_data(data, metadata)
        request = {
            "data": encode_images(data),
            "metadata": metadata,
            "transient": transient,
            "update": bool(update),
        }
        self._send(b"display_data", request)

    def send_display(self, data: Dict[str, Any], metadata: Dict[str, Any]) -> None:
        """Send display data as it is, past the publisher's ``publish`` (and a capture of the run)."""
        self._flush_streams()
        self._send(
            b"display_data",
            {"data": encode_images(data), "metadata": metadata, "transient": {}, "update": False},
        )

    def clear_output(self, wait: bool = False) -> None:
        self._flush_streams()
        self._send(b"clear_output", {"wait": bool(wait)})

    def _send(self, kind: bytes, request: Dict[str, Any]) -> None:
        channel = self.channel
        if channel is None:
            return
        if self.parent_for_router:
            request["parent_header"] = self.parent_for_router
        channel.send(kind, request)


class _WorkerSession(Session):
    """Session of a pool worker's display hook, whose socket is the worker's channel.

    The router's wire format has no kernel messages. A shown result
    ("execute_result": a component run in the worker shows its last value)
    goes to the router as display data of the worker's display publisher
    (``display_pub``), under the cell that started the run; every other
    message (the announcement of a run) is dropped.
    """

    display_pub = AnyTrait(None, allow_none=True)

    def send(  # type: ignore[override]
        self, stream: Any, msg_or_type: Any, content: Any = None, *args: Any, **kwargs: Any
    ) -> None:
        if isinstance(msg_or_type, dict):
            msg_type = msg_or_type.get("header", {}).get("msg_type")
            content = msg_or_type.get("content")
        else:
            msg_type = msg_or_type
        publisher = self.display_pub
        if msg_type != "execute_result" or publisher is None or not isinstance(content, dict):
            return
        if content.get("data"):
            publisher.send_display(content["data"], content.get("metadata") or {})


class _WorkerShell(InteractiveShell):
    """Interactive shell of a pool worker's kernel."""

    displayhook_class = Type(ZMQShellDisplayHook)
    display_pub_class = Type(_WorkerDisplayPublisher)


class _WorkerState:
    """What a worker process keeps between runs: one context, channel and shell."""

    def __init__(self) -> None:
        self.pid = os.getpid()
        self.channel: Optional[_WorkerChannel] = None
        self.shell: Optional[_WorkerShell] = None
        self.run: Optional[Dict[str, Any]] = None
        # The worker's own standard streams, once it has replaced inherited kernel streams.
        self.streams: Optional[Tuple[Any, Any]] = None
        self._context: Optional[zmq.Context] = None

    def context(self) -> zmq.Context:
        if self._context is None:
            self._context = zmq.Context()
            # A pool worker ends with os._exit, which would drop what is still
            # queued on the socket (the end of the last run among it): the
            # process's exit finalizers close the socket and let the context
            # send what is queued first.
            multiprocessing.util.Finalize(None, self._finish, exitpriority=100)
        return self._context

    def _finish(self) -> None:
        if self.pid != os.getpid():
            return
        if self.channel is not None:
            self.channel.close()
            self.channel = None
        if self._context is not None:
            self._context.term()
            self._context = None

    def use_process_streams(self) -> None:
        """Replace kernel streams inherited from a parent kernel.

        The parent kernel forwards whatever reaches its file descriptors 1 and 2
        to the notebook, so the worker must not write there: its text output
        reaches the notebook only as the display data of a capture. Like the
        stream messages of a worker kernel, which the display router ignores,
        plain writes are dropped.

        The inherited kernel streams themselves stay where other objects hold
        them (logging handlers made before the fork, libraries, modules); from
        now on each of them writes to the worker's stream of its name, so that
        a run's capture receives what is written through them (see
        ``_redirect_inherited_kernel_streams``).
        """
        inherited = []
        for name in ("stdout", "stderr"):
            stream = getattr(sys, name)
            if _inherited_kernel_stream(stream):
                inherited.append(stream)
                setattr(sys, name, _discarding_stream(f"<{name}>"))
        if inherited and self.streams is None:
            self.streams = (sys.stdout, sys.stderr)
            _redirect_inherited_kernel_streams(self.streams, inherited)

    def shell_for(self, channel: _WorkerChannel) -> "_WorkerShell":
        shell = self.shell
        if shell is None:
            current = InteractiveShell._instance
            if current is not None:
                type(current).clear_instance()
            config = Config()
            config.HistoryManager.enabled = False
            shell = _WorkerShell.instance(
                config=config, user_module=sys.modules.get("__main__")
            )
            shell.displayhook.session = _WorkerSession(
                key=secrets.token_bytes(32), display_pub=shell.display_pub
            )
            _adopt_inline_figures(shell)
            self.shell = shell
        shell.display_pub.channel = channel
        shell.displayhook.pub_socket = channel
        return shell


def _adopt_inline_figures(shell: InteractiveShell) -> None:
    """Show matplotlib figures through ``shell`` when the inline backend was set up before the fork.

    The inline backend ties itself to the shell that was current when it was
    set up: the figures are sent by that shell's post-execute hook, and only
    that shell's display formatter turns a figure into an image. A worker
    forked from such a kernel inherits the backend as set up, so it would not
    set itself up again for the worker's shell, whose figures would then show
    as their text only. The worker's shell gets the hook and the figure
    formats of the backend's settings; matplotlib's own settings stay as the
    kernel left them.
    """
    backend_inline = sys.modules.get("matplotlib_inline.backend_inline")
    if backend_inline is None:
        return
    configure = getattr(backend_inline, "configure_inline_support", None)
    if getattr(configure, "current_backend", None) != "inline":
        return
    from IPython.core.pylabtools import select_figure_formats
    from matplotlib_inline.config import InlineBackend

    settings = InlineBackend.instance()
    settings.shell = shell
    if settings not in shell.configurables:
        shell.configurables.append(settings)
    shell.events.register("post_execute", backend_inline.flush_figures)
    select_figure_formats(shell, settings.figure_formats, **settings.print_figure_kwargs)


class _DiscardingRaw(io.RawIOBase):
    def __init__(self, name: str) -> None:
        super().__init__()
        self.name = name

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        return len(data)


def _discarding_stream(name: str) -> io.TextIOWrapper:
    """A text stream named like a standard stream that drops what it is given."""
    return io.TextIOWrapper(
        io.BufferedWriter(_DiscardingRaw(name)), encoding="utf-8", line_buffering=True
    )


def _inherited_kernel_stream(stream: Any) -> bool:
    """Whether ``stream`` is a kernel stream of another process (the parent kernel)."""
    return isinstance(stream, OutStream) and getattr(stream, "_master_pid", None) != os.getpid()


def _redirect_inherited_kernel_streams(streams: Tuple[Any, Any], seen: List[Any]) -> None:
    """Make every kernel stream inherited from the parent kernel write to ``streams``.

    Left alone, an inherited kernel stream sends what it is given to the
    parent kernel over ipykernel's pipe for child processes, and the notebook
    shows it in the cell that was running when the pool forked (or nowhere).
    Its class is changed in this process only: an instance made in another
    process writes to this worker's stream of the same name ("stderr" or
    "stdout") and its flush flushes that stream, so nothing more is ever
    buffered for the parent (text buffered before the fork is not sent
    twice). Methods put on the instances in ``seen`` (a capture of the parent
    kernel that was running at the fork) are removed.
    """
    for stream in seen:
        for name in ("write", "flush", "writelines"):
            vars(stream).pop(name, None)
    if getattr(OutStream, "_ostrel_worker_streams", None) is not None:
        OutStream._ostrel_worker_streams = streams
        return
    original_write, original_flush = OutStream.write, OutStream.flush

    def target(stream: Any) -> Optional[Any]:
        if getattr(stream, "_master_pid", None) == os.getpid():
            return None
        out, err = OutStream._ostrel_worker_streams
        return err if "stderr" in str(getattr(stream, "name", "")) else out

    def write(self: Any, string: str) -> Optional[int]:
        to = target(self)
        if to is None:
            return original_write(self, string)
        return to.write(string)

    def flush(self: Any) -> None:
        to = target(self)
        if to is None:
            original_flush(self)
        else:
            to.flush()

    OutStream._ostrel_worker_streams = streams
    OutStream.write = write
    OutStream.flush = flush


class _UnbufferedText(io.TextIOWrapper):
    """A text stream that passes every write on to its descriptor at once."""

    def write(self, text: str) -> int:
        written = super().write(text)
        self.flush()
        return written


def _write_to_descriptors() -> None:
    """Make this process's standard streams write to its descriptors 1 and 2 at once.

    For a child forked while a pool worker's run is captured: the worker's
    streams it inherited would record into the child's copy of the run, which
    is lost with the child. Every write reaches the descriptor (a line at a
    time, and at once in a text without a line end), also when the child ends
    with ``os._exit``; kernel streams inherited from the parent kernel write
    there too.
    """
    streams = []
    for fd, name in ((1, "stdout"), (2, "stderr")):
        stream = _UnbufferedText(
            io.open(fd, "wb", closefd=False), encoding="utf-8", errors="backslashreplace"
        )
        setattr(sys, name, stream)
        streams.append(stream)
    if getattr(OutStream, "_ostrel_worker_streams", None) is not None:
        OutStream._ostrel_worker_streams = tuple(streams)


_worker: Optional[_WorkerState] = None


def _worker_state() -> _WorkerState:
    """This process's worker state; state inherited through a fork is left behind."""
    global _worker
    if _worker is None or _worker.pid != os.getpid():
        _worker = _WorkerState()
    return _worker


__getattr__, __dir__ = lazy_exports(__name__, {"OstrelDisplayRouter": ".olbrin"})
