"""The display router (OstrelDisplayRouter) and the signing of its messages."""

import io
import json
import logging
import os
import queue
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import zmq

from kernel_harness import outputs
from ostrel_core.ipython import OstrelDisplayRouter
from ostrel_core.ipython.utils import (
    display_message_signature,
    display_router_key_path,
    read_display_router_key,
    write_display_router_key,
)

LOGGER = "ostrel_core.ipython.olbrin.OstrelDisplayRouter"
WAIT = 10


@pytest.fixture(autouse=True)
def runtime_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(tmp_path / "runtime"))
    return tmp_path / "runtime"


class QueueStream(io.StringIO):
    """A text stream that hands every write to a queue."""

    def __init__(self):
        super().__init__()
        self.writes = queue.Queue()

    def write(self, text):
        self.writes.put(text)
        return len(text)

    def next(self):
        return self.writes.get(timeout=WAIT)


class Sender:
    """A worker-side publisher connected to a router."""

    def __init__(self, port):
        self.port = port
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.XPUB)
        self.socket.linger = 0
        # Queue without limit: a publisher drops what overflows its queue, and a
        # flood sent faster than a busy machine's router reads must all arrive.
        self.socket.sndhwm = 0
        self.socket.connect(f"tcp://127.0.0.1:{port}")
        assert self.socket.poll(WAIT * 1000), "router did not subscribe"
        self.socket.recv()
        self.key = read_display_router_key(port)

    def frames(self, kind, request):
        payload = repr(request).encode("utf-8")
        return [kind, display_message_signature(self.key, kind, payload), payload]

    def send(self, frames):
        self.socket.send_multipart(frames)

    def close(self):
        self.socket.close()
        self.context.term()


@pytest.fixture
def router():
    started = OstrelDisplayRouter()
    started.start()
    yield started
    started.close()
    started.join(WAIT)
    assert not started.is_alive()


def stdout_request(text):
    return {"data": {"application/vnd.jupyter.stdout": text}, "metadata": {}}


def test_signed_messages_are_shown_and_the_rest_is_dropped(router, monkeypatch, caplog):
    out, err = QueueStream(), QueueStream()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    sender = Sender(router.iosub_port)
    good = sender.frames(b"display_data", stdout_request("hi"))
    forged = list(good)
    forged[2] = repr(stdout_request("forged")).encode()
    bad = [
        [good[0], good[2]],  # unsigned, as the plain format would send it
        forged,  # signature of another request
        [b"display_data"],
        [b"display_data", b"", b""],
        sender.frames(b"display_data", "not a dict"),
        [
            b"display_data",
            display_message_signature(sender.key, b"display_data", b"\xff"),
            b"\xff",
        ],
        [
            b"display_data",
            display_message_signature(sender.key, b"display_data", b"f()"),
            b"f()",
        ],
        [b"\xff\xfe", b"x", b"y"],
    ]
    try:
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            for frames in bad:
                sender.send(frames)
            sender.send([b"execute_result", b"ignored"])
            sender.send(sender.frames(b"display_data", {"data": {"text/plain": "1"}}))
            sender.send(sender.frames(b"clear_output", {"wait": True}))
            sender.send(
                sender.frames(
                    b"display_data", {"data": {"application/vnd.jupyter.stderr": "e"}}
                )
            )
            sender.send(good)
            assert (err.next(), out.next()) == ("e", "hi")
            router.close()
            router.join(WAIT)
    finally:
        sender.close()
    assert dropped_count(caplog) == len(bad)
    assert not any(sender.key.hex() in r.getMessage() for r in caplog.records)
    assert out.writes.empty()


def test_json_requests_are_shown_and_each_runs_end_is_acknowledged(router, monkeypatch):
    # Workers send JSON; the end of a run is acknowledged by a subscription
    # that the worker's publishing socket receives, after what came before it
    # has been shown.
    out = QueueStream()
    monkeypatch.setattr(sys, "stdout", out)
    sender = Sender(router.iosub_port)

    def signed_json(kind, request):
        payload = json.dumps(request).encode()
        return [kind, display_message_signature(sender.key, kind, payload), payload]

    def receipt():
        assert sender.socket.poll(WAIT * 1000), "no receipt"
        return sender.socket.recv()

    try:
        assert router._expect_run("r1") and router._expect_run("r2")
        sender.send(signed_json(b"display_data", {"data": {"application/vnd.jupyter.stdout": "json"},
                                                  "metadata": {}, "update": False, "transient": None}))
        sender.send(signed_json(b"run_end", {"run": "r1", "dropped": 0}))
        assert receipt() == b"\x01ostrel-run-end:r1"
        assert out.writes.get_nowait() == "json"  # shown before the receipt
        assert receipt() == b"\x00ostrel-run-end:r1"  # the subscription is dropped again
        assert router._await_run("r1", 0) is True and "r1" not in router._runs
        # A worker that had to drop messages of its run says so with its end.
        sender.send(signed_json(b"run_end", {"run": "r2", "dropped": 3}))
        assert receipt() == b"\x01ostrel-run-end:r2"
        assert router._await_run("r2", 0) is False
    finally:
        sender.close()


@pytest.fixture
def stuck(runtime_dir, monkeypatch):
    """A worker's channel to a router socket that takes its connection, then
    nothing: (channel, socket). A message waits 2 s for room."""
    import ostrel_core.ipython as ipython

    monkeypatch.setattr(ipython, "_STALL_SECONDS", 2.0)
    context = zmq.Context()
    socket = context.socket(zmq.SUB)
    socket.linger = 0
    port = socket.bind_to_random_port("tcp://127.0.0.1")
    socket.setsockopt(zmq.SUBSCRIBE, b"")
    write_display_router_key(port, b"k" * 32)
    # The socket takes the worker's connection (and sends its subscription)
    # only while it is used: here, until the worker is connected; then never.
    connected = threading.Event()
    helper = threading.Thread(target=lambda: [socket.poll(10) for _ in iter(connected.is_set, True)])
    helper.start()
    try:
        channel = ipython._WorkerChannel("connect", port, context)
    finally:
        connected.set()
        helper.join(WAIT)
    try:
        yield channel, socket
    finally:
        channel.close()
        socket.close()
        context.term()


def test_a_worker_waits_for_a_router_that_takes_nothing_only_so_long(stuck):
    # A message waits for room in the router's queue; after one stall the
    # worker drops the rest of the run (counted, and told with its end)
    # rather than wait again, and does not wait for a receipt.
    channel, _ = stuck
    started = time.monotonic()
    request = {"data": {"text/plain": "x" * 100}, "metadata": {}}
    for _ in range(100_000):
        channel.send(b"display_data", request)
    assert channel.dropped > 0
    channel.end_run("r1", 60)
    assert time.monotonic() - started < 30


def test_a_run_after_a_stalled_one_waits_for_room_again(stuck):
    # The next run starts afresh: its first message waits for room (here the
    # router takes messages again a moment after the run began) instead of
    # being dropped.
    channel, socket = stuck
    request = {"data": {"text/plain": "x" * 1000}, "metadata": {}}
    while channel.dropped == 0:
        channel.send(b"display_data", request)
    kept = []

    def take_messages_again():
        time.sleep(0.3)
        deadline = time.monotonic() + WAIT
        while not kept and time.monotonic() < deadline:
            if socket.poll(100) and b"kept" in socket.recv_multipart()[-1]:
                kept.append(True)

    channel.begin_run()
    taker = threading.Thread(target=take_messages_again)
    taker.start()
    channel.send(b"display_data", {"data": {"text/plain": "kept"}, "metadata": {}})
    taker.join(WAIT + 5)
    assert channel.dropped == 0 and kept == [True]


def dropped_count(caplog):
    """Messages the router logged as dropped: one line each, or counted in a summary line."""
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    shown = [m for m in messages if m.startswith("Dropped a display message")]
    summaries = [m for m in messages if m.startswith("Dropped ") and m not in shown]
    return len(shown) + sum(int(m.split()[1]) for m in summaries)


def test_a_flood_of_garbage_does_not_flood_the_log(monkeypatch, caplog):
    out = QueueStream()
    monkeypatch.setattr(sys, "stdout", out)
    r = OstrelDisplayRouter()
    r.start()
    sender = Sender(r.iosub_port)
    flood = 5000
    try:
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            for i in range(flood):
                sender.send([b"display_data", b"0" * 64, b"garbage %d" % i])
            sender.send(sender.frames(b"display_data", stdout_request("after the flood")))
            assert out.next() == "after the flood"
            r.close()
            r.join(WAIT)
    finally:
        sender.close()
    assert not r.is_alive()
    # A few lines, yet every dropped message is counted.
    assert len([rec for rec in caplog.records if rec.name == LOGGER]) <= 20
    assert dropped_count(caplog) == flood


def test_key_file_is_private_and_goes_with_the_router(runtime_dir):
    r = OstrelDisplayRouter()
    path = display_router_key_path(r.iosub_port)
    try:
        info = os.stat(path)
        assert os.path.dirname(path) == str(runtime_dir)
        assert stat.S_IMODE(info.st_mode) == 0o600 and info.st_uid == os.getuid()
        assert read_display_router_key(r.iosub_port) == r._key and len(r._key) == 32
        os.chmod(path, 0o644)
        assert read_display_router_key(r.iosub_port) is None
    finally:
        r.close()
    assert not os.path.exists(path)


def own_start_time():
    with open("/proc/self/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def own_scope():
    """This process's pid namespace number and boot id digits, as file owners name them."""
    namespace = "".join(ch for ch in os.readlink("/proc/self/ns/pid") if ch.isdigit())
    with open("/proc/sys/kernel/random/boot_id") as f:
        return namespace, f.read().strip().replace("-", "")


def test_a_starting_router_removes_the_files_of_kernels_that_are_gone(runtime_dir, tmp_path, monkeypatch):
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    runtime_dir.mkdir(exist_ok=True)
    gone = subprocess.Popen(["true"])
    gone.wait()
    namespace, boot = own_scope()
    other_namespace, other_boot = str(int(namespace) + 1), "0" * 32
    dead = f"{gone.pid} 12345"
    live = f"{os.getpid()} {own_start_time()}"
    here = socket.gethostname()
    key = "ab" * 32
    # Each file, its text, and whether it stays.
    files = {
        "ostrel-display-router-1.key": (f"{key}\n{dead} {namespace} {boot}\n", False),
        "ostrel-display-router-2.key": (f"{key}\n{live} {namespace} {boot}\n", True),
        "ostrel-display-router-3.key": (key, True),  # names no owner
        "ostrel-display-router-4.key": (f"{key}\n{dead} {namespace} {boot} {here}\n", False),
        # A router of another machine sharing the runtime directory (a home
        # directory on a cluster): its process cannot be seen from here.
        "ostrel-display-router-5.key": (f"{key}\n{dead} {namespace} {boot} other-{here}\n", True),
        # A kernel in another pid namespace (a container sharing the
        # directory): its pid means another process here.
        "ostrel-display-router-6.key": (f"{key}\n{dead} {other_namespace} {boot} {here}\n", True),
        # This machine before its last restart: that process is gone.
        "ostrel-display-router-7.key": (f"{key}\n{dead} {namespace} {other_boot} {here}\n", False),
        "ostrel-display-router-8.key": (f"{key}\n{dead} {namespace} {other_boot}\n", True),
        "ostrel-display-router-9.key": (f"{key}\n{dead} {here}\n", True),  # an earlier form
        f"ostrel-run-{dead}-{namespace}-{boot}-x1": ("", False),
        f"ostrel-run-{live}-{namespace}-{boot}-x2": ("", True),
        "ostrel-run-x3": ("", True),
        f"ostrel-run-{dead}-{other_namespace}-{boot}-x4": ("", True),
        f"ostrel-run-{dead}-{namespace}-{other_boot}-x5": ("", True),
        f"ostrel-run-{dead}-x6": ("", True),  # an earlier form
    }
    paths = {}
    for name, (text, _) in files.items():
        name = name.replace(" ", "-")
        paths[name] = (runtime_dir if name.endswith(".key") else temp) / name
        paths[name].write_text(text)
    expected = {name.replace(" ", "-"): kept for name, (_, kept) in files.items()}
    r = OstrelDisplayRouter()
    try:
        r.start()
        deadline = time.monotonic() + WAIT
        while any(paths[name].exists() for name, kept in expected.items() if not kept) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert {name: path.exists() for name, path in paths.items()} == expected
        assert os.path.exists(display_router_key_path(r.iosub_port))
    finally:
        r.close()
        r.join(WAIT)


OTHER_NAMESPACE_KERNEL = """
import multiprocessing, sys
from IPython.core.interactiveshell import InteractiveShell
from ostrel_core.components import OstrelComponentCodeCell
import ostrel_core.components.tamrel as tamrel
c = OstrelComponentCodeCell("3c5e7a91-1b2d-4f6a-8c0e-2d4f6a8c0e1b", "sleeper", "import time\\ntime.sleep(120)",
                            None, InteractiveShell.instance())
pool = multiprocessing.get_context("fork").Pool(1)
pending = c.execute_async(pool)
print(*tamrel._pool_runs, flush=True)
sys.stdin.read()  # until the test is done
pool.terminate()
"""
IN_NEW_PID_NAMESPACE = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]


def test_a_kernel_in_another_pid_namespace_keeps_its_files(runtime_dir, tmp_path, monkeypatch):
    # A kernel in a container sharing /tmp: its pid and start time name
    # another process (or none) here, so its pending run's file is not judged.
    if subprocess.run(IN_NEW_PID_NAMESPACE + ["true"], capture_output=True).returncode != 0:
        pytest.skip("no unprivileged pid namespaces on this machine")
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    other = subprocess.Popen(IN_NEW_PID_NAMESPACE + [sys.executable, "-c", OTHER_NAMESPACE_KERNEL],
                             env=dict(os.environ, TMPDIR=str(temp)), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, start_new_session=True)
    try:
        (run_file,) = other.stdout.readline().split()
        assert os.path.dirname(run_file) == str(temp)
        # A file of a process of this namespace that is gone shows when the cleanup has run.
        gone = subprocess.Popen(["true"])
        gone.wait()
        namespace, boot = own_scope()
        stale = temp / f"ostrel-run-{gone.pid}-1-{namespace}-{boot}-x"
        stale.write_text("")
        r = OstrelDisplayRouter()
        try:
            r.start()
            deadline = time.monotonic() + WAIT
            while stale.exists() and time.monotonic() < deadline:
                time.sleep(0.01)
            assert not stale.exists()
            assert os.path.exists(run_file)
        finally:
            r.close()
            r.join(WAIT)
    finally:
        other.stdin.close()
        try:
            other.wait(WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(other.pid, 9)
            other.wait()


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def test_close_ends_the_router_promptly_in_every_state():
    never_started = OstrelDisplayRouter()
    port = never_started.iosub_port
    started_at = time.monotonic()
    never_started.close()
    never_started.close()
    never_started.start()  # a closed router is not started again
    never_started.join(WAIT)
    assert not never_started.is_alive() and port_is_free(port)

    waiting = OstrelDisplayRouter()
    waiting.start()
    time.sleep(0.1)
    waiting.stop()
    assert waiting.is_alive()  # stop alone does not end a waiting receive
    waiting.close()
    waiting.join(WAIT)
    assert not waiting.is_alive() and waiting.stopped()
    assert waiting.iosub_port == waiting._iosub_port
    assert time.monotonic() - started_at < 5


def test_stop_before_start_does_not_keep_the_router_from_running(monkeypatch):
    out = QueueStream()
    monkeypatch.setattr(sys, "stdout", out)
    r = OstrelDisplayRouter()
    assert not r.stopped()
    r.stop()
    assert r.stopped()
    r.start()
    sender = Sender(r.iosub_port)
    try:
        sender.send(sender.frames(b"display_data", stdout_request("after stop")))
        assert out.next() == "after stop"
    finally:
        sender.close()
        r.close()
        r.join(WAIT)
    assert not r.is_alive()


def test_close_from_another_thread_than_the_owner():
    r = OstrelDisplayRouter()
    r.start()
    closer = threading.Thread(target=r.close)
    closer.start()
    closer.join(WAIT)
    r.join(WAIT)
    assert not closer.is_alive() and not r.is_alive()


KERNEL_SETUP = """
import time, zmq
from ostrel_core.ipython import OstrelDisplayRouter
from ostrel_core.ipython.utils import display_message_signature, read_display_router_key
router = OstrelDisplayRouter(get_ipython())
router.start()
ctx = zmq.Context()
pub = ctx.socket(zmq.XPUB)
pub.connect(f"tcp://127.0.0.1:{router.iosub_port}")
assert pub.poll(10000)
pub.recv()
key = read_display_router_key(router.iosub_port)

def signed(kind, request):
    payload = repr(request).encode()
    return [kind, display_message_signature(key, kind, payload), payload]
"""


def test_router_in_a_kernel_republishes_only_signed_messages(kernel):
    kernel.check(KERNEL_SETUP)
    try:
        msg_id = kernel.execute(
            "pub.send_multipart([b'display_data', repr({'data': {'text/plain': 'unsigned'}}).encode()])\n"
            "pub.send_multipart([b'display_data', b'0' * 64, b'not a literal('])\n"
            "pub.send_multipart(signed(b'display_data', {'data': {'text/plain': 'shown'},"
            " 'metadata': {'component_id': 'w1'}}))\n"
            "pub.send_multipart(signed(b'clear_output', {'wait': False}))\n"
            "pub.send_multipart(signed(b'display_data', {'data': {'text/plain': 'last'}}))\n"
        )

        def seen_last(messages):
            return any(
                m["msg_type"] == "display_data"
                and m["content"]["data"] == {"text/plain": "last"}
                for m in messages
            )

        _, messages = kernel.wait(msg_id, until=seen_last, timeout=WAIT)
        shown = [
            (m["msg_type"], m["content"].get("data"), m["content"].get("metadata"))
            for m in outputs(messages, "display_data", "clear_output")
        ]
        assert shown == [
            ("display_data", {"text/plain": "shown"}, {"component_id": "w1"}),
            ("clear_output", None, None),
            ("display_data", {"text/plain": "last"}, {}),
        ]
        assert kernel.value("router.is_alive()") is True
    finally:
        kernel.check("router.close(); router.join(10); pub.close(); ctx.term()")
    assert kernel.value("router.is_alive()") is False


# ---------------------------------------------------------------------------
# Frames beyond the router's bound
# ---------------------------------------------------------------------------

ROUTER_PROCESS = """
import sys
from ostrel_core.ipython import OstrelDisplayRouter
router = OstrelDisplayRouter()
router.start()
print(router.iosub_port, flush=True)
sys.stdin.read()  # until the test is done
router.close()
router.join()
"""


def peak_rss(pid):
    """The process's peak resident memory (VmHWM), in bytes."""
    with open(f"/proc/{pid}/status") as f:
        line = next(line for line in f if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024


def test_a_frame_beyond_the_bound_is_dropped_unread_and_the_router_serves_on(runtime_dir):
    import mmap

    from ostrel_core.ipython.utils import DISPLAY_MESSAGE_MAX_BYTES
    from zmq.utils.monitor import recv_monitor_message

    router = subprocess.Popen([sys.executable, "-c", ROUTER_PROCESS], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in router.stdout], daemon=True).start()
    senders = []
    try:
        port = int(lines.get(timeout=60))
        first = Sender(port)
        senders.append(first)
        before = peak_rss(router.pid)
        # 1 GiB of untouched anonymous memory: the sender's own memory stays small.
        huge = mmap.mmap(-1, 1 << 30)
        monitor = first.socket.get_monitor_socket(zmq.EVENT_DISCONNECTED)
        first.socket.send_multipart([b"display_data", b"0" * 64, memoryview(huge)], copy=False)
        first.send(first.frames(b"display_data", stdout_request("after the huge frame\n")))
        # The router either takes the frame whole and shows what follows it on
        # the same connection, or drops the connection at the frame's header.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if monitor.poll(100):
                assert recv_monitor_message(monitor)["event"] == zmq.EVENT_DISCONNECTED
                break
            if not lines.empty():
                break
        else:
            pytest.fail("the router neither took the frame nor dropped the connection")
        first.socket.disable_monitor()
        monitor.close(linger=0)
        grown = peak_rss(router.pid) - before
        assert grown < 64 << 20, f"the router's peak memory grew by {grown >> 20} MiB"
        # The router serves on (the first sender's connection is made again,
        # and what it queued after the frame may arrive); a display just under
        # the bound still goes through.
        second = Sender(port)
        senders.append(second)
        big = "x" * (DISPLAY_MESSAGE_MAX_BYTES - 1000)
        second.send(second.frames(b"display_data", stdout_request("still served\n")))
        second.send(second.frames(b"display_data", stdout_request(big + "\n")))
        shown = []
        while big + "\n" not in shown:
            shown.append(lines.get(timeout=60))
        assert set(shown) - {"after the huge frame\n"} == {"still served\n", big + "\n"}
    finally:
        for sender in senders:
            sender.close()
        router.stdin.close()
        try:
            router.wait(WAIT)
        finally:
            if router.poll() is None:
                router.kill()
                router.wait()
