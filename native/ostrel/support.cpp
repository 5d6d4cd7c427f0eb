/*
 * Gives the package's native modules their support layer. It holds GIL and thread helpers, a cache
 * of interned names, and the passage between C++ exceptions and Python errors, with C API wrappers
 * that throw on failure. It also reads process and boot identity from /proc and checks arguments
 * by their annotation text. A Def collects parameters; make_function turns it into a function
 * object whose FunctionImpl binds each vectorcall's arguments into a Call, checks them and runs
 * the body. Module and ClassBuilder put such functions into module globals or a new class, and
 * module_create and module_exec let a module initialise once, in the main interpreter.
 */
#include "ostrel/support.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace ostrel {

// ---------------------------------------------------------------------------
// References and the GIL
// ---------------------------------------------------------------------------

bool holds_gil() noexcept {
  // True only when this OS thread has a thread state registered and that state is the one now
  // active, as it is while the thread holds the GIL.
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == py::detail::get_thread_state_unchecked();
}

// True only when an interpreter exists and the caller is not the process's main thread.
bool parks_on_release() noexcept {
  // The process's main thread has the process's id as its thread id.
  return PyInterpreterState_Head() != nullptr && syscall(SYS_gettid) != getpid();
}

// Kept out of interprocedural analysis, so that the compiler does not find
// out that it never returns (see the declaration).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((noipa))
#else
__attribute__((noinline))
#endif
void park_thread() noexcept {
  // pause() returns after each handled signal; the endless loop keeps the thread here for good.
  for (;;) pause();
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

namespace {

// Interned names by the address of their text, in a table of sets of two
// entries, the more recently used one first. Nearly every name comes from a
// literal, whose address stands for one text; a text at an address that held
// another one before (a temporary) replaces the entry. Only touched with the
// GIL held. The table is never freed: its names are kept for the life of the
// process, except one that a newer name pushes out of its set.
struct NameSlot {
  // Matched by address first; the text is compared only when the address matches.
  const char* text;  // the address the name was given at
  PyObject* name;    // the interned str (owned)
  // Points into the str's own buffer, so it stays valid while the slot holds `name`.
  const char* utf8;  // its text, NUL-terminated
  // Byte length of utf8 without its NUL; it bounds the comparison in holds.
  Py_ssize_t size;
};

// 2048 sets of two entries each: 4096 slots in all.
constexpr int kNameSetBits = 11;  // 2048 sets of two

// Zero-filled before any code runs and trivially destroyed: the table takes
// memory only where it is used, and outlives the interpreter.
NameSlot slots[2u << kNameSetBits];

NameSlot* name_set(const char* text) {
  // Texts may lie one byte apart (the linker shares the storage of a literal
  // that ends another one): every bit of the address counts.
  auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text));
  // Multiplying and keeping the top kNameSetBits bits gives a set index from 0 to 2047; doubled,
  // that is the set's first slot.
  return slots + 2 * ((key * 0x9E3779B97F4A7C15ull) >> (64 - kNameSetBits));
}

// strncmp stops at the first NUL: a shorter or longer text differs at the
// stored text's end.
bool holds(const NameSlot& slot, const char* text) {
  // A zero-filled slot has a null text, so for any non-null text the address test fails before
  // utf8 is read. Comparing size + 1 bytes takes in the stored NUL: stored "ab" against "abc"
  // differs at the third byte.
  return slot.text == text && std::strncmp(slot.utf8, text, static_cast<size_t>(slot.size) + 1) == 0;
}

}  // namespace

// Returns a new reference, or null with a Python error set when interning fails.
PyObject* name_object(const char* name) noexcept {
  NameSlot* set = name_set(name);
  if (holds(set[0], name)) {
    Py_INCREF(set[0].name);
    return set[0].name;
  }
  // A hit in the second slot is swapped to the front, keeping the more recently used entry first.
  if (holds(set[1], name)) {
    std::swap(set[0], set[1]);
    Py_INCREF(set[0].name);
    return set[0].name;
  }
  PyObject* made = PyUnicode_InternFromString(name);
  if (made == nullptr) return nullptr;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(made, &size);
  // When the UTF-8 text cannot be had, the name is returned uncached and the error is cleared.
  if (utf8 == nullptr) {
    PyErr_Clear();
    return made;
  }
  // Making the name may have run other code that used the table: the set is
  // read again.
  PyObject* pushed_out = set[1].name;
  // The older entry of the set is dropped, the front one moves back, and the new name goes first.
  set[1] = set[0];
  // This reference belongs to the table; the one from interning goes to the caller.
  Py_INCREF(made);
  set[0] = NameSlot{name, made, utf8, size};
  release(pushed_out);
  return made;
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

namespace {

// A call that failed without setting an error gets a SystemError.
void ensure_error_set() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "native call failed without setting an error");
  }
}

}  // namespace

void throw_error() {
  ensure_error_set();
  // Called only with a Python error set (ensured above), which the thrown error_already_set then
  // carries.
  throw py::error_already_set();
}

py::object steal(PyObject* p) {
  // A null result means the call failed; otherwise the new reference is owned by the returned
  // object.
  if (p == nullptr) throw_error();
  return py::reinterpret_steal<py::object>(p);
}

void raise(py::handle exc_type, const std::string& message) {
  py::str text(message);
  PyErr_SetObject(exc_type.ptr(), text.ptr());
  throw_error();
}

void raise_object(py::handle exc_type, py::handle value) {
  PyErr_SetObject(exc_type.ptr(), value.ptr());
  throw_error();
}

void raise_from(py::handle error, const py::error_already_set& cause) {
  // The two setters each take a reference, so each gets one of its own. The result is a `raise
  // error from cause` whose context is also the cause.
  PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
  PyException_SetContext(error.ptr(), cause.value().inc_ref().ptr());
  raise_object(py::type::handle_of(error), error);
}

// Only valid inside a catch block: `throw;` rethrows the exception being handled. pybind11 errors
// come first, then out-of-memory as MemoryError, any other std::exception as RuntimeError with its
// what() text, and anything else as SystemError.
void set_python_error_from_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown native error");
  }
}

PythonError::PythonError(const py::error_already_set& e) : type_(e.type()), value_(e.value()), trace_(e.trace()) {}

// Takes the error out of the interpreter, so none is pending afterwards, and normalises it so that
// the value is an exception instance carrying its traceback.
PythonError PythonError::fetch() {
  ensure_error_set();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  PythonError error;
  error.type_ = py::reinterpret_steal<py::object>(type);
  error.value_ = py::reinterpret_steal<py::object>(value);
  error.trace_ = py::reinterpret_steal<py::object>(tb);
  return error;
}

bool PythonError::matches(py::handle exc) const {
  return PyErr_GivenExceptionMatches(type_.ptr(), exc.ptr()) != 0;
}

// PyErr_Restore takes references, so each part gets one and this object keeps its own. The same
// error can then be restored more than once.
void PythonError::restore() const {
  PyErr_Restore(type_.inc_ref().ptr(), value_.inc_ref().ptr(), trace_.inc_ref().ptr());
}

void PythonError::raise() const {
  restore();
  throw_error();
}

// Only valid inside a catch block. An error_already_set is copied as it stands; any other
// exception is first turned into a Python error and then fetched out.
PythonError current_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return PythonError(e);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    set_python_error_from_current_exception();
    return PythonError::fetch();
  }
}

// PyObject_IsTrue gives -1 when __bool__ or __len__ raised.
bool truth(py::handle obj) {
  int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw_error();
  return t != 0;
}

// As `item in container`, which may run __contains__ or iterate.
bool contains(py::handle container, py::handle item) {
  int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw_error();
  return found != 0;
}

py::str text_of(py::handle obj) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(obj.ptr())).release()); }

// Dict subclasses pass the check; the shallow copy made is a plain dict.
py::dict copy_dict(py::handle value) {
  if (!PyDict_Check(value.ptr())) {
    throw py::type_error(std::string("Expected dict, got ") + Py_TYPE(value.ptr())->tp_name);
  }
  return py::reinterpret_steal<py::dict>(steal(PyDict_Copy(value.ptr())).release());
}

// Never raises: a non-str is simply unequal.
bool text_equals(py::handle value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

py::tuple snapshot(py::handle iterable) {
  return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(iterable.ptr())).release());
}

std::vector<std::pair<py::object, py::object>> snapshot_items(py::handle mapping) {
  // A subclass may have an items() of its own: it is called, as a Python loop
  // over mapping.items() would.
  py::object items = PyDict_CheckExact(mapping.ptr()) ? steal(PyDict_Items(mapping.ptr()))
                                                 : steal(PySequence_List(mapping.attr("items")().ptr()));
  // Every item is taken into owned references, so the pairs outlive the list.
  std::vector<std::pair<py::object, py::object>> pairs;
  Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  pairs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The list is our own; nothing else can change it.
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    // Each item must be a tuple of exactly two; a list pair or a triple is rejected.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      throw py::type_error("items() of the mapping must give (key, value) pairs");
    }
    pairs.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0)),
                       py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1)));
  }
  return pairs;
}

py::dict keywords(py::handle mapping) {
  py::dict kw;
  for (auto& [key, value] : snapshot_items(mapping)) {
    // Each key is checked before it is added, so no partial dict ever reaches the caller.
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("keywords must be strings");
    // An exact str is used as it is; a subclass's text is copied.
    py::object name = steal(PyUnicode_FromObject(key.ptr()));
    // Keys are compared after the str conversion, so a str-subclass key equal to an earlier exact
    // key counts as given twice.
    int present = PyDict_Contains(kw.ptr(), name.ptr());
    if (present < 0) throw_error();
    if (present) {
      throw py::type_error("got multiple values for keyword argument '" + std::string(py::str(name)) + "'");
    }
    if (PyDict_SetItem(kw.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
  }
  return kw;
}

// Registers fn through threading's private _register_atexit. False when threading lacks it, or
// when the call raises RuntimeError; any other error propagates.
bool at_thread_shutdown(py::handle fn) {
  py::object threading = steal(PyImport_ImportModule("threading"));
  py::object hook = py::getattr(threading, "_register_atexit", py::none());
  if (hook.is_none()) return false;
  try {
    hook(fn);
  } catch (py::error_already_set& e) {
    // "can't register atexit after shutdown"
    if (!e.matches(PyExc_RuntimeError)) throw;
    return false;
  }
  return true;
}

bool pydantic_v1(py::handle pydantic) {
  std::string version = text_of(pydantic.attr("__version__"));
  // At most nine leading digits are read, which std::stol always fits. "1.10.2" gives 1, so true;
  // "2.5" gives false; "dev" has no digits and gives false.
  size_t digits = 0;
  while (digits < version.size() && digits < 9 && version[digits] >= '0' && version[digits] <= '9') ++digits;
  // A version text without a leading number is taken for a current one.
  return digits > 0 && std::stol(version.substr(0, digits)) < 2;
}

// Runs body as the block of `with cm as value`. True when the block ended normally, false when
// __exit__ swallowed its exception.
bool with(py::handle cm, const std::function<void(py::object)>& body) {
  // __exit__ is looked up before __enter__ is called, as the statement does, so a manager without
  // one fails before entering.
  py::object exit = cm.attr("__exit__");
  py::object value = cm.attr("__enter__")();
  try {
    body(value);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    PythonError e = current_error();
    py::object suppress;
    try {
      // An exception raised by C code carries no traceback yet: __exit__
      // then gets None, as the statement passes it.
      py::object tb = e.trace() ? e.trace() : py::none();
      suppress = exit(e.type(), e.value(), tb);
    } catch (py::error_already_set& inner) {
      // When __exit__ raised a new exception, the block's one becomes its context; when it
      // re-raised the same object, that link is skipped, since it would point to itself.
      if (inner.value().ptr() != e.value().ptr()) {
        PyException_SetContext(inner.value().ptr(), e.value().inc_ref().ptr());
      }
      throw;
    }
    // A true result from __exit__ swallows the exception; otherwise the block's own error is
    // raised again.
    if (truth(suppress)) return false;
    e.raise();
  }
  // On the normal path, __exit__ gets three Nones, and an error it raises propagates.
  exit(py::none(), py::none(), py::none());
  return true;
}

// ---------------------------------------------------------------------------
// The calling thread's stack
// ---------------------------------------------------------------------------

namespace {

// The lowest and highest address of this thread's stack; both 0 when unknown.
struct StackBounds {
  uintptr_t low = 0, high = 0;
  StackBounds() {
    pthread_attr_t attr;
    // Left at 0 and 0 when the thread's attributes cannot be read.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
      low = reinterpret_cast<uintptr_t>(addr);
      high = low + size;
    }
    pthread_attr_destroy(&attr);
  }
};

}  // namespace

// Not inlined: its own frame is the caller's frame's next one.
__attribute__((noinline)) size_t stack_left() noexcept {
  // Bounds are read once per thread, on that thread's first call.
  static thread_local const StackBounds bounds;
  // The frame's address, not a local's: a sanitizer may keep locals elsewhere.
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // A frame outside the known range, and every frame when the bounds are 0, gives SIZE_MAX.
  if (here <= bounds.low || here > bounds.high) return SIZE_MAX;
  // The room between this frame and the lowest address, toward which the stack grows. With low at
  // 0x70000000 and the frame at 0x70004000, 16384 bytes are left.
  return here - bounds.low;
}

// ---------------------------------------------------------------------------
// Processes and files they own
// ---------------------------------------------------------------------------

namespace {

// State (field 3) and start time (field 22) of /proc/<pid>/stat.
bool read_process_stat(long pid, char& state, unsigned long long& start) {
  // False when the file cannot be opened, as for a pid that no longer exists.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string s;
  std::getline(f, s);
  // The name in parentheses may hold spaces and ')', so parsing starts after the last ')'.
  size_t r = s.rfind(')');
  // Nothing after ") " means nothing to parse.
  if (r == std::string::npos || r + 2 > s.size()) return false;
  std::istringstream in(s.substr(r + 2));
  in >> state;
  std::string skip;
  // Skips fields 4 through 21, so the next read is field 22.
  for (int i = 4; i < 22; ++i) in >> skip;
  in >> start;
  return !in.fail();
}

}  // namespace

// 0 when the process's stat cannot be read.
unsigned long long process_start_time(long pid) {
  char state = '?';
  unsigned long long start = 0;
  return read_process_stat(pid, state, start) ? start : 0;
}

bool process_running(long pid, unsigned long long start) {
  char state = '?';
  unsigned long long now_start = 0;
  if (!read_process_stat(pid, state, now_start)) return false;
  // A zombie (Z) or dead (X) process counts as not running even though its stat file is still
  // there.
  if (state == 'Z' || state == 'X') return false;
  // A different start time means the pid has been reused by another process.
  return now_start == start;
}

// "<pid> <start time>", for example "4321 987654".
std::string process_owner() {
  long pid = static_cast<long>(getpid());
  return std::to_string(pid) + " " + std::to_string(process_start_time(pid));
}

// Empty when the file cannot be read; only its first line is taken.
std::string boot_id() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string s;
  if (f) std::getline(f, s);
  return s;
}

std::string pid_namespace() {
  char buf[256];
  // readlink does not end its text with a NUL, so the byte count sets the string's length.
  ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// The characters of `text` that are in `keep`.
std::string only(const std::string& text, const char* keep) {
  std::string out;
  for (char ch : text) {
    if (std::strchr(keep, ch) != nullptr) out += ch;
  }
  return out;
}

// The scope parts of an owner text: the pid namespace's number ("pid:[N]")
// and the boot id's hex digits.
std::string namespace_part() { return only(pid_namespace(), "0123456789"); }
// The boot id's hyphens are dropped, leaving its 32 hex digits.
std::string boot_part() { return only(boot_id(), "0123456789abcdef"); }

}  // namespace

std::string scoped_process_owner() {
  std::string ns = namespace_part();
  std::string boot = boot_part();
  // "<pid> <start> <ns> <boot>", with "0" for a part that cannot be read.
  return process_owner() + " " + (ns.empty() ? "0" : ns) + " " + (boot.empty() ? "0" : boot);
}

// True only when the owner is proven gone. That means it ran under this boot in this pid namespace
// and its pid is not running with that start time, or, for another boot, when the caller passes
// other_boot_ended.
bool scoped_owner_gone(const std::string& text, bool other_boot_ended) {
  std::string spaced = text;
  // Hyphens are read as separators, so "4321-987654-N-B" parses like the spaced form.
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::istringstream in(spaced);
  long pid = 0;
  unsigned long long start = 0;
  std::string ns, boot;
  // A text that does not begin with a positive pid and three more fields is not judged gone.
  if (!(in >> pid >> start >> ns >> boot) || pid <= 0) return false;
  // A "0" boot part, written when the boot id was unknown, fails the length test, so such an owner
  // is never judged gone.
  if (ns.find_first_not_of("0123456789") != std::string::npos || boot.size() != 32 ||
      boot.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;  // not an owner of this form
  }
  std::string own_boot = boot_part();
  if (own_boot.size() != 32) return false;  // this boot is unknown: nothing can be judged
  if (boot != own_boot) return other_boot_ended;
  std::string own_ns = namespace_part();
  // An owner from another pid namespace, or any owner while this namespace is unknown, is never
  // judged gone.
  if (own_ns.empty() || ns != own_ns) return false;
  // Example: "4321 987654 N B", with N and B equal to this process's own, is gone once pid 4321 is
  // gone or shows another start time.
  return !process_running(pid, start);
}

namespace detail {

namespace {
// Runs an undo; a failure is reported through `context` (or dropped) once the
// exception object is gone: it takes the GIL again when it is destroyed, which
// a thread ended meanwhile must never do.
void run_undo(void (*run)(void*), void* undo, PyObject* context) {
  // The error is only recorded inside the catch; it is reported after the block ends and the
  // exception object is destroyed.
  bool failed = false;
  try {
    run(undo);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    set_python_error_from_current_exception();
    failed = true;
  }
  if (failed) {
    if (context != nullptr) {
      PyErr_WriteUnraisable(context);
    } else {
      PyErr_Clear();
    }
  }
}
}  // namespace

OSTREL_CATCHES_FORCED_UNWIND void undo_in_destructor(void (*run)(void*), void* undo, PyObject* context) noexcept {
  // Without the GIL, the undo is skipped entirely.
  if (!holds_gil()) return;
  PyObject *type, *value, *tb;
  // An error already pending, for instance during unwinding from a Python error, is set aside so
  // the undo neither sees it nor overwrites it, and it is put back afterwards.
  PyErr_Fetch(&type, &value, &tb);
#if defined(__GLIBCXX__)
  try {
    run_undo(run, undo, context);
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
#else
  run_undo(run, undo, context);
#endif
  PyErr_Restore(type, value, tb);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Annotation-driven checks
// ---------------------------------------------------------------------------

namespace {

enum class Check { Any, Str, Bytes, Dict, List, Int, Bool, Float };

struct ParamCheck {
  Check check = Check::Any;
  bool optional = false;
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Unwraps "Optional[...]" when at least one character lies between the brackets; "Optional[int]"
// gives Int with optional set. Any annotation not listed, such as "Any" or a class name, gives
// Any, which checks nothing.
ParamCheck parse_check(const std::string& annotation) {
  ParamCheck c;
  std::string a = trim(annotation);
  if (starts_with(a, "Optional[") && a.size() > 10 && a.back() == ']') {
    c.optional = true;
    a = trim(a.substr(9, a.size() - 10));
  }
  if (a == "str") {
    c.check = Check::Str;
  } else if (a == "bytes") {
    c.check = Check::Bytes;
  } else if (a == "dict" || starts_with(a, "Dict[") || starts_with(a, "dict[")) {
    c.check = Check::Dict;
  } else if (a == "list" || starts_with(a, "List[") || starts_with(a, "list[")) {
    c.check = Check::List;
  } else if (a == "int") {
    c.check = Check::Int;
  } else if (a == "bool") {
    c.check = Check::Bool;
  } else if (a == "float") {
    c.check = Check::Float;
  }
  return c;
}

// Used only in messages; Any reads as "object".
const char* check_name(Check c) {
  switch (c) {
    case Check::Str: return "str";
    case Check::Bytes: return "bytes";
    case Check::Dict: return "dict";
    case Check::List: return "list";
    case Check::Int: return "int";
    case Check::Bool: return "bool";
    case Check::Float: return "float";
    case Check::Any: break;
  }
  return "object";
}

// Null for the checks that are not made by exact type identity.
PyTypeObject* exact_type(Check c) {
  switch (c) {
    case Check::Str: return &PyUnicode_Type;
    case Check::Bytes: return &PyBytes_Type;
    case Check::Dict: return &PyDict_Type;
    case Check::List: return &PyList_Type;
    default: return nullptr;
  }
}

// For example: "Argument 'key' must be one of [str, NoneType], got int".
[[noreturn]] void argument_type_error(const std::string& pname, const ParamCheck& c, py::handle value) {
  std::string msg = "Argument '" + pname + "' must be ";
  if (c.optional) {
    msg += std::string("one of [") + check_name(c.check) + ", NoneType]";
  } else {
    msg += check_name(c.check);
  }
  msg += std::string(", got ") + Py_TYPE(value.ptr())->tp_name;
  throw py::type_error(msg);
}

// May replace value. Str, Bytes, Dict and List need the exact type, so subclasses fail. Int and
// Float keep exact values, convert other numbers (3.7 to 3, True to 1, 2 to 2.0) and reject text
// and bytes even when they could be parsed. Bool takes any object's truth, so [] becomes False.
void apply_check(const ParamCheck& c, const std::string& pname, py::object& value) {
  if (c.check == Check::Any) return;
  // None is accepted only for optional parameters; a non-optional Bool still turns None into
  // False.
  if (c.optional && value.is_none()) return;
  PyObject* v = value.ptr();
  switch (c.check) {
    case Check::Str:
    case Check::Bytes:
    case Check::Dict:
    case Check::List:
      if (Py_TYPE(v) != exact_type(c.check)) argument_type_error(pname, c, value);
      return;
    case Check::Int:
      if (PyLong_CheckExact(v)) return;
      if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || !PyNumber_Check(v)) {
        argument_type_error(pname, c, value);
      }
      // PyNumber_Long may run the value's __int__ or __index__; an error there propagates.
      value = steal(PyNumber_Long(v));
      return;
    case Check::Float:
      if (PyFloat_CheckExact(v)) return;
      if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || !PyNumber_Check(v)) {
        argument_type_error(pname, c, value);
      }
      value = steal(PyNumber_Float(v));
      return;
    case Check::Bool:
      value = py::bool_(truth(value));
      return;
    case Check::Any:
      return;
  }
}

void check_result_parsed(const ParamCheck& c, py::handle value) {
  // None always passes here, optional or not.
  if (c.check == Check::Any || value.is_none()) return;
  PyObject* v = value.ptr();
  bool ok = false;
  switch (c.check) {
    case Check::Str:
    case Check::Bytes:
    case Check::Dict:
    case Check::List: ok = Py_TYPE(v) == exact_type(c.check); break;
    // Results are only checked, never converted, and subclasses pass: True is accepted as an int.
    case Check::Int: ok = PyLong_Check(v); break;
    case Check::Bool: ok = PyBool_Check(v); break;
    case Check::Float: ok = PyFloat_Check(v); break;
    case Check::Any: ok = true; break;
  }
  if (!ok) {
    throw py::type_error(std::string("Expected ") + check_name(c.check) + ", got " + Py_TYPE(v)->tp_name);
  }
}

}  // namespace

// The annotation text is parsed again on each call.
void check_result(const std::string& annotation, py::handle value) {
  check_result_parsed(parse_check(annotation), value);
}

void argument_type_error(const char* name, const std::string& expected, bool optional, py::handle value) {
  std::string msg = "Argument '" + std::string(name) + "' must be ";
  msg += optional ? "one of [" + expected + ", NoneType]" : expected;
  msg += std::string(", got ") + Py_TYPE(value.ptr())->tp_name;
  throw py::type_error(msg);
}

// isinstance may run __instancecheck__; an error from it propagates.
void require_instance(py::handle value, py::handle type, const char* name, bool optional) {
  if (optional && value.is_none()) return;
  int is = PyObject_IsInstance(value.ptr(), type.ptr());
  if (is < 0) throw_error();
  if (!is) argument_type_error(name, py::str(type.attr("__name__")), optional, value);
}

// Each field must be present according to has_attr_string; the message uses the expected text and
// never the optional form.
void require_fields(py::handle value, const char* name, const char* expected,
                    std::initializer_list<const char*> fields) {
  for (const char* field : fields) {
    if (!has_attr_string(value.ptr(), field)) argument_type_error(name, expected, false, value);
  }
}

// ---------------------------------------------------------------------------
// Def
// ---------------------------------------------------------------------------

Def::Def(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}

// Parameters keep their order of declaration. Illegal orders are refused only when FunctionImpl is
// built from the Def.
Def& Def::arg(std::string name, std::string annotation) {
  Param p;
  p.name = std::move(name);
  p.annotation = std::move(annotation);
  p.kind = ParamKind::Positional;
  params_.push_back(std::move(p));
  return *this;
}

Def& Def::arg(std::string name, std::string annotation, py::object default_value) {
  arg(std::move(name), std::move(annotation));
  params_.back().has_default = true;
  params_.back().default_value = std::move(default_value);
  return *this;
}

Def& Def::kwonly(std::string name, std::string annotation) {
  Param p;
  p.name = std::move(name);
  p.annotation = std::move(annotation);
  p.kind = ParamKind::KeywordOnly;
  params_.push_back(std::move(p));
  return *this;
}

Def& Def::kwonly(std::string name, std::string annotation, py::object default_value) {
  kwonly(std::move(name), std::move(annotation));
  params_.back().has_default = true;
  params_.back().default_value = std::move(default_value);
  return *this;
}

Def& Def::varargs(std::string name, std::string annotation) {
  Param p;
  p.name = std::move(name);
  p.annotation = std::move(annotation);
  p.kind = ParamKind::VarPositional;
  params_.push_back(std::move(p));
  return *this;
}

Def& Def::varkw(std::string name, std::string annotation) {
  Param p;
  p.name = std::move(name);
  p.annotation = std::move(annotation);
  p.kind = ParamKind::VarKeyword;
  params_.push_back(std::move(p));
  return *this;
}

// has_returns_ tells a declared empty annotation apart from none declared.
Def& Def::returns(std::string annotation) {
  returns_ = std::move(annotation);
  has_returns_ = true;
  return *this;
}

Def& Def::doc(std::string text) {
  doc_ = std::move(text);
  has_doc_ = true;
  return *this;
}

// Turns off argument checks and conversion and the return check alike.
Def& Def::unchecked() {
  checked_ = false;
  return *this;
}

// ---------------------------------------------------------------------------
// Function objects
// ---------------------------------------------------------------------------

struct FunctionImpl {
  std::string name;
  std::string qualname;
  // Index i here matches Call::args_ and checks.
  std::vector<Param> named;  // positional first, then keyword-only
  // Parsed once, when the function is made.
  std::vector<ParamCheck> checks;
  std::vector<Param> all;  // declaration order, for the signature
  // How many entries at the front of named are positional.
  size_t npos = 0;
  bool has_varargs = false;
  bool has_varkw = false;
  bool has_returns = false;
  std::string returns;
  ParamCheck return_check;
  bool checked = true;
  Body body;
  PyObject* signature = nullptr;  // cached inspect.Signature (owned)

  FunctionImpl(const Def& def, std::string qn) : name(def.name_), qualname(std::move(qn)) {
    bool seen_kwonly = false;
    for (const Param& p : def.params_) {
      all.push_back(p);
      switch (p.kind) {
        case ParamKind::Positional:
          // A positional parameter after a keyword-only one or after *args raises logic_error.
          if (seen_kwonly || has_varargs) throw std::logic_error("positional parameter after keyword-only: " + p.name);
          named.push_back(p);
          ++npos;
          break;
        case ParamKind::KeywordOnly:
          seen_kwonly = true;
          named.push_back(p);
          break;
        case ParamKind::VarPositional: has_varargs = true; break;
        case ParamKind::VarKeyword: has_varkw = true; break;
      }
    }
    for (const Param& p : named) checks.push_back(parse_check(p.annotation));
    has_returns = def.has_returns_;
    returns = def.returns_;
    return_check = parse_check(returns);
    checked = def.checked_;
    body = def.body_;
  }

  // A copy of `other` that runs `b` (the signature is made again when asked for).
  FunctionImpl(const FunctionImpl& other, Body b)
      : name(other.name),
        qualname(other.qualname),
        named(other.named),
        checks(other.checks),
        all(other.all),
        npos(other.npos),
        has_varargs(other.has_varargs),
        has_varkw(other.has_varkw),
        has_returns(other.has_returns),
        returns(other.returns),
        return_check(other.return_check),
        checked(other.checked),
        body(std::move(b)) {}

  FunctionImpl(const FunctionImpl&) = delete;
  FunctionImpl& operator=(const FunctionImpl&) = delete;

  ~FunctionImpl() { release(signature); }

  py::object invoke(struct FunctionObject* self, const struct CallArgs& a);
};

// The arguments of one call as the interpreter passes them (vectorcall): the
// positional values, then the values of the keywords named in `names`.
struct CallArgs {
  // The keyword values follow the positional ones in this same array: the value for names[j] is
  // positional[count + j].
  PyObject* const* positional;
  Py_ssize_t count;
  PyObject* names;  // tuple of keyword names, or null
};

struct FunctionObject {
  // Owned; deleted in fn_dealloc.
  PyObject_HEAD FunctionImpl* impl;
  PyObject* dict;
  // The class set by set_owner; None is reported through Call::owner while it is unset.
  PyObject* owner;
  PyObject* globals;
  PyObject* weakrefs;
  // The entry the interpreter calls, found through tp_vectorcall_offset.
  vectorcallfunc vectorcall;
};

namespace {

// plural(1, "positional argument") gives "1 positional argument"; plural(2, ...) gives "2
// positional arguments".
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

py::object FunctionImpl::invoke(FunctionObject* self, const CallArgs& a) {
  Call c;
  c.fn_ = self;
  // Parameters beyond the Call's in-place slots are held in a vector, and args_ is pointed at it.
  if (named.size() > Call::kInPlace) {
    c.more_.resize(named.size());
    c.args_ = c.more_.data();
  }
  // set[i] records whether parameter i is bound, for the duplicate and missing checks.
  bool set_in_place[Call::kInPlace] = {};
  std::unique_ptr<bool[]> set_more;
  bool* set = set_in_place;
  if (named.size() > Call::kInPlace) {
    set_more.reset(new bool[named.size()]());
    set = set_more.get();
  }
  Py_ssize_t nargs = a.count;
  // With npos 2 and three given, the message reads "f() takes 2 positional arguments but 3 were
  // given".
  if (static_cast<size_t>(nargs) > npos && !has_varargs) {
    throw py::type_error(qualname + "() takes " + plural(npos, "positional argument") + " but " +
                         std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
  }
  size_t take = std::min(static_cast<size_t>(nargs), npos);
  for (size_t i = 0; i < take; ++i) {
    c.args_[i] = py::reinterpret_borrow<py::object>(a.positional[i]);
    set[i] = true;
  }
  if (has_varargs) {
    // Extra positional values go into the *args tuple, which is empty when there are none.
    py::tuple rest(static_cast<size_t>(nargs) - take);
    for (Py_ssize_t i = static_cast<Py_ssize_t>(take); i < nargs; ++i) {
      PyObject* item = a.positional[i];
      Py_INCREF(item);
      PyTuple_SET_ITEM(rest.ptr(), i - static_cast<Py_ssize_t>(take), item);
    }
    c.varargs_ = std::move(rest);
  }
  if (has_varkw) c.varkw_ = py::dict();  // otherwise made on first use
  auto keyword = [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) throw py::type_error(qualname + "() keywords must be strings");
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (k == nullptr) throw_error();
    for (size_t i = 0; i < named.size(); ++i) {
      // Names are matched on their UTF-8 bytes against every named parameter, so a positional
      // parameter may also be given by keyword.
      if (named[i].name.size() == static_cast<size_t>(len) && named[i].name.compare(0, len, k, len) == 0) {
        // A keyword for a parameter already bound, whether by position or an earlier keyword, is
        // an error.
        if (set[i]) throw py::type_error(qualname + "() got multiple values for argument '" + named[i].name + "'");
        c.args_[i] = py::reinterpret_borrow<py::object>(value);
        set[i] = true;
        return;
      }
    }
    if (!has_varkw) {
      throw py::type_error(qualname + "() got an unexpected keyword argument '" + std::string(k, len) + "'");
    }
    // Unmatched keywords go to **kwargs when the function has it.
    if (PyDict_SetItem(c.varkw_.ptr(), key, value) < 0) throw_error();
  };
  if (a.names != nullptr) {
    Py_ssize_t n = PyTuple_GET_SIZE(a.names);
    for (Py_ssize_t j = 0; j < n; ++j) keyword(PyTuple_GET_ITEM(a.names, j), a.positional[nargs + j]);
  }
  std::vector<std::string> missing_pos, missing_kw;
  for (size_t i = 0; i < named.size(); ++i) {
    if (set[i]) continue;
    // Defaults are shared objects from the Def, handed to every call without copying.
    if (named[i].has_default) {
      c.args_[i] = named[i].default_value;
    } else if (named[i].kind == ParamKind::Positional) {
      missing_pos.push_back(named[i].name);
    } else {
      missing_kw.push_back(named[i].name);
    }
  }
  auto missing_error = [&](const std::vector<std::string>& names, const char* what) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
      // One name gives 'a'; two give 'a' and 'b'; three give 'a', 'b', and 'c'.
      if (i > 0) list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
      list += "'" + names[i] + "'";
    }
    throw py::type_error(qualname + "() missing " + std::to_string(names.size()) + " required " + what +
                         (names.size() == 1 ? "" : "s") + ": " + list);
  };
  if (!missing_pos.empty()) missing_error(missing_pos, "positional argument");
  if (!missing_kw.empty()) missing_error(missing_kw, "keyword-only argument");
  // Checks run only once all parameters are bound, and may replace values in place.
  if (checked) {
    for (size_t i = 0; i < named.size(); ++i) apply_check(checks[i], named[i].name, c.args_[i]);
  }
  py::object result = body(c);
  // A body that returns an empty object yields None.
  if (!result) result = py::none();
  if (has_returns && checked) check_result_parsed(return_check, result);
  return result;
}

namespace {

// Every call comes here (a call with a tuple and a dict too, through
// PyVectorcall_Call), without a tuple or dict made for the arguments.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // PyVectorcall_NARGS removes the offset flag from nargsf.
  CallArgs a{args, PyVectorcall_NARGS(nargsf), kwnames};
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Past the recursion limit, a RecursionError is set and null is returned.
  if (Py_EnterRecursiveCall(" while calling a native function")) return nullptr;
  PyObject* out = nullptr;
  try {
    out = f->impl->invoke(f, a).release().ptr();
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    // Every C++ exception becomes a Python error here, so none reaches the interpreter.
    set_python_error_from_current_exception();
    out = nullptr;
  }
  Py_LeaveRecursiveCall();
  return out;
}

// A bound method for access through an instance; the function itself for access through the class
// or through None.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->owner);
  Py_VISIT(f->globals);
  // impl is null before make_function sets it and after fn_dealloc deletes it.
  if (f->impl != nullptr) {
    Py_VISIT(f->impl->signature);
    for (const Param& p : f->impl->named) {
      if (p.default_value) Py_VISIT(p.default_value.ptr());
    }
  }
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  clear(f->dict);
  clear(f->owner);
  clear(f->globals);
  if (f->impl != nullptr) clear(f->impl->signature);
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracked first, so the collector never visits the object while it is torn down.
  PyObject_GC_UnTrack(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  // Deleting impl also drops the defaults it holds.
  delete f->impl;
  f->impl = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  const char* qn = f->impl != nullptr ? f->impl->qualname.c_str() : "?";
  return PyUnicode_FromFormat("<function %s at %p>", qn, self);
}

// A string result tells pickle to store the function as a global name, looked up in its module by
// qualname.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromString(f->impl->qualname.c_str());
}

// Built on first use from the declaration order, with annotations given as strings, then cached.
PyObject* fn_get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  FunctionImpl& I = *f->impl;
  if (I.signature != nullptr) {
    Py_INCREF(I.signature);
    return I.signature;
  }
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    for (const Param& p : I.all) {
      const char* kind = "POSITIONAL_OR_KEYWORD";
      if (p.kind == ParamKind::KeywordOnly) kind = "KEYWORD_ONLY";
      if (p.kind == ParamKind::VarPositional) kind = "VAR_POSITIONAL";
      if (p.kind == ParamKind::VarKeyword) kind = "VAR_KEYWORD";
      py::dict kw;
      kw["kind"] = Parameter.attr(kind);
      kw["default"] = p.has_default ? p.default_value : empty;
      // An empty annotation text stands for no annotation.
      kw["annotation"] = p.annotation.empty() ? empty : py::object(py::str(p.annotation));
      params.append(Parameter(py::str(p.name), **kw));
    }
    py::dict kw;
    kw["return_annotation"] = I.has_returns ? py::object(py::str(I.returns)) : inspect.attr("Signature").attr("empty");
    py::object sig = inspect.attr("Signature")(params, **kw);
    // The Python calls above may have let another thread make and keep one
    // meanwhile: the first one kept is the one every caller gets.
    if (I.signature == nullptr) I.signature = sig.inc_ref().ptr();
    Py_INCREF(I.signature);
    return I.signature;
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject FunctionType = [] {
  PyTypeObject t{};
  // A zeroed static starts with count 0; setting 1 keeps the static object from ever being freed.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = "ostrel_core.native_function";
  t.tp_basicsize = sizeof(FunctionObject);
  t.tp_dealloc = fn_dealloc;
  t.tp_repr = fn_repr;
  t.tp_call = PyVectorcall_Call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  // METHOD_DESCRIPTOR lets the interpreter call a method with the instance as first argument,
  // without making a bound method.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_doc = "Natively implemented function.";
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  t.tp_methods = fn_methods;
  t.tp_getset = fn_getset;
  t.tp_descr_get = fn_descr_get;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  return t;
}();

// One function type serves every module of the package: the first module that
// makes a function readies its own copy of the type and publishes it, in a
// capsule in the interpreter's state dict, to the others (which find it there
// whichever of them comes first). The publishing module's code serves the
// type from then on; extension modules stay loaded until the process ends, so
// no module's unloading can take it away. Modules share the type only when
// they were built alike: the build gives the support layer a key made from the
// content of its sources and the tools that compiled them (OSTREL_LAYOUT_KEY),
// so that any change to the function object, its implementation or the code
// that reads them makes another key. A module built otherwise keeps a type of
// its own.
#ifndef OSTREL_LAYOUT_KEY
#error "OSTREL_LAYOUT_KEY must be defined by the build (CMakeLists.txt computes it from the support layer's sources)"
#endif

// What a published type must match before another module uses it, with the call entry the type's
// functions go through.
struct SharedFunctionType {
  const char* layout_key;
  size_t object_size;
  size_t impl_size;
  size_t call_size;
  PyTypeObject* type;
  vectorcallfunc vectorcall;  // the publishing module's, which every function calls through
};

constexpr const char* kSharedTypeKey = "ostrel_core.native_function_type";
// PyCapsule_IsValid checks this exact name, so a capsule published under another name is ignored.
constexpr const char* kSharedTypeCapsule = "ostrel_core.native_function_type.v3";
constexpr const char* kLayoutKey = OSTREL_LAYOUT_KEY;

// Equal key text and equal sizes of the function object, its implementation and Call.
bool same_layout(const SharedFunctionType& shared) {
  return shared.layout_key != nullptr && std::strcmp(shared.layout_key, kLayoutKey) == 0 &&
         shared.object_size == sizeof(FunctionObject) &&
         shared.impl_size == sizeof(FunctionImpl) && shared.call_size == sizeof(Call);
}

// The call entry of the shared type: one copy of the call code serves every
// function, whichever module made it.
vectorcallfunc shared_vectorcall = fn_vectorcall;

PyTypeObject* function_type() {
  static PyTypeObject* resolved = nullptr;
  // The answer is cached per module after the first call.
  if (resolved != nullptr) return resolved;
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) throw_error();
  PyObject* published = dict_get_item_string(state, kSharedTypeKey);  // borrowed
  if (published != nullptr && PyCapsule_IsValid(published, kSharedTypeCapsule)) {
    auto* shared = static_cast<SharedFunctionType*>(PyCapsule_GetPointer(published, kSharedTypeCapsule));
    if (shared != nullptr && same_layout(*shared)) {
      // This module's new functions then call through the publisher's code.
      shared_vectorcall = shared->vectorcall;
      return resolved = shared->type;
    }
  }
  if ((FunctionType.tp_flags & Py_TPFLAGS_READY) == 0) {
    if (PyType_Ready(&FunctionType) < 0) throw_error();
  }
  // Publishes only when the key is free. A value already there of another layout or kind stays,
  // and this module keeps its own type.
  if (published == nullptr) {
    static SharedFunctionType mine{kLayoutKey,    sizeof(FunctionObject), sizeof(FunctionImpl), sizeof(Call),
                                   &FunctionType, fn_vectorcall};
    py::object capsule = steal(PyCapsule_New(&mine, kSharedTypeCapsule, nullptr));
    if (PyDict_SetItemString(state, kSharedTypeKey, capsule.ptr()) < 0) throw_error();
  }
  return resolved = &FunctionType;
}

// A new, empty function object (not yet tracked by the collector); `f` is set
// to it.
py::object new_function_object(FunctionObject*& f) {
  // All pointers are cleared before anything can fail, so fn_dealloc only ever sees null or owned
  // values.
  f = PyObject_GC_New(FunctionObject, function_type());
  if (f == nullptr) throw_error();
  // shared_vectorcall is read after function_type(), which sets it, has run.
  f->impl = nullptr;
  f->dict = nullptr;
  f->owner = nullptr;
  f->globals = nullptr;
  f->weakrefs = nullptr;
  f->vectorcall = shared_vectorcall;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace

py::object make_function(const Def& def, py::handle module_globals, const std::string& qualname) {
  FunctionObject* f = nullptr;
  py::object obj = new_function_object(f);
  // An empty qualname falls back to the Def's name.
  f->impl = new FunctionImpl(def, qualname.empty() ? def.name() : qualname);
  f->globals = module_globals.inc_ref().ptr();
  f->dict = PyDict_New();
  if (f->dict == nullptr) throw_error();
  // Tracked as soon as every pointer field is set, before the dict is filled.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));

  const FunctionImpl& I = *f->impl;
  py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
  d["__name__"] = py::str(I.name);
  d["__qualname__"] = py::str(I.qualname);
  py::object modname = py::none();
  if (PyDict_Check(module_globals.ptr())) {
    PyObject* n = dict_get_item_string(module_globals.ptr(), "__name__");
    if (n != nullptr) modname = py::reinterpret_borrow<py::object>(n);
  }
  d["__module__"] = modname;
  d["__doc__"] = def.has_doc_ ? py::object(py::str(def.doc_)) : py::object(py::none());
  py::dict ann;
  for (const Param& p : I.all) {
    if (!p.annotation.empty()) ann[py::str(p.name)] = py::str(p.annotation);
  }
  if (I.has_returns) ann["return"] = py::str(I.returns);
  d["__annotations__"] = ann;
  py::list defaults;
  py::dict kwdefaults;
  // As for a Python function: positional defaults in order go to __defaults__, keyword-only ones
  // to __kwdefaults__, and each is None when empty.
  for (const Param& p : I.named) {
    if (!p.has_default) continue;
    if (p.kind == ParamKind::Positional) {
      defaults.append(p.default_value);
    } else {
      kwdefaults[py::str(p.name)] = p.default_value;
    }
  }
  d["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
  d["__kwdefaults__"] = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
  return obj;
}

// The copy shares the prototype's parameter list, globals and owner, but runs body; its signature
// is built again on request.
py::object clone_function(py::handle prototype, Body body) {
  if (!is_native_function(prototype)) throw std::logic_error("clone_function needs a native function");
  auto* p = reinterpret_cast<FunctionObject*>(prototype.ptr());
  if (p->impl == nullptr) throw std::logic_error("clone_function needs a live function");
  FunctionObject* f = nullptr;
  py::object obj = new_function_object(f);
  f->impl = new FunctionImpl(*p->impl, std::move(body));
  if (p->globals != nullptr) f->globals = py::handle(p->globals).inc_ref().ptr();
  if (p->owner != nullptr) f->owner = py::handle(p->owner).inc_ref().ptr();
  // The attribute dict is copied shallowly, so its values are shared until the loop below.
  f->dict = p->dict != nullptr ? PyDict_Copy(p->dict) : PyDict_New();
  if (f->dict == nullptr) throw_error();
  // Like the functions that one `def` makes, each copy has mutable attributes of its own.
  for (const char* key : {"__annotations__", "__kwdefaults__"}) {
    PyObject* value = dict_get_item_string(f->dict, key);
    if (value == nullptr || !PyDict_Check(value)) continue;
    py::object own = steal(PyDict_Copy(value));
    if (PyDict_SetItemString(f->dict, key, own.ptr()) < 0) throw_error();
  }
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return obj;
}

// A null handle gives false. Only the type this module resolved counts, so functions of a module
// that kept its own type are not recognised.
bool is_native_function(py::handle obj) { return obj && Py_TYPE(obj.ptr()) == function_type(); }

// Objects that are not native functions are left alone.
void set_owner(py::handle function, py::handle owner) {
  if (!is_native_function(function)) return;
  auto* f = reinterpret_cast<FunctionObject*>(function.ptr());
  PyObject* old = f->owner;
  f->owner = owner.inc_ref().ptr();
  // The old owner is released only after the new one is stored, so code run by the release sees a
  // consistent object.
  release(old);
}

// Returns the attribute `method` of super(owner, self) without calling it.
py::object super_call(py::handle owner, py::handle self, const char* method) {
  py::object sup = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), owner.ptr(),
                                                      self.ptr(), nullptr));
  return sup.attr(method);
}

// ---------------------------------------------------------------------------
// Call
// ---------------------------------------------------------------------------

py::object& Call::arg(const char* name) {
  // A linear search by name. The reference lets the body replace the bound value.
  const auto& named = fn_->impl->named;
  for (size_t i = 0; i < named.size(); ++i) {
    if (named[i].name == name) return args_[i];
  }
  // Asking for a name that is not a parameter raises logic_error.
  throw std::logic_error(std::string("no parameter named ") + name);
}

// Looks in the module's globals, then in the builtins, as Python resolves a global name, and
// raises NameError when neither has it.
py::object Call::g(const char* name) const {
  PyObject* globals = fn_->globals;
  if (globals != nullptr && PyDict_Check(globals)) {
    PyObject* v = dict_get_item_string(globals, name);
    if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  }
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins != nullptr) {
    PyObject* v = dict_get_item_string(builtins, name);
    if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  }
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw_error();
}

py::dict Call::globals() const {
  if (fn_->globals == nullptr || !PyDict_Check(fn_->globals)) throw std::logic_error("function has no module namespace");
  return py::reinterpret_borrow<py::dict>(fn_->globals);
}

py::object Call::owner() const {
  if (fn_->owner == nullptr) return py::none();
  return py::reinterpret_borrow<py::object>(fn_->owner);
}

// A borrowed handle to the function object.
py::handle Call::function() const { return py::handle(reinterpret_cast<PyObject*>(fn_)); }

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

Module::Module(py::module_ m)
    : m_(m),
      globals_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))),
      name_(py::str(m.attr("__name__"))) {}

// Like `import a.b`: binds only the top package "a", which is imported again to get it, but
// returns the leaf module a.b. With an alias, the leaf is bound under the alias.
py::object Module::import(const char* module, const char* alias) {
  py::object leaf = steal(PyImport_ImportModule(module));
  if (alias != nullptr) {
    globals_[alias] = leaf;
  } else {
    std::string full(module);
    size_t dot = full.find('.');
    if (dot == std::string::npos) {
      globals_[module] = leaf;
    } else {
      std::string top = full.substr(0, dot);
      globals_[py::str(top)] = steal(PyImport_ImportModule(top.c_str()));
    }
  }
  return leaf;
}

// Like `from module import names`. level counts leading dots for a relative import resolved
// against this module's globals.
void Module::from_import(const char* module, std::initializer_list<const char*> names, int level) {
  py::list fromlist;
  for (const char* n : names) fromlist.append(py::str(n));
  py::object mod = steal(PyImport_ImportModuleLevel(module, globals_.ptr(), nullptr, fromlist.ptr(), level));
  for (const char* n : names) {
    PyObject* v = get_attr_string(mod.ptr(), n);
    if (v == nullptr) {
      // A name missing from the module raises ImportError with Python's wording; any other error
      // propagates as it is.
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
      }
      throw_error();
    }
    globals_[n] = steal(v);
  }
}

// Binds the function in globals under its name; its qualname is that name.
py::object Module::def(const Def& def) {
  py::object f = make_function(def, globals_);
  globals_[py::str(def.name())] = f;
  return f;
}

void Module::set(const char* name, py::handle value) { globals_[name] = value; }

// Looks only in the module's globals, not the builtins.
py::object Module::get(const char* name) const {
  PyObject* v = dict_get_item_string(globals_.ptr(), name);
  if (v == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_error();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// ---------------------------------------------------------------------------
// ClassBuilder
// ---------------------------------------------------------------------------

ClassBuilder::ClassBuilder(Module& m, std::string name, std::vector<py::object> bases, py::dict kwds)
    : m_(m), name_(std::move(name)), bases_(std::move(bases)), kwds_(std::move(kwds)) {}

ClassBuilder& ClassBuilder::doc(const std::string& text) {
  doc_ = text;
  has_doc_ = true;
  return *this;
}

// Annotations are stored as strings.
ClassBuilder& ClassBuilder::annotate(const std::string& name, const std::string& annotation) {
  annotations_[py::str(name)] = py::str(annotation);
  return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
  ns_[py::str(name)] = std::move(value);
  return *this;
}

ClassBuilder& ClassBuilder::field(const std::string& name, const std::string& annotation, py::object default_value) {
  annotate(name, annotation);
  return attr(name, std::move(default_value));
}

// Each function is kept so that build can later set its owner to the new class; its qualname is
// "Class.name".
py::object ClassBuilder::function(const Def& def) {
  py::object f = make_function(def, m_.globals(), name_ + "." + def.name());
  functions_.push_back(f);
  return f;
}

// Members added before attach_methods_after go into the class namespace; later ones are set on the
// class only after the metaclass has made it.
ClassBuilder& ClassBuilder::method(const Def& def) {
  py::object f = function(def);
  if (after_) {
    late_.emplace_back(def.name(), f);
  } else {
    ns_[py::str(def.name())] = f;
  }
  return *this;
}

ClassBuilder& ClassBuilder::classmethod(const Def& def) {
  py::object f = function(def);
  py::object cm = steal(PyClassMethod_New(f.ptr()));
  if (after_) {
    late_.emplace_back(def.name(), cm);
  } else {
    ns_[py::str(def.name())] = cm;
  }
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const Def& def) {
  py::object f = function(def);
  py::object sm = steal(PyStaticMethod_New(f.ptr()));
  if (after_) {
    late_.emplace_back(def.name(), sm);
  } else {
    ns_[py::str(def.name())] = sm;
  }
  return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, const Def& getter) {
  py::object g = function(getter);
  py::object prop = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type), g.ptr(), nullptr));
  if (after_) {
    late_.emplace_back(name, prop);
  } else {
    ns_[py::str(name)] = prop;
  }
  return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, const Def& getter, const Def& setter) {
  py::object g = function(getter);
  py::object s = function(setter);
  py::object prop = steal(
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type), g.ptr(), s.ptr(), nullptr));
  if (after_) {
    late_.emplace_back(name, prop);
  } else {
    ns_[py::str(name)] = prop;
  }
  return *this;
}

// Affects only members added after this call.
ClassBuilder& ClassBuilder::attach_methods_after() {
  after_ = true;
  return *this;
}

py::object ClassBuilder::build() {
  py::tuple bases(bases_.size());
  for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
  py::module_ types = py::module_::import("types");
  // Resolves the metaclass from the bases and keywords and runs its __prepare__, as a class
  // statement does, giving the metaclass, the namespace and the remaining keywords.
  py::tuple prepared = types.attr("prepare_class")(py::str(name_), bases, kwds_);
  py::object meta = prepared[0];
  py::object ns = prepared[1];
  py::dict kw = prepared[2];
  ns["__module__"] = py::str(m_.name());
  ns["__qualname__"] = py::str(name_);
  if (has_doc_) ns["__doc__"] = py::str(doc_);
  ns["__annotations__"] = annotations_;
  // Attributes are copied in the order they were added.
  for (auto& [key, value] : snapshot_items(ns_)) ns[key] = value;
  py::object cls = meta(py::str(name_), bases, ns, **kw);
  // Late members are set through attribute assignment on the finished class.
  for (auto& [name, value] : late_) {
    if (set_attr_string(cls.ptr(), name.c_str(), value.ptr()) < 0) throw_error();
  }
  // Owners are set once the class exists, so the methods can find their class, for example for
  // super_call.
  for (auto& f : functions_) set_owner(f, cls);
  m_.set(name_.c_str(), cls);
  return cls;
}

// ---------------------------------------------------------------------------
// Module initialisation
// ---------------------------------------------------------------------------

PyObject* module_create(ModuleState& state, PyObject* spec) {
  // Loading is refused in any interpreter but the main one, and in any other after a first.
  PyInterpreterState* current = PyInterpreterState_Get();
  if ((state.interpreter != nullptr && state.interpreter != current) || current != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  state.interpreter = current;
  // A second create returns the module already made, with a new reference.
  if (state.module != nullptr) {
    Py_INCREF(state.module);
    return state.module;
  }
  PyObject* name = get_attr_string(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* m = PyModule_NewObject(name);
  release(name);
  return m;
}

namespace {

// Removes whatever a failed body managed to define, keeping the import
// machinery's dunder attributes.
void discard_partial_body(PyObject* module) {
  // The pending error is set aside during the cleanup, and put back at the end.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* dict = PyModule_GetDict(module);
  if (dict != nullptr) {
    // Keys are listed first, so that deleting entries does not disturb the iteration.
    PyObject* keys = PyDict_Keys(dict);
    if (keys != nullptr) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        PyObject* key = PyList_GET_ITEM(keys, i);
        const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (k == nullptr) {
          PyErr_Clear();
          continue;
        }
        // Names starting with "__" are kept; a lone "_" stops at its NUL.
        if (k[0] == '_' && k[1] == '_') continue;
        if (PyDict_DelItem(dict, key) < 0) PyErr_Clear();
      }
      release(keys);
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace

// Returns 0 when executing again the module already set up. It fails when a different module
// object asks, and when the body is still running (a recursive import).
int module_exec(ModuleState& state, PyObject* module) {
  if (state.done) {
    if (module == state.module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.", state.short_name);
    return -1;
  }
  if (state.running) {
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.", state.short_name);
    return -1;
  }
  state.running = true;
  try {
    Module m(py::reinterpret_borrow<py::module_>(module));
    state.body(m);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    set_python_error_from_current_exception();
    // The flags stay unset after a failure, so a later import can run the body again.
    state.running = false;
    discard_partial_body(module);
    return -1;
  }
  state.running = false;
  state.done = true;
  // The module keeps a reference of its own here, which module_create hands out again.
  Py_INCREF(module);
  state.module = module;
  return 0;
}

}  // namespace ostrel
