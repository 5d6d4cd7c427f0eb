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
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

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

// ---------------------------------------------------------------------------
// Stores
// ---------------------------------------------------------------------------

py::object join_path(Call& c, py::handle dir, const char* leaf) {
  return c.g("os").attr("path").attr("join")(dir, leaf);
}

// A store on `dir`. Stores that are written are opened with eviction off: the
// library's default size limit would otherwise drop outputs (and the lock
// entry) of large results while the status says the cache is complete. They
// serialise values by value where plain pickle would refer to them by name.
py::object open_store(Call& c, py::handle dir, bool writing = false) {
  py::dict kw;
  kw["directory"] = dir;
  if (writing) {
    kw["eviction_policy"] = "none";
    kw["disk"] = c.g("_OstrelCacheDisk");
  }
  return c.g("diskcache").attr("Cache")(**kw);
}

// True when `dir` holds a store. Readers check first: opening a store creates
// the directory and the database when they are missing.
bool store_exists(Call& c, py::handle dir) {
  return truth(c.g("os").attr("path").attr("isfile")(join_path(c, dir, "cache.db")));
}

py::object store_get(py::handle store, const char* key, py::handle default_value) {
  return store.attr("get")(key, py::arg("default") = default_value);
}

void store_set(py::handle store, py::handle key, py::handle value) {
  store.attr("set")(py::arg("key") = key, py::arg("value") = value);
}

// Every key of a store except `keep` (the lock entry held by the caller).
py::list store_keys(py::handle store, py::handle keep) {
  py::list out;
  py::object keys = store.attr("iterkeys")();
  for (py::handle k : keys) {
    if (!keep.is_none() && k.equal(keep)) continue;
    out.append(k);
  }
  return out;
}

// Removes every entry but the lock entry `keep`, so the lock stays held.
void empty_store(py::handle store, py::handle keep) {
  for (py::handle k : store_keys(store, keep)) store.attr("delete")(k, py::arg("retry") = true);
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

std::string first_line(const char* path) {
  std::ifstream f(path);
  std::string s;
  if (f) std::getline(f, s);
  return s;
}

std::string pid_namespace() {
  char buf[256];
  ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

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
  t[1] = py::str(first_line("/proc/sys/kernel/random/boot_id"));
  t[2] = py::str(pid_namespace());
  t[3] = py::int_(pid);
  t[4] = py::int_(start_time(pid));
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
  if (boot != first_line("/proc/sys/kernel/random/boot_id") || ns != pid_namespace()) return false;
  long pid = t[3].cast<long>();
  unsigned long long start = t[4].cast<unsigned long long>();
  if (pid <= 0) return false;
  if (pid == static_cast<long>(getpid()) && start_time(pid) == start) return held_tokens().count(token_of(value)) == 0;
  return !process_running(pid, start);
}

// A fresh object() that no stored value can be.
py::object new_sentinel() {
  return ostrel::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
}

// Deletes the entry `key` when it still holds `expected` (atomic on the store).
void delete_if_holds(py::handle store, py::handle key, py::handle expected) {
  py::object missing = new_sentinel();
  ostrel::with(store.attr("transact")(py::arg("retry") = true), [&](py::object) {
    py::object current = store.attr("get")(key, py::arg("default") = missing, py::arg("retry") = true);
    if (!current.is(missing) && current.equal(expected)) store.attr("delete")(key, py::arg("retry") = true);
  });
}

// Removes the entry `current` of a holder that is gone.
void break_if_gone(Call& c, py::handle store, py::handle key, py::handle current) {
  delete_if_holds(store, key, current);
  module_logger(c).attr("warning")("Broke a cache lock left by process %s, which holds it no more.",
                                   py::reinterpret_borrow<py::tuple>(current)[3]);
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
    sleep(delay);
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
    held_tokens().erase(token_of(value));
    try {
      delete_if_holds(store, key, value);
    } catch (py::error_already_set& inner) {
      if (!inner.matches(PyExc_Exception)) throw;
    }
    e.raise();
  }
}

// Whether or not the entry goes, this process holds the lock no more: an entry
// that a failed release leaves behind is broken by its next acquire.
void lock_release(py::handle store, py::handle key, py::handle value) {
  held_tokens().erase(token_of(value));
  delete_if_holds(store, key, value);
}

void lock_release_quietly(py::handle store, py::handle key, py::handle value) {
  try {
    lock_release(store, key, value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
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
    lock_release_quietly(store, key, held);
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

// The component's name as text, for messages.
std::string name_of(py::handle self) { return ostrel::text_of(self.attr("_name")); }

// " in '<dir>'" for messages; empty without a directory.
std::string in_dir(py::handle dir) {
  if (dir.is_none()) return "";
  return " in '" + std::string(ostrel::text_of(dir)) + "'";
}

// "<class name>: <text>" of an exception.
std::string cause_of(py::handle exc) {
  return std::string(ostrel::text_of(py::type::handle_of(exc).attr("__name__"))) + ": " +
         std::string(ostrel::text_of(exc));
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
    std::string text = ostrel::text_of(exc);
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

// Token and output names of a commit entry; false when `value` is none.
bool parse_commit(py::handle value, py::object& token, py::object& names) {
  if (!PyTuple_CheckExact(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2) return false;
  py::tuple t = py::reinterpret_borrow<py::tuple>(value);
  if (!PyUnicode_CheckExact(t[0].ptr()) || !PyTuple_CheckExact(t[1].ptr())) return false;
  token = t[0];
  names = t[1];
  return true;
}

// True while the main store holds the write `token` complete; a token of none
// stands for a cache written before commit entries existed, still cached. The
// status is read before the commit entry.
bool generation_holds(Call& c, py::handle store, py::handle token) {
  py::object missing = new_sentinel();
  py::object status = store_get(store, "status", missing);
  if (status.is(missing) || status.not_equal(disk_status(c, "CACHED"))) return false;
  py::object commit = store_get(store, kCommitKey, missing);
  if (token.is_none()) return commit.is(missing);
  py::object committed, names;
  return parse_commit(commit, committed, names) && committed.equal(token);
}

// Output names of a cache without commit entry: the sub-store's keys, less a
// lock entry of the earlier form (keyed by the identifier).
py::object legacy_names(Call& c, py::handle self, py::handle dir) {
  py::list out;
  py::object sub_dir = join_path(c, dir, kSubCache);
  if (!store_exists(c, sub_dir)) return py::tuple(out);
  py::object id = self.attr("_id");
  ostrel::with(open_store(c, sub_dir), [&](py::object sub) {
    py::object keys = sub.attr("iterkeys")();
    for (py::handle k : keys) {
      if (PyUnicode_CheckExact(k.ptr()) && k.equal(id) && is_lock_entry(sub.attr("get")(k))) continue;
      out.append(k);
    }
  });
  return py::tuple(out);
}

// Reads the outputs `names` (a tuple of ours) from the sub-store of `dir`
// into `out`; false when one is missing.
bool read_outputs(Call& c, py::handle dir, py::handle names, py::dict& out) {
  if (PyTuple_GET_SIZE(names.ptr()) == 0) return true;
  py::object sub_dir = join_path(c, dir, kSubCache);
  if (!store_exists(c, sub_dir)) return false;
  bool complete = true;
  py::object missing = new_sentinel();
  ostrel::with(open_store(c, sub_dir), [&](py::object sub) {
    for (py::handle name : py::reinterpret_borrow<py::tuple>(names)) {
      py::object value = sub.attr("get")(name, py::arg("default") = missing);
      if (value.is(missing)) {
        complete = false;
        return;
      }
      out[name] = value;
    }
  });
  return complete;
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

// Runs `read` on the main store in `dir`, then checks that the component's
// write still stands there. False when the store is gone, a read fails or the
// write no longer stands; the component then reads that cache no more.
bool read_checked(Call& c, py::handle self, py::handle dir, const std::function<void(py::object)>& read) {
  if (!store_exists(c, dir)) {
    stop_reading(c, self, dir, "the cache was removed");
    return false;
  }
  py::object token = self.attr("_diskcache_generation");
  bool holds = false;
  try {
    ostrel::with(open_store(c, dir), [&](py::object store) {
      read(store);
      holds = generation_holds(c, store, token);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    stop_reading(c, self, dir, cause_of(e.value()));
    return false;
  }
  if (!holds) stop_reading(c, self, dir, "it was cleared or rewritten since this component wrote or loaded it");
  return holds;
}

// One entry of the main store, checked to belong to the component's write.
py::object read_main_entry(Call& c, py::handle self, py::handle dir, const char* key) {
  py::object missing = new_sentinel();
  py::object out = missing;
  if (!read_checked(c, self, dir, [&](py::object store) { out = store_get(store, key, missing); })) {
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

// Reads the outcome that a forked writer sent before it ended; none when it
// sent nothing (it succeeded, or was killed).
py::object receive_outcome(py::handle channel) {
  py::object message = py::none();
  if (channel.is_none()) return message;
  try {
    if (truth(channel.attr("poll")())) message = channel.attr("recv")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  try {
    channel.attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (!PyUnicode_CheckExact(message.ptr())) return py::none();
  return message;
}

// `store` of the writers' serialisation: a value that plain pickle would refer
// to by name (a function or class defined in a notebook) is written by value
// with cloudpickle; plain pickle reads either form.
py::object disk_store(Call& c) {
  py::object self = c[0];
  py::object value = c[1];
  py::object read = c[2];
  py::object key = c[3];
  py::object base = c.g("diskcache").attr("Disk");
  PyTypeObject* type = Py_TYPE(value.ptr());
  if (truth(read) || type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyLong_Type ||
      type == &PyFloat_Type) {
    return base.attr("store")(self, value, read, key);
  }
  py::object data = c.g("cloudpickle").attr("dumps")(value, py::arg("protocol") = self.attr("pickle_protocol"));
  py::object mode = c.g("diskcache").attr("core").attr("MODE_PICKLE");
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

// Target of a forked writer. A failure is recorded on disk by the writer where
// it can be, and sent to the parent, which shows it once: the child ends with
// code 1 and prints no traceback of its own.
py::object run_diskcache_writer(Call& c) {
  py::object self = c[0];
  py::object channel = c[2];
  try {
    self.attr("_write_diskcache")(c[1]);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    try {
      channel.attr("send")(self.attr("_format_diskcache_error")(e.value()));
    } catch (py::error_already_set& inner) {
      if (!inner.matches(PyExc_Exception)) throw;
    }
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
  }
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
  bool complete = true;
  bool read = read_checked(c, self, dir, [&](py::object store) {
    py::object names;
    if (token.is_none()) {
      names = legacy_names(c, self, dir);
    } else {
      // Another write's names are not read: the check that follows fails.
      py::object committed;
      if (!parse_commit(store_get(store, kCommitKey, py::none()), committed, names) || committed.not_equal(token)) {
        return;
      }
    }
    complete = read_outputs(c, dir, names, out);
  });
  if (!read) return py::none();
  if (!complete) {
    stop_reading(c, self, dir, "some of its outputs are missing");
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

  // A cache that is there but cannot be restored (unreadable storage, an
  // output whose module or class is gone, a write or clear going on) is
  // declined with one warning and left exactly as it is.
  auto decline = [&](const std::string& cause) {
    module_logger(c).attr("warning")("The disk cache of component '%s' in '%s' was not restored: %s",
                                     self.attr("_name"), cache_dir, py::str(cause));
    return py::bool_(false);
  };
  py::object status, identifier, code;
  try {
    ostrel::with(open_store(c, cache_dir), [&](py::object store) {
      status = store_get(store, "status", disk_status(c, "UNCACHED"));
      if (status.not_equal(disk_status(c, "CACHED"))) return;
      identifier = store_get(store, "identifier", py::none());
      code = store_get(store, "code", py::none());
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return decline(cause_of(e.value()));
  }
  if (status.not_equal(disk_status(c, "CACHED"))) return py::bool_(false);
  ostrel::check_result("Optional[str]", identifier);
  if (identifier.is_none() || identifier.not_equal(self.attr("_id"))) return py::bool_(false);
  ostrel::check_result("Optional[str]", code);
  if (code.is_none() || code.not_equal(self.attr("_cell_code"))) return py::bool_(false);

  py::object token = py::none();
  py::object names = py::tuple();
  py::object summary, module_statements, last_output, captured, outputs;
  py::dict values;
  bool damaged = false;
  bool complete = true;
  bool holds = false;
  try {
    ostrel::with(open_store(c, cache_dir), [&](py::object store) {
      py::object missing = new_sentinel();
      py::object commit = store_get(store, kCommitKey, missing);
      if (commit.is(missing)) {
        names = legacy_names(c, self, cache_dir);
      } else if (!parse_commit(commit, token, names)) {
        damaged = true;
        return;
      }
      summary = store_get(store, "outputs_summary", c.g("OstrelComponentOutputsSummaryModel")());
      module_statements = store_get(store, "module_statements", py::none());
      last_output = store_get(store, "last_output", py::none());
      captured = store_get(store, "captured", py::none());
      complete = read_outputs(c, cache_dir, names, values);
      holds = generation_holds(c, store, token);
    });
    if (damaged) return decline("its commit entry is damaged");
    if (!holds) return decline("it changed while it was read (another process writes or clears it)");
    if (!complete) return decline("some of its outputs are missing");
    outputs = combine_outputs(c, self, module_statements, values);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return decline(cause_of(e.value()));
  }

  self.attr("_non_module_outputs_names") = py::list(names);
  self.attr("_outputs_summary") = summary;
  self.attr("_diskcache_status") = disk_status(c, "CACHED");
  self.attr("_diskcache_dir") = cache_dir;
  self.attr("_diskcache_generation") = token;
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
  return py::bool_(true);
}

py::object clear_diskcache(Call& c) {
  py::object self = c[0];
  bool rmtree = truth(c[1]);
  if (!truth(self.attr("use_diskcache"))) return py::none();
  py::object dir = self.attr("diskcache_dir");
  if (dir.is_none()) return py::none();
  bool withdrawn = false;
  try {
    ostrel::with(open_store(c, dir, true), [&](py::object store) {
      locked(c, self, store, [&] {
        // Withdrawn first: a clear killed at any later point leaves a cache
        // that no reader accepts, never a cached one with outputs missing.
        withdraw(store, py::none());
        withdrawn = true;
        ostrel::with(open_store(c, join_path(c, dir, kSubCache), true),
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

void clear_owned_diskcache(Call& c, py::handle self) {
  if (!truth(self.attr("use_diskcache"))) return;
  py::object dir = self.attr("diskcache_dir");
  if (dir.is_none()) return;
  if (store_exists(c, dir)) {
    // A cache committed by another write (another kernel on the same
    // directory) since this component wrote or loaded its own is not its own.
    py::object token, names;
    py::object commit = py::none();
    ostrel::with(open_store(c, dir), [&](py::object store) { commit = store_get(store, kCommitKey, py::none()); });
    if (parse_commit(commit, token, names) && token.not_equal(self.attr("_diskcache_generation"))) return;
  }
  self.attr("clear_diskcache")(py::arg("rmtree") = true);
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

py::object write_diskcache_body(Call& c) {
  py::object self = c[0];
  py::object cache_dir = c[1];
  py::object token = self.attr("_diskcache_generation");
  if (!PyUnicode_CheckExact(token.ptr())) {
    token = new_generation(c);
    self.attr("_diskcache_generation") = token;
  }
  py::object pickle_error = c.g("pickle").attr("PickleError");
  py::object store = open_store(c, cache_dir, true);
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
        ostrel::with(open_store(c, join_path(c, cache_dir, kSubCache), true), [&](py::object sub) {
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
        });
        if (refused) ostrel::raise_object(PyExc_TypeError, py::tuple());
        store_set(store, py::str("captured"), self.attr("_captured"));
        store_set(store, py::str("outputs_summary"), self.attr("_outputs_summary"));
        // The commit: status and commit entry together, in one transaction.
        ostrel::with(store.attr("transact")(py::arg("retry") = true), [&](py::object) {
          store_set(store, py::str("status"), disk_status(c, "CACHED"));
          store_set(store, py::str(kCommitKey), py::make_tuple(token, py::tuple(names)));
        });
      }
      OSTREL_RETHROW_FORCED_UNWIND
      catch (...) {
        ostrel::PythonError e = ostrel::current_error();
        if (e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) {
          auto guarded = [&](const std::function<void()>& step) {
            try {
              step();
            } catch (py::error_already_set& inner) {
              if (!inner.matches(PyExc_Exception)) throw;
            }
          };
          guarded([&] { empty_store(store, lock_key_of(self)); });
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
  self.attr("_diskcache_dir") = cache_dir;
  self.attr("_diskcache_status") = disk_status(c, "UPDATING");
  self.attr("_diskcache_generation") = new_generation(c);

  if (!async_true) {
    try {
      self.attr("_write_diskcache")(py::arg("cache_dir") = cache_dir);
    }
    OSTREL_RETHROW_FORCED_UNWIND
    catch (...) {
      ostrel::PythonError e = ostrel::current_error();
      // Same outcome as a failed background write: FAILED, message shown.
      py::object message = py::none();
      try {
        if (store_exists(c, cache_dir)) {
          ostrel::with(open_store(c, cache_dir), [&](py::object store) {
            py::object stored = store_get(store, "_error_msg", py::none());
            if (PyUnicode_CheckExact(stored.ptr())) message = stored;
          });
        }
      } catch (py::error_already_set& inner) {
        if (!inner.matches(PyExc_Exception)) throw;
      }
      if (message.is_none()) {
        try {
          message = self.attr("_format_diskcache_error")(e.value());
        } catch (py::error_already_set& inner) {
          if (!inner.matches(PyExc_Exception)) throw;
          message = py::str("Error: Cache write failed in component '" + name_of(self) + "'" + in_dir(cache_dir) + ".");
        }
      }
      self.attr("_diskcache_status") = failed;
      show_stderr(c, self, message);
      if (!e.matches(PyExc_Exception)) e.raise();
      return py::none();
    }
    py::object message = py::none();
    ostrel::with(open_store(c, cache_dir), [&](py::object store) {
      py::object store_status = store_get(store, "status", disk_status(c, "UNCACHED"));
      // UPDATING is another writer's (another kernel on the same directory)
      // that started after this one finished: this write's own outcome stands.
      if (store_status.equal(disk_status(c, "UPDATING"))) store_status = disk_status(c, "CACHED");
      self.attr("_diskcache_status") = store_status;
      if (store_status.equal(failed)) {
        message = store_get(store, "_error_msg", py::none());
        ostrel::check_result("Optional[str]", message);
      }
    });
    if (!message.is_none()) show_stderr(c, self, message);
    return py::none();
  }

  py::object fork_ctx = c.g("multiprocessing").attr("get_context")(py::arg("method") = "fork");
  std::string name = "OstrelComponentCodeCell-" + std::string(ostrel::text_of(self.attr("id"))) + "-diskcache";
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
    process.attr("start")();
  } catch (py::error_already_set& e) {
    sender.attr("close")();
    if (!e.matches(c.g("pickle").attr("PickleError")) && !e.matches(PyExc_TypeError)) throw;
    process.attr("close")();
    receiver.attr("close")();
    self.attr("_diskcache_task") = py::none();
    self.attr("_diskcache_channel") = py::none();
    py::str message(non_serializable_message(self));
    ostrel::with(open_store(c, cache_dir, true), [&](py::object store) {
      locked(c, self, store, [&] {
        withdraw(store, failed);
        empty_store(store, lock_key_of(self));
        store_set(store, py::str("status"), failed);
        store_set(store, py::str("_error_msg"), message);
      });
    });
    self.attr("_diskcache_status") = failed;
    show_stderr(c, self, message);
    return py::none();
  }
  sender.attr("close")();
  return self.attr("_diskcache_task");
}

py::object join_diskcache_task(Call& c) {
  py::object self = c[0];
  py::object task = self.attr("_diskcache_task");
  if (task.is_none()) return py::none();
  if (truth(task.attr("is_alive")())) task.attr("join")();
  py::object exitcode = task.attr("exitcode");
  if (!exitcode.is_none() && !PyLong_Check(exitcode.ptr())) {
    if (PyUnicode_Check(exitcode.ptr()) || !PyNumber_Check(exitcode.ptr())) {
      throw py::type_error(std::string("Expected int, got ") + Py_TYPE(exitcode.ptr())->tp_name);
    }
    exitcode = ostrel::steal(PyNumber_Long(exitcode.ptr()));
  }
  task.attr("close")();
  self.attr("_diskcache_task") = py::none();
  py::object outcome = receive_outcome(self.attr("_diskcache_channel"));
  self.attr("_diskcache_channel") = py::none();

  py::object failed = disk_status(c, "FAILED");
  py::object dir = self.attr("_diskcache_dir");
  if (!outcome.is_none()) {
    // The writer's own account of its failure, shown once.
    self.attr("_diskcache_status") = failed;
    show_stderr(c, self, outcome);
    return py::none();
  }
  py::object status = disk_status(c, "UNCACHED");
  py::object message = py::none();
  auto unreadable = [&](const std::string& cause) {
    status = failed;
    message = py::str("Error: Cache write failed in component '" + name_of(self) + "'" + in_dir(dir) +
                      ": unable to read diskcache status (" + cause + ").");
  };
  try {
    if (store_exists(c, dir)) {
      ostrel::with(open_store(c, dir), [&](py::object store) {
        status = store_get(store, "status", disk_status(c, "UNCACHED"));
        py::object stored = store_get(store, "_error_msg", py::none());
        ostrel::check_result("Optional[str]", stored);
        message = stored;
      });
    } else if (exitcode.is_none() || exitcode.equal(py::int_(0))) {
      // Not opened, which would create it: a writer that ended well left a
      // cache there, and it is gone.
      unreadable("there is no cache in the directory");
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    unreadable(cause_of(e.value()));
    if (storage_exhausted(c, e.value())) message = message + py::str(storage_advice(c, e.value()));
  }
  // The writer ended well: UPDATING read back is another writer's (another
  // kernel on the same directory) that started since, never this outcome.
  if (status.equal(disk_status(c, "UPDATING")) && !exitcode.is_none() && exitcode.equal(py::int_(0))) {
    status = disk_status(c, "CACHED");
  }
  if (status.not_equal(disk_status(c, "CACHED")) && !exitcode.is_none() && exitcode.not_equal(py::int_(0))) {
    status = failed;
    if (message.is_none()) {
      message = py::str("Error: Cache write failed in component '" + name_of(self) + "'" + in_dir(dir) +
                        " (child process exited with code " + std::string(ostrel::text_of(exitcode)) +
                        "): the writer process was killed or crashed before it could record its outcome.");
    }
  }
  self.attr("_diskcache_status") = status;
  if (status.equal(failed) && !message.is_none()) show_stderr(c, self, message);
  return py::none();
}

py::object cancel_diskcache_task(Call& c) {
  py::object self = c[0];
  py::object task = self.attr("_diskcache_task");
  if (task.is_none()) return py::none();
  if (truth(task.attr("is_alive")())) {
    c.g("os").attr("kill")(task.attr("pid"), c.g("signal").attr("SIGINT"));
    task.attr("join")();
  }
  task.attr("close")();
  self.attr("_diskcache_task") = py::none();
  receive_outcome(self.attr("_diskcache_channel"));
  self.attr("_diskcache_channel") = py::none();
  ostrel::with(open_store(c, self.attr("_diskcache_dir")), [&](py::object store) {
    self.attr("_diskcache_status") = store_get(store, "status", disk_status(c, "FAILED"));
  });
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
  m.import("errno");
  m.import("io");
  py::object diskcache = m.get("diskcache");
  ostrel::ClassBuilder cb(m, "_OstrelCacheDisk", {diskcache.attr("Disk")});
  cb.doc("Serialisation of the disk cache's writers: values by value with cloudpickle.");
  cb.method(ostrel::Def("store", disk_store)
                .arg("self")
                .arg("value")
                .arg("read")
                .arg("key", "", diskcache.attr("core").attr("UNKNOWN")));
  cb.build();
  m.def(ostrel::Def("_run_diskcache_writer", run_diskcache_writer)
            .arg("component")
            .arg("cache_dir")
            .arg("channel")
            .returns("None")
            .doc("Runs a forked disk-cache writer; its failure goes to the parent on `channel`."));
}

}  // namespace tamrel
