"""Output capture (OstrelCaptureManager) and replay (OstrelCapturedIO)."""

import copy
import inspect
import io
import json
import logging
import os
import queue
import re
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest

from kernel_harness import outputs, stream_text
from ostrel_core.capture import OstrelCapturedIO, OstrelCaptureManager
from ostrel_core.misc.models import OstrelCapturedModel

META = {"component_id": "c1", "component_name": "n"}
ROOT = os.path.dirname(os.path.dirname(sys.modules["ostrel_core"].__file__))


@pytest.fixture
def streams(tmp_path, monkeypatch):
    """Puts real text streams in place as sys.stdout and sys.stderr when called.

    Called in the test body, since pytest's own capture sets the streams again
    when the test starts.
    """
    opened = []

    def install():
        out = open(tmp_path / "stdout.txt", "w", encoding="utf-8")
        err = open(tmp_path / "stderr.txt", "w", encoding="utf-8")
        opened.extend((out, err))
        monkeypatch.setattr(sys, "stdout", out)
        monkeypatch.setattr(sys, "stderr", err)
        return out, err

    yield install
    monkeypatch.undo()
    for stream in opened:
        stream.close()


def text(stream):
    stream.flush()
    return Path(stream.name).read_text(encoding="utf-8")


def records(captured):
    return [(r.type, r.name, r.text) for r in captured]


def test_run_is_recorded_echoed_and_passed_on(streams):
    out, err = streams()
    manager = OstrelCaptureManager(metadata=META)
    saved_write, saved_info = sys.stdout.write, manager.logger.info
    captured = []
    manager.wrap_methods(captured)
    assert manager.send_to_front is True and manager.verbose is True
    print("a")
    assert sys.stderr.write("b") == 1
    manager.logger.info("x\ny\n")
    manager.logger.info("\n")
    manager.unwrap_methods()

    assert records(captured) == [
        ("stream", "stdout", "a"),
        ("stream", "stdout", "\n"),
        ("stream", "stderr", "b"),
    ]
    echo = "[OstrelComponentName=n] "
    assert text(out) == (f"{echo}a\na\n{echo}b\n{echo}x\n{echo}y\n{echo}\n")
    assert text(err) == "b"
    assert sys.stdout.write == saved_write and manager.logger.info == saved_info
    assert manager.is_unwrapped and not manager.has_remaining_context


@pytest.mark.parametrize(
    "send_to_front, verbose, expected_out",
    [
        (False, True, "[OstrelComponentName=None] a\n"),
        (True, False, "a\n"),
        (False, False, ""),
    ],
)
def test_flags_select_what_leaves(streams, send_to_front, verbose, expected_out):
    out, _ = streams()
    manager = OstrelCaptureManager()
    captured = []
    manager.wrap_methods(captured, send_to_front=send_to_front, verbose=verbose)
    print("a")
    manager.unwrap_methods()
    assert records(captured) == [("stream", "stdout", "a"), ("stream", "stdout", "\n")]
    assert text(out) == expected_out


def test_contexts_and_managers_nest(streams):
    streams()
    outer = OstrelCaptureManager(metadata=META)
    saved = sys.stdout.write
    first, second = [], []
    outer.wrap_methods(first, send_to_front=False, verbose=False)
    outer.wrap_methods(second, send_to_front=1, verbose="")
    assert (
        outer.captured is second
        and outer.send_to_front is True
        and outer.verbose is False
    )
    print("in second")
    outer.unwrap_methods()
    assert outer.captured is first and not outer.is_unwrapped

    inner = OstrelCaptureManager()
    inner_list = []
    inner.wrap_methods(inner_list, send_to_front=True, verbose=False)
    print("both")
    inner.unwrap_methods()
    print("outer only")
    outer.unwrap_methods()

    assert [r.text for r in second] == ["in second", "\n"]
    assert [r.text for r in inner_list] == ["both", "\n"]
    # The inner manager passed its output on to the outer one.
    assert [r.text for r in first] == ["both", "\n", "outer only", "\n"]
    assert outer.is_unwrapped and sys.stdout.write == saved


def test_refused_arguments_change_nothing(streams):
    streams()
    with pytest.raises(TypeError, match="metadata"):
        OstrelCaptureManager(metadata=type("D", (dict,), {})())
    manager = OstrelCaptureManager(metadata=META)
    saved = sys.stdout.write
    with pytest.raises(TypeError, match="captured"):
        manager.wrap_methods(None)
    assert sys.stdout.write == saved and not manager.has_remaining_context
    with pytest.raises(IndexError):
        manager.captured
    with pytest.raises(IndexError):
        manager.unwrap_methods()
    with pytest.raises(AttributeError):
        manager.captured = []

    captured = []
    manager.wrap_methods(captured)
    try:
        with pytest.raises(TypeError, match="string"):
            sys.stdout.write(b"bytes")
        with pytest.raises(TypeError):
            manager.logger.info("%s", 1)
        with pytest.raises(TypeError, match="string"):
            manager.logger.error(1)
    finally:
        manager.unwrap_methods()
    assert captured == [] and sys.stdout.write == saved


@pytest.mark.parametrize(
    "make_stream",
    [
        lambda: io.TextIOWrapper(io.BytesIO(), encoding="utf-8"),  # no name (pytest's capsys)
        lambda: io.TextIOWrapper(io.FileIO(os.dup(1), "w"), encoding="utf-8"),  # named by its descriptor
    ],
    ids=["without a name", "named by a number"],
)
def test_a_stream_whose_name_is_no_text_counts_as_standard_output(monkeypatch, make_stream):
    out, err = make_stream(), make_stream()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    manager = OstrelCaptureManager(metadata=META)
    captured = []
    manager.wrap_methods(captured, verbose=False)
    try:
        print("a")
        print("b", file=sys.stderr)
    finally:
        manager.unwrap_methods()
    # Both are recorded, and passed on, as standard output.
    assert records(captured) == [("stream", "stdout", t) for t in ("a", "\n", "b", "\n")]
    out.flush()
    if isinstance(out.buffer, io.BytesIO):
        assert out.buffer.getvalue() == b"a\nb\n"
    out.close()
    err.close()


class _YieldingStream(io.TextIOWrapper):
    """A text stream whose write gives other threads a chance to run."""

    def write(self, text):
        time.sleep(0)
        return super().write(text)


def test_writes_from_other_threads_never_fail_while_contexts_come_and_go(
    tmp_path, monkeypatch
):
    installed = [
        _YieldingStream(open(tmp_path / name, "wb"), encoding="utf-8")
        for name in ("stdout.txt", "stderr.txt")
    ]
    monkeypatch.setattr(sys, "stdout", installed[0])
    monkeypatch.setattr(sys, "stderr", installed[1])
    manager = OstrelCaptureManager(metadata=META)
    saved = sys.stdout.write, sys.stderr.write, manager.logger.info
    stop = threading.Event()
    errors = []

    def writer(stream):
        while not stop.is_set():
            try:
                stream.write("t")
            except BaseException as exc:  # noqa: BLE001 - any failure is the finding
                errors.append(exc)
                return

    threads = [threading.Thread(target=writer, args=(s,)) for s in installed]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    for t in threads:
        t.start()
    try:
        for _ in range(1000):
            captured = []
            manager.wrap_methods(captured, send_to_front=True, verbose=True)
            time.sleep(0)
            manager.unwrap_methods()
    finally:
        stop.set()
        for t in threads:
            t.join(10)
        sys.setswitchinterval(interval)
        monkeypatch.undo()
        for stream in installed:
            stream.close()
    assert errors == []
    assert (installed[0].write, installed[1].write) == saved[:2]
    assert manager.logger.info == saved[2]


def test_an_interceptor_called_after_its_context_ended_passes_the_call_on(streams):
    # What a thread sees that took sys.stdout.write just before the run ended.
    out, _ = streams()
    manager = OstrelCaptureManager(metadata=META)
    captured = []
    manager.wrap_methods(captured, verbose=False)
    late_write = sys.stdout.write
    manager.unwrap_methods()
    assert late_write("late") == 4
    assert captured == [] and text(out) == "late"


def test_every_wrap_installs_new_interceptor_functions(streams):
    streams()
    made = []
    for manager in (OstrelCaptureManager(metadata=META), OstrelCaptureManager(metadata=None)):
        manager.wrap_methods([], send_to_front=False, verbose=False)
        made.append(sys.stdout.write.__func__)
        manager.unwrap_methods()
    first, second = made
    assert first is not second
    for fn in (first, second):
        assert fn.__qualname__ == "OstrelCaptureManager.wrap_methods.<locals>._stream_write"
        assert str(inspect.signature(fn)) == (
            "(stream: 'Union[TextIOWrapper, OutStream, LoggingProxy]', string: 'str') -> 'int'")
    # Like functions made by one def, each has attributes of its own.
    first.__annotations__["extra"] = "int"
    assert "extra" not in second.__annotations__


def test_methods_go_back_onto_the_objects_they_came_from(streams, tmp_path):
    out, _ = streams()
    manager = OstrelCaptureManager()
    captured = []
    manager.wrap_methods(captured, verbose=False)
    replacement = open(tmp_path / "other.txt", "w", encoding="utf-8")
    try:
        sys.stdout = replacement  # the run swaps the stream
        manager.unwrap_methods()
        assert out.write == manager._stdout_write
        assert "write" not in vars(replacement)
    finally:
        sys.stdout = out
        replacement.close()


class _ReadOnlyStream:
    __slots__ = ()
    name = "<stderr>"

    def write(self, text):
        return len(text)


def test_failed_install_is_undone(streams, monkeypatch):
    streams()
    monkeypatch.setattr(sys, "stderr", _ReadOnlyStream())
    manager = OstrelCaptureManager()
    saved = sys.stdout.write, manager.logger.info, manager.logger.error
    with pytest.raises(AttributeError):
        manager.wrap_methods([])
    assert (sys.stdout.write, manager.logger.info, manager.logger.error) == saved
    assert not manager.has_remaining_context


# -- replay ----------------------------------------------------------------------


def stream_record(name, text):
    return OstrelCapturedModel(type="stream", name=name, text=text)


def test_replay_starts_after_the_last_clear_and_tags_metadata(streams):
    out, err = streams()
    shown = [
        stream_record("stdout", "a"),
        OstrelCapturedModel(type="clear_output"),
        stream_record("stderr", "b"),
        OstrelCapturedModel(
            type="display_data", data={"text/plain": "1"}, metadata={"k": "v"}
        ),
        stream_record("<stdout>", "c"),
    ]
    holder = OstrelCapturedIO(captured=shown)
    assert holder.captured is shown
    holder.show(component_id="id1")
    assert (text(out), text(err)) == ("c", "b")
    # The display's metadata dict is shared with its copy, so it is tagged too.
    assert shown[3].metadata == {"k": "v", "component_id": "id1"}
    assert shown[2].data is None and shown[0].metadata is None

    holder()
    assert (text(out), text(err)) == ("cc", "bb")
    assert shown[3].metadata == {"k": "v", "component_id": None}


def test_replay_of_an_empty_or_cleared_holder_shows_nothing(streams):
    out, err = streams()
    own = OstrelCapturedIO()
    own.show()
    OstrelCapturedIO(
        [stream_record("stdout", "x"), OstrelCapturedModel(type="clear_output")]
    ).show()
    assert (text(out), text(err)) == ("", "")
    own.captured.append(stream_record("stdout", "later"))
    own.show()
    assert text(out) == "later"
    with pytest.raises(TypeError, match="captured"):
        OstrelCapturedIO(captured=type("L", (list,), {})())
    with pytest.raises(TypeError, match="component_id"):
        own.show(component_id=1)


def test_replay_in_a_kernel_publishes_every_record(kernel):
    messages = kernel.check(
        "from ostrel_core.capture import OstrelCapturedIO\n"
        "from ostrel_core.misc.models import OstrelCapturedModel\n"
        "records = [OstrelCapturedModel(type='stream', name='stderr', text='e'),\n"
        "           OstrelCapturedModel(type='display_data', data={'text/plain': '1'},\n"
        "                               metadata={'component_name': 'n'})]\n"
        "OstrelCapturedIO(records, get_ipython()).show(component_id='c9')\n"
    )
    shown = [
        (m["content"]["data"], m["content"]["metadata"])
        for m in outputs(messages, "display_data")
    ]
    assert shown == [
        ({"application/vnd.jupyter.stderr": "e"}, {"component_id": "c9"}),
        ({"text/plain": "1"}, {"component_name": "n", "component_id": "c9"}),
    ]
    assert outputs(messages, "stream") == []


def test_echo_goes_to_the_logger_of_the_module():
    manager = OstrelCaptureManager()
    assert manager.logger is logging.getLogger(
        "ostrel_core.capture.tindrel.OstrelCaptureManager"
    )


# -- forwarding in a kernel ------------------------------------------------------------

BURST = """
import sys, threading
from IPython.display import display, clear_output
for i in range(30):
    print("out", i)
for i in range(30):
    print("err", i, file=sys.stderr)
    if i % 7 == 0:
        print("mix", i)
display({"text/plain": "shown"}, raw=True)
for i in range(25):
    print("after", i)
clear_output(wait=True)
worker = threading.Thread(target=lambda: [print("thread", j) for j in range(40)])
worker.start()
worker.join()
for i in range(50):
    print("tail", i)
"""

STREAM_KEYS = {
    "application/vnd.jupyter.stdout": "stdout",
    "application/vnd.jupyter.stderr": "stderr",
}


def notebook_view(messages, stream_data=False):
    """What the notebook shows, in order: displays and clear-outputs, and between
    them each stream's text. With ``stream_data``, stream text is read from the
    display messages that carry it, and the stream messages are left out."""
    view = []

    def add_text(name, text):
        if not view or view[-1][0] != "text":
            view.append(("text", {"stdout": "", "stderr": ""}))
        view[-1][1][name] += text

    for m in messages:
        kind, content = m["msg_type"], m["content"]
        if kind == "stream" and not stream_data:
            add_text(content["name"], content["text"])
        elif kind == "display_data":
            key = next(iter(content["data"]))
            if key in STREAM_KEYS:
                if stream_data:
                    add_text(STREAM_KEYS[key], content["data"][key])
            else:
                view.append(("display", content["data"]))
        elif kind == "clear_output":
            view.append(("clear", content["wait"]))
    return view


def test_forwarded_output_matches_a_plain_cell(kernel):
    plain = kernel.check(BURST + "print('end of cell')", timeout=60)
    run = kernel.check(
        "from ostrel_core.components import OstrelComponentCodeCell\n"
        f"burst = OstrelComponentCodeCell('55555555-eeee-4eee-8eee-555555555555', 'burst', {BURST!r})\n"
        "_ = burst.execute()\n"
        "print('end of cell')",
        timeout=60,
    )
    expected = notebook_view(plain)
    assert [kind for kind, _ in expected] == ["text", "display", "text", "clear", "text"]
    # The stream messages, as ipykernel sends them: all text is there before the
    # run ends (the cell's own print comes last).
    assert notebook_view(run) == expected
    expected_data = copy.deepcopy(expected)
    expected_data[-1][1]["stdout"] = expected_data[-1][1]["stdout"].replace("end of cell\n", "")
    assert notebook_view(run, stream_data=True) == expected_data
    sent = [m["content"]["data"] for m in outputs(run, "display_data")]
    written = kernel.value("[[r.name, r.text] for r in burst.captured if r.type == 'stream']")
    # One record per write, in order; the text went out a line at a time (each
    # print one tagged copy), the first ten lines one by one, the rest in a few
    # batches.
    assert len(written) == 4 * (30 + 30 + 5 + 25 + 40 + 50)  # print("x", i): four writes
    assert [d.get("application/vnd.jupyter.stdout") for d in sent[:10]] == [f"out {i}\n" for i in range(10)]
    assert len(sent) < 40
    # The text passed on as display data keeps the exact order of the writes,
    # across both streams and the thread.
    passed_on = [(STREAM_KEYS[k], v) for d in sent for k, v in d.items() if k in STREAM_KEYS]
    assert merged(passed_on) == merged(written)


def merged(pieces):
    """Consecutive text of one stream joined."""
    out = []
    for name, text in pieces:
        if out and out[-1][0] == name:
            out[-1][1] += text
        else:
            out.append([name, text])
    return out


def test_a_burst_reaches_the_notebook_while_the_run_goes_on(kernel):
    # The text of a burst beyond the first writes is held back only briefly.
    code = "import time\nfor i in range(200):\n    print('line', i)\ntime.sleep(3)\n"
    msg_id = kernel.execute(
        "from ostrel_core.components import OstrelComponentCodeCell\n"
        f"slow = OstrelComponentCodeCell('66666666-ffff-4fff-8fff-666666666666', 'slow', {code!r})\n"
        "_ = slow.execute()"
    )

    def burst_seen(messages):
        return "line 199\n" in stream_text(messages)

    reply, _ = kernel.wait(msg_id, until=burst_seen, timeout=2.5)
    assert reply is None  # still sleeping
    reply, messages = kernel.wait(msg_id, timeout=30)
    assert reply["content"]["status"] == "ok"
    assert stream_text(messages) == "".join(f"line {i}\n" for i in range(200))


class _KernelLikePublisher:
    """A display publisher that, like ipykernel's, hands part of each publish to
    an I/O thread and waits for it; that thread writes to the standard output
    itself now and then. Records which thread published what."""

    def __init__(self):
        self.sent = []
        self.timed_out = 0
        self.jobs = queue.Queue()
        self.io_thread = threading.Thread(target=self._serve, daemon=True)
        self.io_thread.start()

    def _serve(self):
        served = 0
        while True:
            job = self.jobs.get()
            if job is None:
                return
            served += 1
            if served % 5 == 0:
                sys.stdout.write("io thread note\n")
            job()

    def publish(self, data, metadata=None, *, transient=None, update=False):
        done = threading.Event()
        self.jobs.put(done.set)
        if not done.wait(5):
            self.timed_out += 1
        self.sent.append((threading.current_thread(), data))

    def clear_output(self, wait=False):
        self.sent.append((threading.current_thread(), {"clear": wait}))

    def close(self):
        self.jobs.put(None)
        self.io_thread.join(10)


def _kernel_like_shell(publisher):
    session = types.SimpleNamespace(send=lambda *args, **kwargs: None)
    hook = types.SimpleNamespace(session=session, pub_socket=object(), parent_header={})
    return types.SimpleNamespace(display_pub=publisher, displayhook=hook)


class _LockedStream:
    """Standard output that many threads may write to at once."""

    name = "<stdout>"

    def __init__(self):
        self.parts = []
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.parts.append(text)
        return len(text)

    def flush(self):
        pass


def test_batched_forwarding_from_many_threads_loses_nothing(monkeypatch):
    # Threads that a run starts write without pause, and go on writing after it
    # has ended and while the next runs start and end: every write is passed on
    # once and in its thread's order, a run records only its own threads' text,
    # nothing is passed on as a run's once its capture has ended, and the
    # publisher's I/O thread, which writes itself while a publish waits for
    # it, never stalls.
    out = _LockedStream()
    monkeypatch.setattr(sys, "stdout", out)
    publisher = _KernelLikePublisher()
    manager = OstrelCaptureManager(metadata=META, ipython_shell=_kernel_like_shell(publisher))
    errors = []
    lines_per_thread = 2000

    def writer(r, k):
        try:
            for i in range(lines_per_thread):
                sys.stdout.write(f"{r}.{k}:{i}\n")
        except BaseException as exc:  # noqa: BLE001 - any failure is the finding
            errors.append(exc)

    late, runs, threads = [], [], []
    try:
        for r in range(4):
            captured = []
            runs.append(captured)
            manager.wrap_methods(captured, verbose=False)
            started = [threading.Thread(target=writer, args=(r, k)) for k in range(3)]
            threads += started
            for t in started:
                t.start()
            time.sleep(0.02)
            manager.unwrap_methods()
            ended = len(publisher.sent)
            time.sleep(0.08)  # longer than the batch delay
            late.extend(publisher.sent[ended:])
    finally:
        for t in threads:
            t.join(60)
        publisher.close()
    assert errors == [] and publisher.timed_out == 0
    assert late == []
    assert any(runs)
    for r, captured in enumerate(runs):
        assert all(record.text.startswith(f"{r}.") for record in captured)
    lines = "".join(out.parts).splitlines()
    for r in range(4):
        for k in range(3):
            mine = [line for line in lines if line.startswith(f"{r}.{k}:")]
            assert mine == [f"{r}.{k}:{i}" for i in range(lines_per_thread)]


def test_batching_ends_with_the_capture(monkeypatch):
    # Text held back for a batch goes out while the run is quiet, and what is
    # held when the run ends goes out before it has ended: after each run no
    # thread of the batching is left, and the next run sees the threads the
    # first one saw.
    out = _LockedStream()
    monkeypatch.setattr(sys, "stdout", out)
    publisher = _KernelLikePublisher()
    before = set(threading.enumerate())

    def passed_on():
        return "".join(d.get("application/vnd.jupyter.stdout", "") for _, d in publisher.sent)

    try:
        for run in range(5):
            manager = OstrelCaptureManager(metadata=META, ipython_shell=_kernel_like_shell(publisher))
            manager.wrap_methods([], verbose=False)
            sent = len(passed_on())
            sys.stdout.write("progress")  # ends no line: held back
            if run == 0:
                deadline = time.monotonic() + 30  # watchdog only: it goes out within a batch delay
                while not passed_on().endswith("progress") and time.monotonic() < deadline:
                    time.sleep(0.01)
                assert passed_on().endswith("progress"), "held-back text did not go out while the run was quiet"
            for i in range(15):  # beyond the lines that go out one by one
                print(" line", i)
            sys.stdout.write("last")
            manager.unwrap_methods()
            assert set(threading.enumerate()) == before
            assert passed_on()[sent:] == "progress" + "".join(f" line {i}\n" for i in range(15)) + "last"
    finally:
        publisher.close()


def test_a_capture_records_its_own_threads_only(streams):
    # While a run is captured on one thread, a thread that was running already
    # (the main thread while a component runs in another thread) writes,
    # displays and clears: all of it passes on to where it was going,
    # unrecorded, even with send_to_front off. A thread the run starts is the
    # run's.
    out, err = streams()
    publisher = types.SimpleNamespace(sent=[])
    publisher.publish = lambda data, metadata=None, *, transient=None, update=False: publisher.sent.append(data)
    publisher.clear_output = lambda wait=False: publisher.sent.append({"clear": wait})
    manager = OstrelCaptureManager(metadata=META, ipython_shell=_kernel_like_shell(publisher))
    go, done = threading.Event(), threading.Event()

    def outsider():  # running before the capture begins
        go.wait(30)
        print("outside out")
        print("outside err", file=sys.stderr)
        manager._display_pub.publish({"text/plain": "outside display"})
        manager._display_pub.clear_output(wait=True)
        done.set()

    outside = threading.Thread(target=outsider)
    outside.start()
    captured = []
    manager.wrap_methods(captured, send_to_front=False, verbose=False)
    try:
        go.set()
        assert done.wait(30)
        inner = threading.Thread(target=print, args=("started by the run",))
        inner.start()
        inner.join()
        print("the run's own")
    finally:
        manager.unwrap_methods()
        outside.join()
    assert records(captured) == [("stream", "stdout", "started by the run"), ("stream", "stdout", "\n"),
                                 ("stream", "stdout", "the run's own"), ("stream", "stdout", "\n")]
    assert text(out) == "outside out\n" and text(err) == "outside err\n"
    assert publisher.sent == [{"text/plain": "outside display"}, {"clear": True}]


MAIN_THREAD_FAILS = """
import sys, threading
from IPython.core.interactiveshell import InteractiveShell
from ostrel_core.components import OstrelComponentCodeCell

started, finish = threading.Event(), threading.Event()
sys.ostrel_test = (started, finish)
threading._register_atexit(finish.set)  # the run ends once the main thread is done
code = "import sys\\nprint('from the component')\\nsys.ostrel_test[0].set()\\nsys.ostrel_test[1].wait(60)\\n"
component = OstrelComponentCodeCell("6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", "background", code, None,
                                    InteractiveShell.instance())
threading.Thread(target=component.execute, kwargs={"send_to_front": False}).start()
assert started.wait(60)
print("from the main thread")
raise RuntimeError("the main thread fails")
"""


def test_main_thread_output_and_traceback_pass_a_component_running_in_a_thread(tmp_path):
    env = dict(os.environ, PYTHONPATH=ROOT)
    res = subprocess.run([sys.executable, "-c", MAIN_THREAD_FAILS], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120, env=env)
    shown = res.stdout + res.stderr
    assert res.returncode == 1, shown
    assert "from the main thread" in res.stdout and "from the component" not in shown
    assert "RuntimeError" in shown and "the main thread fails" in shown, shown


STUCK_PASS_ON = """
import inspect, os, signal, sys, threading, time, types
from ostrel_core.capture import OstrelCaptureManager

release, entered = threading.Event(), threading.Event()

class StuckStream:  # a thread's text that is passed on gets stuck here
    name = "<stdout>"
    def write(self, text):
        if threading.current_thread() is not threading.main_thread():
            entered.set()
            release.wait(30)
        return len(text)
    def flush(self):
        pass

sys.stdout = StuckStream()
publisher = types.SimpleNamespace(publish=lambda *a, **k: None, clear_output=lambda *a, **k: None)
hook = types.SimpleNamespace(session=types.SimpleNamespace(send=lambda *a, **k: None), pub_socket=object())
manager = OstrelCaptureManager(ipython_shell=types.SimpleNamespace(display_pub=publisher, displayhook=hook))
manager.wrap_methods([], send_to_front=True, verbose=False)
writer = threading.Thread(target=sys.stdout.write, args=("stuck\\n",))
writer.start()
assert entered.wait(30)
main, sent = threading.main_thread(), []

def interrupt():  # once the main thread is in unwrap_methods and has let the GIL go
    while sys._current_frames()[main.ident].f_lineno != UNWRAP_LINE:
        time.sleep(0.01)
    time.sleep(0.3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

UNWRAP_LINE = inspect.currentframe().f_lineno + 4
threading.Thread(target=interrupt, daemon=True).start()
threading.Timer(10, release.set).start()
try:
    manager.unwrap_methods()
except KeyboardInterrupt:
    os.write(1, f"{time.monotonic() - sent[0]:.3f}".encode())
release.set()
writer.join()
"""


def test_ctrl_c_interrupts_the_end_of_a_capture(tmp_path):
    # Another thread is stuck passing its text on when the capture ends:
    # unwrap_methods waits for it, and Ctrl-C ends that wait.
    env = dict(os.environ, PYTHONPATH=ROOT)
    res = subprocess.run([sys.executable, "-c", STUCK_PASS_ON], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120, env=env)
    assert res.returncode == 0 and res.stdout, res.stderr[-3000:]
    assert float(res.stdout) < 1.0


REENTRY = """
import json, os, sys, threading
from IPython.core.interactiveshell import InteractiveShell
from ostrel_core.capture import OstrelCaptureManager
from ostrel_core.components import OstrelComponentCodeCell

case, stack_kib = sys.argv[1], int(sys.argv[2])
result = {}

class PrintingStream:  # a stream whose write prints, into the capture that passes text on to it
    def write(self, text):
        print(text, end="")
        return len(text)

def run():
    left = []  # a capture left wrapped, verbose, as a cell may leave it
    OstrelCaptureManager({"component_id": "a", "component_name": "A"}).wrap_methods(left, verbose=True)
    if case == "two captures":
        second = []
        OstrelCaptureManager({"component_id": "b", "component_name": "B"}).wrap_methods(second, verbose=True)
        print("hello")
        result["second"] = [r.text for r in second]
    elif case == "component":
        component = OstrelComponentCodeCell("6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", "comp",
                                            "print('from the cell')", None, InteractiveShell.instance())
        component.execute()
        result["component"] = [r.text for r in component.captured]
    else:  # a saved write that leads back into the capture
        looping = OstrelCaptureManager()
        looping.wrap_methods([], verbose=False)
        looping._stdout_write = sys.stdout.write if case == "writing back" else PrintingStream().write
        try:
            print("hello")
        except RecursionError as exc:
            result["error"] = str(exc)
    result["left"] = [r.text for r in left]

if stack_kib:
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
os.write(2, ("RESULT " + json.dumps(result) + "\\n").encode())
"""

REENTRY_RESULTS = {
    "two captures": {"second": ["hello", "\n"], "left": ["[OstrelComponentName=B] hello\n", "hello", "\n"]},
    "component": {"component": ["from the cell", "\n"], "left": ["from the cell", "\n"]},
    "writing back": {"error": "", "left": []},
    "printing stream": {"error": "", "left": []},
}
LOOP_ERROR = ("output capture re-entered itself {}: a stream, display publisher or logger that it passes output "
              "on to writes back into it")


# Each case on the main thread (stack 0), and the captures alone on threads
# with small stacks, from the least a thread may have (32 KiB) up; a
# component's run, which may compile modules as it imports them, needs more
# than that on Python 3.9 whatever captures it. AddressSanitizer
# (tools/asan-test preloads its runtime) makes the frames of the compiled
# modules several times larger: there, one capture needs more than 32 KiB.
STACK_SCALE = 4 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1
REENTRY_RUNS = [(case, 0) for case in sorted(REENTRY_RESULTS)] + [
    (case, kib) for case in ("printing stream", "two captures", "writing back") for kib in (32, 64, 128)
]


@pytest.mark.parametrize("case, stack_kib", REENTRY_RUNS)
def test_captures_that_pass_output_to_each_other_never_crash_the_process(tmp_path, case, stack_kib):
    # Two verbose captures once passed every write back and forth until the C
    # stack overflowed; a capture whose output leads back into itself ends in
    # RecursionError, also on a thread with a small stack.
    env = dict(os.environ, PYTHONPATH=ROOT)
    res = subprocess.run([sys.executable, "-c", REENTRY, case, str(stack_kib * STACK_SCALE)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120, env=env)
    assert res.returncode == 0, res.stderr[-3000:]
    (line,) = [line for line in res.stderr.splitlines() if line.startswith("RESULT ")]
    result = json.loads(line[len("RESULT "):])
    if "error" in result:
        # As deep as the thread's stack has room for, up to 64 levels.
        depth = re.fullmatch(LOOP_ERROR.format(r"(\d+) times on this thread(, whose stack has no room for more)?"),
                             result["error"])
        assert depth, result["error"]
        assert 2 <= int(depth[1]) <= 64 and (depth[2] is None) == (int(depth[1]) == 64)
        if stack_kib == 0:
            assert result["error"] == LOOP_ERROR.format("64 times on this thread")
        result["error"] = ""
    assert result == REENTRY_RESULTS[case]
    if case in ("two captures", "component"):
        assert "hello\n" in res.stdout or "from the cell\n" in res.stdout
