"""Output capture (OstrelCaptureManager) and replay (OstrelCapturedIO)."""

import io
import logging
import sys
import threading
import time
from pathlib import Path

import pytest

from kernel_harness import outputs
from ostrel_core.capture import OstrelCapturedIO, OstrelCaptureManager
from ostrel_core.misc.models import OstrelCapturedModel

META = {"component_id": "c1", "component_name": "n"}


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
