"""Jupyter's interrupt at random moments of a kernel's disk-cache operations.

A cell loops write -> restore -> clear of one cache directory (4 MB and 300
small values), dropping its components as a user does (a collected component
removes the cache it owns). Each interrupt is sent once (SIGINT to the
kernel's process group, as Jupyter does), at a random moment after the cell
has printed, and the cell must end with ``KeyboardInterrupt``.

An interrupt is lost when the cell goes on: the cell counts, in a file, every
operation it ends, and a cell that ends three more after the signal was sent
(a whole cycle: the operation under way raises a noted interrupt when it
ends, at the latest) has lost it; so does one in whose output CPython reports
an exception it dropped ("Exception ignored in ..."). Neither is a matter of
time: a slow machine only makes a round longer.

A loss that CPython reports in code of others only (``NOT_OURS``: a callback
that runs in any cell) is told apart by that line (``ours``).

``interrupt_rounds`` is what the tests run; run this file for a soak of
several kernels beside CPU burners (``--help``)::

    python tests/kernel_interrupts.py --kernels 8 --rounds 400 --burners 8
"""

import argparse
import contextlib
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

CELL = """
import os
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelCacheModel, OstrelComponentMetadataModel

VALUES = {{f"v{{i}}": [i] * 3 for i in range(300)}}
VALUES["big"] = b"\\x01" * (4 << 20)
_ended = [0]
_progress = os.open({progress!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

def ended():
    _ended[0] += 1
    os.pwrite(_progress, b"%20d" % _ended[0], 0)

def component(outputs, last=None):
    comp = OstrelComponentCodeCell({ident!r}, "prep", "x = 1", OstrelComponentMetadataModel(diskcache=True))
    comp.load_memory_cache(OstrelCacheModel(module_statements={{}}, non_module_outputs=outputs, last_output=last))
    return comp

def restored():
    comp = component({{}})
    comp.clear_memory_cache()
    try:
        return comp, comp.non_module_outputs if comp.load_diskcache({d!r}) else None
    except BaseException:
        comp = None
        raise

def cycle(n):
    print("cycle", n, flush=True)
    writer = reader = clearer = None
    try:
        while True:
            # Each component is dropped as the next one takes its name.
            writer = component(VALUES)
            writer.write_diskcache({d!r})
            ended()
            reader, outputs = restored()
            assert outputs == VALUES, n
            ended()
            clearer = component({{}})
            clearer._diskcache_dir = {d!r}
            clearer.clear_diskcache()
            ended()
    finally:
        # Not kept by the interrupt's traceback, to be collected at any moment.
        writer = reader = clearer = outputs = None

def verify(n):
    import diskcache, gc, sys
    for name in ("last_type", "last_value", "last_traceback", "last_exc"):
        setattr(sys, name, None)
    gc.collect()
    if os.path.isdir({d!r}):
        with diskcache.Cache(directory={d!r}) as store:
            assert store.get({lock!r}, default="absent") == "absent"
    comp, outputs = restored()
    assert outputs in (None, VALUES, {{"n": n - 1}}), sorted(outputs)[:3]
    comp = component({{"n": n}}, n)
    comp.write_diskcache({d!r})
    assert comp.diskcache_status.name == "CACHED"
    assert restored()[1] == {{"n": n}}
"""

IDENT = "6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b"
LOCK = "ostrel-lock:" + IDENT

# Operations a cell may end after the signal was sent without having lost it.
MARGIN = 3
# A cell that neither answers nor ends an operation for this long is stuck.
STUCK = 300.0
# Code of others that runs Python code, in any cell, where CPython drops an
# interrupt that lands in it: ipykernel 6's garbage-collector callback.
NOT_OURS = ("IPythonKernel._clean_thread_parent_frames",)


def progress(path):
    try:
        with open(path, "rb") as f:
            return int(f.read() or b"0")
    except (OSError, ValueError):
        return 0


def dropped_exceptions(messages):
    """Reports of exceptions that CPython dropped, from the cell's stderr."""
    text = "".join(m["content"]["text"] for m in messages
                   if m["msg_type"] == "stream" and m["content"]["name"] == "stderr")
    return [line for line in text.splitlines() if line.startswith("Exception ignored")]


def ours(lost):
    """The losses of `lost` (see interrupt_rounds) but those that CPython
    reports to have dropped in code of others only (NOT_OURS)."""
    return [x for x in lost if not (x[2] and all(any(m in line for m in NOT_OURS) for line in x[2]))]


def interrupt_rounds(kernel, workdir, seed, rounds, on_round=None):
    """Runs `rounds` interrupted cycles in `kernel` (its files in `workdir`);
    returns the rounds whose interrupt was lost, each as (round, what was
    seen, the cell's reports of dropped exceptions). After each round the
    directory is checked (no lock left, nothing partial cached), and a write
    and a restore must succeed."""
    d = os.path.join(workdir, "c")
    path = os.path.join(workdir, "progress")
    rng = random.Random(seed)
    kernel.check(CELL.format(ident=IDENT, d=d, lock=LOCK, progress=path), timeout=120)
    lost = []
    for n in range(rounds):
        msg_id = kernel.execute(f"cycle({n})")
        kernel.wait(msg_id, until=lambda ms: "cycle" in "".join(
            m["content"].get("text", "") for m in ms if m["msg_type"] == "stream"), timeout=STUCK)
        time.sleep(rng.uniform(0, 0.5))
        kernel.manager.interrupt_kernel()
        sent_at = progress(path)
        seen, quiet_since = sent_at, time.monotonic()
        while True:
            reply, messages = _wait_a_while(kernel, msg_id)
            if reply is not None:
                break
            now = progress(path)
            if now != seen:
                seen, quiet_since = now, time.monotonic()
            if seen - sent_at > MARGIN or time.monotonic() - quiet_since > STUCK:
                break
        if reply is None:
            # Lost, or stuck: interrupted again (as often as needed) to go on.
            what = (f"the cell ran on: {seen - sent_at} operations ended after the interrupt"
                    if seen - sent_at > MARGIN else f"the cell answered nothing for {STUCK:.0f} s")
            reply, messages = kernel.interrupt(msg_id, timeout=STUCK)
            lost.append((n, what, dropped_exceptions(messages)))
        else:
            content = reply["content"]
            dropped = dropped_exceptions(messages)
            if content["status"] != "error" or content["ename"] != "KeyboardInterrupt" or dropped:
                lost.append((n, f"{content['status']} {content.get('ename')}: "
                             + "\n".join(content.get("traceback", [])[-3:]), dropped))
        kernel.check(f"verify({n})", timeout=STUCK)
        if on_round is not None:
            on_round(n, lost)
    return lost


def _wait_a_while(kernel, msg_id):
    """The reply of `msg_id` and its messages, waiting at most a moment."""
    try:
        return kernel.wait(msg_id, timeout=0.5)
    except TimeoutError:
        return None, kernel.messages(msg_id)


@contextlib.contextmanager
def cpu_burners(count):
    burners = [subprocess.Popen([sys.executable, "-c", "while 1: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for p in burners:
            p.kill()
        for p in burners:
            p.wait()


def soak_one(seed, rounds, results, lock):
    from kernel_harness import start_kernel

    with tempfile.TemporaryDirectory(prefix="ostrel-interrupt-soak-") as workdir:
        with start_kernel(workdir) as kernel:
            def report(n, lost):
                with lock:
                    results[seed] = (n + 1, list(lost))

            interrupt_rounds(kernel, workdir, seed, rounds, report)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kernels", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=100, help="interrupts per kernel")
    parser.add_argument("--burners", type=int, default=4, help="CPU burners beside the kernels")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import IPython

    results, lock = {}, threading.Lock()
    start = time.monotonic()
    with cpu_burners(args.burners):
        threads = [threading.Thread(target=soak_one, args=(args.seed + k, args.rounds, results, lock), daemon=True)
                   for k in range(args.kernels)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            time.sleep(10)
            with lock:
                done = sum(r[0] for r in results.values())
                lost = [x for r in results.values() for x in r[1]]
            print(f"{time.monotonic() - start:7.0f} s: {done} interrupts, {len(ours(lost))} lost, "
                  f"{len(lost) - len(ours(lost))} dropped in code of others", flush=True)
    with lock:
        done = sum(r[0] for r in results.values())
        lost = [x for r in results.values() for x in r[1]]
    print(f"Python {sys.version.split()[0]}, IPython {IPython.__version__}, {args.kernels} kernels, "
          f"{args.burners} burners: {done} interrupts sent once each, {len(ours(lost))} lost, "
          f"{len(lost) - len(ours(lost))} dropped in code of others ({', '.join(NOT_OURS)})")
    for item in lost:
        print("  lost:", item)
    return 1 if ours(lost) or done < args.kernels * args.rounds else 0


if __name__ == "__main__":
    sys.exit(main())
