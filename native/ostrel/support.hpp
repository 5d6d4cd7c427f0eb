// Shared native support layer of the ostrel_core extension modules.
//
// Every extension module links this static library. It provides:
//  * module initialisation with create/exec slots that refuse re-initialisation
//    and foreign interpreters (OSTREL_MODULE);
//  * a native function type that behaves like a Python function where callers can
//    tell: it binds as a method, carries __name__/__qualname__/__module__/__doc__,
//    defaults, text annotations and an inspect-readable signature, and pickles by
//    reference;
//  * argument and result checks declared once per function from annotation text;
//  * a class builder that creates ordinary Python classes through their metaclass;
//  * RAII helpers for `with` blocks and the GIL, and the undo step that scope
//    guards run in their destructors (undo_in_destructor);
//  * the guarded release (release) that every reference given up passes, so
//    that a thread ended at interpreter exit releases nothing without the GIL
//    and is never unwound through a frame that may not throw, and a release
//    after the interpreter is gone (a C++ exit handler) does nothing;
//  * keyword arguments made from a caller's mapping (keywords), waits that
//    answer Ctrl-C (wait_answering_signals) and the stop of our own threads
//    at interpreter exit (at_thread_shutdown).
#pragma once

// Python.h comes first, as CPython asks.
#include <Python.h>

// pybind11 must be read through this header only (see the redirect below): a
// translation unit that read a pybind11 header first would compile pybind11's
// inline functions with CPython's releases, and the linker would keep either
// copy.
#if defined(PYBIND11_VERSION_MAJOR)
#error "ostrel/support.hpp must be included before any pybind11 header"
#endif

#include <cstddef>  // the C++ library's configuration (__GLIBCXX__)

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace ostrel {

// True once the interpreter has started to finalize.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// True when this thread holds the GIL.
bool holds_gil() noexcept;

// True when a release without the GIL while the interpreter finalizes parks
// the calling thread, false when it is skipped (the reference is leaked). A
// thread is parked only while the interpreter still exists and it is not the
// process's main thread: the main thread finalizes the interpreter and then
// runs the exit handlers, so parking it would hang the process. Once the
// interpreter is gone (a C++ exit handler, such as the destructor of a
// function-local static object, runs after the interpreter has finalized),
// no release touches the object: its memory may be gone too.
bool parks_on_release() noexcept;

// Parks the calling thread for good: nothing more of it runs (see release).
// It is not declared [[noreturn]]: before a call that does not return,
// AddressSanitizer clears the stack's marks using stack memory that a forced
// unwind has left marked, and reports itself (a handler of such an unwind
// parks the thread).
void park_thread() noexcept;

// A forced unwind carries no C++ object: a handler that catches it binds its
// reference to null, which the undefined-behaviour sanitizer reports. Such
// handlers are left out of that one check.
#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define OSTREL_CATCHES_FORCED_UNWIND
#endif

// Gives up a reference (nothing for null), as Py_XDECREF does. Every
// reference that these modules give up passes here, and so does every one
// that pybind11's own code gives up (its header is read with its releases
// routed here, see below).
//
// A daemon thread that wants the GIL while the interpreter finalizes is ended
// by CPython (3.9 to 3.13) with pthread_exit, which unwinds its stack with a
// forced-unwind exception. That unwind must never reach a frame that may not
// throw (a destructor, this function): the process would abort. So:
//  * a thread that lacks the GIL once the interpreter finalizes is parked
//    before it touches the reference, or the reference is leaked where
//    parking could hang the process (see parks_on_release);
//  * a release whose finalizer gives up the GIL (a __del__ that sleeps or
//    does I/O) and is ended meanwhile is caught here and the thread parked
//    inside the handler: the handler never ends, so the unwind goes no
//    further. Nothing more of the thread runs; the process ends around it.
OSTREL_CATCHES_FORCED_UNWIND inline void release(PyObject* op) noexcept {
  if (op == nullptr) return;
  if (interpreter_finalizing() && !holds_gil()) {
    if (!parks_on_release()) return;
    park_thread();
  }
#if defined(__GLIBCXX__)
  try {
    Py_DECREF(op);
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
#else
  Py_DECREF(op);
#endif
}

// Sets `slot` to null, then gives up the reference it held (as Py_CLEAR).
inline void clear(PyObject*& slot) noexcept {
  PyObject* old = slot;
  slot = nullptr;
  release(old);
}

// Attribute and key names given as C text. The C API makes a new str of the
// text at every call (and hashes it); these look the name up as an interned
// str that is made once for each text and kept, as Python's own code does
// with the names it uses. Every such look-up of these modules and of
// pybind11's own code passes here.
//
// A new reference to the name's interned str, or null with an error set.
PyObject* name_object(const char* name) noexcept;

// As PyObject_GetAttrString.
inline PyObject* get_attr_string(PyObject* obj, const char* name) noexcept {
  PyObject* key = name_object(name);
  if (key == nullptr) return nullptr;
  PyObject* value = PyObject_GetAttr(obj, key);
  release(key);
  return value;
}

// As PyObject_SetAttrString.
inline int set_attr_string(PyObject* obj, const char* name, PyObject* value) noexcept {
  PyObject* key = name_object(name);
  if (key == nullptr) return -1;
  int r = PyObject_SetAttr(obj, key, value);
  release(key);
  return r;
}

// As PyObject_HasAttrString: any error counts as "no such attribute".
inline int has_attr_string(PyObject* obj, const char* name) noexcept {
  PyObject* value = get_attr_string(obj, name);
  if (value == nullptr) {
    PyErr_Clear();
    return 0;
  }
  release(value);
  return 1;
}

// As PyDict_GetItemString: a borrowed reference, errors of the lookup
// suppressed and an error already pending kept (PyDict_GetItem does both).
inline PyObject* dict_get_item_string(PyObject* dict, const char* name) noexcept {
  PyObject* key = name_object(name);
  if (key == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* value = PyDict_GetItem(dict, key);
  release(key);
  return value;
}

}  // namespace ostrel

// pybind11 is read with its releases and its name look-ups routed through the
// operations above (handle::dec_ref, for one, calls Py_XDECREF). The names
// are CPython's again after the include: the code of these modules calls the
// operations above by their own names. Every pybind11 header that these
// modules use is included here, within this scope.
#pragma push_macro("Py_DECREF")
#pragma push_macro("Py_XDECREF")
#pragma push_macro("PyObject_GetAttrString")
#pragma push_macro("PyObject_SetAttrString")
#pragma push_macro("PyObject_HasAttrString")
#pragma push_macro("PyDict_GetItemString")
#undef Py_DECREF
#undef Py_XDECREF
#undef PyObject_GetAttrString
#undef PyObject_SetAttrString
#undef PyObject_HasAttrString
#undef PyDict_GetItemString
#define Py_DECREF(op) ::ostrel::release(_PyObject_CAST(op))
#define Py_XDECREF(op) ::ostrel::release(_PyObject_CAST(op))
#define PyObject_GetAttrString(obj, name) ::ostrel::get_attr_string(obj, name)
#define PyObject_SetAttrString(obj, name, value) ::ostrel::set_attr_string(obj, name, value)
#define PyObject_HasAttrString(obj, name) ::ostrel::has_attr_string(obj, name)
#define PyDict_GetItemString(dict, name) ::ostrel::dict_get_item_string(dict, name)

#include <pybind11/pybind11.h>

#pragma pop_macro("PyDict_GetItemString")
#pragma pop_macro("PyObject_HasAttrString")
#pragma pop_macro("PyObject_SetAttrString")
#pragma pop_macro("PyObject_GetAttrString")
#pragma pop_macro("Py_XDECREF")
#pragma pop_macro("Py_DECREF")

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Put before every `catch (...)`. A daemon thread that wakes up while the
// interpreter finalizes is ended by CPython with pthread_exit, which unwinds its
// stack with a forced-unwind exception (see release). It must pass
// through untouched: no Python call is possible then (no GIL), and swallowing it
// aborts the process.
#if defined(__GLIBCXX__)
#define OSTREL_RETHROW_FORCED_UNWIND   \
  catch (abi::__forced_unwind&) {      \
    throw;                             \
  }
#else
#define OSTREL_RETHROW_FORCED_UNWIND
#endif

// Throws the pending Python error as a C++ exception (requires one to be set).
[[noreturn]] void throw_error();

// Steals `p`; throws the pending Python error when it is null.
py::object steal(PyObject* p);

// Raises an instance of `exc_type` built from `args...` (Python objects).
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
[[noreturn]] void raise_object(py::handle exc_type, py::handle value);
// Raises the exception instance `error` with the caught error `cause` as its
// cause (`raise error from cause`).
[[noreturn]] void raise_from(py::handle error, const py::error_already_set& cause);

// Translates the C++ exception currently being handled into a pending Python
// error. Use inside `catch (...)` only.
void set_python_error_from_current_exception();

// A Python error held as plain references: its type, value and traceback.
//
// The last copy of a py::error_already_set takes the GIL when it is destroyed
// (pybind11's deleter does). A daemon thread that the interpreter's
// finalization ends while Python code runs in a catch block is unwound
// without the GIL; should that destructor be the first to run, the thread is
// ended a second time inside it, which aborts the process. Plain references
// are given up through release(), which parks such a thread instead:
// declared in the catch block, they go before the exception object it caught.
// Python calls made through pybind11 hold such references of their own for
// the call; an error that is kept beyond its catch block, or a catch block
// that runs Python code in another way (a C-API call, a wait without the
// GIL), holds its error in this form. current_error() gives every catch-all
// block its error so.
class PythonError {
 public:
  PythonError() = default;
  // Copies the (normalised) error out of `e`.
  explicit PythonError(const py::error_already_set& e);
  // Takes the pending Python error (requires one to be set).
  static PythonError fetch();

  explicit operator bool() const { return static_cast<bool>(type_); }
  const py::object& type() const { return type_; }
  const py::object& value() const { return value_; }
  // The traceback; null when the error has none yet.
  const py::object& trace() const { return trace_; }
  bool matches(py::handle exc) const;
  // Sets the error as the pending Python error (it stays held here too).
  void restore() const;
  // Raises the error again, as a py::error_already_set.
  [[noreturn]] void raise() const;

 private:
  py::object type_, value_, trace_;
};

// The error of the current catch block, C++ exceptions translated as for a
// Python caller. Use inside a catch block only.
PythonError current_error();

// ---------------------------------------------------------------------------
// Small Python operations with their errors raised as C++ exceptions
// ---------------------------------------------------------------------------

// bool(obj)
bool truth(py::handle obj);
// item in container
bool contains(py::handle container, py::handle item);
// str(obj)
py::str text_of(py::handle obj);
// A new dict with the items of `value`; TypeError when it is no dict.
py::dict copy_dict(py::handle value);
// True when `value` is a str equal to `text`.
bool text_equals(py::handle value, const char* text);
// Strong snapshots of a caller's container. pybind11's range-for over a
// py::list, py::tuple or py::dict reads the container's own storage and hands
// out borrowed items; a loop body that runs Python code (str(), repr(),
// float(), an attribute read, a comparison, a hash, a user callable) can
// clear, grow or replace that container under it. Walk a snapshot instead,
// and size anything indexed by position from the same snapshot.
//
// The items of a list, tuple or any other iterable, as a tuple of new
// references taken now.
py::tuple snapshot(py::handle iterable);
// The (key, value) pairs of a dict (PyDict_Items: new references taken now),
// or of another mapping, a dict subclass included (list(mapping.items())).
std::vector<std::pair<py::object, py::object>> snapshot_items(py::handle mapping);
// The keyword arguments of a call made with a caller's mapping, for
// `f(**keywords(mapping))`: a new dict made from a snapshot of its items, each
// key an exact str (a str subclass gives its text, without running any code
// of the subclass). Any other key raises TypeError, as a call does, and so do
// two keys of one text. pybind11 unpacks the dict given to `**` through
// borrowed items while the keys' own code runs (it compares each key with the
// names before it): only such a dict, or one of our own whose keys we wrote,
// goes there.
py::dict keywords(py::handle mapping);
// True when the data-model library (the `pydantic` module given) is older than
// version 2: the major number of its version text, read afresh, is below 2.
bool pydantic_v1(py::handle pydantic);

// The warning of a run whose outputs cannot all be pickled (a pool run in the
// notebook, a pipeline step): the head, the list of the dropped names, then
// ` in component "<name>"` and the tail.
constexpr const char* kDroppedObjectsHead =
    "Warning: Ostrel pipeline does not support non-serializable objects by policy in order to pass objects from "
    "a parent component to a child component. Objects ";
constexpr const char* kDroppedObjectsTail =
    " cannot be serialized. so these are only available in the component in which they have been declared. If "
    "necessary, please redefine the objects in the child components";

// ---------------------------------------------------------------------------
// The calling thread's stack
// ---------------------------------------------------------------------------

// The bytes of the calling thread's stack below the caller's frame (the stack
// grows down); SIZE_MAX when the thread's stack bounds cannot be read or the
// caller runs on a stack of its own (a coroutine library's). The bounds are
// read once per thread.
size_t stack_left() noexcept;

// ---------------------------------------------------------------------------
// Processes and files they own
// ---------------------------------------------------------------------------

// The start time of process `pid` (clock ticks after boot, as /proc gives
// it); 0 when there is no such process.
unsigned long long process_start_time(long pid);
// True while the process `pid` that started at `start` runs (a zombie, killed
// but not yet reaped, has ended).
bool process_running(long pid, unsigned long long start);
// "<pid> <start time>" of this process (a pool run's record of its worker,
// read by the kernel that made the run).
std::string process_owner();
// This boot of the machine (/proc/sys/kernel/random/boot_id) and this
// process's pid namespace (the link /proc/self/ns/pid), as /proc gives them;
// "" when unknown. A pid and a start time name a process only within both: a
// process of another pid namespace (a container sharing a directory) or of
// another boot cannot be looked at here.
std::string boot_id();
std::string pid_namespace();
// The owner of a file that outlives its maker when the maker is killed (a pool
// run's file, a display router's key file), for whoever finds the file later:
// "<pid> <start time> <pid namespace> <boot>" of this process, the namespace
// as its number and the boot id as its hex digits, so that no part holds a
// blank or "-" (file names carry it with "-" for the blanks).
std::string scoped_process_owner();
// True when the owner named at the start of `text` (blanks or "-" between the
// parts; anything may follow) is known to have ended: a process of this boot
// and pid namespace that no longer runs or, when `other_boot_ended`, a process
// of an earlier boot of this machine. False for an owner of another namespace
// or boot, and for a text that names no owner of this form.
bool scoped_owner_gone(const std::string& text, bool other_boot_ended);
// The files of a kernel's pool runs, in the temporary directory: this prefix,
// then the scoped owner with "-" for the blanks, then "-" and a random part.
constexpr const char* kRunFilePrefix = "ostrel-run-";

// ---------------------------------------------------------------------------
// GIL and `with`
// ---------------------------------------------------------------------------

// Releases the GIL for a scope. Taking it back ends a daemon thread while the
// interpreter finalizes (a forced unwind, see release): the
// destructor lets that unwind pass, so nothing inside the scope may throw.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Undoes a step of a scope from the destructor of its guard (a lock taken, a
// count raised, a method or a context swapped in), in the one way that is
// safe on every path:
//  * only with the GIL: a thread that the interpreter's finalization unwinds
//    holds none, and leaves everything as it is;
//  * an error on its way out of the scope is set aside meanwhile and then
//    left pending, as it was;
//  * an error of `undo` itself is dropped, or reported as unraisable for
//    `context` when one is given;
//  * should `undo` run Python code that the finalization ends, the thread is
//    parked (an exception must not leave a destructor).
// `undo` may throw as any body does (error_already_set, builtin exceptions).
template <class Undo>
void undo_in_destructor(Undo&& undo, py::handle context = py::handle()) noexcept;

// Waits until `done()` holds: a test of state that `mutex` guards, run with
// the mutex held; `cv` is notified when that state changes. The caller holds
// the GIL (and not the mutex). The GIL is given up while waiting, and the wait
// goes in slices: between them the GIL is taken again (the mutex released
// first) and signal handlers run, so that Ctrl-C interrupts the wait. Their
// error (KeyboardInterrupt) is raised as a py::error_already_set.
template <class Done>
void wait_answering_signals(std::mutex& mutex, std::condition_variable& cv, Done done);

// Asks for `fn()` to be called when the interpreter begins to exit, before it
// waits for its non-daemon threads (threading._register_atexit). Our own
// threads are no daemons (a daemon thread is unwound at exit wherever it
// stands), so each is stopped this way. False when that is no longer possible
// (the interpreter is already shutting its threads down, or the threading
// module has no such hook): a thread started then is made a daemon instead.
bool at_thread_shutdown(py::handle fn);

class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `body(value)` inside `with cm as value:`. On an exception, __exit__ gets
// the active exception and may suppress it, exactly as the statement does.
// Returns true when the body completed without an exception.
bool with(py::handle cm, const std::function<void(py::object)>& body);

namespace detail {
void undo_in_destructor(void (*run)(void*), void* undo, PyObject* context) noexcept;
}  // namespace detail

template <class Undo>
void undo_in_destructor(Undo&& undo, py::handle context) noexcept {
  using Fn = std::remove_reference_t<Undo>;
  void* fn = const_cast<void*>(static_cast<const void*>(std::addressof(undo)));
  detail::undo_in_destructor([](void* f) { (*static_cast<Fn*>(f))(); }, fn, context.ptr());
}

template <class Done>
void wait_answering_signals(std::mutex& mutex, std::condition_variable& cv, Done done) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    bool finished;
    {
      GilRelease unlocked;
      std::unique_lock<std::mutex> lock(mutex);
      finished = cv.wait_for(lock, kSlice, done);
    }
    if (finished) return;
    if (PyErr_CheckSignals() < 0) throw_error();
  }
}

// ---------------------------------------------------------------------------
// Native functions
// ---------------------------------------------------------------------------

enum class ParamKind { Positional, KeywordOnly, VarPositional, VarKeyword };

struct FunctionObject;

// What a function body sees: its arguments, in declaration order, after
// defaults and checks were applied.
class Call {
 public:
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Argument by declaration index (excluding *args/**kwargs).
  py::object& operator[](size_t i) { return args_[i]; }
  // Argument by name; throws std::logic_error for unknown names.
  py::object& arg(const char* name);
  py::tuple& varargs() { return varargs_; }
  py::dict& varkw() {
    if (!varkw_) varkw_ = py::dict();
    return varkw_;
  }
  // Module-level name of the defining module (NameError when absent).
  py::object g(const char* name) const;
  // The defining module's namespace (for functions made while running).
  py::dict globals() const;
  // The class that owns this method (set by ClassBuilder), or None.
  py::object owner() const;
  // The function object being called.
  py::handle function() const;

 private:
  friend struct FunctionImpl;
  // The arguments: in place for the usual few parameters, else in `more_`.
  static constexpr size_t kInPlace = 8;
  py::object in_place_[kInPlace];
  std::vector<py::object> more_;
  py::object* args_ = in_place_;
  py::tuple varargs_;
  py::dict varkw_ = py::reinterpret_steal<py::dict>(py::handle());  // made when first needed
  FunctionObject* fn_ = nullptr;
};

using Body = std::function<py::object(Call&)>;

struct Param {
  std::string name;
  std::string annotation;  // empty: not annotated
  bool has_default = false;
  py::object default_value;
  ParamKind kind = ParamKind::Positional;
};

// Declarative description of a function; turned into a function object by
// Module::def / ClassBuilder.
class Def;
// Creates a function object. `module_globals` is the defining module's dict;
// an empty `qualname` means the plain name.
py::object make_function(const Def& def, py::handle module_globals, const std::string& qualname = "");

class Def {
 public:
  Def(std::string name, Body body);

  // Positional-or-keyword parameter.
  Def& arg(std::string name, std::string annotation = "");
  Def& arg(std::string name, std::string annotation, py::object default_value);
  // Keyword-only parameter.
  Def& kwonly(std::string name, std::string annotation = "");
  Def& kwonly(std::string name, std::string annotation, py::object default_value);
  Def& varargs(std::string name, std::string annotation = "");
  Def& varkw(std::string name, std::string annotation = "");
  // Return annotation (text). Built-in types are checked on return.
  Def& returns(std::string annotation);
  Def& doc(std::string text);
  // Skips argument checks derived from annotations (rarely needed).
  Def& unchecked();

  const std::string& name() const { return name_; }

 private:
  friend struct FunctionImpl;
  friend py::object make_function(const Def& def, py::handle module_globals, const std::string& qualname);
  std::string name_;
  std::string doc_;
  bool has_doc_ = false;
  std::string returns_;
  bool has_returns_ = false;
  bool checked_ = true;
  std::vector<Param> params_;
  Body body_;
};


// A new function object like `prototype` (a native function: same name,
// parameters, checks, annotations and defaults) that runs `body`. Much cheaper
// than make_function, for functions made again and again.
py::object clone_function(py::handle prototype, Body body);

// Sets the owning class of a function object (for methods that need their
// class, the way a zero-argument super() would).
void set_owner(py::handle function, py::handle owner);

// True when `obj` is one of our native function objects.
bool is_native_function(py::handle obj);

// Standard helpers usable from bodies.
py::object super_call(py::handle owner, py::handle self, const char* method);

// "Expected <type>, got <name>" result check used for properties and methods.
void check_result(const std::string& annotation, py::handle value);

// Checks of arguments annotated with a class, so that a mistake is named at
// the call instead of surfacing later as a missing attribute. Both refuse with
// the TypeError of the annotation checks: "Argument '<name>' must be
// <expected>, got <its type>" ("one of [<expected>, NoneType]" when None is
// allowed).
//
// The refusal itself, for checks of another kind.
[[noreturn]] void argument_type_error(const char* name, const std::string& expected, bool optional,
                                      py::handle value);
// An instance of `type` (a shell), or None when `optional`.
void require_instance(py::handle value, py::handle type, const char* name, bool optional = false);
// An object with every one of `fields` (a model of the data-model library,
// or any object that carries the fields the body reads).
void require_fields(py::handle value, const char* name, const char* expected,
                    std::initializer_list<const char*> fields);

// ---------------------------------------------------------------------------
// Modules and classes
// ---------------------------------------------------------------------------

class Module {
 public:
  explicit Module(py::module_ m);
  py::module_& module() { return m_; }
  py::dict globals() const { return globals_; }
  const std::string& name() const { return name_; }

  // import <module> [as <alias>]; returns the module object.
  py::object import(const char* module, const char* alias = nullptr);
  // from <module> import <names...>; `level` > 0 makes it relative to this
  // module's package, as the leading dots of the statement do.
  void from_import(const char* module, std::initializer_list<const char*> names, int level = 0);
  // Module-level function.
  py::object def(const Def& def);
  void set(const char* name, py::handle value);
  py::object get(const char* name) const;

 private:
  py::module_ m_;
  py::dict globals_;
  std::string name_;
};

class ClassBuilder {
 public:
  ClassBuilder(Module& m, std::string name, std::vector<py::object> bases = {}, py::dict kwds = py::dict());

  ClassBuilder& doc(const std::string& text);
  // Class annotation (text), e.g. a pydantic field.
  ClassBuilder& annotate(const std::string& name, const std::string& annotation);
  // Class attribute placed in the namespace.
  ClassBuilder& attr(const std::string& name, py::object value);
  // Field: annotation plus default value.
  ClassBuilder& field(const std::string& name, const std::string& annotation, py::object default_value);
  ClassBuilder& method(const Def& def);
  ClassBuilder& classmethod(const Def& def);
  ClassBuilder& staticmethod(const Def& def);
  ClassBuilder& property(const std::string& name, const Def& getter);
  ClassBuilder& property(const std::string& name, const Def& getter, const Def& setter);
  // Methods and properties are set on the class after the metaclass call
  // (pydantic refuses unknown callables in a model namespace).
  ClassBuilder& attach_methods_after();
  // A function object built with this class's qualified name (for wrapping by
  // decorators before attr()).
  py::object function(const Def& def);

  // Calls the metaclass; the class is also stored in the module namespace.
  py::object build();

 private:
  Module& m_;
  std::string name_;
  std::vector<py::object> bases_;
  py::dict kwds_;
  py::dict ns_;
  py::dict annotations_;
  std::vector<std::pair<std::string, py::object>> late_;
  std::vector<py::object> functions_;
  bool after_ = false;
  std::string doc_;
  bool has_doc_ = false;
};

// ---------------------------------------------------------------------------
// Module initialisation
// ---------------------------------------------------------------------------

struct ModuleState {
  const char* short_name;
  void (*body)(Module&);
  PyObject* module;
  PyInterpreterState* interpreter;
  bool done;
  bool running;
};

PyObject* module_create(ModuleState& state, PyObject* spec);
int module_exec(ModuleState& state, PyObject* module);

}  // namespace ostrel

// Defines PyInit_<name> for a module whose body is `void body(ostrel::Module&)`.
#define OSTREL_MODULE(name, body_fn)                                                            \
  namespace {                                                                                   \
  ::ostrel::ModuleState ostrel_module_state{#name, &body_fn, nullptr, nullptr, false, false};   \
  PyObject* ostrel_module_create(PyObject* spec, PyModuleDef*) {                                \
    return ::ostrel::module_create(ostrel_module_state, spec);                                  \
  }                                                                                             \
  int ostrel_module_exec(PyObject* m) { return ::ostrel::module_exec(ostrel_module_state, m); } \
  PyModuleDef_Slot ostrel_module_slots[] = {                                                    \
      {Py_mod_create, reinterpret_cast<void*>(&ostrel_module_create)},                          \
      {Py_mod_exec, reinterpret_cast<void*>(&ostrel_module_exec)},                              \
      {0, nullptr}};                                                                            \
  PyModuleDef ostrel_module_def = {                                                             \
      PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, ostrel_module_slots,                   \
      nullptr, nullptr, nullptr};                                                               \
  }                                                                                             \
  PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&ostrel_module_def); }
