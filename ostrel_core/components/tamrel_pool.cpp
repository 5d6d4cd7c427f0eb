// Asynchronous runs in the caller's process pool, and the watch over the pool
// workers that run them.
//
// A multiprocessing pool replaces a worker that dies (killed, out of memory, a
// crash in the cell's code) without a word: the task it ran is never answered,
// and its component would stay RUNNING for ever. So the task of every run first
// writes the pid and start time of the worker that runs it into a small file
// that the kernel made for the run. While runs are pending, one thread of the
// kernel looks at those workers a few times a second; it ends with the last
// pending run, so nothing runs while the pool is idle, and when the
// interpreter begins to exit (it is no daemon). A worker found dead
// ends its run FAILED, with how it died, through the pool's own pending result
// where the pool offers one (its waiters wake up, and the pool forgets the
// task), else through the run's error callback.
//
// A run's output through a display router of this kernel: the run is
// registered with the router, and its worker returns the result only once the
// router has received the run's end (at most kOutputWaitSeconds later), so the
// callbacks never wait on the pool's result-handler thread, and no run's
// completion waits for another run's output. A run that sent no output
// ("quiet", in its file) does not wait: there is nothing to be shown before it
// completes. A run whose output did not all arrive gets one warning, in the
// cell that started it. A router of this kernel that is not running gets a
// warning in that cell instead, and the worker does not connect to it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tamrel.hpp"

namespace tamrel {

namespace {

using ostrel::Def;

constexpr const char* kRuns = "_pool_runs";        // token -> run (a dict), module-level
constexpr const char* kWatcher = "_pool_watcher";  // the watching thread, or None
constexpr const char* kWatchStop = "_pool_watch_stop";  // set when the interpreter begins to exit
constexpr double kPollSeconds = 0.2;
// A worker that finished its task and then died (a pool with maxtasksperchild
// ends its workers) may still have its result on the way.
constexpr double kResultGraceSeconds = 5.0;
// How long a run's worker waits for the router's receipt of the run's end.
constexpr double kOutputWaitSeconds = 2.0;

double now_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

std::string fs_path(Call& c, py::handle path) { return c.g("os").attr("fsencode")(path).cast<std::string>(); }

// Appends `line` to the run's file, which the kernel made; never creates one.
void append_record(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

struct Record {
  long pid = 0;
  unsigned long long start = 0;
  bool done = false;
  bool quiet = false;  // the run sent no output to the display router
};

// "<pid> <start>\n" once the task runs, then "done\n" (or "done quiet\n")
// once it returned.
Record read_record(const std::string& path) {
  Record r;
  std::ifstream in(path);
  if (!(in >> r.pid >> r.start)) return Record{};
  std::string word;
  if (in >> word) r.done = word == "done";
  if (r.done && in >> word) r.quiet = word == "quiet";
  return r;
}

// The task of a run, in the pool worker: records the worker, then runs `func`
// (for a local run, its last argument is the run's dict, which the worker's
// kernel marks "quiet" when the run sent no output).
py::object run_in_pool_worker(Call& c) {
  std::string record = fs_path(c, c[0]);
  append_record(record, ostrel::process_owner() + "\n");
  py::object result;
  try {
    result = ostrel::steal(PyObject_Call(c[1].ptr(), c.varargs().ptr(), nullptr));
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    append_record(record, "done\n");
    throw;
  }
  py::tuple args = c.varargs();
  bool quiet = false;
  if (!args.empty()) {
    PyObject* run = PyTuple_GET_ITEM(args.ptr(), PyTuple_GET_SIZE(args.ptr()) - 1);
    if (PyDict_CheckExact(run)) {
      PyObject* mark = ostrel::dict_get_item_string(run, "quiet");
      quiet = mark != nullptr && mark == Py_True;
    }
  }
  append_record(record, quiet ? "done quiet\n" : "done\n");
  return result;
}

void remove_file(Call& c, py::handle path) {
  try {
    c.g("os").attr("unlink")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Drops the run from the watch and removes its file; returns the run, or None
// when it was gone already.
py::object forget_run(Call& c, py::handle token) {
  py::object run = c.g(kRuns).attr("pop")(token, py::none());
  if (!run.is_none()) remove_file(c, token);
  return run;
}

// The pool's callbacks of a run: bound to the component, they take the run off
// the watch, then run pool_result / pool_error. Copies of one prototype each,
// made once: a run makes them anew.
enum RunCallback { kOnResult, kOnError };

py::handle callback_prototype(Call& c, RunCallback kind) {
  static PyObject* made[2] = {};
  if (made[kind] != nullptr) return made[kind];
  auto never = [](Call&) -> py::object { throw std::logic_error("a callback prototype is never called"); };
  Def def = kind == kOnResult ? Def("_execute_async_result", never).arg("self").arg("response")
                              : Def("handle_error", never).arg("self").arg("exc");
  made[kind] = ostrel::make_function(def, c.globals(), "OstrelComponentCodeCell." + def.name()).release().ptr();
  return made[kind];
}

// Checks, without waiting, that the display router has received the run's
// end (its worker waited for that); one warning in the run's cell when not.
// A quiet run sent nothing to receive.
void check_output(Call& c, py::handle run, bool quiet) {
  py::object router = run[py::str("router")];
  if (router.is_none()) return;
  if (truth(router.attr("_await_run")(run[py::str("run_id")], 0)) || quiet) return;
  py::object component = run[py::str("component")];
  py::str text = py::str(
                     "The output of component '{}' may be incomplete: the display router on port {} did not receive "
                     "all of it within {} s of the run's end.")
                     .format(component.attr("_name"), router.attr("iosub_port"), static_cast<int>(kOutputWaitSeconds));
  warn_in_cell(c, component, run[py::str("parent_header")], text);
}

// Sets the parent header of this thread's pool callback for a scope. It never
// raises (the callback must run): without it the callback publishes under
// the kernel's current parent.
class CallbackParent {
 public:
  CallbackParent(Call& c, py::handle header) {
    try {
      py::object state = c.g("_callback_state");
      state.attr("parent_header") = header;
      state_ = state;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  CallbackParent(const CallbackParent&) = delete;
  CallbackParent& operator=(const CallbackParent&) = delete;
  ~CallbackParent() {
    if (!state_) return;
    ostrel::undo_in_destructor([this] { state_.attr("parent_header") = py::none(); });
  }

 private:
  py::object state_;
};

py::object run_callback(Call& c, py::handle self, RunCallback kind, py::object token) {
  py::object (*step)(Call&) = kind == kOnResult ? pool_result : pool_error;
  py::object fn = ostrel::clone_function(callback_prototype(c, kind), [token, step](Call& call) -> py::object {
    // The run, unless the watch ended it already (its worker died): that run
    // sends no end of its output.
    py::object parent = py::none();
    try {
      // Read before the run's file goes: whether the run sent any output.
      py::object pending = call.g(kRuns).attr("get")(token, py::none());
      bool quiet = !pending.is_none() && !pending[py::str("router")].is_none() &&
                   read_record(fs_path(call, token)).quiet;
      py::object run = forget_run(call, token);
      if (!run.is_none()) {
        parent = run[py::str("parent_header")];
        check_output(call, run, quiet);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    CallbackParent scope(call, parent);
    return step(call);
  });
  return ostrel::steal(PyMethod_New(fn.ptr(), self.ptr()));
}

// Adds the pool's worker processes to `known` (pid -> process). The pool drops
// a dead worker from its list within a moment: the run keeps what it saw.
void note_workers(py::handle pool, py::handle known) {
  py::object workers = py::getattr(pool, "_pool", py::none());
  if (workers.is_none()) return;  // another kind of pool
  py::list all = ostrel::steal(PySequence_List(workers.ptr()));
  for (py::handle worker : all) {
    py::object pid = py::getattr(worker, "pid", py::none());
    if (PyLong_Check(pid.ptr())) known[pid] = worker;
  }
}

// The exit code of the pool's worker process, or None when it is not known (yet).
py::object exit_code(py::handle process) {
  if (process.is_none()) return py::none();
  try {
    py::object code = process.attr("exitcode");
    if (PyLong_Check(code.ptr())) return code;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::none();
}

// "killed by signal SIGKILL", "exited with code 3", or that it is unknown.
std::string how_it_ended(Call& c, py::handle code) {
  if (code.is_none()) return "its exit status is unknown";
  long value = code.cast<long>();
  if (value >= 0) return "exited with code " + std::to_string(value);
  std::string name = "signal " + std::to_string(-value);
  try {
    name = ostrel::text_of(c.g("signal").attr("Signals")(-value).attr("name"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return "killed by signal " + name;
}

// Ends a run that will never be answered: FAILED with the message that
// `message` makes from the component's name, with the pool's result completed.
template <typename Message>
void end_unanswered_run(Call& c, py::handle token, Message message) {
  py::object run = forget_run(c, token);
  if (run.is_none()) return;  // its result arrived meanwhile
  // Its output will not end: the router waits for nothing more of it.
  py::object router = run[py::str("router")];
  if (!router.is_none()) router.attr("_await_run")(run[py::str("run_id")], 0);
  py::object component = run[py::str("component")];
  py::object error = c.g("RuntimeError")(message(std::string(ostrel::text_of(component.attr("_name")))));
  py::object complete = py::getattr(run[py::str("result")], "_set", py::none());
  if (!complete.is_none()) {
    try {
      complete(0, py::make_tuple(false, error));  // runs the error callback
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  run[py::str("error_callback")](error);
}

// Ends a run whose worker died.
void end_dead_run(Call& c, py::handle token, long pid, py::handle code) {
  end_unanswered_run(c, token, [&](const std::string& name) {
    return "The pool worker process " + std::to_string(pid) + " died before returning the result of component '" +
           name + "' (" + how_it_ended(c, code) + ").";
  });
}

// True once the pool was terminated (a pool of another kind: never).
bool pool_terminated(py::handle pool) {
  py::object state = py::getattr(pool, "_state", py::none());
  if (state.is_none()) return false;
  return state.equal(py::module_::import("multiprocessing.pool").attr("TERMINATE"));
}

void check_run(Call& c, py::handle token, py::handle run) {
  Record record = read_record(fs_path(c, token));
  if (record.pid <= 0) {
    // Still queued: a terminated pool never runs it, nor answers it.
    if (pool_terminated(run[py::str("pool")])) {
      end_unanswered_run(c, token, [](const std::string& name) {
        return "The process pool was terminated before the run of component '" + name + "' started.";
      });
    }
    return;
  }
  py::object known = run[py::str("workers")];
  note_workers(run[py::str("pool")], known);
  if (ostrel::process_running(record.pid, record.start)) return;
  py::object process = known.attr("get")(py::int_(record.pid));
  py::object code = exit_code(process);
  // Give the pool a moment to reap the worker (its exit code), and a worker
  // that finished its task the time for its result to arrive.
  double grace = record.done ? kResultGraceSeconds : (!process.is_none() && code.is_none()) ? 2.0 : 0.0;
  if (grace > 0) {
    py::object since = run[py::str("dead_since")];
    if (since.is_none()) {
      run[py::str("dead_since")] = py::float_(now_seconds());
      return;
    }
    if (now_seconds() - since.cast<double>() < grace) return;
  }
  end_dead_run(c, token, record.pid, code);
}

// The watching thread: runs while runs are pending, until the interpreter
// begins to exit.
py::object watch_pool_workers(Call& c) {
  py::object stopped = c.g(kWatchStop).attr("wait");
  while (true) {
    py::dict runs = truth(stopped(kPollSeconds)) ? py::dict() : py::dict(c.g(kRuns));
    if (runs.empty()) {
      c.globals()[kWatcher] = py::none();
      return py::none();
    }
    py::list items = ostrel::steal(PyDict_Items(runs.ptr()));
    for (py::handle item : items) {
      try {
        check_run(c, item[py::int_(0)], item[py::int_(1)]);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        module_logger(c).attr("warning")("Watching a pool worker failed: %s", py::str(e.value()));
      }
    }
  }
}

// True when the watcher is stopped at interpreter exit (the hook is set up by
// the first watcher); false when it must be a daemon instead.
bool watcher_stopped_at_exit(Call& c) {
  static int registered = -1;
  if (registered < 0) registered = ostrel::at_thread_shutdown(c.g(kWatchStop).attr("set")) ? 1 : 0;
  return registered == 1;
}

void ensure_watcher(Call& c) {
  py::object watcher = c.g(kWatcher);
  if (!watcher.is_none() && truth(watcher.attr("is_alive")())) return;
  py::object thread = c.g("threading").attr("Thread")(
      py::arg("target") = c.g("_watch_pool_workers"), py::arg("name") = "OstrelPoolWorkerWatcher",
      py::arg("daemon") = !watcher_stopped_at_exit(c));
  c.globals()[kWatcher] = thread;
  thread.attr("start")();
}

}  // namespace

OutputRun expect_output(Call& c, py::handle self, py::handle iopub_port) {
  OutputRun output;
  py::object routers = c.g("OstrelDisplayRouter");
  py::object router = routers.attr("_on_port")(iopub_port);
  py::object run_id = c.g("uuid").attr("uuid4")().attr("hex");
  if (!router.is_none() && truth(router.attr("_expect_run")(run_id))) {
    py::dict run;
    run["id"] = run_id;
    py::object parent = current_parent_header(c, self.attr("_ipython_shell"));
    if (!parent.is_none()) run["parent_header"] = parent;
    run["end_wait"] = py::float_(kOutputWaitSeconds);
    output.router = router;
    output.run = run;
    return output;
  }
  if (router.is_none() && !truth(routers.attr("_closed_on_port")(iopub_port))) return output;  // not ours
  // A router of this kernel that does not receive (never started, stopped or
  // closed): the worker does not wait for it, and the cell says why nothing shows.
  py::dict run;
  run["connect"] = py::bool_(false);
  output.run = run;
  py::str text = py::str(
                     "The display router on port {} is not running: the output of component '{}' will not be shown. "
                     "Call the router's start() before running components asynchronously.")
                     .format(iopub_port, self.attr("_name"));
  warn_in_cell(c, self, py::none(), text);
  return output;
}

// A new, empty run file of this user in the temporary directory (as
// tempfile.mkstemp makes one, without its name search in Python). Named after
// this process, so that a router of a later kernel removes it should this
// kernel be killed.
static py::object make_run_file(Call& c) {
  std::string owner = ostrel::scoped_process_owner();
  std::replace(owner.begin(), owner.end(), ' ', '-');
  std::string path =
      fs_path(c, c.g("tempfile").attr("gettempdir")()) + "/" + ostrel::kRunFilePrefix + owner + "-XXXXXX";
  int fd = mkostemp(&path[0], O_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    ostrel::throw_error();
  }
  close(fd);
  return ostrel::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

py::object submit_to_pool(Call& c, py::handle self, py::handle pool, py::handle func, py::tuple args,
                          const OutputRun& output) {
  py::object token = make_run_file(c);  // the path of the run's file
  try {
    py::list task_args;
    task_args.append(token);
    task_args.append(func);
    for (py::handle a : args) task_args.append(a);
    py::object on_error = run_callback(c, self, kOnError, token);
    py::dict run;
    run["component"] = self;
    run["pool"] = pool;
    run["result"] = py::none();
    run["error_callback"] = on_error;
    py::dict workers;
    note_workers(pool, workers);
    run["workers"] = workers;
    run["dead_since"] = py::none();
    run["router"] = output.router;
    run["owner_pid"] = py::int_(static_cast<long>(getpid()));
    run["run_id"] = output.router.is_none() ? py::none() : py::object(output.run[py::str("id")]);
    // The cell that started the run: the callbacks announce the run there.
    run["parent_header"] = output.router.is_none() ? current_parent_header(c, self.attr("_ipython_shell"))
                                                   : output.run.attr("get")("parent_header");
    // Watched before it is submitted: a pool may answer at once, and its
    // callbacks then take the run off the watch again.
    c.g(kRuns)[token] = run;
    py::object result = pool.attr("apply_async")(
        py::arg("func") = c.g("_run_in_pool_worker"), py::arg("args") = py::tuple(task_args),
        py::arg("callback") = run_callback(c, self, kOnResult, token), py::arg("error_callback") = on_error);
    run["result"] = result;
    if (ostrel::contains(c.g(kRuns), token)) ensure_watcher(c);
    return result;
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    try {
      if (forget_run(c, token).is_none()) remove_file(c, token);
      // The router waits for nothing of a run never submitted.
      if (!output.router.is_none()) output.router.attr("_await_run")(output.run[py::str("id")], 0);
    } catch (py::error_already_set& inner) {
      if (!inner.matches(PyExc_Exception)) throw;
    }
    e.raise();
  }
}

// At exit, the files of runs still pending go: only in the process that
// submitted them (a child forked by a cell and ending normally runs the exit
// handlers it inherited, and must leave its parent's runs alone).
py::object forget_pool_runs(Call& c) {
  py::int_ pid(static_cast<long>(getpid()));
  py::list tokens = ostrel::steal(PyDict_Keys(c.g(kRuns).ptr()));
  for (py::handle token : tokens) {
    py::object run = c.g(kRuns).attr("get")(token, py::none());
    if (run.is_none() || !run.attr("get")("owner_pid").equal(pid)) continue;
    forget_run(c, token);
  }
  return py::none();
}

void define_pool_runs(ostrel::Module& m) {
  m.import("tempfile");
  m.import("uuid");
  m.import("threading");
  // Per thread: the parent header of the pool callback running there.
  m.set("_callback_state", m.get("threading").attr("local")());
  m.import("time");
  m.set(kRuns, py::dict());
  m.set(kWatcher, py::none());
  m.set(kWatchStop, m.get("threading").attr("Event")());
  m.def(Def("_run_in_pool_worker", run_in_pool_worker)
            .arg("record", "str")
            .arg("func")
            .varargs("args")
            .doc("Task of an asynchronous run in a pool worker: records the worker, then runs func(*args)."));
  m.def(Def("_watch_pool_workers", watch_pool_workers).doc("Watches the pool workers of pending asynchronous runs."));
  m.import("atexit");
  m.get("atexit").attr("register")(m.def(Def("_forget_pool_runs", forget_pool_runs)));
}

}  // namespace tamrel
