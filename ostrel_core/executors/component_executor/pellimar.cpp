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
// streams write to them, see OstrelIPKernelApp.worker_streams) and, for the
// length of the run, the file descriptors 1 and 2, which point at pipes that a
// thread of the worker drains into those streams (WorkerOutput below).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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
// moment. For the length of a run they point at two pipes of the worker
// (subprocesses, `os.system`, `os.write(1, ...)`, C libraries and
// `sys.__stdout__` write there); while the run's capture is on, a thread that
// the run starts (so that the capture takes its output as the run's) drains the
// pipes into the worker's standard streams, where the capture records the text
// and passes it on to the cell that started the run. Before the capture ends,
// the run's thread flushes what Python and C buffer for the descriptors, stops
// that thread and takes what the pipes still hold (settle); after the run the
// descriptors are put back. What reaches the pipes outside the capture (the
// run's prelude, a child process that the run left behind) is dropped: between
// runs a native thread of the process (it never touches Python) reads and
// drops it, so that a child left behind never blocks on a full pipe.
//
// Every read of a pipe and the hand-over of what it read happen under one
// mutex, taken before the GIL. The pipes are made once per process (a forked
// child makes its own) and never freed; Python objects are held only during a
// run.
struct WorkerOutput {
  long pid = 0;
  int read_end[2] = {-1, -1};
  int write_end[2] = {-1, -1};
  int wake[2] = {-1, -1};  // written to end the drain thread
  int saved[2] = {-1, -1};  // descriptors 1 and 2 as they were before the run
  bool active = false;
  std::mutex m;
  std::condition_variable idle;  // notified when a run ends (active is false)
  PyObject* targets[2] = {nullptr, nullptr};  // the worker's streams, during a run
  PyObject* thread = nullptr;                 // the drain thread, while the capture is on
  std::string partial[2];  // bytes of a character not complete yet
};

WorkerOutput* worker_output = nullptr;

// The process's state, when a run in it has its descriptors on the pipes.
WorkerOutput* active_worker_output() {
  WorkerOutput* w = worker_output;
  return w != nullptr && w->active && w->pid == static_cast<long>(getpid()) ? w : nullptr;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Takes the mutex without holding the GIL (the drain thread takes it first).
std::unique_lock<std::mutex> lock_without_gil(WorkerOutput& w) {
  std::unique_lock<std::mutex> lock(w.m, std::defer_lock);
  GilRelease unlocked;
  lock.lock();
  return lock;
}

// What `fd` holds now (non-blocking), at most about a mebibyte.
std::string read_available(int fd) {
  std::string got;
  char buffer[65536];
  while (got.size() < (1u << 20)) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // empty (EAGAIN), or closed
    }
  }
  return got;
}

// Reads what the pipes hold (the mutex is held), then hands the text to the
// worker's streams; the bytes of a character not complete yet wait for the
// rest (the run's end drops them).
void hand_over(WorkerOutput& w) {
  std::string got[2];
  {
    GilRelease unlocked;
    for (int i = 0; i < 2; ++i) got[i] = read_available(w.read_end[i]);
  }
  for (int i = 0; i < 2; ++i) {
    std::string& bytes = w.partial[i];
    bytes += got[i];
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

// Drops what the pipes hold now (a writer that goes on cannot hold this up)
// and what the wake pipe holds.
void drop_pending(WorkerOutput& w) {
  GilRelease unlocked;
  for (int i = 0; i < 2; ++i) {
    (void)read_available(w.read_end[i]);
    w.partial[i].clear();
  }
  while (!read_available(w.wake[0]).empty()) {
  }
}

// The drain thread's body: waits for text without the GIL and hands it over,
// until the wake pipe is written to.
py::object drain_worker_output(Call&) {
  WorkerOutput* w = active_worker_output();
  if (w == nullptr) return py::none();
  for (;;) {
    struct pollfd fds[3] = {{w->read_end[0], POLLIN, 0}, {w->read_end[1], POLLIN, 0}, {w->wake[0], POLLIN, 0}};
    int ready;
    {
      GilRelease unlocked;
      do {
        ready = poll(fds, 3, -1);
      } while (ready < 0 && errno == EINTR);
    }
    if (ready < 0 || fds[2].revents != 0) return py::none();
    std::unique_lock<std::mutex> lock = lock_without_gil(*w);
    hand_over(*w);
  }
}

// The body of the process's native thread that drops what reaches the pipes
// between runs. It waits while a run has the descriptors, and ends if the
// pipes are gone (closed by the process's own code).
void discard_between_runs(WorkerOutput* w) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(w->m);
      w->idle.wait(lock, [w] { return !w->active; });
    }
    struct pollfd fds[2] = {{w->read_end[0], POLLIN, 0}, {w->read_end[1], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) continue;
    if ((fds[0].revents | fds[1].revents) & POLLNVAL) return;
    std::lock_guard<std::mutex> lock(w->m);
    if (w->active) continue;  // the run's own now
    for (int i = 0; i < 2; ++i) (void)read_available(w->read_end[i]);
  }
}

// The process's pipes, made at its first run; null when they cannot be made
// (the run then goes on without).
WorkerOutput* worker_output_of_process() {
  long pid = static_cast<long>(getpid());
  if (worker_output != nullptr && worker_output->pid == pid) return worker_output;
  auto made = std::make_unique<WorkerOutput>();
  WorkerOutput& w = *made;
  w.pid = pid;
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    int ends[2];
    ok = pipe2(ends, O_CLOEXEC) == 0;
    if (!ok) break;
    int& read_end = i < 2 ? w.read_end[i] : w.wake[0];
    int& write_end = i < 2 ? w.write_end[i] : w.wake[1];
    read_end = ends[0];
    write_end = ends[1];
    ok = fcntl(read_end, F_SETFL, O_NONBLOCK) == 0;
#ifdef F_SETPIPE_SZ
    // Room for a burst written while the drain thread waits for the GIL.
    if (ok && i < 2) (void)fcntl(write_end, F_SETPIPE_SZ, 1 << 20);
#endif
  }
  if (!ok) {
    for (int i = 0; i < 2; ++i) {
      close_fd(w.read_end[i]);
      close_fd(w.write_end[i]);
      close_fd(w.wake[i]);
    }
    return nullptr;
  }
  worker_output = made.release();
  try {
    std::thread(discard_between_runs, worker_output).detach();
  } catch (const std::system_error&) {
    // No thread: a child left behind waits for the next run to drop its text.
  }
  return worker_output;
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

// Ends the drain thread, if one runs, and waits for it. The thread ends as
// soon as it sees the wake byte: an interrupt of the wait waits on for it, and
// is raised once the thread has ended.
void stop_drain(WorkerOutput& w) {
  if (w.thread == nullptr) return;
  char byte = 'x';
  ssize_t ignored = write(w.wake[1], &byte, 1);
  (void)ignored;
  py::object thread = py::reinterpret_borrow<py::object>(w.thread);
  PythonError interrupted;
  for (;;) {
    try {
      thread.attr("join")();
      break;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
      if (!interrupted) interrupted = PythonError(e);
    }
  }
  ostrel::clear(w.thread);
  if (interrupted) interrupted.raise();
}

// When the capture of a worker's run begins: what the descriptors got before
// is dropped, and a thread of the run drains them from now on. `draining`
// becomes true once this call has taken the descriptors over (then the run
// settles them before its capture ends); a run nested in the run (a component
// executed by the cell) leaves them to the run's thread.
void start_worker_output(Call& c, bool& draining) {
  WorkerOutput* w = active_worker_output();
  if (w == nullptr || w->thread != nullptr) return;
  {
    std::unique_lock<std::mutex> lock = lock_without_gil(*w);
    drop_pending(*w);
  }
  draining = true;
  py::object thread;
  try {
    thread = c.g("threading").attr("Thread")(py::arg("target") = c.g("_drain_worker_output"),
                                             py::arg("name") = "OstrelWorkerOutput");
    // Held before it starts: start() is interrupted only once the thread
    // runs (it fails with an Exception when it cannot start one), and such a
    // thread is still stopped.
    w->thread = py::object(thread).release().ptr();
    thread.attr("start")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    ostrel::clear(w->thread);  // no thread: settle takes what is written
  }
}

// Before the capture of a worker's run ends: everything written to the
// descriptors so far goes to the capture, through this (the run's) thread.
// The drain thread is stopped whatever else fails.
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
  std::unique_lock<std::mutex> lock = lock_without_gil(*w);
  hand_over(*w);
  if (failure) failure.raise();
}

// Points the descriptors 1 and 2 at the pipes for one run, and puts them back.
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
    if (w == nullptr || w->active) return;
    flush_descriptor_buffers(c);
    std::unique_lock<std::mutex> lock = lock_without_gil(*w);
    int saved[2] = {-1, -1};
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) ok = (saved[i] = fcntl(i + 1, F_DUPFD_CLOEXEC, 3)) >= 0;
    for (int i = 0; i < 2 && ok; ++i) ok = dup2(w->write_end[i], i + 1) >= 0;
    if (!ok) {
      for (int i = 0; i < 2; ++i) {
        if (saved[i] >= 0) dup2(saved[i], i + 1);
        close_fd(saved[i]);
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      w->saved[i] = saved[i];
      w->targets[i] = py::object(pair[i]).release().ptr();
    }
    w->active = true;
    w_ = w;
  }

  // Drops what is left (the capture has ended) and what Python and C still
  // buffer for the descriptors, then puts the descriptors back, also when an
  // interrupt comes meanwhile (it is raised then). The process's discarding
  // thread reads the pipes from the start of this: a child that filled them
  // since the capture ended cannot hold the flush up.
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
    step([&] { stop_drain(*w); });
    {
      std::unique_lock<std::mutex> lock = lock_without_gil(*w);
      w->active = false;
    }
    w->idle.notify_all();
    step([&] { flush_descriptor_buffers(c); });
    {
      std::unique_lock<std::mutex> lock = lock_without_gil(*w);
      for (int i = 0; i < 2; ++i) {
        dup2(w->saved[i], i + 1);
        close_fd(w->saved[i]);
        ostrel::clear(w->targets[i]);
        w->partial[i].clear();
      }
    }
    if (interrupted) interrupted.raise();
  }

 private:
  WorkerOutput* w_ = nullptr;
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

py::object failure_response(Call& c, py::handle shell, py::handle lines) {
  py::dict ckw;
  ckw["exception_msg"] = lines;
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
    start_worker_output(c, draining);

    py::object formatted = c.g("format_code")(request.attr("cell_code"));
    if (!formatted.is_none() && !PyUnicode_Check(formatted.ptr())) expected("str", formatted);
    RunResult run;
    {
      QuietRun quiet(c, shell);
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
      return failure_response(c, shell, run.traceback);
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

  py::object app = c.g("OstrelIPKernelApp").attr("instance")();
  py::dict ikw;
  ikw["argv"] = argv;
  ikw["iopub_mode"] = iopub_mode;
  app.attr("initialize")(**ikw);
  py::object shell = app.attr("shell");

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
  m.import("re");
  m.import("sys");
  m.import("threading");
  m.from_import("http", {"HTTPStatus"});
  m.from_import("typing", {"Any", "Dict", "List", "Optional", "Tuple"});
  m.import("cloudpickle");
  m.from_import("IPython.core.interactiveshell", {"ExecutionResult", "InteractiveShell"});
  m.from_import("ostrel_core.capture", {"OstrelCaptureManager"});
  m.from_import("ostrel_core.common.utils", {"convert_modules_to_statements", "format_code"});
  m.from_import("ostrel_core.ipython", {"OstrelIPKernelApp"});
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
  m.def(Def("_drain_worker_output", drain_worker_output)
            .doc("Hands what a run in a pool worker writes to the descriptors 1 and 2 to the worker's streams."));
}

}  // namespace

OSTREL_MODULE(pellimar, body)
