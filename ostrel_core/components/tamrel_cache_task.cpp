// A disk-cache write in a forked process: the fork, the writer's target, the
// wait for it and the outcome it leaves.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tamrel_cache.hpp"

namespace tamrel {

namespace {

// Threads of this process that are forking a disk-cache writer. Read and
// changed with the GIL held only: a fork happens with it held, so the copy
// that the child finds is whole (a mutex could be copied locked).
std::set<unsigned long>& writer_forks() {
  static auto* threads = new std::set<unsigned long>();
  return *threads;
}

// The signal mask of a thread from before it blocked SIGINT to fork a
// writer; the writer, whose only thread is a copy of that one, restores it.
sigset_t& writer_mask() {
  static thread_local sigset_t mask;
  return mask;
}

bool& writer_mask_saved() {
  static thread_local bool saved = false;
  return saved;
}

// Most bytes of a forked writer's failure text sent to the kernel. The text
// goes in one write, which an empty pipe always takes whole: the writer never
// waits for a reader, and the kernel never reads half a text.
constexpr Py_ssize_t kFailureTextBytes = 8192;

// Waits until the forked writer `task` has ended, reading meanwhile the
// failure text it may send on `channel`; returns the text, or none when it
// sent none (it succeeded, or was killed). The channel is closed.
py::object wait_for_writer(Call& c, py::handle task, py::handle channel) {
  py::object data = py::none();
  bool listening = !channel.is_none();
  auto receive = [&] {
    listening = false;
    try {
      data = channel.attr("recv_bytes")(4 * kFailureTextBytes);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // ended without a text, or cut off
    }
  };
  if (truth(task.attr("is_alive")())) {
    py::object wait = c.g("multiprocessing").attr("connection").attr("wait");
    py::object sentinel = task.attr("sentinel");
    while (true) {
      py::list watched;
      watched.append(sentinel);
      if (listening) watched.append(channel);
      py::object ready;
      {
        InterruptsTaken taken;  // Ctrl-C ends the wait; nothing is changed yet
        ready = wait(watched);
      }
      if (listening && ostrel::contains(ready, channel)) {
        receive();
        continue;
      }
      break;
    }
    task.attr("join")();
  }
  try {
    if (listening && truth(channel.attr("poll")())) receive();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (!channel.is_none()) {
    try {
      channel.attr("close")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  if (!PyBytes_CheckExact(data.ptr())) return py::none();
  return data.attr("decode")("utf-8", "replace");
}

// A failure text as the writer sends it: UTF-8, cut to kFailureTextBytes.
py::object failure_bytes(py::handle text) {
  py::bytes data = py::str(text).attr("encode")("utf-8", "backslashreplace");
  Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
  if (size <= kFailureTextBytes) return std::move(data);
  Py_ssize_t length = PyObject_Length(text.ptr());
  if (length < 0) ostrel::throw_error();
  py::object head = py::reinterpret_borrow<py::object>(data)[py::slice(0, kFailureTextBytes - 200, 1)];
  std::string tail = " [... cut: the message holds " + std::to_string(length) + " characters]";
  return head.attr("decode")("utf-8", "ignore").attr("encode")("utf-8") + py::bytes(tail);
}

}  // namespace

// Target of a forked writer. A failure is recorded on disk by the writer where
// it can be, and sent to the parent, which shows it once: the child ends with
// code 1 and prints no traceback of its own.
py::object run_diskcache_writer(Call& c) {
  py::object self = c[0];
  py::object channel = c[2];
  try {
    // A cancel (SIGINT) interrupts the write whatever the kernel did with
    // SIGINT when it forked: an idle kernel ignores it, and an event loop's
    // handler does nothing in this process.
    py::object signal = c.g("signal");
    signal.attr("signal")(signal.attr("SIGINT"), signal.attr("default_int_handler"));
    if (writer_mask_saved()) {
      // An interrupt that came since the fork is raised now, in this block.
      writer_mask_saved() = false;
      pthread_sigmask(SIG_SETMASK, &writer_mask(), nullptr);
    }
    self.attr("_write_diskcache")(c[1]);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    stop_taking_interrupts();
    try {
      channel.attr("send_bytes")(failure_bytes(self.attr("_format_diskcache_error")(e.value())));
    } catch (py::error_already_set& inner) {
      if (!inner.matches(PyExc_Exception)) throw;
    }
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
  }
  // Written: a cancel that comes now changes nothing.
  stop_taking_interrupts();
  channel.attr("close")();
  return py::none();
}

// ---------------------------------------------------------------------------
// Write tasks
// ---------------------------------------------------------------------------

// Settles the component's disk-cache status once its write `token` ended, by
// that write's own outcome, never another's: CACHED while the write's own
// commit stands in the directory. Otherwise FAILED, with the writer's own
// failure `text` or why the write ended; or, for a write that completed
// (`exitcode` 0) and whose cache was then cleared or rewritten by another,
// UNCACHED with a warning. A failure is shown when `show`.
void settle_write(Call& c, py::handle self, py::handle exitcode, py::handle text, bool show) {
  py::object failed = disk_status(c, "FAILED");
  py::object dir = self.attr("_diskcache_dir");
  py::object token = self.attr("_diskcache_generation");
  bool completed = !exitcode.is_none() && exitcode.equal(py::int_(0));
  py::object status = failed;
  py::object message = py::none();
  auto unreadable = [&](const std::string& cause) {
    return py::str("Error: Cache write failed in component '" + name_of(self) + "'" + in_dir(dir) +
                   ": unable to read diskcache status (" + cause + ").");
  };
  bool committed = false;
  bool present = false;
  py::object read_error = py::none();
  try {
    present = store_exists(c, dir);
    if (present && PyUnicode_CheckExact(token.ptr())) {
      Reader store(c, dir);
      committed = generation_holds(c, store, token);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    read_error = unreadable(cause_of(e.value())) + py::str(storage_advice(c, e.value()));
  }
  if (committed) {
    status = disk_status(c, "CACHED");
  } else if (!text.is_none()) {
    message = py::reinterpret_borrow<py::object>(text);
  } else if (!completed) {
    message = py::str("Error: Cache write failed in component '" + name_of(self) + "'" + in_dir(dir) +
                      " (child process exited with code " + std::string(ostrel::text_of(exitcode)) +
                      "): the writer process was killed or crashed before it could record its outcome.");
  } else if (!read_error.is_none()) {
    message = read_error;
  } else if (!present) {
    // Not opened, which would create it: a writer that ended well left a
    // cache there, and it is gone.
    message = unreadable("there is no cache in the directory");
  } else {
    stop_reading(c, self, dir, "it was cleared or rewritten since this component wrote it");
    return;
  }
  self.attr("_diskcache_status") = status;
  if (show && status.equal(failed) && !message.is_none()) show_line(c, self, message);
}

// Runs in every child forked from this process, before anything else: a
// disk-cache writer leaves the kernel's process group at once. Jupyter
// interrupts a kernel by signalling its whole group, and a write in the
// background is no part of the cell that is interrupted. A child forked while
// interrupts were deferred gets its SIGINT handler back.
py::object writer_after_fork(Call& c) {
  if (writer_forks().count(PyThread_get_thread_ident()) != 0) setpgid(0, 0);
  writer_forks().clear();
  interrupts_after_fork(c);
  return py::none();
}

WriterFork::WriterFork() : thread_(PyThread_get_thread_ident()) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &writer_mask());
  writer_mask_saved() = true;
  writer_forks().insert(thread_);
}

WriterFork::~WriterFork() {
  writer_forks().erase(thread_);
  writer_mask_saved() = false;
  pthread_sigmask(SIG_SETMASK, &writer_mask(), nullptr);
}

namespace {

// The exit code of an ended writer process: none or an int.
py::object exit_code_of(py::handle task) {
  py::object exitcode = task.attr("exitcode");
  if (!exitcode.is_none() && !PyLong_Check(exitcode.ptr())) {
    if (PyUnicode_Check(exitcode.ptr()) || !PyNumber_Check(exitcode.ptr())) {
      throw py::type_error(std::string("Expected int, got ") + Py_TYPE(exitcode.ptr())->tp_name);
    }
    exitcode = ostrel::steal(PyNumber_Long(exitcode.ptr()));
  }
  return exitcode;
}

}  // namespace

// The end of a join or a cancel, once the writer `task` was sent what it
// needed: waits for it (Ctrl-C interrupts the wait, and the task stays to be
// joined again), then forgets it and settles the component's status. An
// interrupt after the wait is raised once all that is done.
void finish_writer(Call& c, py::handle self, py::handle task, InterruptsDeferred& deferred, bool show) {
  py::object text = wait_for_writer(c, task, self.attr("_diskcache_channel"));
  self.attr("_diskcache_channel") = py::none();
  py::object exitcode = exit_code_of(task);
  task.attr("close")();
  self.attr("_diskcache_task") = py::none();
  settle_write(c, self, exitcode, text, show);
  deferred.end();
}

}  // namespace tamrel
