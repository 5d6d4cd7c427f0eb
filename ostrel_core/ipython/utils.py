"""Questions about the interactive shell and the process's output streams, and the
signing of display-router messages."""

import hashlib
import hmac
import os
import sys
from typing import Any, Optional

from IPython.core.interactiveshell import InteractiveShell
from ipykernel.iostream import OutStream


def get_ipython_shell() -> Optional[Any]:
    """The process's interactive shell, or None when there is none."""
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


# The process (pid) of a pool worker's kernel while it runs a request whose
# output a display router shows (set by ``ostrel_core.ipython``).
_routed_worker_run: Optional[int] = None


def is_io_redirected() -> bool:
    """Whether output goes to the notebook rather than to the process's streams.

    True where standard output is a kernel's stream (it goes to the kernel's
    IOPub channel), and in a pool worker's kernel while it runs a request
    whose output a display router shows in the notebook.
    """
    return isinstance(sys.stdout, OutStream) or _routed_worker_run == os.getpid()


# -- signing of display-router messages --------------------------------------
#
# A display router listens on a loopback port that every local user can reach.
# Each router makes a secret key; workers sign every message with it and the
# router drops what does not verify. The key travels through a file that only
# its owner can read, in the Jupyter runtime directory, named after the port.
# Its first line is the key in hexadecimal; a second line may name the process
# that owns the router ("<pid> <start time> <pid namespace> <boot id>
# <machine name>"), so that a router of a later kernel on that machine can
# remove the files of kernels that are gone.

# The largest frame a router accepts, in bytes: a larger frame is dropped
# unread, together with the connection it came on (a worker never sends one:
# it shows a note in its place). Large enough for any figure, table or page a
# notebook can show.
DISPLAY_MESSAGE_MAX_BYTES = 64 << 20


def display_router_key_path(port: int) -> str:
    """Path of the key file of the display router listening on ``port``."""
    from jupyter_core.paths import jupyter_runtime_dir

    return os.path.join(jupyter_runtime_dir(), f"ostrel-display-router-{int(port)}.key")


def write_display_router_key(port: int, key: bytes, owner: Optional[str] = None) -> str:
    """Write the key of the router on ``port`` to its file (mode 0600) and return the path.

    ``owner``, when given, is written as the file's second line. A file left
    behind by an earlier router of this user on the same port is replaced; a
    file of another owner is never written through.
    """
    if not isinstance(key, bytes) or not key:
        raise TypeError("key must be non-empty bytes")
    if owner is not None and (not isinstance(owner, str) or "\n" in owner):
        raise TypeError("owner must be one line of text")
    path = display_router_key_path(port)
    directory = os.path.dirname(path)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    flags = (
        os.O_WRONLY
        | os.O_CREAT
        | os.O_EXCL
        | getattr(os, "O_NOFOLLOW", 0)
        | getattr(os, "O_CLOEXEC", 0)
    )
    fd = os.open(path, flags, 0o600)
    try:
        os.fchmod(fd, 0o600)
        text = key.hex() if owner is None else f"{key.hex()}\n{owner}\n"
        os.write(fd, text.encode("ascii"))
    finally:
        os.close(fd)
    return path


def read_display_router_key(port: int) -> Optional[bytes]:
    """The key of the router on ``port``, or None when there is no usable key file.

    The file must belong to this user and be closed to everybody else.
    """
    path = display_router_key_path(port)
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        if info.st_uid != os.getuid() or info.st_mode & 0o077:
            return None
        text = os.read(fd, 4096)
    finally:
        os.close(fd)
    try:
        key = bytes.fromhex(text.decode("ascii").split("\n", 1)[0].strip())
    except ValueError:
        return None
    return key or None


def remove_display_router_key(port: int, path: Optional[str] = None) -> None:
    """Remove the key file of the router on ``port`` (``path`` when given)."""
    try:
        os.unlink(path if path is not None else display_router_key_path(port))
    except FileNotFoundError:
        pass


def run_end_topic(run_id: str) -> bytes:
    """The subscription by which a router acknowledges the end of run ``run_id``.

    Once a router has received a run's end (and shown everything before it), it
    subscribes to this topic and drops it again: the worker's publishing socket
    receives the subscription, and the run may complete.
    """
    return b"ostrel-run-end:" + str(run_id).encode("utf-8")


def display_message_signature(key: bytes, kind: bytes, request: bytes) -> bytes:
    """HMAC-SHA256, in hexadecimal, of a router message's kind and request frames."""
    digest = hmac.new(key, digestmod=hashlib.sha256)
    digest.update(kind)
    digest.update(request)
    return digest.hexdigest().encode("ascii")
