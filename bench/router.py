"""Display router: how fast, and how completely, the display output of an
asynchronous run (a fork-pool worker) reaches the client, against the same
displays in a plain kernel cell, in a real IPython kernel started through
jupyter_client.

The run and the plain cell each call `display()` `--displays` times (20,000 by
default; Markdown objects, one IOPub message each). Figures, medians of
alternating repetitions:
- displays received at the client, of those made (the router's must all arrive);
- messages per second at the client, from the first display message of the
  cell to its last: the router republishing a worker's displays, and the
  kernel's own display publisher for the plain cell;
- time at the client from sending the cell (which starts the run and waits for
  it) until its last display message arrived.
The run's cell waits for the run (`wait()`); displays still arriving after the
kernel went idle are counted until none has come for 3 s.

    python bench/router.py [--quick] [--displays N] [--reps N]
"""

import queue
import time

from _common import Kernel, Report, arg_parser, fmt_time, median, ratio

SETUP = r'''
import multiprocessing as _mp
from ostrel_core.components import OstrelComponentCodeCell as _Cell
from ostrel_core.ipython import OstrelDisplayRouter as _Router
_router = _Router(get_ipython())
_router.start()
_pool = _mp.get_context("fork").Pool(1)
'''

CLEANUP = "_pool.terminate(); _pool.join(); _router.close(); _router.join(10)"


def collect(kernel: Kernel, code: str, expected: int, quiet: float = 3.0, timeout: float = 600):
    """Runs `code`; returns (displays received, seconds from the first to the last one, seconds from sending to
    the last one). Counts the Markdown displays of the cell until the kernel is idle and none has come for
    `quiet` seconds (or all `expected` have)."""
    kc = kernel.kc
    start = time.perf_counter()
    msg_id = kc.execute(code, store_history=False)
    first = last = None
    received = 0
    idle = False
    error = None
    deadline = start + timeout
    while time.perf_counter() < deadline:
        if idle and (received >= expected or time.perf_counter() - (last or start) > quiet):
            break
        try:
            msg = kc.get_iopub_msg(timeout=0.2)
        except queue.Empty:
            continue
        if msg.get("parent_header", {}).get("msg_id") != msg_id:
            continue
        kind = msg["msg_type"]
        if kind == "display_data" and "text/markdown" in msg["content"].get("data", {}):
            now = time.perf_counter()
            first = first or now
            last = now
            received += 1
        elif kind == "error":
            error = "\n".join(msg["content"].get("traceback", []))
        elif kind == "status" and msg["content"].get("execution_state") == "idle":
            idle = True
    reply = kc.get_shell_msg(timeout=timeout)
    if error is not None or reply["content"].get("status") != "ok":
        raise RuntimeError(f"kernel cell failed:\n{error}")
    span = (last - first) if first is not None and last > first else float("nan")
    return received, span, (last or time.perf_counter()) - start


def main() -> None:
    parser = arg_parser(__doc__, "5,000 displays, 2 repetitions")
    parser.add_argument("--displays", type=int, default=None, help="display() calls per run")
    args = parser.parse_args()
    n = args.displays or (5_000 if args.quick else 20_000)
    reps = args.reps or (2 if args.quick else 3)
    plain_code = ("from IPython.display import Markdown, display\n"
                  f"for i in range({n}):\n    display(Markdown(f'item {{i}}'))")
    comp = f"_comp = _Cell('bench-router', 'flood', {plain_code!r}, None, get_ipython())"
    run_code = ("_comp.execute_async(_pool, _router.iosub_port).wait(600)\n"
                "assert str(_comp.status).endswith('SUCCESSFUL')")

    report = Report("router", "Display router: a worker's displays at the client vs a plain kernel cell")
    kernel = Kernel()
    try:
        kernel.run(SETUP + comp)
        plain, routed = [], []
        for _ in range(reps):
            plain.append(collect(kernel, plain_code, n))
            routed.append(collect(kernel, run_code, n))
            print(f"  plain cell: {plain[-1][0]:,} received, {fmt_time(plain[-1][1])};"
                  f" router: {routed[-1][0]:,} received, {fmt_time(routed[-1][1])}", flush=True)
        kernel.run(CLEANUP)
    finally:
        kernel.close()
    got_plain = min(r[0] for r in plain)
    got_routed = min(r[0] for r in routed)
    rate_plain = median([r[0] / r[1] for r in plain])
    rate_routed = median([r[0] / r[1] for r in routed])
    report.figure(f"{n:,} displays of a pool run received (fewest of {reps})", f"{got_routed:,} of {n:,}",
                  "all", got_routed == n)
    report.figure(f"{n:,} displays of a plain cell received (fewest of {reps})", f"{got_plain:,} of {n:,}")
    report.figure("messages per second at the client: router (pool run)", f"{rate_routed:,.0f}")
    report.figure("messages per second at the client: plain cell", f"{rate_plain:,.0f}")
    report.figure("router / plain cell, messages per second", f"{ratio(rate_routed, rate_plain):.2f}x")
    report.figure("until the last display: pool run / plain cell",
                  f"{ratio(median([r[2] for r in routed]), median([r[2] for r in plain])):.2f}x "
                  f"({fmt_time(median([r[2] for r in routed]))} / {fmt_time(median([r[2] for r in plain]))})")
    report.note(f"medians of {reps} alternating repetitions; one pool worker; the router is given the kernel's "
                "shell (displays republished as display data); rates from the first to the last display message "
                "received")
    report.finish()


if __name__ == "__main__":
    main()
