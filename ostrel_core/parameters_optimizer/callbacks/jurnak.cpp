// OstrelHPOLiveLoggerCallback: reports a snapshot of every finished trial, and
// stops the study with an error report as soon as an objective value diverges.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

// Posts a report with a SUCCESSFUL status (the posting rule is nimvoss's).
void post(Call& c, py::handle self, const char* procedure, const char* msg, py::handle successful) {
  py::dict fields;
  fields["procedure"] = c.g("OstrelPipelineCallbackProcedure").attr(procedure);
  fields["status"] = c.g("OstrelPipelineCallbackStatus").attr("SUCCESSFUL");
  fields["msg"] = py::str(msg);
  if (successful) fields["successful"] = successful;
  c.g("_post_report")(self.attr("_pipeline_callback"), c.g("OstrelPipelineCallbackDataModel"), **fields);
}

py::object init(Call& c) {
  py::object self = c.arg("self");
  py::dict kw;
  kw["pipeline_callback"] = c.arg("pipeline_callback");
  super_call(c.owner(), self, "__init__")(**kw);
  self.attr("_live_log") = py::dict();
  return py::none();
}

py::object call(Call& c) {
  py::object self = c[0];
  py::object study = c[1];
  // The study's trials in creation order; the last one just finished. optuna's
  // `trials` deep-copies every trial on each read, which makes a study of n
  // trials cost O(n^2) copies here; the trials are only read, so the study's
  // own objects serve, and what is kept of them is copied below.
  bool shared = ostrel::has_attr_string(study.ptr(), "get_trials") == 1;
  py::object trials = shared ? study.attr("get_trials")(py::arg("deepcopy") = false) : study.attr("trials");
  py::object current = trials[py::int_(-1)];
  py::object values = current.attr("values");
  // A failed or pruned trial (a NaN result counts as failed) has no values
  // and is not reported.
  if (values.is_none()) return py::none();
  py::object isinf = c.g("math").attr("isinf");
  for (py::handle value : ostrel::snapshot(values)) {
    if (truth(isinf(value))) {
      study.attr("stop")();
      post(c, self, "HPO_ERROR", "Optimization failed because the target value diverged", py::handle());
      return py::none();
    }
  }
  py::object live_log = self.attr("_live_log");
  live_log["trials"] = current.attr("number");
  py::object params = current.attr("params");
  py::object fresh_values = current.attr("values");
  if (shared) {
    // New containers: the study's own dict and list must not be shared with
    // the snapshot (py::dict/py::list would only borrow a dict/list).
    params = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), params.ptr()));
    if (!fresh_values.is_none()) fresh_values = steal(PySequence_List(fresh_values.ptr()));
  }
  live_log["parameters"] = params;
  live_log["values"] = fresh_values;
  post(c, self, "HPO_TRIAL_EXECUTED", "", live_log);
  return py::none();
}

void body(Module& m) {
  m.import("math");
  m.from_import("typing", {"Any", "Dict"});
  m.from_import("optuna", {"Study", "Trial"});
  m.from_import("optuna.trial", {"FrozenTrial"});
  m.from_import("ostrel_core.callbacks", {"OstrelPipelineCallback"});
  m.from_import("ostrel_core.misc", {"OstrelPipelineCallbackProcedure", "OstrelPipelineCallbackStatus"});
  m.from_import("ostrel_core.misc.models", {"OstrelPipelineCallbackDataModel"});
  m.from_import("nimvoss", {"IOstrelHPOCallback", "_post_report"}, 1);

  ClassBuilder cb(m, "OstrelHPOLiveLoggerCallback", {m.get("IOstrelHPOCallback")});
  cb.doc("Live logger callback for optimizer.").annotate("_live_log", "Dict[str, Any]");
  cb.method(Def("__init__", init).arg("self").arg("pipeline_callback", "OstrelPipelineCallback"));
  cb.method(Def("__call__", call).arg("self").arg("study", "Study").arg("trial", "Trial").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(jurnak, body)
