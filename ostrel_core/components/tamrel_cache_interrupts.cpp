// Where SIGINT is noted while the disk cache is changed, where it is taken,
// and who raises it.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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
// for good. Hence the rule of tamrel_cache.hpp: an operation notes SIGINT
// and raises a noted interrupt itself once it ends, or at a safe point, where
// nothing is half done: the opening of a store, the moment before each value
// is stored and its pickling (the user's own code, which may take long), and
// the waits for a lock or a writer. A clear takes none once it has begun to
// empty the cache, and a clean-up takes none.
//
// The operation raises it itself, never "the code that runs next": that may
// be a weak reference's callback or a finalizer, run as the operation's
// objects are released, where CPython prints the KeyboardInterrupt and drops
// it. For the same reason a finalizer notes SIGINT from its first step on
// (signal's own Python wrappers are not used, since they run bytecode), and
// the interrupt it noted is signalled again only once its object is gone.
//
// Only Python's main thread runs signal handlers: on other threads nothing is
// noted, and nothing needs to be. The state below is read and changed on the
// main thread, with the GIL held.
// ---------------------------------------------------------------------------

struct InterruptState {
  Sigint now = Sigint::kOff;
  bool noted = false;         // an interrupt was noted and not raised yet
  PyObject* saved = nullptr;  // the handler replaced by _interrupt_noted (a strong reference)
  pid_t pid = 0;              // the process of `now` and `noted`: a forked child starts with neither
};

namespace {

InterruptState& interrupts() {
  static auto* state = new InterruptState();
  if (state->pid != getpid()) {
    state->now = Sigint::kOff;
    state->noted = false;
    state->pid = getpid();
  }
  return *state;
}

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

// Raises the interrupt that was noted, through the handler in place, with
// `context` (an error the operation ends with) as its context; an interrupt
// ending it already is that interrupt. Raises `context` when the handler
// raises nothing.
void raise_interrupt(const ostrel::PythonError* context) {
  if (context != nullptr && context->matches(PyExc_KeyboardInterrupt)) context->raise();
  PyErr_SetInterrupt();
  if (PyErr_CheckSignals() == 0) {
    if (context != nullptr) context->raise();
    return;
  }
  if (context == nullptr) ostrel::throw_error();
  ostrel::PythonError raised = ostrel::PythonError::fetch();
  PyException_SetContext(raised.value().ptr(), context->value().inc_ref().ptr());
  raised.raise();
}

// Hands the interrupt that the finalizer of `obj` noted on to the code that
// dropped `obj`: an entry of its dictionary, which goes last, once the weak
// references' callbacks and the other attributes are done, signals it again
// as it goes. (Signalled at once, it would be taken by the next bytecode,
// typically such a callback.)
constexpr const char* kHandedOn = "_diskcache_interrupt";
void hand_on_interrupt(py::handle obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  int present = dict == nullptr ? -1 : PyDict_Contains(dict, py::str(kHandedOn).ptr());
  if (present == 0) {
    static char token;
    PyObject* entry = PyCapsule_New(&token, kHandedOn, [](PyObject*) { PyErr_SetInterrupt(); });
    if (entry == nullptr || PyDict_SetItemString(dict, kHandedOn, entry) < 0) present = -1;
    Py_XDECREF(entry);  // the dictionary holds it
  }
  Py_XDECREF(dict);
  if (present < 0) {
    PyErr_Clear();
    PyErr_SetInterrupt();  // no dictionary to hold it: signalled now
  }
}

}  // namespace

// The handler of SIGINT while an operation runs: notes the interrupt, or
// forwards it where it is taken (and in a forked child that still has it in
// place).
py::object interrupt_noted(Call& c) {
  InterruptState& s = interrupts();
  if (s.now == Sigint::kNoted || s.now == Sigint::kHeld) {
    s.noted = true;
    return py::none();
  }
  if (s.saved != nullptr) {
    py::reinterpret_borrow<py::object>(s.saved)(c[0], c[1]);
  } else {
    c.g("signal").attr("default_int_handler")(c[0], c[1]);
  }
  return py::none();
}

InterruptScope::InterruptScope(Call& c, Sigint wanted, py::handle finalized) : c_(c), finalized_(finalized) {
  if (!on_main_thread()) return;
  InterruptState& s = interrupts();
  before_ = s.now;
  Sigint next = wanted;
  if (wanted == Sigint::kTaken) {
    if (before_ != Sigint::kNoted) return;  // outside an operation, or in a clean-up: nothing changes
  } else if (before_ == Sigint::kHeld) {
    next = Sigint::kHeld;
  }
  if (before_ == Sigint::kOff) install(s);  // an operation's start: an interrupt that came before is raised
  pid_ = getpid();
  s.now = next;
  if (next == Sigint::kTaken && s.noted) {
    s.noted = false;
    try {
      raise_interrupt(nullptr);
    }
    OSTREL_RETHROW_FORCED_UNWIND
    catch (...) {
      s.now = before_;
      pid_ = 0;
      throw;
    }
  }
}

InterruptScope::~InterruptScope() {
  if (pid_ != 0) ostrel::undo_in_destructor([&] { restore(); });
}

void InterruptScope::leave(const ostrel::PythonError* error) {
  bool raises = false;
  if (pid_ == getpid()) {
    raises = restore();
    if (error == nullptr && failed_) error = &failed_;
  }
  pid_ = 0;  // left; or never active, or a forked child's copy of its parent's scope
  if (raises && finalized_) {
    hand_on_interrupt(finalized_);
  } else if (raises) {
    raise_interrupt(error);
  }
  if (error != nullptr) error->raise();
}

void InterruptScope::install(InterruptState& s) {
  py::object signal = c_.g("_signal");  // the functions themselves: signal's wrappers run bytecode
  py::object ours = c_.g("_interrupt_noted");
  py::object current = signal.attr("getsignal")(signal.attr("SIGINT"));
  // SIG_IGN or SIG_DFL (nothing is raised), or None (a handler that is not
  // Python's): nothing to note.
  if (current.is(ours) || !PyCallable_Check(current.ptr())) return;
  auto put = [&] { signal.attr("signal")(signal.attr("SIGINT"), ours); };
  try {
    put();  // runs the handlers of signals that came before
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return;  // not Python's main thread after all
    // A finalizer notes an interrupt that came before it as one that comes in it.
    if (!finalized_ || e.matches(PyExc_Exception)) throw;
    s.noted = true;
    put();
  }
  ostrel::release(s.saved);
  s.saved = current.release().ptr();
  installed_ = true;
}

// Ends the scope; true when an interrupt was noted that it is to raise.
bool InterruptScope::restore() {
  pid_ = 0;
  InterruptState& s = interrupts();
  if (installed_) {
    installed_ = false;
    try {
      // SIGINT is still noted meanwhile: one handled now is noted.
      py::object signal = c_.g("_signal");
      if (signal.attr("getsignal")(signal.attr("SIGINT")).is(c_.g("_interrupt_noted"))) {
        signal.attr("signal")(signal.attr("SIGINT"), py::reinterpret_borrow<py::object>(s.saved));
      }
    }
    OSTREL_RETHROW_FORCED_UNWIND
    catch (...) {
      failed_ = ostrel::current_error();
    }
  }
  s.now = before_;
  bool raises = s.noted && (before_ == Sigint::kOff || before_ == Sigint::kTaken);
  if (raises) s.noted = false;
  return raises;
}

// In a child forked while an operation ran: the handler replaced goes back in
// place (the child has none of its parent's operations).
void interrupts_after_fork(Call& c) {
  InterruptState& s = interrupts();
  if (s.saved == nullptr) return;
  try {
    py::object signal = c.g("_signal");
    if (signal.attr("getsignal")(signal.attr("SIGINT")).is(c.g("_interrupt_noted"))) {
      signal.attr("signal")(signal.attr("SIGINT"), py::reinterpret_borrow<py::object>(s.saved));
    }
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
  interrupts().noted = false;
}

}  // namespace tamrel
