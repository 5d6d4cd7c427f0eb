"""Hyper-parameter optimisation: grid values, the optimiser and its trial
callbacks, with real optuna studies reporting to a loopback status endpoint."""

import math
import warnings

import optuna
import pytest

from ostrel_core.callbacks import OstrelPipelineCallback
from ostrel_core.misc import OstrelPipelineCallbackProcedure as Procedure
from ostrel_core.parameters_optimizer.callbacks import (
    IOstrelHPOCallback,
    OstrelHPOEarlyStoppingCallback,
    OstrelHPOLiveLoggerCallback,
)
from ostrel_core.parameters_optimizer.optimizers import vastrom
from ostrel_core.parameters_optimizer.optimizers.vastrom import OstrelHPOptimizer, get_search_space

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


@pytest.fixture
def status(loopback):  # noqa: F811
    """A status callback posting to the loopback server."""
    cb = OstrelPipelineCallback(loopback.url(), cookie="_xsrf=t0k3n=")
    yield cb
    cb.close()
    cb._worker.join(15)


def reports(loopback, cb):  # noqa: F811
    cb.join()
    return [(b["procedure"], b["msg"], b["successful"]) for b in loopback.bodies()]


def procedures(loopback, cb):  # noqa: F811
    return [p for p, _, _ in reports(loopback, cb)]


class Recorder:
    """Any callable: receives the completion report, never the trial reports."""

    def __init__(self):
        self.got = []

    def __call__(self, data):
        self.got.append(data)


# ---------------------------------------------------------------------------
# Grid values
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "description, values",
    [
        ({"low": 1, "high": 4, "interval": 1}, [1.0, 2.0, 3.0]),
        ({"low": "1", "high": "4", "interval": "1"}, [1.0, 2.0, 3.0]),
        ({"low": 4, "high": 4, "interval": 1}, []),
        ({"low": 5, "high": 4, "interval": 1}, []),
        ({"low": 0.1, "high": 0.5, "interval": 0.1}, [0.1, 0.2, 0.3, 0.4]),
        # Fractional steps whose last arange value lands on (or rounds onto) the upper bound.
        ({"low": 1, "high": 1.3, "interval": 0.1}, [1.0, 1.1, 1.2]),
        ({"low": 0, "high": 0.3, "interval": 0.1}, [0.0, 0.1, 0.2]),
        ({"low": 0, "high": 1, "interval": 0.1}, [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]),
        ({"low": 4, "high": 1, "interval": -1}, [4.0, 3.0, 2.0]),
        ({"low": 1, "high": 0.7, "interval": -0.1}, [1.0, 0.9, 0.8]),
    ],
)
def test_grid_values(description, values):
    space = get_search_space({"p": description})
    assert space == {"p": values}
    assert all(type(v) is float for v in space["p"])


def test_grid_keeps_parameter_order_and_empty_input():
    assert list(get_search_space({"b": {"low": 0, "high": 1, "interval": 1}, "a": {"low": 0, "high": 1, "interval": 1}})) == ["b", "a"]
    assert get_search_space({}) == {}


@pytest.mark.parametrize(
    "parameters, error",
    [
        (None, TypeError),
        ({"p": [0, 1, 1]}, TypeError),
        ({"p": {"low": "a", "high": 1, "interval": 1}}, ValueError),
    ],
)
def test_grid_description_errors(parameters, error):
    with pytest.raises(error):
        get_search_space(parameters)


@pytest.mark.parametrize("missing", ["low", "high", "interval"])
def test_grid_description_with_a_missing_key(missing):
    description = {"low": 0, "high": 1, "interval": 1}
    del description[missing]
    with pytest.raises(ValueError) as info:
        get_search_space({"n": description})
    assert str(info.value) == "The information of parameter 'n' to get search space for grid search is not proper."
    assert isinstance(info.value.__cause__, KeyError)


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "directions, mapped",
    [
        ([1, 0], ["maximize", "minimize"]),
        ([True, False], ["maximize", "minimize"]),
        ([0.0, -2], ["minimize", "maximize"]),
        # optuna's own words mean what they say, in any case.
        (["minimize"], ["minimize"]),
        (["maximize", "MINIMIZE", "Maximize"], ["maximize", "minimize", "maximize"]),
    ],
)
def test_directions(directions, mapped):
    opt = OstrelHPOptimizer("RandomSearch", directions)
    assert opt._directions == mapped
    opt.create_study()
    assert [d.name.lower() for d in opt._study.directions] == mapped


@pytest.mark.parametrize("text", ["", "min", "minimise", " minimize", "true"])
def test_a_direction_text_other_than_optunas_words_is_refused(text):
    with pytest.raises(ValueError, match="direction"):
        OstrelHPOptimizer("RandomSearch", [1, text])


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("gridsearch", [0]), ValueError, "Invalid input: optimization method 'gridsearch'"),
        (("GridSearch", []), ValueError,
         "In GridSearch, 'parameters' must not be NoneType: give each parameter's grid as a dict of 'low', 'high' "
         "and 'interval', such as {'lr': {'low': 0.01, 'high': 0.1, 'interval': 0.01}} (from low up to high, high "
         "not included, in steps of interval)."),
        (("TPESearch", []), ValueError, "Invalid input: no optimization directions"),
        (("TPESearch", (0,)), TypeError, "Argument 'directions' must be list, got tuple"),
        ((b"TPESearch", [0]), TypeError, None),
        (("GridSearch", [0], {"p": {"low": 0, "high": 1}}), ValueError, "The information of parameter 'p'"),
        (("TPESearch", [0], None, "3"), TypeError, None),
    ],
)
def test_construction_errors(args, error, text):
    with pytest.raises(error) as info:
        OstrelHPOptimizer(*args)
    if text:
        assert str(info.value).startswith(text)


def test_early_stopping_callback_only_for_one_objective():
    assert OstrelHPOptimizer("TPESearch", [0, 1], haldex_rounds=5)._haldex_callback is None
    assert OstrelHPOptimizer("TPESearch", [0])._haldex_callback is None
    zero = OstrelHPOptimizer("TPESearch", [0], haldex_rounds=0)._haldex_callback
    assert isinstance(zero, OstrelHPOEarlyStoppingCallback) and zero._haldex_rounds == 0
    three = OstrelHPOptimizer("TPESearch", [1], haldex_rounds=3.7)._haldex_callback
    assert three._haldex_rounds == 3 and three._operator(2, 1)  # maximising


def test_optimize_before_create_study():
    opt = OstrelHPOptimizer("RandomSearch", [0])
    with pytest.raises(AttributeError, match=r"^No study to optimize: call create_study\(\) before optimize\(\)$"):
        opt.optimize(lambda t: 1.0, 1, [])
    assert (opt.best_params, opt.best_values, opt.best_trials, opt.optimization_log) == ([], [], {}, [])


# ---------------------------------------------------------------------------
# Real studies
# ---------------------------------------------------------------------------


def test_grid_study_is_deterministic(loopback, status):  # noqa: F811
    parameters = {"x": {"low": 0, "high": 4, "interval": 1}, "y": {"low": 0, "high": 1, "interval": 0.5}}
    opt = OstrelHPOptimizer("GridSearch", [0], parameters, pipeline_callback=status)
    opt.create_study()
    opt.optimize(lambda t: (t.suggest_float("x", 0, 3) - 2) ** 2 + t.suggest_float("y", 0, 0.5), 100, ["loss"])
    assert len(opt.optimization_log) == 8
    assert opt.best_params == [{"x": 2.0, "y": 0.0}] and opt.best_values == [[0.0]]
    (number,) = opt.best_trials
    assert opt.best_trials[number] == {"parameters": {"x": 2.0, "y": 0.0}, "values": [0.0]}
    assert opt.best_params is not opt.best_params and opt.optimization_log is opt.optimization_log
    # The log is the optimiser's own: changing it leaves the study's trials alone.
    first = opt.optimization_log[0]
    first["parameters"]["x"] = -1.0
    first["values"].append(9.0)
    assert opt._study.trials[0].params["x"] != -1.0 and len(opt._study.trials[0].values) == 1
    procedure, _, completed = reports(loopback, status)[-1]
    assert procedure == Procedure.HPO_COMPLETED.value
    assert completed["best_trials"] == {str(number): {"parameters": {"x": 2.0, "y": 0.0}, "values": [0.0]}}
    assert completed["pareto_front_plot"] is None
    assert len(completed["parameter_importance"]) == 1 and set(completed["parameter_importance"][0]) == {"x", "y"}


def test_tpe_study_reports_every_trial_to_the_server(loopback, status):  # noqa: F811
    def objective(trial):
        status.join()  # the previous trial's report has reached the server
        return (trial.suggest_float("x", -1, 1) - 0.25) ** 2

    opt = OstrelHPOptimizer("TPESearch", [0], pipeline_callback=status)
    opt.create_study()
    opt.optimize(objective, 6, ["loss"])
    got = reports(loopback, status)
    assert [p for p, _, _ in got] == [Procedure.HPO_TRIAL_EXECUTED.value] * 6 + [Procedure.HPO_COMPLETED.value]
    trial_reports = [s for _, _, s in got[:6]]
    assert [r["trials"] for r in trial_reports] == list(range(6))
    for report, entry in zip(trial_reports, opt.optimization_log):
        assert report == {"trials": report["trials"], "parameters": entry["parameters"], "values": entry["values"]}
    assert all(r["headers"]["X-XSRFToken"] == "t0k3n=" for r in loopback.requests)


def test_two_objective_study_has_a_pareto_figure_and_importances_per_objective(loopback, status):  # noqa: F811
    opt = OstrelHPOptimizer("RandomSearch", [0, 1], haldex_rounds=1, pipeline_callback=status)
    opt.create_study()
    opt.optimize(lambda t: (t.suggest_float("x", 0, 1), t.suggest_float("y", 0, 1) + t.suggest_int("k", 0, 2)), 8, ["cost", "gain"])
    _, _, completed = reports(loopback, status)[-1]
    figure = completed["pareto_front_plot"]
    assert set(figure) >= {"data", "layout"}
    assert figure["layout"]["xaxis"]["title"]["text"] == "cost"
    assert len(completed["parameter_importance"]) == 2
    assert all(set(d) == {"x", "y", "k"} for d in completed["parameter_importance"])
    assert len(opt.best_trials) == len(opt.best_values) >= 1
    assert len(opt.optimization_log) == 8  # haldex_rounds has no effect with two objectives


def test_four_objectives_have_no_figure():
    rec = Recorder()
    opt = OstrelHPOptimizer("RandomSearch", [0, 0, 1, 1], pipeline_callback=rec)
    opt.create_study()
    opt.optimize(lambda t: tuple(t.suggest_float(n, 0, 1) for n in "abcd"), 3, [])
    (data,) = rec.got
    assert data.successful["pareto_front_plot"] is None and len(data.successful["parameter_importance"]) == 4


def test_early_stopping_on_a_constant_objective(loopback, status):  # noqa: F811
    opt = OstrelHPOptimizer("RandomSearch", [0], haldex_rounds=3, pipeline_callback=status)
    opt.create_study()
    opt.optimize(lambda t: t.suggest_float("x", 0, 1) * 0 + 1.0, 50, ["loss"])
    # The first trial improves on +inf, the next three do not.
    assert len(opt.optimization_log) == 4
    got = procedures(loopback, status)
    assert got.count(Procedure.HPO_EARLY_STOPPED.value) == 1 and got[-1] == Procedure.HPO_COMPLETED.value
    early = [m for p, m, _ in reports(loopback, status) if p == Procedure.HPO_EARLY_STOPPED.value]
    assert early == ["The optimizing iteration was early stopped"]

    # A new study starts counting afresh.
    opt.create_study()
    opt.optimize(lambda t: t.suggest_float("x", 0, 1) * 0 + 1.0, 50, ["loss"])
    assert len(opt.optimization_log) == 4


def test_divergence_stops_the_study_without_a_completion_report(loopback, status):  # noqa: F811
    values = iter([3.0, 2.0, math.inf, 1.0, 1.0])
    opt = OstrelHPOptimizer("RandomSearch", [0], pipeline_callback=status)
    opt.create_study()
    opt.optimize(lambda t: t.suggest_float("x", 0, 1) * 0 + next(values), 5, ["loss"])
    assert len(opt._study.trials) == 3
    got = reports(loopback, status)
    assert [p for p, _, _ in got][-1] == Procedure.HPO_ERROR.value
    assert Procedure.HPO_COMPLETED.value not in [p for p, _, _ in got]
    assert got[-1][1] == "Optimization failed because the target value diverged"
    assert opt.best_values == [[2.0]] and opt.optimization_log == []
    assert opt._jurnak_callback._live_log["trials"] == 1  # the snapshot before the divergence

    # The diverged trial still ends later runs of the same study early.
    later = iter([0.5, 0.7])
    opt.optimize(lambda t: t.suggest_float("x", 0, 1) * 0 + next(later), 2, ["loss"])
    assert opt.best_values == [[0.5]] and opt.optimization_log == []
    assert Procedure.HPO_COMPLETED.value not in procedures(loopback, status)


def test_single_trial_and_failed_trials_complete_normally(loopback, status, monkeypatch):  # noqa: F811
    opt = OstrelHPOptimizer("TPESearch", [0], haldex_rounds=2, pipeline_callback=status)
    opt.create_study()
    opt.optimize(lambda t: t.suggest_float("x", 0, 1), 1, ["loss"])
    assert procedures(loopback, status)[-1] == Procedure.HPO_COMPLETED.value
    assert len(reports(loopback, status)[-1][2]["parameter_importance"]) == 1

    # NaN results count as failed trials: not reported, not counted by early stopping.
    results = iter([float("nan"), 2.0, float("nan"), float("nan"), 3.0, 3.0, 1.0])

    def objective(trial):
        status.join()
        return trial.suggest_float("x", 0, 1) * 0 + next(results)

    opt.create_study()
    opt.optimize(objective, 7, ["loss"])
    assert [e["values"] for e in opt.optimization_log] == [None, [2.0], None, None, [3.0], [3.0]]
    assert opt.best_values == [[2.0]]
    trial_numbers = [s["trials"] for p, _, s in reports(loopback, status) if p == Procedure.HPO_TRIAL_EXECUTED.value]
    assert trial_numbers == [0, 1, 4, 5]

    # A study without any completed trial, and importances that optuna refuses.
    def refuse(*args, **kwargs):
        raise ValueError("Cannot evaluate parameter importances with only a single trial.")

    monkeypatch.setattr(vastrom, "get_param_importances", refuse)
    rec = Recorder()
    opt = OstrelHPOptimizer("RandomSearch", [0], haldex_rounds=1, pipeline_callback=rec)
    opt.create_study()
    opt.optimize(lambda t: t.suggest_float("x", 0, 1) * 0 + float("nan"), 3, ["loss"])
    (data,) = rec.got
    assert data.successful["best_trials"] == {} and data.successful["parameter_importance"] == [{}]
    assert len(opt.optimization_log) == 3


@pytest.mark.parametrize("second", ["diverges", "raises", "not run"])
def test_a_new_study_starts_with_empty_results(second):
    # The results of one study never stand beside those of the next.
    opt = OstrelHPOptimizer("RandomSearch", [0])
    opt.create_study()
    opt.optimize(lambda t: t.suggest_float("x", 0, 1) + 1.0, 5, ["loss"])
    first_log = opt.optimization_log
    assert len(first_log) == 5 and len(opt.best_values) == 1
    opt.create_study()
    assert (opt.best_params, opt.best_values, opt.best_trials, opt.optimization_log) == ([], [], {}, [])
    if second == "diverges":
        values = iter([0.5, math.inf])
        opt.optimize(lambda t: t.suggest_float("x", 0, 1) * 0 + next(values), 5, ["loss"])
        assert opt.best_values == [[0.5]]
    elif second == "raises":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pytest.raises(KeyError):
                opt.optimize(lambda t: {}["missing"], 1, ["loss"])
        assert (opt.best_params, opt.best_values, opt.best_trials) == ([], [], {})
    assert opt.optimization_log == []
    assert len(first_log) == 5  # what a caller kept of the first study stays as it was


@pytest.mark.parametrize("direction", ["maximize", "minimize"])
def test_importances_are_those_of_reaching_the_objectives_best_values(direction):
    # Best values need a high a (b does not matter there); the worst ones a
    # low b. An importance taken at the wrong end would rank b first.
    sign = 1 if direction == "maximize" else -1

    def objective(trial):
        a, b = trial.suggest_float("a", 0, 1), trial.suggest_float("b", 0, 1)
        return sign * (a if a > 0.8 else -b)

    rec = Recorder()
    grid = {"a": {"low": 0, "high": 1, "interval": 0.05}, "b": {"low": 0, "high": 1, "interval": 0.05}}
    opt = OstrelHPOptimizer("GridSearch", [direction], parameters=grid, pipeline_callback=rec)
    opt.create_study()
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        opt.optimize(objective, 400, ["value"])
    (importance,) = rec.got[0].successful["parameter_importance"]
    assert importance["a"] > importance["b"], importance
    assert [str(w.message) for w in warned if "computes the importances" in str(w.message)] == []


def test_errors_of_the_objective_pass_out_unchanged():
    rec = Recorder()
    opt = OstrelHPOptimizer("RandomSearch", [0], pipeline_callback=rec)
    opt.create_study()

    def broken(trial):
        raise KeyError("objective")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(KeyError):
            opt.optimize(broken, 3, [])
    assert rec.got == []


# ---------------------------------------------------------------------------
# Trial callbacks on their own
# ---------------------------------------------------------------------------


class StubStudy:
    """Study whose best value follows a script (only what the callbacks read)."""

    def __init__(self, best_values):
        self._best = iter(best_values)
        self.best_value = None
        self.stops = 0

    def next_trial(self):
        self.best_value = next(self._best)

    def stop(self):
        self.stops += 1


class Finished:
    values = [1.0]


@pytest.mark.parametrize(
    "direction, rounds, best_values, iters, stops",
    [
        ("minimize", 2, [5, 5, 4, 4, 4], [0, 1, 0, 1, 2], 1),
        ("MiniMize", 2, [5, 5, 4, 4, 4], [0, 1, 0, 1, 2], 1),
        ("maximize", 1, [-math.inf, 1, 1], [1, 0, 1], 2),
        ("", 3, [1, 2, 3], [0, 0, 0], 0),
        ("minimize", 0, [5], [0], 1),
        ("minimize", -1, [5], [0], 1),
    ],
)
def test_early_stopping_rule(loopback, status, direction, rounds, best_values, iters, stops):  # noqa: F811
    cb = OstrelHPOEarlyStoppingCallback(status, rounds, direction)
    study = StubStudy(best_values)
    seen = []
    for _ in best_values:
        study.next_trial()
        cb(study, Finished())
        status.join()
        seen.append(cb._iter)
    assert seen == iters and study.stops == stops
    status.join()
    assert len(loopback.requests) == stops


def test_early_stopping_skips_trials_without_values_and_studies_without_best_value(status):
    cb = OstrelHPOEarlyStoppingCallback(status, 1, "minimize")

    class Failed:
        values = None

    class NoBestValue:
        @property
        def best_value(self):
            raise ValueError("No trials are completed yet.")

    cb(StubStudy([]), Failed())
    cb(NoBestValue(), Finished())
    assert cb._iter == 0 and cb._score == math.inf


@pytest.mark.parametrize(
    "args, error",
    [(("2", "minimize"), TypeError), ((2, None), TypeError), ((2, b"minimize"), TypeError)],
)
def test_early_stopping_argument_types(args, error):
    with pytest.raises(error):
        OstrelHPOEarlyStoppingCallback(None, *args)
    assert OstrelHPOEarlyStoppingCallback(None, 2.9, "minimize")._haldex_rounds == 2


def test_live_logger_on_a_two_objective_study(loopback, status):  # noqa: F811
    results = iter([(1.0, 2.0), (3.0, 4.0), (1.0, -math.inf), (math.inf, math.inf)])
    cb = OstrelHPOLiveLoggerCallback(pipeline_callback=status)
    snapshots = []

    def track(study, trial):
        cb(study, trial)
        status.join()
        snapshots.append(dict(cb._live_log))

    study = optuna.create_study(directions=["minimize", "maximize"])
    for _ in range(2):
        study.optimize(lambda t: next(results), 1, callbacks=[track])
    assert snapshots[1] == {"trials": 1, "parameters": {}, "values": [3.0, 4.0]}
    live_log = cb._live_log
    study.optimize(lambda t: next(results), 5, callbacks=[track])  # stopped after its first trial
    assert len(study.trials) == 3 and cb._live_log is live_log and snapshots[-1] == snapshots[1]
    study.optimize(lambda t: next(results), 5, callbacks=[track])
    got = reports(loopback, status)
    assert [p for p, _, _ in got] == [Procedure.HPO_TRIAL_EXECUTED.value] * 2 + [Procedure.HPO_ERROR.value] * 2


def test_live_logger_snapshot_does_not_share_the_study_trial():
    cb = OstrelHPOLiveLoggerCallback(None)
    study = optuna.create_study()
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), 1, callbacks=[cb])
    kept = study.trials[-1]
    cb._live_log["parameters"]["x"] = 99.0
    cb._live_log["values"].append(5.0)
    assert study.trials[-1].params == kept.params and study.trials[-1].values == kept.values


def test_trial_callbacks_post_only_to_a_status_callback():
    rec = Recorder()
    logger = OstrelHPOLiveLoggerCallback(rec)
    stopper = OstrelHPOEarlyStoppingCallback(None, 1, "minimize")
    study = optuna.create_study()
    study.optimize(lambda t: 1.0, 5, callbacks=[logger, stopper])
    assert len(study.trials) == 2 and rec.got == []
    assert logger._live_log == {"trials": 1, "parameters": {}, "values": [1.0]}


def test_callback_interface():
    with pytest.raises(TypeError):
        IOstrelHPOCallback()

    class Concrete(IOstrelHPOCallback):
        def __call__(self, study, trial):
            return None

    assert Concrete()._pipeline_callback is None
    assert IOstrelHPOCallback.__call__.__isabstractmethod__

    class Incomplete(IOstrelHPOCallback):
        pass

    with pytest.raises(TypeError):
        Incomplete()
