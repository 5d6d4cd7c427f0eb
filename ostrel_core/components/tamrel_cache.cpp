// Disk tier of OstrelComponentCodeCell: the output views that fall back to the
// disk cache, loading, clearing, the writer and its background tasks.
//
// Layout of a component's cache directory: the main store (status, identifier,
// code, module_statements, last_output, captured, outputs_summary, _error_msg)
// and, in "non_module_outputs", one entry per non-module output. The component
// lock is an entry keyed by the component identifier in the store it guards.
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

// ---------------------------------------------------------------------------
// Stores
// ---------------------------------------------------------------------------

py::object join_path(Call& c, py::handle dir, const char* leaf) {
  return c.g("os").attr("path").attr("join")(dir, leaf);
}

// A store on `dir`. Stores that are written are opened with eviction off: the
// library's default size limit would otherwise drop outputs (and the lock
// entry) of large results while the status says the cache is complete.
py::object open_store(Call& c, py::handle dir, bool writing = false) {
  py::dict kw;
  kw["directory"] = dir;
  if (writing) kw["eviction_policy"] = "none";
  return c.g("diskcache").attr("Cache")(**kw);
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

// State letter and start time of a process; false when it does not exist.
bool process_stat(long pid, char& state, unsigned long long& start) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string s;
  std::getline(f, s);
  size_t r = s.rfind(')');
  if (r == std::string::npos || r + 2 > s.size()) return false;
  std::istringstream in(s.substr(r + 2));
  in >> state;  // field 3
  std::string skip;
  for (int i = 4; i < 22; ++i) in >> skip;
  in >> start;  // field 22
  return !in.fail();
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

// True when `value` is a lock entry whose holder is known to hold nothing: its
// process is gone (a zombie counts as gone), or it is this process and none of
// its writes holds the entry.
bool holder_is_gone(py::handle value) {
  if (!PyTuple_CheckExact(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 6) return false;
  py::tuple t = py::reinterpret_borrow<py::tuple>(value);
  for (int i : {0, 1, 2, 5}) {
    if (!PyUnicode_CheckExact(t[i].ptr())) return false;
  }
  if (!PyLong_CheckExact(t[3].ptr()) || !PyLong_CheckExact(t[4].ptr())) return false;
  if (t[0].cast<std::string>() != kLockTag) return false;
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

// Acquires the component lock in `store`; returns the entry's value.
py::object lock_acquire(Call& c, py::handle store, py::handle key) {
  py::tuple value = holder_value();
  // Counted as held from before the entry is added: another thread of this
  // process must not take a new entry for a stale one.
  held_tokens().insert(token_of(value));
  py::object missing = new_sentinel();
  py::object sleep;  // looked up only when the lock is contended
  double delay = 0.001;
  try {
    while (true) {
      if (truth(store.attr("add")(key, value, py::arg("retry") = true))) return std::move(value);
      py::object current = store.attr("get")(key, py::arg("default") = missing, py::arg("retry") = true);
      if (current.is(missing)) continue;
      if (holder_is_gone(current)) {
        delete_if_holds(store, key, current);
        module_logger(c).attr("warning")("Broke a cache lock left by process %s, which holds it no more.",
                                         py::reinterpret_borrow<py::tuple>(current)[3]);
        continue;
      }
      if (!sleep) sleep = py::module_::import("time").attr("sleep");
      sleep(delay);
      delay = std::min(delay * 2, 0.05);
    }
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

// Runs `body` while holding the component lock in `store`.
void locked(Call& c, py::handle store, py::handle key, const std::function<void()>& body) {
  py::object held = lock_acquire(c, store, key);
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

// An error of the store's storage: the database (a full disk, an I/O error)
// or the file system.
bool is_storage_error(Call& c, py::error_already_set& e) {
  return e.matches(c.g("sqlite3").attr("Error")) || e.matches(PyExc_OSError);
}

std::string non_serializable_message(py::handle self) {
  return "Error: The cache can't be written to disk because there are non-serializable objects in the component '" +
         name_of(self) + "'. Remove those objects from the component and try again.";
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
  py::object disk_status = self.attr("diskcache_status");
  if (!disk_status.equal(member(c, "OstrelDiskcacheStatus", "CACHED"))) return py::none();
  py::object dir = directory_from_property ? self.attr("diskcache_dir") : self.attr("_diskcache_dir");
  py::object out = py::none();
  ostrel::with(open_store(c, dir), [&](py::object store) { out = store_get(store, key, py::none()); });
  return out;
}

}  // namespace

unsigned long long start_time(long pid) {
  char state = '?';
  unsigned long long start = 0;
  return process_stat(pid, state, start) ? start : 0;
}

bool process_running(long pid, unsigned long long start) {
  char state = '?';
  unsigned long long now_start = 0;
  if (!process_stat(pid, state, now_start)) return false;
  if (state == 'Z' || state == 'X') return false;
  return now_start == start;
}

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
  py::object disk_status = self.attr("diskcache_status");
  if (!disk_status.equal(member(c, "OstrelDiskcacheStatus", "CACHED"))) return py::none();
  py::dict out;
  py::object lock_key = self.attr("_id");
  ostrel::with(open_store(c, join_path(c, self.attr("diskcache_dir"), kSubCache)), [&](py::object store) {
    for (py::handle k : store_keys(store, lock_key)) out[k] = store.attr("get")(py::arg("key") = k);
  });
  if (out.empty()) return py::none();
  return std::move(out);
}

py::object outputs_get(Call& c) {
  py::object self = c[0];
  if (status_differs(c, self, "SUCCESSFUL")) return py::none();
  py::object module_statements = self.attr("module_statements");
  py::object non_module_outputs = self.attr("non_module_outputs");
  py::dict value;
  if (truth(module_statements)) {
    // Statements are evaluated in this module's namespace.
    py::dict globals = c.globals();
    py::object evaluate = c.g("eval");
    for (const auto& [sym, stmt] : ostrel::snapshot_items(self.attr("module_statements"))) {
      py::dict locals;
      locals["self"] = self;
      locals["module_statements"] = module_statements;
      locals["non_module_outputs"] = non_module_outputs;
      locals["sym"] = sym;
      locals["stmt"] = stmt;
      locals["value"] = value;
      value[sym] = evaluate(stmt, globals, locals);
    }
  }
  if (truth(non_module_outputs)) {
    for (const auto& [name, output] : ostrel::snapshot_items(self.attr("non_module_outputs"))) value[name] = output;
  }
  if (value.empty()) return py::none();
  return std::move(value);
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

  bool accepted = false;
  py::object summary;
  py::list names;
  try {
    ostrel::with(open_store(c, cache_dir), [&](py::object store) {
      py::object status = store_get(store, "status", member(c, "OstrelDiskcacheStatus", "UNCACHED"));
      if (status.not_equal(member(c, "OstrelDiskcacheStatus", "CACHED"))) return;
      py::object identifier = store_get(store, "identifier", py::none());
      ostrel::check_result("Optional[str]", identifier);
      if (identifier.is_none() || identifier.not_equal(self.attr("_id"))) return;
      py::object code = store_get(store, "code", py::none());
      ostrel::check_result("Optional[str]", code);
      if (code.is_none() || code.not_equal(self.attr("_cell_code"))) return;
      summary = store_get(store, "outputs_summary", c.g("OstrelComponentOutputsSummaryModel")());
      accepted = true;
    });
    if (!accepted) return py::bool_(false);
    py::object lock_key = self.attr("_id");
    ostrel::with(open_store(c, join_path(c, cache_dir, kSubCache)),
                 [&](py::object store) { names = store_keys(store, lock_key); });
  } catch (py::error_already_set& e) {
    // A store that cannot be read (a full disk, an I/O error) is not restored.
    if (!is_storage_error(c, e)) throw;
    module_logger(c).attr("warning")("The disk cache of component '%s' in '%s' was not restored: %s: %s",
                                     self.attr("_name"), cache_dir, e.type().attr("__name__"), py::str(e.value()));
    return py::bool_(false);
  }

  self.attr("_non_module_outputs_names") = names;
  self.attr("_outputs_summary") = summary;
  self.attr("_diskcache_status") = member(c, "OstrelDiskcacheStatus", "CACHED");
  self.attr("_diskcache_dir") = cache_dir;
  self.attr("status") = member(c, "OstrelComponentStatus", "SUCCESSFUL");
  py::object shell = self.attr("_ipython_shell");
  if (!shell.is_none()) {
    py::object outputs = self.attr("outputs");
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
  py::object key = self.attr("_id");
  bool sub_cleared = false;
  try {
    ostrel::with(open_store(c, join_path(c, dir, kSubCache), true), [&](py::object store) {
      locked(c, store, key, [&] { store.attr("clear")(); });
    });
    sub_cleared = true;
    ostrel::with(open_store(c, dir, true), [&](py::object store) {
      locked(c, store, key, [&] { store.attr("clear")(); });
    });
  } catch (py::error_already_set& e) {
    if (!is_storage_error(c, e)) throw;
    // Outputs gone behind a status that may still say cached: this component
    // reads that cache no more.
    if (sub_cleared) self.attr("_diskcache_status") = member(c, "OstrelDiskcacheStatus", "FAILED");
    py::object error = c.g("OSError")("Error: The disk cache of component '" + name_of(self) + "' in '" +
                                      std::string(ostrel::text_of(dir)) + "' could not be cleared (" +
                                      std::string(ostrel::text_of(e.type().attr("__name__"))) + ": " +
                                      std::string(ostrel::text_of(e.value())) +
                                      "). Check disk space and storage health.");
    ostrel::raise_from(error, e);
  }
  self.attr("_diskcache_status") = member(c, "OstrelDiskcacheStatus", "UNCACHED");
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

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

py::object write_diskcache_body(Call& c) {
  py::object self = c[0];
  py::object cache_dir = c[1];
  py::object key = self.attr("_id");
  py::object pickle_error = c.g("pickle").attr("PickleError");
  py::object store = open_store(c, cache_dir, true);
  ostrel::with(store, [&](py::object) {
    // A writer that does not get the lock records nothing: another one owns the cache.
    locked(c, store, key, [&] {
      try {
        store_set(store, py::str("status"), member(c, "OstrelDiskcacheStatus", "UPDATING"));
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
        ostrel::with(open_store(c, join_path(c, cache_dir, kSubCache), true), [&](py::object sub) {
          // Outputs of an earlier write must not mix with this one.
          empty_store(sub, key);
          py::object outputs = self.attr("_non_module_outputs");
          if (outputs.is_none()) return;
          for (const auto& [name, output] : ostrel::snapshot_items(outputs)) {
            try {
              store_set(sub, name, output);
            } catch (py::error_already_set& e) {
              if (!e.matches(pickle_error)) throw;
              refused = true;
            }
          }
        });
        if (refused) ostrel::raise_object(PyExc_TypeError, py::tuple());
        store_set(store, py::str("captured"), self.attr("_captured"));
        store_set(store, py::str("outputs_summary"), self.attr("_outputs_summary"));
        store_set(store, py::str("status"), member(c, "OstrelDiskcacheStatus", "CACHED"));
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
          guarded([&] { empty_store(store, key); });
          guarded([&] { store_set(store, py::str("status"), member(c, "OstrelDiskcacheStatus", "FAILED")); });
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
  py::object failed = member(c, "OstrelDiskcacheStatus", "FAILED");
  self.attr("_diskcache_dir") = cache_dir;
  self.attr("_diskcache_status") = member(c, "OstrelDiskcacheStatus", "UPDATING");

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
        ostrel::with(open_store(c, cache_dir), [&](py::object store) {
          py::object stored = store_get(store, "_error_msg", py::none());
          if (PyUnicode_CheckExact(stored.ptr())) message = stored;
        });
      } catch (py::error_already_set& inner) {
        if (!inner.matches(PyExc_Exception)) throw;
      }
      if (message.is_none()) {
        try {
          message = self.attr("_format_diskcache_error")(e.value());
        } catch (py::error_already_set& inner) {
          if (!inner.matches(PyExc_Exception)) throw;
          message = py::str("Error: Cache write failed in component '" + name_of(self) + "'.");
        }
      }
      self.attr("_diskcache_status") = failed;
      show_stderr(c, self, message);
      if (!e.matches(PyExc_Exception)) e.raise();
      return py::none();
    }
    py::object message = py::none();
    ostrel::with(open_store(c, cache_dir), [&](py::object store) {
      py::object store_status = store_get(store, "status", member(c, "OstrelDiskcacheStatus", "UNCACHED"));
      // UPDATING is another writer's (another kernel on the same directory)
      // that started after this one finished: this write's own outcome stands.
      if (store_status.equal(member(c, "OstrelDiskcacheStatus", "UPDATING"))) {
        store_status = member(c, "OstrelDiskcacheStatus", "CACHED");
      }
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
  py::object process = fork_ctx.attr("Process")(py::arg("name") = name,
                                                 py::arg("target") = self.attr("_write_diskcache"),
                                                 py::arg("args") = py::make_tuple(cache_dir));
  self.attr("_diskcache_task") = process;
  try {
    process.attr("start")();
  } catch (py::error_already_set& e) {
    if (!e.matches(c.g("pickle").attr("PickleError")) && !e.matches(PyExc_TypeError)) throw;
    process.attr("close")();
    self.attr("_diskcache_task") = py::none();
    py::str message(non_serializable_message(self));
    py::object key = self.attr("_id");
    ostrel::with(open_store(c, cache_dir, true), [&](py::object store) {
      locked(c, store, key, [&] {
        empty_store(store, key);
        store_set(store, py::str("status"), failed);
        store_set(store, py::str("_error_msg"), message);
      });
    });
    self.attr("_diskcache_status") = failed;
    show_stderr(c, self, message);
    return py::none();
  }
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

  py::object failed = member(c, "OstrelDiskcacheStatus", "FAILED");
  py::object status = member(c, "OstrelDiskcacheStatus", "UNCACHED");
  py::object message = py::none();
  try {
    ostrel::with(open_store(c, self.attr("_diskcache_dir")), [&](py::object store) {
      status = store_get(store, "status", member(c, "OstrelDiskcacheStatus", "UNCACHED"));
      py::object stored = store_get(store, "_error_msg", py::none());
      ostrel::check_result("Optional[str]", stored);
      message = stored;
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    status = failed;
    py::object value = e.value();
    std::string type_name = ostrel::text_of(py::type::handle_of(value).attr("__name__"));
    message = py::str("Cache write failed in component '" + name_of(self) + "': unable to read diskcache status (" +
                      type_name + ": " + std::string(ostrel::text_of(value)) + ").");
  }
  // The writer ended well: UPDATING read back is another writer's (another
  // kernel on the same directory) that started since, never this outcome.
  if (status.equal(member(c, "OstrelDiskcacheStatus", "UPDATING")) && !exitcode.is_none() &&
      exitcode.equal(py::int_(0))) {
    status = member(c, "OstrelDiskcacheStatus", "CACHED");
  }
  if (status.not_equal(member(c, "OstrelDiskcacheStatus", "CACHED")) && !exitcode.is_none() &&
      exitcode.not_equal(py::int_(0))) {
    status = failed;
    if (message.is_none()) {
      message = py::str("Cache write failed in component '" + name_of(self) +
                        "' (child process exited with code " + std::string(ostrel::text_of(exitcode)) +
                        "). Possible causes: out of disk space, I/O error, or the process was killed by the OS (OOM).");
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
  ostrel::with(open_store(c, self.attr("_diskcache_dir")), [&](py::object store) {
    self.attr("_diskcache_status") = store_get(store, "status", member(c, "OstrelDiskcacheStatus", "FAILED"));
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
  std::string type_name = ostrel::text_of(py::type::handle_of(exc).attr("__name__"));
  std::string detail = ostrel::text_of(exc);
  if (py::isinstance(exc, PyExc_OSError)) {
    return py::str("Error: Cache write failed in component '" + name + "' due to a filesystem error (" + type_name +
                   ": " + detail + "). Check disk space and storage health.");
  }
  return py::str("Error: Cache write failed in component '" + name + "' (" + type_name + ": " + detail + ").");
}

}  // namespace tamrel
