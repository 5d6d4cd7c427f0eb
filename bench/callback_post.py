"""Status callback: how long `OstrelPipelineCallback.post` takes to return while
the loopback server answers slowly, while the port is dead, and while the
server answers at once; how many posts per second are accepted, coalesced
away and actually sent. Side by side: the blocking `requests.post` that the
callback spares the kernel.

For each case the main thread posts as fast as it can for a fixed time,
alternating between two coalescing keys, with payloads built beforehand (a
200-trial snapshot each); every call is timed with perf_counter_ns. Then
`join` waits for the worker, and the server's request count gives the sends.
The server is a threaded HTTP server on 127.0.0.1 only, in a process of its own.

Busy kernel: `post` returning at once is not the whole cost. The sending
thread's Python work needs the interpreter lock, which a busy kernel's thread
holds. So the main thread also runs ~1 ms chunks of pure-Python work with one
post after each (as a study with a 1 ms objective reports every trial), side by
side with the same chunks and no callback: the ratio of the two run times is
what sending costs the kernel, and the CPU time of the process's other threads
is what the sending thread used.

    python bench/callback_post.py [--quick] [--seconds S] [--delay S] [--profile]
"""

import logging
import os
import socket
import subprocess
import sys
import time
import urllib.request

from _common import Report, arg_parser, fmt_time, median, percentile, profiled, ratio


class Server:
    """The loopback HTTP server, in a process of its own; `count` asks it how many POSTs it received."""

    def __init__(self, delay: float) -> None:
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_loopback_server.py")
        self.proc = subprocess.Popen([sys.executable, script, str(delay)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{port}/api/ostrel/callback"
        self._count_url = f"http://127.0.0.1:{port}/count"

    @property
    def count(self) -> int:
        with urllib.request.urlopen(self._count_url, timeout=10) as answer:
            return int(answer.read())

    def close(self) -> None:
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def dead_url() -> str:
    """A loopback port on which nothing listens (bound, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/api/ostrel/callback"


def payloads():
    from ostrel_core.misc import OstrelPipelineCallbackProcedure as Procedure
    from ostrel_core.misc import OstrelPipelineCallbackStatus as Status
    from ostrel_core.misc.models import OstrelPipelineCallbackDataModel

    snapshot = {"trials": list(range(200)), "parameters": [{"x": i / 7, "y": i % 5} for i in range(200)],
                "values": [[i * 0.5] for i in range(200)]}
    a = [OstrelPipelineCallbackDataModel(procedure=Procedure.HPO_TRIAL_EXECUTED, status=Status.SUCCESSFUL,
                                         msg=f"trial {i}", successful=snapshot) for i in range(64)]
    b = [OstrelPipelineCallbackDataModel(procedure=Procedure.HPO_COMPLETED, status=Status.SUCCESSFUL,
                                         msg=f"done {i}", successful=snapshot) for i in range(64)]
    return [p for pair in zip(a, b) for p in pair]


def hammer(cb, items, seconds: float):
    """Post as fast as possible for `seconds`; returns (per-call ns list, wall seconds)."""
    times = []
    append = times.append
    clock = time.perf_counter_ns
    n = len(items)
    i = 0
    end = time.perf_counter() + seconds
    start = time.perf_counter()
    while True:
        if (i & 1023) == 0 and time.perf_counter() >= end:
            break
        t0 = clock()
        cb.post(items[i % n])
        append(clock() - t0)
        i += 1
    return times, time.perf_counter() - start


def calibrate(ms: float) -> int:
    """Iterations of `spin` that take about `ms` milliseconds on this thread."""
    n = 1000
    while True:
        t0 = time.perf_counter()
        spin(n)
        took = time.perf_counter() - t0
        if took > 0.02:
            return max(1, int(n * ms / 1000.0 / took))
        n *= 2


def spin(n: int) -> int:
    x = 0
    for i in range(n):
        x += i
    return x


def busy_kernel(post, items, chunks: int, n: int):
    """`chunks` chunks of work of `n` iterations, each followed by `post` (when given) of the next
    payload; returns (wall seconds, CPU seconds used meanwhile by the process's other threads)."""
    count = len(items)
    c0 = time.process_time() - time.thread_time()
    t0 = time.perf_counter()
    for i in range(chunks):
        spin(n)
        if post is not None:
            post(items[i % count])
    wall = time.perf_counter() - t0
    return wall, time.process_time() - time.thread_time() - c0


def blocking_post_seconds(url: str, body: bytes, reps: int = 3) -> float:
    import requests

    took = []
    for _ in range(reps):
        t0 = time.perf_counter()
        try:
            requests.post(url=url, data=body, timeout=5)
        except requests.RequestException:
            pass
        took.append(time.perf_counter() - t0)
    return median(took)


def main() -> None:
    parser = arg_parser(__doc__, "1 s of posting per case", reps_help=None,
                        profile_help="profile posting to the dead port")
    parser.add_argument("--seconds", type=float, default=None, help="posting time per case (default 3)")
    parser.add_argument("--delay", type=float, default=0.2, help="answer delay of the slow server (s)")
    args = parser.parse_args()
    seconds = args.seconds or (1.0 if args.quick else 3.0)
    busy_reps = 2 if args.quick else 5

    from ostrel_core.callbacks import OstrelPipelineCallback

    # Failed sends are logged at warning level, one per payload; keep the console readable.
    logging.getLogger("ostrel_core.callbacks.sorvath").setLevel(logging.ERROR)

    report = Report("callback", "Status callback: post latency, coalescing and sends (loopback server)")
    items = payloads()
    body = items[0].model_dump_json().encode("utf-8")
    slow = Server(args.delay)
    fast = Server(0.0)
    dead = dead_url()
    try:
        cases = [(f"slow server ({args.delay * 1000:.0f} ms per answer)", slow.url, slow),
                 ("dead port (connection refused)", dead, None),
                 ("server answering at once", fast.url, fast)]
        for label, url, server in cases:
            blocking = blocking_post_seconds(url, body)
            cb = OstrelPipelineCallback(url)
            try:
                before = server.count if server else 0
                # Warm-up: first calls pay for lazy imports and the worker's first send.
                hammer(cb, items, 0.05)
                cb.join()
                before = server.count if server else 0
                times, wall = hammer(cb, items, seconds)
                t_join = time.perf_counter()
                cb.join()
                join_wait = time.perf_counter() - t_join
                sent = (server.count - before) if server else None
            finally:
                cb.close()
            med = median(times) / 1e9
            p99 = percentile(times, 99) / 1e9
            p999 = percentile(times, 99.9) / 1e9
            worst = max(times) / 1e9
            posts = len(times)
            print(f"  [{label}] {posts:,} posts in {wall:.2f} s: median {fmt_time(med)}, p99 {fmt_time(p99)}, "
                  f"p99.9 {fmt_time(p999)}, max {fmt_time(worst)}; join waited {fmt_time(join_wait)}; "
                  f"blocking requests.post {fmt_time(blocking)}", flush=True)
            report.figure(f"{label}: post returns (median)", fmt_time(med), "< 100 µs", med < 100e-6)
            report.figure(f"{label}: post returns (p99 / max)", f"{fmt_time(p99)} / {fmt_time(worst)}",
                          "< 100 µs", p99 < 100e-6)
            report.figure(f"{label}: blocking requests.post / post",
                          f"{blocking / med:,.0f}x ({fmt_time(blocking)} / {fmt_time(med)})")
            rate = posts / wall
            if sent is not None:
                report.figure(f"{label}: posts/s accepted / coalesced away / sent",
                              f"{rate:,.0f} / {(posts - sent) / wall:,.0f} / {sent / wall:,.1f}")
            else:
                report.figure(f"{label}: posts/s accepted (sends all fail, logged)", f"{rate:,.0f}")
        n = calibrate(1.0)
        chunks = int(seconds * 1000)
        for label, url, server in [("server answering at once", fast.url, fast),
                                   ("dead port (connection refused)", dead, None)]:
            plain, with_cb, other_cpu, sent = [], [], [], []
            for rep in range(busy_reps):
                for side in ((0, 1) if rep % 2 == 0 else (1, 0)):
                    if side == 0:
                        plain.append(busy_kernel(None, items, chunks, n)[0])
                        continue
                    cb = OstrelPipelineCallback(url)
                    try:
                        before = server.count if server else 0
                        wall, cpu = busy_kernel(cb.post, items, chunks, n)
                        cb.join()
                        with_cb.append(wall)
                        other_cpu.append(cpu)
                        if server:
                            sent.append(server.count - before)
                    finally:
                        cb.close()
            p, w, cpu = median(plain), median(with_cb), median(other_cpu)
            sends = f", {median(sent) / w:,.1f} sends/s" if sent else ""
            print(f"  [busy kernel, {label}] {chunks} chunks of ~1 ms: without callback {fmt_time(p)}, "
                  f"with {fmt_time(w)}; other threads' CPU {fmt_time(cpu)}{sends}", flush=True)
            report.figure(f"busy kernel, {label}: 1 ms work + post / work alone",
                          f"{ratio(w, p):.3f}x ({fmt_time(w)} / {fmt_time(p)})")
            report.figure(f"busy kernel, {label}: sending thread's CPU per second",
                          f"{fmt_time(cpu / w)}{sends}")
        if args.profile:
            cb = OstrelPipelineCallback(dead)
            try:
                text = profiled(lambda: hammer(cb, items, 1.0), interval=0.0001)
            finally:
                cb.close()
            print(text, flush=True)
    finally:
        slow.close()
        fast.close()
    report.note(f"{seconds:g} s of posting per case from the main thread, two coalescing keys alternating; "
                "sent = requests the server received (dead port: every send fails and is dropped)")
    report.note(f"busy kernel: {seconds:g} s of ~1 ms pure-Python chunks, one post after each, against the same "
                f"chunks without a callback, medians of {busy_reps} alternating repetitions; the sending thread's "
                "CPU is the process's CPU time less the main thread's")
    report.finish()


if __name__ == "__main__":
    main()
