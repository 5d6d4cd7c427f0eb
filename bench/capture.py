"""Capture: prints inside a component run against the same prints in a plain
kernel cell, in a real IPython kernel started through jupyter_client.

Figures, each the median of alternating A/B repetitions:
- forwarded run (send_to_front=True, as in a notebook) against the plain cell,
  `--forward-prints` prints (10,000 by default; `--full` makes it as many as
  `--prints`). The text the notebook receives is checked against the plain
  cell's: the stream text, and the text passed on as display data, each equal
  to the plain cell's stream text, in the same order;
- recording only (send_to_front=False) against the plain cell, at `--prints`
  (100,000 by default).
Timed both in the kernel (`shell.run_cell(code)` against `component.execute()`,
stdout flushed inside the timed region) and at the client (from sending the
execute request until the kernel is idle with every IOPub message received).

    python bench/capture.py [--quick] [--full] [--prints N] [--forward-prints N] [--reps N] [--profile]
"""

from _common import Kernel, Report, arg_parser, fmt_time, median, ratio

KERNEL_CODE = r'''
import json as _json, sys as _sys, time as _time
from ostrel_core.components import OstrelComponentCodeCell as _Cell

def _in_kernel(code, comp, which):
    shell = get_ipython()
    t0 = _time.perf_counter()
    if which == "plain":
        res = shell.run_cell(code, store_history=False)
        assert res.success, res.error_in_exec
    else:
        comp.execute()
        assert str(comp.status).endswith("SUCCESSFUL"), comp.status
    _sys.stdout.flush()
    _sys.stderr.flush()
    return _time.perf_counter() - t0
'''


PROFILE_CODE = r'''
from pyinstrument import Profiler as _Profiler
_p = _Profiler(interval=0.0005)
_p.start()
_comp_fwd.execute()
_sys.stdout.flush()
_p.stop()
print(_json.dumps(_p.output_text(unicode=False, color=False, show_all=False)))
'''


def measure(kernel, code, comp_var, reps, front_label):
    """Alternating plain-cell / component runs; returns medians (in kernel, at client), message counts and
    whether every component run showed the plain cell's text (stream text, and display data when forwarded)."""
    plain_k, comp_k, plain_c, comp_c = [], [], [], []
    msgs = {}
    same_text = True
    for _ in range(reps):
        plain_text, counts = kernel.run(code)
        plain_c.append(counts.pop("_client_seconds"))
        counts.pop("_display_stdout")
        msgs["plain"] = sum(counts.values())
        comp_text, counts = kernel.run(f"{comp_var}.execute()")
        comp_c.append(counts.pop("_client_seconds"))
        shown = counts.pop("_display_stdout")
        msgs["component"] = sum(counts.values())
        msgs["component_detail"] = counts
        forwarded = counts.get("display_data", 0) > 0
        same_text = same_text and (comp_text == plain_text and (shown == plain_text) if forwarded
                                   else comp_text == "" and shown == "")
        plain_k.append(kernel.run_json(f"print(_json.dumps(_in_kernel({code!r}, {comp_var}, 'plain')))"))
        comp_k.append(kernel.run_json(f"print(_json.dumps(_in_kernel({code!r}, {comp_var}, 'component')))"))
    pk, ck, pc, cc = median(plain_k), median(comp_k), median(plain_c), median(comp_c)
    print(f"  [{front_label}] in kernel: plain cell {fmt_time(pk)}, component {fmt_time(ck)}; "
          f"at client: plain cell {fmt_time(pc)}, component {fmt_time(cc)}", flush=True)
    print(f"  [{front_label}] IOPub messages per run: plain cell {msgs['plain']}, component {msgs['component']} "
          f"{msgs['component_detail']}", flush=True)
    return pk, ck, pc, cc, msgs, same_text


def main() -> None:
    parser = arg_parser(__doc__, "20,000 / 2,000 prints, 2 repetitions",
                        profile_help="profile one forwarded run with pyinstrument")
    parser.add_argument("--full", action="store_true", help="forwarded case with as many prints as --prints")
    parser.add_argument("--prints", type=int, default=None, help="prints of the plain/recording-only case")
    parser.add_argument("--forward-prints", type=int, default=None, help="prints of the forwarded case")
    args = parser.parse_args()
    n = args.prints or (20_000 if args.quick else 100_000)
    n_fwd = args.forward_prints or (n if args.full else (2_000 if args.quick else 10_000))
    reps = args.reps or (2 if args.quick else 5)
    code = f"for i in range({n}):\n    print(i)\n"
    code_fwd = f"for i in range({n_fwd}):\n    print(i)\n"
    reps_fwd = reps

    report = Report("capture", "Capture: prints in a component run vs a plain kernel cell (real ipykernel)")
    kernel = Kernel()
    try:
        kernel.run(KERNEL_CODE
                   + f"\n_comp_fwd = _Cell('bench-capture-fwd', 'capture', {code_fwd!r}, None, get_ipython())"
                   + f"\n_comp_rec = _Cell('bench-capture-rec', 'capture', {code!r}, None, get_ipython())"
                   + "\n_comp_rec.execute = (lambda _e: lambda: _e(send_to_front=False))(_comp_rec.execute)\n")
        pk, ck, pc, cc, msgs, same = measure(kernel, code_fwd, "_comp_fwd", reps_fwd,
                                             f"{n_fwd:,} prints, send_to_front=True")
        report.figure(f"{n_fwd:,} prints forwarded, at client: component / plain",
                      f"{ratio(cc, pc):.2f}x ({fmt_time(cc)} / {fmt_time(pc)})", "<= 5x", ratio(cc, pc) <= 5)
        report.figure(f"{n_fwd:,} prints forwarded, at client: stretch target",
                      f"{ratio(cc, pc):.2f}x", "<= 1.5x", ratio(cc, pc) <= 1.5)
        report.figure(f"{n_fwd:,} prints forwarded, in kernel: component / plain",
                      f"{ratio(ck, pk):.2f}x ({fmt_time(ck)} / {fmt_time(pk)})")
        report.figure("forwarded text: same text in the same order as the plain cell", "yes" if same else "NO",
                      "identical", same)
        report.figure("IOPub messages per run: plain / component", f"{msgs['plain']} / {msgs['component']}")
        pk, ck, pc, cc, _, same = measure(kernel, code, "_comp_rec", reps, f"{n:,} prints, send_to_front=False")
        report.figure(f"{n:,} prints recorded only, in kernel: component / plain",
                      f"{ratio(ck, pk):.2f}x ({fmt_time(ck)} / {fmt_time(pk)})", "<= 2x", ratio(ck, pk) <= 2)
        report.figure(f"{n:,} prints recorded only, at client: component / plain",
                      f"{ratio(cc, pc):.2f}x ({fmt_time(cc)} / {fmt_time(pc)})")
        records = kernel.run_json("print(_json.dumps(len(_comp_rec.captured)))")
        report.figure("records of the recorded run (one per write, two per print)", f"{records:,}",
                      f"{2 * n:,}", records == 2 * n)
        if args.profile:
            text = kernel.run_json(PROFILE_CODE)
            print("  pyinstrument profile of one forwarded component run:\n" + text, flush=True)
    finally:
        kernel.close()
    report.note(f"medians of alternating repetitions ({reps} recording only, {reps_fwd} forwarded); a forwarded "
                "run passes its first lines on one by one and the rest in batches")
    report.finish()


if __name__ == "__main__":
    main()
