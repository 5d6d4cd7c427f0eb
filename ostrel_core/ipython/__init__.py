"""The process's kernel application and questions about the interactive shell.

``OstrelDisplayRouter`` lives in a compiled submodule and is imported on first access.
"""

import logging
import sys
from typing import Any, List, Optional

from ipykernel.kernelapp import IPKernelApp

from ostrel_core._lazy import lazy_exports
from ostrel_core.ipython.utils import (
    get_ipython_shell,
    is_io_redirected,
    is_zmq_ipython_shell,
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
        """
        if iopub_mode not in IOPUB_MODES:
            raise ValueError(
                f"iopub_mode must be one of {IOPUB_MODES}, not {iopub_mode!r}"
            )
        if not isinstance(argv, list) or not all(isinstance(arg, str) for arg in argv):
            raise TypeError("argv must be a list of str")
        raise NotImplementedError(
            f"Setting up a pool worker's kernel (iopub_mode={iopub_mode!r}) is not available."
        )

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


__getattr__, __dir__ = lazy_exports(__name__, {"OstrelDisplayRouter": ".olbrin"})
