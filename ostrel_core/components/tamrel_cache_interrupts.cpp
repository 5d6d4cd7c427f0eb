// Where SIGINT is deferred while the disk cache is changed, and where it is taken.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "tamrel_cache.hpp"

namespace tamrel {

// ---------------------------------------------------------------------------
// Interrupts
//
// SIGINT (a kernel interrupt, a cancel of a forked writer) raises
// KeyboardInterrupt at the next bytecode that runs. Inside the store library
// that may be anywhere: right after SQLite began a transaction and before the
// library noted it, say. The store's connection then stays in a transaction
// that nothing ends, and every later transaction of it fails and is retried
// for good. So while a write, a clear or a restore changes anything, SIGINT
// is deferred: its Python handler is replaced by `_interrupt_noted`, which
// notes it, and a noted interrupt is raised once the operation ends. It is
// taken at once only where nothing is half done: while a store is opened,
// before each value is stored and while it is pickled (the user's own code,
// which may take long), and while a lock or a writer is waited for. A clear
// takes none once it has begun to empty the cache, and the clean-up after a
// failure takes none.
//
// Only Python's main thread runs signal handlers: on other threads nothing is
// deferred, and nothing needs to be. The state below is read and changed on
// the main thread, with the GIL held.
// ---------------------------------------------------------------------------

struct InterruptState {
  std::vector<char> modes;  // innermost last
  PyObject* saved = nullptr;  // the handler replaced by _interrupt_noted (a strong reference)
  bool installed = false;     // _interrupt_noted was put in place by the outermost region
  bool pending = false;       // an interrupt was noted and not raised yet
  pid_t pid = 0;              // the process this state belongs to
};

namespace {

constexpr char kDeferred = 'D';  // interrupts noted; taken where the code says so
constexpr char kHeld = 'H';      // interrupts noted, and taken nowhere
constexpr char kTaken = 'T';     // interrupts taken (forwarded to the handler replaced)

InterruptState& interrupt_state() {
  static auto* state = new InterruptState();
  return *state;
}

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

// The state of this process: a forked child starts with none of its parent's
// regions.
InterruptState& own_interrupt_state() {
  InterruptState& s = interrupt_state();
  if (s.pid != getpid()) {
    s.modes.clear();
    s.installed = false;
    s.pending = false;
    s.pid = getpid();
  }
  return s;
}

}  // namespace

// The handler of SIGINT while a region runs: notes the interrupt, or forwards
// it where it is taken (and in a forked child that still has it in place).
py::object interrupt_noted(Call& c) {
  InterruptState& s = interrupt_state();
  if (s.pid == getpid() && !s.modes.empty() && s.modes.back() != kTaken) {
    s.pending = true;
    return py::none();
  }
  if (s.saved != nullptr) {
    py::reinterpret_borrow<py::object>(s.saved)(c[0], c[1]);
  } else {
    c.g("signal").attr("default_int_handler")(c[0], c[1]);
  }
  return py::none();
}

InterruptsDeferred::InterruptsDeferred(Call& c, bool held) : c_(c) {
  if (!on_main_thread()) return;
  InterruptState& s = own_interrupt_state();
  char mode = held || (!s.modes.empty() && s.modes.back() == kHeld) ? kHeld : kDeferred;
  if (s.modes.empty()) install(s);  // raises an interrupt that came before: nothing is begun yet
  s.modes.push_back(mode);
  pid_ = getpid();
}

InterruptsDeferred::~InterruptsDeferred() {
  if (pid_ != 0) ostrel::undo_in_destructor([&] { finish(); });
}

void InterruptsDeferred::end() {
  if (pid_ == 0) return;
  finish();
  if (PyErr_CheckSignals() < 0) ostrel::throw_error();
}

void InterruptsDeferred::install(InterruptState& s) {
  py::object signal = c_.g("signal");
  py::object ours = c_.g("_interrupt_noted");
  py::object current = signal.attr("getsignal")(signal.attr("SIGINT"));
  // SIG_IGN or SIG_DFL (nothing is raised), or None (a handler that is not
  // Python's): nothing to defer.
  if (current.is(ours) || !PyCallable_Check(current.ptr())) return;
  try {
    signal.attr("signal")(signal.attr("SIGINT"), ours);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return;  // not Python's main thread after all
  }
  ostrel::release(s.saved);
  s.saved = current.release().ptr();
  s.installed = true;
}

void InterruptsDeferred::finish() {
  pid_t pid = pid_;
  pid_ = 0;
  InterruptState& s = interrupt_state();
  if (pid != getpid() || s.pid != pid || s.modes.empty()) return;
  try {
    if (s.modes.size() == 1 && s.installed) {
      s.installed = false;
      // The mode stays on meanwhile: an interrupt handled now is noted.
      py::object signal = c_.g("signal");
      if (signal.attr("getsignal")(signal.attr("SIGINT")).is(c_.g("_interrupt_noted"))) {
        signal.attr("signal")(signal.attr("SIGINT"), py::reinterpret_borrow<py::object>(s.saved));
      }
    }
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    s.modes.pop_back();
    throw;
  }
  s.modes.pop_back();
  if (s.pending && (s.modes.empty() || s.modes.back() == kTaken)) {
    s.pending = false;
    PyErr_SetInterrupt();  // for the handler in place now
  }
}

InterruptsTaken::InterruptsTaken() {
  if (!on_main_thread()) return;
  InterruptState& s = interrupt_state();
  if (s.pid != getpid() || s.modes.empty() || s.modes.back() != kDeferred) return;
  s.modes.push_back(kTaken);
  depth_ = s.modes.size();
  if (s.pending) {
    s.pending = false;
    PyErr_SetInterrupt();
    if (PyErr_CheckSignals() < 0) {
      s.modes.pop_back();
      depth_ = 0;
      ostrel::throw_error();
    }
  }
}

InterruptsTaken::~InterruptsTaken() {
  InterruptState& s = interrupt_state();
  if (depth_ != 0 && s.pid == getpid() && s.modes.size() == depth_) s.modes.pop_back();
}

// In a child forked while a region ran: the handler replaced goes back in
// place, and no region of the parent's is the child's.
void interrupts_after_fork(Call& c) {
  bool installed = interrupt_state().installed;
  InterruptState& s = own_interrupt_state();
  if (!installed) return;
  try {
    c.g("signal").attr("signal")(c.g("signal").attr("SIGINT"), py::reinterpret_borrow<py::object>(s.saved));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // _interrupt_noted stays, and forwards
  }
}

// A forked writer whose write has ended takes no further interrupt (its
// clean-up took none): its outcome is recorded and sent whatever comes. Its
// only thread blocks SIGINT, and an interrupt already on its way is dropped.
void stop_taking_interrupts() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  if (PyErr_CheckSignals() < 0) PyErr_Clear();
  interrupt_state().pending = false;
}

}  // namespace tamrel
