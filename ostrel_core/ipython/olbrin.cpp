// OstrelDisplayRouter: a thread of the kernel process that receives the display
// messages of pool workers' kernels on a loopback SUB socket and shows them in
// this kernel (or on the process's streams outside a kernel shell).
//
// Wire format: [kind, signature, request] where kind is "display_data" (the
// request holds keyword arguments of the display publisher's publish),
// "clear_output" (the request holds the keyword arguments of clear_output) or
// "run_end" (the request is {"run": <run id>, "dropped": <count>}, the last
// message a worker sends for a run), the request is a JSON object (as workers
// send it) or a Python dict literal, and the signature is the HMAC-SHA256 of
// kind and request under this router's key, in hexadecimal. A display or
// clear-output request may also hold "parent_header": the header of the
// notebook request (the cell) that started the run, under which the message is
// republished, whichever cell runs by then. The key is made per router and
// handed to workers through a file that only the owner can read, named after
// the port. Messages that fail any of these checks are dropped and logged (a
// few lines a second at most; the rest are counted); the thread keeps running
// until the router is closed.
//
// Showing: stream text (display data under the stream MIME keys) is
// republished as a synchronous run publishes it: the tagged display data, then
// the plain stream text, both under the run's cell. The router takes what has
// arrived in bursts and sends each message through the kernel's messaging
// objects directly (the display publisher's own publish waits for the kernel's
// streams to be flushed before every message); the kernel's streams are
// flushed once per burst.
//
// Runs: the kernel registers a run (`_expect_run`) before it submits it. Once
// the run's "run_end" is received (after everything the worker sent before it
// was shown), the run is marked received, and the router acknowledges it to
// the worker: it subscribes to the run's topic (`run_end_topic`) and drops the
// subscription again, which the worker's publishing socket receives. The
// worker returns the run's result only then (or after a bounded wait), so the
// run's completion in the kernel never waits for the router, and no run waits
// for another's output.
//
// When it starts, a router removes the key files and pool-run files that
// kernels left behind when they were killed: files whose owner process (on
// this machine) is gone.
//
// A router acts only in the process that made it: a forked child (a pool
// worker, a cache writer) inherits a copy whose exit hook and collection do
// nothing, so that the child never removes the owner's key file nor touches
// the owner's sockets.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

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

std::string key_file_owner();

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
    // A larger frame is dropped at its header, with its connection, before
    // any of it is read: a local process cannot make the kernel hold it.
    // ZeroMQ bounds frames only: it hands over a message of several frames
    // once all of them have arrived, so no bound on their sum can be kept
    // here (the README says what that costs).
    socket.attr("setsockopt")(zmq.attr("MAXMSGSIZE"), c.g("DISPLAY_MESSAGE_MAX_BYTES"));
    py::object port = socket.attr("bind_to_random_port")("tcp://127.0.0.1");
    socket.attr("setsockopt_string")(zmq.attr("SUBSCRIBE"), py::str(""));
    py::object key = c.g("secrets").attr("token_bytes")(32);
    py::object key_file = c.g("write_display_router_key")(port, key, py::str(key_file_owner()));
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
  c.g("_closed_ports").attr("discard")(self.attr("_iosub_port"));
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

// Thread.start, which runs a thread once: a second start says what happened
// to this router instead of the bare "threads can only be started once".
py::object start(Call& c) {
  py::object self = c[0];
  if (!self.attr("ident").is_none()) {
    std::string port = py::str(self.attr("_iosub_port"));
    if (truth(self.attr("is_alive")())) {
      raise(PyExc_RuntimeError, "The display router on port " + port + " was started already and is running: "
                                "start() is called once per router.");
    }
    raise(PyExc_RuntimeError, "The display router on port " + port + " has run and ended: a router runs once. "
                              "Make a new one, OstrelDisplayRouter(get_ipython()), and start it.");
  }
  return super_call(c.owner(), self, "start")();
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
// message is sent as the stream would send it, with that parent. It is not
// put in the stream's buffer, which a child forked meanwhile (a pool starting
// a worker) would inherit and send again when it exits. (What the stream held
// already was flushed at the start of the burst.)
void write_under(py::handle stream, py::handle text, py::handle parent) {
  py::object none = py::none();
  py::object session = py::getattr(stream, "session", none);
  py::object pub_thread = py::getattr(stream, "pub_thread", none);
  py::object topic = py::getattr(stream, "topic", none);
  if (parent.is_none() || session.is_none() || pub_thread.is_none() || topic.is_none()) {
    write_text(stream, text);  // no cell to show it in, or not a kernel's stream
    return;
  }
  py::dict content;
  content["name"] = stream.attr("name");
  content["text"] = text;
  send_under(session, pub_thread, "stream", content, parent, topic);
}

// One received message that is for the router.
struct Received {
  enum Kind { kDisplay, kClear, kRunEnd };
  Kind kind = kDisplay;
  py::dict request;               // the request; for a display or clear, the publish keywords
  py::object parent = py::none();  // the header of the run's cell, or None
};

// The request frame: a JSON object, else a Python literal.
py::object read_request(Call& c, py::handle payload) {
  try {
    return c.g("json").attr("loads")(payload);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // a JSON or decoding error: try the literal
  }
  return c.g("ast").attr("literal_eval")(payload.attr("decode")("utf-8"));
}

// Checks one received message: false for other kernel traffic (not for this
// router). Errors mean a malformed message.
bool parse(Call& c, py::handle self, py::handle frames, Received& r) {
  py::list parts = steal(PySequence_List(frames.ptr()));
  if (parts.empty()) throw py::value_error("empty message");
  py::object kind = parts[0].attr("decode")("utf-8");
  if (text_equals(kind, "display_data")) {
    r.kind = Received::kDisplay;
  } else if (text_equals(kind, "clear_output")) {
    r.kind = Received::kClear;
  } else if (text_equals(kind, "run_end")) {
    r.kind = Received::kRunEnd;
  } else {
    return false;
  }
  if (parts.size() != 3) throw py::value_error("expected 3 frames, got " + std::to_string(parts.size()));
  py::object expected = c.g("display_message_signature")(self.attr("_key"), parts[0], parts[2]);
  if (!truth(c.g("hmac").attr("compare_digest")(expected, parts[1]))) throw py::value_error("bad signature");
  py::object request = read_request(c, parts[2]);
  if (!PyDict_CheckExact(request.ptr())) {
    throw py::value_error(std::string("request must be a dict, got ") + Py_TYPE(request.ptr())->tp_name);
  }
  r.request = py::reinterpret_borrow<py::dict>(request);
  if (r.kind == Received::kRunEnd) return true;
  py::object parent = r.request.attr("pop")("parent_header", py::none());
  if (!parent.is_none() && !PyDict_CheckExact(parent.ptr())) throw py::value_error("parent_header must be a dict");
  if (!parent.is_none() && !truth(parent)) parent = py::none();
  r.parent = parent;
  return true;
}

// Marks the run's output as all received, and acknowledges its end to the
// worker (see the top of this file).
void end_run(Call& c, py::handle self, py::handle request) {
  py::object run_id = request.attr("get")("run");
  if (!PyUnicode_Check(run_id.ptr())) throw py::value_error("run_end without a run id");
  py::object dropped = request.attr("get")("dropped", 0);
  bool complete = !PyLong_Check(dropped.ptr()) || !truth(dropped);
  py::object run = py::none();
  with(self.attr("_state_lock"), [&](py::object) {
    run = self.attr("_runs").attr("get")(run_id, py::none());
    if (!run.is_none() && !complete) run[py::str("complete")] = py::bool_(false);
  });
  // A run nobody waits for (any more) has nothing to wake.
  if (!run.is_none()) run[py::str("event")].attr("set")();
  py::object topic = c.g("run_end_topic")(run_id);
  py::object zmq = c.g("zmq");
  py::object socket = self.attr("_iosub_socket");
  socket.attr("setsockopt")(zmq.attr("SUBSCRIBE"), topic);
  socket.attr("setsockopt")(zmq.attr("UNSUBSCRIBE"), topic);
}

// Sends a display or clear-output under `parent` (the header of the cell that
// started the run; without one, under the publisher's current parent) through
// the display publisher's messaging objects, as its publish and clear_output
// send theirs, but without their wait for the kernel's streams.
void publish_under(py::handle display_pub, bool display, py::dict kwargs, py::handle parent) {
  const char* method = display ? "publish" : "clear_output";
  py::object none = py::none();
  py::object session = py::getattr(display_pub, "session", none);
  py::object socket = py::getattr(display_pub, "pub_socket", none);
  if (session.is_none() || socket.is_none()) {
    display_pub.attr(method)(**kwargs);  // not a kernel's display publisher
    return;
  }
  py::dict content;
  const char* msg_type = "clear_output";
  if (display) {
    py::object metadata = kwargs.attr("get")("metadata", none);
    py::object transient = kwargs.attr("get")("transient", none);
    content["data"] = kwargs["data"];
    content["metadata"] = metadata.is_none() ? py::dict() : metadata;
    content["transient"] = transient.is_none() ? py::dict() : transient;
    msg_type = truth(kwargs.attr("get")("update", false)) ? "update_display_data" : "display_data";
  } else {
    content["wait"] = py::bool_(truth(kwargs.attr("get")("wait", false)));
  }
  py::object header = parent.is_none() ? py::object(display_pub.attr("parent_header"))
                                       : py::reinterpret_borrow<py::object>(parent);
  send_under(session, socket, msg_type, content, header,
             py::getattr(display_pub, "topic", py::bytes("display_data")));
}

// Flushes the kernel's own streams, so that what a cell printed before a
// run's output shows before it (once per burst).
void flush_streams(Call& c) {
  py::object sys = c.g("sys");
  for (const char* name : {"stdout", "stderr"}) {
    try {
      sys.attr(name).attr("flush")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

// Shows one display or clear-output.
void show(Call& c, py::handle self, Received& r) {
  bool display = r.kind == Received::kDisplay;
  py::object shell = self.attr("_ipython_shell");
  py::dict zkw;
  zkw["ipython_shell"] = shell;
  bool publishes = truth(c.g("is_zmq_ipython_shell")(**zkw));
  if (publishes) publish_under(shell.attr("display_pub"), display, r.request, r.parent);
  if (!display) return;
  // Stream text: also the plain text, as a synchronous run passes it on.
  py::object data = r.request["data"];
  py::str out_key("application/vnd.jupyter.stdout");
  py::str err_key("application/vnd.jupyter.stderr");
  py::object sys = c.g("sys");
  if (contains(data, out_key)) {
    write_under(sys.attr("stdout"), data[out_key], r.parent);
  } else if (contains(data, err_key)) {
    write_under(sys.attr("stderr"), data[err_key], r.parent);
  }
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

// Shows the messages of one burst, in order.
void show_burst(Call& c, py::handle self, const std::vector<py::object>& burst, DropLog& drops) {
  bool flushed = false;
  for (const py::object& frames : burst) {
    try {
      Received r;
      if (!parse(c, self, frames, r)) continue;
      if (r.kind == Received::kRunEnd) {
        end_run(c, self, r.request);
        continue;
      }
      if (!flushed) {
        flush_streams(c);
        flushed = true;
      }
      show(c, self, r);
    }
    OSTREL_RETHROW_FORCED_UNWIND
    catch (...) {
      PythonError e = current_error();
      if (!e.matches(PyExc_Exception)) e.raise();
      drops.dropped(e);
    }
  }
}

// Wakes every waiter of a run: a closed router receives no more.
void release_runs(py::handle self) {
  py::list runs;
  with(self.attr("_state_lock"), [&](py::object) {
    py::object all = self.attr("_runs");
    runs = steal(PySequence_List(all.attr("values")().ptr()));
    all.attr("clear")();
  });
  for (py::handle run : runs) run[py::str("event")].attr("set")();
}

bool is_closed(py::handle self) {
  py::object lock = self.attr("_state_lock");
  bool closed = false;
  with(lock, [&](py::object) { closed = truth(self.attr("_closed")); });
  return closed;
}

// --- files left behind by kernels that were killed ----------------------------

// The first `limit` bytes of a regular file of this user (no link followed),
// or false.
bool read_own_file(const std::string& path, std::string& text, size_t limit = 4096) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == getuid();
  if (ok) {
    text.assign(limit, '\0');
    ssize_t n = read(fd, &text[0], limit);
    ok = n >= 0;
    text.resize(ok ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  return ok;
}

// True for a regular file of this user (no link followed).
bool own_regular_file(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == getuid();
}

// This machine's name, or "" when it has none.
std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Whose a key file is: the owner process (see scoped_process_owner), then the
// machine it runs on. The runtime directory may be shared by several machines
// (a home directory on a cluster), and only this machine's processes can be
// looked at here.
std::string key_file_owner() {
  std::string host = host_name();
  return host.empty() ? scoped_process_owner() : scoped_process_owner() + " " + host;
}

// True when the owner named by a key file is gone: a process of this machine
// that no longer runs, or that ran before the machine's last restart (the
// runtime directory outlives a restart).
bool key_owner_gone(const std::string& owner) {
  std::istringstream in(owner);
  std::string pid, start, ns, boot, host;
  if (!(in >> pid >> start >> ns >> boot >> host)) return scoped_owner_gone(owner, false);  // no machine named
  if (host != host_name()) return false;  // another machine's
  return scoped_owner_gone(owner, true);
}

bool has_prefix(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The names in `directory` that start with `prefix` and end with `suffix`.
std::vector<std::string> names_in(const std::string& directory, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() < prefix.size() + suffix.size() || !has_prefix(name, prefix)) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Removes the key files (in the Jupyter runtime directory) and pool-run files
// (in the temporary directory) whose owner process is gone. Files whose owner
// cannot be seen from here (a process of another pid namespace, such as a
// container's kernel sharing the directory, or of another machine) and files
// that name no owner of that form (of earlier versions) are left alone.
void remove_stale_files(Call& c) {
  std::string runtime = c.g("os").attr("path").attr("dirname")(c.g("display_router_key_path")(0)).cast<std::string>();
  std::string temp = c.g("tempfile").attr("gettempdir")().cast<std::string>();
  std::vector<std::string> stale;
  {
    GilRelease unlocked;
    for (const std::string& name : names_in(runtime, "ostrel-display-router-", ".key")) {
      std::string path = runtime + "/" + name;
      std::string text;
      if (!read_own_file(path, text)) continue;
      size_t line = text.find('\n');
      if (line == std::string::npos) continue;
      if (key_owner_gone(text.substr(line + 1))) stale.push_back(path);
    }
    for (const std::string& name : names_in(temp, kRunFilePrefix, "")) {
      std::string path = temp + "/" + name;
      if (own_regular_file(path) && scoped_owner_gone(name.substr(std::string(kRunFilePrefix).size()), false)) {
        stale.push_back(path);
      }
    }
    for (const std::string& path : stale) unlink(path.c_str());
  }
}

// Up to this many messages that have arrived are shown together.
constexpr size_t kBurst = 256;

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
  py::object again = zmq.attr("Again");
  py::object noblock = zmq.attr("NOBLOCK");
  py::object eterm = zmq.attr("ETERM");
  py::object log = logger_of(c);
  py::object port = self.attr("_iosub_port");
  DropLog drops(log, port, c.g("time").attr("monotonic"));
  try {
    remove_stale_files(c);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("debug")("Removing files of kernels that are gone failed: %s", py::str(e.value()));
  }
  py::object recv = socket.attr("recv_multipart");
  try {
    std::vector<py::object> burst;
    while (!truth(self.attr("stopped")())) {
      burst.clear();
      try {
        burst.push_back(recv());
        while (burst.size() < kBurst) burst.push_back(recv(noblock));
      } catch (py::error_already_set& e) {
        if (!e.matches(zmq_error)) throw;
        if (!e.matches(again)) {
          show_burst(c, self, burst, drops);  // what arrived before
          py::object errno_ = e.value().attr("errno");
          if (errno_.equal(eterm) || is_closed(self)) break;
          log.attr("debug")("Receive failed on port %s: %s", port, py::str(e.value()));
          // Never spin on a failing socket.
          self.attr("_stop_event").attr("wait")(0.1);
          continue;
        }
      }
      show_burst(c, self, burst, drops);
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
    if (routers.attr("get")(port, py::none()).is(self)) {
      routers.attr("pop")(port, py::none());
      c.g("_closed_ports").attr("add")(port);
    }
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
// router receives (so that the run's worker waits for its receipt).
py::object expect_run(Call& c) {
  py::object self = c[0];
  py::object run_id = c[1];
  if (!PyUnicode_Check(run_id.ptr())) throw py::type_error("run_id must be str");
  if (!in_owner_process(self) || truth(self.attr("stopped")()) || !truth(self.attr("is_alive")())) {
    return py::bool_(false);
  }
  bool registered = false;
  py::dict run;
  run["event"] = c.g("threading").attr("Event")();
  run["complete"] = py::bool_(true);
  with(self.attr("_state_lock"), [&](py::object) {
    if (truth(self.attr("_closed"))) return;
    self.attr("_runs")[run_id] = run;
    registered = true;
  });
  return py::bool_(registered);
}

// Waits at most `timeout` seconds until the run's end has been received (and
// everything the worker sent before it shown), then forgets the run; false
// when it has not, or when the worker could not send all of the run's output.
py::object await_run(Call& c) {
  py::object self = c[0];
  py::object run_id = c[1];
  py::object run = py::none();
  with(self.attr("_state_lock"), [&](py::object) { run = self.attr("_runs").attr("get")(run_id, py::none()); });
  if (run.is_none()) return py::bool_(true);
  bool ended = truth(run[py::str("event")].attr("wait")(c[2]));
  with(self.attr("_state_lock"), [&](py::object) { self.attr("_runs").attr("pop")(run_id, py::none()); });
  return py::bool_(ended && truth(run[py::str("complete")]));
}

// The router of this process that listens on `port`, or None.
py::object on_port(Call& c) {
  py::object router = c.g("_routers").attr("get")(c[1], py::none());
  if (router.is_none() || !in_owner_process(router)) return py::none();
  return router;
}

// True when a router of this process listened on `port` and was closed.
py::object closed_on_port(Call& c) { return py::bool_(contains(c.g("_closed_ports"), c[1])); }

void body(Module& m) {
  m.import("ast");
  m.import("atexit");
  m.import("sys");
  m.import("threading");
  m.from_import("typing", {"Any", "Dict", "List", "Optional"});
  m.import("zmq");
  m.from_import("IPython.core.interactiveshell", {"InteractiveShell"});
  m.from_import("ostrel_core.ipython.utils",
                {"is_zmq_ipython_shell", "DISPLAY_MESSAGE_MAX_BYTES", "display_message_signature",
                 "display_router_key_path", "remove_display_router_key", "run_end_topic", "write_display_router_key"});
  m.import("hmac");
  m.import("json");
  m.import("logging");
  m.import("os");
  m.import("secrets");
  m.import("tempfile");
  m.import("time");

  // Port -> the router of this process listening there.
  m.set("_routers", py::dict());
  // Ports on which a router of this process listened until it was closed.
  m.set("_closed_ports", py::set());

  ClassBuilder cb(m, "OstrelDisplayRouter", {m.get("threading").attr("Thread")});
  cb.doc("A router that forwards display_data passed to the IOSub socket to the display_pub in InteractiveShell.");
  cb.method(Def("__init__", init).arg("self").arg("ipython_shell", "Optional[InteractiveShell]", py::none()));
  cb.method(Def("__del__", del).arg("self"));
  cb.property("iosub_port", Def("iosub_port", get_iosub_port)
                                .arg("self")
                                .returns("Optional[int]")
                                .doc("Port number for ZeroMQ subscriber."));
  cb.method(Def("start", start).arg("self").doc("Start the router's thread; a router runs once."));
  cb.method(Def("stop", stop).arg("self").doc("Stop listener."));
  cb.method(Def("stopped", stopped).arg("self").returns("bool").doc("Whether the listener is stopped."));
  cb.method(Def("run", run).arg("self").doc("Run listener."));
  cb.method(Def("close", close).arg("self").doc("Stop thread and close ZeroMQ subscriber."));
  cb.method(Def("_expect_run", expect_run)
                .arg("self")
                .arg("run_id", "str")
                .returns("bool")
                .doc("Register a run whose output comes through this router.\n\n"
                     "True when the router receives, so that the run's worker waits for the receipt of its end."));
  cb.method(Def("_await_run", await_run)
                .arg("self")
                .arg("run_id", "str")
                .arg("timeout", "float")
                .returns("bool")
                .doc("Wait until the end of a registered run's output has been shown, then forget the run; "
                     "False after `timeout` seconds, or when some of its output could not be sent."));
  cb.classmethod(Def("_on_port", on_port)
                     .arg("cls")
                     .arg("port", "int")
                     .returns("Optional['OstrelDisplayRouter']")
                     .doc("The router of this process that listens on `port`, or None."));
  cb.classmethod(Def("_closed_on_port", closed_on_port)
                     .arg("cls")
                     .arg("port", "int")
                     .returns("bool")
                     .doc("Whether a router of this process listened on `port` and was closed."));
  cb.build();
}

}  // namespace

OSTREL_MODULE(olbrin, body)
