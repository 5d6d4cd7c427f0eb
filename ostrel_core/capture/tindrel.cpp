// OstrelCaptureManager: for the length of a run, records everything written to
// standard output and error, displayed or cleared, as OstrelCapturedModel
// records of one component, and optionally passes it on to the front end.
//
// The manager keeps a stack of capture contexts (record list, send_to_front,
// verbose). The outermost context installs the interceptors on the objects
// whose methods the manager saved when it was built (the standard streams, its
// logger and the shell's display publisher); the last context puts the saved
// methods back onto those same objects.
//
// Other threads may write or publish while a context is installed or removed:
// the context is pushed before the interceptors go in and popped only after the
// saved methods are back, and an interceptor that finds no context passes the
// call on unrecorded instead of failing.
#include "ostrel/support.hpp"

#include <string_view>
#include <vector>

namespace {

using namespace ostrel;

constexpr const char* kEchoPrefix = "[OstrelComponentName=";

// Last element of a list attribute; IndexError when the list is empty.
py::object last_of(py::handle list) {
  Py_ssize_t n = PyObject_Length(list.ptr());
  if (n < 0) throw_error();
  if (n == 0) raise(PyExc_IndexError, "list index out of range");
  return steal(PySequence_GetItem(list.ptr(), n - 1));
}

py::object shell_is_zmq(Call& c, py::handle shell) {
  py::dict kw;
  kw["ipython_shell"] = shell;
  return c.g("is_zmq_ipython_shell")(**kw);
}

// The current context of a manager, read through its properties.
struct Context {
  py::object captured;
  bool send_to_front = false;
  bool verbose = false;
};

// Reads the current context; false when the manager has none (IndexError).
bool current_context(py::handle mgr, Context& ctx) {
  try {
    ctx.captured = mgr.attr("captured");
    ctx.send_to_front = truth(mgr.attr("send_to_front"));
    ctx.verbose = truth(mgr.attr("verbose"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    return false;
  }
  return true;
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw_error();
  return r != 0;
}

// True for a Celery worker's LoggingProxy. Such a stream exists only where
// Celery's logging module has been imported, so the class is looked up there
// when a stream is named, and Celery is never imported for it.
bool is_celery_proxy(py::handle stream) {
  static PyObject* const module_name = PyUnicode_InternFromString("celery.utils.log");
  if (module_name == nullptr) throw_error();
  PyObject* found = PyImport_GetModule(module_name);
  if (found == nullptr) {
    if (PyErr_Occurred()) throw_error();
    return false;
  }
  py::object module = steal(found);
  py::object proxy = py::getattr(module, "LoggingProxy", py::none());
  return PyType_Check(proxy.ptr()) && is_instance(stream, proxy);
}

// True for a standard text stream or kernel stream whose name holds "stderr";
// every other stream, a Celery LoggingProxy included, counts as standard output.
bool is_stderr(Call& c, py::handle stream) {
  if (!is_instance(stream, c.g("TextIOWrapper")) && !is_instance(stream, c.g("OutStream"))) return false;
  if (is_celery_proxy(stream)) return false;
  py::object name = stream.attr("name");
  if (PyUnicode_CheckExact(name.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (text != nullptr) {
      return std::string_view(text, static_cast<size_t>(size)).find("stderr") != std::string_view::npos;
    }
    PyErr_Clear();  // not encodable (lone surrogates): let `in` decide
  }
  return contains(name, py::str("stderr"));
}

py::object saved_write(py::handle mgr, bool err) { return mgr.attr(err ? "_stderr_write" : "_stdout_write"); }

// --- interceptors -----------------------------------------------------------

void echo(py::handle mgr, py::handle message, const char* saved) {
  if (text_equals(message, "\n")) return;
  py::object name = py::none();
  py::object metadata = mgr.attr("metadata");
  if (!metadata.is_none()) {
    name = metadata.attr("get")("component_name");
    if (!name.is_none() && !PyUnicode_Check(name.ptr())) {
      throw py::type_error(std::string("Component name must be str or None, got ") + Py_TYPE(name.ptr())->tp_name);
    }
  }
  py::str name_text = name.is_none() ? py::str("None") : py::reinterpret_borrow<py::str>(name);
  py::str newline("\n");
  py::dict kw;
  kw["sep"] = newline;
  py::list pieces = message.attr("split")(**kw);
  py::object write = mgr.attr(saved);
  py::str head = py::str(kEchoPrefix) + name_text + py::str("] ");
  for (py::handle piece : pieces) {
    write(head + py::reinterpret_borrow<py::str>(piece) + newline);
  }
}

py::object make_record(Call& c, const py::dict& kw) { return c.g("OstrelCapturedModel")(**kw); }

py::object stream_write(Call& c, py::handle mgr) {
  py::object stream = c[0];
  py::object text = c[1];
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  if (length < 0) throw_error();
  Context ctx;
  if (!current_context(mgr, ctx)) {
    // No context (the manager is being removed on another thread): pass on.
    saved_write(mgr, is_stderr(c, stream))(text);
    return py::int_(length);
  }
  if (ctx.verbose && !text_equals(text, "\n")) mgr.attr("logger").attr("info")(text);
  bool err = is_stderr(c, stream);
  py::dict kw;
  kw["type"] = "stream";
  kw["name"] = err ? "stderr" : "stdout";
  kw["text"] = text;
  ctx.captured.attr("append")(make_record(c, kw));
  if (ctx.send_to_front) {
    py::object publish = mgr.attr("_display_publish");
    if (!publish.is_none()) {
      py::dict data;
      data[err ? "application/vnd.jupyter.stderr" : "application/vnd.jupyter.stdout"] = text;
      py::dict pkw;
      pkw["data"] = data;
      pkw["metadata"] = mgr.attr("metadata");
      pkw["transient"] = py::dict();
      pkw["update"] = py::bool_(false);
      publish(**pkw);
    }
    saved_write(mgr, err)(text);
  }
  return py::int_(length);
}

void pass_publish(py::handle publish, py::handle data, py::handle metadata, py::handle transient, py::handle update) {
  // ipykernel 7 takes transient and update by keyword only.
  py::dict kw;
  kw["transient"] = transient;
  kw["update"] = update;
  publish(data, metadata, **kw);
}

py::object display_publish(Call& c, py::handle mgr) {
  py::object data = c[1];
  py::object metadata = c[2];
  py::object transient = c[3];
  py::object update = c[4];
  Context ctx;
  if (!current_context(mgr, ctx)) {
    py::object publish = mgr.attr("_display_publish");
    if (!publish.is_none()) pass_publish(publish, data, metadata, transient, update);
    return py::none();
  }
  py::object own = mgr.attr("metadata");
  if (!own.is_none()) {
    if (metadata.is_none()) metadata = py::dict();
    metadata.attr("update")(own);
  }
  py::dict kw;
  kw["type"] = "display_data";
  kw["data"] = data;
  kw["metadata"] = metadata;
  kw["transient"] = transient;
  kw["update"] = update;
  ctx.captured.attr("append")(make_record(c, kw));
  if (ctx.send_to_front) {
    py::object publish = mgr.attr("_display_publish");
    if (!publish.is_none()) pass_publish(publish, data, metadata, transient, update);
  }
  return py::none();
}

py::object clear_output(Call& c, py::handle mgr) {
  py::object wait = c[1];
  Context ctx;
  bool have = current_context(mgr, ctx);
  if (have) {
    py::dict kw;
    kw["type"] = "clear_output";
    kw["wait"] = wait;
    ctx.captured.attr("append")(make_record(c, kw));
  }
  if (!have || ctx.send_to_front) {
    py::object saved = mgr.attr("_clear_output");
    if (!saved.is_none()) {
      py::dict kw;
      kw["wait"] = wait;
      saved(**kw);
    }
  }
  return py::none();
}

// --- class body -------------------------------------------------------------

py::object init(Call& c) {
  py::object self = c[0];
  self.attr("_metadata") = c[1];
  self.attr("_ipython_shell") = c[2];
  self.attr("_captured_list") = py::list();
  self.attr("_send_to_front_list") = py::list();
  self.attr("_verbose_list") = py::list();
  py::object logging = c.g("logging");
  py::dict kw;
  kw["name"] = py::str(c.g("__name__")) + py::str(".OstrelCaptureManager");
  py::object logger = logging.attr("getLogger")(**kw);
  self.attr("_logger") = logger;
  self.attr("_logging_info") = logger.attr("info");
  self.attr("_logging_error") = logger.attr("error");
  py::object sys = c.g("sys");
  py::object out = sys.attr("stdout");
  py::object err = sys.attr("stderr");
  self.attr("_stdout_write") = out.attr("write");
  self.attr("_stderr_write") = err.attr("write");
  self.attr("_display_publish") = py::none();
  self.attr("_clear_output") = py::none();
  // The objects the saved methods were taken from; the interceptors go onto
  // these and the saved methods come back onto these.
  self.attr("_stdout") = out;
  self.attr("_stderr") = err;
  self.attr("_display_pub") = py::none();
  if (truth(shell_is_zmq(c, c[2]))) {
    py::object pub = c[2].attr("display_pub");
    self.attr("_display_publish") = pub.attr("publish");
    self.attr("_clear_output") = pub.attr("clear_output");
    self.attr("_display_pub") = pub;
  }
  return py::none();
}

py::object get_metadata(Call& c) { return c[0].attr("_metadata"); }
py::object get_captured(Call& c) { return last_of(c[0].attr("_captured_list")); }
py::object get_send_to_front(Call& c) { return last_of(c[0].attr("_send_to_front_list")); }
py::object get_verbose(Call& c) { return last_of(c[0].attr("_verbose_list")); }
py::object get_logger(Call& c) { return c[0].attr("_logger"); }

py::object get_is_unwrapped(Call& c) {
  py::object current = c.g("sys").attr("stdout").attr("write");
  py::object saved = c[0].attr("_stdout_write");
  int eq = PyObject_RichCompareBool(current.ptr(), saved.ptr(), Py_EQ);
  if (eq < 0) throw_error();
  return py::bool_(eq != 0);
}

py::object get_has_remaining_context(Call& c) {
  Py_ssize_t n = PyObject_Length(c[0].attr("_captured_list").ptr());
  if (n < 0) throw_error();
  return py::bool_(n > 0);
}

py::object store_context(Call& c) {
  py::object self = c[0];
  self.attr("_captured_list").attr("append")(c[1]);
  self.attr("_send_to_front_list").attr("append")(c[2]);
  self.attr("_verbose_list").attr("append")(c[3]);
  return py::none();
}

py::object remove_context(Call& c) {
  py::object self = c[0];
  self.attr("_captured_list").attr("pop")();
  self.attr("_send_to_front_list").attr("pop")();
  self.attr("_verbose_list").attr("pop")();
  return py::none();
}

// The interceptors of one manager, in the order of their definition.
enum Interceptor { kLogInfo, kLogError, kStreamWrite, kDisplayPublish, kClearOutput, kInterceptors };

// A replaced method: the object it belongs to, its attribute name, the
// manager's attribute holding the saved method, and its interceptor.
struct Target {
  py::object obj;
  const char* attr;
  const char* saved;
  Interceptor interceptor;
};

// The replaced methods in installation order.
std::vector<Target> targets(py::handle self, bool display) {
  std::vector<Target> t;
  py::object logger = self.attr("_logger");
  t.push_back({logger, "info", "_logging_info", kLogInfo});
  t.push_back({logger, "error", "_logging_error", kLogError});
  t.push_back({self.attr("_stdout"), "write", "_stdout_write", kStreamWrite});
  t.push_back({self.attr("_stderr"), "write", "_stderr_write", kStreamWrite});
  if (display) {
    py::object pub = self.attr("_display_pub");
    t.push_back({pub, "publish", "_display_publish", kDisplayPublish});
    t.push_back({pub, "clear_output", "_clear_output", kClearOutput});
  }
  return t;
}

// Display interceptors go in only for a kernel shell whose publisher methods
// were saved, so that putting them back never assigns None.
bool wants_display(Call& c, py::handle self) {
  if (!truth(shell_is_zmq(c, self.attr("_ipython_shell")))) return false;
  return !self.attr("_display_publish").is_none() && !self.attr("_clear_output").is_none() &&
         !self.attr("_display_pub").is_none();
}

// New interceptor functions that refer to `mgr`, defined in this module.
std::vector<py::object> make_interceptors(Call& c, py::handle manager) {
  py::dict globals = c.globals();
  py::object mgr = py::reinterpret_borrow<py::object>(manager);
  auto make = [&](Def def) {
    return make_function(def, globals, "OstrelCaptureManager.wrap_methods.<locals>." + def.name());
  };
  std::vector<py::object> fns(kInterceptors);
  fns[kLogInfo] = make(
      Def("_logging_info", [mgr](Call& k) { echo(mgr, k[1], "_stdout_write"); return py::object(py::none()); })
          .arg("stream", "OutStream").arg("string", "str").returns("None"));
  fns[kLogError] = make(
      Def("_logging_error", [mgr](Call& k) { echo(mgr, k[1], "_stderr_write"); return py::object(py::none()); })
          .arg("stream", "OutStream").arg("string", "str").returns("None"));
  fns[kStreamWrite] = make(
      Def("_stream_write", [mgr](Call& k) { return stream_write(k, mgr); })
          .arg("stream", "Union[TextIOWrapper, OutStream, LoggingProxy]").arg("string", "str").returns("int"));
  fns[kDisplayPublish] = make(
      Def("_display_publish", [mgr](Call& k) { return display_publish(k, mgr); })
          .arg("publisher", "ZMQDisplayPublisher")
          .arg("data", "Dict[str, Any]")
          .arg("metadata", "Optional[Dict[str, Any]]", py::none())
          .arg("transient", "Optional[Dict[str, Any]]", py::none())
          .arg("update", "bool", py::bool_(false))
          .returns("None"));
  fns[kClearOutput] = make(
      Def("_clear_output", [mgr](Call& k) { return clear_output(k, mgr); })
          .arg("publisher", "ZMQDisplayPublisher").arg("wait", "bool", py::bool_(false)).returns("None"));
  return fns;
}

py::object wrap_methods(Call& c) {
  py::object self = c[0];
  bool install = truth(self.attr("is_unwrapped"));
  // A nested context only pushes: its interceptors would never go in.
  std::vector<py::object> fns;
  if (install) fns = make_interceptors(c, self);
  // Push the context first, so that a write from another thread finds it as
  // soon as the interceptors are in place.
  py::dict kw;
  kw["captured"] = c[1];
  kw["send_to_front"] = c[2];
  kw["verbose"] = c[3];
  self.attr("store_context")(**kw);
  if (!install) return py::none();

  py::object method_type = c.g("MethodType");
  std::vector<Target> plan = targets(self, wants_display(c, self));
  size_t done = 0;
  try {
    for (; done < plan.size(); ++done) {
      const Target& t = plan[done];
      py::object bound = method_type(fns[t.interceptor], t.obj);
      if (PyObject_SetAttrString(t.obj.ptr(), t.attr, bound.ptr()) < 0) throw_error();
    }
  } catch (...) {
    py::error_already_set e = current_error();
    // Undo: put back what was replaced and drop the context pushed above.
    for (size_t i = 0; i < done; ++i) {
      const Target& t = plan[i];
      py::object value = self.attr(t.saved);
      if (PyObject_SetAttrString(t.obj.ptr(), t.attr, value.ptr()) < 0) PyErr_Clear();
    }
    try {
      self.attr("remove_context")();
    } catch (py::error_already_set&) {
    }
    throw e;
  }
  return py::none();
}

void put_back(Call& c, py::handle self) {
  for (const Target& t : targets(self, wants_display(c, self))) {
    py::object value = self.attr(t.saved);
    if (PyObject_SetAttrString(t.obj.ptr(), t.attr, value.ptr()) < 0) throw_error();
  }
}

py::object unwrap_methods(Call& c) {
  py::object self = c[0];
  Py_ssize_t n = PyObject_Length(self.attr("_captured_list").ptr());
  if (n < 0) throw_error();
  if (n == 1) {
    // Last context: the saved methods go back before the context is popped,
    // so that no thread meets the interceptors without a context.
    put_back(c, self);
    self.attr("remove_context")();
    return py::none();
  }
  self.attr("remove_context")();
  if (truth(self.attr("has_remaining_context"))) return py::none();
  put_back(c, self);
  return py::none();
}

void body(Module& m) {
  m.import("logging");
  m.import("sys");
  m.from_import("io", {"TextIOWrapper"});
  m.from_import("types", {"MethodType"});
  m.from_import("typing", {"Any", "Callable", "Dict", "List", "Optional", "Union"});
  m.from_import("ipykernel.iostream", {"OutStream"});
  m.from_import("ipykernel.zmqshell", {"ZMQDisplayPublisher"});
  m.from_import("IPython.terminal.interactiveshell", {"InteractiveShell"});
  m.from_import("ostrel_core.ipython", {"is_zmq_ipython_shell"});
  m.from_import("ostrel_core.misc.models", {"OstrelCapturedModel"});

  ClassBuilder cb(m, "OstrelCaptureManager");
  cb.doc("Captures what a run prints, displays or clears, and attributes it to one component.");
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("metadata", "Optional[Dict[str, str]]", py::none())
                .arg("ipython_shell", "Optional[InteractiveShell]", py::none())
                .returns("None"));
  cb.property("metadata", Def("metadata", get_metadata).arg("self").returns("Optional[Dict[str, str]]"));
  cb.property("captured", Def("captured", get_captured).arg("self").returns("List[OstrelCapturedModel]"));
  cb.property("send_to_front", Def("send_to_front", get_send_to_front).arg("self").returns("bool"));
  cb.property("verbose", Def("verbose", get_verbose).arg("self").returns("bool"));
  cb.property("logger", Def("logger", get_logger).arg("self").returns("logging.Logger"));
  cb.property("is_unwrapped", Def("is_unwrapped", get_is_unwrapped).arg("self").returns("bool"));
  cb.property("has_remaining_context",
              Def("has_remaining_context", get_has_remaining_context).arg("self").returns("bool"));
  cb.method(Def("store_context", store_context)
                .arg("self")
                .arg("captured", "List[OstrelCapturedModel]")
                .arg("send_to_front", "bool", py::bool_(true))
                .arg("verbose", "bool", py::bool_(false))
                .returns("None"));
  cb.method(Def("remove_context", remove_context).arg("self").returns("None"));
  cb.method(Def("wrap_methods", wrap_methods)
                .arg("self")
                .arg("captured", "List[OstrelCapturedModel]")
                .arg("send_to_front", "bool", py::bool_(true))
                .arg("verbose", "bool", py::bool_(true))
                .returns("None"));
  cb.method(Def("unwrap_methods", unwrap_methods).arg("self").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(tindrel, body)
