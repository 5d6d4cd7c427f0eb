// OstrelHPOLiveLoggerCallback: reports a snapshot of every finished trial, and
// stops the study with an error report as soon as an objective value diverges.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

// The reports go only to a status callback of ours.
py::object reporting_target(Call& c, py::handle self) {
  py::object pipeline_callback = self.attr("_pipeline_callback");
  if (pipeline_callback.is_none()) return py::none();
  int is = PyObject_IsInstance(pipeline_callback.ptr(), c.g("OstrelPipelineCallback").ptr());
  if (is < 0) throw_error();
  return is ? pipeline_callback : py::object(py::none());
}

void post(Call& c, py::handle target, const char* procedure, const char* msg, py::handle successful) {
  py::dict kw;
  kw["procedure"] = c.g("OstrelPipelineCallbackProcedure").attr(procedure);
  kw["status"] = c.g("OstrelPipelineCallbackStatus").attr("SUCCESSFUL");
  kw["msg"] = py::str(msg);
  if (successful) kw["successful"] = successful;
  py::dict post_kw;
  post_kw["data"] = c.g("OstrelPipelineCallbackDataModel")(**kw);
  target.attr("post")(**post_kw);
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
  bool shared = PyObject_HasAttrString(study.ptr(), "get_trials") == 1;
  py::object trials = shared ? study.attr("get_trials")(py::arg("deepcopy") = false) : study.attr("trials");
  py::object current = trials[py::int_(-1)];
  py::object values = current.attr("values");
  // A failed or pruned trial (a NaN result counts as failed) has no values
  // and is not reported.
  if (values.is_none()) return py::none();
  py::object isinf = c.g("math").attr("isinf");
  for (py::handle value : values) {
    if (truth(isinf(value))) {
      study.attr("stop")();
      py::object target = reporting_target(c, self);
      if (!target.is_none()) {
        post(c, target, "HPO_ERROR", "Optimization failed because the target value diverged", py::handle());
      }
      return py::none();
    }
  }
  py::object live_log = self.attr("_live_log");
  live_log["trials"] = current.attr("number");
  py::object params = current.attr("params");
  py::object fresh_values = current.attr("values");
  live_log["parameters"] = shared ? py::object(py::dict(params)) : params;
  live_log["values"] = shared && !fresh_values.is_none() ? py::object(py::list(fresh_values)) : fresh_values;
  py::object target = reporting_target(c, self);
  if (!target.is_none()) post(c, target, "HPO_TRIAL_EXECUTED", "", live_log);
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
  m.from_import("nimvoss", {"IOstrelHPOCallback"}, 1);

  ClassBuilder cb(m, "OstrelHPOLiveLoggerCallback", {m.get("IOstrelHPOCallback")});
  cb.doc("Live logger callback for optimizer.").annotate("_live_log", "Dict[str, Any]");
  cb.method(Def("__init__", init).arg("self").arg("pipeline_callback", "OstrelPipelineCallback"));
  cb.method(Def("__call__", call).arg("self").arg("study", "Study").arg("trial", "Trial").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(jurnak, body)
