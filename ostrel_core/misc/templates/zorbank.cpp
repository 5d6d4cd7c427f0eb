// PyCodeTemplate: the template that renders a pipeline as Python source.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

constexpr const char* kTemplateFile = "zorbank_pipeline.jinja2";

py::object init(Call& c) {
  py::object self = c[0];
  super_call(c.owner(), self, "__init__")();
  self.attr("_template") = self.attr("_template_env").attr("get_template")(kTemplateFile);
  return py::none();
}

void body(Module& m) {
  m.from_import("jinja2", {"Template"});
  m.from_import("kestrin", {"BaseTemplate"}, 1);
  ClassBuilder cb(m, "PyCodeTemplate", {m.get("BaseTemplate")});
  cb.method(Def("__init__", init).arg("self").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(zorbank, body)
