// PyCodeTemplate: the template that renders a pipeline as Python source.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

constexpr const char* kTemplateFile = "zorbank_pipeline.jinja2";
constexpr const char* kExportModule = "ostrel_core.misc.converters.druvok";

py::object init(Call& c) {
  py::object self = c[0];
  super_call(c.owner(), self, "__init__")();
  // The script reads parameter values by the rule the pipeline export follows,
  // so it computes with the same values as the exported containers.
  py::object export_module = c.g("importlib").attr("import_module")(kExportModule);
  py::object globals = self.attr("_template_env").attr("globals");
  globals[py::str("parameter_literal")] = export_module.attr("_render_default_for_source");
  // The components in run order, refused as the workflow export refuses them.
  globals[py::str("script_components")] = export_module.attr("_script_components");
  self.attr("_template") = self.attr("_template_env").attr("get_template")(kTemplateFile);
  return py::none();
}

void body(Module& m) {
  m.import("importlib");
  m.from_import("jinja2", {"Template"});
  m.from_import("kestrin", {"BaseTemplate"}, 1);
  ClassBuilder cb(m, "PyCodeTemplate", {m.get("BaseTemplate")});
  cb.method(Def("__init__", init).arg("self").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(zorbank, body)
