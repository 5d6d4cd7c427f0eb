"""Optimisation: a 200-trial study through `OstrelHPOptimizer` against the same
study run directly with optuna (same sampler kind, same objective, optuna's
default log handler off in both, as the optimiser turns it off).

Variants, repeated in rotating order (medians):
- plain optuna: `create_study(sampler=..., directions=["minimize"])`, `optimize`;
- the optimiser reporting to a status callback (loopback server, own process);
- the optimiser without a status callback.
Side by side, to attribute the difference (all on plain optuna):
- `get_param_importances` on the finished study (the optimiser computes it);
- plain optuna with a trial callback that reads `study.trials[-1]` after each
  trial, and one that reads the finished trial it is handed instead.
Cases: a trivial objective (microseconds: the worst case, figures are optuna's
own cost) with the TPE and random samplers, and ~1 ms and ~10 ms objectives
with TPE. With a status callback, the CPU time that the process's other threads
(the callback's sending thread) used during the study is reported too: that
time is taken from the kernel's thread, which needs the interpreter lock for
the trials.

    python bench/optimizer.py [--quick] [--trials N] [--reps N] [--profile]
"""

import time

from _common import Report, arg_parser, fmt_time, median, profiled, ratio
from callback_post import Server


def objective(trial):
    x = trial.suggest_float("x", -10.0, 10.0)
    y = trial.suggest_float("y", -10.0, 10.0)
    return (x - 2.0) ** 2 + (y + 1.0) ** 2


def make_objective(work_ms: float):
    if not work_ms:
        return objective

    def slow_objective(trial):
        value = objective(trial)
        end = time.perf_counter() + work_ms / 1000.0
        while time.perf_counter() < end:
            pass
        return value

    return slow_objective


def last_of_trials(study, trial):
    study.trials[-1]


def handed_trial(study, trial):
    trial.values


def main() -> None:
    parser = arg_parser(__doc__, "50 trials, 2 repetitions, trivial objective only",
                        profile_help="profile one optimiser run (random sampler)")
    parser.add_argument("--trials", type=int, default=None)
    args = parser.parse_args()
    trials = args.trials or (50 if args.quick else 200)
    reps = args.reps or (2 if args.quick else 3)

    import warnings

    import optuna
    from optuna.importance import get_param_importances

    from ostrel_core.callbacks import OstrelPipelineCallback
    from ostrel_core.parameters_optimizer.optimizers import OstrelHPOptimizer

    warnings.filterwarnings("ignore", module="optuna")
    optuna.logging.disable_default_handler()
    cases = [("TPE", 0.0), ("Random", 0.0), ("TPE", 1.0)] + ([] if args.quick else [("TPE", 10.0)])
    report = Report("optimizer", f"Optimisation: {trials}-trial study, OstrelHPOptimizer vs plain optuna")
    server = Server(0.0)
    try:
        for kind, work_ms in cases:
            label = f"{kind}, {'trivial' if not work_ms else f'{work_ms:g} ms'} objective"
            target_func = make_objective(work_ms)
            method = {"TPE": "TPESearch", "Random": "RandomSearch"}[kind]
            sampler_cls = {"TPE": optuna.samplers.TPESampler, "Random": optuna.samplers.RandomSampler}[kind]
            t = {k: [] for k in ("plain", "ours_cb", "ours", "importance", "trials_read", "handed")}
            sends = []
            others_cpu = []

            def run_plain():
                study = optuna.create_study(sampler=sampler_cls(), directions=["minimize"])
                t0 = time.perf_counter()
                study.optimize(target_func, n_trials=trials)
                t["plain"].append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                get_param_importances(study, target=lambda tr: tr.values[0])
                t["importance"].append(time.perf_counter() - t0)

            def run_plain_with(callback, key):
                study = optuna.create_study(sampler=sampler_cls(), directions=["minimize"])
                t0 = time.perf_counter()
                study.optimize(target_func, n_trials=trials, callbacks=[callback])
                t[key].append(time.perf_counter() - t0)

            def run_ours(with_callback: bool):
                cb = OstrelPipelineCallback(server.url) if with_callback else None
                before = server.count if with_callback else 0
                try:
                    opt = OstrelHPOptimizer(method, [0], None, None, cb)
                    opt.create_study()
                    c0 = time.process_time() - time.thread_time()
                    t0 = time.perf_counter()
                    opt.optimize(target_func, trials, ["loss"])
                    t["ours_cb" if with_callback else "ours"].append(time.perf_counter() - t0)
                    if with_callback:
                        others_cpu.append(time.process_time() - time.thread_time() - c0)
                    assert len(opt.optimization_log) == trials
                    if cb is not None:
                        cb.join()
                        sends.append(server.count - before)
                finally:
                    if cb is not None:
                        cb.close()

            variants = [run_plain, lambda: run_ours(True), lambda: run_ours(False),
                        lambda: run_plain_with(last_of_trials, "trials_read"),
                        lambda: run_plain_with(handed_trial, "handed")]
            run_plain()  # warm-up (imports, first study)
            for values in t.values():
                values.clear()
            for rep in range(reps):
                k = rep % len(variants)
                for fn in variants[k:] + variants[:k]:
                    fn()
            m = {k: median(v) for k, v in t.items()}
            p = m["plain"]
            worker_cpu = median(others_cpu)
            print(f"  [{label}] plain optuna {fmt_time(p)}; optimiser with callback {fmt_time(m['ours_cb'])} "
                  f"({median(sends):.0f} of {trials + 1} reports sent), without {fmt_time(m['ours'])}; "
                  f"importances alone {fmt_time(m['importance'])}; plain + study.trials[-1] per trial "
                  f"{fmt_time(m['trials_read'])}; plain + handed trial {fmt_time(m['handed'])}", flush=True)
            over_cb = 100.0 * (m["ours_cb"] - p) / p
            over = 100.0 * (m["ours"] - p) / p
            if work_ms == 1.0:
                report.figure(f"{label}: optimiser + status callback / plain",
                              f"{ratio(m['ours_cb'], p):.2f}x ({fmt_time(m['ours_cb'])} / {fmt_time(p)})",
                              "<= 1.2x", ratio(m["ours_cb"], p) <= 1.2)
            else:
                report.figure(f"{label}: optimiser + status callback vs plain",
                              f"{over_cb:+.1f}% ({ratio(m['ours_cb'], p):.2f}x: {fmt_time(m['ours_cb'])} / {fmt_time(p)})",
                              "< 10%", over_cb < 10.0)
            report.figure(f"{label}: sending thread's CPU time during the study (reports sent)",
                          f"{fmt_time(worker_cpu)} = {100.0 * worker_cpu / m['ours_cb']:.1f}% "
                          f"({median(sends):.0f} of {trials + 1})")
            report.figure(f"{label}: optimiser, no callback vs plain",
                          f"{over:+.1f}% ({ratio(m['ours'], p):.2f}x)", "< 10%", over < 10.0)
            report.figure(f"{label}: plain + `study.trials[-1]` per trial vs plain",
                          f"{100.0 * (m['trials_read'] - p) / p:+.1f}% ({ratio(m['trials_read'], p):.2f}x)")
            report.figure(f"{label}: plain + handed trial per trial vs plain",
                          f"{100.0 * (m['handed'] - p) / p:+.1f}%")
            report.figure(f"{label}: get_param_importances alone",
                          f"{fmt_time(m['importance'])} = {100.0 * m['importance'] / p:.1f}% of plain")
        if args.profile:
            opt = OstrelHPOptimizer("RandomSearch", [0], None, None, None)
            opt.create_study()
            print(profiled(lambda: opt.optimize(objective, trials, ["loss"]), show_all=True), flush=True)
    finally:
        server.close()
    report.note(f"medians of {reps} repetitions in rotating order; samplers unseeded (the optimiser takes no seed)")
    report.finish()


if __name__ == "__main__":
    main()
