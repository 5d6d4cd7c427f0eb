// IOstrelHPOCallback: the interface of the optimiser's trial callbacks, called
// by an optuna study with the study and the finished trial. Also holds
// `_post_report`, the posting rule the implementations share.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

py::object init(Call& c) {
  c[0].attr("_pipeline_callback") = c.arg("pipeline_callback");
  return py::none();
}

py::object call(Call&) { return py::none(); }

// Reports go only to a status callback of ours: `data_model(**fields)` is built
// and posted when `pipeline_callback` is an OstrelPipelineCallback (None and
// other objects are not), and nothing is built otherwise.
py::object post_report(Call& c) {
  py::object target = c[0];
  int is = PyObject_IsInstance(target.ptr(), c.g("OstrelPipelineCallback").ptr());
  if (is < 0) throw_error();
  if (is) target.attr("post")(py::arg("data") = c[1](**keywords(c.varkw())));
  return py::none();
}

void body(Module& m) {
  m.from_import("abc", {"ABCMeta", "abstractmethod"});
  m.from_import("typing", {"Optional"});
  m.from_import("optuna", {"Study", "Trial"});
  m.from_import("ostrel_core.callbacks", {"OstrelPipelineCallback"});

  py::dict kwds;
  kwds["metaclass"] = m.get("ABCMeta");
  ClassBuilder cb(m, "IOstrelHPOCallback", {}, kwds);
  cb.doc("Callback interface.").annotate("_pipeline_callback", "Optional[OstrelPipelineCallback]");
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("pipeline_callback", "Optional[OstrelPipelineCallback]", py::none())
                .unchecked());
  py::object call_fn = cb.function(Def("__call__", call)
                                       .arg("self")
                                       .arg("study", "Study")
                                       .arg("trial", "Trial")
                                       .returns("None")
                                       .doc("Called by the study after each finished trial."));
  cb.attr("__call__", m.get("abstractmethod")(call_fn));
  cb.build();

  m.def(Def("_post_report", post_report)
            .arg("pipeline_callback")
            .arg("data_model")
            .varkw("fields")
            .returns("None")
            .doc("Post data_model(**fields) to pipeline_callback when it is an OstrelPipelineCallback."));
}

}  // namespace

OSTREL_MODULE(nimvoss, body)
