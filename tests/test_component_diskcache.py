"""The disk tier of OstrelComponentCodeCell with real diskcache directories and
real forked writer processes: writes, read-back, failures, kills, cancels, the
component lock, clearing and restoring in a fresh process."""
import contextlib
import fcntl
import gc
import io
import math
import multiprocessing
import os
import pickle
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import diskcache
import pytest

import ostrel_core
from ostrel_core.components.tamrel import OstrelComponentCodeCell
from ostrel_core.misc import OstrelComponentStatus as CS
from ostrel_core.misc import OstrelDiskcacheStatus as DS
from ostrel_core.misc.models import (
    OstrelCacheModel,
    OstrelCapturedModel,
    OstrelComponentMetadataModel,
    OstrelComponentOutputsSummaryModel,
)

ID = "6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b"
OTHER_ID = "9d6c2b3a-1e0f-4a5b-8c7d-6e5f4a3b2c1d"
LOCK = "ostrel-lock:" + ID  # the component lock entry of the main store
ROOT = os.path.dirname(ostrel_core.__path__[0])


class Slow:
    """Pickles slowly, so a writer can be caught in the middle of its write."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __reduce__(self):
        time.sleep(self.seconds)
        return (Slow, (0,))


class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("refused")


def make(shell, ident=ID, code="x = 1", outputs=None, last=42, name="prep"):
    comp = OstrelComponentCodeCell(ident, name, code, OstrelComponentMetadataModel(diskcache=True), shell)
    comp.load_memory_cache(OstrelCacheModel(
        module_statements={"js": "__import__('importlib').import_module('json')"},
        non_module_outputs={"x": 1, "y": [1, 2]} if outputs is None else outputs,
        last_output=last,
        captured=[OstrelCapturedModel(type="stream", name="stdout", text="hi\n")],
        outputs_summary=OstrelComponentOutputsSummaryModel(objects=["x", "y"]),
    ))
    return comp


def stored(path, key, default=None):
    with diskcache.Cache(directory=str(path)) as c:
        return c.get(key, default=default)


def sub_keys(path):
    with diskcache.Cache(directory=os.path.join(str(path), "non_module_outputs")) as c:
        return list(c.iterkeys())


def wait_for_status(path, status, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if stored(path, "status") == status:
            return
        time.sleep(0.02)
    raise AssertionError(f"status never became {status}")


def test_in_process_write_and_read_back(shell, tmp_path):
    d = str(tmp_path / "c")
    comp = make(shell)
    assert comp.write_diskcache(d) is None
    assert comp.diskcache_status == DS.CACHED and comp.diskcache_dir == d
    assert stored(d, "status") == DS.CACHED and stored(d, "identifier") == ID and stored(d, "code") == "x = 1"
    assert stored(d, LOCK, "absent") == "absent"  # lock released
    assert sub_keys(d) == ["x", "y"]
    comp.clear_memory_cache()
    assert comp._last_output is None
    import json

    assert comp.last_output == 42 and comp.captured[0].text == "hi\n"
    assert comp.outputs == {"js": json, "x": 1, "y": [1, 2]}
    comp.use_diskcache = False
    assert comp.diskcache_dir is None and comp.outputs is None
    assert stored(d, "status") is None and os.path.isdir(d)


def test_forked_writer_join_and_read_back(shell, tmp_path):
    d = str(tmp_path / "c")
    comp = make(shell, last=Slow(0.3))
    proc = comp.write_diskcache(d, async_true=True)
    assert proc.name == f"OstrelComponentCodeCell-{ID}-diskcache"
    assert comp.diskcache_status == DS.UPDATING and comp.last_output is not None
    comp.join_diskcache_task()
    assert comp._diskcache_task is None and comp.diskcache_status == DS.CACHED
    comp.join_diskcache_task()  # second join: nothing
    comp.clear_memory_cache()
    assert comp.non_module_outputs == {"x": 1, "y": [1, 2]} and isinstance(comp.last_output, Slow)


def test_unpicklable_outputs(shell, tmp_path, capsys):
    # A last output that cannot be pickled is stored as None.
    d = str(tmp_path / "a")
    comp = make(shell, last=Unpicklable())
    comp.write_diskcache(d)
    assert comp.diskcache_status == DS.CACHED and stored(d, "last_output", "absent") is None

    # A non-module output that cannot be pickled fails the write, in process:
    # FAILED with the message shown, nothing raised, the other outputs kept.
    d = str(tmp_path / "b")
    comp = make(shell, outputs={"a": 1, "bad": Unpicklable(), "c": 3})
    assert comp.write_diskcache(d) is None
    assert comp.diskcache_status == DS.FAILED
    err = capsys.readouterr().err
    assert "there are non-serializable objects in the component 'prep'" in err
    with diskcache.Cache(directory=d) as c:
        assert sorted(c.iterkeys()) == ["_error_msg", "status"] and c.get("status") == DS.FAILED
    assert sub_keys(d) == ["a", "c"]

    # ... and in a forked writer, which exits with code 1.
    d = str(tmp_path / "c")
    comp = make(shell, outputs={"bad": Unpicklable()})
    proc = comp.write_diskcache(d, async_true=True)
    proc.join(20)
    assert proc.exitcode == 1
    capsys.readouterr()
    comp.join_diskcache_task()
    assert comp.diskcache_status == DS.FAILED
    err = capsys.readouterr().err
    assert err.count("non-serializable objects in the component 'prep'") == 1


def test_killed_writer_fails_and_lock_is_broken(shell, tmp_path, capsys):
    d = str(tmp_path / "c")
    comp = make(shell, outputs={"x": 1, "slow": Slow(60)})
    proc = comp.write_diskcache(d, async_true=True)
    wait_for_status(d, DS.UPDATING)
    time.sleep(0.2)
    assert stored(d, LOCK) is not None  # the writer holds the lock
    os.kill(proc.pid, signal.SIGKILL)
    comp.join_diskcache_task()
    assert comp.diskcache_status == DS.FAILED
    err = capsys.readouterr().err
    # A line of its own: the next message does not run on after it.
    assert "child process exited with code -9" in err and err.endswith("its outcome.\n"), err
    assert stored(d, "status") == DS.UPDATING and stored(d, LOCK) is not None  # left behind by the dead writer

    start = time.monotonic()
    comp.clear_diskcache()
    assert time.monotonic() - start < 5
    assert comp._diskcache_status == DS.UNCACHED and stored(d, LOCK, "absent") == "absent"

    comp._non_module_outputs = {"x": 1}
    comp.write_diskcache(d)
    assert comp.diskcache_status == DS.CACHED


@pytest.fixture
def interruptible():
    """Writers are forked with Python's interrupt handler, as during a kernel's cell
    run (a test runner started in the background may ignore SIGINT)."""
    saved = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, saved)


def test_cancel_interrupts_writer(shell, tmp_path, interruptible):
    d = str(tmp_path / "c")
    comp = make(shell, outputs={"slow": Slow(60)})
    assert comp.cancel_diskcache_task() is None and comp.diskcache_status == DS.UNCACHED
    comp.write_diskcache(d, async_true=True)
    wait_for_status(d, DS.UPDATING)
    time.sleep(0.2)
    start = time.monotonic()
    comp.cancel_diskcache_task()
    assert time.monotonic() - start < 10
    assert comp._diskcache_task is None and comp.diskcache_status == DS.FAILED
    assert stored(d, "_error_msg") == "Cache write interrupted in component 'prep'."
    assert stored(d, LOCK, "absent") == "absent"
    comp.cancel_diskcache_task()
    # Cancelling a writer that already finished reads its outcome back.
    comp._non_module_outputs = {"x": 1}
    proc = comp.write_diskcache(d, async_true=True)
    proc.join(20)
    comp.cancel_diskcache_task()
    assert comp.diskcache_status == DS.CACHED


def test_cancel_interrupts_a_writer_forked_while_interrupts_were_ignored(shell, tmp_path):
    # An idle kernel ignores SIGINT (a write started from another thread then),
    # and so does a process started in the background.
    saved = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        d = str(tmp_path / "c")
        comp = make(shell, outputs={"slow": Slow(20)})
        comp.write_diskcache(d, async_true=True)
    finally:
        signal.signal(signal.SIGINT, saved)
    wait_for_status(d, DS.UPDATING)
    start = time.monotonic()
    comp.cancel_diskcache_task()
    assert time.monotonic() - start < 10
    assert comp.diskcache_status == DS.FAILED
    assert stored(d, "_error_msg") == "Cache write interrupted in component 'prep'."


def test_clear_waits_for_writer_and_never_leaves_cached(shell, tmp_path):
    d = str(tmp_path / "c")
    comp = make(shell, outputs={"x": 1, "slow": Slow(1.0)})
    comp.write_diskcache(d, async_true=True)
    wait_for_status(d, DS.UPDATING)
    done = threading.Event()
    t = threading.Thread(target=lambda: (comp.clear_diskcache(), done.set()))
    t.start()
    assert not done.wait(0.3)  # waits for the writer's lock
    t.join(30)
    assert done.is_set()
    comp.join_diskcache_task()
    # The writer finished before the clear took the main cache: nothing is left
    # that claims to be cached.
    assert stored(d, "status") is None


def test_rewrite_drops_outputs_of_an_earlier_write(shell, tmp_path):
    d = str(tmp_path / "c")
    comp = make(shell, outputs={"a": 1, "b": 2})
    comp.write_diskcache(d)
    comp.load_memory_cache(OstrelCacheModel(module_statements={}, non_module_outputs={"a": 3}, captured=[]))
    comp.write_diskcache(d)
    comp.clear_memory_cache()
    assert sub_keys(d) == ["a"] and comp.non_module_outputs == {"a": 3}


def test_write_declined_once_memory_released(shell, tmp_path):
    d = str(tmp_path / "c")
    comp = make(shell)
    comp.write_diskcache(d)
    comp.clear_memory_cache()
    other = str(tmp_path / "other")
    assert comp.write_diskcache(other) is None and comp.write_diskcache(d, True) is None
    assert not os.path.exists(other) and comp.diskcache_dir == d and comp.diskcache_status == DS.CACHED
    assert comp.last_output == 42

    off = make(shell)
    off.use_diskcache = False
    assert off.write_diskcache(other) is None and not os.path.exists(other)


def test_join_reports_unreadable_cache(shell, tmp_path, capsys):
    d = str(tmp_path / "c")
    comp = make(shell)
    proc = comp.write_diskcache(d, async_true=True)
    proc.join(20)
    blocker = tmp_path / "file"
    blocker.write_text("x")
    comp._diskcache_dir = str(blocker / "sub")
    comp.join_diskcache_task()
    assert comp._diskcache_status == DS.FAILED
    assert "unable to read diskcache status (there is no cache in the directory)" in capsys.readouterr().err
    assert not os.path.exists(blocker / "sub")


def test_rmtree_only_removes_cache_directories(shell, tmp_path):
    d = str(tmp_path / "own")
    comp = make(shell, outputs={"big": b"x" * 100_000})
    comp.write_diskcache(d)
    comp.clear_diskcache(rmtree=True)
    assert not os.path.exists(d)

    # A directory that also holds the user's files keeps them.
    d = tmp_path / "shared"
    comp = make(shell)
    comp.write_diskcache(str(d))
    (d / "notes.txt").write_text("mine")
    comp.clear_diskcache(rmtree=True)
    assert (d / "notes.txt").read_text() == "mine" and stored(d, "status") is None

    # A symbolic link is never followed for removal.
    target = tmp_path / "target"
    link = tmp_path / "link"
    target.mkdir()
    link.symlink_to(target)
    comp = make(shell)
    comp.write_diskcache(str(link))
    del comp
    gc.collect()
    assert link.is_symlink() and target.is_dir()


def test_restore_declines_foreign_directory(shell, tmp_path):
    d = str(tmp_path / "theirs")
    owner = make(shell, ident=OTHER_ID)
    owner.write_diskcache(d)
    mine = make(shell)
    model = mine.to_model()
    model.diskcache_dir = d
    model.diskcache_status = "cached"
    model.execution_status = "successful"
    restored = OstrelComponentCodeCell.from_model(model)
    assert restored.diskcache_dir is None and restored.diskcache_status == DS.UNCACHED
    assert restored.last_output is None
    del restored
    gc.collect()
    assert stored(d, "status") == DS.CACHED and stored(d, "identifier") == OTHER_ID


RESTORE = textwrap.dedent(r"""
    import pickle, sys
    from ostrel_core.components import OstrelComponentCodeCell
    from ostrel_core.misc import OstrelComponentStatus, OstrelDiskcacheStatus
    model = pickle.loads(sys.stdin.buffer.read())
    comp = OstrelComponentCodeCell.from_model(model)
    assert comp.status == OstrelComponentStatus.SUCCESSFUL
    assert comp.diskcache_status == OstrelDiskcacheStatus.CACHED and comp._last_output is None
    print(repr((comp.last_output, comp.non_module_outputs, sorted(comp.outputs), comp.captured[0].text)))
    print(repr({k: v for k, v in comp._ipython_shell.user_ns.items() if k in ("x", "y", "js")}))
""")


def test_restore_in_fresh_process(shell, tmp_path):
    d = str(tmp_path / "c")
    comp = make(shell)
    comp.write_diskcache(d)
    model = comp.to_model()
    assert model.diskcache_status == "cached" and model.diskcache_dir == d
    env = dict(os.environ, PYTHONPATH=ROOT)
    res = subprocess.run([sys.executable, "-c", RESTORE], input=pickle.dumps(model), capture_output=True,
                         timeout=120, env=env, cwd=str(tmp_path))
    assert res.returncode == 0, res.stderr.decode()[-3000:]
    lines = res.stdout.decode().strip().splitlines()
    assert lines[-2] == repr((42, {"x": 1, "y": [1, 2]}, ["js", "x", "y"], "hi\n"))
    assert "'x': 1" in lines[-1] and "'js': <module 'json'" in lines[-1]


KEPT_AT_EXIT = textwrap.dedent(r"""
    import sys
    from ostrel_core.components import OstrelComponentCodeCell
    from ostrel_core.misc.models import OstrelCacheModel, OstrelComponentMetadataModel
    comp = OstrelComponentCodeCell("6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", "prep", "x = 1",
                                   OstrelComponentMetadataModel(diskcache=True), None)
    comp.load_memory_cache(OstrelCacheModel(module_statements={}, non_module_outputs={"x": 1}, last_output=42))
    comp.write_diskcache(sys.argv[1])
""")


def test_component_alive_at_interpreter_exit_keeps_cache_quietly(tmp_path):
    # The component is still referenced when the interpreter tears its modules down.
    d = str(tmp_path / "c")
    env = dict(os.environ, PYTHONPATH=ROOT)
    res = subprocess.run([sys.executable, "-c", KEPT_AT_EXIT, d], capture_output=True, timeout=120, env=env,
                         cwd=str(tmp_path))
    assert res.returncode == 0, res.stderr.decode()[-3000:]
    assert "Exception ignored" not in res.stderr.decode(), res.stderr.decode()[-3000:]
    assert stored(d, "status") == DS.CACHED and stored(d, "last_output") == 42


def test_load_diskcache_declines(shell, tmp_path):
    d = str(tmp_path / "c")
    make(shell).write_diskcache(d)
    regular = tmp_path / "file"
    regular.write_text("x")

    def fresh(ident=ID, code="x = 1", diskcache=True):
        return OstrelComponentCodeCell(ident, "n", code, OstrelComponentMetadataModel(diskcache=diskcache), None)

    for comp, path in [(fresh(diskcache=False), d), (fresh(), str(tmp_path / "missing")), (fresh(), str(regular)),
                       (fresh(ident=OTHER_ID), d), (fresh(code="x = 1 "), d)]:
        assert comp.load_diskcache(path) is False
        assert comp.status == CS.INVALID and comp._diskcache_dir is None and comp._outputs_summary is None
    assert not os.path.exists(tmp_path / "missing")

    with diskcache.Cache(directory=d) as c:
        c.set("status", DS.FAILED)
    assert fresh().load_diskcache(d) is False

    # A complete cache without summary or outputs still loads.
    e = str(tmp_path / "e")
    with diskcache.Cache(directory=e) as c:
        c.set("status", DS.CACHED)
        c.set("identifier", ID)
        c.set("code", "x = 1")
    comp = fresh()
    assert comp.load_diskcache(cache_dir=e) is True
    assert comp.status == CS.SUCCESSFUL and comp._non_module_outputs_names == []
    assert comp._outputs_summary == OstrelComponentOutputsSummaryModel() and comp.outputs is None


@pytest.mark.parametrize("exc, message", [
    (type("MyTypeError", (TypeError,), {})("x"),
     "Error: The cache can't be written to disk because there are non-serializable objects in the component "
     "'prep'. Remove those objects from the component and try again."),
    (KeyboardInterrupt(), "Cache write interrupted in component 'prep'."),
    # Disk-space advice only where space or the device is the cause.
    (FileNotFoundError(2, "gone"), "Error: Cache write failed in component 'prep' due to a filesystem error "
     "(FileNotFoundError: [Errno 2] gone)."),
    (PermissionError(13, "Permission denied"), "Error: Cache write failed in component 'prep' due to a filesystem "
     "error (PermissionError: [Errno 13] Permission denied)."),
    (OSError(28, "No space left on device"), "Error: Cache write failed in component 'prep' due to a filesystem "
     "error (OSError: [Errno 28] No space left on device). Check disk space and storage health."),
    (sqlite3.OperationalError("database or disk is full"), "Error: Cache write failed in component 'prep' "
     "(OperationalError: database or disk is full). Check disk space and storage health."),
    (sqlite3.OperationalError("unable to open database file"), "Error: Cache write failed in component 'prep' "
     "(OperationalError: unable to open database file)."),
    (ValueError(""), "Error: Cache write failed in component 'prep' (ValueError: )."),
    (pickle.PicklingError("no"), "Error: Cache write failed in component 'prep' (PicklingError: no)."),
])
def test_format_diskcache_error(shell, exc, message):
    assert make(shell)._format_diskcache_error(exc) == message


@contextlib.contextmanager
def read_only_directory(path):
    """`path` made a directory that this process cannot write: by its mode,
    or, for root (whom modes do not stop), by a read-only bind mount of it;
    skips where root cannot mount."""
    if os.geteuid() != 0:
        os.chmod(path, 0o555)
        try:
            yield
        finally:
            os.chmod(path, 0o755)
        return
    for args in (["--bind", path, path], ["-o", "remount,bind,ro", path]):
        made = subprocess.run(["mount", *args], capture_output=True, text=True)
        if made.returncode != 0:
            if args[0] != "--bind":
                subprocess.run(["umount", path], check=True)
            pytest.skip(f"cannot mount here: {made.stderr.strip()}")
    try:
        yield
    finally:
        subprocess.run(["umount", "-l", path], check=True)


@pytest.mark.parametrize("async_true", [False, True])
def test_a_write_into_a_directory_it_cannot_write_says_so(shell, tmp_path, capsys, async_true):
    # SQLite's own words are "unable to open database file"; the message
    # names the directory as the store library names one it cannot create.
    empty, cached = str(tmp_path / "empty"), str(tmp_path / "cached")
    os.makedirs(empty)
    writer = make(shell)
    writer.write_diskcache(cached)
    forget(writer)
    capsys.readouterr()
    for d in (empty, cached):
        with read_only_directory(d):
            comp = make(shell)
            comp.write_diskcache(d, async_true=async_true)
            if async_true:
                comp.join_diskcache_task()
            assert comp.diskcache_status == DS.FAILED
            err = capsys.readouterr().err
            assert f"Error: Cache write failed in component 'prep' in '{d}' due to a filesystem error (OSError: " \
                   f"[Errno " in err and f'] Cache directory "{d}" is not writable).' in err, err
            forget(comp)


def test_format_diskcache_error_refuses_non_exceptions(shell):
    with pytest.raises(TypeError, match="exc"):
        make(shell)._format_diskcache_error(ValueError)


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_zombie_lock_holder_counts_as_gone(shell, tmp_path):
    # A writer killed while it holds the lock, and not yet reaped by its parent:
    # its entry is broken at once.
    d = str(tmp_path / "c")
    comp = make(shell, outputs={"x": 1, "slow": Slow(60)})
    proc = comp.write_diskcache(d, async_true=True)
    wait_for_status(d, DS.UPDATING)
    time.sleep(0.2)
    assert stored(d, LOCK) is not None
    os.kill(proc.pid, signal.SIGKILL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process_state(proc.pid) == "Z":
            break
        time.sleep(0.02)
    else:
        raise AssertionError("the writer never became a zombie")
    done = threading.Event()
    threading.Thread(target=lambda: (comp.clear_diskcache(), done.set()), daemon=True).start()
    assert done.wait(10), "the clear waited for a zombie's lock"
    assert stored(d, LOCK, "absent") == "absent"
    assert process_state(proc.pid) == "Z"  # still unreaped
    comp.join_diskcache_task()


def test_writer_status_is_its_own_outcome_beside_another_writer(shell, tmp_path, capsys, caplog):
    # The same component written by two kernels at once (the same notebook open
    # twice): the second writer has withdrawn the first one's commit and holds
    # the cache, UPDATING, when the first one is joined. The first write
    # completed, but its cache is gone: UNCACHED with a warning, neither the
    # other's UPDATING nor CACHED.
    caplog.set_level("WARNING")
    d = str(tmp_path / "c")
    first = make(shell)
    second = make(shell, outputs={"x": 1, "slow": Slow(1.5)})
    first.write_diskcache(d, async_true=True).join(20)
    second.write_diskcache(d, async_true=True)
    wait_for_status(d, DS.UPDATING)
    first.join_diskcache_task()
    assert first.diskcache_status == DS.UNCACHED and first.diskcache_dir is None
    (message,) = restore_warnings(caplog)
    assert "it was cleared or rewritten since this component wrote it" in message
    second.join_diskcache_task()
    assert second.diskcache_status == DS.CACHED and stored(d, "status") == DS.CACHED
    assert sorted(sub_keys(d)) == ["slow", "x"] and "Error" not in capsys.readouterr().err


# Run as root in a mount namespace of its own, on a 4 MB tmpfs (argv[1]).
FULL_DISK = textwrap.dedent(r"""
    import json, os, sys, threading
    mnt = sys.argv[1]
    st = os.statvfs(mnt)
    assert st.f_blocks * st.f_frsize <= 16 * 2**20, "not the small test file system"
    from IPython.core.interactiveshell import InteractiveShell
    from ostrel_core.components import OstrelComponentCodeCell
    from ostrel_core.misc.models import OstrelCacheModel, OstrelComponentMetadataModel

    d, filler = os.path.join(mnt, "cache"), os.path.join(mnt, "filler")
    out = {}

    def fill():
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            for _ in range(16 * 256):  # never more than the file system holds
                os.write(fd, bytes(4096))
        except OSError:
            pass
        os.close(fd)

    class FillsDisk:  # pickled while the writer holds the component lock
        def __reduce__(self):
            fill()
            return (FillsDisk, ())

    def outputs(**values):
        return OstrelCacheModel(module_statements={}, non_module_outputs=values, last_output=42)

    comp = OstrelComponentCodeCell("6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", "prep", "x = 1",
                                   OstrelComponentMetadataModel(diskcache=True), InteractiveShell.instance())
    comp.load_memory_cache(outputs(x=1))
    comp.write_diskcache(d)
    model = comp.to_model()
    # The disk fills up in the middle of an in-process write.
    comp.load_memory_cache(outputs(a=FillsDisk(), b=os.urandom(100000)))
    comp.write_diskcache(d)
    out["write"] = comp.diskcache_status.name
    # While it is still full: a restore declines, a clear says why it failed.
    fill()
    listing = sorted(os.listdir(d))
    restored = OstrelComponentCodeCell.from_model(model)
    out["restore"] = [restored.diskcache_status.name, restored.diskcache_dir]
    out["restore added"] = sorted(set(os.listdir(d)) - set(listing))
    try:
        comp.clear_diskcache(rmtree=True)
        out["clear"] = "no error"
    except Exception as exc:
        out["clear"] = [type(exc).__name__, str(exc)]
    # Space again: the lock entry that the failed write could not remove holds
    # up nothing.
    os.unlink(filler)
    cleared = threading.Thread(target=comp.clear_diskcache, daemon=True)
    cleared.start()
    cleared.join(15)
    out["clear later"] = "hung" if cleared.is_alive() else comp._diskcache_status.name
    if not cleared.is_alive():
        comp.load_memory_cache(outputs(x=2))
        comp.write_diskcache(d)
        out["write later"] = comp.diskcache_status.name
    # A run whose old cache cannot be cleared (the disk full again) still
    # completes: its outputs reach the namespace, and the component owns the
    # old cache no more, so its model does not restore the old run.
    shell = comp._ipython_shell
    shell.user_ns["x"] = "before"
    fill()
    try:
        comp.execute(send_to_front=False)
        out["run"] = [comp.status.name, comp.diskcache_status.name, shell.user_ns["x"]]
    except Exception as exc:
        out["run"] = [type(exc).__name__, str(exc)]
    restored = OstrelComponentCodeCell.from_model(comp.to_model())
    out["restore after run"] = [restored.diskcache_status.name, restored.diskcache_dir, restored.last_output]
    restored._diskcache_dir = None
    print(json.dumps(out), flush=True)
    os._exit(0)
""")


def test_full_disk_write_restore_and_clear(tmp_path):
    import json
    import shutil

    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare to mount a small file system")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    script = tmp_path / "full_disk.py"
    script.write_text(FULL_DISK)
    env = dict(os.environ, PYTHONPATH=ROOT)
    command = (f"mount -t tmpfs -o size=4m tmpfs {mnt} || exit 77; "
               f"exec {sys.executable} {script} {mnt}")
    res = subprocess.run(["unshare", "-m", "sh", "-c", command], capture_output=True, text=True, timeout=120,
                         env=env, cwd=str(tmp_path))
    if res.returncode == 77:
        pytest.skip("cannot mount a small file system here")
    assert res.returncode == 0, res.stderr[-3000:]
    out = json.loads(res.stdout.strip().splitlines()[-1])
    assert out["write"] == "FAILED"
    # The failed write withdrew the cache: not restored, and nothing written.
    assert out["restore"] == ["UNCACHED", None]
    assert out["restore added"] == []
    kind, message = out["clear"]
    assert kind == "OSError" and message.startswith(
        f"Error: The disk cache of component 'prep' in '{mnt}/cache' could not be cleared (")
    assert message.endswith("Check disk space and storage health.")
    assert out["clear later"] == "UNCACHED" and out["write later"] == "CACHED"
    assert out["run"] == ["SUCCESSFUL", "UNCACHED", 1]
    assert out["restore after run"] == ["UNCACHED", None, None]
    assert res.stderr.count(f"Error: The disk cache of component 'prep' in '{mnt}/cache' could not be cleared (") == 1


# ---------------------------------------------------------------------------
# Restores that cannot load, caches changed under a reader, the lock key
# ---------------------------------------------------------------------------

def cache_state(path):
    """Every file of a cache directory (less SQLite's transient files) and the
    rows of both stores, as stored: what must not change when a restore
    declines."""
    files = sorted(os.path.relpath(os.path.join(root, name), path)
                   for root, _, names in os.walk(path) for name in names
                   if not name.endswith(("-wal", "-shm", "-journal")))
    rows = []
    for db in (os.path.join(path, "cache.db"), os.path.join(path, "non_module_outputs", "cache.db")):
        con = sqlite3.connect(db)
        try:
            rows.append(con.execute("SELECT key, raw, mode, filename, value FROM Cache ORDER BY key").fetchall())
        finally:
            con.close()
    return files, rows


def restore_warnings(caplog):
    return [r.getMessage() for r in caplog.records if "was not restored" in r.getMessage()
            or "is no longer read" in r.getMessage()]


@pytest.mark.parametrize("payload", [3, b"p" * 100_000])  # kept in the database, or in a file of its own
def test_restore_that_cannot_load_declines_and_keeps_the_directory(shell, tmp_path, caplog, monkeypatch, payload):
    mods = tmp_path / "mods"
    mods.mkdir()
    (mods / "vanishing_mod.py").write_text("class Thing:\n    def __init__(self, n):\n        self.n = n\n")
    monkeypatch.syspath_prepend(str(mods))
    import vanishing_mod

    d = str(tmp_path / "c")
    comp = make(shell, outputs={"thing": vanishing_mod.Thing(payload), "x": 1})
    comp.write_diskcache(d)
    model = comp.to_model()
    before = cache_state(d)
    # The module is gone when the cache is restored (another environment).
    shutil.rmtree(mods)
    del sys.modules["vanishing_mod"]
    caplog.set_level("WARNING")
    restored = OstrelComponentCodeCell.from_model(model)
    assert restored.diskcache_status == DS.UNCACHED and restored.diskcache_dir is None
    assert restored.outputs is None
    (message,) = restore_warnings(caplog)
    assert f"component 'prep' in '{d}'" in message and "ModuleNotFoundError" in message and "vanishing_mod" in message
    del restored
    gc.collect()
    assert cache_state(d) == before

    # A component whose restore raises is half-built: collecting it removes nothing.
    e = str(tmp_path / "e")
    with diskcache.Cache(directory=e) as c:
        c.set("status", DS.CACHED)
        c.set("identifier", 5)
    model.diskcache_dir = e
    with pytest.raises(TypeError):
        OstrelComponentCodeCell.from_model(model)
    gc.collect()
    assert stored(e, "identifier") == 5


def test_cache_removed_or_rewritten_under_a_restored_component(shell, tmp_path, caplog):
    caplog.set_level("WARNING")
    d = str(tmp_path / "c")
    writer = make(shell)
    writer.write_diskcache(d)
    model = writer.to_model()

    def restored():
        comp = OstrelComponentCodeCell.from_model(model)
        assert comp.diskcache_status == DS.CACHED and comp.last_output == 42
        caplog.clear()
        return comp

    def declined(comp, cause):
        assert comp.diskcache_status == DS.UNCACHED and comp.diskcache_dir is None
        (message,) = restore_warnings(caplog)
        assert f"component 'prep' in '{d}' is no longer read: {cause}" in message
        # Declined once: later reads neither warn again nor touch the disk.
        assert comp.last_output is None and comp.outputs is None and len(restore_warnings(caplog)) == 1

    comp = restored()
    shutil.rmtree(d)
    assert comp.last_output is None
    declined(comp, "the cache was removed")
    assert not os.path.exists(d)  # not recreated by the read

    for emptied in (d, os.path.join(d, "non_module_outputs")):
        writer.write_diskcache(d)
        model = writer.to_model()
        comp = restored()
        with diskcache.Cache(directory=emptied) as c:
            c.clear()
        assert comp.non_module_outputs is None
        declined(comp, "it was cleared or rewritten" if emptied == d else "some of its outputs are missing")

    # Rewritten by another kernel: the values of that write are not served as this one's.
    writer.write_diskcache(d)
    model = writer.to_model()
    comp = restored()
    other = make(shell, outputs={"x": 2}, last=43)
    other.write_diskcache(d)
    assert comp.captured is None
    declined(comp, "it was cleared or rewritten")
    assert stored(d, "last_output") == 43
    # Collected, the first writer leaves the other one's cache alone; the
    # other one owns it.
    del writer, comp
    gc.collect()
    assert stored(d, "last_output") == 43
    del other
    gc.collect()
    assert not os.path.exists(d)


REWRITES = {}


def rewritten_first(value):
    """Unpickled by a reader: another process rewrites the cache completely
    (REWRITES["job"]) before the reader goes on."""
    job = REWRITES.pop("job", None)
    if job is not None:
        proc = multiprocessing.get_context("fork").Process(target=job)
        proc.start()
        proc.join(60)
        assert proc.exitcode == 0
    return value


class RewrittenWhileRead:
    def __init__(self, value):
        self.value = value

    def __reduce__(self):
        return (rewritten_first, (self.value,))


@pytest.mark.parametrize("form", ["current", "earlier"])
def test_a_cache_rewritten_while_it_is_restored(shell, tmp_path, caplog, form):
    # No process has the databases open when the restore begins; another
    # kernel rewrites the cache while the restore reads it.
    caplog.set_level("WARNING")
    d = str(tmp_path / "c")
    if form == "current":
        comp = make(shell, outputs={"a": 1}, last=RewrittenWhileRead(1))
        comp.write_diskcache(d)
        forget(comp)
    else:  # written before commit entries existed
        with diskcache.Cache(directory=d) as c:
            for key, value in [("status", DS.CACHED), ("identifier", ID), ("code", "x = 1"),
                               ("module_statements", {}), ("last_output", RewrittenWhileRead(1)), ("captured", []),
                               ("outputs_summary", OstrelComponentOutputsSummaryModel())]:
                c.set(key, value)
        with diskcache.Cache(directory=os.path.join(d, "non_module_outputs")) as c:
            c.set("a", 1)
    assert sorted(os.listdir(d)) == ["cache.db", "non_module_outputs"]

    def rewrite():
        other = make(shell, outputs={"a": 2}, last=2)
        other.write_diskcache(d)
        forget(other)

    REWRITES["job"] = rewrite
    shell.user_ns.pop("a", None)
    comp = OstrelComponentCodeCell(ID, "prep", "x = 1", OstrelComponentMetadataModel(diskcache=True), shell)
    # Neither the first write nor a mix of the two is restored.
    assert comp.load_diskcache(d) is False and "a" not in shell.user_ns
    assert "job" not in REWRITES
    (message,) = restore_warnings(caplog)
    assert "changed while it was read" in message, message
    # The rewritten cache itself is restored whole.
    assert comp.load_diskcache(d) is True and shell.user_ns["a"] == 2 and comp.last_output == 2
    forget(comp)


IDENTIFIER_CASES = [
    ("status", {"x": 1, "status": 2}),  # the identifier names a field of the main store
    ("out", {"out": 1, "code": 2, "identifier": 3}),  # ... and an output
]


@pytest.mark.parametrize("ident, outputs", IDENTIFIER_CASES)
def test_identifier_may_name_a_field_or_an_output(shell, tmp_path, ident, outputs):
    d = str(tmp_path / "c")
    comp = make(shell, ident=ident, outputs=outputs)
    comp.write_diskcache(d)
    assert comp.diskcache_status == DS.CACHED
    comp.write_diskcache(d, async_true=True)
    comp.join_diskcache_task()
    assert comp.diskcache_status == DS.CACHED and sorted(sub_keys(d)) == sorted(outputs)
    restored = OstrelComponentCodeCell.from_model(comp.to_model())
    assert restored.diskcache_status == DS.CACHED and restored.non_module_outputs == outputs
    done = threading.Event()
    threading.Thread(target=lambda: (restored.clear_diskcache(), done.set()), daemon=True).start()
    assert done.wait(20), "the clear waits for a lock that nobody holds"
    assert stored(d, "status") is None and sub_keys(d) == []
    comp.write_diskcache(d)
    comp.clear_diskcache(rmtree=True)
    assert not os.path.exists(d)


def dead_pid():
    proc = subprocess.run(["sh", "-c", "echo $$"], capture_output=True, text=True, check=True)
    return int(proc.stdout)


def test_cache_of_the_earlier_form_is_read_and_its_lock_broken(shell, tmp_path):
    # Written as caches were before commit entries: the lock keyed by the bare
    # identifier, here left by a writer that was killed.
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    stale = ("ostrel-lock", boot, os.readlink("/proc/self/ns/pid"), dead_pid(), 0, "token")
    d = str(tmp_path / "c")
    with diskcache.Cache(directory=d) as c:
        for key, value in [("status", DS.CACHED), ("identifier", ID), ("code", "x = 1"), ("module_statements", {}),
                           ("last_output", 42), ("captured", []),
                           ("outputs_summary", OstrelComponentOutputsSummaryModel()), (ID, stale)]:
            c.set(key, value)
    with diskcache.Cache(directory=os.path.join(d, "non_module_outputs")) as c:
        c.set("a", 1)
        c.set(ID, stale)
    comp = OstrelComponentCodeCell(ID, "prep", "x = 1", OstrelComponentMetadataModel(diskcache=True), shell)
    assert comp.load_diskcache(d) is True
    assert comp.non_module_outputs == {"a": 1} and comp.last_output == 42
    writer = make(shell)
    writer.write_diskcache(d)  # breaks the stale lock instead of waiting for ever
    assert writer.diskcache_status == DS.CACHED and stored(d, ID, "absent") == "absent"
    assert comp.last_output is None and comp.diskcache_status == DS.UNCACHED


def test_cache_without_checks_is_read(shell, tmp_path):
    # Written before commit entries held checks: the entry is (token, names).
    d = str(tmp_path / "c")
    comp = make(shell)
    comp.write_diskcache(d)
    model = comp.to_model()
    forget(comp)
    with diskcache.Cache(directory=d) as c:
        c.set("ostrel-commit", c.get("ostrel-commit")[:2])
    restored = OstrelComponentCodeCell.from_model(model)
    assert restored.diskcache_status == DS.CACHED and restored.last_output == 42
    assert restored.non_module_outputs == {"x": 1, "y": [1, 2]}
    forget(restored)


def test_values_the_database_keeps_as_they_are_come_back_whole(shell, tmp_path, caplog):
    # Floats, integers, text and bytes are kept in the database itself; a NaN
    # (numpy.nan is a float) is one that SQLite cannot keep, and so is text
    # with lone surrogates (os.fsdecode of a file name that is not UTF-8),
    # short or long (long text goes to a file of its own), in an output or in
    # the cell's code.
    caplog.set_level("WARNING")
    d = str(tmp_path / "c")
    outputs = {"nan": float("nan"), "neg_zero": -0.0, "inf": float("-inf"), "big": 2 ** 64, "small": -2 ** 63,
               "text": "a\x00b\r\n", "data": b"\x00\xff", "fs_name": os.fsdecode(b"caf\xe9.csv"),
               "fs_names": os.fsdecode(b"\xff\xfe/") * 20_000}
    comp = make(shell, outputs=outputs, last=float("nan"), code="name = '\udce9'")
    comp.write_diskcache(d)
    model = comp.to_model()
    forget(comp)
    restored = OstrelComponentCodeCell.from_model(model)
    assert restored.diskcache_status == DS.CACHED, restore_warnings(caplog)
    for component in (restored, OstrelComponentCodeCell.from_model(model)):
        values = component.non_module_outputs
        assert values is not None, restore_warnings(caplog)
        assert math.isnan(values.pop("nan")) and math.isnan(component.last_output)
        expected = dict(outputs)
        del expected["nan"]
        assert values == expected and math.copysign(1, values["neg_zero"]) == -1
        assert [type(v) for v in values.values()] == [type(v) for v in expected.values()]
        forget(component)
    assert restore_warnings(caplog) == []


def test_a_directory_and_a_name_that_are_not_utf8(shell, tmp_path, capsys):
    # os.fsdecode gives names that are not UTF-8 lone surrogates; messages show
    # them escaped.
    d = os.path.join(str(tmp_path), os.fsdecode(b"caf\xe9"))
    name = os.fsdecode(b"n\xe9")
    comp = make(shell, name=name)
    comp.write_diskcache(d)
    restored = OstrelComponentCodeCell.from_model(comp.to_model())
    assert restored.diskcache_status == DS.CACHED and restored.last_output == 42
    forget(comp)
    forget(restored)
    for async_true in (False, True):
        bad = make(shell, outputs={"bad": Unpicklable()}, name=name)
        bad.write_diskcache(d, async_true=async_true)
        bad.join_diskcache_task()
        assert bad.diskcache_status == DS.FAILED
        assert capsys.readouterr().err.count("non-serializable objects in the component 'n\\udce9'") == 1
        forget(bad)


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_large_values_come_back_whole(shell, tmp_path, protocol):
    # Values in files of their own, in stores made with either pickle protocol
    # (2 names classes by lines of text).
    import numpy as np

    d = str(tmp_path / "c")
    for store in (d, os.path.join(d, "non_module_outputs")):
        diskcache.Cache(directory=store, disk_pickle_protocol=protocol).close()
    outputs = {"arr": np.arange(300_000, dtype=np.float64), "bin": b"b" * 100_000,
               "nested": [b"p" * 100_000, {"t": "t" * 100_000, "arr": np.ones((50, 400), dtype=np.int8)}]}
    comp = make(shell, outputs=outputs, last=np.full((300, 300), 7.5))
    comp.write_diskcache(d)
    model = comp.to_model()
    forget(comp)
    restored = OstrelComponentCodeCell.from_model(model)
    assert restored.diskcache_status == DS.CACHED
    values = restored.non_module_outputs
    assert np.array_equal(values["arr"], outputs["arr"]) and values["bin"] == outputs["bin"]
    assert values["nested"][0] == outputs["nested"][0] and values["nested"][1]["t"] == outputs["nested"][1]["t"]
    assert np.array_equal(values["nested"][1]["arr"], outputs["nested"][1]["arr"])
    assert np.array_equal(restored.last_output, np.full((300, 300), 7.5))
    forget(restored)


def test_write_to_a_directory_that_cannot_be_written_gives_one_message(shell, tmp_path, capfd):
    d = tmp_path / "c"
    (d / "cache.db").mkdir(parents=True)  # the database cannot be opened, even by root
    for async_true in (False, True):
        comp = make(shell)
        comp.write_diskcache(str(d), async_true=async_true)
        comp.join_diskcache_task()
        assert comp.diskcache_status == DS.FAILED
        err = capfd.readouterr().err
        assert err.count("Cache write failed") == 1 and "Traceback" not in err, err
        assert f"Cache write failed in component 'prep' in '{d}' (OperationalError: " in err
        assert "Check disk space" not in err


# ---------------------------------------------------------------------------
# Kills and concurrent processes on one directory
# ---------------------------------------------------------------------------

def outputs_of(n):
    """Outputs of write number `n`: every one of them tells which write it came
    from, one large enough to be stored in a file of its own."""
    return {"a": n, "b": [n] * 50, "c": n.to_bytes(8, "big") * 10_000, "d": str(n) * 100}


def writer_of(shell, n):
    return make(shell, outputs=outputs_of(n), last=n)


def forget(comp):
    # These components share one directory that they do not own alone: their
    # collection must not remove it.
    comp._diskcache_dir = None


def restore_checked(shell, d):
    """Restores `d` in a new component: None when declined, else the number of
    the one write that every output read back comes from."""
    comp = OstrelComponentCodeCell(ID, "prep", "x = 1", OstrelComponentMetadataModel(diskcache=True), shell)
    try:
        if not comp.load_diskcache(d):
            return None
        n = comp.last_output
        outputs = comp.non_module_outputs
        if comp.diskcache_status != DS.CACHED:
            return None  # changed since, and declined: nothing partial was served
        assert isinstance(n, int) and outputs == outputs_of(n), f"partial or mixed cache: {n!r} {outputs!r:.200}"
        return n
    finally:
        forget(comp)


def check_directory(d):
    """restore_checked in a pool worker: (its result, the seconds it took)."""
    from IPython.core.interactiveshell import InteractiveShell

    start = time.monotonic()
    got = restore_checked(InteractiveShell.instance(), d)
    return got, time.monotonic() - start


def test_random_kills_of_writers_and_clearers_never_leave_a_partial_cache(shell, tmp_path):
    # Batches of forked writers and clearers, one per directory, each killed
    # at a random point of its work (a few run to their end); then every
    # directory is restored and checked, in parallel.
    rng = random.Random(18)
    ctx = multiprocessing.get_context("fork")
    dirs = [str(tmp_path / f"c{i}") for i in range(8)]
    start = time.monotonic()
    for d in dirs:
        comp = writer_of(shell, 0)
        comp.write_diskcache(d)
        forget(comp)
    # Kill times span a write; the span follows how many kills land before
    # the work is done (the machine's speed varies).
    span = (time.monotonic() - start) / len(dirs) * 3
    complete = {d: 0 for d in dirs}
    n, kills, seen = 0, 0, {"cached": 0, "declined": 0}
    slowest = {"join": 0.0, "restore": 0.0}
    with ctx.Pool(4) as pool:
        while kills < 120:
            batch = []
            for d in dirs:
                n += 1
                comp = writer_of(shell, n)
                if rng.random() < 0.6:
                    proc = comp.write_diskcache(d, async_true=True)
                else:
                    comp._diskcache_dir = d
                    proc = ctx.Process(target=comp.clear_diskcache)
                    proc.start()
                at = time.monotonic() + rng.uniform(0, span) if rng.random() < 0.85 else None
                batch.append((at, d, n, comp, proc))
            landed = 0
            for at, d, n_, comp, proc in sorted(batch, key=lambda b: b[0] or float("inf")):
                if at is not None:
                    time.sleep(max(0.0, at - time.monotonic()))
                    try:
                        os.kill(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass  # ended, and reaped by a later start
                proc.join(60)
                landed += proc.exitcode == -signal.SIGKILL
                if comp._diskcache_task is not None:
                    joined = time.monotonic()
                    comp.join_diskcache_task()
                    slowest["join"] = max(slowest["join"], time.monotonic() - joined)
                forget(comp)
            kills += landed
            span *= 0.7 if landed < len(dirs) // 2 else 1.2
            for (at, d, n_, comp, proc), (got, took) in zip(batch, pool.map(check_directory, [b[1] for b in batch])):
                slowest["restore"] = max(slowest["restore"], took)
                # The last complete write, the killed writer's own when it got
                # to its commit, or nothing.
                writes = comp._diskcache_generation is not None
                assert got is None or got == complete[d] or (writes and got == n_), (got, complete[d], n_)
                seen["cached" if got is not None else "declined"] += 1
                complete[d] = got
        pool.close()
        pool.join()
    assert seen["cached"] > 10 and seen["declined"] > 10, seen
    print(f"{kills} kills, restores: {seen}, slowest: {slowest}")
    # Nothing that a killed writer leaves behind is waited on (SQLite's readers
    # retry for about 10 s on a log index that nobody can repair).
    assert max(slowest.values()) < 5, slowest


def soak_worker(shell, d, seed, deadline, channel):
    rng = random.Random(seed)
    stats = {"write": 0, "clear": 0, "restored": 0, "declined": 0, "errors": []}
    try:
        while time.monotonic() < deadline:
            pick = rng.random()
            if pick < 0.12:
                comp = writer_of(shell, seed * 1_000_000 + stats["write"])
                comp.write_diskcache(d)
                stats["write"] += 1
            elif pick < 0.16:
                comp = writer_of(shell, 0)
                comp._diskcache_dir = d
                comp.clear_diskcache()
                stats["clear"] += 1
            else:
                comp = None
                stats["restored" if restore_checked(shell, d) is not None else "declined"] += 1
            if comp is not None:
                forget(comp)
    except Exception as exc:  # reported to the test, which fails on it
        stats["errors"].append(f"{type(exc).__name__}: {exc}")
    channel.send(stats)
    channel.close()


def test_processes_writing_clearing_and_restoring_one_directory(shell, tmp_path, capfd):
    # Two, then three processes (kernels with the same notebook open), each
    # writing, clearing and restoring the same component's directory.
    ctx = multiprocessing.get_context("fork")
    d = str(tmp_path / "c")
    totals = {"write": 0, "clear": 0, "restored": 0, "declined": 0}
    for count, seconds in ((2, 12), (3, 18)):
        deadline = time.monotonic() + seconds
        started = []
        for i in range(count):
            receiver, sender = ctx.Pipe(duplex=False)
            proc = ctx.Process(target=soak_worker, args=(shell, d, 10 * count + i + 1, deadline, sender))
            proc.start()
            sender.close()
            started.append((proc, receiver))
        for proc, receiver in started:
            assert receiver.poll(seconds + 120), "a worker hangs"
            stats = receiver.recv()
            proc.join(30)
            assert stats["errors"] == [], stats["errors"][:5]
            for key in totals:
                totals[key] += stats[key]
    capfd.readouterr()
    print(totals)
    assert totals["restored"] > 20 and min(totals.values()) > 0, totals


def leave_a_stale_log_index(store_dir):
    """Leaves the store in `store_dir` as a writer killed in the middle of a
    commit leaves it: SQLite's log holds a fresh header and no frame, while
    the log's index still describes the log before it. A reader that trusts
    that index retries for about 10 s before it gives up."""
    wal, shm = (os.path.join(store_dir, "cache.db" + end) for end in ("-wal", "-shm"))

    def writer():
        store = diskcache.Cache(directory=store_dir)
        store.get("status")
        with open(shm, "rb") as f:
            index = f.read()
        store.set("ostrel-test", 1)
        with open(shm, "r+b") as f:
            f.write(index)
        os.truncate(wal, 32)
        os.kill(os.getpid(), signal.SIGKILL)

    proc = multiprocessing.get_context("fork").Process(target=writer)
    proc.start()
    proc.join(60)
    assert proc.exitcode == -signal.SIGKILL and os.path.getsize(wal) == 32


def test_a_log_index_left_by_a_killed_writer_costs_no_wait(shell, tmp_path, capsys):
    d = str(tmp_path / "c")
    comp = make(shell)
    comp.write_diskcache(d)
    model = comp.to_model()
    forget(comp)
    for store in (d, os.path.join(d, "non_module_outputs")):
        leave_a_stale_log_index(store)
    before = directory_bytes(d)
    start = time.monotonic()
    restored = OstrelComponentCodeCell.from_model(model)
    assert time.monotonic() - start < 5
    assert restored.diskcache_status == DS.CACHED and restored.non_module_outputs == {"x": 1, "y": [1, 2]}
    assert directory_bytes(d) == before  # read as it is: nothing repaired, nothing added
    forget(restored)

    # The join of a writer killed in the middle of its write, and a restore.
    writer = make(shell, outputs={"x": 1, "slow": Slow(60)})
    proc = writer.write_diskcache(d, async_true=True)
    wait_for_status(d, DS.UPDATING)
    os.kill(proc.pid, signal.SIGKILL)
    proc.join(60)
    leave_a_stale_log_index(d)
    start = time.monotonic()
    writer.join_diskcache_task()
    assert time.monotonic() - start < 5
    assert writer.diskcache_status == DS.FAILED and "exited with code -9" in capsys.readouterr().err
    start = time.monotonic()
    assert OstrelComponentCodeCell.from_model(model).diskcache_status == DS.UNCACHED
    assert time.monotonic() - start < 5
    forget(writer)


@contextlib.contextmanager
def tmpfs_mount(path, *options):
    """A fresh tmpfs on `path` (a file system of its own: its own device
    number, inode numbers counted from the start); skips without the right
    to mount."""
    os.makedirs(path, exist_ok=True)
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", ",".join(("size=64m",) + options), "tmpfs", path],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], check=True)


def test_a_lock_of_another_file_system_with_the_index_inode_number_costs_no_wait(shell, tmp_path, monkeypatch):
    # The system's table of file locks names a file by device and inode
    # number; a lock on a file of another file system that has the same inode
    # number as the log's index is not the database's, and a log index that a
    # killed writer left is then read as it stands, without SQLite's retries.
    with tmpfs_mount(str(tmp_path / "a")) as a, tmpfs_mount(str(tmp_path / "b")) as b:
        d = os.path.join(a, "c")
        comp = make(shell)
        comp.write_diskcache(d)
        model = comp.to_model()
        forget(comp)
        leave_a_stale_log_index(d)
        index = os.stat(os.path.join(d, "cache.db-shm"))
        for n in range(index.st_ino + 1):
            fd = os.open(os.path.join(b, f"f{n}"), os.O_RDWR | os.O_CREAT)
            if os.fstat(fd).st_ino >= index.st_ino:
                break
            os.close(fd)
        if os.fstat(fd).st_ino != index.st_ino:
            os.close(fd)
            pytest.skip("this kernel numbers the inodes of tmpfs mounts together")
        os.ftruncate(fd, 4096)

        def restore():
            start = time.monotonic()
            restored = OstrelComponentCodeCell.from_model(model)
            took = time.monotonic() - start
            assert restored.diskcache_status == DS.CACHED and restored.non_module_outputs == {"x": 1, "y": [1, 2]}
            forget(restored)
            return took

        plain = restore()
        fcntl.lockf(fd, fcntl.LOCK_SH, 1, 128)  # the byte a connection to a database locks in its index
        try:
            assert any(f":{index.st_ino} 128 128" in line for line in open("/proc/locks"))
            # Each store read waited about 10 s while the lock was taken for the database's.
            assert restore() < 50 * plain
        finally:
            os.close(fd)

        # A connection that has the database open is found: its log is read
        # shared, not recovered from a copy.
        copies = []
        make_copy = tempfile.mkdtemp
        monkeypatch.setattr(tempfile, "mkdtemp", lambda *args, **kw: copies.append(kw) or make_copy(*args, **kw))
        with diskcache.Cache(directory=d) as connection:
            connection.set("ostrel-test", 2)
            assert os.path.getsize(os.path.join(d, "cache.db-wal")) > 32
            restore()
        assert copies == []


# ---------------------------------------------------------------------------
# A kernel restart between the write and the restore
# ---------------------------------------------------------------------------

RESTART_IDS = {"fn": "11111111-2222-4333-8444-555555555555", "cls": "21111111-2222-4333-8444-555555555555",
               "mod": "31111111-2222-4333-8444-555555555555"}
RESTART_CELLS = {
    "fn": "def double(x):\n    return 2 * x\nn = double(3)\n",
    "cls": "class Point:\n    def __init__(self, x):\n        self.x = x\n    def twice(self):\n"
           "        return Point(2 * self.x)\np = Point(2)\np\n",
    "mod": "import helper_mod\nthing = helper_mod.Thing(5)\n",
}

RESTART_WRITE = """
import pickle
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelComponentMetadataModel
models, comps = {{}}, {{}}
for key, code in {cells!r}.items():
    comp = comps[key] = OstrelComponentCodeCell({ids!r}[key], key, code, OstrelComponentMetadataModel(diskcache=True))
    comp.execute(send_to_front=False)
    assert comp.status.name == "SUCCESSFUL", comp.exception_msg
    comp.write_diskcache({root!r} + "/" + key)
    assert comp.diskcache_status.name == "CACHED"
    models[key] = comp.to_model()
with open("models.pkl", "wb") as f:
    pickle.dump(models, f)
"""

RESTART_RESTORE = """
import pickle
from ostrel_core.components import OstrelComponentCodeCell
with open("models.pkl", "rb") as f:
    restored = {k: OstrelComponentCodeCell.from_model(m) for k, m in pickle.load(f).items()}
"""


def test_functions_and_classes_come_back_after_a_kernel_restart(tmp_path):
    from kernel_harness import start_kernel, stream_text

    root = str(tmp_path / "caches")
    (tmp_path / "helper_mod.py").write_text("class Thing:\n    def __init__(self, n):\n        self.n = n\n")
    with start_kernel(str(tmp_path)) as kernel:
        kernel.check(RESTART_WRITE.format(cells=RESTART_CELLS, ids=RESTART_IDS, root=root), timeout=90)
        kernel.manager.restart_kernel(now=False)
        kernel.client.wait_for_ready(timeout=60)
        # The module that one cell imported is gone in the new session.
        os.remove(tmp_path / "helper_mod.py")
        shutil.rmtree(tmp_path / "__pycache__", ignore_errors=True)
        before = cache_state(os.path.join(root, "mod"))
        messages = kernel.check(RESTART_RESTORE, timeout=60)
        status = kernel.value("{k: [c.diskcache_status.value, c.diskcache_dir] for k, c in restored.items()}")
        assert status == {"fn": ["cached", root + "/fn"], "cls": ["cached", root + "/cls"], "mod": ["uncached", None]}
        # Defined in the notebook, stored by value: they work again, in the
        # components' outputs and in the namespace they were pushed into.
        assert kernel.value("[restored['fn'].outputs['double'](4), restored['fn'].outputs['n'], double(5), n]") == [
            8, 6, 10, 6]
        assert kernel.value("[restored['cls'].last_output.twice().x, type(p).__name__, Point(7).twice().x]") == [
            4, "Point", 14]
        warnings = [line for line in stream_text(messages, "stderr").splitlines() if "was not restored" in line]
        assert len(warnings) == 1, stream_text(messages, "stderr")
        assert f"component 'mod' in '{root}/mod' was not restored: ModuleNotFoundError" in warnings[0]
        kernel.check("del restored\nimport gc\ngc.collect()")
        assert cache_state(os.path.join(root, "mod")) == before


# ---------------------------------------------------------------------------
# Every cached result is this write's own, whole and verified
# ---------------------------------------------------------------------------

class Gate:
    """Pickles once the file `path` exists (at most 60 s): holds a writer in
    the middle of its write, its lock held, until the test opens the gate."""

    def __init__(self, path):
        self.path = str(path)

    def __reduce__(self):
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path) and time.monotonic() < deadline:
            time.sleep(0.01)
        return (str, ("opened",))


class ReleasesOnPickle:
    """Drops the last reference to the objects in `holder` while it is pickled:
    a collection on the writing thread, in the middle of a write."""

    def __init__(self, holder):
        self.holder = holder

    def __reduce__(self):
        self.holder.clear()
        return (str, ("released",))


@pytest.mark.parametrize("where", ["another thread", "the writing thread"])
def test_collected_component_never_waits_and_leaves_a_newer_cache(shell, tmp_path, where):
    # A cell run again makes a new component with the same identifier; the old
    # one is collected later, while the new one writes the same directory.
    d = str(tmp_path / "c")
    old = make(shell, outputs={"x": 1}, last=41)
    old.write_diskcache(d)
    holder = [old]
    del old
    if where == "another thread":
        gate = tmp_path / "gate"
        new = make(shell, outputs={"x": 2, "g": Gate(gate)}, last=43)
        new.write_diskcache(d, async_true=True)
        wait_for_status(d, DS.UPDATING)  # the new writer holds the lock
        collector = threading.Thread(target=holder.clear, daemon=True)
        collector.start()
        collector.join(30)
        assert not collector.is_alive(), "the collection waits for the writer's lock"
        assert new._diskcache_task.is_alive()
        gate.touch()
        new.join_diskcache_task()
    else:
        new = make(shell, outputs={"x": 2, "g": ReleasesOnPickle(holder)}, last=43)
        writer = threading.Thread(target=new.write_diskcache, args=(d,), daemon=True)
        writer.start()
        writer.join(60)
        assert not writer.is_alive(), "the collection on the writing thread waits for the lock its thread holds"
        assert holder == []
    assert new.diskcache_status == DS.CACHED
    assert stored(d, "status") == DS.CACHED and stored(d, "last_output") == 43
    new.clear_memory_cache()
    assert new.last_output == 43 and new.non_module_outputs["x"] == 2 and new.diskcache_status == DS.CACHED


def test_a_restore_run_again_keeps_the_cache_it_loaded(shell, tmp_path, caplog):
    # `restored = OstrelComponentCodeCell.from_model(model)` run a second time:
    # the new component loads the cache before the earlier one is collected.
    caplog.set_level("WARNING")
    d = str(tmp_path / "c")
    comp = make(shell)
    comp.write_diskcache(d)
    model = comp.to_model()
    forget(comp)
    restored = OstrelComponentCodeCell.from_model(model)
    restored = OstrelComponentCodeCell.from_model(model)
    gc.collect()
    assert restored.last_output == 42 and restored.non_module_outputs == {"x": 1, "y": [1, 2]}
    assert restored.diskcache_status == DS.CACHED and restore_warnings(caplog) == []
    # The last component that holds it removes it, as before.
    del restored
    gc.collect()
    assert not os.path.exists(d)


def test_a_forked_childs_copy_leaves_the_parents_cache(shell, tmp_path):
    # A child forked from the kernel (a cell's os.fork(), a pool worker) that
    # drops its copy of a component: the cache stays the parent's.
    d = str(tmp_path / "c")
    comp = make(shell)
    comp.write_diskcache(d)
    child = os.fork()
    if child == 0:
        code = 1
        try:
            del comp
            gc.collect()
            code = 0 if os.path.exists(d) else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    comp._last_output = None  # read back from disk
    assert comp.diskcache_status == DS.CACHED and comp.last_output == 42
    del comp
    gc.collect()
    assert not os.path.exists(d)


def held_lock_entry():
    """The component lock entry of a writer of another kernel that holds the
    lock: it names this (live) process, so a forked writer waits for it."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    with open(f"/proc/{os.getpid()}/stat") as f:
        start = int(f.read().rsplit(")", 1)[1].split()[19])
    return ("ostrel-lock", boot, os.readlink("/proc/self/ns/pid"), os.getpid(), start, "another kernel's writer")


@pytest.mark.parametrize("end", ["killed", "cancelled"])
def test_writer_that_did_not_commit_never_takes_another_write_as_its_own(shell, tmp_path, capsys, interruptible,
                                                                         end):
    # Kernel A's cache is there; kernel B's forked writer ends before it takes
    # the lock (held meanwhile by another writer), so before it withdraws A's
    # commit.
    d = str(tmp_path / "c")
    theirs = make(shell, outputs={"x": 1}, last=41)
    theirs.write_diskcache(d)
    forget(theirs)
    with diskcache.Cache(directory=d) as c:
        c.set(LOCK, held_lock_entry())
    mine = make(shell, outputs={"x": 2}, last=42)
    proc = mine.write_diskcache(d, async_true=True)
    if end == "killed":
        os.kill(proc.pid, signal.SIGKILL)
        mine.join_diskcache_task()
        assert "child process exited with code -9" in capsys.readouterr().err
    else:
        mine.cancel_diskcache_task()
    assert mine.diskcache_status == DS.FAILED
    with diskcache.Cache(directory=d) as c:
        c.delete(LOCK)
    assert stored(d, "status") == DS.CACHED and stored(d, "last_output") == 41  # A's, untouched
    # B's model, after a restart, does not restore A's write as B's.
    restored = OstrelComponentCodeCell.from_model(mine.to_model())
    assert restored.diskcache_status == DS.UNCACHED and restored.diskcache_dir is None
    assert restored.last_output is None and restored.outputs is None
    del restored, mine
    gc.collect()
    assert stored(d, "last_output") == 41


def value_file(d, key):
    """Path of the value file that holds `key` of the store in `d`."""
    con = sqlite3.connect(f"file:{os.path.join(d, 'cache.db')}?mode=ro", uri=True)
    try:
        (filename,) = con.execute("SELECT filename FROM Cache WHERE key = ?", (key,)).fetchone()
    finally:
        con.close()
    assert filename, f"{key} is not in a value file"
    return os.path.join(d, filename)


def directory_bytes(path):
    """Every file under `path` with its bytes."""
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), path)] = f.read()
    return out


def crc32c(data):
    """CRC-32C (Castagnoli), bit by bit."""
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ table[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def test_checks_are_crc32c_of_the_stored_bytes(shell, tmp_path):
    # Caches written by earlier versions are checked against what they
    # recorded: the check of a value is the CRC-32C of its stored bytes,
    # whatever way a processor sums them (lengths around the stripes that long
    # runs are summed in, and odd tails).
    assert crc32c(b"123456789") == 0xE3069283
    rng = random.Random(5)
    outputs = {f"v{n}": rng.randbytes(n) for n in (40_000, 3 * 4096 * 4 + 7, 100_003)}
    outputs["obj"] = [rng.randbytes(50_001)]
    d = str(tmp_path / "c")
    comp = make(shell, outputs=outputs)
    comp.write_diskcache(d)
    forget(comp)
    _, names, checks, _ = stored(d, "ostrel-commit")
    sub = os.path.join(d, "non_module_outputs")
    for name, (_, size, check) in zip(names, checks):
        if name in outputs:
            with open(value_file(sub, name), "rb") as f:
                data = f.read()
            assert (size, check) == (len(data), crc32c(data)), name


DAMAGED_VALUES = [  # (store, key): large values live in files of their own
    ("non_module_outputs", "bin"), ("non_module_outputs", "text"), ("non_module_outputs", "obj"), ("", "last_output"),
    ("non_module_outputs", "large"),  # summed on a thread of its own as it is read
]


@pytest.mark.parametrize("how", ["truncated", "overwritten"])
@pytest.mark.parametrize("where, key", DAMAGED_VALUES)
def test_damaged_value_files_are_never_served(shell, tmp_path, caplog, where, key, how):
    caplog.set_level("WARNING")
    d = str(tmp_path / "c")
    outputs = {"bin": b"b" * 100_000, "text": "t" * 100_000, "obj": [b"p" * 100_000], "large": [b"g" * (9 << 20)]}
    comp = make(shell, outputs=outputs, last=b"L" * 100_000)
    comp.write_diskcache(d)
    model = comp.to_model()
    forget(comp)
    reader = OstrelComponentCodeCell.from_model(model)  # restored before the damage
    assert reader.diskcache_status == DS.CACHED
    path = value_file(os.path.join(d, where), key)
    with open(path, "r+b") as f:
        if how == "truncated":
            f.truncate(os.path.getsize(path) // 2)
        else:  # the same size, one byte changed in the middle of the value
            f.seek(os.path.getsize(path) - 1000)
            f.write(b"X")
    caplog.clear()
    value = reader.last_output if key == "last_output" else reader.non_module_outputs
    assert value is None and reader.diskcache_status == DS.UNCACHED
    (message,) = restore_warnings(caplog)
    assert f"component 'prep' in '{d}' is no longer read" in message and "damaged" in message, message
    forget(reader)

    caplog.clear()
    before = directory_bytes(d)
    restored = OstrelComponentCodeCell.from_model(model)
    assert restored.diskcache_status == DS.UNCACHED and restored.outputs is None
    (message,) = restore_warnings(caplog)
    assert f"component 'prep' in '{d}' was not restored" in message and "damaged" in message, message
    assert directory_bytes(d) == before


# Writes the cache, then writes it again while another connection keeps the
# database open, and ends at once: the second write is left in SQLite's log
# (and its index), as a process killed with the store open leaves it.
LEFT_IN_THE_LOG = textwrap.dedent(r"""
    import os, pickle, sqlite3, sys
    from IPython.core.interactiveshell import InteractiveShell
    from ostrel_core.components import OstrelComponentCodeCell
    from ostrel_core.misc.models import (OstrelCacheModel, OstrelCapturedModel, OstrelComponentMetadataModel)
    d = sys.argv[1]
    comp = OstrelComponentCodeCell("6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", "prep", "x = 1",
                                   OstrelComponentMetadataModel(diskcache=True), InteractiveShell.instance())
    comp.load_memory_cache(OstrelCacheModel(
        module_statements={}, non_module_outputs={"x": 1, "big": b"b" * 100_000}, last_output=42,
        captured=[OstrelCapturedModel(type="stream", name="stdout", text="hi\n")]))
    comp.write_diskcache(d)
    keeper = sqlite3.connect(os.path.join(d, "cache.db"))
    keeper.execute("SELECT count(*) FROM Cache").fetchall()
    comp.write_diskcache(d)
    assert comp.diskcache_status.name == "CACHED"
    sys.stdout.buffer.write(pickle.dumps(comp.to_model()))
    sys.stdout.flush()
    os._exit(0)
""")


@pytest.mark.parametrize("damage", ["none", "other code", "cache.db cut to 0 bytes", "cache.db cut to 1 byte",
                                    "sub-store cut to 0 bytes", "left in the log", "left in the log, index gone",
                                    "left in the log, log gone"])
def test_a_restore_changes_no_file(shell, tmp_path, caplog, damage):
    # Restored, declined or unreadable: the directory is left byte for byte as
    # it was, and no file is added (nor SQLite's log or index files).
    caplog.set_level("WARNING")
    d = str(tmp_path / "c")
    if damage.startswith("left in the log"):
        res = subprocess.run([sys.executable, "-c", LEFT_IN_THE_LOG, d], capture_output=True, timeout=120,
                             env=dict(os.environ, PYTHONPATH=ROOT), cwd=str(tmp_path))
        assert res.returncode == 0, res.stderr.decode()[-3000:]
        model = pickle.loads(res.stdout)
        assert os.path.getsize(os.path.join(d, "cache.db-wal")) > 0
        if damage.endswith("index gone"):
            os.remove(os.path.join(d, "cache.db-shm"))
        elif damage.endswith("log gone"):  # the first write stays, behind an index without its log
            os.remove(os.path.join(d, "cache.db-wal"))
    else:
        comp = make(shell, outputs={"x": 1, "big": b"b" * 100_000})
        comp.write_diskcache(d)
        model = comp.to_model()
        forget(comp)
    if damage == "other code":
        model.code = "x = 2"
    elif damage.startswith(("cache.db", "sub-store")):
        db = os.path.join(d, "non_module_outputs" if damage.startswith("sub") else "", "cache.db")
        with open(db, "r+b") as f:
            f.truncate(1 if damage.endswith("1 byte") else 0)
    before = directory_bytes(d)
    restored = OstrelComponentCodeCell.from_model(model)
    outputs = restored.outputs
    if damage == "none" or damage.startswith("left in the log"):
        assert restored.diskcache_status == DS.CACHED and outputs["big"] == b"b" * 100_000
        assert restored.last_output == 42 and restored.captured[0].text == "hi\n"
    else:
        assert restored.diskcache_status == DS.UNCACHED and outputs is None
        assert len(restore_warnings(caplog)) == (0 if damage == "other code" else 1), restore_warnings(caplog)
    assert directory_bytes(d) == before
    forget(restored)


class LoudRefusal:
    """Refuses to be pickled with a 200 KB message."""

    def __reduce__(self):
        raise ValueError("x" * 200_000)


def test_a_long_failure_text_of_a_forked_writer(shell, tmp_path, capsys):
    d = str(tmp_path / "c")
    comp = make(shell, outputs={"bad": LoudRefusal()})
    proc = comp.write_diskcache(d, async_true=True)
    proc.join(60)  # nobody reads its pipe meanwhile: the writer still ends
    assert proc.exitcode == 1
    # Joined while the writer runs, too.
    second = make(shell, outputs={"slow": Slow(0.5), "bad": LoudRefusal()})
    for writer in (comp, second):
        if writer is comp:
            writer.join_diskcache_task()  # it has ended
        else:
            # Forked before any thread of this test: under AddressSanitizer a
            # thread still ending during a fork can leave the child's
            # allocator locked.
            writer.write_diskcache(d, async_true=True)
            joined = threading.Thread(target=writer.join_diskcache_task, daemon=True)
            joined.start()
            joined.join(60)
            assert not joined.is_alive(), "the join waits for ever"
        assert writer.diskcache_status == DS.FAILED
        err = capsys.readouterr().err
        assert err.count(f"Error: Cache write failed in component 'prep' in '{d}' (ValueError: xxx") == 1, err[:300]
        assert len(err) < 20_000


INTERRUPTED_CELL_WRITE = """
import os, time
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelCacheModel, OstrelComponentMetadataModel

class Gate:
    def __init__(self, path):
        self.path = path
    def __reduce__(self):
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path) and time.monotonic() < deadline:
            time.sleep(0.01)
        return (str, ("opened",))

big = OstrelComponentCodeCell("6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", "big", "x = 1",
                              OstrelComponentMetadataModel(diskcache=True))
big.load_memory_cache(OstrelCacheModel(module_statements={{}}, non_module_outputs={{"x": 1, "g": Gate({gate!r})}},
                                       last_output=1))
big.write_diskcache({d!r}, async_true=True)
"""


def test_interrupting_another_cell_leaves_a_background_write_alone(tmp_path):
    # Jupyter interrupts a kernel by signalling its whole process group.
    from kernel_harness import start_kernel, stream_text

    d, gate = str(tmp_path / "c"), str(tmp_path / "gate")
    with start_kernel(str(tmp_path)) as kernel:
        kernel.check(INTERRUPTED_CELL_WRITE.format(d=d, gate=gate), timeout=60)
        wait_for_status(d, DS.UPDATING, timeout=60)
        # Interrupted in its code, not while the kernel sets the cell up.
        msg_id = kernel.execute("import time\nprint('asleep', flush=True)\ntime.sleep(120)")
        kernel.wait(msg_id, until=lambda ms: "asleep" in stream_text(ms), timeout=60)
        reply, _ = kernel.interrupt(msg_id, timeout=60)
        assert reply["content"]["status"] == "error" and reply["content"]["ename"] == "KeyboardInterrupt"
        open(gate, "w").close()
        kernel.check("big.join_diskcache_task()", timeout=60)
        assert kernel.value("[big.diskcache_status.name, big._diskcache_task]") == ["CACHED", None]
    assert stored(d, "status") == DS.CACHED


# ---------------------------------------------------------------------------
# Interrupts at any moment of a write, a clear or a restore
# ---------------------------------------------------------------------------

def small_values():
    """Many small outputs: every one is a statement of its own in the store."""
    return {f"v{i}": [i] * 3 for i in range(300)}


def large_values():
    """Large outputs, each written to a value file of its own."""
    return {f"big{i}": bytes([i]) * (6 << 20) for i in range(4)}


@contextlib.contextmanager
def killed_after(pid, seconds):
    """Kills `pid` if the block has not ended after `seconds`: a test that
    waits on a process that never ends fails instead of hanging. Yields a list
    that holds True once the process had to be killed."""
    fired = []

    def kill():
        fired.append(True)
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)

    timer = threading.Timer(seconds, kill)
    timer.start()
    try:
        yield fired
    finally:
        timer.cancel()
        timer.join()


def write_and_restore(shell, d, n):
    """An uninterrupted write of `d` and a restore of it: both must succeed."""
    comp = make(shell, outputs={"n": n}, last=n)
    comp.write_diskcache(d)
    assert comp.diskcache_status == DS.CACHED
    forget(comp)
    restored = make(shell)
    restored.clear_memory_cache()
    assert restored.load_diskcache(d) and restored.last_output == n and restored.non_module_outputs == {"n": n}
    forget(restored)


@pytest.mark.parametrize("values", [small_values, large_values])
def test_cancels_at_random_moments_end_promptly_and_leave_a_usable_directory(shell, tmp_path, capsys,
                                                                              interruptible, values):
    # The cancel's SIGINT lands anywhere in the writer: in the store library's
    # transactions, in SQLite, while a value file is written.
    d = str(tmp_path / "c")
    outputs = values()
    start = time.monotonic()
    comp = make(shell, outputs=outputs)
    comp.write_diskcache(d, async_true=True)
    comp.join_diskcache_task()
    assert comp.diskcache_status == DS.CACHED
    forget(comp)
    span = (time.monotonic() - start) * 1.3
    rng = random.Random(32)
    outcomes = {"interrupted": 0, "cached": 0}
    for n in range(60):
        comp = make(shell, outputs=outputs)
        proc = comp.write_diskcache(d, async_true=True)
        time.sleep(rng.uniform(0, span))
        with killed_after(proc.pid, 30) as fired:
            comp.cancel_diskcache_task()
        assert not fired, f"cancel {n}: the interrupted writer did not end"
        assert comp.diskcache_status in (DS.FAILED, DS.CACHED)
        outcomes["cached" if comp.diskcache_status == DS.CACHED else "interrupted"] += 1
        forget(comp)
        # Nothing that a later write waits on, and nothing cached that is not whole.
        assert stored(d, LOCK, "absent") == "absent"
        restored = make(shell, outputs={})
        restored.clear_memory_cache()
        if restored.load_diskcache(d):  # this write, or the one before it
            assert restored.non_module_outputs in (outputs, {"n": n - 1})
        forget(restored)
        write_and_restore(shell, d, n)
    capsys.readouterr()
    assert outcomes["interrupted"] > 10, outcomes


@contextlib.contextmanager
def database_held(store_dir):
    """Holds the write lock of the store database in `store_dir`, as another
    process's transaction does: the store library's next transaction waits in
    SQLite until the block ends."""
    con = sqlite3.connect(os.path.join(store_dir, "cache.db"), isolation_level=None)
    con.execute("BEGIN IMMEDIATE")
    try:
        yield
    finally:
        con.execute("ROLLBACK")
        con.close()


def interrupt_while_waiting_for_the_database(d, gate, pid):
    """Interrupts `pid` while its write waits for the database: the write is
    held by Gate(gate), the database taken, the gate opened, then SIGINT."""
    wait_for_status(d, DS.UPDATING)
    with database_held(d):
        open(gate, "w").close()
        time.sleep(0.3)  # the write now waits to begin storing its last output
        os.kill(pid, signal.SIGINT)
        time.sleep(0.2)
    # The interrupt is raised as soon as the transaction has begun.


def run_bounded(target, *args, timeout=120):
    """target(*args) in a forked process, whose result it returns. A process
    still running after `timeout` seconds has its stack written to stderr and
    is ended: the test fails instead of hanging."""
    ctx = multiprocessing.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)

    def main():
        import faulthandler
        import traceback

        faulthandler.dump_traceback_later(timeout - 10, exit=True)
        try:
            result = ("ok", target(*args))
        except BaseException:
            result = ("error", traceback.format_exc())
        sender.send(result)

    proc = ctx.Process(target=main)
    proc.start()
    sender.close()
    try:
        if not receiver.poll(timeout):
            pytest.fail(f"{target.__name__} did not end within {timeout} s")
        try:
            kind, value = receiver.recv()
        except EOFError:
            pytest.fail(f"{target.__name__} did not end within {timeout} s (its stack is on stderr)")
    finally:
        if proc.is_alive():
            proc.kill()
        proc.join(30)
    assert kind == "ok", value
    return value


def interrupt_twice(d, gate, pid):
    """Interrupts `pid` while its write pickles Gate(gate) and then while the
    clean-up that follows waits for the database."""
    wait_for_status(d, DS.UPDATING)
    with database_held(d):
        os.kill(pid, signal.SIGINT)
        time.sleep(0.3)
        os.kill(pid, signal.SIGINT)
        time.sleep(0.2)


@pytest.mark.parametrize("interrupt", [interrupt_while_waiting_for_the_database, interrupt_twice])
def test_an_interrupted_forked_writer_ends_and_leaves_a_usable_directory(shell, tmp_path, interruptible, interrupt):
    d, gate = str(tmp_path / "c"), str(tmp_path / "gate")
    comp = make(shell, last=Gate(gate))
    proc = comp.write_diskcache(d, async_true=True)
    interrupt(d, gate, proc.pid)
    with killed_after(proc.pid, 30) as fired:
        comp.cancel_diskcache_task()
    assert not fired, "the interrupted writer did not end"
    assert comp.diskcache_status == DS.FAILED
    assert stored(d, "_error_msg") == "Cache write interrupted in component 'prep'."
    assert stored(d, LOCK, "absent") == "absent"
    write_and_restore(shell, d, 1)


def write_interrupted_while_waiting_for_the_database(shell, d, gate):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    comp = make(shell, last=Gate(gate))
    helper = threading.Thread(target=interrupt_while_waiting_for_the_database, args=(d, gate, os.getpid()))
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            comp.write_diskcache(d)
    finally:
        helper.join()
    assert comp.diskcache_status == DS.FAILED
    assert stored(d, "_error_msg") == "Cache write interrupted in component 'prep'."
    assert stored(d, LOCK, "absent") == "absent"
    forget(comp)
    write_and_restore(shell, d, 1)


def test_an_interrupt_while_an_in_process_write_waits_for_the_database(shell, tmp_path, capfd):
    run_bounded(write_interrupted_while_waiting_for_the_database, shell, str(tmp_path / "c"), str(tmp_path / "gate"),
                timeout=60)
    assert "Cache write interrupted in component 'prep'." in capfd.readouterr().err


def join_interrupted_by_ctrl_c(shell, d, gate):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    comp = make(shell, last=Gate(gate))
    comp.write_diskcache(d, async_true=True)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            comp.join_diskcache_task()
    finally:
        timer.join()
    # The wait ended, and the writer is still there to be joined.
    assert time.monotonic() - start < 10 and comp._diskcache_task is not None
    open(gate, "w").close()
    comp.join_diskcache_task()
    assert comp.diskcache_status == DS.CACHED


def test_ctrl_c_ends_the_wait_of_a_join(shell, tmp_path):
    run_bounded(join_interrupted_by_ctrl_c, shell, str(tmp_path / "c"), str(tmp_path / "gate"), timeout=60)


class RunsCodeWhenCollected:
    """An output whose collection runs Python code, as many objects' does."""

    def __del__(self):
        sum(range(100))


def drops_with_an_interrupt_on_its_way(shell, d):
    """Drops, five times, a component whose collection removes the cache it
    owns, with an interrupt on its way: SIGINT is raised (libc's raise, which
    runs no handler) and the last reference dropped in one call of C code, so
    that the interrupt is first handled inside the component's finalizer.
    Returns, for each, whether the code after the drop ran on uninterrupted
    and whether the cache directory is still there."""
    import collections
    import ctypes
    import functools
    import operator

    signal.signal(signal.SIGINT, signal.default_int_handler)
    send = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGINT)
    outcomes = []
    for n in range(5):
        comp = make(shell, outputs={"n": n, "probe": RunsCodeWhenCollected()})
        comp.write_diskcache(d)
        holder = [comp]
        del comp
        ran_on = False
        try:
            collections.deque(map(operator.methodcaller("__call__"), [send, holder.clear]), maxlen=0)
            for _ in range(10 ** 7):  # taken here at the latest
                pass
            ran_on = True
        except KeyboardInterrupt:
            pass
        outcomes.append((ran_on, os.path.exists(d)))
    return outcomes


def test_an_interrupt_in_a_collected_components_clean_up_reaches_the_code_that_dropped_it(shell, tmp_path, capfd):
    # A finalizer cannot raise (CPython prints "Exception ignored in ..." and
    # drops the error), nor can the weak references' callbacks and the
    # finalizers of what it releases: the interrupt is raised after all that,
    # in the code that dropped the component, and the cache is still removed.
    outcomes = run_bounded(drops_with_an_interrupt_on_its_way, shell, str(tmp_path / "c"), timeout=60)
    assert outcomes == [(False, False)] * 5
    assert "Exception ignored" not in capfd.readouterr().err


def restore_ending_with_an_error_and_an_interrupt(shell, d):
    """A restore during which an interrupt comes and which then fails (the
    shell's push does both); returns what the restore raised, and its context."""
    import ctypes

    signal.signal(signal.SIGINT, signal.default_int_handler)
    writer = make(shell)
    writer.write_diskcache(d)
    forget(writer)
    send = getattr(ctypes.CDLL(None), "raise")

    def push(outputs):
        send(signal.SIGINT)
        raise ValueError("push failed")

    shell.push = push
    comp = make(shell)
    comp.clear_memory_cache()
    try:
        comp.load_diskcache(d)
    except BaseException as e:
        return type(e).__name__, repr(e.__context__)
    finally:
        forget(comp)


def test_an_interrupt_is_raised_by_the_operation_it_lands_in_with_its_error_as_context(shell, tmp_path):
    assert run_bounded(restore_ending_with_an_error_and_an_interrupt, shell, str(tmp_path / "c"), timeout=60) == (
        "KeyboardInterrupt", "ValueError('push failed')")


def cancels_interrupted_by_ctrl_c(shell, d, rounds):
    """Cancels of a running writer, each with a Ctrl-C landing 0-10 ms into
    it, each followed by a join; returns, for each, the component's status
    and what the join showed."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random(36)
    values = mixed_values()
    outcomes = []
    for _ in range(rounds):
        comp = make(shell, outputs=values)
        comp.write_diskcache(d, async_true=True)
        time.sleep(rng.uniform(0, 0.05))
        timer = threading.Timer(rng.uniform(0, 0.01), os.kill, (os.getpid(), signal.SIGINT))
        try:
            timer.start()
            comp.cancel_diskcache_task()
            time.sleep(1)  # the Ctrl-C lands before this ends
        except KeyboardInterrupt:
            pass
        timer.join()
        shown = io.StringIO()
        with contextlib.redirect_stderr(shown):
            comp.join_diskcache_task()
        outcomes.append((comp.diskcache_status.name, shown.getvalue()))
        forget(comp)
    return outcomes


def test_a_cancel_interrupted_by_ctrl_c_is_reported_as_a_cancel(shell, tmp_path):
    # The writer's failure text, received while the cancel waits, is kept
    # when Ctrl-C ends the wait: the join reports the cancel, never a writer
    # that was killed or crashed.
    outcomes = run_bounded(cancels_interrupted_by_ctrl_c, shell, str(tmp_path / "c"), 80, timeout=240)
    interrupted = "Cache write interrupted in component 'prep'."
    for status, shown in outcomes:
        assert (status, shown.strip()) in (("FAILED", interrupted), ("CACHED", ""), ("FAILED", "")), shown
    assert sum(status == "FAILED" for status, _ in outcomes) > 20, outcomes


def mixed_values():
    values = small_values()
    values["big"] = b"\x01" * (4 << 20)
    return values


def interrupted_at_random_moments(shell, d, seed, rounds):
    """Writes, clears and restores of `d` in this process, each repeated until
    a SIGINT sent from another thread, at a random moment, interrupts it; after
    each interrupt, the directory holds nothing partial and nothing that a
    write waits on."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random(seed)
    values = mixed_values()

    def write():
        comp = make(shell, outputs=values)
        try:
            comp.write_diskcache(d)
        finally:
            forget(comp)

    def clear():
        comp = make(shell)
        comp._diskcache_dir = d
        try:
            comp.clear_diskcache()
        finally:
            forget(comp)

    def restore():
        comp = make(shell, outputs={})
        comp.clear_memory_cache()
        try:
            if comp.load_diskcache(d):
                assert comp.non_module_outputs in (values, {"n": n - 1})
        finally:
            forget(comp)

    operations = {"write": write, "clear": clear, "restore": restore}
    for n in range(rounds):
        name = rng.choice(sorted(operations))
        timer = threading.Timer(rng.uniform(0, 0.3), os.kill, (os.getpid(), signal.SIGINT))
        try:
            timer.start()  # it may fire before start() returns
            while True:
                operations[name]()
        except KeyboardInterrupt:
            pass
        timer.join()
        assert stored(d, LOCK, "absent") == "absent", name
        restore()
        write_and_restore(shell, d, n)
    return rounds


def test_in_process_writes_clears_and_restores_interrupted_at_random_moments(shell, tmp_path, capfd):
    assert run_bounded(interrupted_at_random_moments, shell, str(tmp_path / "c"), 5, 80, timeout=240) == 80
    capfd.readouterr()


@pytest.mark.timeout(1200)
def test_kernel_interrupts_at_random_moments_of_writes_clears_and_restores(tmp_path):
    # Jupyter's interrupt, sent once at a random moment of a cell that writes,
    # restores and clears one directory over and over, dropping its components
    # (each collected one removes the cache it owns): every interrupt ends the
    # cell. A lost one is told by the cell going on (kernel_interrupts.py), not
    # by a time-out.
    from kernel_harness import start_kernel
    from kernel_interrupts import interrupt_rounds, ours

    with start_kernel(str(tmp_path)) as kernel:
        lost = interrupt_rounds(kernel, str(tmp_path), seed=7, rounds=60)
    assert ours(lost) == [], lost
