// OstrelDisplayRouter: a thread of the kernel process that receives the display
// messages of pool workers' kernels on a loopback SUB socket and shows them in
// this kernel (or on the process's streams outside a kernel shell).
//
// Wire format: [kind, signature, request] where kind is "display_data" (the
// request holds keyword arguments of the display publisher's publish),
// "clear_output" (the request holds the keyword arguments of clear_output) or
// "run_end" (the request is {"run": <run id>}, the last message a worker sends
// for a run), the request is a Python dict literal, and the signature is the
// HMAC-SHA256 of kind and request under this router's key, in hexadecimal.
// A display or clear-output request may also hold "parent_header": the header
// of the notebook request (the cell) that started the run, under which the
// message is republished, whichever cell runs by then. The key is made per
// router and handed to workers through a file that only the owner can read,
// named after the port. Messages that fail any of these checks are dropped and
// logged (a few lines a second at most; the rest are counted); the thread
// keeps running until the router is closed.
//
// Runs: the kernel registers a run (`_expect_run`) before it submits it, and
// the run's completion waits (`_await_run`) until the run's "run_end" has been
// received, which is after everything the worker sent before it was shown.
//
// A router acts only in the process that made it: a forked child (a pool
// worker, a cache writer) inherits a copy whose exit hook and collection do
// nothing, so that the child never removes the owner's key file nor touches
// the owner's sockets.
#include <unistd.h>

#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

py::object logger_of(Call& c) {
  return c.g("logging").attr("getLogger")(py::str(c.g("__name__")) + py::str(".OstrelDisplayRouter"));
}

// Closes the socket without lingering.
void close_socket(py::handle socket) {
  py::dict kw;
  kw["linger"] = 0;
  socket.attr("close")(**kw);
}

// Closes the socket and terminates the context (either may be missing).
void release_zmq(py::handle socket, py::handle ctx) {
  if (socket) close_socket(socket);
  if (ctx) ctx.attr("term")();
}

// Runs `close` at interpreter exit, before the interpreter joins its threads:
// the router's thread is no daemon, and atexit functions run only after that
// join, which a router waiting in its receive would never let end. Where the
// threading module has no such hook, or it no longer takes functions, atexit
// is used.
void register_close_at_exit(Call& c, py::handle close) {
  py::object hook = py::getattr(c.g("threading"), "_register_atexit", py::none());
  if (!hook.is_none()) {
    try {
      hook(close);
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
    }
  }
  c.g("atexit").attr("register")(close);
}

// The shell given: a shell, or None. None in a process that runs a kernel
// shell is a likely slip (the router then writes the workers' text to this
// process's streams and drops their other display output): it is warned of.
void check_shell(Call& c, py::handle shell) {
  require_instance(shell, c.g("InteractiveShell"), "ipython_shell", true);
  if (!shell.is_none() || !truth(c.g("InteractiveShell").attr("initialized")())) return;
  py::dict kw;
  kw["ipython_shell"] = c.g("InteractiveShell").attr("instance")();
  if (!truth(c.g("is_zmq_ipython_shell")(**kw))) return;
  if (PyErr_WarnEx(PyExc_UserWarning,
                   "OstrelDisplayRouter was given no shell in an IPython kernel: the workers' printed text goes to "
                   "this kernel's standard output and their other display output (figures, HTML) is dropped. "
                   "Pass the shell, OstrelDisplayRouter(get_ipython()), to show all of it in the notebook.",
                   1) < 0) {
    throw_error();
  }
}

py::object init(Call& c) {
  py::object self = c[0];
  check_shell(c, c[1]);
  super_call(c.owner(), self, "__init__")();
  self.attr("_state_lock") = c.g("threading").attr("Lock")();
  self.attr("_closed") = py::bool_(false);
  self.attr("_loop_owns_socket") = py::bool_(false);
  self.attr("_close_in_loop") = py::bool_(false);
  self.attr("_key_file") = py::none();
  self.attr("_ipython_shell") = c[1];
  self.attr("_owner_pid") = py::int_(static_cast<long>(getpid()));
  self.attr("_runs") = py::dict();
  self.attr("_stop_event") = c.g("threading").attr("Event")();
  py::object zmq = c.g("zmq");
  py::object ctx = zmq.attr("Context")();
  py::object socket;
  try {
    socket = ctx.attr("socket")(zmq.attr("SUB"));
    py::object port = socket.attr("bind_to_random_port")("tcp://127.0.0.1");
    socket.attr("setsockopt_string")(zmq.attr("SUBSCRIBE"), py::str(""));
    py::object key = c.g("secrets").attr("token_bytes")(32);
    py::object key_file = c.g("write_display_router_key")(port, key);
    self.attr("_key") = key;
    self.attr("_key_file") = key_file;
    self.attr("_zmq_ctx") = ctx;
    self.attr("_iosub_socket") = socket;
    self.attr("_iosub_port") = port;
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    PythonError e = current_error();
    self.attr("_closed") = py::bool_(true);
    try {
      release_zmq(socket, ctx);
    } catch (py::error_already_set&) {
    }
    e.raise();
  }
  c.g("_routers")[self.attr("_iosub_port")] = self;
  register_close_at_exit(c, self.attr("close"));
  return py::none();
}

// Whether this process made the router (not a child forked from its maker).
// (Asked of the system: at interpreter exit the module's globals may be gone.)
bool in_owner_process(py::handle self) {
  py::object owner = py::getattr(self, "_owner_pid", py::none());
  if (!PyLong_Check(owner.ptr())) return false;
  long pid = PyLong_AsLong(owner.ptr());
  if (pid == -1 && PyErr_Occurred()) throw_error();
  return pid == static_cast<long>(getpid());
}

py::object del(Call& c) {
  if (!in_owner_process(c[0])) return py::none();
  c[0].attr("close")();
  return py::none();
}

py::object get_iosub_port(Call& c) {
  py::object port = py::getattr(c[0], "_iosub_port", py::none());
  if (port.is_none()) return port;
  return steal(PyNumber_Long(port.ptr()));
}

py::object stop(Call& c) {
  c[0].attr("_stop_event").attr("set")();
  return py::none();
}

py::object stopped(Call& c) {
  py::object self = c[0];
  if (truth(self.attr("_stop_event").attr("is_set")())) return py::bool_(true);
  return py::bool_(py::getattr(self, "_iosub_port", py::none()).is_none());
}

void write_text(py::handle stream, py::handle text) {
  stream.attr("write")(text);
  stream.attr("flush")();
}

// Sends one kernel message on IOPub under `parent`, as ipykernel's streams and
// display publisher send theirs.
void send_under(py::handle session, py::handle socket, const char* msg_type, py::handle content, py::handle parent,
                py::handle ident) {
  py::dict kw;
  kw["parent"] = parent;
  kw["ident"] = ident;
  session.attr("send")(socket, msg_type, content, **kw);
}

// Writes `text` to a process stream; to a kernel's stream under `parent` (the
// header of the cell that started the run) when one is given: the stream
// message is sent as the stream would send it, with that parent, after what
// the stream holds already. It is not put in the stream's buffer, which a
// child forked meanwhile (a pool starting a worker) would inherit and send
// again when it exits.
void write_under(py::handle stream, py::handle text, py::handle parent) {
  py::object none = py::none();
  py::object session = py::getattr(stream, "session", none);
  py::object pub_thread = py::getattr(stream, "pub_thread", none);
  py::object topic = py::getattr(stream, "topic", none);
  if (parent.is_none() || session.is_none() || pub_thread.is_none() || topic.is_none()) {
    write_text(stream, text);  // no cell to show it in, or not a kernel's stream
    return;
  }
  stream.attr("flush")();
  py::dict content;
  content["name"] = stream.attr("name");
  content["text"] = text;
  send_under(session, pub_thread, "stream", content, parent, topic);
}

// Marks the run's output as all received: its waiter goes on.
void end_run(py::handle self, py::handle request) {
  py::object run_id = request.attr("get")("run");
  if (!PyUnicode_Check(run_id.ptr())) throw py::value_error("run_end without a run id");
  py::object event = py::none();
  with(self.attr("_state_lock"), [&](py::object) { event = self.attr("_runs").attr("pop")(run_id, py::none()); });
  // A run nobody waits for (any more) has nothing to wake.
  if (!event.is_none()) event.attr("set")();
}

// Publishes through the shell's display publisher under `parent` (the header
// of the cell that started the run). Where the publisher keeps a parent per
// thread, it is set for this thread for the one call; otherwise the message
// is sent as the publisher would send it, with that parent.
void publish_under(py::handle display_pub, bool display, py::dict kwargs, py::handle parent) {
  const char* method = display ? "publish" : "clear_output";
  if (parent.is_none()) {
    display_pub.attr(method)(**kwargs);
    return;
  }
  py::object set_parent = py::getattr(display_pub, "set_thread_parent", py::none());
  if (!set_parent.is_none()) {
    py::object token = set_parent(parent);
    try {
      display_pub.attr(method)(**kwargs);
    }
    OSTREL_RETHROW_FORCED_UNWIND
    catch (...) {
      PythonError e = current_error();
      display_pub.attr("reset_thread_parent")(token);
      e.raise();
    }
    display_pub.attr("reset_thread_parent")(token);
    return;
  }
  py::dict content;
  const char* msg_type = "clear_output";
  if (display) {
    py::object none = py::none();
    py::object metadata = kwargs.attr("get")("metadata", none);
    py::object transient = kwargs.attr("get")("transient", none);
    content["data"] = kwargs["data"];
    content["metadata"] = metadata.is_none() ? py::dict() : metadata;
    content["transient"] = transient.is_none() ? py::dict() : transient;
    msg_type = truth(kwargs.attr("get")("update", false)) ? "update_display_data" : "display_data";
  } else {
    content["wait"] = py::bool_(truth(kwargs.attr("get")("wait", false)));
  }
  send_under(display_pub.attr("session"), display_pub.attr("pub_socket"), msg_type, content, parent,
             py::getattr(display_pub, "topic", py::bytes("display_data")));
}

// Checks and shows one received message. Errors mean a malformed message.
void dispatch(Call& c, py::handle self, py::handle frames) {
  py::list parts = steal(PySequence_List(frames.ptr()));
  if (parts.empty()) throw py::value_error("empty message");
  py::object kind = parts[0].attr("decode")("utf-8");
  bool display = text_equals(kind, "display_data");
  bool clear = text_equals(kind, "clear_output");
  bool run_end = text_equals(kind, "run_end");
  if (!display && !clear && !run_end) return;  // other kernel traffic: not for this router
  if (parts.size() != 3) throw py::value_error("expected 3 frames, got " + std::to_string(parts.size()));
  py::object expected = c.g("display_message_signature")(self.attr("_key"), parts[0], parts[2]);
  if (!truth(c.g("hmac").attr("compare_digest")(expected, parts[1]))) throw py::value_error("bad signature");
  py::object request = c.g("ast").attr("literal_eval")(parts[2].attr("decode")("utf-8"));
  if (!PyDict_CheckExact(request.ptr())) {
    throw py::value_error(std::string("request must be a dict, got ") + Py_TYPE(request.ptr())->tp_name);
  }
  if (run_end) {
    end_run(self, request);
    return;
  }
  py::dict kwargs = py::reinterpret_borrow<py::dict>(request);
  py::object parent = kwargs.attr("pop")("parent_header", py::none());
  if (!parent.is_none() && !PyDict_CheckExact(parent.ptr())) throw py::value_error("parent_header must be a dict");
  if (!parent.is_none() && !truth(parent)) parent = py::none();
  py::object shell = self.attr("_ipython_shell");
  py::dict zkw;
  zkw["ipython_shell"] = shell;
  if (truth(c.g("is_zmq_ipython_shell")(**zkw))) {
    publish_under(shell.attr("display_pub"), display, kwargs, parent);
    return;
  }
  if (!display) return;
  py::object data = kwargs["data"];
  py::str out_key("application/vnd.jupyter.stdout");
  py::str err_key("application/vnd.jupyter.stderr");
  py::object sys = c.g("sys");
  bool has = contains(data, out_key);
  if (has) {
    write_under(sys.attr("stdout"), data[out_key], parent);
    return;
  }
  has = contains(data, err_key);
  if (has) write_under(sys.attr("stderr"), data[err_key], parent);
}

// Logs dropped messages at most kShownPerSecond times a second; the rest are
// counted, and the count is logged when the next second begins (or the loop
// ends), so a flood of garbage cannot flood the log.
class DropLog {
 public:
  static constexpr int kShownPerSecond = 3;

  DropLog(py::object log, py::object port, py::object clock)
      : log_(std::move(log)), port_(std::move(port)), clock_(std::move(clock)) {}

  void dropped(const PythonError& e) {
    double now = clock_().cast<double>();
    if (now - window_start_ >= 1.0) {
      flush(now);
      window_start_ = now;
      shown_ = 0;
    }
    if (shown_ < kShownPerSecond) {
      ++shown_;
      log_.attr("warning")("Dropped a display message on port %s: %s: %s", port_, e.type().attr("__name__"),
                           py::str(e.value()));
    } else {
      ++suppressed_;
    }
  }

  // Logs how many messages were dropped without a line of their own.
  void flush(double now) {
    if (suppressed_ == 0) return;
    log_.attr("warning")("Dropped %d more malformed display messages on port %s in the last %.1f s", suppressed_,
                         port_, now - window_start_);
    suppressed_ = 0;
  }
  void flush() { flush(clock_().cast<double>()); }

 private:
  py::object log_, port_, clock_;
  double window_start_ = -1e300;
  int shown_ = 0;
  long suppressed_ = 0;
};

// Wakes every waiter of a run: a closed router receives no more.
void release_runs(py::handle self) {
  py::list events;
  with(self.attr("_state_lock"), [&](py::object) {
    py::object runs = self.attr("_runs");
    events = steal(PySequence_List(runs.attr("values")().ptr()));
    runs.attr("clear")();
  });
  for (py::handle event : events) event.attr("set")();
}

bool is_closed(py::handle self) {
  py::object lock = self.attr("_state_lock");
  bool closed = false;
  with(lock, [&](py::object) { closed = truth(self.attr("_closed")); });
  return closed;
}

py::object run(Call& c) {
  py::object self = c[0];
  self.attr("_stop_event").attr("clear")();
  bool closed = false;
  with(self.attr("_state_lock"), [&](py::object) {
    closed = truth(self.attr("_closed"));
    if (!closed) self.attr("_loop_owns_socket") = py::bool_(true);
  });
  if (closed) return py::none();

  py::object socket = self.attr("_iosub_socket");
  py::object ctx = self.attr("_zmq_ctx");
  py::object zmq = c.g("zmq");
  py::object zmq_error = zmq.attr("ZMQError");
  py::object eterm = zmq.attr("ETERM");
  py::object log = logger_of(c);
  py::object port = self.attr("_iosub_port");
  DropLog drops(log, port, c.g("time").attr("monotonic"));
  try {
    while (!truth(self.attr("stopped")())) {
      py::object frames;
      try {
        frames = socket.attr("recv_multipart")();
      } catch (py::error_already_set& e) {
        if (!e.matches(zmq_error)) throw;
        py::object errno_ = e.value().attr("errno");
        if (errno_.equal(eterm) || is_closed(self)) break;
        log.attr("debug")("Receive failed on port %s: %s", port, py::str(e.value()));
        // Never spin on a failing socket.
        self.attr("_stop_event").attr("wait")(0.1);
        continue;
      }
      try {
        dispatch(c, self, frames);
      }
      OSTREL_RETHROW_FORCED_UNWIND
      catch (...) {
        PythonError e = current_error();
        if (!e.matches(PyExc_Exception)) e.raise();
        drops.dropped(e);
      }
    }
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    PythonError e = current_error();
    try {
      close_socket(socket);
    } catch (py::error_already_set&) {
    }
    e.raise();
  }
  drops.flush();
  release_runs(self);
  close_socket(socket);
  bool term_here = false;
  with(self.attr("_state_lock"), [&](py::object) { term_here = truth(self.attr("_close_in_loop")); });
  if (term_here) ctx.attr("term")();
  return py::none();
}

py::object close(Call& c) {
  py::object self = c[0];
  py::object lock = py::getattr(self, "_state_lock", py::none());
  if (lock.is_none()) return py::none();
  // A copy inherited by a forked child owns nothing: the key file, socket and
  // context are the owner's.
  if (!in_owner_process(self)) return py::none();
  // Already closed (by the owner, then again at exit or by the collector).
  if (truth(self.attr("_closed"))) return py::none();
  bool already = false, loop_owned = false, in_loop = false;
  py::object current = c.g("threading").attr("current_thread")();
  with(lock, [&](py::object) {
    already = truth(self.attr("_closed"));
    if (already) return;
    self.attr("_closed") = py::bool_(true);
    loop_owned = truth(self.attr("_loop_owns_socket"));
    in_loop = current.is(self);
    if (in_loop) self.attr("_close_in_loop") = py::bool_(true);
  });
  if (already) return py::none();
  self.attr("_stop_event").attr("set")();
  release_runs(self);
  py::object port = py::getattr(self, "_iosub_port", py::none());
  if (!port.is_none()) {
    py::object routers = c.g("_routers");
    if (routers.attr("get")(port, py::none()).is(self)) routers.attr("pop")(port, py::none());
    try {
      c.g("remove_display_router_key")(port, self.attr("_key_file"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  py::object socket = py::getattr(self, "_iosub_socket", py::none());
  py::object ctx = py::getattr(self, "_zmq_ctx", py::none());
  if (!loop_owned && !socket.is_none()) close_socket(socket);
  // Terminating the context makes a waiting receive fail with ETERM; the loop
  // then closes its socket, which lets the termination complete.
  if (!in_loop && !ctx.is_none()) ctx.attr("term")();
  return py::none();
}

// Registers a run whose output comes through this router; true when the
// router receives (so that the run's completion can wait for its end).
py::object expect_run(Call& c) {
  py::object self = c[0];
  py::object run_id = c[1];
  if (!PyUnicode_Check(run_id.ptr())) throw py::type_error("run_id must be str");
  if (!in_owner_process(self) || truth(self.attr("stopped")()) || !truth(self.attr("is_alive")())) {
    return py::bool_(false);
  }
  bool registered = false;
  py::object event = c.g("threading").attr("Event")();
  with(self.attr("_state_lock"), [&](py::object) {
    if (truth(self.attr("_closed"))) return;
    self.attr("_runs")[run_id] = event;
    registered = true;
  });
  return py::bool_(registered);
}

// Waits at most `timeout` seconds until the run's end has been received (and
// everything the worker sent before it shown); false when it has not.
py::object await_run(Call& c) {
  py::object self = c[0];
  py::object run_id = c[1];
  py::object event = py::none();
  with(self.attr("_state_lock"), [&](py::object) { event = self.attr("_runs").attr("get")(run_id, py::none()); });
  if (event.is_none()) return py::bool_(true);
  bool ended = truth(event.attr("wait")(c[2]));
  with(self.attr("_state_lock"), [&](py::object) { self.attr("_runs").attr("pop")(run_id, py::none()); });
  return py::bool_(ended);
}

// The router of this process that listens on `port`, or None.
py::object on_port(Call& c) {
  py::object router = c.g("_routers").attr("get")(c[1], py::none());
  if (router.is_none() || !in_owner_process(router)) return py::none();
  return router;
}

void body(Module& m) {
  m.import("ast");
  m.import("atexit");
  m.import("sys");
  m.import("threading");
  m.from_import("typing", {"Any", "Dict", "List", "Optional"});
  m.import("zmq");
  m.from_import("IPython.core.interactiveshell", {"InteractiveShell"});
  m.from_import("ostrel_core.ipython.utils",
                {"is_zmq_ipython_shell", "display_message_signature", "remove_display_router_key",
                 "write_display_router_key"});
  m.import("hmac");
  m.import("logging");
  m.import("secrets");
  m.import("time");

  // Port -> the router of this process listening there.
  m.set("_routers", py::dict());

  ClassBuilder cb(m, "OstrelDisplayRouter", {m.get("threading").attr("Thread")});
  cb.doc("A router that forwards display_data passed to the IOSub socket to the display_pub in InteractiveShell.");
  cb.method(Def("__init__", init).arg("self").arg("ipython_shell", "Optional[InteractiveShell]", py::none()));
  cb.method(Def("__del__", del).arg("self"));
  cb.property("iosub_port", Def("iosub_port", get_iosub_port)
                                .arg("self")
                                .returns("Optional[int]")
                                .doc("Port number for ZeroMQ subscriber."));
  cb.method(Def("stop", stop).arg("self").doc("Stop listener."));
  cb.method(Def("stopped", stopped).arg("self").returns("bool").doc("Whether the listener is stopped."));
  cb.method(Def("run", run).arg("self").doc("Run listener."));
  cb.method(Def("close", close).arg("self").doc("Stop thread and close ZeroMQ subscriber."));
  cb.method(Def("_expect_run", expect_run)
                .arg("self")
                .arg("run_id", "str")
                .returns("bool")
                .doc("Register a run whose output comes through this router.\n\n"
                     "True when the router receives, so that the run's completion can wait for its end."));
  cb.method(Def("_await_run", await_run)
                .arg("self")
                .arg("run_id", "str")
                .arg("timeout", "float")
                .returns("bool")
                .doc("Wait until the end of a registered run's output has been shown; False after `timeout` "
                     "seconds."));
  cb.classmethod(Def("_on_port", on_port)
                     .arg("cls")
                     .arg("port", "int")
                     .returns("Optional['OstrelDisplayRouter']")
                     .doc("The router of this process that listens on `port`, or None."));
  cb.build();
}

}  // namespace

OSTREL_MODULE(olbrin, body)
