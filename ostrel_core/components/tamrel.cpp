// OstrelComponentCodeCell: the pipeline node of one notebook code cell.
//
// It holds identity, code, metadata, parents and status; runs its cell in the
// kernel shell, in a pool worker or on a remote executor; keeps the results in
// memory and, on request, in a disk cache (tamrel_cache.cpp); publishes them
// to the notebook and converts to and from the component model.
#include "tamrel.hpp"

#include <string>

namespace tamrel {

using ostrel::Def;
using ostrel::Module;
using ostrel::throw_error;

// ---------------------------------------------------------------------------
// Helpers shared with tamrel_cache.cpp
// ---------------------------------------------------------------------------

py::object member(Call& c, const char* enumeration, const char* name) { return c.g(enumeration).attr(name); }

// True when the status is anything other than the named member, using `!=` on the enum values.
bool status_differs(Call& c, py::handle self, const char* name) {
  py::object status = self.attr("status");
  return status.not_equal(member(c, "OstrelComponentStatus", name));
}

// Accepts only exception instances, not exception classes. Anything else raises TypeError naming
// the parameter and the given type.
void expect_exception(py::handle value, const char* param) {
  if (PyExceptionInstance_Check(value.ptr())) return;
  throw py::type_error(std::string("Argument '") + param + "' must be BaseException, got " +
                       Py_TYPE(value.ptr())->tp_name);
}

// Looks up the logger named after this module's `__name__` on each call.
py::object module_logger(Call& c) { return py::module_::import("logging").attr("getLogger")(c.g("__name__")); }

namespace {

// One stderr stream record holding `text`.
py::object stderr_record(Call& c, py::handle text) {
  return c.g("OstrelCapturedModel")(py::arg("type") = "stream", py::arg("name") = "stderr", py::arg("text") = text);
}

}  // namespace

// Replays one stderr record through OstrelCapturedIO, so error text takes the same route as
// captured output: the notebook when published, sys.stderr otherwise. `id_attr` names the
// attribute read for the component id.
void show_stderr(Call& c, py::handle self, py::handle text, const char* id_attr) {
  py::list records;
  records.append(stderr_record(c, text));
  py::object io = c.g("OstrelCapturedIO")(py::arg("captured") = records,
                                          py::arg("ipython_shell") = self.attr("_ipython_shell"));
  io.attr("show")(py::arg("component_id") = self.attr(id_attr));
}

// Returns the parent header recorded on `_callback_state`, or None when none has been set.
py::object callback_parent_header(Call& c) {
  return py::getattr(c.g("_callback_state"), "parent_header", py::none());
}

// Returns None outside a ZMQ kernel shell, or when the display publisher has no non-empty dict
// header. Otherwise returns a new dict copied from the header, so later changes to the publisher's
// header do not reach it.
py::object current_parent_header(Call& c, py::handle shell) {
  if (!truth(c.g("is_zmq_ipython_shell")(py::arg("ipython_shell") = shell))) return py::none();
  py::object header = py::getattr(shell.attr("display_pub"), "parent_header", py::none());
  if (!PyDict_Check(header.ptr()) || !truth(header)) return py::none();
  return py::dict(header);
}

namespace {

constexpr const char* kRed = "\x1b[0;31m";
constexpr const char* kReset = "\x1b[0m";
// Matches ANSI escape sequences. to_model uses it to strip colour codes from failure lines before
// storing them.
constexpr const char* kAnsiPattern = R"(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]))";

py::object status_member(Call& c, const char* name) { return member(c, "OstrelComponentStatus", name); }

// True unless the interpreter runs with assertions off.
bool assertions_on(Call& c) { return truth(c.g("__debug__")); }

// Exactly two items out of an iterable, as tuple unpacking gives them.
std::pair<py::object, py::object> unpack2(py::handle value) {
  // Mirrors Python's `a, b = value`. Fewer than two items, or a third one, raise ValueError with
  // the interpreter's wording; an error raised by the iterator itself propagates instead.
  py::object it = ostrel::steal(PyObject_GetIter(value.ptr()));
  py::object items[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* next = PyIter_Next(it.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw_error();
      throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    items[i] = py::reinterpret_steal<py::object>(next);
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra != nullptr) {
    // The third item is pulled only to detect it, then released at once.
    ostrel::release(extra);
    throw py::value_error("too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw_error();
  return {items[0], items[1]};
}

// Unlike ostrel::check_result, refuses None as well.
void expect_bytes(py::handle value) {
  // Only exact bytes pass; a bytes subclass is refused with TypeError, and None as well.
  if (!PyBytes_CheckExact(value.ptr())) {
    throw py::type_error(std::string("Expected bytes, got ") + Py_TYPE(value.ptr())->tp_name);
  }
}

// Identifies the run to the executors by the public id and name properties.
py::dict run_metadata(py::handle self) {
  py::dict d;
  d["component_id"] = self.attr("id");
  d["component_name"] = self.attr("name");
  return d;
}

// True when output goes to the notebook over the kernel's channels.
bool publishes(Call& c, py::handle self) {
  if (!truth(c.g("is_zmq_ipython_shell")(py::arg("ipython_shell") = self.attr("_ipython_shell")))) return false;
  return truth(c.g("is_io_redirected")());
}

// The metadata attached to messages sent to the notebook: only the component id, read from `_id`.
py::dict component_metadata(py::handle self) {
  py::dict d;
  d["component_id"] = self.attr("_id");
  return d;
}

// Sends one message of `kind` on IOPub through the messaging objects of the
// shell's display hook (the hook itself is not called), under the hook's
// current parent unless `parent` is given.
void send_message(py::handle shell, const char* kind, py::handle content, py::handle parent = py::handle()) {
  py::object hook = shell.attr("displayhook");
  py::object session = hook.attr("session");
  py::object socket = hook.attr("pub_socket");
  // A `parent` that is given and not None wins; otherwise the display hook's current parent header
  // is used.
  py::object header = parent && !parent.is_none() ? py::reinterpret_borrow<py::object>(parent)
                                                   : py::object(hook.attr("parent_header"));
  // The message kind is also sent as the routing ident, encoded as bytes.
  session.attr("send")(socket, kind, content, py::arg("parent") = header, py::arg("ident") = py::bytes(kind));
}

}  // namespace

// Outside a published session, the text goes to the module logger as a warning. Inside one, it is
// sent as a stderr stream message under `parent`, with a newline added.
void warn_in_cell(Call& c, py::handle self, py::handle parent, py::handle text) {
  if (!publishes(c, self)) {
    module_logger(c).attr("warning")(text);
    return;
  }
  py::dict content;
  content["name"] = "stderr";
  content["text"] = py::str(text) + py::str("\n");
  send_message(self.attr("_ipython_shell"), "stream", content, parent);
}

namespace {

// Echoes the cell code as an execute_input message, only when output is published. The execution
// count is read from the shell at send time.
void announce(Call& c, py::handle self) {
  if (!publishes(c, self)) return;
  py::object shell = self.attr("_ipython_shell");
  py::dict content;
  content["code"] = self.attr("cell_code");
  content["execution_count"] = shell.attr("execution_count");
  content["metadata"] = component_metadata(self);
  // A pool callback announces the run in the cell that started it.
  send_message(shell, "execute_input", content, callback_parent_header(c));
}

// The parents' module statements of a run: names mapped to import statement
// texts. Anything else is refused before the run starts, by name; pipeline
// parameters given in their place (execute({"n": 2})) are pointed to
// `parameters=`.
void require_module_statements(py::handle module_statements) {
  const char* head =
      "Argument 'module_statements' must map names to import statements (str), such as "
      "{'np': 'import numpy as np'}; ";
  // A non-dict, such as a list, is refused with its type name before any entry is looked at.
  if (!PyDict_Check(module_statements.ptr())) {
    throw py::type_error(std::string(head) + "got " + Py_TYPE(module_statements.ptr())->tp_name + ".");
  }
  // The first bad entry stops the check. Example: {"n": 2} raises "...; its entry 'n' is int.
  // Pipeline parameters go in parameters=, e.g. parameters={'n': ...}." A non-str key gives "it
  // has a key of type ..." instead.
  for (const auto& [key, value] : ostrel::snapshot_items(module_statements)) {
    if (PyUnicode_Check(key.ptr()) && PyUnicode_Check(value.ptr())) continue;
    bool named = PyUnicode_Check(key.ptr());
    std::string name = named ? std::string(py::repr(key)) : "";
    std::string entry = named ? "its entry " + name + " is " + Py_TYPE(value.ptr())->tp_name
                              : std::string("it has a key of type ") + Py_TYPE(key.ptr())->tp_name;
    throw py::type_error(std::string(head) + entry + ". Pipeline parameters go in parameters=, e.g. parameters={" +
                         (named ? name + ": ..." : "...") + "}.");
  }
}

// Starts a run: RUNNING, and the run's inputs recorded (import lines and
// input names).
void start_run(Call& c, py::handle self, py::handle module_statements, py::handle non_module_inputs) {
  // Validation comes before the status change, so a refused argument leaves the status as it was.
  require_module_statements(module_statements);
  // Goes through the status setter. Unless the status is already RUNNING, the four run-record
  // fields are cleared before they are rebuilt here; the caches are not cleared, since the new
  // status is not INVALID.
  self.attr("status") = status_member(c, "RUNNING");
  py::list imports;
  for (const auto& [key, value] : ostrel::snapshot_items(module_statements)) {
    py::str sym(key);
    py::str stmt(value);
    // A dotted name keeps its statement text as it is; a plain name gets an assignment prefix.
    // Example: key "x" with text S gives "x = S", while key "a.b" gives S.
    if (ostrel::contains(sym, py::str("."))) {
      imports.append(stmt);
    } else {
      imports.append(sym + py::str(" = ") + stmt);
    }
  }
  self.attr("_import_statements") = imports;
  // Only the input names are kept, as a list, not the values.
  self.attr("_non_module_inputs_names") = py::list(non_module_inputs.attr("keys")());
}

// A run that broke on its way: the component ends FAILED with the error's lines.
void mark_failed(py::handle self, py::handle exc) {
  // handle_error sets FAILED through the setter and builds the failure lines. An Exception it
  // raises is swallowed, so the caller re-raises the run's own error. A BaseException that is not
  // an Exception still passes through.
  try {
    self.attr("handle_error")(exc);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Last resort: writes `_status` directly, bypassing the setter and its clearing.
void mark_failed_directly(Call& c, py::handle self) {
  try {
    self.attr("_status") = status_member(c, "FAILED");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Never leaves the component RUNNING after a run that broke on its way.
void abandon_run(Call& c, py::handle self, const ostrel::PythonError& e) {
  // If handle_error failed before changing the status, the component is still RUNNING and is
  // forced to FAILED here.
  mark_failed(self, e.value());
  py::object status = self.attr("_status");
  if (status.equal(status_member(c, "RUNNING"))) mark_failed_directly(c, self);
}

// The request carries the current cell code with the inputs and parameters exactly as given.
py::object new_request(Call& c, py::handle self, py::handle module_statements, py::handle non_module_inputs,
                       py::handle parameters) {
  return c.g("OstrelExecutionRequestModel")(
      py::arg("cell_code") = self.attr("cell_code"), py::arg("module_statements") = module_statements,
      py::arg("non_module_inputs") = non_module_inputs, py::arg("parameters") = parameters);
}

// A new executor is made for each call from the remote config's backend and broker.
py::object remote_executor(Call& c, py::handle self) {
  py::object config = self.attr("remote_config");
  return c.g("OstrelRemoteComponentExecutor")(py::arg("identifier") = self.attr("id"),
                                              py::arg("name") = self.attr("name"),
                                              py::arg("backend") = config.attr("backend"),
                                              py::arg("broker") = config.attr("broker"));
}

std::string executor_error(py::handle ping_message) {
  return "An error occurred creating OstrelRemoteComponentExecutor: " + std::string(ostrel::text_of(ping_message));
}

// `what` holds a "%s" that the logger fills with the component name. A name that cannot be read
// logs as None, and any error while logging is dropped, so this helper itself never raises a
// Python error.
void log_callback_error(Call& c, py::handle self, const char* what, const ostrel::PythonError& e) {
  try {
    py::object name = py::none();
    try {
      name = self.attr("_name");
    } catch (py::error_already_set&) {
    }
    module_logger(c).attr("error")(what, name, py::arg("exc_info") = e.value());
  } catch (py::error_already_set&) {
  }
}

// ---------------------------------------------------------------------------
// Construction and status
// ---------------------------------------------------------------------------

// Refuses a dict of fields with a key that is no field (a misspelt
// "diskcash" would otherwise be dropped without a word), naming the unknown
// keys and the known ones.
void require_known_keys(py::handle given, py::handle fields, const char* name) {
  // Keys are tested with `in` against the fields collection. Example: metadata {"diskcash": True}
  // raises "Argument 'metadata' has an unknown key 'diskcash'; the known keys are ...", listing
  // every field in the collection's order.
  py::list unknown;
  for (const auto& item : ostrel::snapshot_items(given)) {
    if (!ostrel::contains(fields, item.first)) unknown.append(py::repr(item.first));
  }
  if (unknown.empty()) return;
  py::list known;
  for (py::handle field : ostrel::snapshot(fields)) known.append(py::repr(field));
  py::str comma(", ");
  std::string text = std::string("Argument '") + name + "' has " +
                     (unknown.size() == 1 ? "an unknown key " : "unknown keys ") +
                     std::string(py::str(comma.attr("join")(unknown))) + "; the known keys are " +
                     std::string(py::str(comma.attr("join")(known)));
  throw py::value_error(text);
}

// The metadata given to the constructor or the setter: the model itself, or
// a dict of its fields made into one (as the component model reads it);
// anything else is refused by name. None stays None.
py::object metadata_model(Call& c, py::handle given, const char* name) {
  py::object model = c.g("OstrelComponentMetadataModel");
  // Only an exact dict takes this path. pydantic v2 is detected by `model_validate` on the model
  // class, which selects model_fields and model_validate; otherwise __fields__ and parse_obj are
  // used.
  if (PyDict_CheckExact(given.ptr())) {
    bool v2 = ostrel::has_attr_string(model.ptr(), "model_validate") != 0;
    require_known_keys(given, model.attr(v2 ? "model_fields" : "__fields__"), name);
    return model.attr(v2 ? "model_validate" : "parse_obj")(given);
  }
  // Any other non-None value is checked by the three fields it exposes, not by its type, and is
  // returned unchanged when it has them.
  if (!given.is_none()) {
    ostrel::require_fields(given, name, "one of [OstrelComponentMetadataModel, dict, NoneType]",
                   {"componentType", "remoteExecution", "diskcache"});
  }
  return py::reinterpret_borrow<py::object>(given);
}

py::object init(Call& c) {
  py::object self = c[0];
  // Argument order: c[1] identifier, c[2] name, c[3] code, c[4] metadata, c[5] ipython_shell.
  // Metadata is checked before the shell, so a bad metadata is reported first.
  py::object metadata = metadata_model(c, c[4], "metadata");
  py::object shell = c[5];
  ostrel::require_instance(shell, c.g("InteractiveShell"), "ipython_shell", true);
  // The class-name check runs only with assertions on. A subclass named otherwise raises
  // AssertionError normally but is accepted under `python -O`.
  if (assertions_on(c)) {
    std::string qualname = py::str(py::type::handle_of(self).attr("__qualname__"));
    if (qualname.rfind("OstrelComponent", 0) != 0) {
      ostrel::raise(PyExc_AssertionError, "Class name must start with 'OstrelComponent'.");
    }
  }
  // None metadata becomes a CodeCell model, with its other fields at their defaults.
  if (metadata.is_none()) metadata = c.g("OstrelComponentMetadataModel")(py::arg("componentType") = "CodeCell");
  // The shell is resolved in order: the one given, then the running one, then a kernel application
  // instance that is initialised here and has its IO reset.
  if (shell.is_none()) {
    shell = c.g("get_ipython_shell")();
    if (shell.is_none()) {
      py::object app = c.g("OstrelIPKernelApp").attr("instance")();
      app.attr("initialize")();
      app.attr("reset_io")();
      shell = app.attr("shell");
    }
  }
  self.attr("_id") = c[1];
  self.attr("_name") = c[2];
  self.attr("_cell_code") = c[3];
  self.attr("_metadata") = metadata;
  self.attr("_ipython_shell") = shell;
  // Every component starts INVALID, with no parents, no results, no run records and an UNCACHED
  // disk cache.
  self.attr("_status") = status_member(c, "INVALID");
  self.attr("_parents") = py::dict();
  for (const char* a : {"_module_statements", "_non_module_outputs", "_last_output", "_captured", "_exception_msg",
                        "_diskcache_dir", "_diskcache_task"}) {
    self.attr(a) = py::none();
  }
  self.attr("_diskcache_status") = member(c, "OstrelDiskcacheStatus", "UNCACHED");
  for (const char* a : {"_import_statements", "_non_module_inputs_names", "_non_module_outputs_names",
                        "_outputs_summary"}) {
    self.attr(a) = py::none();
  }
  // The disk cache's write (or load) token, and the pipe of a forked writer
  // (or the failure text received from it).
  self.attr("_diskcache_generation") = py::none();
  self.attr("_diskcache_channel") = py::none();
  return py::none();
}

// Set when the interpreter starts to exit. Components collected from then on
// (IPython empties the user namespace at exit, so a graceful kernel restart
// collects them all) keep their disk caches: they are what a restarted kernel
// restores from.
py::object mark_interpreter_exit(Call& c) {
  // Registered with atexit in the module body. The flag is mutated in place in the shared dict, so
  // no global has to be rebound.
  c.g("_exit_state")["exiting"] = py::bool_(true);
  return py::none();
}

bool interpreter_exiting(Call& c) {
  // The runtime's own flag (what sys.is_finalizing() reports) comes first: once
  // shutdown clears the modules, this module's globals can no longer be read.
  if (ostrel::interpreter_finalizing()) return true;
  return truth(c.g("_exit_state")["exiting"]);
}

// Nothing is removed once the interpreter is exiting. Otherwise the component's own disk cache is
// cleared; only errors that subclass Exception are suppressed, so anything else still escapes
// `__del__`.
py::object del(Call& c) {
  if (interpreter_exiting(c)) return py::none();
  try {
    clear_owned_diskcache(c, c[0]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::none();
}

py::object status_get(Call& c) { return c[0].attr("_status"); }

py::object status_set(Call& c) {
  py::object self = c[0];
  py::object new_status = c[1];
  // Only with assertions on, a value that is not a member of OstrelComponentStatus raises
  // AssertionError, using the value's format() text in the message.
  if (assertions_on(c)) {
    if (!ostrel::contains(c.g("OstrelComponentStatus"), new_status)) {
      py::object text = ostrel::steal(PyObject_Format(new_status.ptr(), py::str("").ptr()));
      ostrel::raise(PyExc_AssertionError, text.cast<std::string>() + " is not a valid component status.");
    }
  }
  // Setting the current status again does nothing, so it clears nothing either.
  if (new_status.equal(self.attr("_status"))) return py::none();
  // Any status but SUCCESSFUL drops the four run-record fields, and INVALID first clears both the
  // memory and disk caches. Example: SUCCESSFUL to FAILED keeps the memory cache but clears the
  // import statements, input and output names, and summary.
  if (new_status.not_equal(status_member(c, "SUCCESSFUL"))) {
    if (new_status.equal(status_member(c, "INVALID"))) self.attr("clear_cache")();
    for (const char* a : {"_import_statements", "_non_module_inputs_names", "_non_module_outputs_names",
                          "_outputs_summary"}) {
      self.attr(a) = py::none();
    }
  }
  self.attr("_status") = new_status;
  return py::none();
}

// ---------------------------------------------------------------------------
// Identity, metadata and parents
// ---------------------------------------------------------------------------

py::object id_get(Call& c) { return c[0].attr("_id"); }
py::object name_get(Call& c) { return c[0].attr("_name"); }

py::object name_set(Call& c) {
  py::object self = c[0];
  py::object current = self.attr("_name");
  // Renaming never changes the status or the caches; an equal name is skipped.
  if (current.equal(c[1])) return py::none();
  self.attr("_name") = c[1];
  return py::none();
}

py::object cell_code_get(Call& c) { return c[0].attr("_cell_code"); }

py::object cell_code_set(Call& c) {
  py::object self = c[0];
  py::object current = self.attr("_cell_code");
  // Only a real change of code invalidates the component; assigning equal text keeps its status
  // and caches.
  if (current.equal(c[1])) return py::none();
  self.attr("_cell_code") = c[1];
  // Set through the setter, so invalidation also clears the memory and disk caches.
  self.attr("status") = status_member(c, "INVALID");
  return py::none();
}

py::object last_expr_get(Call& c) {
  py::object formatted = c.g("format_code")(c[0].attr("_cell_code"));
  // The cell code is formatted before it is parsed, and the first item of the returned pair is the
  // result.
  return unpack2(c.g("parse_last_expr_from_code")(formatted)).first;
}

py::object metadata_get(Call& c) { return c[0].attr("_metadata"); }

py::object metadata_set(Call& c) {
  py::object self = c[0];
  // The value goes through the same dict-or-model check as the constructor's, naming
  // 'new_metadata' in its errors. The equality test below runs before None is replaced.
  py::object new_metadata = metadata_model(c, c[1], "new_metadata");
  py::object current = self.attr("_metadata");
  if (current.equal(new_metadata)) return py::none();
  if (new_metadata.is_none()) new_metadata = c.g("OstrelComponentMetadataModel")();
  // New metadata without a remote config inherits the current one. Removing remote execution
  // therefore goes through `remote_config = None`, not through new metadata.
  if (new_metadata.attr("remoteExecution").is_none()) {
    py::object remote = current.attr("remoteExecution");
    if (!remote.is_none()) new_metadata.attr("remoteExecution") = remote;
  }
  self.attr("_metadata") = new_metadata;
  return py::none();
}

py::object parents_get(Call& c) {
  py::list out;
  // Parents are stored as id to name and exposed as a list of {"id", "name"} dicts, in insertion
  // order.
  for (auto& [id, name] : ostrel::snapshot_items(c[0].attr("_parents"))) {
    py::dict d;
    d["id"] = id;
    d["name"] = name;
    out.append(d);
  }
  return std::move(out);
}

py::object component_type_get(Call& c) { return c[0].attr("_metadata").attr("componentType"); }

py::object use_diskcache_get(Call& c) { return c[0].attr("_metadata").attr("diskcache"); }

py::object use_diskcache_set(Call& c) {
  py::object self = c[0];
  // Compared as a bool. Turning the cache off clears the disk cache before the flag is written.
  bool value = truth(c[1]);
  py::object current = self.attr("use_diskcache");
  if (current.equal(py::bool_(value))) return py::none();
  if (!value) self.attr("clear_diskcache")();
  self.attr("_metadata").attr("diskcache") = py::bool_(value);
  return py::none();
}

py::object remote_config_get(Call& c) { return c[0].attr("_metadata").attr("remoteExecution"); }

py::object remote_config_set(Call& c) {
  py::object self = c[0];
  py::object value = c[1];
  // Only a truthy value is checked for backend and broker. Any falsy value is stored as None,
  // turning remote execution off.
  if (truth(value)) ostrel::require_fields(value, "value", "OstrelComponentRemoteConfigModel", {"backend", "broker"});
  py::object current = self.attr("remote_config");
  if (current.equal(value)) return py::none();
  self.attr("_metadata").attr("remoteExecution") = truth(value) ? value : py::none();
  return py::none();
}

py::object add_parent(Call& c) {
  py::object self = c[0];
  // Only a new parent id invalidates the component; re-adding a known id just updates its name.
  if (!ostrel::contains(self.attr("_parents"), c[1])) self.attr("status") = status_member(c, "INVALID");
  self.attr("_parents")[c[1]] = c[2];
  return py::none();
}

py::object remove_parent(Call& c) {
  py::object self = c[0];
  // An unknown id returns False and leaves the status alone. Otherwise the component is
  // invalidated before the entry is deleted.
  if (!ostrel::contains(self.attr("_parents"), c[1])) return py::bool_(false);
  self.attr("status") = status_member(c, "INVALID");
  if (PyObject_DelItem(self.attr("_parents").ptr(), c[1].ptr()) < 0) throw_error();
  return py::bool_(true);
}

// ---------------------------------------------------------------------------
// Failure lines and model conversion
// ---------------------------------------------------------------------------

py::object exception_msg_get(Call& c) {
  py::object self = c[0];
  // Failure lines are visible only while FAILED. With any other status this returns None, even if
  // lines are stored.
  if (status_differs(c, self, "FAILED")) return py::none();
  return self.attr("_exception_msg");
}

py::object exception_get(Call& c) {
  py::object self = c[0];
  // Reads through the property, so an exception object exists only while FAILED with recorded
  // lines.
  if (self.attr("exception_msg").is_none()) return py::none();
  return c.g("OstrelPipelineError")(py::arg("picked_stb") = self.attr("exception_msg"),
                                    py::arg("ipython_shell") = self.attr("_ipython_shell"));
}

void restore_from_model(Call& c, py::handle comp, py::handle model);

// The model's fields are checked by name first. The component is built with the constructor's
// default shell, then its state is overwritten from the model.
py::object from_model(Call& c) {
  py::object cls = c[0];
  py::object model = c[1];
  ostrel::require_fields(model, "model", "OstrelComponentModel",
                 {"identifier", "name", "code", "metadata", "execution_status", "parents", "diskcache_status",
                  "diskcache_dir"});
  py::object comp = cls(py::arg("identifier") = model.attr("identifier"), py::arg("name") = model.attr("name"),
                        py::arg("code") = model.attr("code"), py::arg("metadata") = model.attr("metadata"));
  try {
    restore_from_model(c, comp, model);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    // A half-built component owns no directory: collecting it removes nothing.
    try {
      comp.attr("_diskcache_dir") = py::none();
    } catch (py::error_already_set& inner) {
      if (!inner.matches(PyExc_Exception)) throw;
    }
    e.raise();
  }
  return comp;
}

void restore_from_model(Call& c, py::handle comp, py::handle model) {
  py::object status_enum = c.g("OstrelComponentStatus");
  py::object cache_enum = c.g("OstrelDiskcacheStatus");
  // Members are looked up by name from the upper-cased stored text: "successful" gives SUCCESSFUL.
  // A name that is not a member raises KeyError.
  comp.attr("_status") = status_enum[model.attr("execution_status").attr("upper")()];
  py::dict parents;
  for (py::handle entry : ostrel::snapshot(model.attr("parents"))) {
    // Each parent entry is indexed by "id" and "name", the shape parents_get produces.
    parents[entry[py::str("id")]] = entry[py::str("name")];
  }
  comp.attr("_parents") = parents;
  comp.attr("_diskcache_dir") = model.attr("diskcache_dir");
  comp.attr("_diskcache_status") = cache_enum[model.attr("diskcache_status").attr("upper")()];
  comp.attr("_import_statements") = model.attr("imports");
  comp.attr("_non_module_inputs_names") = model.attr("inputs");
  comp.attr("_non_module_outputs_names") = model.attr("outputs");
  comp.attr("_outputs_summary") = model.attr("summary");
  py::object status = comp.attr("_status");
  // Captured output is restored only for SUCCESSFUL. For FAILED, the single stderr record that
  // to_model writes is split back into lines; any other shape leaves no failure lines.
  if (status.equal(status_member(c, "SUCCESSFUL"))) {
    comp.attr("_captured") = model.attr("captured");
  } else if (status.equal(status_member(c, "FAILED"))) {
    py::object captured = model.attr("captured");
    // PyObject_Length returns -1 with an error set when the object has no length, and that error
    // is raised. Any length other than 1 is passed over without restoring lines.
    if (PyObject_Length(captured.ptr()) == 1) {
      py::object record = captured[py::int_(0)];
      if (ostrel::text_equals(record.attr("type"), "stream") && ostrel::text_equals(record.attr("name"), "stderr")) {
        comp.attr("_exception_msg") = record.attr("text").attr("split")("\n");
      }
    } else if (PyErr_Occurred()) {
      throw_error();
    }
  }
  py::object dir = model.attr("diskcache_dir");
  if (!dir.is_none()) {
    // Only a model whose write was complete (CACHED) loads the directory: one
    // whose write failed, was never made or was cleared does not restore
    // whatever another write left there as its own.
    bool cached = comp.attr("_diskcache_status").equal(cache_enum.attr("CACHED"));
    // load_diskcache is called only when the status is CACHED, and a falsy result is handled the
    // same as any other status.
    if (!cached || !truth(comp.attr("load_diskcache")(py::arg("cache_dir") = dir))) {
      // A directory whose cache is not this component's is not adopted, so the
      // component never serves, clears or removes someone else's files.
      comp.attr("_diskcache_dir") = py::none();
      comp.attr("_diskcache_status") = cache_enum.attr("UNCACHED");
    }
  }
}

// Unset run records become empty lists and a missing summary becomes a default model, so those
// fields of the model are filled in.
py::object to_model(Call& c) {
  py::object self = c[0];
  py::object summary = self.attr("_outputs_summary");
  if (summary.is_none()) summary = c.g("OstrelComponentOutputsSummaryModel")();
  py::object captured = py::list();
  py::object status = self.attr("status");
  if (status.equal(status_member(c, "SUCCESSFUL"))) {
    // Read through the property and required to be a list before it is put in the model.
    if (!self.attr("captured").is_none()) {
      captured = self.attr("captured");
      ostrel::check_result("list", captured);
    }
  } else if (status.equal(status_member(c, "FAILED"))) {
    // For FAILED, the lines are joined with newlines, stripped of ANSI colour codes and stored as
    // one stderr stream record: the shape restore_from_model reads back.
    py::object re = c.g("re");
    py::object pattern = re.attr("compile")(kAnsiPattern, re.attr("VERBOSE"));
    if (!self.attr("exception_msg").is_none()) {
      py::object text = py::str("\n").attr("join")(self.attr("exception_msg"));
      text = pattern.attr("sub")("", text);
      py::list records;
      records.append(stderr_record(c, text));
      captured = records;
    }
  }
  auto or_empty = [](py::object value) -> py::object { return value.is_none() ? py::list() : value; };
  py::dict kw;
  kw["identifier"] = self.attr("id");
  kw["name"] = self.attr("name");
  kw["code"] = self.attr("cell_code");
  kw["metadata"] = self.attr("metadata");
  kw["execution_status"] = self.attr("status");
  kw["parents"] = self.attr("parents");
  kw["diskcache_status"] = self.attr("diskcache_status");
  kw["diskcache_dir"] = self.attr("diskcache_dir");
  kw["imports"] = or_empty(self.attr("_import_statements"));
  kw["inputs"] = or_empty(self.attr("_non_module_inputs_names"));
  kw["outputs"] = or_empty(self.attr("_non_module_outputs_names"));
  kw["summary"] = summary;
  kw["captured"] = captured;
  kw["last_execution"] = "";
  return c.g("OstrelComponentModel")(**kw);
}

// ---------------------------------------------------------------------------
// Memory cache
// ---------------------------------------------------------------------------

py::object load_memory_cache(Call& c) {
  py::object self = c[0];
  py::object cache = c[1];
  // Only exception_msg is checked up front; each branch reads the other fields it needs.
  ostrel::require_fields(cache, "cache", "OstrelCacheModel", {"exception_msg"});
  // A response with failure lines loads as a failed run. Results are dropped, captured output is
  // kept when the response has it, and FAILED is written directly, bypassing the setter's
  // clearing.
  if (!cache.attr("exception_msg").is_none()) {
    for (const char* a : {"_module_statements", "_non_module_outputs", "_last_output"}) {
      self.attr(a) = py::none();
    }
    // What the failed run wrote before it stopped, when the response has it.
    self.attr("_captured") = py::getattr(cache, "captured", py::none());
    self.attr("_exception_msg") = cache.attr("exception_msg");
    for (const char* a : {"_import_statements", "_non_module_inputs_names", "_non_module_outputs_names",
                          "_outputs_summary"}) {
      self.attr(a) = py::none();
    }
    self.attr("_status") = status_member(c, "FAILED");
    return py::none();
  }
  // On success, the output names come from the keys of the non-module outputs, and SUCCESSFUL is
  // written directly to `_status`.
  self.attr("_module_statements") = cache.attr("module_statements");
  self.attr("_non_module_outputs") = cache.attr("non_module_outputs");
  self.attr("_last_output") = cache.attr("last_output");
  self.attr("_captured") = cache.attr("captured");
  self.attr("_exception_msg") = py::none();
  self.attr("_non_module_outputs_names") = py::list(cache.attr("non_module_outputs").attr("keys")());
  self.attr("_outputs_summary") = cache.attr("outputs_summary");
  self.attr("_status") = status_member(c, "SUCCESSFUL");
  return py::none();
}

py::object clear_memory_cache(Call& c) {
  // Leaves the status, the run-record names and the disk cache as they are.
  for (const char* a : {"_module_statements", "_non_module_outputs", "_last_output", "_captured", "_exception_msg"}) {
    c[0].attr(a) = py::none();
  }
  return py::none();
}

py::object clear_cache(Call& c) {
  // Memory is cleared first, then disk, both through attribute lookup, so methods redefined in a
  // subclass are used.
  c[0].attr("clear_memory_cache")();
  c[0].attr("clear_diskcache")();
  return py::none();
}

// ---------------------------------------------------------------------------
// Publishing
// ---------------------------------------------------------------------------

py::object show_last_output(Call& c) {
  py::object self = c[0];
  // A None last output shows nothing, on either route.
  if (self.attr("last_output").is_none()) return py::none();
  if (publishes(c, self)) {
    py::object shell = self.attr("_ipython_shell");
    // display_formatter.format returns a (data, metadata) pair. Only the data bundle is sent, with
    // the component id as metadata and the shell's current execution count.
    auto formatted = unpack2(shell.attr("display_formatter").attr("format")(self.attr("last_output")));
    py::dict content;
    content["execution_count"] = shell.attr("execution_count");
    content["data"] = formatted.first;
    content["metadata"] = component_metadata(self);
    send_message(shell, "execute_result", content);
    return py::none();
  }
  // Outside the notebook, the repr is written to stdout without a trailing newline, then flushed.
  py::object text = ostrel::steal(PyObject_Repr(self.attr("last_output").ptr()));
  py::object out = c.g("sys").attr("stdout");
  out.attr("write")(text);
  out.attr("flush")();
  return py::none();
}

py::object show_captured(Call& c) {
  py::object self = c[0];
  py::object captured = self.attr("captured");
  // None or empty captured output shows nothing.
  if (captured.is_none() || !truth(captured)) return py::none();
  py::object io = c.g("OstrelCapturedIO")(py::arg("captured") = self.attr("captured"),
                                          py::arg("ipython_shell") = self.attr("_ipython_shell"));
  io.attr("show")(py::arg("component_id") = self.attr("_id"));
  return py::none();
}

py::object show_exception_msg(Call& c) {
  py::object self = c[0];
  py::object lines = self.attr("exception_msg");
  if (lines.is_none() || !truth(lines)) return py::none();
  // The lines are joined with newlines and shown as one stderr record tagged with `_id`.
  show_stderr(c, self, py::str("\n").attr("join")(lines), "_id");
  return py::none();
}

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

py::object handle_error(Call& c) {
  py::object self = c[0];
  py::object exc = c[1];
  // Validated before anything changes, so a non-exception leaves the status as it was.
  expect_exception(exc, "exc");
  // Set through the setter, so moving to FAILED drops the four run-record fields.
  self.attr("status") = status_member(c, "FAILED");
  py::object name = py::type::handle_of(exc).attr("__name__");
  py::object text;
  // For an interrupt, the message names the component that was stopped instead of using the
  // exception's own text.
  if (py::isinstance(exc, PyExc_KeyboardInterrupt)) {
    text = py::str("Interrupted at component '" + std::string(ostrel::text_of(self.attr("_name"))) + "'");
  } else {
    text = py::str(exc);
  }
  py::object tb = exc.attr("__traceback__");
  // chain=True keeps the causes and contexts of the exception in the entries.
  py::list entries = c.g("traceback").attr("format_exception")(exc, py::arg("value") = exc, py::arg("tb") = tb,
                                                                py::arg("chain") = true);
  // The last entry names the exception (shown on line 4). The first is dropped
  // only when it is a traceback header: an exception rebuilt from a pool worker
  // has no traceback of its own, and its first entry is the worker's traceback.
  py::list kept;
  Py_ssize_t n = static_cast<Py_ssize_t>(entries.size());
  // Example: entries [header, frame1, frame2, "ValueError: x\n"] keep frame1 and frame2. Without a
  // leading header, the first entry is kept as well.
  for (Py_ssize_t i = 0; i < n - 1; ++i) {
    py::object entry = entries[static_cast<size_t>(i)];
    if (i == 0 && ostrel::text_equals(entry, "Traceback (most recent call last):\n")) continue;
    kept.append(entry);
  }
  py::object width = c.g("EXC_LINE_LENGTH");
  py::object header = c.g("EXC_TRACEBACK");
  Py_ssize_t name_len = PyObject_Length(name.ptr());
  if (name_len < 0) throw_error();
  // Example with EXC_LINE_LENGTH 75 and "ValueError" (10 characters): the rule is 75 dashes, and
  // the header is right-justified in 65, so name and header fill 75 visible columns.
  py::object pad_width = ostrel::steal(PyNumber_Subtract(width.ptr(), py::int_(name_len).ptr()));
  py::object rule = ostrel::steal(PyNumber_Multiply(py::str("-").ptr(), width.ptr()));
  auto join = [](std::initializer_list<py::object> parts) {
    py::list l;
    for (const py::object& p : parts) l.append(p);
    return py::str("").attr("join")(l);
  };
  py::list lines;
  // Four lines, in this order: the red rule; the red exception name with the header; the kept
  // traceback entries between resets; then a red "OstrelPipelineError" label with the message
  // text.
  lines.append(join({py::str(kRed), rule, py::str(kReset)}));
  lines.append(join({py::str(kRed), name, py::str(kReset), header.attr("rjust")(pad_width)}));
  lines.append(join({py::str(kReset), py::str("").attr("join")(kept), py::str(kReset)}));
  lines.append(join({py::str(std::string(kRed) + "OstrelPipelineError" + kReset + ": "), py::str(text)}));
  // Written directly. The lines can be read through exception_msg because FAILED was already set
  // above.
  self.attr("_exception_msg") = lines;
  return py::none();
}

py::object execute(Call& c) {
  py::object self = c[0];
  // None inputs become empty dicts before they are validated.
  py::object module_statements = c[1].is_none() ? py::dict() : c[1];
  py::object non_module_inputs = c[2].is_none() ? py::dict() : c[2];
  py::object parameters = c[3];
  bool send_to_front = truth(c[4]);
  bool verbose = truth(c[5]);

  // Outside the try, so a refused argument raises without marking the component FAILED.
  start_run(c, self, module_statements, non_module_inputs);

  // Set inside the try only on a failed ping, and read after it.
  py::object ping_message;
  bool ping_failed = false;
  try {
    py::object request = new_request(c, self, module_statements, non_module_inputs, parameters);
    py::object response;
    // With no remote config, the run happens in the kernel shell with send_to_front and verbose
    // passed through. With one, the executor is pinged first; the request is sent cloudpickled,
    // and the bytes answer is unpickled, with send_to_front and verbose both False.
    if (self.attr("remote_config").is_none()) {
      response = c.g("execute_in_shell")(py::arg("ipython_shell") = self.attr("_ipython_shell"),
                                         py::arg("request") = request, py::arg("send_to_front") = send_to_front,
                                         py::arg("verbose") = verbose, py::arg("metadata") = run_metadata(self));
    } else {
      py::object executor = remote_executor(c, self);
      auto ping = unpack2(executor.attr("ping")());
      // A failed ping is recorded, not raised, and is reported after the try as a failed run.
      if (!truth(ping.first)) {
        ping_failed = true;
        ping_message = ping.second;
      } else {
        py::object payload = c.g("cloudpickle").attr("dumps")(request);
        expect_bytes(payload);
        py::object answer = executor.attr("execute")(py::arg("request") = payload, py::arg("send_to_front") = false,
                                                     py::arg("verbose") = false,
                                                     py::arg("metadata") = run_metadata(self));
        expect_bytes(answer);
        response = c.g("cloudpickle").attr("loads")(answer);
      }
    }
    // The response's `result` is loaded as the memory cache, which sets the status to SUCCESSFUL
    // or FAILED.
    if (!ping_failed) self.attr("load_memory_cache")(py::arg("cache") = response.attr("result"));
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    // Any error in the run, including one from load_memory_cache, marks the component FAILED and
    // is re-raised unchanged.
    abandon_run(c, self, e);
    e.raise();
  }
  if (ping_failed) {
    // A failed ping does not raise here. The component becomes FAILED with the executor's message,
    // and execute returns None.
    self.attr("handle_error")(c.g("RuntimeError")(executor_error(ping_message)));
    return py::none();
  }

  // These two steps run for both outcomes, so the cell's code is echoed after the run whether it
  // succeeded or failed.
  clear_after_run(c, self);
  announce(c, self);
  py::object status = self.attr("status");
  if (status.equal(status_member(c, "FAILED"))) {
    if (send_to_front) self.attr("show_exception_msg")();
    return py::none();
  }
  if (send_to_front) {
    // Captured output of a remote run is replayed here. The last output is shown only when IO is
    // redirected.
    if (!self.attr("remote_config").is_none()) self.attr("show_captured")();
    if (truth(c.g("is_io_redirected")())) self.attr("show_last_output")();
  }
  py::object shell = self.attr("_ipython_shell");
  if (!shell.is_none()) {
    py::object outputs = self.attr("outputs");
    // The outputs are pushed into the shell's user namespace, so the cell's variables become
    // visible there.
    if (!outputs.is_none()) shell.attr("push")(outputs);
  }
  return self.attr("last_output");
}

// Runs one of the pool's callbacks for the component. It never raises: an
// exception would end the pool's result-handler thread and hang every later
// result. A failure is logged and leaves the component FAILED (through
// handle_error when `record_failure`, else directly).
py::object guarded_pool_callback(Call& c, const char* failure_message, bool record_failure,
                                 const std::function<void(py::handle)>& step) {
  py::object self = c[0];
  try {
    // The inner handler logs the error and marks the failure. The outer handler swallows anything
    // still raised and clears the Python error indicator, so no pending exception reaches the
    // pool.
    try {
      step(self);
    }
    OSTREL_RETHROW_FORCED_UNWIND
    catch (...) {
      ostrel::PythonError e = ostrel::current_error();
      log_callback_error(c, self, failure_message, e);
      if (record_failure) {
        try {
          mark_failed(self, e.value());
        }
        OSTREL_RETHROW_FORCED_UNWIND
        catch (...) {
        }
      }
      // Written after either path, so the status ends FAILED even when handle_error raised before
      // setting it.
      mark_failed_directly(c, self);
    }
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    PyErr_Clear();
  }
  return py::none();
}

}  // namespace

// c[1] is the pickled response bytes; a failure while loading them is recorded through
// handle_error.
py::object pool_result(Call& c) {
  return guarded_pool_callback(c, "Loading the result of component '%s' failed.", true,
                               [&](py::handle self) { self.attr("_execute_async_result")(c[1]); });
}

// c[1] is the exception to record. Since handle_error is itself the step here, a failure in it is
// not passed to handle_error again.
py::object pool_error(Call& c) {
  return guarded_pool_callback(c, "Recording the failure of component '%s' failed.", false,
                               [&](py::handle self) { self.attr("handle_error")(c[1]); });
}

namespace {

// Refuses, before the run starts, what cannot take it: an object that is no
// process pool (an argument given in the wrong place), a pool of
// multiprocessing that was closed or terminated (its own error only says
// "Pool not running"), and, for a run in the pool's workers, a process pool
// that does not fork its workers from this process (spawn, forkserver): such
// a worker is no copy of this kernel, and its output would not reach the cell.
void require_open_pool(py::handle self, py::handle pool) {
  // Anything with apply_async passes this first check. Only multiprocessing.pool.Pool instances go
  // on to the state and start-method checks.
  if (!ostrel::has_attr_string(pool.ptr(), "apply_async")) {
    ostrel::argument_type_error("process_pool", "a process pool (multiprocessing.pool.Pool)", false, pool);
  }
  py::object pools = py::module_::import("multiprocessing.pool");
  if (!py::isinstance(pool, pools.attr("Pool"))) return;
  std::string name = py::repr(self.attr("name"));
  py::object state = pool.attr("_state");
  // `_state` is compared with the module's RUN constant; any other state raises, with advice
  // naming the fork context.
  if (!state.equal(pools.attr("RUN"))) {
    throw py::value_error("The process pool given for component " + name +
                          " is closed or terminated and takes no more runs: make a new pool, e.g. "
                          "multiprocessing.get_context(\"fork\").Pool(), and pass that one.");
  }
  // ThreadPool workers are threads of this process, and a remote run only calls the executor from
  // the worker, so neither needs fork.
  if (py::isinstance(pool, pools.attr("ThreadPool")) || !self.attr("remote_config").is_none()) return;
  // A pool without `_ctx` is not checked further.
  py::object context = py::getattr(pool, "_ctx", py::none());
  if (context.is_none()) return;
  py::object method = context.attr("get_start_method")();
  if (ostrel::text_equals(method, "fork")) return;
  throw py::value_error("The process pool given for component " + name + " starts its workers with '" +
                        std::string(py::str(method)) +
                        "': a run needs workers forked from this process, whose output reaches the cell. Make "
                        "the pool with the fork context, multiprocessing.get_context(\"fork\").Pool(), and "
                        "pass that one.");
}

py::object execute_async(Call& c) {
  py::object self = c[0];
  py::object pool = c[1];
  // Checked before start_run, so a refused pool leaves the status untouched.
  require_open_pool(self, pool);
  // c[2] is iopub_port, then module_statements, non_module_inputs, parameters and send_to_front,
  // in that order.
  py::object iopub_port = c[2];
  py::object module_statements = c[3].is_none() ? py::dict() : c[3];
  py::object non_module_inputs = c[4].is_none() ? py::dict() : c[4];
  py::object parameters = c[5];
  bool send_to_front = truth(c[6]);

  start_run(c, self, module_statements, non_module_inputs);

  py::object ping_message;
  try {
    py::object request = new_request(c, self, module_statements, non_module_inputs, parameters);
    py::object payload = c.g("cloudpickle").attr("dumps")(request);
    if (self.attr("remote_config").is_none()) {
      // When the expected output run is not None, it is appended as a sixth argument after the run
      // metadata.
      OutputRun output = expect_output(c, self, iopub_port);
      py::tuple args = py::make_tuple(iopub_port, payload, py::bool_(send_to_front), py::bool_(false),
                                      run_metadata(self));
      if (!output.run.is_none()) {
        args = py::make_tuple(iopub_port, payload, py::bool_(send_to_front), py::bool_(false), run_metadata(self),
                              output.run);
      }
      // Returns what submit_to_pool returns. The RUNNING status set by start_run is left in place
      // here.
      return submit_to_pool(c, self, pool, c.g("execute_in_process"), args, output);
    }
    py::object executor = remote_executor(c, self);
    auto ping = unpack2(executor.attr("ping")());
    if (truth(ping.first)) {
      // A remote run calls the executor's execute in the worker with the pickled request,
      // send_to_front and verbose both False, and the run metadata; no output run is expected.
      py::tuple args = py::make_tuple(payload, py::bool_(false), py::bool_(false), run_metadata(self));
      return submit_to_pool(c, self, pool, executor.attr("execute"), args, OutputRun{});
    }
    ping_message = ping.second;
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    abandon_run(c, self, e);
    e.raise();
  }
  // Unlike execute, a failed ping here sets FAILED through the setter, without failure lines, and
  // raises RuntimeError with the executor's message.
  self.attr("status") = status_member(c, "FAILED");
  ostrel::raise(PyExc_RuntimeError, executor_error(ping_message));
}

py::object execute_async_result(Call& c) {
  py::object self = c[0];
  // c[1] is the pickled response. Loading its result settles the status, then the same post-run
  // steps as execute follow, but nothing is published and no outputs are pushed.
  py::object response = c.g("cloudpickle").attr("loads")(c[1]);
  self.attr("load_memory_cache")(py::arg("cache") = response.attr("result"));
  clear_after_run(c, self);
  announce(c, self);
  return self.attr("last_output");
}

// ---------------------------------------------------------------------------
// Module body
// ---------------------------------------------------------------------------

void body(Module& m) {
  for (const char* name : {"multiprocessing", "os", "pickle", "re", "shutil", "signal", "sqlite3", "sys", "traceback"}) {
    m.import(name);
  }
  m.from_import("multiprocessing", {"Process"});
  m.from_import("typing", {"TYPE_CHECKING", "Any", "Dict", "List", "Optional"});
  m.import("cloudpickle");
  m.from_import("IPython.core.interactiveshell", {"InteractiveShell"});
  m.from_import("ostrel_core.capture", {"OstrelCapturedIO"});
  m.from_import("ostrel_core.common.utils", {"format_code"});
  m.from_import("ostrel_core.contrib", {"diskcache"});
  m.from_import("ostrel_core.executors", {"OstrelRemoteComponentExecutor"});
  m.from_import("ostrel_core.executors.component_executor", {"execute_in_process", "execute_in_shell"});
  m.from_import("ostrel_core.executors.utils", {"parse_last_expr_from_code"});
  m.from_import("ostrel_core.ipython", {"OstrelDisplayRouter", "OstrelIPKernelApp", "get_ipython_shell",
                                        "is_io_redirected", "is_zmq_ipython_shell"});
  m.from_import("ostrel_core.misc", {"OstrelComponentStatus", "OstrelDiskcacheStatus", "OstrelPipelineError"});
  m.from_import("ostrel_core.misc.models",
                {"OstrelCacheModel", "OstrelCapturedModel", "OstrelComponentMetadataModel", "OstrelComponentModel",
                 "OstrelComponentOutputsSummaryModel", "OstrelComponentRemoteConfigModel",
                 "OstrelExecutionRequestModel", "OstrelExecutionResponseModel"});
  // TYPE_CHECKING is false at run time, so these names are never imported. The signatures refer to
  // them only as quoted strings.
  if (truth(m.get("TYPE_CHECKING"))) m.from_import("multiprocessing.pool", {"ApplyResult", "Pool"});

  // Mutated in place by mark_interpreter_exit and read by interpreter_exiting.
  py::dict exit_state;
  exit_state["exiting"] = py::bool_(false);
  m.set("_exit_state", exit_state);
  m.import("atexit");
  // Registered at import, so the flag flips when interpreter exit begins.
  m.get("atexit").attr("register")(m.def(Def("_mark_interpreter_exit", mark_interpreter_exit)));

  define_pool_runs(m);
  define_cache_types(m);

  // The width used by handle_error for the red rule and for the line with the name and header.
  m.set("EXC_LINE_LENGTH", py::int_(75));
  m.set("EXC_TRACEBACK", py::str("Traceback (most recent call last)"));

  py::object none = py::none();
  ostrel::ClassBuilder cb(m, "OstrelComponentCodeCell");
  cb.doc("Data structure to represent a code cell in a pipeline (or a graph node.)");
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("identifier", "str")
                .arg("name", "str")
                .arg("code", "str")
                .arg("metadata", "Optional[OstrelComponentMetadataModel]", none)
                .arg("ipython_shell", "Optional[InteractiveShell]", none)
                .returns("None"));
  cb.method(Def("__del__", del).arg("self").returns("None"));
  cb.property("id", Def("id", id_get).arg("self").returns("str").doc("A unique identifier of the component."));
  cb.property("name", Def("name", name_get).arg("self").returns("str").doc("A name of the component."),
              Def("name", name_set).arg("self").arg("new_name", "str").returns("None").doc("Name setter of the component."));
  cb.property("cell_code",
              Def("cell_code", cell_code_get).arg("self").returns("str").doc("Code given from the JupyterLab notebook cell."),
              Def("cell_code", cell_code_set)
                  .arg("self")
                  .arg("new_cell_code", "str")
                  .returns("None")
                  .doc("Code setter of the component."));
  cb.property("last_expr", Def("last_expr", last_expr_get).arg("self").returns("str").doc("Last Expression from cell code"));
  cb.property("metadata",
              Def("metadata", metadata_get).arg("self").returns("OstrelComponentMetadataModel").doc("Metadata of the component."),
              Def("metadata", metadata_set)
                  .arg("self")
                  .arg("new_metadata", "Optional[OstrelComponentMetadataModel]", none)
                  .returns("None")
                  .doc("Metadata setter of the component."));
  cb.property("status", Def("status", status_get).arg("self").returns("OstrelComponentStatus").doc("Status of the component."),
              Def("status", status_set)
                  .arg("self")
                  .arg("new_status", "OstrelComponentStatus")
                  .returns("None")
                  .doc("Status setter of the component."));
  cb.property("parents", Def("parents", parents_get)
                             .arg("self")
                             .returns("List[Dict[str, str]]")
                             .doc("Identifier and name of parent components."));
  cb.property("component_type",
              Def("component_type", component_type_get).arg("self").returns("str").doc("Type of the component."));
  cb.property("use_diskcache",
              Def("use_diskcache", use_diskcache_get).arg("self").returns("bool").doc("Whether diskcache is enabled."),
              Def("use_diskcache", use_diskcache_set)
                  .arg("self")
                  .arg("value", "bool")
                  .returns("None")
                  .doc("Enable or disable diskcache."));
  cb.property("remote_config",
              Def("remote_config", remote_config_get)
                  .arg("self")
                  .returns("Optional[OstrelComponentRemoteConfigModel]")
                  .doc("Remote execution config."),
              Def("remote_config", remote_config_set)
                  .arg("self")
                  .arg("value", "Optional[OstrelComponentRemoteConfigModel]")
                  .returns("None")
                  .doc("Remote execution config setter."));
  cb.property("diskcache_dir", Def("diskcache_dir", diskcache_dir_get)
                                   .arg("self")
                                   .returns("Optional[str]")
                                   .doc("Directory of the diskcache of the component."));
  cb.property("diskcache_status", Def("diskcache_status", diskcache_status_get)
                                      .arg("self")
                                      .returns("OstrelDiskcacheStatus")
                                      .doc("Status of the diskcache."));
  cb.property("module_statements", Def("module_statements", module_statements_get)
                                       .arg("self")
                                       .returns("Optional[Dict[str, str]]")
                                       .doc("Imported modules from the component."));
  cb.property("non_module_outputs",
              Def("non_module_outputs", non_module_outputs_get)
                  .arg("self")
                  .returns("Optional[Dict[str, Any]]")
                  .doc("Non-module objects from the component.\n\nServed from memory while the component holds them, "
                       "else from the disk cache while it is cached."));
  cb.property("outputs",
              Def("outputs", outputs_get).arg("self").returns("Dict[str, Any]").doc("Local variables of the component."));
  cb.property("last_output", Def("last_output", last_output_get)
                                 .arg("self")
                                 .returns("Optional[Any]")
                                 .doc("Last output of the component."));
  cb.property("captured", Def("captured", captured_get)
                              .arg("self")
                              .returns("Optional[List[OstrelCapturedModel]]")
                              .doc("Captured info of the component."));
  cb.property("exception_msg",
              Def("exception_msg", exception_msg_get).arg("self").returns("Optional[List[str]]").doc("Exception messages."));
  cb.property("exception", Def("exception", exception_get)
                               .arg("self")
                               .returns("Optional[Exception]")
                               .doc("Exception from the component."));
  cb.method(Def("add_parent", add_parent)
                .arg("self")
                .arg("identifier", "str")
                .arg("name", "str")
                .returns("None")
                .doc("Add parent information."));
  cb.method(Def("remove_parent", remove_parent)
                .arg("self")
                .arg("identifier", "str")
                .returns("bool")
                .doc("Remove parent information."));
  cb.classmethod(Def("from_model", from_model)
                     .arg("cls")
                     .arg("model", "OstrelComponentModel")
                     .returns("'OstrelComponentCodeCell'")
                     .doc("Create a OstrelComponentCodeCell from Pydantic model."));
  cb.method(Def("to_model", to_model).arg("self").returns("OstrelComponentModel").doc("Convert to Pydantic model."));
  cb.method(Def("load_memory_cache", load_memory_cache)
                .arg("self")
                .arg("cache", "OstrelCacheModel")
                .returns("None")
                .doc("Load cache from memory."));
  cb.method(Def("clear_memory_cache", clear_memory_cache).arg("self").returns("None").doc("Clear in-memory cache."));
  cb.method(Def("load_diskcache", load_diskcache)
                .arg("self")
                .arg("cache_dir", "str")
                .returns("bool")
                .doc("Load cache from disk."));
  cb.method(Def("clear_diskcache", clear_diskcache)
                .arg("self")
                .arg("rmtree", "bool", py::bool_(false))
                .returns("None")
                .doc("Disconnect diskcache database and delete diskcache directory."));
  cb.method(Def("write_diskcache", write_diskcache)
                .arg("self")
                .arg("cache_dir", "str")
                .arg("async_true", "bool", py::bool_(false))
                .returns("Optional['Process']")
                .doc("Write cache from disk."));
  cb.method(Def("join_diskcache_task", join_diskcache_task)
                .arg("self")
                .returns("None")
                .doc("Wait until the diskcache task terminates.\n\n"
                     "Reports on stderr a failure that the writer recorded on disk (shown verbatim), an abnormal "
                     "exit of the writer process before it could record one (with its exit code), and a failed "
                     "read-back of the cache status."));
  cb.method(Def("cancel_diskcache_task", cancel_diskcache_task)
                .arg("self")
                .returns("None")
                .doc("Cancel the diskcache task."));
  cb.method(Def("clear_cache", clear_cache).arg("self").returns("None").doc("Clear in-memory cache and diskcache."));
  cb.method(Def("show_last_output", show_last_output)
                .arg("self")
                .returns("None")
                .doc("Show last_output of the component."));
  cb.method(Def("show_captured", show_captured).arg("self").returns("None").doc("Show captured of the component."));
  cb.method(Def("show_exception_msg", show_exception_msg)
                .arg("self")
                .returns("None")
                .doc("Show exception message of the component."));
  cb.method(Def("handle_error", handle_error)
                .arg("self")
                .arg("exc", "BaseException")
                .returns("None")
                .doc("Called when an error occurs in asynchronous execution."));
  // send_to_front defaults to True and verbose to False. A None module_statements or
  // non_module_inputs is treated as an empty dict.
  cb.method(Def("execute", execute)
                .arg("self")
                .arg("module_statements", "Optional[Dict[str, str]]", none)
                .arg("non_module_inputs", "Optional[Dict[str, Any]]", none)
                .arg("parameters", "Optional[Dict[str, Any]]", none)
                .arg("send_to_front", "bool", py::bool_(true))
                .arg("verbose", "bool", py::bool_(false))
                .returns("Optional[Any]")
                .doc("Execute synchronously."));
  // iopub_port defaults to 0, and the pool argument is checked before the run starts.
  cb.method(Def("execute_async", execute_async)
                .arg("self")
                .arg("process_pool", "'Pool'")
                .arg("iopub_port", "int", py::int_(0))
                .arg("module_statements", "Optional[Dict[str, str]]", none)
                .arg("non_module_inputs", "Optional[Dict[str, Any]]", none)
                .arg("parameters", "Optional[Dict[str, Any]]", none)
                .arg("send_to_front", "bool", py::bool_(true))
                .returns("'ApplyResult'")
                .doc("Execute asynchronously in the given process pool."));
  cb.method(Def("_format_diskcache_error", format_diskcache_error)
                .arg("self")
                .arg("exc", "BaseException")
                .returns("str")
                .doc("User-facing message of a failed cache write.\n\n"
                     "Every kind of failure gets a message naming the component, so that a failed write never "
                     "shows up as a bare FAILED state without a cause."));
  cb.method(Def("_write_diskcache", write_diskcache_body)
                .arg("self")
                .arg("cache_dir", "str")
                .returns("None")
                .doc("Write cache to disk."));
  cb.method(Def("_execute_async_result", execute_async_result)
                .arg("self")
                .arg("response", "bytes")
                .returns("Optional[Any]")
                .doc("Callback when asynchronous execution is complete."));
  cb.build();
}

}  // namespace

}  // namespace tamrel

OSTREL_MODULE(tamrel, tamrel::body)
