// OstrelCapturedIO: replays a component's captured output records, from the
// last clear-output record on, to the notebook (in a kernel shell whose output
// is redirected) or to the process's standard streams.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

// Compares with Python's `==`, not identity, so a str subclass or a str-valued enum member equal
// to the text also matches. A comparison that raises is turned back into the Python error.
bool equals_text(py::handle v, const char* text) {
  int eq = PyObject_RichCompareBool(v.ptr(), py::str(text).ptr(), Py_EQ);
  if (eq < 0) throw_error();
  return eq != 0;
}

// c[1] is `captured` and c[2] is the shell. A None `captured` becomes a new empty list for each
// instance, so instances never share one default list.
py::object init(Call& c) {
  py::object self = c[0];
  self.attr("_captured") = c[1].is_none() ? py::object(py::list()) : c[1];
  self.attr("_ipython_shell") = c[2];
  return py::none();
}

py::object get_captured(Call& c) { return c[0].attr("_captured"); }

void write_and_flush(py::handle stream, py::handle text) {
  stream.attr("write")(text);
  stream.attr("flush")();
}

py::object show(Call& c) {
  py::object self = c[0];
  py::object component_id = c[1];
  // Copies of the records after the last clear-output record, in capture order.
  py::object queue = c.g("deque")();
  // The property's value is copied into a plain list first, so the backward walk indexes a stable
  // sequence whatever type `captured` holds.
  py::list records = steal(PySequence_List(self.attr("captured").ptr()));
  // Walks from the newest record back and stops at the first clear-output record it meets;
  // appendleft keeps capture order. Example: [A, clear, B, C] queues B then C. With no
  // clear-output record, every record is queued.
  for (Py_ssize_t i = static_cast<Py_ssize_t>(records.size()) - 1; i >= 0; --i) {
    py::object record = records[static_cast<size_t>(i)];
    if (equals_text(record.attr("type"), "clear_output")) break;
    // Under pydantic v1 the model's copy method is `copy`; under v2 it is `model_copy`. The `data`
    // and `metadata` changes below are made on these copies.
    py::object copy = record.attr(pydantic_v1(c.g("pydantic")) ? "copy" : "model_copy")();
    queue.attr("appendleft")(copy);
  }
  py::object sys = c.g("sys");
  py::str stdout_key("application/vnd.jupyter.stdout");
  py::str stderr_key("application/vnd.jupyter.stderr");
  py::str stderr_name("stderr");
  for (py::handle copy : queue) {
    // A stream record gets a MIME bundle built from its text. A name containing "stderr" selects
    // the stderr key, and any other name selects the stdout key, so "stdout" and an unknown name
    // both go to stdout.
    if (equals_text(copy.attr("type"), "stream")) {
      py::object name = copy.attr("name");
      bool has = contains(name, stderr_name);
      py::dict data;
      data[has ? stderr_key : stdout_key] = copy.attr("text");
      copy.attr("data") = data;
    }
    py::object metadata = copy.attr("metadata");
    // The component id is merged into the metadata, so a record with no metadata first gets an
    // empty dict.
    if (metadata.is_none()) {
      copy.attr("metadata") = py::dict();
      metadata = copy.attr("metadata");
    }
    py::dict entry;
    entry["component_id"] = component_id;
    metadata.attr("update")(entry);

    py::object shell = self.attr("_ipython_shell");
    py::dict zkw;
    zkw["ipython_shell"] = shell;
    // Checked again for every record. When it is true, the record goes to the kernel's display
    // publisher with its own transient and update fields, and the terminal path is skipped.
    bool publish = truth(c.g("is_zmq_ipython_shell")(**zkw)) && truth(c.g("is_io_redirected")());
    if (publish) {
      py::dict kw;
      kw["data"] = copy.attr("data");
      kw["metadata"] = copy.attr("metadata");
      kw["transient"] = copy.attr("transient");
      kw["update"] = copy.attr("update");
      shell.attr("display_pub").attr("publish")(**kw);
      continue;
    }
    // On the terminal path, stdout text wins when a bundle holds both keys. A record with neither
    // key writes nothing. Each write is flushed at once.
    py::object data = copy.attr("data");
    bool has_out = contains(data, stdout_key);
    if (has_out) {
      write_and_flush(sys.attr("stdout"), data[stdout_key]);
      continue;
    }
    bool has_err = contains(data, stderr_key);
    if (has_err) write_and_flush(sys.attr("stderr"), data[stderr_key]);
  }
  return py::none();
}

void body(Module& m) {
  m.import("sys");
  m.from_import("collections", {"deque"});
  m.from_import("typing", {"Deque", "List", "Optional"});
  m.import("pydantic");
  m.from_import("IPython.terminal.interactiveshell", {"InteractiveShell"});
  m.from_import("ostrel_core.ipython", {"is_io_redirected", "is_zmq_ipython_shell"});
  m.from_import("ostrel_core.misc.models", {"OstrelCapturedModel"});

  ClassBuilder cb(m, "OstrelCapturedIO");
  cb.doc("Holds captured output records of a component and replays them.");
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("captured", "Optional[List[OstrelCapturedModel]]", py::none())
                .arg("ipython_shell", "Optional[InteractiveShell]", py::none())
                .returns("None"));
  cb.property("captured", Def("captured", get_captured).arg("self").returns("List[OstrelCapturedModel]"));
  py::object show_fn = cb.function(Def("show", show)
                                       .arg("self")
                                       .arg("component_id", "Optional[str]", py::none())
                                       .returns("None")
                                       .doc("Replay the captured output records."));
  // `show` is also installed as `__call__`, so calling an instance replays its records.
  cb.attr("show", show_fn);
  cb.attr("__call__", show_fn);
  cb.build();
}

}  // namespace

OSTREL_MODULE(yarrock, body)
