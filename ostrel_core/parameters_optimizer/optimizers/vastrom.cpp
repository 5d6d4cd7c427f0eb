// OstrelHPOptimizer: tunes pipeline parameters with an optuna study (grid,
// random or TPE sampling), reports every trial live through the trial
// callbacks, and reports the best trials, the Pareto figure and the parameter
// importances when the study completes.
#include "ostrel/support.hpp"

#include <string>

namespace {

using namespace ostrel;

Py_ssize_t length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw_error();
  return n;
}

// ---------------------------------------------------------------------------
// Grid values
// ---------------------------------------------------------------------------

// One grid bound of a parameter description; a missing key is reported with
// the parameter's name (the KeyError becomes the cause).
py::object grid_number(Call& c, py::handle name, py::handle description, const char* key) {
  py::object item;
  try {
    item = steal(PyObject_GetItem(description.ptr(), py::str(key).ptr()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    std::string text = "The information of parameter '" + std::string(py::str(name)) +
                       "' to get search space for grid search is not proper.";
    py::object error = steal(PyObject_CallOneArg(PyExc_ValueError, py::str(text).ptr()));
    raise_from(error, e);
  }
  return c.g("float")(item);
}

py::object get_search_space(Call& c) {
  py::dict space;
  py::object arange = c.g("np").attr("arange");
  py::object round = c.g("round");
  py::object to_float = c.g("float");
  py::int_ places(15);
  py::float_ zero(0.0);
  // float(), round() and item reads run the caller's code: the walk is over a
  // snapshot of the parameters.
  for (const auto& [name, description] : ostrel::snapshot_items(c[0])) {
    py::object interval = grid_number(c, name, description, "interval");
    py::object low = grid_number(c, name, description, "low");
    py::object high = grid_number(c, name, description, "high");
    // The upper bound is never a grid value: floating-point steps can make
    // arange's last value land on it (or round onto it).
    int ascending = PyObject_RichCompareBool(interval.ptr(), zero.ptr(), Py_GT);
    if (ascending < 0) throw_error();
    py::list values;
    for (py::handle v : arange(low, high, interval)) {
      py::object value = round(to_float(v), places);
      int inside = PyObject_RichCompareBool(value.ptr(), high.ptr(), ascending ? Py_LT : Py_GT);
      if (inside < 0) throw_error();
      if (inside) values.append(value);
    }
    space[name] = values;
  }
  return std::move(space);
}

// ---------------------------------------------------------------------------
// Optimiser
// ---------------------------------------------------------------------------

// One objective's direction: optuna's own words ("minimize", "maximize", in
// any case) mean what they say; any other text is refused; anything else
// counts by its truth value (true: maximise).
py::str direction_of(py::handle entry) {
  if (PyUnicode_Check(entry.ptr())) {
    py::str word = entry.attr("lower")();
    if (text_equals(word, "minimize") || text_equals(word, "maximize")) return word;
    throw py::value_error("Invalid input: optimization direction " + std::string(py::repr(entry)) +
                          " (expected 'minimize' or 'maximize')");
  }
  return py::str(truth(entry) ? "maximize" : "minimize");
}

py::object early_stopping_callback(Call& c, py::handle pipeline_callback, py::handle rounds, py::handle direction) {
  py::dict kw;
  kw["pipeline_callback"] = pipeline_callback;
  kw["haldex_rounds"] = rounds;
  kw["direction"] = direction;
  return c.g("OstrelHPOEarlyStoppingCallback")(**kw);
}

py::object init(Call& c) {
  py::object self = c.arg("self");
  py::object opt_method = c.arg("opt_method");
  py::object directions = c.arg("directions");
  py::object parameters = c.arg("parameters");
  py::object haldex_rounds = c.arg("haldex_rounds");
  py::object pipeline_callback = c.arg("pipeline_callback");
  // Called with the completion report (trial reports go to an
  // OstrelPipelineCallback only): anything else fails at the end of a study.
  if (!pipeline_callback.is_none() && !PyCallable_Check(pipeline_callback.ptr())) {
    argument_type_error("pipeline_callback", "OstrelPipelineCallback", true, pipeline_callback);
  }

  py::object sampler;
  if (opt_method.equal(py::str("RandomSearch"))) {
    sampler = c.g("RandomSampler")();
  } else if (opt_method.equal(py::str("TPESearch"))) {
    sampler = c.g("TPESampler")();
  } else if (opt_method.equal(py::str("GridSearch"))) {
    if (parameters.is_none()) {
      throw py::value_error(
          "In GridSearch, 'parameters' must not be NoneType: give each parameter's grid as a dict of "
          "'low', 'high' and 'interval', such as {'lr': {'low': 0.01, 'high': 0.1, 'interval': 0.01}} "
          "(from low up to high, high not included, in steps of interval).");
    }
    py::dict kw;
    kw["search_space"] = c.g("get_search_space")(parameters);
    sampler = c.g("GridSampler")(**kw);
  } else {
    throw py::value_error("Invalid input: optimization method '" + std::string(py::str(opt_method)) +
                          "' (expected 'RandomSearch', 'TPESearch' or 'GridSearch')");
  }
  self.attr("_sampler") = sampler;

  py::tuple given = ostrel::snapshot(directions);
  if (given.empty()) throw py::value_error("Invalid input: no optimization directions");
  py::list mapped;
  for (py::handle d : given) mapped.append(direction_of(d));
  self.attr("_directions") = mapped;

  self.attr("_study") = py::none();
  self.attr("_best_params") = py::list();
  self.attr("_best_values") = py::list();
  self.attr("_best_trials") = py::dict();
  self.attr("_optimization_log") = py::list();
  self.attr("_pipeline_callback") = pipeline_callback;
  py::dict kw;
  kw["pipeline_callback"] = pipeline_callback;
  self.attr("_jurnak_callback") = c.g("OstrelHPOLiveLoggerCallback")(**kw);
  self.attr("_haldex_callback") = py::none();
  if (!haldex_rounds.is_none() && length(mapped) == 1) {
    self.attr("_haldex_callback") = early_stopping_callback(c, pipeline_callback, haldex_rounds, mapped[0]);
  }
  c.g("optuna").attr("logging").attr("disable_default_handler")();
  return py::none();
}

py::object create_study(Call& c) {
  py::object self = c[0];
  py::dict kw;
  kw["sampler"] = self.attr("_sampler");
  kw["directions"] = self.attr("_directions");
  self.attr("_study") = c.g("optuna").attr("create_study")(**kw);
  // The results describe the current study only: a new study starts without
  // any (a log that a caller kept is left as it is).
  self.attr("_best_params") = py::list();
  self.attr("_best_values") = py::list();
  self.attr("_best_trials") = py::dict();
  self.attr("_optimization_log") = py::list();
  // Every study starts its early-stopping count afresh.
  py::object previous = self.attr("_haldex_callback");
  if (!previous.is_none()) {
    self.attr("_haldex_callback") = early_stopping_callback(c, self.attr("_pipeline_callback"),
                                                            previous.attr("_haldex_rounds"),
                                                            self.attr("_directions")[py::int_(0)]);
  }
  return py::none();
}

// The value of objective `index` of a finished trial, negated for an
// objective that is maximised: the target of the importance evaluation, which
// takes low targets as the good ones (optuna's default evaluator,
// PedAnovaImportanceEvaluator, ranks the parameters by how they reach low
// targets; an evaluator of the variance, such as fANOVA, is unchanged by the
// sign).
py::object objective_target(Call& c, size_t index, bool maximised) {
  py::dict globals = c.globals();
  Def def("objective_value", [index, maximised](Call& t) -> py::object {
    py::object value = t[0].attr("values")[py::int_(index)];
    return maximised ? steal(PyNumber_Negative(value.ptr())) : value;
  });
  def.arg("trial").doc("Objective value of a finished trial, negated when the objective is maximised.");
  return make_function(def, globals);
}

// The parameter importances of objective `index`. The evaluator's warning
// that it ranks by low targets is not shown: the target is made so.
py::object importances_of(Call& c, py::handle study, size_t index, bool maximised) {
  py::dict kw;
  kw["target"] = objective_target(c, index, maximised);
  py::object warnings = c.g("warnings");
  py::object importance;
  with(warnings.attr("catch_warnings")(), [&](py::object) {
    py::dict filter;
    filter["message"] = ".* computes the importances of params to achieve low";
    filter["category"] = py::handle(PyExc_UserWarning);
    warnings.attr("filterwarnings")("ignore", **filter);
    importance = c.g("get_param_importances")(study, **kw);
  });
  return importance;
}

py::object optimize(Call& c) {
  py::object self = c[0];
  py::object target_func = c[1];
  py::object n_trials = c[2];
  py::object target_names = c[3];
  py::object study = self.attr("_study");
  // Still the error of a missing study's `optimize`, with a message that
  // says what to do.
  if (study.is_none()) throw py::attribute_error("No study to optimize: call create_study() before optimize()");
  py::object study_optimize = study.attr("optimize");

  py::list callbacks;
  callbacks.append(self.attr("_jurnak_callback"));
  py::object haldex_callback = self.attr("_haldex_callback");
  if (truth(haldex_callback)) callbacks.append(haldex_callback);
  py::dict kw;
  kw["n_trials"] = n_trials;
  kw["callbacks"] = callbacks;
  study_optimize(target_func, **kw);

  // optuna's `best_trials` and `trials` deep-copy every trial of the study on
  // each read: `best_trials` is read once for the three results (the study
  // does not change in between), and the scan and the log read the study's
  // own trial objects, copying what the log keeps.
  py::list best_params;
  py::list best_values;
  py::dict best_trials;
  for (py::handle t : study.attr("best_trials")) {
    py::object params = t.attr("params");
    py::object values = t.attr("values");
    best_params.append(params);
    best_values.append(values);
    py::dict entry;
    entry["parameters"] = params;
    entry["values"] = values;
    best_trials[t.attr("number")] = entry;
  }
  self.attr("_best_params") = best_params;
  self.attr("_best_values") = best_values;
  self.attr("_best_trials") = best_trials;

  // A diverged trial ends the run without a completion report (the live
  // logger has reported the divergence). Failed or pruned trials carry no
  // values and are passed over.
  py::object trials = study.attr("get_trials")(py::arg("deepcopy") = false);
  py::object isinf = c.g("math").attr("isinf");
  for (py::handle t : trials) {
    py::object values = t.attr("values");
    if (values.is_none()) continue;
    for (py::handle v : values) {
      if (truth(isinf(v))) return py::none();
    }
  }

  py::list log;
  for (py::handle t : trials) {
    py::object values = t.attr("values");
    py::dict entry;
    // New containers: the study's own dict and list stay the study's.
    entry["parameters"] = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), t.attr("params").ptr()));
    entry["values"] = values.is_none() ? values : steal(PySequence_List(values.ptr()));
    log.append(entry);
  }
  self.attr("_optimization_log") = log;

  Py_ssize_t objectives = length(self.attr("_directions"));
  py::object figure = py::none();
  if (objectives == 2 || objectives == 3) {
    py::dict plot_kw;
    plot_kw["study"] = study;
    plot_kw["target_names"] = target_names;
    figure = c.g("plot_pareto_front")(**plot_kw).attr("to_dict")();
  }

  py::list importances;
  py::list directions = self.attr("_directions");
  for (Py_ssize_t i = 0; i < objectives; ++i) {
    bool maximised = text_equals(directions[static_cast<size_t>(i)], "maximize");
    py::object importance;
    try {
      importance = importances_of(c, study, static_cast<size_t>(i), maximised);
    } catch (py::error_already_set& e) {
      // Too few completed trials to assess the parameters (optuna refuses
      // with ValueError): reported as no importances.
      if (!e.matches(PyExc_ValueError)) throw;
      importance = py::dict();
    }
    importances.append(c.g("dict")(importance));
  }

  py::dict payload;
  payload["best_trials"] = self.attr("best_trials");
  payload["pareto_front_plot"] = figure;
  payload["parameter_importance"] = importances;

  py::object pipeline_callback = self.attr("_pipeline_callback");
  if (truth(pipeline_callback)) {
    py::dict model_kw;
    model_kw["procedure"] = c.g("OstrelPipelineCallbackProcedure").attr("HPO_COMPLETED");
    model_kw["status"] = c.g("OstrelPipelineCallbackStatus").attr("SUCCESSFUL");
    model_kw["msg"] = py::str("");
    model_kw["successful"] = payload;
    pipeline_callback(c.g("OstrelPipelineCallbackDataModel")(**model_kw));
  }
  return py::none();
}

py::object get_best_params(Call& c) { return steal(PySequence_List(c[0].attr("_best_params").ptr())); }

py::object get_best_values(Call& c) { return steal(PySequence_List(c[0].attr("_best_values").ptr())); }

py::object get_best_trials(Call& c) { return copy_dict(c[0].attr("_best_trials")); }

py::object get_optimization_log(Call& c) { return c[0].attr("_optimization_log"); }

void body(Module& m) {
  m.import("math");
  m.import("warnings");
  m.from_import("typing", {"Any", "Callable", "Dict", "List", "Optional"});
  m.import("numpy", "np");
  m.import("optuna");
  m.from_import("optuna.importance", {"get_param_importances"});
  m.from_import("optuna.samplers", {"GridSampler", "RandomSampler", "TPESampler"});
  m.from_import("optuna.study", {"Study"});
  m.from_import("optuna.visualization", {"plot_pareto_front"});
  m.from_import("ostrel_core.callbacks", {"OstrelPipelineCallback"});
  m.from_import("ostrel_core.misc", {"OstrelPipelineCallbackProcedure", "OstrelPipelineCallbackStatus"});
  m.from_import("ostrel_core.misc.models", {"OstrelPipelineCallbackDataModel"});
  m.from_import("callbacks", {"OstrelHPOEarlyStoppingCallback", "OstrelHPOLiveLoggerCallback"}, 2);

  m.def(Def("get_search_space", get_search_space)
            .arg("parameters", "Dict[str, Any]")
            .returns("Dict[str, List[float]]")
            .doc("Get search space of each parameter for grid search from parameters info dictionary"));

  ClassBuilder cb(m, "OstrelHPOptimizer");
  cb.doc("Parameter optimizing manager.");
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("opt_method", "str")
                .arg("directions", "List[int]")
                .arg("parameters", "Optional[Dict[str, Any]]", py::none())
                .arg("haldex_rounds", "Optional[int]", py::none())
                .arg("pipeline_callback", "Optional[OstrelPipelineCallback]", py::none()));
  cb.method(Def("create_study", create_study).arg("self").returns("None").doc("Create study"));
  cb.method(Def("optimize", optimize)
                .arg("self")
                .arg("target_func", "Callable[[optuna.trial.Trial], Any]")
                .arg("n_trials", "int")
                .arg("target_names", "List[str]")
                .returns("None")
                .doc("Perform parameter optimizing"));
  cb.property("best_params", Def("best_params", get_best_params)
                                 .arg("self")
                                 .returns("List[Dict[str, Any]]")
                                 .doc("Getter of the best parameters"));
  cb.property("best_values", Def("best_values", get_best_values)
                                 .arg("self")
                                 .returns("List[List[float]]")
                                 .doc("Getter of the best value"));
  cb.property("best_trials", Def("best_trials", get_best_trials)
                                 .arg("self")
                                 .returns("Dict[str, Any]")
                                 .doc("Getter of the best trial information"));
  cb.property("optimization_log", Def("optimization_log", get_optimization_log)
                                      .arg("self")
                                      .returns("List[Dict[str, Any]]")
                                      .doc("Getter of optimizing log"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(vastrom, body)
