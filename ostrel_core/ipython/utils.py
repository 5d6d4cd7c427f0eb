"""Questions about the interactive shell and the process's output streams."""

import sys
from typing import Any, Optional


def get_ipython_shell() -> Optional[Any]:
    """The process's interactive shell, or None when there is none."""
    from IPython.core.interactiveshell import InteractiveShell

    if InteractiveShell.initialized():
        return InteractiveShell.instance()
    return None


def is_zmq_ipython_shell(ipython_shell: Optional[Any] = None) -> bool:
    """Whether ``ipython_shell`` is a kernel shell that publishes over the kernel's channels.

    Such a shell has a display publisher (``display_pub`` with ``publish`` and
    ``clear_output``) and a display hook that carries the kernel's messaging
    object (``session`` with ``send``) and its IOPub socket.
    """
    if ipython_shell is None:
        return False
    display_pub = getattr(ipython_shell, "display_pub", None)
    displayhook = getattr(ipython_shell, "displayhook", None)
    if display_pub is None or displayhook is None:
        return False
    if not (
        callable(getattr(display_pub, "publish", None))
        and callable(getattr(display_pub, "clear_output", None))
    ):
        return False
    session = getattr(displayhook, "session", None)
    return (
        session is not None
        and callable(getattr(session, "send", None))
        and getattr(displayhook, "pub_socket", None) is not None
    )


def is_io_redirected() -> bool:
    """Whether standard output goes to a kernel's IOPub channel rather than to the process."""
    from ipykernel.iostream import OutStream

    return isinstance(sys.stdout, OutStream)
