// SingletonInstance and BaseTemplate: one instance per class and process, and a
// Jinja2 environment over this package directory whose rendered output is
// formatted Python source.
#include "ostrel/support.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace ostrel;

// SingletonInstance.__call__: the first successful construction of a class is
// kept in the shared table; later calls return it and ignore their arguments.
py::object singleton_call(Call& c) {
  py::object cls = c[0];
  py::object instances = cls.attr("_instances");
  if (!contains(instances, cls)) {
    py::object create = super_call(c.owner(), cls, "__call__");
    py::object instance = steal(PyObject_Call(create.ptr(), c.varargs().ptr(), c.varkw().ptr()));
    if (PyObject_SetItem(instances.ptr(), cls.ptr(), instance.ptr()) < 0) throw_error();
  }
  return steal(PyObject_GetItem(instances.ptr(), cls.ptr()));
}

py::object base_init(Call& c) {
  py::object self = c[0];
  py::object path = c.g("os").attr("path");
  py::object directory = path.attr("abspath")(path.attr("dirname")(c.g("__file__")));
  py::object loader = c.g("FileSystemLoader")(directory);
  self.attr("_template_env") = c.g("Environment")(py::arg("loader") = loader);
  self.attr("_template") = py::none();
  return py::none();
}

// Jinja2 shows where a template failed by frames it makes up: code compiled
// under the template's file name, whose globals hold "__jinja_exception__".
// Their file is template text, not Python: a traceback printer that reads the
// source of its frames (IPython 9 tokenizes it) fails on it, and the error is
// lost behind that failure. The exception, and those it was raised from or
// during, keep every other frame.
void drop_template_frames(py::handle error) {
  std::vector<PyObject*> seen;
  for (py::object exc = py::reinterpret_borrow<py::object>(error); PyExceptionInstance_Check(exc.ptr());) {
    if (std::find(seen.begin(), seen.end(), exc.ptr()) != seen.end()) break;
    seen.push_back(exc.ptr());
    std::vector<py::object> kept;
    bool dropped = false;
    for (py::object tb = exc.attr("__traceback__"); !tb.is_none(); tb = tb.attr("tb_next")) {
      if (contains(tb.attr("tb_frame").attr("f_globals"), py::str("__jinja_exception__"))) {
        dropped = true;
      } else {
        kept.push_back(tb);
      }
    }
    if (dropped) {
      py::object next = py::none();
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        it->attr("tb_next") = next;
        next = *it;
      }
      exc.attr("__traceback__") = next;
    }
    py::object cause = exc.attr("__cause__");
    exc = cause.is_none() ? py::object(exc.attr("__context__")) : cause;
  }
}

py::object render(Call& c) {
  py::object self = c[0];
  py::object tmpl = self.attr("_template");
  if (tmpl.is_none()) raise(PyExc_RuntimeError, "No Jinja2 templates loaded.");
  py::object text;
  try {
    text = steal(PyObject_Call(tmpl.attr("render").ptr(), py::tuple().ptr(), c.varkw().ptr()));
  } catch (py::error_already_set& e) {
    PythonError error(e);
    drop_template_frames(error.value());
    raise_object(error.type(), error.value());
  }
  check_result("str", text);
  text = c.g("format_with_black")(py::arg("code") = text);
  check_result("str", text);
  return c.g("format_with_isort")(py::arg("code") = text);
}

void body(Module& m) {
  m.import("os");
  m.from_import("typing", {"Any", "Dict", "Optional"});
  m.from_import("jinja2", {"Environment", "FileSystemLoader", "Template"});
  m.from_import("ostrel_core.common.utils", {"format_with_black", "format_with_isort"});

  ClassBuilder meta(m, "SingletonInstance", {py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))});
  meta.doc("Singleton base class.")
      .field("_instances", "Dict[Any, Any]", py::dict())
      .method(Def("__call__", singleton_call).arg("cls").varargs("args", "Any").varkw("kwargs", "Any").returns("Any"));
  py::object singleton = meta.build();

  py::dict kwds;
  kwds["metaclass"] = singleton;
  ClassBuilder base(m, "BaseTemplate", {}, kwds);
  base.annotate("_template_env", "Environment")
      .annotate("_template", "Optional[Template]")
      .method(Def("__init__", base_init).arg("self").returns("None"))
      .method(Def("render", render)
                  .arg("self")
                  .varkw("kwargs", "Any")
                  .returns("str")
                  .doc("Render the loaded template with the given variables, as formatted Python source."));
  base.build();
}

}  // namespace

OSTREL_MODULE(kestrin, body)
