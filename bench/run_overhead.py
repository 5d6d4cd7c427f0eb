"""Run overhead: `OstrelComponentCodeCell.execute` of a cell against the same
cell run directly by the shell (`shell.run_cell`), inside a real IPython kernel.

A kernel is started through jupyter_client; both runs happen inside it, on the
kernel's own shell, as A/B pairs (the order alternating from pair to pair),
timed in the kernel with perf_counter. The overhead is the median of the
per-pair differences (for the 10 ms cell, of the per-pair ratios), which keeps
the machine's drift in speed out of the figure.

Cases: a trivial cell, also in a namespace that holds 10,000 and 100,000 more
names (a run snapshots, trims and restores the namespace, so its cost must not
grow with it), and a CPU loop sized so that the shell's run of it, measured in
the same pairs, takes about 10 ms (the size is corrected from that measurement
until it does). An asynchronous run of the trivial cell in a fork pool of one
worker (until `wait()` returns), with a display router's port and with port 0,
is paired with a plain task of the same pool.

The loop's names are module-level names, each use a lookup in the namespace
dict, and how their hashes collide there depends on the kernel's hash seed: in
one kernel the loop runs a few percent faster in the run's trimmed namespace,
in the next a few percent slower. The 10 ms case is therefore measured in
several kernels (--kernels) and the median kernel is reported.

    python bench/run_overhead.py [--quick] [--reps N] [--kernels K] [--profile]
"""

from _common import Kernel, Report, arg_parser, fmt_time

KERNEL_CODE = r'''
import json as _json, statistics as _st, time as _time
from ostrel_core.components import OstrelComponentCodeCell as _Cell

def _bench_pair(code, reps, send_to_front, warmup=20):
    shell = get_ipython()
    comp = _Cell("bench-run-overhead", "bench", code, None, shell)
    shell_t, comp_t = [], []
    for i in range(warmup + reps):
        # Alternate which of the two goes first, so neither always runs warm.
        if i % 2:
            t0 = _time.perf_counter()
            comp.execute(send_to_front=send_to_front)
            t1 = _time.perf_counter()
            res = shell.run_cell(code, store_history=False)
            t2 = _time.perf_counter()
            c, s = t1 - t0, t2 - t1
        else:
            t0 = _time.perf_counter()
            res = shell.run_cell(code, store_history=False)
            t1 = _time.perf_counter()
            comp.execute(send_to_front=send_to_front)
            t2 = _time.perf_counter()
            s, c = t1 - t0, t2 - t1
        assert res.success, res.error_in_exec
        assert str(comp.status).endswith("SUCCESSFUL"), comp.status
        if i >= warmup:
            shell_t.append(s)
            comp_t.append(c)
    return {"shell": _st.median(shell_t), "comp": _st.median(comp_t),
            "diff": _st.median([c - s for s, c in zip(shell_t, comp_t)]),
            "ratio": _st.median([c / s for s, c in zip(shell_t, comp_t)])}

def _loop_code(n):
    return f"acc = 0\nfor i in range({n}):\n    acc += i * i\n"

def _fill(n):
    # n more names in the user namespace (0 removes them again).
    ns = get_ipython().user_ns
    for name in [k for k in ns if k.startswith("_bench_fill_")]:
        del ns[name]
    ns.update({f"_bench_fill_{i}": i for i in range(n)})
    return len(ns)

def _sized_loop(reps, target=0.010, tolerance=0.05, tries=5):
    # The loop size is corrected from the measured shell time of the very pairs
    # that are reported, until that time is within the tolerance of the target.
    n, r = 50000, None
    for _ in range(tries):
        r = _bench_pair(_loop_code(n), reps, True)
        if abs(r["shell"] - target) <= tolerance * target:
            break
        n = max(1000, int(n * target / r["shell"]))
    r["n"] = n
    return r

def _noop():
    return None

def _bench_async(reps, iopub, warmup=20):
    # An asynchronous run of `x = 1` in a fork pool of one worker, until its
    # result is in (wait()), against a plain task of the same pool; with the
    # router's port the run's end also waits for the router's receipt.
    import multiprocessing
    from ostrel_core.ipython import OstrelDisplayRouter
    router = OstrelDisplayRouter(get_ipython())
    router.start()
    pool = multiprocessing.get_context("fork").Pool(1)
    try:
        comp = _Cell("bench-run-overhead", "bench", "x = 1", None, get_ipython())
        port = router.iosub_port if iopub else 0
        plain_t, comp_t = [], []
        for i in range(warmup + reps):
            t0 = _time.perf_counter()
            comp.execute_async(pool, port).wait(60)
            t1 = _time.perf_counter()
            pool.apply_async(_noop).wait(60)
            t2 = _time.perf_counter()
            assert str(comp.status).endswith("SUCCESSFUL"), comp.status
            if i >= warmup:
                comp_t.append(t1 - t0)
                plain_t.append(t2 - t1)
    finally:
        pool.terminate()
        pool.join()
        router.close()
        router.join(10)
    return {"shell": _st.median(plain_t), "comp": _st.median(comp_t),
            "diff": _st.median([c - s for s, c in zip(plain_t, comp_t)])}

def _profile(code, runs):
    from pyinstrument import Profiler
    comp = _Cell("bench-run-overhead", "bench", code, None, get_ipython())
    comp.execute()
    profiler = Profiler(interval=0.0001)
    profiler.start()
    for _ in range(runs):
        comp.execute()
    profiler.stop()
    return profiler.output_text(unicode=False, color=False, show_all=True)
'''


def sized_loop(kernel: Kernel, reps: int) -> dict:
    """The 10 ms cell's pairs in `kernel`, the loop sized there."""
    r = kernel.run_json(f"print(_json.dumps(_sized_loop({reps})))")
    print(f"  [~10 ms cell] loop of {r['n']:,} iterations: shell.run_cell {fmt_time(r['shell'])}, "
          f"component execute {fmt_time(r['comp'])}, {100.0 * (r['ratio'] - 1.0):+.1f}% "
          f"(medians of {reps} pairs)", flush=True)
    return r


def main() -> None:
    parser = arg_parser(__doc__, "fewer repetitions", reps_help="repetitions of each A/B pair",
                        profile_help="pyinstrument profile of the component runs of the 10 ms cell (C++ frames show as "
                             "the calling frame's own time; use py-spy --native for those)")
    parser.add_argument("--kernels", type=int, default=None,
                        help="kernels the 10 ms cell is measured in (default 3, with --quick 1)")
    args = parser.parse_args()
    kernels_10ms = max(1, args.kernels or (1 if args.quick else 3))
    reps_trivial = args.reps or (100 if args.quick else 500)
    reps_large = args.reps or (30 if args.quick else 100)
    reps_10ms = args.reps or (30 if args.quick else 200)
    reps_async = args.reps or (50 if args.quick else 200)

    report = Report("run_overhead", "Run overhead: component execute vs shell.run_cell (real ipykernel)")
    kernel = Kernel()
    try:
        kernel.run(KERNEL_CODE)
        names = kernel.run_json("print(_json.dumps(_fill(0)))")
        cases = [
            (f"trivial cell `x = 1` ({names} names)", "x = 1", reps_trivial, True, "< 1 ms", 1e-3),
            ("trivial cell `x = 1`, send_to_front=False", "x = 1", reps_trivial, False, None, None),
            ("trivial cell with a last expression `x = 1; x`", "x = 1\nx", reps_trivial, True, "< 1 ms", 1e-3),
        ]
        for label, code, reps, front, target, limit in cases:
            r = kernel.run_json(f"print(_json.dumps(_bench_pair({code!r}, {reps}, {front})))")
            print(f"  [{label}] shell.run_cell {fmt_time(r['shell'])}, component execute {fmt_time(r['comp'])} "
                  f"(medians of {reps} pairs)", flush=True)
            report.figure(f"{label}: overhead", f"{fmt_time(r['diff'])} ({fmt_time(r['comp'])} / "
                          f"{fmt_time(r['shell'])})", target, None if limit is None else r["diff"] < limit)
        for label, iopub in [("asynchronous run of `x = 1` in a fork pool, the router's port", True),
                             ("asynchronous run of `x = 1` in a fork pool, port 0", False)]:
            r = kernel.run_json(f"print(_json.dumps(_bench_async({reps_async}, {iopub})))")
            print(f"  [{label}] plain pool task {fmt_time(r['shell'])}, component execute_async + wait "
                  f"{fmt_time(r['comp'])} (medians of {reps_async} pairs)", flush=True)
            report.figure(f"{label}: overhead", f"{fmt_time(r['diff'])} ({fmt_time(r['comp'])} / "
                          f"{fmt_time(r['shell'])} for a plain pool task)")
        for extra, limit, target in [(10_000, None, None), (100_000, 5e-3, "< 5 ms")]:
            names = kernel.run_json(f"print(_json.dumps(_fill({extra})))")
            r = kernel.run_json(f"print(_json.dumps(_bench_pair('x = 1', {reps_large}, True)))")
            kernel.run_json("print(_json.dumps(_fill(0)))")
            label = f"trivial cell `x = 1` ({names:,} names)"
            print(f"  [{label}] shell.run_cell {fmt_time(r['shell'])}, component execute {fmt_time(r['comp'])} "
                  f"(medians of {reps_large} pairs)", flush=True)
            report.figure(f"{label}: overhead", f"{fmt_time(r['diff'])} ({fmt_time(r['comp'])} / "
                          f"{fmt_time(r['shell'])})", target, None if limit is None else r["diff"] < limit)
        loops = [sized_loop(kernel, reps_10ms)]
        if args.profile:
            code10 = kernel.run_json(f"print(_json.dumps(_loop_code({loops[0]['n']})))")
            text = kernel.run_json(f"print(_json.dumps(_profile({code10!r}, 100)))")
            print("  pyinstrument profile of 100 component runs of the 10 ms cell:\n" + text, flush=True)
    finally:
        kernel.close()
    for _ in range(kernels_10ms - 1):
        kernel = Kernel()
        try:
            kernel.run(KERNEL_CODE)
            loops.append(sized_loop(kernel, reps_10ms))
        finally:
            kernel.close()
    r = sorted(loops, key=lambda loop: loop["ratio"])[len(loops) // 2]
    pct = 100.0 * (r["ratio"] - 1.0)
    report.figure("~10 ms cell (CPU loop): overhead", f"{pct:+.1f}% ({fmt_time(r['diff'])}; "
                  f"{fmt_time(r['comp'])} / {fmt_time(r['shell'])})", "< 5%", pct < 5.0)
    each = ", ".join(f"{100.0 * (loop['ratio'] - 1.0):+.1f}%" for loop in loops)
    where = f"the median of {len(loops)} kernels ({each})" if len(loops) > 1 else "one kernel"
    report.note(f"10 ms cell: a loop of {r['n']:,} iterations, which shell.run_cell ran in {fmt_time(r['shell'])} "
                f"(median of the reported pairs); {where}")
    report.note("measured inside a real ipykernel started via jupyter_client; both runs use the kernel's shell, "
                "send_to_front=True publishes over IOPub as in a notebook; the larger namespaces hold that many "
                "more names bound to small integers")
    report.finish()


if __name__ == "__main__":
    main()
