// Runs one execution request of a component in an interactive shell, or in a
// process-pool worker set up as a kernel, and returns the run's results.
//
// The shell's user namespace is replaced by a clean one for the run and put
// back afterwards, on every way out of the run, an interrupt included, with
// the names IPython hides as they were. The nested run publishes neither the
// cell's last value nor its error: the component shows each once, from the
// returned result.
//
// In a pool worker forked from a kernel, everything a run writes reaches the
// run's capture: the worker's own standard streams (the inherited kernel
// streams write to them, see OstrelIPKernelApp.worker_streams) and the file
// descriptors 1 and 2, which point at pipes of the run that a thread of the
// worker drains into those streams (WorkerOutput below). A pool worker takes
// Ctrl-C only while a run's cell code runs (on_worker_interrupt below).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

const char* const kShellInitLocals[] = {"__name__",    "__doc__", "__package__",    "__loader__", "__spec__",
                                        "__builtin__", "__builtins__", "__annotations__", "_ih",   "_oh",
                                        "_dh",         "In",      "Out",            "get_ipython", "exit",
                                        "quit",        "open"};

constexpr const char* kHistoryPattern = "[_]+[i\\d]*$";
constexpr const char* kAnsiPattern = "\\x1B(?:[@-Z\\\\-_]|\\[[0-?]*[ -/]*[@-~])";


[[noreturn]] void expected(const char* what, py::handle value) {
  throw py::type_error(std::string("Expected ") + what + ", got " + Py_TYPE(value.ptr())->tp_name);
}

// --- namespace handling -----------------------------------------------------
//
// The namespace can hold many names; it is trimmed and restored with whole-dict
// operations, never with one Python call per name.

// SHELL_INIT_LOCALS for membership tests: as a set, unless its items cannot
// be put in one.
py::object start_up_names(Call& c) {
  py::object names = c.g("SHELL_INIT_LOCALS");
  PyObject* set = PyFrozenSet_New(names.ptr());
  if (set == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
    PyErr_Clear();
    return names;
  }
  return steal(set);
}

// The start-up names present in `user_ns`, with their values.
py::dict present_init_locals(Call& c, py::handle user_ns) {
  py::dict kept;
  for (py::handle name : c.g("SHELL_INIT_LOCALS")) {
    PyObject* value = PyDict_GetItemWithError(user_ns.ptr(), name.ptr());
    if (value == nullptr) {
      if (PyErr_Occurred()) throw_error();
      continue;
    }
    if (PyDict_SetItem(kept.ptr(), name.ptr(), value) < 0) throw_error();
  }
  return kept;
}

// Leaves only the start-up names (with their current values) in the namespace.
void reset_namespace(Call& c, py::handle shell) {
  py::object user_ns = shell.attr("user_ns");
  if (!PyDict_CheckExact(user_ns.ptr())) {
    py::object keep = start_up_names(c);
    py::object keys = steal(PySequence_List(user_ns.attr("copy")().ptr()));
    for (py::handle key : keys) {
      if (!contains(keep, key)) user_ns.attr("pop")(key);
    }
    return;
  }
  py::dict kept = present_init_locals(c, user_ns);
  PyDict_Clear(user_ns.ptr());
  if (PyDict_Update(user_ns.ptr(), kept.ptr()) < 0) throw_error();
}

// The names IPython hides from %who, as they were before the run (None when
// the shell keeps no such dict).
py::object hidden_names(py::handle shell) {
  py::object hidden = py::reinterpret_steal<py::object>(ostrel::get_attr_string(shell.ptr(), "user_ns_hidden"));
  if (!hidden) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    return py::none();
  }
  if (!PyDict_CheckExact(hidden.ptr())) return py::none();
  return steal(PyDict_Copy(hidden.ptr()));
}

// The namespace as it was when `snapshot` was taken, in its order, plus the
// start-up names the run bound that the snapshot lacks; and the hidden names
// exactly as before the run.
void restore_snapshot(Call& c, py::handle shell, py::handle snapshot, py::handle hidden) {
  py::object user_ns = shell.attr("user_ns");
  if (PyDict_CheckExact(user_ns.ptr()) && PyDict_CheckExact(snapshot.ptr())) {
    py::dict bound = present_init_locals(c, user_ns);
    py::dict extra;
    for (auto item : bound) {
      int in_snapshot = PyDict_Contains(snapshot.ptr(), item.first.ptr());
      if (in_snapshot < 0) throw_error();
      if (!in_snapshot && PyDict_SetItem(extra.ptr(), item.first.ptr(), item.second.ptr()) < 0) throw_error();
    }
    PyDict_Clear(user_ns.ptr());
    if (PyDict_Update(user_ns.ptr(), snapshot.ptr()) < 0) throw_error();
    if (PyDict_Update(user_ns.ptr(), extra.ptr()) < 0) throw_error();
  } else {
    reset_namespace(c, shell);
    shell.attr("push")(snapshot);
  }
  if (hidden.is_none()) return;
  py::object now = shell.attr("user_ns_hidden");
  if (!PyDict_CheckExact(now.ptr())) return;
  PyDict_Clear(now.ptr());
  if (PyDict_Update(now.ptr(), hidden.ptr()) < 0) throw_error();
}

// --- keeping the nested run's last value and error off the kernel's channel --

// The format data of a value whose display is left to the component.
py::object no_format_data(Call&) { return py::make_tuple(py::dict(), py::dict()); }

// Replaces method `name` of one object by a module function bound to it, for
// a scope; then puts back the object's own attribute, or removes the
// replacement so that the class's method shows through again.
class MethodSwap {
 public:
  MethodSwap() = default;
  MethodSwap(const MethodSwap&) = delete;
  MethodSwap& operator=(const MethodSwap&) = delete;

  void install(Call& c, py::handle obj, const char* name, const char* function) {
    install(obj, name, c.g(function));
  }

  void install(py::handle obj, const char* name, py::handle function) {
    py::object dict = py::reinterpret_steal<py::object>(ostrel::get_attr_string(obj.ptr(), "__dict__"));
    if (!dict || !PyDict_Check(dict.ptr())) {
      PyErr_Clear();
      return;
    }
    PyObject* own = ostrel::dict_get_item_string(dict.ptr(), name);
    if (own != nullptr) saved_ = py::reinterpret_borrow<py::object>(own);
    py::object bound = steal(PyMethod_New(function.ptr(), obj.ptr()));
    if (ostrel::set_attr_string(obj.ptr(), name, bound.ptr()) < 0) throw_error();
    obj_ = py::reinterpret_borrow<py::object>(obj);
    name_ = name;
  }

  ~MethodSwap() {
    if (!obj_) return;
    undo_in_destructor([this] {
      int r = saved_ ? ostrel::set_attr_string(obj_.ptr(), name_, saved_.ptr())
                     : PyObject_DelAttrString(obj_.ptr(), name_);
      if (r < 0) throw_error();
    });
  }

 private:
  py::object obj_;
  py::object saved_;
  const char* name_ = nullptr;
};

// The display hook's hold on the result of the cell that runs (IPython's
// `exec_result`, which receives the value of the cell's last line): a nested
// run_cell takes it over and clears it when it ends, and the enclosing cell's
// last value would be lost (a component executed by a component's cell).
// Put back after the nested run.
class ExecResultKept {
 public:
  ExecResultKept() = default;
  ExecResultKept(const ExecResultKept&) = delete;
  ExecResultKept& operator=(const ExecResultKept&) = delete;

  void keep(py::handle hook) {
    if (!py::hasattr(hook, "exec_result")) return;
    value_ = hook.attr("exec_result");
    hook_ = py::reinterpret_borrow<py::object>(hook);
  }

  ~ExecResultKept() {
    if (!hook_) return;
    undo_in_destructor([this] { hook_.attr("exec_result") = value_; });
  }

 private:
  py::object hook_;
  py::object value_;
};

py::object quiet_traceback(Call&) { return py::none(); }

// The shell's traceback display for a nested run on this thread: nothing on
// this thread, the shell's own on every other one. While the run's cell runs,
// the shell is the process's excepthook: the error that ends the program on
// the main thread while a component runs in another thread is shown as ever.
py::object quiet_traceback_on_this_thread(Call& c, py::handle shell) {
  py::object shown = shell.attr("_showtraceback");
  unsigned long owner = PyThread_get_thread_ident();
  return clone_function(c.g("_quiet_traceback"), [shown, owner](Call& k) -> py::object {
    if (PyThread_get_thread_ident() == owner) return py::none();
    return shown(k[1], k[2], k[3]);
  });
}

// A nested run: its last value and its error reach the caller only in the
// result.
//  * The kernel display hook of `shell` leaves the run's values unformatted,
//    and so sends no "execute_result": the component formats and shows the
//    last value itself, once, from the run's result (formatting calls the
//    value's own display methods, which must not run twice). The hook still
//    hands the value on (the run's result, `_`, `Out`). Other shells' display
//    hooks are untouched.
//  * The shell shows no traceback of its own for a failing run (in a kernel it
//    would publish an "error" message, even with send_to_front off): the
//    component shows the failure once, from the run's result. Tracebacks of
//    other threads are shown as the shell shows them.
//  * The cell that runs the nested one keeps its hold on its own last value.
struct QuietRun {
  QuietRun(Call& c, py::handle shell) {
    py::object hook = py::reinterpret_steal<py::object>(ostrel::get_attr_string(shell.ptr(), "displayhook"));
    if (!hook) {
      PyErr_Clear();
    } else {
      result.keep(hook);
      if (py::hasattr(hook, "session")) {
        // A kernel's display hook carries the session it sends its messages with.
        format.install(c, hook, "compute_format_data", "_no_format_data");
      }
    }
    traceback.install(shell, "_showtraceback", quiet_traceback_on_this_thread(c, shell));
  }
  QuietRun(const QuietRun&) = delete;
  QuietRun& operator=(const QuietRun&) = delete;

  // Put back in the reverse order.
  ExecResultKept result;
  MethodSwap format;
  MethodSwap traceback;
};

// --- output written below Python's streams in a pool worker -------------------
//
// In a worker forked from a kernel, the file descriptors 1 and 2 are the
// kernel's: ipykernel forwards what reaches them to whichever cell runs at that
// moment. Each run therefore points them at two new pipes of its own
// (subprocesses, `os.system`, `os.write(1, ...)`, C libraries and
// `sys.__stdout__` write there). A native thread of the process, the watcher,
// watches them. Once text arrives while the run's capture is on, the watcher
// starts a drain thread for the capture (started after the capture began, so
// that the capture takes its output as the run's), which hands what the pipes
// get to the worker's standard streams, where the capture records the text and
// passes it on to the cell that started the run; a run that writes nothing
// there starts no thread. Before the capture ends, the run's thread flushes
// what Python and C buffer for the descriptors, stops the drain thread and
// takes what the pipes still hold (settle).
//
// What reaches a run's pipes outside its capture is dropped by the watcher
// (it never touches Python): the run's prelude, and everything written once
// its capture has ended, by the run's leftovers (a child process, a thread)
// included. The descriptors stay on the run's pipes until the next run
// replaces them, and the watcher drops what arrives there, and on the pipes
// of earlier runs that a child process still holds, until their last writer
// has gone; so a child left behind never blocks on a full pipe, and nothing it
// writes reaches a later run.
//
// A cell can close any descriptor of the process, and the number may then be
// reused (a socket): every descriptor of ours is checked to still be the pipe
// it was made as before it is read or written, and given up (never closed)
// when it is not. The watcher's own pipes (the one that tells it of new pipes
// to watch, the one that wakes the drain thread) are checked as each run
// begins, and made anew with a new watcher where a cell closed them (see
// mend_plumbing).
//
// The reads of the pipes and the hand-over of what they gave happen under one
// mutex, taken before the GIL. The state is made once per process (a forked
// child makes its own) and never freed; Python objects are held only during a
// run. The drain thread takes the GIL only during a capture, while the run's
// thread waits for it to end before the capture ends.

// A descriptor of ours, and the file it was made for.
struct OwnFd {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;

  bool take(int number) {
    struct stat st;
    if (number < 0 || fstat(number, &st) != 0) return false;
    fd = number;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
  }
  // Still open, and still that file.
  bool ours() const {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
  void close_if_ours() {
    if (ours()) close(fd);
    fd = -1;
  }
  void forget() { fd = -1; }
};

// A pipe with both ends numbered 3 or above (a cell may have closed 1 or 2),
// closed on exec, its read end non-blocking; `room` asks for a larger buffer.
bool make_pipe(OwnFd& read_end, OwnFd& write_end, bool room) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  for (int& end : ends) {
    if (end >= 0 && end < 3) {
      int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
      close(end);
      end = moved;
    }
  }
  bool ok = ends[0] >= 0 && ends[1] >= 0 && fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0;
#ifdef F_SETPIPE_SZ
  // Room for a burst written while the drain thread waits for the GIL.
  if (ok && room) (void)fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
#else
  (void)room;
#endif
  ok = ok && read_end.take(ends[0]) && write_end.take(ends[1]);
  if (!ok) {
    for (int end : ends) {
      if (end >= 0) close(end);
    }
    read_end.forget();
    write_end.forget();
  }
  return ok;
}

// Reads what `fd` holds now (non-blocking), at most about a mebibyte; `ended`
// becomes true once every writer of the pipe has gone and it is empty.
std::string read_available(int fd, bool* ended = nullptr) {
  std::string got;
  char buffer[65536];
  while (got.size() < (1u << 20)) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (ended != nullptr) *ended = n == 0 || errno != EAGAIN;
      break;
    }
  }
  return got;
}

void write_byte(const OwnFd& fd) {
  char byte = 'x';
  if (fd.ours()) {
    ssize_t ignored = write(fd.fd, &byte, 1);
    (void)ignored;
  }
}

struct WorkerOutput {
  long pid = 0;
  std::mutex m;
  // Guarded by m (the run's thread, which alone makes them anew, writes to
  // the write ends without it):
  OwnFd wake[2];     // written to end the drain thread
  OwnFd changed[2];  // written when the watcher's pipes change
  unsigned watcher = 0;    // the generation of the watcher to run; an older one ends as it wakes
  bool watching = false;   // that watcher runs
  bool begun = false;      // a run has the descriptors on its pipes
  bool capturing = false;  // its capture is on: text goes to the worker's streams
  bool draining = false;   // the capture's drain thread was started (or could not be)
  bool stop = false;       // the drain thread is to end
  OwnFd read_end[2];       // the run's pipes (stdout, stderr)
  OwnFd write_end[2];      // their write ends, kept for the length of the run
  std::vector<OwnFd> dropped;  // pipes of ended runs, read and dropped until their writers go
  PyObject* targets[2] = {nullptr, nullptr};  // the worker's streams, during a run
  std::thread drain;       // the capture's drain thread, until the run's thread joins it
  std::string pending[2];  // bytes read and not passed on yet (a character not complete yet)
};

WorkerOutput* worker_output = nullptr;

// The process's state, when a run in it has its descriptors on its pipes.
WorkerOutput* active_worker_output() {
  WorkerOutput* w = worker_output;
  return w != nullptr && w->begun && w->pid == static_cast<long>(getpid()) ? w : nullptr;
}

// Takes the mutex without holding the GIL (the other threads take it first).
std::unique_lock<std::mutex> lock_without_gil(WorkerOutput& w) {
  std::unique_lock<std::mutex> lock(w.m, std::defer_lock);
  GilRelease unlocked;
  lock.lock();
  return lock;
}

// Reads what the run's pipes hold into `pending` (the mutex is held; the GIL
// need not be). A pipe that is no longer ours is given up, and one whose
// writers the cell closed is closed.
void take_available(WorkerOutput& w) {
  for (OwnFd& end : w.read_end) {
    bool ended = false;
    if (!end.ours()) {
      end.forget();
      continue;
    }
    w.pending[&end - w.read_end] += read_available(end.fd, &ended);
    if (ended) end.close_if_ours();  // nothing more can come
  }
}

// Hands the text taken to the worker's streams (the mutex and the GIL are
// held); the bytes of a character not complete yet wait for the rest (the
// run's end drops them).
void pass_on(WorkerOutput& w) {
  for (int i = 0; i < 2; ++i) {
    std::string& bytes = w.pending[i];
    if (bytes.empty()) continue;
    Py_ssize_t consumed = 0;
    PyObject* decoded =
        PyUnicode_DecodeUTF8Stateful(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace", &consumed);
    py::object text = steal(decoded);
    bytes.erase(0, static_cast<size_t>(consumed));
    if (w.targets[i] == nullptr || PyUnicode_GetLength(text.ptr()) == 0) continue;
    try {
      py::handle(w.targets[i]).attr("write")(text);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      PythonError(e).restore();
      PyErr_WriteUnraisable(w.targets[i]);
    }
  }
}

// Reads and drops what `fd` holds; false once it is to be watched no more
// (its writers have gone: it is closed; or it is no longer ours: left alone).
bool drop_from(OwnFd& fd) {
  if (!fd.ours()) {
    fd.forget();
    return false;
  }
  bool ended = false;
  (void)read_available(fd.fd, &ended);
  if (ended) fd.close_if_ours();
  return !ended;
}

// The drain thread's body: waits for text without the GIL and hands it over,
// until it is stopped. The wake pipe only shortens the wait: the stop flag,
// looked at a few times a second, ends it too (a cell may have closed it).
void drain_output(WorkerOutput* w) {
  for (;;) {
    struct pollfd fds[3];
    nfds_t n = 0;
    {
      std::lock_guard<std::mutex> lock(w->m);
      if (w->stop) return;
      for (const OwnFd* fd : {&w->wake[0], &w->read_end[0], &w->read_end[1]}) {
        if (fd->fd >= 0) fds[n++] = {fd->fd, POLLIN, 0};
      }
    }
    int ready = poll(fds, n, 250);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    std::lock_guard<std::mutex> lock(w->m);
    if (w->stop) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == w->wake[0].fd) (void)drop_from(w->wake[0]);
      for (OwnFd& end : w->read_end) {
        if (fds[i].fd == end.fd && (fds[i].revents & POLLNVAL)) end.forget();
      }
    }
    // Read before the GIL is asked for: a writer that holds it (C code
    // writing to the descriptor) gets room meanwhile.
    take_available(*w);
    // Only during a capture: the run's thread waits for this thread before
    // the capture (and the run) ends, so the interpreter is not going away.
    if (interpreter_finalizing()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
      pass_on(*w);
    }
    OSTREL_RETHROW_FORCED_UNWIND
    catch (...) {
      PythonError e = current_error();
      e.restore();
      PyErr_WriteUnraisable(nullptr);
    }
    PyGILState_Release(gil);
  }
}

// Starts the capture's drain thread, once its pipes have text (the mutex is
// held). Without a thread, the run's thread takes the text when the capture
// ends.
void start_drain(WorkerOutput& w) {
  w.draining = true;
  w.stop = false;
  if (w.drain.joinable()) return;  // never: each capture joins its thread
  try {
    w.drain = std::thread(drain_output, &w);
  } catch (const std::system_error&) {
  }
}

// The watcher's body: drops what reaches the pipes of ended runs, and of a run
// outside its capture, and starts the drain thread of a capture that gets text.
// It ends once a newer watcher replaced it, or once nothing is left to watch
// (nothing could tell it of a change any more: the next run starts another).
void discard_output(WorkerOutput* w, unsigned generation) {
  for (;;) {
    std::vector<struct pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(w->m);
      if (w->watcher != generation) return;
      if (w->changed[0].fd >= 0) fds.push_back({w->changed[0].fd, POLLIN, 0});
      for (const OwnFd& fd : w->dropped) fds.push_back({fd.fd, POLLIN, 0});
      if (!w->draining) {
        for (const OwnFd& fd : w->read_end) {
          if (fd.fd >= 0) fds.push_back({fd.fd, POLLIN, 0});
        }
      }
      if (fds.empty()) {
        w->watching = false;
        return;
      }
    }
    int ready = poll(fds.data(), fds.size(), -1);
    if (ready <= 0) continue;
    std::lock_guard<std::mutex> lock(w->m);
    if (w->watcher != generation) return;
    for (const struct pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == w->changed[0].fd) {
        // A cell that closed either end leaves it unusable: the next run mends it.
        (void)drop_from(w->changed[0]);
        continue;
      }
      for (auto it = w->dropped.begin(); it != w->dropped.end(); ++it) {
        if (it->fd != p.fd) continue;
        if ((p.revents & POLLNVAL) || !drop_from(*it)) w->dropped.erase(it);
        break;
      }
      if (w->draining) continue;  // the capture's drain thread reads them now
      for (OwnFd& end : w->read_end) {
        if (end.fd != p.fd) continue;
        if (p.revents & POLLNVAL) {
          end.forget();
        } else if (w->capturing) {
          start_drain(*w);
        } else {
          (void)drop_from(end);
        }
      }
    }
  }
}

// Tells the watcher that its pipes changed (the mutex need not be held).
void pipes_changed(WorkerOutput& w) { write_byte(w.changed[1]); }

// The process's state, made at its first run.
WorkerOutput* worker_output_of_process() {
  long pid = static_cast<long>(getpid());
  if (worker_output == nullptr || worker_output->pid != pid) {
    worker_output = new WorkerOutput();
    worker_output->pid = pid;
  }
  return worker_output;
}

bool whole(const OwnFd (&ends)[2]) { return ends[0].ours() && ends[1].ours(); }

// Makes a pipe of the watcher's anew, closing what is left of it.
bool remake_pipe(OwnFd (&ends)[2]) {
  ends[1].close_if_ours();  // wakes a watcher that waits on the read end
  ends[0].close_if_ours();
  return make_pipe(ends[0], ends[1], false);
}

// As a run begins (the mutex is held): the watcher's pipes are made anew
// where a cell closed an end of them (or its number names another file now),
// and a watcher is started where none runs or its pipe was made anew (the
// one that ran ends as it wakes). False when that cannot be done: the run
// then goes on without pipes of its own, as without that thread they would be
// read by no one outside its capture (a child left behind could block on a
// full pipe); the next run tries again.
bool mend_plumbing(WorkerOutput& w) {
  if (!whole(w.wake) && !remake_pipe(w.wake)) return false;
  if (whole(w.changed)) {
    if (w.watching) return true;
  } else if (!remake_pipe(w.changed)) {
    return false;
  }
  w.watching = false;
  ++w.watcher;
  try {
    std::thread(discard_output, &w, w.watcher).detach();
  } catch (const std::system_error&) {
    return false;
  }
  w.watching = true;
  return true;
}

// Sends what Python's standard streams of the process (`sys.__stdout__`,
// `sys.__stderr__`) and the C library buffer for the descriptors 1 and 2.
void flush_descriptor_buffers(Call& c) {
  py::object sys = c.g("sys");
  for (const char* name : {"__stdout__", "__stderr__"}) {
    try {
      py::object stream = sys.attr(name);
      if (!stream.is_none()) stream.attr("flush")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  GilRelease unlocked;
  fflush(nullptr);
}

// As the capture ends: the watcher leaves the run's pipes alone from now on
// (it neither drops what they get nor starts a drain thread), and the drain
// thread, if one runs, is stopped and waited for (without the GIL, which it
// may want for a last hand-over). end_capture() gives the pipes back to the
// watcher.
void stop_drain(WorkerOutput& w) {
  bool running = false;
  {
    std::unique_lock<std::mutex> lock = lock_without_gil(w);
    w.draining = true;
    w.stop = true;
    running = w.drain.joinable();
  }
  if (!running) return;
  write_byte(w.wake[1]);
  GilRelease unlocked;
  w.drain.join();
}

// The capture has ended (the mutex is held): the watcher drops what the run's
// pipes get. The caller tells it (pipes_changed) once the mutex is released.
void end_capture(WorkerOutput& w) {
  w.capturing = false;
  w.draining = false;
}

// When the capture of a worker's run begins: what the pipes got before is
// dropped, and text that comes from now on is the capture's (see the top).
// `draining` becomes true once this call has taken the pipes over (then the
// run settles them before its capture ends); a run nested in the run (a
// component executed by the cell) leaves them to the run's thread.
void start_worker_output(bool& draining) {
  WorkerOutput* w = active_worker_output();
  if (w == nullptr) return;
  std::unique_lock<std::mutex> lock = lock_without_gil(*w);
  if (w->capturing) return;
  GilRelease unlocked;
  for (OwnFd* fd : {&w->read_end[0], &w->read_end[1], &w->wake[0]}) {
    if (fd->ours()) (void)read_available(fd->fd);
  }
  for (std::string& bytes : w->pending) bytes.clear();
  w->capturing = true;
  draining = true;
}

// Before the capture of a worker's run ends: everything written to the
// descriptors so far goes to the capture, through this (the run's) thread;
// what comes later is dropped. The drain thread is stopped whatever else fails.
void settle_worker_output(Call& c) {
  WorkerOutput* w = active_worker_output();
  if (w == nullptr) return;
  PythonError failure;
  try {
    flush_descriptor_buffers(c);
  } catch (py::error_already_set& e) {
    failure = PythonError(e);
  }
  stop_drain(*w);
  {
    std::unique_lock<std::mutex> lock = lock_without_gil(*w);
    {
      GilRelease unlocked;
      take_available(*w);
    }
    pass_on(*w);
    end_capture(*w);
  }
  pipes_changed(*w);
  if (failure) failure.raise();
}

// Points the descriptors 1 and 2 at a run's new pipes; at its end, the pipes
// go to the watcher.
class WorkerOutputRun {
 public:
  WorkerOutputRun() = default;
  WorkerOutputRun(const WorkerOutputRun&) = delete;
  WorkerOutputRun& operator=(const WorkerOutputRun&) = delete;

  // `streams`: the worker's own (stdout, stderr), or None (nothing is done).
  void begin(Call& c, py::handle streams) {
    if (streams.is_none()) return;
    py::tuple pair = snapshot(streams);
    if (pair.size() != 2) return;
    WorkerOutput* w = worker_output_of_process();
    if (w->begun) return;
    flush_descriptor_buffers(c);
    OwnFd read_end[2], write_end[2];
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) ok = make_pipe(read_end[i], write_end[i], true);
    {
      std::unique_lock<std::mutex> lock = lock_without_gil(*w);
      ok = ok && mend_plumbing(*w);
      for (int i = 0; i < 2 && ok; ++i) ok = dup2(write_end[i].fd, i + 1) >= 0;
      if (ok) {
        // The pipes of the run before are now held by its leftovers alone:
        // without any, they are closed now rather than by the watcher.
        for (auto it = w->dropped.begin(); it != w->dropped.end();) {
          it = drop_from(*it) ? it + 1 : w->dropped.erase(it);
        }
        for (int i = 0; i < 2; ++i) {
          w->read_end[i] = read_end[i];
          w->write_end[i] = write_end[i];
          w->targets[i] = py::object(pair[i]).release().ptr();
        }
        w->begun = true;
        w->capturing = false;
        w_ = w;
      }
    }
    if (!ok) {
      // Without pipes the descriptors stay where they are.
      for (int i = 0; i < 2; ++i) {
        read_end[i].close_if_ours();
        write_end[i].close_if_ours();
      }
      return;
    }
    pipes_changed(*w);
  }

  // Drops what is left (the capture has ended) and what Python and C still
  // buffer for the descriptors, and leaves the run's pipes to the watcher
  // (which reads them from the start of this: a child that filled them since
  // the capture ended cannot hold the flush up). The descriptors 1 and 2 stay
  // on them, whatever the cell did with them, until the next run. An
  // interrupt meanwhile is raised at the end.
  void end(Call& c) {
    WorkerOutput* w = w_;
    if (w == nullptr) return;
    w_ = nullptr;
    PythonError interrupted;
    auto step = [&](auto&& body) {
      try {
        body();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) && !interrupted) interrupted = PythonError(e);
      }
    };
    bool settled = false;
    {
      std::unique_lock<std::mutex> lock = lock_without_gil(*w);
      settled = !w->capturing;
    }
    if (!settled) {  // a failure on the way
      stop_drain(*w);
      {
        std::unique_lock<std::mutex> lock = lock_without_gil(*w);
        end_capture(*w);
      }
      pipes_changed(*w);
    }
    step([&] { flush_descriptor_buffers(c); });
    {
      // The watcher reads them already: they only change lists.
      std::unique_lock<std::mutex> lock = lock_without_gil(*w);
      for (int i = 0; i < 2; ++i) {
        if (w->write_end[i].ours()) dup2(w->write_end[i].fd, i + 1);
        w->write_end[i].close_if_ours();
        if (w->read_end[i].fd >= 0) w->dropped.push_back(w->read_end[i]);
        w->read_end[i].forget();
        ostrel::clear(w->targets[i]);
        w->pending[i].clear();
      }
      w->begun = false;
    }
    if (interrupted) interrupted.raise();
  }

 private:
  WorkerOutput* w_ = nullptr;
};

// In a child forked while a run's capture is on (a cell's `os.fork()`, a fork
// `multiprocessing.Process`): its standard streams write to the descriptors
// 1 and 2 at once, so that what it prints reaches the run's pipes, and with
// them the run's records and cell, also when it ends with `os._exit`.
py::object after_fork_in_child(Call& c) {
  WorkerOutput* w = worker_output;
  if (w == nullptr || !w->capturing || w->pid != static_cast<long>(getppid())) return py::none();
  c.g("_write_to_descriptors")();
  return py::none();
}

// --- Ctrl-C in a pool worker ---------------------------------------------------
//
// A kernel interrupt signals the kernel's whole process group, the pool
// workers forked from it included. A worker that takes it where Python
// raises it by default can die holding the task queue's lock, or leave half a
// message in the result pipe: either wedges the pool for good (every later run
// waits, and `terminate()` hangs). So every fork pool worker of this process
// answers SIGINT as follows (`_on_worker_interrupt`):
//  * while the cell of a run of ours runs its code (the signal finds a frame
//    of the cell's namespace on the stack), it raises KeyboardInterrupt there,
//    as in a notebook cell; the run ends FAILED with its traceback. During the
//    send of a display message (half a message would garble the router's
//    next one) it is noted, and the send raises it once it is done, in the
//    cell's code that sent (send_then_interrupt);
//  * anywhere else in a run of ours, and while the worker waits for a task or
//    sends a result, it is ignored;
//  * in another task of the pool it does what the worker inherited from its
//    parent (KeyboardInterrupt, unless the parent ignored SIGINT).
// The handler is set in each pool worker as it starts (multiprocessing's
// after-fork hook), and by the first run in a worker forked before this module
// was imported. A handler that a cell sets (code that "restores Ctrl-C") lasts
// as long as the cell's code runs: the one before is put back then, and every
// run puts the worker's back as it begins.

// The pool worker whose SIGINT handler is ours, and its display sends (the
// GIL guards it).
struct WorkerInterrupts {
  long pid = 0;              // the worker; 0 in any other process
  unsigned long thread = 0;  // its main thread, where the handler runs
  int sending = 0;           // sends of display messages under way on it
  bool noted = false;        // an interrupt came during one of them
};
WorkerInterrupts worker_interrupts;

bool on_worker_main_thread() {
  return worker_interrupts.pid == static_cast<long>(getpid()) &&
         worker_interrupts.thread == PyThread_get_thread_ident();
}

enum class Interrupt { kIgnore, kRaise, kLater };

Interrupt decide_interrupt(Call& c, py::handle frame) {
  py::object cell = c.g("_cell_globals");
  py::tuple codes = c.g("_worker_codes");  // pool worker loop, queue get, queue put
  py::handle worker_code = codes[0];
  bool in_cell = false;
  py::object f = py::reinterpret_borrow<py::object>(frame);
  py::object callee = py::none();
  while (!f.is_none()) {
    py::object code = f.attr("f_code");
    if (code.is(worker_code)) break;
    if (!cell.is_none() && py::object(f.attr("f_globals")).is(cell)) in_cell = true;
    callee = f;
    f = f.attr("f_back");
  }
  if (in_cell) return worker_interrupts.sending > 0 ? Interrupt::kLater : Interrupt::kRaise;
  // Outside the pool's worker loop (starting, ending), in the loop's own steps,
  // and while it takes a task or sends a result.
  if (f.is_none() || callee.is_none()) return Interrupt::kIgnore;
  py::object entered = callee.attr("f_code");
  if (entered.is(codes[1]) || entered.is(codes[2])) return Interrupt::kIgnore;
  py::object task = f.attr("f_locals").attr("get")("func");
  py::object module = py::getattr(task, "__module__", py::none());
  if (PyUnicode_Check(module.ptr()) && truth(module.attr("startswith")("ostrel_core."))) return Interrupt::kIgnore;
  return truth(c.g("_worker_inherits_ignore")) ? Interrupt::kIgnore : Interrupt::kRaise;
}

py::object on_worker_interrupt(Call& c) {
  Interrupt what = Interrupt::kIgnore;
  try {
    what = decide_interrupt(c, c[1]);
  } catch (py::error_already_set& e) {
    // In doubt the signal is dropped: it must never tear the pool.
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (what == Interrupt::kLater) {
    worker_interrupts.noted = true;
  } else if (what == Interrupt::kRaise) {
    return c.g("signal").attr("default_int_handler")(c[0], c[1]);
  }
  return py::none();
}

// The send of the worker's display channel during a run (bound to the
// channel in its place): an interrupt noted while it sent on the worker's main
// thread is raised once the outermost send is done, as its error (an error of
// the send itself becomes its context). Raised there, it reaches the cell's
// code, and not the finalizer or callback that happens to run next.
py::object send_then_interrupt(Call& c) {
  bool counted = on_worker_main_thread();
  if (counted) ++worker_interrupts.sending;
  PythonError failure;
  py::object result;
  try {
    result = py::type::handle_of(c[0]).attr("send")(c[0], c[1], c[2]);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    failure = current_error();
  }
  if (counted && --worker_interrupts.sending == 0 && worker_interrupts.noted) {
    worker_interrupts.noted = false;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    PythonError interrupt = PythonError::fetch();
    if (failure) PyException_SetContext(interrupt.value().ptr(), failure.value().inc_ref().ptr());
    interrupt.raise();
  }
  if (failure) failure.raise();
  return result;
}

// Puts `handler` back as the SIGINT handler of this pool worker, where another
// was set meanwhile.
void put_back_handler(Call& c, py::handle handler) {
  py::object signal = c.g("signal");
  py::object sigint = signal.attr("SIGINT");
  if (!signal.attr("getsignal")(sigint).is(handler)) signal.attr("signal")(sigint, handler);
}

// Sets the handler in this process when it is a fork pool worker; the
// question is settled once per process, and the handler put back at every
// later call.
void answer_interrupts_as_a_pool_worker(Call& c) {
  long pid = static_cast<long>(getpid());
  if (c.g("_interrupts_settled_pid").equal(py::int_(pid))) {
    if (on_worker_main_thread()) put_back_handler(c, c.g("_on_worker_interrupt"));
    return;
  }
  c.globals()["_interrupts_settled_pid"] = py::int_(pid);
  py::module_ pools = py::module_::import("multiprocessing.pool");
  py::object process = py::module_::import("multiprocessing").attr("current_process")();
  if (!py::getattr(process, "_target", py::none()).is(pools.attr("worker"))) return;
  py::object threading = c.g("threading");
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
  py::object signal = c.g("signal");
  py::object inherited = signal.attr("getsignal")(signal.attr("SIGINT"));
  py::object queue = py::module_::import("multiprocessing.queues").attr("SimpleQueue");
  c.globals()["_worker_codes"] = py::make_tuple(pools.attr("worker").attr("__code__"),
                                                queue.attr("get").attr("__code__"), queue.attr("put").attr("__code__"));
  c.globals()["_worker_inherits_ignore"] = py::bool_(inherited.is(signal.attr("SIG_IGN")));
  signal.attr("signal")(signal.attr("SIGINT"), c.g("_on_worker_interrupt"));
  worker_interrupts = WorkerInterrupts{pid, PyThread_get_thread_ident(), 0, false};
}

// multiprocessing's after-fork hook (its argument: this module).
py::object after_process_fork(Call& c) {
  try {
    answer_interrupts_as_a_pool_worker(c);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The worker then answers as its parent did; its first run tries again.
  }
  return py::none();
}

// The namespace of the cell whose code runs now, for the interrupt handler,
// for a scope (nested runs put the outer one back). In a pool worker, the
// SIGINT handler in force as the scope begins is put back as it ends.
class CellCodeRuns {
 public:
  CellCodeRuns(Call& c, py::handle shell) : c_(c), saved_(c.g("_cell_globals")) {
    if (on_worker_main_thread()) {
      handler_ = c.g("signal").attr("getsignal")(c.g("signal").attr("SIGINT"));
      if (handler_.is_none()) handler_ = py::object();  // not set from Python: nothing to put back
    }
    c.globals()["_cell_globals"] = shell.attr("user_global_ns");
  }
  CellCodeRuns(const CellCodeRuns&) = delete;
  CellCodeRuns& operator=(const CellCodeRuns&) = delete;
  ~CellCodeRuns() {
    // The handler first: the worker's ignores a signal that finds no cell frame.
    if (handler_) undo_in_destructor([this] { put_back_handler(c_, handler_); });
    undo_in_destructor([this] { c_.globals()["_cell_globals"] = saved_; });
  }

 private:
  Call& c_;
  py::object saved_;
  py::object handler_;
};

// --- module functions -------------------------------------------------------

// The interactive compiler (Python 3.10 and later) reports a cell that ends
// inside an open bracket, string or block as "incomplete input" (3.13: an
// _IncompleteInputError), which hides the reason. A component's cell is whole:
// the parser's own error for the same source, which the shell keeps under the
// error's file name, is shown instead.
bool is_incomplete_input(py::module_& builtins, py::handle evalue) {
  py::object incomplete = py::getattr(builtins, "_IncompleteInputError", py::none());
  if (PyType_Check(incomplete.ptr())) {
    int is = PyObject_IsInstance(evalue.ptr(), incomplete.ptr());
    if (is < 0) throw_error();
    if (is) return true;
  }
  return Py_TYPE(evalue.ptr()) == reinterpret_cast<PyTypeObject*>(PyExc_SyntaxError) &&
         text_equals(evalue.attr("msg"), "incomplete input");
}

py::object whole_cell_error(py::object evalue) {
  py::module_ builtins = py::module_::import("builtins");
  if (!is_incomplete_input(builtins, evalue)) return evalue;
  py::object filename = evalue.attr("filename");
  if (!PyUnicode_Check(filename.ptr())) return evalue;
  py::object lines = py::module_::import("linecache").attr("getlines")(filename);
  if (!truth(lines)) return evalue;
  py::object source = py::str("").attr("join")(lines);
  py::object only_ast = py::module_::import("ast").attr("PyCF_ONLY_AST");
  try {
    builtins.attr("compile")(source, filename, "exec", only_ast, true);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_SyntaxError)) return e.value();
    if (!e.matches(PyExc_Exception)) throw;
  }
  return evalue;
}

py::object get_last_traceback(Call& c) {
  py::object shell = c[0];
  py::tuple info = shell.attr("_get_exc_info")();
  if (info.size() != 3) throw py::value_error("Expected 3 values from _get_exc_info");
  py::object etype = info[0], evalue = info[1], tb = info[2];
  // A syntax error in the cell's own text is raised by the shell's compiler
  // before anything of the cell runs (the run's `error_before_exec`): its
  // frames are the shell's, not the user's, and are left out, as the shell
  // itself shows such an error.
  bool before_exec = false;
  py::object last = py::getattr(shell, "last_execution_result", py::none());
  if (!last.is_none()) before_exec = py::getattr(last, "error_before_exec", py::none()).is(evalue);
  py::object whole = whole_cell_error(evalue);
  if (!whole.is(evalue)) {
    evalue = whole;
    etype = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(evalue.ptr())));
  }
  bool syntax = false;
  py::object version = c.g("sys").attr("version_info");
  int ge = PyObject_RichCompareBool(version.ptr(), py::make_tuple(3, 11).ptr(), Py_GE);
  if (ge < 0) throw_error();
  if (ge && PyType_Check(etype.ptr())) {
    int sub = PyObject_IsSubclass(etype.ptr(), PyExc_SyntaxError);
    if (sub < 0) throw_error();
    syntax = sub != 0;
  }
  if (before_exec && PyType_Check(etype.ptr())) {
    int sub = PyObject_IsSubclass(etype.ptr(), PyExc_SyntaxError);
    if (sub < 0) throw_error();
    if (sub) {
      syntax = true;
      tb = py::list();
    }
  }
  py::object formatter = shell.attr(syntax ? "SyntaxTB" : "InteractiveTB");
  py::object lines = formatter.attr("structured_traceback")(etype, evalue, tb);
  if (!lines.is_none() && !PyList_CheckExact(lines.ptr())) expected("list", lines);
  return lines;
}

py::object run_cell(Call& c) {
  py::object shell = c[0];
  py::dict kw;
  kw["raw_cell"] = c[1];
  kw["store_history"] = py::bool_(false);
  py::object result = shell.attr("run_cell")(**kw);
  if (truth(result.attr("success"))) {
    return py::make_tuple(py::bool_(true), result.attr("result"), py::none());
  }
  py::dict tkw;
  tkw["ipython_shell"] = shell;
  py::object lines = c.g("_get_last_traceback")(**tkw);
  reset_namespace(c, shell);
  return py::make_tuple(py::bool_(false), py::none(), lines);
}

struct RunResult {
  bool success;
  py::object last_output;
  py::object traceback;
};

RunResult run_through(Call& c, py::handle shell, py::handle code) {
  py::dict kw;
  kw["ipython_shell"] = shell;
  kw["cell_code"] = code;
  py::object triple = c.g("_run_cell")(**kw);
  py::tuple t = steal(PySequence_Tuple(triple.ptr()));
  if (t.size() != 3) throw py::value_error("Expected 3 values from _run_cell");
  RunResult r{truth(t[0]), t[1], t[2]};
  if (!r.traceback.is_none() && !PyList_CheckExact(r.traceback.ptr())) expected("list", r.traceback);
  return r;
}

// `captured`: what the failed cell wrote before it stopped (None for a
// failed prelude, which runs before the capture).
py::object failure_response(Call& c, py::handle shell, py::handle lines, py::handle captured = py::none()) {
  py::dict ckw;
  ckw["exception_msg"] = lines;
  if (!captured.is_none()) ckw["captured"] = captured;
  py::dict kw;
  kw["status"] = c.g("HTTPStatus").attr("INTERNAL_SERVER_ERROR");
  kw["result"] = c.g("OstrelCacheModel")(**ckw);
  kw["message"] = shell.attr("InteractiveTB").attr("stb2text")(lines);
  return c.g("OstrelExecutionResponseModel")(**kw);
}

// A request map: None gives a new dict, anything else must be a plain dict.
py::object request_map(py::handle request, const char* name) {
  py::object value = request.attr(name);
  if (value.is_none()) return py::dict();
  value = request.attr(name);  // read again, as the request model may compute it
  if (!PyDict_CheckExact(value.ptr())) {
    throw py::type_error(std::string("'") + name + "' must be dict or None, got " + Py_TYPE(value.ptr())->tp_name);
  }
  return value;
}

// The module statements of a run's modules. They are made from the code the
// run ran and the statements it was given as well: a module's statement also
// imports the submodules imported under its name there (`import
// xml.dom.minidom` binds `xml`), so that a child's step, a fresh process,
// resolves `xml.dom.minidom` as the notebook does.
py::object module_statements_of(Call& c, py::handle modules, py::handle code, py::handle given) {
  return c.g("convert_modules_to_statements")(modules, py::arg("code") = code, py::arg("given") = given);
}

py::object execute_in_shell(Call& c) {
  py::object shell = c[0];
  py::object request = c[1];
  py::object send_to_front = c[2];
  py::object verbose = c[3];
  py::object metadata = c[4];
  require_instance(shell, c.g("InteractiveShell"), "ipython_shell");
  require_fields(request, "request", "OstrelExecutionRequestModel",
                 {"cell_code", "module_statements", "non_module_inputs", "parameters", "credentials"});

  py::object cell_code = request.attr("cell_code");
  if (!cell_code.is_none() && !PyUnicode_Check(cell_code.ptr())) {
    throw py::type_error(std::string("'cell_code' must be str or None, got ") + Py_TYPE(cell_code.ptr())->tp_name);
  }
  py::object module_statements = request_map(request, "module_statements");
  py::object non_module_inputs = request_map(request, "non_module_inputs");
  py::object parameters = request_map(request, "parameters");
  py::object credentials = request_map(request, "credentials");

  py::dict non_module_locals;
  non_module_locals.attr("update")(non_module_inputs);
  non_module_locals.attr("update")(parameters);
  non_module_locals.attr("update")(credentials);

  py::object snapshot = shell.attr("user_ns").attr("copy")();
  py::object hidden_before = hidden_names(shell);
  py::object manager;
  bool wrapped = false;
  bool draining = false;
  try {
    reset_namespace(c, shell);

    py::list lines;
    py::str dot("."), assign(" = ");
    for (const auto& [key, value] : ostrel::snapshot_items(module_statements)) {
      py::str sym = py::str(key);
      py::str stmt = py::str(value);
      if (contains(sym, dot)) {
        lines.append(stmt);
      } else {
        lines.append(sym + assign + stmt);
      }
    }
    py::object prelude = py::str("\n").attr("join")(lines);

    RunResult pre;
    {
      QuietRun quiet(c, shell);
      pre = run_through(c, shell, prelude);
    }
    if (!pre.success) {
      restore_snapshot(c, shell, snapshot, hidden_before);
      return failure_response(c, shell, pre.traceback);
    }

    shell.attr("push")(non_module_locals);

    py::list captured;
    py::dict mkw;
    mkw["metadata"] = metadata;
    mkw["ipython_shell"] = shell;
    manager = c.g("OstrelCaptureManager")(**mkw);
    py::dict wkw;
    wkw["captured"] = captured;
    wkw["send_to_front"] = send_to_front;
    wkw["verbose"] = verbose;
    manager.attr("wrap_methods")(**wkw);
    wrapped = true;
    start_worker_output(draining);

    py::object formatted = c.g("format_code")(request.attr("cell_code"));
    if (!formatted.is_none() && !PyUnicode_Check(formatted.ptr())) expected("str", formatted);
    RunResult run;
    {
      QuietRun quiet(c, shell);
      CellCodeRuns interruptible(c, shell);
      run = run_through(c, shell, formatted);
    }
    if (draining) settle_worker_output(c);

    if (!run.success) {
      if (truth(verbose)) {
        py::object re = c.g("re");
        py::object ansi = re.attr("compile")(py::str(kAnsiPattern), re.attr("VERBOSE"));
        py::object text = shell.attr("InteractiveTB").attr("stb2text")(run.traceback);
        py::object log_txt = ansi.attr("sub")(py::str(""), text);
        manager.attr("logger").attr("error")(log_txt);
      }
      wrapped = false;
      manager.attr("unwrap_methods")();
      restore_snapshot(c, shell, snapshot, hidden_before);
      return failure_response(c, shell, run.traceback, captured);
    }
    wrapped = false;
    manager.attr("unwrap_methods")();

    // Harvest what the run left bound.
    py::object keep = start_up_names(c);
    py::object history_match = c.g("re").attr("compile")(py::str(kHistoryPattern)).attr("match");
    py::dict hidden;
    hidden.attr("update")(parameters);
    hidden.attr("update")(credentials);
    py::dict outputs;
    py::list items = steal(PySequence_List(shell.attr("user_ns").attr("items")().ptr()));
    for (py::handle item : items) {
      py::object name, value;
      if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
        value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
      } else {
        name = item[py::int_(0)];
        value = item[py::int_(1)];
      }
      if (contains(keep, name)) continue;
      if (!history_match(name).is_none()) continue;
      if (contains(hidden, name)) continue;
      if (PyDict_SetItem(outputs.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
    }

    py::object inspect = c.g("inspect");
    py::object ismodule = inspect.attr("ismodule");
    py::dict non_module_outputs;
    py::dict module_outputs;
    for (auto item : outputs) {
      if (truth(ismodule(item.second))) {
        module_outputs[item.first] = item.second;
      } else {
        non_module_outputs[item.first] = item.second;
      }
    }
    py::object converted = module_statements_of(c, module_outputs, formatted, module_statements);
    if (converted.is_none()) throw py::type_error("'NoneType' object is not iterable");
    if (!PyDict_Check(converted.ptr())) expected("dict", converted);

    py::object summary = c.g("OstrelComponentOutputsSummaryModel")();
    py::object classes = summary.attr("classes");
    py::object functions = summary.attr("functions");
    py::object objects = summary.attr("objects");
    py::object modules = summary.attr("modules");
    py::object isclass = inspect.attr("isclass");
    py::object isfunction = inspect.attr("isfunction");
    for (auto item : non_module_outputs) {
      py::handle sym = item.first;
      py::handle obj = item.second;
      bool unchanged_input = false;
      try {
        if (contains(non_module_locals, sym)) {
          py::object given = non_module_locals[sym];
          py::object eq = steal(PyObject_RichCompare(obj.ptr(), given.ptr(), Py_EQ));
          unchanged_input = truth(eq);
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        unchanged_input = true;
      }
      if (unchanged_input) continue;
      if (truth(isclass(obj))) {
        classes.attr("append")(sym);
      } else if (truth(isfunction(obj))) {
        functions.attr("append")(sym);
      } else {
        objects.attr("append")(sym);
      }
    }
    for (py::handle name : ostrel::snapshot(converted)) {
      if (!contains(module_statements, name)) modules.attr("append")(name);
    }

    py::dict ckw;
    ckw["module_statements"] = converted;
    ckw["non_module_outputs"] = non_module_outputs;
    ckw["last_output"] = run.last_output;
    ckw["captured"] = captured;
    ckw["outputs_summary"] = summary;
    py::object cache = c.g("OstrelCacheModel")(**ckw);

    restore_snapshot(c, shell, snapshot, hidden_before);
    py::dict rkw;
    rkw["status"] = c.g("HTTPStatus").attr("OK");
    rkw["result"] = cache;
    rkw["message"] = py::none();
    return c.g("OstrelExecutionResponseModel")(**rkw);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    // Any other way out (an interrupt, a failing formatter or model): remove
    // the capture and give the namespace back, then let the error go on.
    PythonError e = current_error();
    if (wrapped && manager) {
      try {
        if (draining) settle_worker_output(c);
      } catch (py::error_already_set&) {
      }
      try {
        manager.attr("unwrap_methods")();
      } catch (py::error_already_set&) {
      }
    }
    try {
      restore_snapshot(c, shell, snapshot, hidden_before);
    } catch (py::error_already_set&) {
    }
    e.raise();
  }
}

// The run in the worker's kernel, once the kernel is set up: `run` names the
// run to the display router (see begin_worker_run).
py::object run_request(Call& c, py::handle shell, py::handle request, py::handle send_to_front, py::handle verbose,
                       py::handle metadata);

py::object execute_in_process(Call& c) {
  py::object iopub_port = c[0];
  py::object request = c[1];
  py::object send_to_front = c[2];
  py::object verbose = c[3];
  py::object metadata = c[4];
  py::object run = c[5];
  if (metadata.is_none()) metadata = py::dict();
  if (!run.is_none() && !PyDict_CheckExact(run.ptr())) {
    throw py::type_error(std::string("Argument 'run' must be dict or None, got ") + Py_TYPE(run.ptr())->tp_name);
  }
  // {"connect": False}: the router on the port does not receive (the kernel
  // said why); the worker binds a port of its own rather than wait for it.
  bool connect = run.is_none() || truth(run.attr("get")("connect", py::bool_(true)));

  py::str iopub_mode("connect");
  int le = PyObject_RichCompareBool(iopub_port.ptr(), py::int_(0).ptr(), Py_LE);
  if (le < 0) throw_error();
  if (le || !connect) {
    iopub_port = py::int_(0);
    iopub_mode = py::str("bind");
  }
  py::list argv;
  argv.append(py::str("--shell=0"));
  argv.append(py::str("--iopub=") + py::str(iopub_port));
  argv.append(py::str("--control=0"));
  argv.append(py::str("--stdin=0"));

  try {
    answer_interrupts_as_a_pool_worker(c);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }

  py::object app = c.g("OstrelIPKernelApp").attr("instance")();
  py::dict ikw;
  ikw["argv"] = argv;
  ikw["iopub_mode"] = iopub_mode;
  app.attr("initialize")(**ikw);
  py::object shell = app.attr("shell");
  MethodSwap sends;  // see send_then_interrupt
  py::object channel = py::getattr(shell.attr("display_pub"), "channel", py::none());
  if (!channel.is_none()) sends.install(c, channel, "send", "_send_then_interrupt");

  // The run's end goes to the router on every way out, after all its output:
  // the worker returns once the router has received it (or after a bounded wait).
  app.attr("begin_worker_run")(run);
  WorkerOutputRun descriptors;
  // A failure to send the end loses no result: the wait for its receipt is bounded.
  // An interrupt while the descriptors are put back still ends the run first.
  auto end_run = [&] {
    PythonError interrupted;
    try {
      descriptors.end(c);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) interrupted = PythonError(e);
    }
    try {
      app.attr("end_worker_run")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    if (interrupted) interrupted.raise();
  };
  py::object response;
  try {
    descriptors.begin(c, app.attr("worker_streams")());
    response = run_request(c, shell, request, send_to_front, verbose, metadata);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    PythonError e = current_error();
    try {
      end_run();
    } catch (py::error_already_set&) {
    }
    e.raise();
  }
  end_run();
  return response;
}

py::object run_request(Call& c, py::handle shell, py::handle request, py::handle send_to_front, py::handle verbose,
                       py::handle metadata) {
  py::object cloudpickle = c.g("cloudpickle");
  py::object dumps = cloudpickle.attr("dumps");
  py::object deserialized = cloudpickle.attr("loads")(request);

  py::dict ekw;
  ekw["ipython_shell"] = shell;
  ekw["request"] = deserialized;
  ekw["send_to_front"] = send_to_front;
  ekw["verbose"] = verbose;
  ekw["metadata"] = metadata;
  py::object response = c.g("execute_in_shell")(**ekw);

  py::object ok = c.g("HTTPStatus").attr("OK");
  int same = PyObject_RichCompareBool(response.attr("status").ptr(), ok.ptr(), Py_EQ);
  if (same < 0) throw_error();
  if (!same) return dumps(response);

  py::object partial = c.g("HTTPStatus").attr("PARTIAL_CONTENT");
  py::object result = response.attr("result");
  py::object last_output = result.attr("last_output");
  if (!last_output.is_none()) {
    try {
      dumps(last_output);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      response.attr("status") = partial;
      response.attr("message") = py::str("Warning");
      result.attr("last_output") = py::none();
    }
  }

  py::list non_serializable;
  py::list items = steal(PySequence_List(result.attr("non_module_outputs").attr("items")().ptr()));
  for (py::handle item : items) {
    try {
      dumps(item[py::int_(1)]);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      non_serializable.append(item[py::int_(0)]);
    }
  }

  if (!non_serializable.empty()) {
    response.attr("status") = partial;
    py::object name = metadata.attr("get")("component_name", py::str(""));
    py::object message = py::str(ostrel::kDroppedObjectsHead) + py::str(non_serializable) + py::str(" in component \"") +
                         py::str(name) + py::str("\"") + py::str(ostrel::kDroppedObjectsTail) + py::str("\n");
    response.attr("message") = message;
    if (result.attr("captured").is_none()) result.attr("captured") = py::list();
    py::dict rkw;
    rkw["type"] = "stream";
    rkw["name"] = "stderr";
    rkw["text"] = response.attr("message");
    result.attr("captured").attr("append")(c.g("OstrelCapturedModel")(**rkw));
    py::object outputs = result.attr("non_module_outputs");
    for (py::handle name_ : non_serializable) outputs.attr("pop")(name_);
    // The cell that started the run shows the warning as the run's capture
    // passes stderr text on (the capture has ended).
    if (truth(send_to_front)) {
      py::dict data;
      data["application/vnd.jupyter.stderr"] = response.attr("message");
      py::dict pkw;
      pkw["data"] = data;
      pkw["metadata"] = ostrel::copy_dict(metadata);
      pkw["transient"] = py::dict();
      pkw["update"] = py::bool_(false);
      shell.attr("display_pub").attr("publish")(**pkw);
    }
  }
  return dumps(response);
}

void body(Module& m) {
  m.import("inspect");
  m.import("os");
  m.import("re");
  m.import("signal");
  m.import("sys");
  m.import("threading");
  m.from_import("http", {"HTTPStatus"});
  m.from_import("typing", {"Any", "Dict", "List", "Optional", "Tuple"});
  m.import("cloudpickle");
  m.from_import("IPython.core.interactiveshell", {"ExecutionResult", "InteractiveShell"});
  m.from_import("ostrel_core.capture", {"OstrelCaptureManager"});
  m.from_import("ostrel_core.common.utils", {"convert_modules_to_statements", "format_code"});
  m.from_import("ostrel_core.ipython", {"OstrelIPKernelApp", "_write_to_descriptors"});
  m.from_import("ostrel_core.misc.models", {"OstrelCacheModel", "OstrelCapturedModel",
                                            "OstrelComponentOutputsSummaryModel", "OstrelExecutionRequestModel",
                                            "OstrelExecutionResponseModel"});

  py::list init_locals;
  for (const char* name : kShellInitLocals) init_locals.append(py::str(name));
  m.set("SHELL_INIT_LOCALS", init_locals);

  m.def(Def("_get_last_traceback", get_last_traceback)
            .arg("ipython_shell", "InteractiveShell")
            .returns("Optional[List[str]]")
            .doc("Get last_traceback message from the InteractiveShell."));
  m.def(Def("_run_cell", run_cell)
            .arg("ipython_shell", "InteractiveShell")
            .arg("cell_code", "str")
            .returns("Tuple[bool, Optional[Any], Optional[List[str]]]")
            .doc("Run the code in the InteractiveShell."));
  m.def(Def("execute_in_shell", execute_in_shell)
            .arg("ipython_shell", "InteractiveShell")
            .arg("request", "OstrelExecutionRequestModel")
            .arg("send_to_front", "bool", py::bool_(true))
            .arg("verbose", "bool", py::bool_(false))
            .arg("metadata", "Optional[Dict[str, str]]", py::none())
            .returns("OstrelExecutionResponseModel")
            .doc("Execute the request in the InteractiveShell."));
  m.def(Def("execute_in_process", execute_in_process)
            .arg("iopub_port", "int")
            .arg("request", "bytes")
            .arg("send_to_front", "bool", py::bool_(true))
            .arg("verbose", "bool", py::bool_(false))
            .arg("metadata", "Optional[Dict[str, str]]", py::none())
            .arg("run", "Optional[Dict[str, Any]]", py::none())
            .returns("bytes")
            .doc("Used when executing a request in a separate process.\n"
                 "The request is serialized and creates a new interactiveshell."));
  // Helpers of the nested run (see QuietRun).
  m.def(Def("_no_format_data", no_format_data)
            .arg("displayhook")
            .arg("result")
            .doc("Format data of a value that the component shows itself: none."));
  m.def(Def("_quiet_traceback", quiet_traceback)
            .arg("shell")
            .arg("etype")
            .arg("evalue")
            .arg("stb")
            .returns("None")
            .doc("Show no traceback: the component shows the failure from the run's result."));
  m.def(Def("_after_fork_in_child", after_fork_in_child)
            .doc("In a child forked while a run's capture is on: its streams write to its descriptors."));
  m.get("os").attr("register_at_fork")(py::arg("after_in_child") = m.get("_after_fork_in_child"));

  // Ctrl-C in pool workers (see on_worker_interrupt).
  m.set("_cell_globals", py::none());
  m.set("_worker_codes", py::tuple());
  m.set("_worker_inherits_ignore", py::bool_(false));
  m.set("_interrupts_settled_pid", py::int_(0));
  m.def(Def("_send_then_interrupt", send_then_interrupt)
            .arg("self")
            .arg("kind")
            .arg("request")
            .doc("The worker channel's send during a run: an interrupt that came meanwhile is raised once it is "
                 "done."));
  m.def(Def("_on_worker_interrupt", on_worker_interrupt)
            .arg("signum")
            .arg("frame")
            .doc("SIGINT in a pool worker: KeyboardInterrupt in a run's cell code, nothing while the worker waits "
                 "for a task, sends a result or runs the rest of a run."));
  m.def(Def("_after_process_fork", after_process_fork)
            .arg("module")
            .doc("In a process that multiprocessing forked: a pool worker answers SIGINT as _on_worker_interrupt "
                 "says."));
  py::module_::import("multiprocessing.util")
      .attr("register_after_fork")(m.module(), m.get("_after_process_fork"));
}

}  // namespace

OSTREL_MODULE(pellimar, body)
