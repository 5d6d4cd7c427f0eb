// OstrelHPOEarlyStoppingCallback: stops a single-objective study once a number
// of finished trials in a row did not strictly improve its best value.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

py::object init(Call& c) {
  py::object self = c.arg("self");
  py::dict kw;
  kw["pipeline_callback"] = c.arg("pipeline_callback");
  // The base initialiser stores pipeline_callback as _pipeline_callback, which the stop report
  // below reads.
  super_call(c.owner(), self, "__init__")(**kw);
  self.attr("_haldex_rounds") = c.arg("haldex_rounds");
  self.attr("_iter") = py::int_(0);
  py::object math = c.g("math");
  py::object op = c.g("operator");
  // The direction is matched without regard to case, and any text other than "minimize" is treated
  // as maximising.
  py::object direction = c.arg("direction").attr("lower")();
  if (direction.equal(py::str("minimize"))) {
    self.attr("_operator") = op.attr("lt");
    // The starting score is the worst possible one, +inf for minimising or -inf for maximising, so
    // the first finite best value always counts as an improvement.
    self.attr("_score") = math.attr("inf");
  } else {
    self.attr("_operator") = op.attr("gt");
    self.attr("_score") = steal(PyNumber_Negative(math.attr("inf").ptr()));
  }
  return py::none();
}

py::object call(Call& c) {
  py::object self = c[0];
  py::object study = c[1];
  py::object trial = c[2];
  // A failed or pruned trial (a NaN result counts as failed) has no values:
  // it is neither an improvement nor a round without one.
  if (trial.attr("values").is_none()) return py::none();
  py::object best;
  try {
    // study.best_value raises ValueError when there is no completed or feasible trial, and this
    // case is returned without counting a round.
    best = study.attr("best_value");
  } catch (py::error_already_set& e) {
    // No completed (or no feasible) trial yet: nothing to compare.
    if (!e.matches(PyExc_ValueError)) throw;
    return py::none();
  }
  // The comparison is strict. When minimising with a score of 0.5, a best value of 0.5 is not an
  // improvement and the count rises. Because the study's best value is compared rather than this
  // trial's own value, only a new best resets the count.
  if (truth(self.attr("_operator")(best, self.attr("_score")))) {
    self.attr("_iter") = py::int_(0);
    self.attr("_score") = study.attr("best_value");
  } else {
    self.attr("_iter") = steal(PyNumber_Add(self.attr("_iter").ptr(), py::int_(1).ptr()));
  }
  // With haldex_rounds 3, the third finished trial in a row without improvement brings _iter to 3
  // and stops the study. With haldex_rounds 0, the first counted trial stops it, even when that
  // trial improved.
  int stop = PyObject_RichCompareBool(self.attr("_iter").ptr(), self.attr("_haldex_rounds").ptr(), Py_GE);
  if (stop < 0) throw_error();
  if (stop) {
    study.attr("stop")();
    py::dict fields;
    fields["procedure"] = c.g("OstrelPipelineCallbackProcedure").attr("HPO_EARLY_STOPPED");
    fields["status"] = c.g("OstrelPipelineCallbackStatus").attr("SUCCESSFUL");
    fields["msg"] = py::str("The optimizing iteration was early stopped");
    // The report is built and posted only when _pipeline_callback is an OstrelPipelineCallback.
    // Otherwise the study still stops, but nothing is posted.
    c.g("_post_report")(self.attr("_pipeline_callback"), c.g("OstrelPipelineCallbackDataModel"), **fields);
  }
  return py::none();
}

void body(Module& m) {
  m.import("math");
  m.import("operator");
  m.from_import("typing", {"Any", "Callable", "Optional"});
  m.from_import("optuna", {"Study", "Trial"});
  m.from_import("ostrel_core.callbacks", {"OstrelPipelineCallback"});
  m.from_import("ostrel_core.misc", {"OstrelPipelineCallbackProcedure", "OstrelPipelineCallbackStatus"});
  m.from_import("ostrel_core.misc.models", {"OstrelPipelineCallbackDataModel"});
  m.from_import("nimvoss", {"IOstrelHPOCallback", "_post_report"}, 1);

  ClassBuilder cb(m, "OstrelHPOEarlyStoppingCallback", {m.get("IOstrelHPOCallback")});
  cb.doc("Early stopping callback for optimizer.")
      .annotate("_haldex_rounds", "int")
      .annotate("_iter", "int")
      .annotate("_operator", "Callable[[Any, Any], bool]")
      .annotate("_score", "float");
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("pipeline_callback", "OstrelPipelineCallback")
                .arg("haldex_rounds", "int")
                .arg("direction", "str"));
  cb.method(Def("__call__", call).arg("self").arg("study", "Study").arg("trial", "Trial").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(haldex, body)
