// Disk tier of OstrelComponentCodeCell: the output views that fall back to the
// disk cache, loading, clearing, the writer and its background tasks.
//
// Layout of a component's cache directory: the main store (status, identifier,
// code, module_statements, last_output, captured, outputs_summary, _error_msg,
// the commit entry and the lock entry) and, in "non_module_outputs", one entry
// per non-module output.
//
// Generations. Every write or clear holds the component lock of the main store
// and starts by withdrawing the commit entry and the "cached" status in one
// transaction; a write ends by setting both again, in one transaction, the
// commit holding a token new to that write and the names of its outputs. A
// reader reads what it needs and then checks that the commit entry still holds
// the token it loaded: since nothing is changed before the commit is
// withdrawn, a token that still stands proves that everything read belongs to
// that one complete write. Caches written before commit entries existed (a
// "cached" status without a commit) are read in the same way, their token
// being none. Values are written with cloudpickle, so functions and classes
// defined in a notebook come back in a new kernel; plain pickle reads them.
//
// Checks. The commit entry also records, for every value of the write, the
// storage mode, size and CRC-32C of the bytes that hold it (in the database or
// in a value file of its own); a reader verifies each value it reads against
// them, so a damaged or changed value file is never served. Readers open the
// databases read-only and create, replace or change no file of the directory.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tamrel.hpp"

namespace tamrel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSubCache = "non_module_outputs";
constexpr const char* kLockTag = "ostrel-lock";
// Keys of the main store that no stored field and no output name can take
// (outputs live in the sub-store). Earlier lock entries were keyed by the bare
// component identifier; those are still waited for or broken.
constexpr const char* kLockPrefix = "ostrel-lock:";
constexpr const char* kCommitKey = "ostrel-commit";
// Components of this process that wrote or loaded a disk cache (a weak set):
// a collected component leaves a cache that another of them still holds.
constexpr const char* kHolders = "_diskcache_holders";
// The process that took a component's hold on its cache: a forked child's
// copy of the component holds nothing, and its collection leaves the cache to
// the parent.
constexpr const char* kHolderPid = "_diskcache_holder_pid";

// Records that `self`, in this process, holds the cache its token names.
void hold(Call& c, py::handle self) {
  self.attr(kHolderPid) = py::int_(static_cast<long>(getpid()));
  c.g(kHolders).attr("add")(self);
}

// ---------------------------------------------------------------------------
// Stores
// ---------------------------------------------------------------------------

py::object join_path(Call& c, py::handle dir, const char* leaf) {
  return c.g("os").attr("path").attr("join")(dir, leaf);
}

// Settings of the stores that writers and clears open, as keywords of the
// store library's Cache: eviction off. The library's default size limit
// would otherwise drop outputs (and the lock entry) of large results while
// the status says the cache is complete.
py::dict writer_settings() {
  py::dict kw;
  kw["eviction_policy"] = "none";
  return kw;
}

// The database of an empty store made with the writers' settings, made once
// per process; empty when it could not be made.
const std::string& empty_store_image(Call& c) {
  static auto* image = new std::string();
  static bool tried = false;
  if (tried) return *image;
  tried = true;  // set first: making it runs Python code, which may switch threads
  py::object dir;
  ostrel::PythonError interrupted;
  try {
    dir = c.g("tempfile").attr("mkdtemp")(py::arg("prefix") = "ostrel-store-");
    py::dict kw = writer_settings();
    kw["directory"] = dir;
    c.g("diskcache").attr("Cache")(**kw).attr("close")();
    py::object db = join_path(c, dir, "cache.db");
    if (!truth(c.g("os").attr("path").attr("exists")(db + py::str("-wal")))) {
      ostrel::with(c.g("open")(db, "rb"),
                   [&](py::object f) { *image = py::bytes(f.attr("read")()).cast<std::string>(); });
    }
  } catch (py::error_already_set& e) {
    image->clear();
    if (!e.matches(PyExc_Exception)) interrupted = ostrel::PythonError(e);
  }
  if (dir) c.g("shutil").attr("rmtree")(dir, py::arg("ignore_errors") = true);
  if (interrupted) {
    tried = false;  // made at the next write
    interrupted.raise();
  }
  return *image;
}

// Building a store statement by statement costs about as much again as
// opening it: a directory without a database gets a copy of the empty one,
// put in place at once (a process that creates the database meanwhile wins,
// and its database is used). Anything that cannot be done so is left to the
// store library, as are directories that hold any of SQLite's files.
void seed_store(Call& c, py::handle given) {
  py::object path = c.g("os").attr("path");
  // The directory as the library takes it.
  py::object dir = path.attr("expandvars")(path.attr("expanduser")(ostrel::text_of(given)));
  std::string root = py::bytes(c.g("os").attr("fsencode")(path.attr("abspath")(dir))).cast<std::string>();
  std::string db = root + "/cache.db";
  struct stat st;
  for (const char* end : {"", "-wal", "-shm", "-journal"}) {
    if (::lstat((db + end).c_str(), &st) == 0 || errno != ENOENT) return;
  }
  const std::string& image = empty_store_image(c);
  if (image.empty()) return;
  if (!truth(path.attr("isdir")(dir))) {
    try {
      c.g("os").attr("makedirs")(dir, 0755, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return;  // the store library says why
    }
  }
#ifdef O_TMPFILE
  int fd = ::open(root.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
#else
  int fd = -1;
#endif
  if (fd < 0) return;
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == image.size()) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    (void)::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, db.c_str(), AT_SYMLINK_FOLLOW);
  }
  ::close(fd);
}

// A store on `dir` opened for writing (writers and clears). Values are
// serialised by value where plain pickle would refer to them by name.
py::object open_store(Call& c, py::handle dir) {
  seed_store(c, dir);
  py::dict kw = writer_settings();
  kw["directory"] = dir;
  kw["disk"] = c.g("_OstrelCacheDisk");
  return c.g("diskcache").attr("Cache")(**kw);
}

// True when `dir` holds a store. Readers check first: opening a store creates
// the directory and the database when they are missing.
bool store_exists(Call& c, py::handle dir) {
  return truth(c.g("os").attr("path").attr("isfile")(join_path(c, dir, "cache.db")));
}

void store_set(py::handle store, py::handle key, py::handle value) {
  store.attr("set")(py::arg("key") = key, py::arg("value") = value);
}

// Every key of a store except `keep` (the lock entry held by the caller), as
// a tuple: deleting them runs the store's code, which nothing can change.
py::tuple store_keys(py::handle store, py::handle keep) {
  py::list out;
  py::object keys = store.attr("iterkeys")();
  for (py::handle k : keys) {
    if (!keep.is_none() && k.equal(keep)) continue;
    out.append(k);
  }
  return ostrel::snapshot(out);
}

// Removes every entry but the lock entry `keep`, so the lock stays held.
// Without `retry`, each removal waits for another process's transaction no
// longer than the store's time-out.
void empty_store(py::handle store, py::handle keep, bool retry = true) {
  for (py::handle k : store_keys(store, keep)) store.attr("delete")(k, py::arg("retry") = retry);
}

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

constexpr char kDeferred = 'D';  // interrupts noted; taken where the code says so
constexpr char kHeld = 'H';      // interrupts noted, and taken nowhere
constexpr char kTaken = 'T';     // interrupts taken (forwarded to the handler replaced)

struct InterruptState {
  std::vector<char> modes;  // innermost last
  PyObject* saved = nullptr;  // the handler replaced by _interrupt_noted (a strong reference)
  bool installed = false;     // _interrupt_noted was put in place by the outermost region
  bool pending = false;       // an interrupt was noted and not raised yet
  pid_t pid = 0;              // the process this state belongs to
};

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

// A region in which SIGINT is deferred (`held`: taken nowhere, not even where
// InterruptsTaken says so). Regions nest; the outermost one puts
// _interrupt_noted in place and the replaced handler back. end() ends the
// region and raises a noted interrupt there; a region left by an exception
// leaves it to the code that runs next (the handler is signalled again).
class InterruptsDeferred {
 public:
  explicit InterruptsDeferred(Call& c, bool held = false) : c_(c) {
    if (!on_main_thread()) return;
    InterruptState& s = own_interrupt_state();
    char mode = held || (!s.modes.empty() && s.modes.back() == kHeld) ? kHeld : kDeferred;
    if (s.modes.empty()) install(s);  // raises an interrupt that came before: nothing is begun yet
    s.modes.push_back(mode);
    pid_ = getpid();
  }
  ~InterruptsDeferred() {
    if (pid_ != 0) ostrel::undo_in_destructor([&] { finish(); });
  }
  InterruptsDeferred(const InterruptsDeferred&) = delete;
  InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;

  void end() {
    if (pid_ == 0) return;
    finish();
    if (PyErr_CheckSignals() < 0) ostrel::throw_error();
  }

 private:
  void install(InterruptState& s) {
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

  void finish() {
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

  Call& c_;
  pid_t pid_ = 0;  // the process that began the region; 0 once ended (or never active)
};

// Where SIGINT is taken inside a deferred region (not a held one): an
// interrupt noted before is raised at once, and one that comes meanwhile goes
// to the handler replaced.
class InterruptsTaken {
 public:
  InterruptsTaken() {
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
  ~InterruptsTaken() {
    InterruptState& s = interrupt_state();
    if (depth_ != 0 && s.pid == getpid() && s.modes.size() == depth_) s.modes.pop_back();
  }
  InterruptsTaken(const InterruptsTaken&) = delete;
  InterruptsTaken& operator=(const InterruptsTaken&) = delete;

 private:
  size_t depth_ = 0;
};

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

// A store whose operation failed is used again only once its connection is
// out of any transaction: the store library leaves a transaction that an error
// cut short between its statements (a failed COMMIT, say) open and unowned,
// and then retries every later transaction for good. Closing the connection
// ends it (SQLite rolls it back); the next use opens a new one.
void reset_store(py::handle store) {
  try {
    store.attr("close")();
    if (py::hasattr(store, "_txn_id")) store.attr("_txn_id") = py::none();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// open_store, taking an interrupt (see above) meanwhile: an opening cut short
// leaves nothing that the next one does not set again (the store's settings).
py::object open_store_taking_interrupts(Call& c, py::handle dir) {
  InterruptsTaken taken;
  return open_store(c, dir);
}

// ---------------------------------------------------------------------------
// Component lock
//
// An entry keyed by the component identifier, added atomically by the holder.
// Its value names the holder (boot id, pid namespace, pid, process start time,
// token). A waiter that finds the holder gone (killed, out of memory) breaks
// the entry, so no wait outlasts a dead writer. Holders on another machine or
// in another pid namespace cannot be checked and are waited for.
// ---------------------------------------------------------------------------

std::string new_token() {
  static thread_local std::mt19937_64 gen{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
  std::ostringstream o;
  o << std::hex << gen() << gen();
  return o.str();
}

py::tuple holder_value() {
  long pid = static_cast<long>(getpid());
  py::tuple t(6);
  t[0] = py::str(kLockTag);
  t[1] = py::str(ostrel::boot_id());
  t[2] = py::str(ostrel::pid_namespace());
  t[3] = py::int_(pid);
  t[4] = py::int_(ostrel::process_start_time(pid));
  t[5] = py::str(new_token());
  return t;
}

// Tokens of the component locks that this process holds or is acquiring. An
// entry of this process whose token is not among them was left by a release
// that failed (a full disk): no write of this process is in progress behind
// it, so it holds nothing.
std::set<std::string>& held_tokens() {
  static auto* tokens = new std::set<std::string>();
  return *tokens;
}

std::string token_of(py::handle value) { return py::reinterpret_borrow<py::tuple>(value)[5].cast<std::string>(); }

// True when `value` has the form of a lock entry.
bool is_lock_entry(py::handle value) {
  if (!PyTuple_CheckExact(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 6) return false;
  py::tuple t = py::reinterpret_borrow<py::tuple>(value);
  for (int i : {0, 1, 2, 5}) {
    if (!PyUnicode_CheckExact(t[i].ptr())) return false;
  }
  if (!PyLong_CheckExact(t[3].ptr()) || !PyLong_CheckExact(t[4].ptr())) return false;
  return ostrel::text_equals(t[0], kLockTag);
}

// True when `value` is a lock entry whose holder is known to hold nothing: its
// process is gone (a zombie counts as gone), or it is this process and none of
// its writes holds the entry.
bool holder_is_gone(py::handle value) {
  if (!is_lock_entry(value)) return false;
  py::tuple t = py::reinterpret_borrow<py::tuple>(value);
  std::string boot = t[1].cast<std::string>();
  std::string ns = t[2].cast<std::string>();
  if (boot.empty() || ns.empty()) return false;
  if (boot != ostrel::boot_id() || ns != ostrel::pid_namespace()) return false;
  long pid = t[3].cast<long>();
  unsigned long long start = t[4].cast<unsigned long long>();
  if (pid <= 0) return false;
  if (pid == static_cast<long>(getpid()) && ostrel::process_start_time(pid) == start) {
    return held_tokens().count(token_of(value)) == 0;
  }
  return !ostrel::process_running(pid, start);
}

// A fresh object() that no stored value can be.
py::object new_sentinel() {
  return ostrel::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
}

// Deletes the entry `key` when it still holds `expected` (atomic on the store).
void delete_if_holds(py::handle store, py::handle key, py::handle expected, bool retry = true) {
  py::object missing = new_sentinel();
  ostrel::with(store.attr("transact")(py::arg("retry") = retry), [&](py::object) {
    py::object current = store.attr("get")(key, py::arg("default") = missing, py::arg("retry") = retry);
    if (!current.is(missing) && current.equal(expected)) store.attr("delete")(key, py::arg("retry") = retry);
  });
}

// Removes the entry `current` of a holder that is gone.
void break_if_gone(Call& c, py::handle store, py::handle key, py::handle current) {
  delete_if_holds(store, key, current);
  module_logger(c).attr("warning")("Broke a cache lock left by process %s, which holds it no more.",
                                   py::reinterpret_borrow<py::tuple>(current)[3]);
}

// Whether or not the entry goes, this process holds the lock no more: an entry
// that a failed release leaves behind is broken by its next acquire.
void lock_release(py::handle store, py::handle key, py::handle value, bool retry = true) {
  held_tokens().erase(token_of(value));
  delete_if_holds(store, key, value, retry);
}

// The release after a failure, on a store reset first: no wait beyond the
// store's time-out, and no error of its own.
void lock_release_after_failure(py::handle store, py::handle key, py::handle value) {
  reset_store(store);
  try {
    lock_release(store, key, value, false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Acquires the component lock `key` in `store`; returns the entry's value. An
// entry of the earlier form (`legacy_key`, the bare identifier) is waited for
// as well, or broken when its holder is gone.
py::object lock_acquire(Call& c, py::handle store, py::handle key, py::handle legacy_key) {
  py::tuple value = holder_value();
  // Counted as held from before the entry is added: another thread of this
  // process must not take a new entry for a stale one.
  held_tokens().insert(token_of(value));
  py::object missing = new_sentinel();
  py::object sleep;  // looked up only when the lock is contended
  double delay = 0.001;
  auto wait = [&] {
    if (!sleep) sleep = py::module_::import("time").attr("sleep");
    {
      InterruptsTaken taken;
      sleep(delay);
    }
    delay = std::min(delay * 2, 0.05);
  };
  try {
    while (true) {
      if (truth(store.attr("add")(key, value, py::arg("retry") = true))) break;
      py::object current = store.attr("get")(key, py::arg("default") = missing, py::arg("retry") = true);
      if (current.is(missing)) continue;
      if (holder_is_gone(current)) {
        break_if_gone(c, store, key, current);
        continue;
      }
      wait();
    }
    while (true) {
      py::object current = store.attr("get")(legacy_key, py::arg("default") = missing, py::arg("retry") = true);
      if (current.is(missing) || !is_lock_entry(current)) break;
      if (holder_is_gone(current)) {
        break_if_gone(c, store, legacy_key, current);
        continue;
      }
      wait();
    }
    return std::move(value);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    // An interrupt may arrive after the entry was added: never leave it behind.
    InterruptsDeferred held(c, true);
    lock_release_after_failure(store, key, value);
    e.raise();
  }
}

// Key of the component lock of `self`.
py::object lock_key_of(py::handle self) {
  py::object id = self.attr("_id");
  return ostrel::steal(PyUnicode_Concat(py::str(kLockPrefix).ptr(), py::str(id).ptr()));
}

// Runs `body` while holding the component lock of `self` in its main store.
// Every writer and every clearing takes this one lock, and only it.
void locked(Call& c, py::handle self, py::handle store, const std::function<void()>& body) {
  py::object key = lock_key_of(self);
  py::object held = lock_acquire(c, store, key, self.attr("_id"));
  try {
    body();
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    InterruptsDeferred deferred(c, true);
    lock_release_after_failure(store, key, held);
    e.raise();
  }
  lock_release(store, key, held);
}

// ---------------------------------------------------------------------------
// Directory removal
// ---------------------------------------------------------------------------

bool is_hex2(const std::string& name) {
  return name.size() == 2 && std::all_of(name.begin(), name.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// Value-file directories of a store ("ab/cd/<name>.val").
bool only_value_files(const fs::path& dir, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    std::string name = it->path().filename().string();
    if (fs::is_directory(st) && depth < 2 && is_hex2(name)) {
      if (!only_value_files(it->path(), depth + 1)) return false;
    } else if (fs::is_regular_file(st) && depth == 2 && name.size() > 4 &&
               name.compare(name.size() - 4, 4, ".val") == 0) {
      continue;
    } else {
      return false;
    }
  }
  return !ec;
}

// True when `dir` is a real directory holding nothing but a component cache
// (main store, sub-store, their value files) or nothing at all.
bool only_cache_files(const fs::path& dir, bool top) {
  std::error_code ec;
  fs::file_status self = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(self)) return false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    std::string name = it->path().filename().string();
    if (fs::is_regular_file(st) &&
        (name == "cache.db" || name == "cache.db-wal" || name == "cache.db-shm" || name == "cache.db-journal")) {
      continue;
    }
    if (fs::is_directory(st) && top && name == kSubCache) {
      if (!only_cache_files(it->path(), false)) return false;
      continue;
    }
    if (fs::is_directory(st) && is_hex2(name)) {
      if (!only_value_files(it->path(), 1)) return false;
      continue;
    }
    return false;
  }
  return !ec;
}

// ---------------------------------------------------------------------------
// Helpers of the component
// ---------------------------------------------------------------------------

// str(value) as UTF-8 for a message; a lone surrogate (a file name that is
// not UTF-8, as os.fsdecode gives it) is written as its escape.
std::string message_text(py::handle value) {
  py::bytes data = ostrel::text_of(value).attr("encode")("utf-8", "backslashreplace");
  return data.cast<std::string>();
}

// The component's name as text, for messages.
std::string name_of(py::handle self) { return message_text(self.attr("_name")); }

// " in '<dir>'" for messages; empty without a directory.
std::string in_dir(py::handle dir) {
  if (dir.is_none()) return "";
  return " in '" + message_text(dir) + "'";
}

// "<class name>: <text>" of an exception.
std::string cause_of(py::handle exc) {
  return message_text(py::type::handle_of(exc).attr("__name__")) + ": " + message_text(exc);
}

// An error of the store's storage: the database (a full disk, an I/O error)
// or the file system.
bool is_storage_error(Call& c, py::error_already_set& e) {
  return e.matches(c.g("sqlite3").attr("Error")) || e.matches(PyExc_OSError);
}

// True for a full disk or an I/O error, from the file system or the database.
bool storage_exhausted(Call& c, py::handle exc) {
  if (py::isinstance(exc, PyExc_OSError)) {
    py::object number = exc.attr("errno");
    py::object codes = c.g("errno");
    return !number.is_none() && (number.equal(codes.attr("ENOSPC")) || number.equal(codes.attr("EIO")));
  }
  if (py::isinstance(exc, c.g("sqlite3").attr("Error"))) {
    std::string text = message_text(exc);
    return text.find("disk is full") != std::string::npos || text.find("disk I/O error") != std::string::npos;
  }
  return false;
}

std::string storage_advice(Call& c, py::handle exc) {
  return storage_exhausted(c, exc) ? " Check disk space and storage health." : "";
}

std::string non_serializable_message(py::handle self) {
  return "Error: The cache can't be written to disk because there are non-serializable objects in the component '" +
         name_of(self) + "'. Remove those objects from the component and try again.";
}

py::object disk_status(Call& c, const char* name) { return member(c, "OstrelDiskcacheStatus", name); }

// Shows a message of the disk cache on the component's standard error as a
// line of its own, so that messages shown one after another (the joins of a
// pipeline's writers) never run together.
void show_line(Call& c, py::handle self, py::handle message) {
  py::str text = ostrel::text_of(message);
  if (!truth(text.attr("endswith")("\n"))) text = py::str(text + py::str("\n"));
  show_stderr(c, self, text);
}

// A fresh token naming one write. Taken from the system's random source, so
// that forked processes never share one.
py::object new_generation(Call& c) { return c.g("os").attr("urandom")(16).attr("hex")(); }

// First step of every write and clear, one transaction: no reader accepts the
// store's contents from here on. `status` replaces the status entry, which
// goes when it is none.
void withdraw(py::handle store, py::handle status) {
  ostrel::with(store.attr("transact")(py::arg("retry") = true), [&](py::object) {
    store.attr("delete")(kCommitKey, py::arg("retry") = true);
    if (status.is_none()) {
      store.attr("delete")("status", py::arg("retry") = true);
    } else {
      store_set(store, py::str("status"), status);
    }
  });
}

// ---------------------------------------------------------------------------
// Reading
//
// Readers open a store's database read-only and never through the store
// library (whose opening writes its settings and creates SQLite's log and
// index files): nothing in the directory read is created, replaced or
// changed, and nothing is waited on. How a database is read depends on who
// has it open:
//  * a process has it open (a writer, a clear): its log and the log's index
//    are read shared, read-only, as SQLite reads them;
//  * nobody has it open and its log holds nothing to recover (no log, or a
//    log without a frame): the database file is read as it stands;
//  * nobody has it open and its log holds frames (its last writer was killed
//    with the database open): the database and its log are read from a
//    private copy, which SQLite recovers. The log's index that such a writer
//    left may describe another log than the one there; SQLite's read-only
//    readers retry on such an index for about 10 s before they give up,
//    and only a writer could repair it.
// Without an open connection nothing keeps a writer from starting while the
// files are read: a reader of the last two kinds counts its reads as changed
// when any of the files changed meanwhile. Every value read is checked
// against what its write recorded.
// ---------------------------------------------------------------------------

// The bytes that identify a value the store keeps in the database as it is
// (the library's raw mode): its type and its content.
py::object raw_payload(py::handle value) {
  if (PyBytes_Check(value.ptr())) return py::bytes("b") + py::reinterpret_borrow<py::object>(value);
  if (PyUnicode_Check(value.ptr())) return py::bytes("s") + value.attr("encode")("utf-8");
  if (PyFloat_Check(value.ptr())) return py::bytes("f") + value.attr("hex")().attr("encode")("ascii");
  if (PyLong_Check(value.ptr())) return py::bytes("i") + py::str(value).attr("encode")("ascii");
  if (PyMemoryView_Check(value.ptr())) {
    return py::bytes("b") + ostrel::steal(PyBytes_FromObject(value.ptr()));
  }
  return py::bytes("?") + ostrel::steal(PyObject_Repr(value.ptr())).attr("encode")("utf-8", "backslashreplace");
}

// CRC-32C (Castagnoli) tables for eight bytes at a time.
const uint32_t (&crc32c_tables())[8][256] {
  static const auto* tables = [] {
    auto* t = new uint32_t[8][256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
  }();
  return *reinterpret_cast<const uint32_t(*)[8][256]>(tables);
}

uint32_t crc32c_by_table(uint32_t crc, const unsigned char* p, size_t n) {
  const auto& t = crc32c_tables();
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_by_instruction(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// Long runs are summed as three interleaved streams of kStripe bytes each,
// which the processor works on at once (about three times one stream's
// speed); the three sums are then joined. Moving a sum past `len` zero bytes
// is linear in the sum: tables give it for the stripe and for two stripes.
constexpr size_t kStripe = 4096;

const uint32_t (&crc32c_shift_tables())[2][4][256] {
  static const auto* tables = [] {
    auto* t = new uint32_t[2][4][256];
    static const unsigned char zeros[2 * kStripe] = {};
    for (int k = 0; k < 2; ++k) {
      uint32_t bit_image[32];
      for (int b = 0; b < 32; ++b) bit_image[b] = crc32c_by_instruction(1u << b, zeros, kStripe * (k + 1));
      for (int byte = 0; byte < 4; ++byte) {
        for (uint32_t v = 0; v < 256; ++v) {
          uint32_t image = 0;
          for (int b = 0; b < 8; ++b) {
            if (v & (1u << b)) image ^= bit_image[8 * byte + b];
          }
          t[k][byte][v] = image;
        }
      }
    }
    return t;
  }();
  return *reinterpret_cast<const uint32_t(*)[2][4][256]>(tables);
}

__attribute__((target("sse4.2"))) uint32_t crc32c_three_way(uint32_t crc, const unsigned char* p, size_t n) {
  if (n >= 3 * kStripe) {
    const auto& shift = crc32c_shift_tables();
    auto moved = [&](int k, uint32_t v) {
      return shift[k][0][v & 0xFF] ^ shift[k][1][(v >> 8) & 0xFF] ^ shift[k][2][(v >> 16) & 0xFF] ^
             shift[k][3][v >> 24];
    };
    while (n >= 3 * kStripe) {
      uint64_t a = crc, b = 0, c = 0;
      for (size_t i = 0; i < kStripe; i += 8) {
        uint64_t x, y, z;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, p + kStripe + i, 8);
        std::memcpy(&z, p + 2 * kStripe + i, 8);
        a = _mm_crc32_u64(a, x);
        b = _mm_crc32_u64(b, y);
        c = _mm_crc32_u64(c, z);
      }
      crc = moved(1, static_cast<uint32_t>(a)) ^ moved(0, static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(c);
      p += 3 * kStripe;
      n -= 3 * kStripe;
    }
  }
  return crc32c_by_instruction(crc, p, n);
}
#endif

// The CRC-32C register after `n` more bytes (no inversion at either end):
// with the processor's instruction where it has one (x86-64 with SSE 4.2:
// about 20 GB/s on data in the cache), else by table (about 1.5 GB/s).
uint32_t crc32c_extend(uint32_t state, const unsigned char* p, size_t n) {
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) return crc32c_three_way(state, p, n);
#endif
  return crc32c_by_table(state, p, n);
}

// CRC-32C (Castagnoli) of `n` bytes.
uint32_t crc32c(const unsigned char* p, size_t n) { return ~crc32c_extend(0xFFFFFFFFu, p, n); }

// Bytes summed with the GIL held; longer runs are summed without it.
constexpr size_t kSumWithGil = 1u << 16;

// The check of a stored value: its storage mode, and the size and CRC-32C of
// the bytes (a bytes object) that hold it. A large value is summed without
// the GIL.
py::object value_check(py::handle mode, py::handle payload) {
  if (!PyBytes_Check(payload.ptr())) ostrel::raise(PyExc_TypeError, "a stored value's bytes must be bytes");
  const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(payload.ptr()));
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr()));
  uint32_t sum;
  if (size < kSumWithGil) {
    sum = crc32c(data, size);
  } else {
    ostrel::GilRelease released;  // the bytes object is immutable and held by the caller
    sum = crc32c(data, size);
  }
  return py::make_tuple(mode, py::int_(size), py::int_(sum));
}

// What stat(2) tells of one of a database's files; `exists` is false when
// there is none.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stamp_of(const std::string& path) {
  FileStamp out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime = st.st_mtim;
  out.ctime = st.st_ctim;
  return out;
}

// A database file, its log ("-wal") and the log's index ("-shm").
struct DatabaseStamp {
  FileStamp db, log, index;

  explicit DatabaseStamp(const std::string& db_path)
      : db(stamp_of(db_path)), log(stamp_of(db_path + "-wal")), index(stamp_of(db_path + "-shm")) {}
  bool operator==(const DatabaseStamp& o) const { return db == o.db && log == o.log && index == o.index; }
};

// A log of this size holds its header and no frame.
constexpr off_t kLogHeaderBytes = 32;
// The byte of the log's index that every connection to the database holds a
// shared lock on while it is open.
constexpr unsigned long long kIndexOpenByte = 128;

// False when no process has the database of the log's index `index` open:
// the system's table of file locks shows no lock on its open byte. True when
// one does, or when the table cannot be read. Locks are matched by inode
// number only, as some file systems show another device number there than
// stat does. Locks of processes in another PID namespace are not shown: a
// database open there counts as closed, and its reader then finds the files
// changed if that process writes meanwhile.
bool database_open_elsewhere(const FileStamp& index) {
  if (!index.exists) return false;  // a connection to the database keeps its index file
  std::ifstream table("/proc/locks");
  if (!table) return true;
  std::string line;
  while (std::getline(table, line)) {
    // "1: POSIX  ADVISORY  READ 1234 fe:00:2155459 128 128" ("1: -> ..." for a waiter)
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    for (size_t i = 0; i + 2 < fields.size(); ++i) {
      const std::string& id = fields[i];
      if (std::count(id.begin(), id.end(), ':') != 2) continue;
      char* rest = nullptr;
      unsigned long long ino = std::strtoull(id.c_str() + id.rfind(':') + 1, &rest, 10);
      if (*rest != '\0' || ino != static_cast<unsigned long long>(index.ino)) break;
      unsigned long long first = std::strtoull(fields[i + 1].c_str(), nullptr, 10);
      unsigned long long last = fields[i + 2] == "EOF" ? ~0ull : std::strtoull(fields[i + 2].c_str(), nullptr, 10);
      if (first <= kIndexOpenByte && kIndexOpenByte <= last) return true;
      break;
    }
  }
  return false;
}

// A value file being read, whole or by pickle.load (see `_OstrelValueFile`):
// every byte is counted and, when its write recorded a check, summed as it
// lands where the reader puts it.
struct ValueFile {
  int fd = -1;
  bool summing = false;
  uint32_t state = 0xFFFFFFFFu;  // the CRC-32C register
  unsigned long long count = 0;  // bytes read
  unsigned long long size = 0;   // the file's size when it was opened

  ValueFile() = default;
  ValueFile(const ValueFile&) = delete;
  ValueFile& operator=(const ValueFile&) = delete;
  ~ValueFile() {
    if (fd >= 0) ::close(fd);
  }

  unsigned long long left() const { return count < size ? size - count : 0; }

  // Reads up to `n` bytes into `p`, fewer only at the file's end; false, with
  // errno set, on an error. Touches no Python object.
  bool fill(unsigned char* p, size_t n, size_t& got) {
    constexpr size_t kChunk = 1u << 20;  // summed while it is still in the cache
    got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, p + got, std::min(n - got, kChunk));
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) break;
      if (summing) state = crc32c_extend(state, p + got, static_cast<size_t>(r));
      got += static_cast<size_t>(r);
      count += static_cast<unsigned long long>(r);
    }
    return true;
  }

  // fill, without the GIL for a large read; raises OSError on an error.
  size_t fill_or_raise(unsigned char* p, size_t n) {
    size_t got = 0;
    bool ok;
    int error = 0;
    if (n < kSumWithGil) {
      ok = fill(p, n, got);
      error = errno;
    } else {
      ostrel::GilRelease released;
      ok = fill(p, n, got);
      error = errno;
    }
    if (!ok) {
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      ostrel::throw_error();
    }
    return got;
  }

  // Reads the rest of the file, so that its size and sum cover every byte.
  void drain() {
    std::vector<unsigned char> scratch(1u << 16);
    while (fill_or_raise(scratch.data(), scratch.size()) == scratch.size()) {
    }
  }

  // The check of what was read: as value_check gives it for the same bytes.
  py::object check(py::handle mode) const { return py::make_tuple(mode, py::int_(count), py::int_(~state)); }
};

constexpr const char* kValueFileCapsule = "ostrel_core.components.tamrel.ValueFile";

// The ValueFile of an `_OstrelValueFile`; `holder` keeps it alive.
ValueFile& value_file_of(py::handle file, py::object& holder) {
  holder = file.attr("_state");
  void* p = PyCapsule_GetPointer(holder.ptr(), kValueFileCapsule);
  if (p == nullptr) ostrel::throw_error();
  return *static_cast<ValueFile*>(p);
}

// read(size=-1) of `_OstrelValueFile`: at most `size` bytes (all that is
// left when negative or None), fewer only at the end of the file.
py::object value_file_read(Call& c) {
  py::object holder;
  ValueFile& f = value_file_of(c[0], holder);
  unsigned long long want = f.left();
  if (!c[1].is_none()) {
    long long asked = PyLong_AsLongLong(c[1].ptr());
    if (asked == -1 && PyErr_Occurred()) ostrel::throw_error();
    if (asked >= 0) want = std::min(want, static_cast<unsigned long long>(asked));
  }
  if (want > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) want = PY_SSIZE_T_MAX;
  py::object out = ostrel::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want)));
  auto* data = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
  size_t got = f.fill_or_raise(data, static_cast<size_t>(want));
  if (got < want) {
    return ostrel::steal(PyBytes_FromStringAndSize(reinterpret_cast<char*>(data), static_cast<Py_ssize_t>(got)));
  }
  return out;
}

// readinto(buffer) of `_OstrelValueFile`: fills the caller's buffer (the
// object being unpickled), fewer bytes only at the end of the file.
py::object value_file_readinto(Call& c) {
  py::object holder;
  ValueFile& f = value_file_of(c[0], holder);
  Py_buffer view;
  if (PyObject_GetBuffer(c[1].ptr(), &view, PyBUF_WRITABLE) != 0) ostrel::throw_error();
  size_t got = 0;
  try {
    got = f.fill_or_raise(static_cast<unsigned char*>(view.buf), static_cast<size_t>(view.len));
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return py::int_(got);
}

// readline(size=-1) of `_OstrelValueFile`: up to and including the next line
// end (pickles of protocols before 4 name classes by lines of text).
py::object value_file_readline(Call& c) {
  py::object holder;
  ValueFile& f = value_file_of(c[0], holder);
  long long limit = -1;
  if (!c[1].is_none()) {
    limit = PyLong_AsLongLong(c[1].ptr());
    if (limit == -1 && PyErr_Occurred()) ostrel::throw_error();
  }
  std::string line;
  unsigned char ch = 0;
  while ((limit < 0 || static_cast<long long>(line.size()) < limit) && f.fill_or_raise(&ch, 1) == 1) {
    line.push_back(static_cast<char>(ch));
    if (ch == '\n') break;
  }
  return py::bytes(line);
}

// A store's database opened read-only (see Reading above); values are
// decoded as the store library decodes them, and checked.
class Reader {
 public:
  Reader(Call& c, py::handle dir) : c_(c), dir_(py::reinterpret_borrow<py::object>(dir)) {
    py::object db = c.g("os").attr("path").attr("abspath")(join_path(c, dir, "cache.db"));
    db_path_ = py::bytes(c.g("os").attr("fsencode")(db)).cast<std::string>();
    disk_ = c.g("diskcache").attr("Disk")(dir, 0, c.g("pickle").attr("HIGHEST_PROTOCOL"));
    files_ = std::make_unique<DatabaseStamp>(db_path_);
    if (files_->log.exists && database_open_elsewhere(files_->index)) {
      if (open_shared(db)) {
        files_.reset();
        return;
      }
      // The log's index cannot be used read-only (the last writer was
      // killed before it could leave it in order): read from a copy.
      files_ = std::make_unique<DatabaseStamp>(db_path_);
      open_copy(db);
    } else if (!files_->log.exists || files_->log.size <= kLogHeaderBytes) {
      open_as_it_stands(db);
    } else {
      open_copy(db);
    }
  }
  // A reader on the connection `con` of the caller, which stays open.
  Reader(Call& c, py::handle dir, py::handle con)
      : c_(c), dir_(py::reinterpret_borrow<py::object>(dir)), con_(py::reinterpret_borrow<py::object>(con)) {
    disk_ = c.g("diskcache").attr("Disk")(dir, 0, c.g("pickle").attr("HIGHEST_PROTOCOL"));
  }
  ~Reader() {
    if (owned_) ostrel::undo_in_destructor([&] { con_.attr("close")(); });
    if (copy_) {
      ostrel::undo_in_destructor([&] { c_.g("shutil").attr("rmtree")(copy_, py::arg("ignore_errors") = true); });
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // False when the database's files changed since the reader opened them:
  // what was read may mix two states of the store. Always true for a
  // database read shared, where SQLite keeps each read whole.
  bool unchanged() const { return !files_ || DatabaseStamp(db_path_) == *files_; }

  // The value of `key`, or `missing` when there is none. A value whose bytes
  // differ from `check` (what its write recorded; none: not checked) reads as
  // `missing` too, and its key is kept in `damaged`.
  py::object get(py::handle key, py::handle missing, py::handle check = py::none()) {
    py::object rows = con_.attr("execute")("SELECT mode, filename, value FROM Cache WHERE key = ? AND raw = ?",
                                           disk_.attr("put")(key))
                          .attr("fetchall")();
    py::tuple found = ostrel::snapshot(rows);
    if (found.empty()) return py::reinterpret_borrow<py::object>(missing);
    py::tuple row = ostrel::snapshot(found[0]);
    if (row.size() != 3) ostrel::raise(PyExc_ValueError, "malformed cache row");
    py::object mode = row[0], filename = row[1], value = row[2];
    if (!filename.is_none()) return read_file(key, mode, filename, missing, check);
    py::object core = c_.g("diskcache").attr("core");
    bool raw = mode.equal(core.attr("MODE_RAW"));
    py::object payload;
    if (raw) {
      if (check.is_none()) return value;
      payload = raw_payload(value);
    } else {
      payload = ostrel::steal(PyBytes_FromObject(value.ptr()));
    }
    if (!check.is_none() && value_check(mode, payload).not_equal(check)) return damage(key, missing);
    if (raw) return value;
    return decode(mode, payload);
  }

  // Every key, in the library's order.
  py::tuple keys() {
    py::object rows = con_.attr("execute")("SELECT key, raw FROM Cache ORDER BY key ASC, raw ASC").attr("fetchall")();
    py::tuple found = ostrel::snapshot(rows);
    py::tuple out(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      py::tuple pair = ostrel::snapshot(found[i]);
      if (pair.size() != 2) ostrel::raise(PyExc_ValueError, "malformed cache row");
      out[i] = disk_.attr("get")(pair[0], pair[1]);
    }
    return out;
  }

  // Key of the first value whose bytes differ from its check, or none.
  py::object damaged = py::none();

 private:
  py::object connect(py::handle target, const char* options) {
    std::string uri = "file:" + std::string(ostrel::text_of(c_.g("_url_quote")(target))) + options;
    return c_.g("sqlite3").attr("connect")(uri, py::arg("uri") = true, py::arg("isolation_level") = py::none());
  }

  // Shares the log and its index with the process that has them open; false
  // when SQLite cannot read them so.
  bool open_shared(py::handle db) {
    con_ = connect(c_.g("os").attr("fsencode")(db), "?mode=ro&readonly_shm=1");
    owned_ = true;
    try {
      con_.attr("execute")("SELECT count(*) FROM sqlite_master").attr("fetchall")();
      return true;
    } catch (py::error_already_set& e) {
      if (!e.matches(c_.g("sqlite3").attr("Error"))) throw;
    }
    con_.attr("close")();
    owned_ = false;
    return false;
  }

  // The database file as it stands (SQLite's immutable mode: no lock, no log,
  // no index).
  void open_as_it_stands(py::handle db) {
    con_ = connect(c_.g("os").attr("fsencode")(db), "?mode=ro&immutable=1");
    owned_ = true;
  }

  // The database and its log, copied to a private directory and recovered
  // there; value files are still read in place.
  void open_copy(py::handle db) {
    // Not interrupted until the copy is this reader's, which removes it; a
    // noted interrupt is raised by the code that runs next.
    InterruptsDeferred deferred(c_);
    copy_ = c_.g("tempfile").attr("mkdtemp")(py::arg("prefix") = "ostrel-cache-read-");
    try {
      py::object copy_file = c_.g("shutil").attr("copyfile");
      py::object copy_db = join_path(c_, copy_, "cache.db");
      copy_file(db, copy_db);
      py::object log = db + py::str("-wal");
      if (truth(c_.g("os").attr("path").attr("exists")(log))) copy_file(log, copy_db + py::str("-wal"));
      con_ = c_.g("sqlite3").attr("connect")(copy_db, py::arg("isolation_level") = py::none());
      owned_ = true;
    } catch (py::error_already_set&) {
      c_.g("shutil").attr("rmtree")(copy_, py::arg("ignore_errors") = true);
      copy_ = py::object();
      throw;
    }
  }

  py::object damage(py::handle key, py::handle missing) {
    if (damaged.is_none()) damaged = py::reinterpret_borrow<py::object>(key);
    return py::reinterpret_borrow<py::object>(missing);
  }

  py::object decode(py::handle mode, py::handle payload) {
    py::object core = c_.g("diskcache").attr("core");
    if (mode.equal(core.attr("MODE_BINARY"))) return py::reinterpret_borrow<py::object>(payload);
    if (mode.equal(core.attr("MODE_TEXT"))) return payload.attr("decode")("utf-8");
    if (mode.equal(core.attr("MODE_PICKLE"))) return c_.g("pickle").attr("loads")(payload);
    ostrel::raise(PyExc_ValueError, "unknown storage mode in the cache");
  }

  // A value kept in a file of its own, read once, straight into the object
  // it becomes (a pickled value through pickle.load), and checked there: a
  // value whose bytes differ from its check is dropped and reads as missing,
  // whatever its unpickling gave or raised.
  py::object read_file(py::handle key, py::handle mode, py::handle filename, py::handle missing,
                       py::handle check) {
    py::object path = c_.g("os").attr("path").attr("join")(dir_, filename);
    py::object file = c_.g("_OstrelValueFile")();
    auto* state = new ValueFile();
    PyObject* capsule = PyCapsule_New(state, kValueFileCapsule, [](PyObject* cap) {
      delete static_cast<ValueFile*>(PyCapsule_GetPointer(cap, kValueFileCapsule));
    });
    if (capsule == nullptr) {
      delete state;
      ostrel::throw_error();
    }
    py::object holder = ostrel::steal(capsule);  // keeps `state` alive here, whatever unpickling runs
    file.attr("_state") = holder;
    std::string raw = py::bytes(c_.g("os").attr("fsencode")(path)).cast<std::string>();
    state->fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (state->fd < 0 || ::fstat(state->fd, &st) != 0) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      ostrel::throw_error();
    }
    state->size = static_cast<unsigned long long>(st.st_size);
    state->summing = !check.is_none();
    if (state->summing) {
      // A file cut short or grown is damaged before anything of it is read.
      py::tuple expected = py::reinterpret_borrow<py::tuple>(check);
      if (expected.size() != 3 || py::int_(state->size).not_equal(expected[1])) return damage(key, missing);
    }
    py::object core = c_.g("diskcache").attr("core");
    py::object value;
    ostrel::PythonError failure;
    if (mode.equal(core.attr("MODE_PICKLE"))) {
      try {
        value = c_.g("pickle").attr("load")(file);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = ostrel::PythonError(e);
      }
      if (state->summing) state->drain();
    } else {
      value = file.attr("read")();
    }
    if (state->summing && state->check(mode).not_equal(check)) return damage(key, missing);
    if (failure) failure.raise();
    if (mode.equal(core.attr("MODE_PICKLE"))) return value;
    return decode(mode, value);
  }

  Call& c_;
  py::object dir_, con_, disk_;
  py::object copy_;  // the directory of a private copy of the database, if one is read
  bool owned_ = false;
  std::string db_path_;
  // The files as they were opened; none for a database read shared.
  std::unique_ptr<DatabaseStamp> files_;
};

// Why a cache with the damaged value `key` is not read.
std::string damage_cause(py::handle key) {
  return "its value '" + message_text(key) +
         "' is damaged (its size or checksum differs from what was written)";
}

// A commit entry: the write's token, the names of its outputs and, but for
// caches written before checks existed, the checks of its outputs (in the
// order of the names) and of the main store's values (a dict by key).
struct Commit {
  py::object token = py::none();
  py::object names = py::tuple();
  py::object output_checks = py::none();
  py::object main_checks = py::none();

  py::object main_check(const char* key) const {
    if (main_checks.is_none()) return py::none();
    py::dict checks = py::reinterpret_borrow<py::dict>(main_checks);
    return checks.contains(key) ? py::object(checks[key]) : py::none();
  }
};

// Parses a commit entry; false when `value` is none.
bool parse_commit(py::handle value, Commit& out) {
  if (!PyTuple_CheckExact(value.ptr())) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
  if (n != 2 && n != 4) return false;
  py::tuple t = py::reinterpret_borrow<py::tuple>(value);
  if (!PyUnicode_CheckExact(t[0].ptr()) || !PyTuple_CheckExact(t[1].ptr())) return false;
  if (n == 4) {
    if (!PyTuple_CheckExact(t[2].ptr()) || !PyDict_CheckExact(t[3].ptr())) return false;
    if (PyTuple_GET_SIZE(t[2].ptr()) != PyTuple_GET_SIZE(t[1].ptr())) return false;
    out.output_checks = t[2];
    out.main_checks = t[3];
  }
  out.token = t[0];
  out.names = t[1];
  return true;
}

// True while the main store holds the write `token` complete, and held it
// through everything `store` read; a token of none stands for a cache written
// before commit entries existed, still cached. The status is read before the
// commit entry.
bool generation_holds(Call& c, Reader& store, py::handle token) {
  py::object missing = new_sentinel();
  py::object status = store.get(py::str("status"), missing);
  if (status.is(missing) || status.not_equal(disk_status(c, "CACHED"))) return false;
  py::object entry = store.get(py::str(kCommitKey), missing);
  bool holds;
  if (token.is_none()) {
    holds = entry.is(missing);
  } else {
    Commit commit;
    holds = parse_commit(entry, commit) && commit.token.equal(token);
  }
  return holds && store.unchanged();
}

// Output names of a cache without commit entry: the sub-store's keys, less a
// lock entry of the earlier form (keyed by the identifier).
py::object legacy_names(Call& c, py::handle self, py::handle dir) {
  py::list out;
  py::object sub_dir = join_path(c, dir, kSubCache);
  if (!store_exists(c, sub_dir)) return py::tuple(out);
  py::object id = self.attr("_id");
  Reader sub(c, sub_dir);
  py::object missing = new_sentinel();
  for (py::handle k : sub.keys()) {
    if (PyUnicode_CheckExact(k.ptr()) && k.equal(id) && is_lock_entry(sub.get(k, missing))) continue;
    out.append(k);
  }
  return py::tuple(out);
}

// How a read of a cache's outputs went.
enum class Outputs { Complete, Missing, Changed };

// Reads the outputs named by `commit` from the sub-store of `dir` into `out`,
// each checked against its check there (unchecked for a commit without
// checks). A damaged one is reported in `report`; Changed when the sub-store
// changed while it was read.
Outputs read_outputs(Call& c, py::handle dir, const Commit& commit, py::dict& out, Reader& report) {
  py::tuple names = py::reinterpret_borrow<py::tuple>(commit.names);
  if (names.empty()) return Outputs::Complete;
  py::object sub_dir = join_path(c, dir, kSubCache);
  if (!store_exists(c, sub_dir)) return Outputs::Missing;
  Reader sub(c, sub_dir);
  py::object missing = new_sentinel();
  Outputs outcome = Outputs::Complete;
  for (size_t i = 0; i < names.size(); ++i) {
    py::object check = commit.output_checks.is_none()
                           ? py::none()
                           : py::object(py::reinterpret_borrow<py::tuple>(commit.output_checks)[i]);
    py::object value = sub.get(names[i], missing, check);
    if (!sub.damaged.is_none()) {
      report.damaged = sub.damaged;
      break;
    }
    if (value.is(missing)) {
      outcome = Outputs::Missing;
      break;
    }
    out[names[i]] = value;
  }
  return sub.unchanged() ? outcome : Outputs::Changed;
}

// The component reads its disk cache no more: it was removed, cleared or
// rewritten by someone else, or cannot be read. The directory is left as it
// is and no longer the component's.
void stop_reading(Call& c, py::handle self, py::handle dir, const std::string& cause) {
  module_logger(c).attr("warning")("The disk cache of component '%s' in '%s' is no longer read: %s",
                                   self.attr("_name"), dir, py::str(cause));
  self.attr("_diskcache_status") = disk_status(c, "UNCACHED");
  self.attr("_diskcache_dir") = py::none();
  self.attr("_diskcache_generation") = py::none();
}

// Runs `read` on the main store in `dir`, given the component's commit entry
// there, then checks that the component's write still stands. False when the
// store is gone, a read fails, a value is damaged or the write no longer
// stands; the component then reads that cache no more.
bool read_checked(Call& c, py::handle self, py::handle dir,
                  const std::function<void(Reader&, const Commit&)>& read) {
  if (!store_exists(c, dir)) {
    stop_reading(c, self, dir, "the cache was removed");
    return false;
  }
  py::object token = self.attr("_diskcache_generation");
  bool holds = false;
  py::object damaged = py::none();
  try {
    Reader store(c, dir);
    py::object missing = new_sentinel();
    py::object entry = store.get(py::str(kCommitKey), missing);
    Commit commit;
    // Another write's values are not read: the check that follows fails.
    bool ours = token.is_none() ? entry.is(missing) : parse_commit(entry, commit) && commit.token.equal(token);
    if (ours) {
      read(store, commit);
      damaged = store.damaged;
      // A value that differs from its check while the write no longer holds
      // was changed by the writer that replaced it.
      holds = generation_holds(c, store, token);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    stop_reading(c, self, dir, cause_of(e.value()));
    return false;
  }
  if (!holds) {
    stop_reading(c, self, dir, "it was cleared or rewritten since this component wrote or loaded it");
    return false;
  }
  if (!damaged.is_none()) {
    stop_reading(c, self, dir, damage_cause(damaged));
    return false;
  }
  return true;
}

// One entry of the main store, checked to belong to the component's write.
py::object read_main_entry(Call& c, py::handle self, py::handle dir, const char* key) {
  py::object missing = new_sentinel();
  py::object out = missing;
  auto read = [&](Reader& store, const Commit& commit) {
    out = store.get(py::str(key), missing, commit.main_check(key));
  };
  if (!read_checked(c, self, dir, read)) {
    return py::none();
  }
  if (out.is(missing)) {
    // A cache of the earlier form may lack an entry, which then reads as none.
    if (self.attr("_diskcache_generation").is_none()) return py::none();
    stop_reading(c, self, dir, std::string("its entry '") + key + "' is missing");
    return py::none();
  }
  return out;
}

// Memory-first output view shared by module_statements, last_output and captured.
py::object output_view(Call& c, const char* memory_attr, const char* key, bool directory_from_property,
                       bool failed_too) {
  py::object self = c[0];
  py::object status = self.attr("status");
  py::object successful = member(c, "OstrelComponentStatus", "SUCCESSFUL");
  if (failed_too) {
    if (status.not_equal(successful) && status.not_equal(member(c, "OstrelComponentStatus", "FAILED"))) {
      return py::none();
    }
  } else if (status.not_equal(successful)) {
    return py::none();
  }
  py::object value = self.attr(memory_attr);
  if (!value.is_none()) return value;
  py::object current = self.attr("diskcache_status");
  if (!current.equal(disk_status(c, "CACHED"))) return py::none();
  py::object dir = directory_from_property ? self.attr("diskcache_dir") : self.attr("_diskcache_dir");
  return read_main_entry(c, self, dir, key);
}

// The `outputs` map: each module statement evaluated in this module's
// namespace, then the non-module objects.
py::object combine_outputs(Call& c, py::handle self, py::handle module_statements, py::handle non_module_outputs) {
  py::dict value;
  if (truth(module_statements)) {
    py::dict globals = c.globals();
    py::object evaluate = c.g("eval");
    for (auto& item : ostrel::snapshot_items(module_statements)) {
      py::dict locals;
      locals["self"] = self;
      locals["module_statements"] = module_statements;
      locals["non_module_outputs"] = non_module_outputs;
      locals["sym"] = item.first;
      locals["stmt"] = item.second;
      locals["value"] = value;
      value[item.first] = evaluate(item.second, globals, locals);
    }
  }
  if (truth(non_module_outputs)) {
    for (auto& item : ostrel::snapshot_items(non_module_outputs)) value[item.first] = item.second;
  }
  if (value.empty()) return py::none();
  return std::move(value);
}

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

// True when the str `text` holds a code point of the surrogate range.
bool has_lone_surrogate(py::handle text) {
  PyObject* t = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(t) < 0) ostrel::throw_error();
#endif
  Py_ssize_t n = PyUnicode_GET_LENGTH(t);
  const void* data = PyUnicode_DATA(t);
  switch (PyUnicode_KIND(t)) {
    case PyUnicode_1BYTE_KIND:
      return false;
    case PyUnicode_2BYTE_KIND: {
      const Py_UCS2* p = static_cast<const Py_UCS2*>(data);
      return std::any_of(p, p + n, [](Py_UCS2 ch) { return ch >= 0xD800 && ch <= 0xDFFF; });
    }
    default: {
      const Py_UCS4* p = static_cast<const Py_UCS4*>(data);
      return std::any_of(p, p + n, [](Py_UCS4 ch) { return ch >= 0xD800 && ch <= 0xDFFF; });
    }
  }
}

// `store` of the writers' serialisation: a value that plain pickle would refer
// to by name (a function or class defined in a notebook) is written by value
// with cloudpickle; plain pickle reads either form. The check of every value
// stored (see value_check) is kept by key in the instance's `_ostrel_checks`,
// for the write's commit entry.
py::object disk_store(Call& c) {
  py::object self = c[0];
  py::object value = c[1];
  py::object read = c[2];
  py::object key = c[3];
  py::object base = c.g("diskcache").attr("Disk");
  py::object core = c.g("diskcache").attr("core");
  if (truth(read)) return base.attr("store")(self, value, read, key);
  {
    // Nothing of this value is stored yet: an interrupt noted so far is
    // raised here (see Interrupts).
    InterruptsTaken taken;
  }
  auto record = [&](py::handle mode, py::handle payload) {
    if (!py::hasattr(self, "_ostrel_checks")) self.attr("_ostrel_checks") = py::dict();
    self.attr("_ostrel_checks")[key] = value_check(mode, payload);
  };
  PyTypeObject* type = Py_TYPE(value.ptr());
  bool plain = type == &PyBytes_Type;
  // Text is kept as UTF-8, which has no form for a lone surrogate (what
  // os.fsdecode makes of a file name that is not UTF-8): such text is pickled.
  if (type == &PyUnicode_Type) plain = !has_lone_surrogate(value);
  // SQLite keeps a NaN as NULL (it would read back as None): a NaN is pickled.
  if (type == &PyFloat_Type) plain = !std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  if (type == &PyLong_Type) {
    // Integers beyond 64 bits are pickled, here as every other object.
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (PyErr_Occurred()) ostrel::throw_error();
    plain = overflow == 0;
  }
  if (plain) {
    py::tuple stored = base.attr("store")(self, value, read, key);
    py::object mode = stored[1];
    if (mode.equal(core.attr("MODE_RAW"))) {
      record(mode, raw_payload(stored[3]));
    } else {
      record(mode, type == &PyUnicode_Type ? py::object(value.attr("encode")("utf-8")) : value);
    }
    return std::move(stored);
  }
  py::object data;
  {
    InterruptsTaken taken;  // the value's own pickling may take long
    data = c.g("cloudpickle").attr("dumps")(value, py::arg("protocol") = self.attr("pickle_protocol"));
  }
  py::object mode = core.attr("MODE_PICKLE");
  record(mode, data);
  Py_ssize_t size = PyObject_Length(data.ptr());
  if (size < 0) ostrel::throw_error();
  int small = PyObject_RichCompareBool(py::int_(size).ptr(), self.attr("min_file_size").ptr(), Py_LT);
  if (small < 0) ostrel::throw_error();
  if (small) return py::make_tuple(0, mode, py::none(), c.g("sqlite3").attr("Binary")(data));
  // Large values go to a file, as the library stores them, and are read back
  // with pickle.
  py::object stored = base.attr("store")(self, c.g("io").attr("BytesIO")(data), true, key);
  return py::make_tuple(stored[py::int_(0)], mode, stored[py::int_(2)], py::none());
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

}  // namespace

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

py::object diskcache_dir_get(Call& c) {
  py::object self = c[0];
  if (!truth(self.attr("use_diskcache"))) return py::none();
  return self.attr("_diskcache_dir");
}

py::object diskcache_status_get(Call& c) {
  py::object self = c[0];
  py::object uncached = member(c, "OstrelDiskcacheStatus", "UNCACHED");
  if (status_differs(c, self, "SUCCESSFUL")) return uncached;
  if (!truth(self.attr("use_diskcache"))) return uncached;
  if (self.attr("diskcache_dir").is_none()) return uncached;
  return self.attr("_diskcache_status");
}

py::object module_statements_get(Call& c) {
  return output_view(c, "_module_statements", "module_statements", true, false);
}

py::object last_output_get(Call& c) { return output_view(c, "_last_output", "last_output", false, false); }

py::object captured_get(Call& c) { return output_view(c, "_captured", "captured", false, true); }

py::object non_module_outputs_get(Call& c) {
  py::object self = c[0];
  if (status_differs(c, self, "SUCCESSFUL")) return py::none();
  py::object memory = self.attr("_non_module_outputs");
  if (!memory.is_none()) return memory;
  py::object current = self.attr("diskcache_status");
  if (!current.equal(disk_status(c, "CACHED"))) return py::none();
  py::object dir = self.attr("diskcache_dir");
  py::object token = self.attr("_diskcache_generation");
  py::dict out;
  Outputs outcome = Outputs::Complete;
  bool read = read_checked(c, self, dir, [&](Reader& store, const Commit& commit) {
    if (token.is_none()) {
      Commit legacy;
      legacy.names = legacy_names(c, self, dir);
      outcome = read_outputs(c, dir, legacy, out, store);
    } else {
      outcome = read_outputs(c, dir, commit, out, store);
    }
  });
  if (!read) return py::none();
  if (outcome != Outputs::Complete) {
    stop_reading(c, self, dir,
                 outcome == Outputs::Changed ? "it was cleared or rewritten since this component wrote or loaded it"
                                             : "some of its outputs are missing");
    return py::none();
  }
  if (out.empty()) return py::none();
  return std::move(out);
}

py::object outputs_get(Call& c) {
  py::object self = c[0];
  if (status_differs(c, self, "SUCCESSFUL")) return py::none();
  py::object cached = disk_status(c, "CACHED");
  py::object before = self.attr("diskcache_status");
  bool was_cached = before.equal(cached);
  py::object module_statements = self.attr("module_statements");
  py::object non_module_outputs = self.attr("non_module_outputs");
  // A cache that changed between the two reads was declined by the second:
  // what the first gave is not served alone.
  py::object after = self.attr("diskcache_status");
  if (was_cached && after.not_equal(cached)) return py::none();
  return combine_outputs(c, self, module_statements, non_module_outputs);
}

// ---------------------------------------------------------------------------
// Loading and clearing
// ---------------------------------------------------------------------------

py::object load_diskcache(Call& c) {
  py::object self = c[0];
  py::object cache_dir = c[1];
  if (!truth(self.attr("use_diskcache"))) return py::bool_(false);
  py::object path = c.g("os").attr("path");
  if (!truth(path.attr("exists")(cache_dir))) return py::bool_(false);
  if (!truth(path.attr("isdir")(cache_dir))) return py::bool_(false);
  // A directory without a store holds no cache; it is not touched.
  if (!store_exists(c, cache_dir)) return py::bool_(false);

  // A cache that is there but cannot be restored (unreadable or damaged
  // storage, an output whose module or class is gone, a write or clear going
  // on) is declined with one warning and left exactly as it is.
  auto decline = [&](const std::string& cause) {
    module_logger(c).attr("warning")("The disk cache of component '%s' in '%s' was not restored: %s",
                                     self.attr("_name"), cache_dir, py::str(cause));
    return py::bool_(false);
  };
  const char* changed = "it changed while it was read (another process writes or clears it)";
  py::object missing = new_sentinel();
  py::object status, identifier, code;
  py::object first_entry = missing;  // the commit entry that identifier and code belong to
  py::object damaged = py::none();
  bool unchanged = true;
  try {
    Reader store(c, cache_dir);
    status = store.get(py::str("status"), disk_status(c, "UNCACHED"));
    if (status.equal(disk_status(c, "CACHED"))) {
      Commit commit;
      first_entry = store.get(py::str(kCommitKey), missing);
      parse_commit(first_entry, commit);
      identifier = store.get(py::str("identifier"), py::none(), commit.main_check("identifier"));
      code = store.get(py::str("code"), py::none(), commit.main_check("code"));
      damaged = store.damaged;
    }
    unchanged = store.unchanged();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return decline(cause_of(e.value()));
  }
  if (!unchanged) return decline(changed);
  if (!damaged.is_none()) return decline(damage_cause(damaged));
  if (status.not_equal(disk_status(c, "CACHED"))) return py::bool_(false);
  ostrel::check_result("Optional[str]", identifier);
  if (identifier.is_none() || identifier.not_equal(self.attr("_id"))) return py::bool_(false);
  ostrel::check_result("Optional[str]", code);
  if (code.is_none() || code.not_equal(self.attr("_cell_code"))) return py::bool_(false);

  Commit commit;
  py::object summary, module_statements, last_output, captured, outputs;
  py::dict values;
  bool malformed = false;
  Outputs outcome = Outputs::Complete;
  bool holds = false;
  try {
    Reader store(c, cache_dir);
    py::object entry = store.get(py::str(kCommitKey), missing);
    // Written again since identifier and code were read: declined below.
    bool same = entry.is(missing) ? first_entry.is(missing) : !first_entry.is(missing) && entry.equal(first_entry);
    if (entry.is(missing)) {
      commit.names = legacy_names(c, self, cache_dir);
    } else if (!parse_commit(entry, commit)) {
      malformed = true;
    }
    if (!malformed) {
      summary = store.get(py::str("outputs_summary"), missing, commit.main_check("outputs_summary"));
      if (summary.is(missing)) summary = c.g("OstrelComponentOutputsSummaryModel")();
      module_statements = store.get(py::str("module_statements"), py::none(), commit.main_check("module_statements"));
      last_output = store.get(py::str("last_output"), py::none(), commit.main_check("last_output"));
      captured = store.get(py::str("captured"), py::none(), commit.main_check("captured"));
      if (store.damaged.is_none()) outcome = read_outputs(c, cache_dir, commit, values, store);
      damaged = store.damaged;
      // A value that differs from its check while the cache no longer holds
      // was changed by the writer that replaced it.
      holds = same && outcome != Outputs::Changed && generation_holds(c, store, commit.token);
    }
    if (malformed) return decline("its commit entry is damaged");
    if (!holds) return decline(changed);
    if (!damaged.is_none()) return decline(damage_cause(damaged));
    if (outcome == Outputs::Missing) return decline("some of its outputs are missing");
    outputs = combine_outputs(c, self, module_statements, values);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return decline(cause_of(e.value()));
  }

  // Reading is interrupted anywhere (it changes nothing); an interrupt from
  // here on is raised once the component is restored (see Interrupts).
  InterruptsDeferred deferred(c);
  self.attr("_non_module_outputs_names") = py::list(commit.names);
  self.attr("_outputs_summary") = summary;
  self.attr("_diskcache_status") = disk_status(c, "CACHED");
  self.attr("_diskcache_dir") = cache_dir;
  self.attr("_diskcache_generation") = commit.token;
  hold(c, self);
  self.attr("status") = member(c, "OstrelComponentStatus", "SUCCESSFUL");
  py::object shell = self.attr("_ipython_shell");
  if (!shell.is_none()) {
    // Memory copies still held take precedence, as for every output read.
    if (!self.attr("_module_statements").is_none() || !self.attr("_non_module_outputs").is_none()) {
      outputs = self.attr("outputs");
    }
    if (!outputs.is_none()) shell.attr("push")(outputs);
  }
  self.attr("clear_memory_cache")();
  deferred.end();
  return py::bool_(true);
}

py::object clear_diskcache(Call& c) {
  py::object self = c[0];
  bool rmtree = truth(c[1]);
  if (!truth(self.attr("use_diskcache"))) return py::none();
  py::object dir = self.attr("diskcache_dir");
  if (dir.is_none()) return py::none();
  // An interrupt ends the clear while it opens the cache or waits for the
  // lock; otherwise it is raised once the stores are emptied (see Interrupts).
  InterruptsDeferred deferred(c);
  bool withdrawn = false;
  try {
    ostrel::with(open_store_taking_interrupts(c, dir), [&](py::object store) {
      locked(c, self, store, [&] {
        // Withdrawn first: a clear killed at any later point leaves a cache
        // that no reader accepts, never a cached one with outputs missing.
        withdraw(store, py::none());
        withdrawn = true;
        ostrel::with(open_store(c, join_path(c, dir, kSubCache)),
                     [&](py::object sub) { sub.attr("clear")(py::arg("retry") = true); });
        empty_store(store, lock_key_of(self));
      });
    });
  } catch (py::error_already_set& e) {
    if (!is_storage_error(c, e)) throw;
    // The cache was withdrawn: this component reads it no more.
    if (withdrawn) self.attr("_diskcache_status") = disk_status(c, "FAILED");
    py::object error = c.g("OSError")("Error: The disk cache of component '" + name_of(self) + "'" + in_dir(dir) +
                                      " could not be cleared (" + cause_of(e.value()) + ")." +
                                      storage_advice(c, e.value()));
    ostrel::raise_from(error, e);
  }
  self.attr("_diskcache_status") = disk_status(c, "UNCACHED");
  self.attr("_diskcache_generation") = py::none();
  deferred.end();
  if (rmtree) {
    // Only a directory that holds nothing but this cache (or nothing) goes,
    // and never through a symbolic link.
    py::bytes raw = c.g("os").attr("fsencode")(dir);
    fs::path p(raw.cast<std::string>());
    if (only_cache_files(p, true)) {
      c.g("shutil").attr("rmtree")(py::arg("path") = dir, py::arg("ignore_errors") = true);
    } else {
      module_logger(c).attr("warning")(
          "Kept the cache directory '%s' of component '%s': it holds files that are not part of the cache.", dir,
          self.attr("_name"));
    }
  }
  return py::none();
}

namespace {

// True when another live component of this process holds the cache that
// `self` holds in `dir` (the same directory and the same write): a restore
// run again loads the cache before the component it replaces is collected.
bool held_by_another(Call& c, py::handle self, py::handle dir, py::handle token) {
  for (py::handle other : ostrel::snapshot(c.g(kHolders))) {
    if (other.is(self)) continue;
    py::object other_dir = other.attr("diskcache_dir");
    py::object other_token = other.attr("_diskcache_generation");
    if (other_dir.equal(dir) && other_token.equal(token)) return true;
  }
  return false;
}

}  // namespace

// Clears and removes the cache directory of a collected component, in one
// attempt that never waits: a collection runs on whatever thread drops the
// last reference, a writing one included, in the middle of any code. The main
// store's database is locked for writing at once or not at all; inside that
// transaction, the component lock must be free and the cache this
// component's own (the commit entry holding its token, or no complete cache
// there). Otherwise the directory is left as it is. Both stores are emptied
// and the directory removed while the database stays locked.
void clear_owned_diskcache(Call& c, py::handle self) {
  if (!truth(self.attr("use_diskcache"))) return;
  py::object dir = self.attr("diskcache_dir");
  if (dir.is_none() || !store_exists(c, dir)) return;
  py::object token = self.attr("_diskcache_generation");
  if (!py::getattr(self, kHolderPid, py::none()).equal(py::int_(static_cast<long>(getpid())))) return;
  if (held_by_another(c, self, dir, token)) return;
  // Never left halfway by an interrupt, which the code that runs next raises
  // (a finalizer's error is dropped).
  InterruptsDeferred deferred(c);
  py::object sub_dir = join_path(c, dir, kSubCache);
  auto open = [&](py::handle d) {
    py::object con = c.g("sqlite3").attr("connect")(join_path(c, d, "cache.db"), py::arg("timeout") = 0,
                                                    py::arg("isolation_level") = py::none());
    return c.g("contextlib").attr("closing")(con);
  };
  // Value files of the rows removed: (store directory, file name).
  std::vector<std::pair<py::object, py::object>> files;
  auto empty = [&](py::handle con, py::handle d) {
    py::object rows = con.attr("execute")("SELECT filename FROM Cache WHERE filename IS NOT NULL").attr("fetchall")();
    for (py::handle row : ostrel::snapshot(rows)) {
      files.emplace_back(py::reinterpret_borrow<py::object>(d), ostrel::snapshot(row)[0]);
    }
    con.attr("execute")("DELETE FROM Cache");
  };
  bool removed = false;
  bool kept = false;
  ostrel::with(open(dir), [&](py::object main) {
    // Fails at once ("database is locked") while another connection writes.
    main.attr("execute")("BEGIN IMMEDIATE");
    Reader store(c, dir, main);
    py::object missing = new_sentinel();
    if (!store.get(lock_key_of(self), missing).is(missing)) return;
    py::object legacy = store.get(self.attr("_id"), missing);
    if (!legacy.is(missing) && is_lock_entry(legacy)) return;
    py::object entry = store.get(py::str(kCommitKey), missing);
    bool own;
    if (entry.is(missing)) {
      py::object status = store.get(py::str("status"), missing);
      own = token.is_none() || status.is(missing) || status.not_equal(disk_status(c, "CACHED"));
    } else {
      Commit commit;
      own = parse_commit(entry, commit) && commit.token.equal(token);
    }
    if (!own) return;  // rolled back as the connection closes
    auto finish = [&](py::handle sub) {
      if (!sub.is_none()) {
        sub.attr("execute")("BEGIN IMMEDIATE");
        empty(sub, sub_dir);
      }
      empty(main, dir);
      py::bytes raw = c.g("os").attr("fsencode")(dir);
      if (only_cache_files(fs::path(raw.cast<std::string>()), true)) {
        c.g("shutil").attr("rmtree")(py::arg("path") = dir, py::arg("ignore_errors") = true);
        // Gone: the open transactions end on files that no longer exist.
        if (!truth(c.g("os").attr("path").attr("lexists")(dir))) {
          removed = true;
          return;
        }
      } else {
        kept = true;
      }
      main.attr("execute")("COMMIT");
      if (!sub.is_none()) sub.attr("execute")("COMMIT");
    };
    if (store_exists(c, sub_dir)) {
      ostrel::with(open(sub_dir), [&](py::object sub) { finish(sub); });
    } else {
      finish(py::none());
    }
  });
  if (!removed) {
    for (auto& file : files) c.g("diskcache").attr("Disk")(file.first).attr("remove")(file.second);
  }
  if (kept) {
    module_logger(c).attr("warning")(
        "Kept the cache directory '%s' of component '%s': it holds files that are not part of the cache.", dir,
        self.attr("_name"));
  }
}

void clear_after_run(Call& c, py::handle self) {
  try {
    self.attr("clear_diskcache")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    // The run's result stands; the old cache (withdrawn or not) is no longer
    // this component's, and the message says why it could not be cleared.
    py::object message = py::str(e.value());
    self.attr("_diskcache_status") = disk_status(c, "UNCACHED");
    self.attr("_diskcache_generation") = py::none();
    show_line(c, self, message);
  }
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

py::object write_diskcache_body(Call& c) {
  py::object self = c[0];
  py::object cache_dir = c[1];
  // Interrupts are taken before each value is stored and while it is pickled
  // (see Interrupts); a noted one is left to the caller once the write ended.
  InterruptsDeferred deferred(c);
  py::object token = self.attr("_diskcache_generation");
  if (!PyUnicode_CheckExact(token.ptr())) {
    token = new_generation(c);
    self.attr("_diskcache_generation") = token;
    hold(c, self);
  }
  py::object pickle_error = c.g("pickle").attr("PickleError");
  py::object store = open_store_taking_interrupts(c, cache_dir);
  ostrel::with(store, [&](py::object) {
    // A writer that does not get the lock records nothing: another one owns the cache.
    locked(c, self, store, [&] {
      try {
        withdraw(store, disk_status(c, "UPDATING"));
        store_set(store, py::str("identifier"), self.attr("_id"));
        store_set(store, py::str("code"), self.attr("_cell_code"));
        store_set(store, py::str("module_statements"), self.attr("_module_statements"));
        try {
          store_set(store, py::str("last_output"), self.attr("_last_output"));
        } catch (py::error_already_set& e) {
          if (!e.matches(pickle_error)) throw;
          store_set(store, py::str("last_output"), py::none());
        }
        bool refused = false;
        py::list names;
        py::list output_checks;
        ostrel::with(open_store_taking_interrupts(c, join_path(c, cache_dir, kSubCache)), [&](py::object sub) {
          // Outputs of an earlier write must not mix with this one.
          sub.attr("clear")(py::arg("retry") = true);
          py::object outputs = self.attr("_non_module_outputs");
          if (outputs.is_none()) return;
          for (auto& item : ostrel::snapshot_items(outputs)) {
            try {
              store_set(sub, item.first, item.second);
              names.append(item.first);
            } catch (py::error_already_set& e) {
              if (!e.matches(pickle_error)) throw;
              refused = true;
            }
          }
          if (names.empty()) return;
          py::object checks = sub.attr("disk").attr("_ostrel_checks");
          for (py::handle name : names) output_checks.append(checks[name]);
        });
        if (refused) ostrel::raise_object(PyExc_TypeError, py::tuple());
        store_set(store, py::str("captured"), self.attr("_captured"));
        store_set(store, py::str("outputs_summary"), self.attr("_outputs_summary"));
        py::dict main_checks;
        py::object checks = store.attr("disk").attr("_ostrel_checks");
        for (const char* key :
             {"identifier", "code", "module_statements", "last_output", "captured", "outputs_summary"}) {
          main_checks[key] = checks[key];
        }
        py::tuple commit = py::make_tuple(token, py::tuple(names), py::tuple(output_checks), main_checks);
        // The commit: status and commit entry together, in one transaction.
        ostrel::with(store.attr("transact")(py::arg("retry") = true), [&](py::object) {
          store_set(store, py::str("status"), disk_status(c, "CACHED"));
          store_set(store, py::str(kCommitKey), commit);
        });
      }
      OSTREL_RETHROW_FORCED_UNWIND
      catch (...) {
        ostrel::PythonError e = ostrel::current_error();
        InterruptsDeferred held(c, true);
        if (e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) {
          auto guarded = [&](const std::function<void()>& step) {
            try {
              step();
            } catch (py::error_already_set& inner) {
              if (!inner.matches(PyExc_Exception)) throw;
            }
          };
          // Whatever the failure cut short, nothing of it is waited on.
          reset_store(store);
          guarded([&] { empty_store(store, lock_key_of(self), false); });
          guarded([&] { store_set(store, py::str("status"), disk_status(c, "FAILED")); });
          guarded([&] { store_set(store, py::str("_error_msg"), self.attr("_format_diskcache_error")(e.value())); });
        }
        e.raise();
      }
    });
  });
  return py::none();
}

// ---------------------------------------------------------------------------
// Write tasks
// ---------------------------------------------------------------------------

namespace {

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

// Forking a disk-cache writer: the thread is marked for writer_after_fork,
// and SIGINT is blocked meanwhile, so that the child inherits it blocked. An
// interrupt (a cancel) that reaches the child before it can handle one (in
// the interpreter's own after-fork work, where an exception is dropped) waits
// until the writer's target unblocks it, and then interrupts the write.
class WriterFork {
 public:
  WriterFork() : thread_(PyThread_get_thread_ident()) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &writer_mask());
    writer_mask_saved() = true;
    writer_forks().insert(thread_);
  }
  ~WriterFork() {
    writer_forks().erase(thread_);
    writer_mask_saved() = false;
    pthread_sigmask(SIG_SETMASK, &writer_mask(), nullptr);
  }
  WriterFork(const WriterFork&) = delete;
  WriterFork& operator=(const WriterFork&) = delete;

 private:
  unsigned long thread_;
};

}  // namespace

py::object write_diskcache(Call& c) {
  py::object self = c[0];
  py::object cache_dir = c[1];
  bool async_true = truth(c[2]);
  if (!truth(self.attr("use_diskcache"))) return py::none();
  if (status_differs(c, self, "SUCCESSFUL")) return py::none();
  if (self.attr("_non_module_outputs").is_none()) {
    // The memory copies were released (or never loaded): there is nothing
    // complete to write, and an empty cache must not be marked cached.
    module_logger(c).attr("warning")(
        "Cache of component '%s' not written: its outputs are no longer held in memory.", self.attr("_name"));
    return py::none();
  }
  py::object failed = disk_status(c, "FAILED");
  // An interrupt ends the write where the writer takes it; otherwise it is
  // raised once the component holds the write's outcome (see Interrupts).
  InterruptsDeferred deferred(c);
  self.attr("_diskcache_dir") = cache_dir;
  self.attr("_diskcache_status") = disk_status(c, "UPDATING");
  self.attr("_diskcache_generation") = new_generation(c);
  hold(c, self);

  if (!async_true) {
    try {
      self.attr("_write_diskcache")(py::arg("cache_dir") = cache_dir);
    }
    OSTREL_RETHROW_FORCED_UNWIND
    catch (...) {
      ostrel::PythonError e = ostrel::current_error();
      // Same outcome as a failed background write: FAILED, this write's own
      // message shown.
      py::object message;
      try {
        message = self.attr("_format_diskcache_error")(e.value());
      } catch (py::error_already_set& inner) {
        if (!inner.matches(PyExc_Exception)) throw;
        message = py::str("Error: Cache write failed in component '" + name_of(self) + "'" + in_dir(cache_dir) + ".");
      }
      self.attr("_diskcache_status") = failed;
      show_line(c, self, message);
      if (!e.matches(PyExc_Exception)) e.raise();
      deferred.end();
      return py::none();
    }
    settle_write(c, self, py::int_(0), py::none(), true);
    deferred.end();
    return py::none();
  }

  py::object fork_ctx = c.g("multiprocessing").attr("get_context")(py::arg("method") = "fork");
  py::object name = py::str("OstrelComponentCodeCell-") + ostrel::text_of(self.attr("id")) + py::str("-diskcache");
  // The writer sends its failure back on a pipe: it may be unable to record
  // it on disk (a directory it cannot write).
  py::object pipe = fork_ctx.attr("Pipe")(py::arg("duplex") = false);
  py::object receiver = pipe[py::int_(0)];
  py::object sender = pipe[py::int_(1)];
  py::object process = fork_ctx.attr("Process")(py::arg("name") = name,
                                                 py::arg("target") = c.g("_run_diskcache_writer"),
                                                 py::arg("args") = py::make_tuple(self, cache_dir, sender));
  self.attr("_diskcache_task") = process;
  self.attr("_diskcache_channel") = receiver;
  try {
    WriterFork forking;
    process.attr("start")();
  } catch (py::error_already_set& e) {
    sender.attr("close")();
    if (!e.matches(c.g("pickle").attr("PickleError")) && !e.matches(PyExc_TypeError)) throw;
    process.attr("close")();
    receiver.attr("close")();
    self.attr("_diskcache_task") = py::none();
    self.attr("_diskcache_channel") = py::none();
    py::str message(non_serializable_message(self));
    ostrel::with(open_store(c, cache_dir), [&](py::object store) {
      locked(c, self, store, [&] {
        withdraw(store, failed);
        empty_store(store, lock_key_of(self));
        store_set(store, py::str("status"), failed);
        store_set(store, py::str("_error_msg"), message);
      });
    });
    self.attr("_diskcache_status") = failed;
    show_line(c, self, message);
    deferred.end();
    return py::none();
  }
  // The child leaves the group itself; done here too, so that the group is
  // its own once start() returns.
  py::object pid = process.attr("pid");
  if (PyLong_Check(pid.ptr())) {
    long child = PyLong_AsLong(pid.ptr());
    if (child == -1 && PyErr_Occurred()) ostrel::throw_error();
    if (child > 0) setpgid(static_cast<pid_t>(child), static_cast<pid_t>(child));
  }
  sender.attr("close")();
  py::object task = self.attr("_diskcache_task");
  deferred.end();
  return task;
}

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

namespace {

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

}  // namespace

py::object join_diskcache_task(Call& c) {
  py::object self = c[0];
  py::object task = self.attr("_diskcache_task");
  if (task.is_none()) return py::none();
  InterruptsDeferred deferred(c);
  finish_writer(c, self, task, deferred, true);
  return py::none();
}

py::object cancel_diskcache_task(Call& c) {
  py::object self = c[0];
  py::object task = self.attr("_diskcache_task");
  if (task.is_none()) return py::none();
  InterruptsDeferred deferred(c);
  if (truth(task.attr("is_alive")())) c.g("os").attr("kill")(task.attr("pid"), c.g("signal").attr("SIGINT"));
  finish_writer(c, self, task, deferred, false);
  return py::none();
}

py::object format_diskcache_error(Call& c) {
  py::object self = c[0];
  py::object exc = c[1];
  expect_exception(exc, "exc");
  std::string name = name_of(self);
  if (py::isinstance(exc, PyExc_TypeError)) return py::str(non_serializable_message(self));
  if (py::isinstance(exc, PyExc_KeyboardInterrupt)) {
    return py::str("Cache write interrupted in component '" + name + "'.");
  }
  std::string where = in_dir(self.attr("_diskcache_dir"));
  std::string advice = storage_advice(c, exc);
  if (py::isinstance(exc, PyExc_OSError)) {
    return py::str("Error: Cache write failed in component '" + name + "'" + where + " due to a filesystem error (" +
                   cause_of(exc) + ")." + advice);
  }
  return py::str("Error: Cache write failed in component '" + name + "'" + where + " (" + cause_of(exc) + ")." +
                 advice);
}

void define_cache_types(ostrel::Module& m) {
  m.import("contextlib");
  m.import("errno");
  m.import("io");
  m.import("multiprocessing.connection");
  m.import("tempfile");
  m.set("_url_quote", py::module_::import("urllib.parse").attr("quote"));
  m.set(kHolders, py::module_::import("weakref").attr("WeakSet")());
  py::object diskcache = m.get("diskcache");
  ostrel::ClassBuilder cb(m, "_OstrelCacheDisk", {diskcache.attr("Disk")});
  cb.doc("Serialisation of the disk cache's writers: values by value with cloudpickle.");
  cb.method(ostrel::Def("store", disk_store)
                .arg("self")
                .arg("value")
                .arg("read")
                .arg("key", "", diskcache.attr("core").attr("UNKNOWN")));
  cb.build();
  ostrel::ClassBuilder vf(m, "_OstrelValueFile");
  vf.doc("A value file of the disk cache as pickle.load reads it: each byte counted and checked as it is read.");
  vf.method(ostrel::Def("read", value_file_read).arg("self").arg("size", "", py::int_(-1)));
  vf.method(ostrel::Def("readinto", value_file_readinto).arg("self").arg("buffer"));
  vf.method(ostrel::Def("readline", value_file_readline).arg("self").arg("size", "", py::int_(-1)));
  vf.build();
  m.def(ostrel::Def("_run_diskcache_writer", run_diskcache_writer)
            .arg("component")
            .arg("cache_dir")
            .arg("channel")
            .returns("None")
            .doc("Runs a forked disk-cache writer; its failure goes to the parent on `channel`."));
  py::object after_fork = m.def(ostrel::Def("_writer_after_fork", writer_after_fork)
                                    .returns("None")
                                    .doc("Puts a disk-cache writer just forked into a process group of its own."));
  m.def(ostrel::Def("_interrupt_noted", interrupt_noted)
            .arg("signum")
            .arg("frame")
            .returns("None")
            .doc("SIGINT handler while the disk cache is changed: the interrupt is raised once that is done."));
  m.get("os").attr("register_at_fork")(py::arg("after_in_child") = after_fork);
}

}  // namespace tamrel
