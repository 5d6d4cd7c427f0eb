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
  {
    // from .kestrin import BaseTemplate
    py::list fromlist;
    fromlist.append(py::str("BaseTemplate"));
    py::object mod = steal(PyImport_ImportModuleLevel("kestrin", m.globals().ptr(), nullptr, fromlist.ptr(), 1));
    PyObject* cls = PyObject_GetAttrString(mod.ptr(), "BaseTemplate");
    if (cls == nullptr) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "cannot import name 'BaseTemplate' from 'kestrin'");
      }
      throw_error();
    }
    m.set("BaseTemplate", steal(cls));
  }
  ClassBuilder cb(m, "PyCodeTemplate", {m.get("BaseTemplate")});
  cb.method(Def("__init__", init).arg("self").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(zorbank, body)
