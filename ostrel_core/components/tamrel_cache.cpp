// The disk tier of OstrelComponentCodeCell: its operations (restore, clear,
// write, join, cancel) and the module-level names they use. See
// tamrel_cache.hpp for the layout of a cache and for where each part lives.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tamrel_cache.hpp"

namespace tamrel {

// ---------------------------------------------------------------------------
// Restoring
//
// A restore reads a cache twice, changing nothing: first whether it is a
// complete cache written by this component's cell (its identifier and code),
// then all of it, checked to belong to the write the first read found. Only
// then does the component take it as its own. A cache that is there but
// cannot be restored (unreadable or damaged storage, an output whose module
// or class is gone, a write or clear going on) is declined with one warning
// and left exactly as it is.
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kChangedWhileRead = "it changed while it was read (another process writes or clears it)";

// How a step of a restore went: the restore goes on (`go`), or ends, with a
// warning when there is a `cause` (a cache that is not this component's ends
// it without one).
struct Step {
  bool go = true;
  std::string cause;
};

Step go_on() { return Step(); }
Step not_ours() { return Step{false, ""}; }
Step declined(std::string cause) { return Step{false, std::move(cause)}; }

// True when `cache_dir` may hold a cache to restore. A directory without a
// store holds no cache; it is not touched.
bool holds_a_cache(Call& c, py::handle self, py::handle cache_dir) {
  if (!truth(self.attr("use_diskcache"))) return false;
  py::object path = c.g("os").attr("path");
  if (!truth(path.attr("exists")(cache_dir))) return false;
  if (!truth(path.attr("isdir")(cache_dir))) return false;
  return store_exists(c, cache_dir);
}

// The first read: the cache is complete and was written by this component's
// cell. `first_entry` receives the commit entry (or `missing`) that the
// identifier and code read belong to.
Step read_identity(Call& c, py::handle self, py::handle cache_dir, py::handle missing, py::object& first_entry) {
  py::object status, identifier, code;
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
    return declined(cause_of(e.value()));
  }
  if (!unchanged) return declined(kChangedWhileRead);
  if (!damaged.is_none()) return declined(damage_cause(damaged));
  if (status.not_equal(disk_status(c, "CACHED"))) return not_ours();
  ostrel::check_result("Optional[str]", identifier);
  if (identifier.is_none() || identifier.not_equal(self.attr("_id"))) return not_ours();
  ostrel::check_result("Optional[str]", code);
  if (code.is_none() || code.not_equal(self.attr("_cell_code"))) return not_ours();
  return go_on();
}

// What a restore takes from a cache.
struct Contents {
  Commit commit;
  py::object summary, outputs;
};

// The second read: everything the component takes, checked to belong to the
// write whose commit entry the first read found (`first_entry`).
Step read_contents(Call& c, py::handle self, py::handle cache_dir, py::handle missing, py::handle first_entry,
                   Contents& out) {
  Commit& commit = out.commit;
  py::object module_statements, last_output, captured;
  py::dict values;
  bool malformed = false;
  Outputs outcome = Outputs::Complete;
  bool holds = false;
  py::object damaged = py::none();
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
      out.summary = store.get(py::str("outputs_summary"), missing, commit.main_check("outputs_summary"));
      if (out.summary.is(missing)) out.summary = c.g("OstrelComponentOutputsSummaryModel")();
      module_statements = store.get(py::str("module_statements"), py::none(), commit.main_check("module_statements"));
      last_output = store.get(py::str("last_output"), py::none(), commit.main_check("last_output"));
      captured = store.get(py::str("captured"), py::none(), commit.main_check("captured"));
      if (store.damaged.is_none()) outcome = read_outputs(c, cache_dir, commit, values, store);
      damaged = store.damaged;
      // A value that differs from its check while the cache no longer holds
      // was changed by the writer that replaced it.
      holds = same && outcome != Outputs::Changed && generation_holds(c, store, commit.token);
    }
    if (malformed) return declined("its commit entry is damaged");
    if (!holds) return declined(kChangedWhileRead);
    if (!damaged.is_none()) return declined(damage_cause(damaged));
    if (outcome == Outputs::Missing) return declined("some of its outputs are missing");
    out.outputs = combine_outputs(c, self, module_statements, values);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return declined(cause_of(e.value()));
  }
  return go_on();
}

// The component takes the cache read as its own: its outputs come from it,
// and go to the notebook's namespace.
void restore_from(Call& c, py::handle self, py::handle cache_dir, Contents& contents) {
  // Reading is interrupted anywhere (it changes nothing); an interrupt from
  // here on is raised once the component is restored (see
  // tamrel_cache_interrupts.cpp).
  InterruptsDeferred deferred(c);
  self.attr("_non_module_outputs_names") = py::list(contents.commit.names);
  self.attr("_outputs_summary") = contents.summary;
  self.attr("_diskcache_status") = disk_status(c, "CACHED");
  self.attr("_diskcache_dir") = cache_dir;
  self.attr("_diskcache_generation") = contents.commit.token;
  hold(c, self);
  self.attr("status") = member(c, "OstrelComponentStatus", "SUCCESSFUL");
  py::object shell = self.attr("_ipython_shell");
  if (!shell.is_none()) {
    py::object outputs = contents.outputs;
    // Memory copies still held take precedence, as for every output read.
    if (!self.attr("_module_statements").is_none() || !self.attr("_non_module_outputs").is_none()) {
      outputs = self.attr("outputs");
    }
    if (!outputs.is_none()) shell.attr("push")(outputs);
  }
  self.attr("clear_memory_cache")();
  deferred.end();
}

}  // namespace

py::object load_diskcache(Call& c) {
  py::object self = c[0];
  py::object cache_dir = c[1];
  if (!holds_a_cache(c, self, cache_dir)) return py::bool_(false);
  py::object missing = new_sentinel();
  py::object first_entry = missing;
  Contents contents;
  Step step = read_identity(c, self, cache_dir, missing, first_entry);
  if (step.go) step = read_contents(c, self, cache_dir, missing, first_entry, contents);
  if (!step.go) {
    if (!step.cause.empty()) {
      module_logger(c).attr("warning")("The disk cache of component '%s' in '%s' was not restored: %s",
                                       self.attr("_name"), cache_dir, py::str(step.cause));
    }
    return py::bool_(false);
  }
  restore_from(c, self, cache_dir, contents);
  return py::bool_(true);
}

// ---------------------------------------------------------------------------
// Clearing
// ---------------------------------------------------------------------------

namespace {

void warn_kept_dir(Call& c, py::handle self, py::handle dir) {
  module_logger(c).attr("warning")(
      "Kept the cache directory '%s' of component '%s': it holds files that are not part of the cache.", dir,
      self.attr("_name"));
}

// True when `dir` is a real directory that holds nothing but a cache (or
// nothing): the only kind of directory a clear removes.
bool only_cache_in(Call& c, py::handle dir) {
  py::bytes raw = c.g("os").attr("fsencode")(dir);
  return ostrel::only_cache_files(std::filesystem::path(raw.cast<std::string>()), kSubCache);
}

// Empties both stores of the cache in `dir` under the component lock, the
// cache withdrawn first. A storage error is raised as an OSError that says
// why the cache could not be cleared.
void empty_cache(Call& c, py::handle self, py::handle dir) {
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
}

// Removes the emptied cache's directory: only one that holds nothing but
// this cache (or nothing) goes, and never through a symbolic link.
void remove_cache_dir(Call& c, py::handle self, py::handle dir) {
  if (only_cache_in(c, dir)) {
    c.g("shutil").attr("rmtree")(py::arg("path") = dir, py::arg("ignore_errors") = true);
  } else {
    warn_kept_dir(c, self, dir);
  }
}

}  // namespace

py::object clear_diskcache(Call& c) {
  py::object self = c[0];
  bool rmtree = truth(c[1]);
  if (!truth(self.attr("use_diskcache"))) return py::none();
  py::object dir = self.attr("diskcache_dir");
  if (dir.is_none()) return py::none();
  // An interrupt ends the clear while it opens the cache or waits for the
  // lock; otherwise it is raised once the stores are emptied (see
  // tamrel_cache_interrupts.cpp).
  InterruptsDeferred deferred(c);
  empty_cache(c, self, dir);
  self.attr("_diskcache_status") = disk_status(c, "UNCACHED");
  self.attr("_diskcache_generation") = py::none();
  deferred.end();
  if (rmtree) remove_cache_dir(c, self, dir);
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

// True when this process's copy of `self` holds the cache in `dir`, and no
// other live component of it does.
bool holds_alone(Call& c, py::handle self, py::handle dir, py::handle token) {
  if (!py::getattr(self, kHolderPid, py::none()).equal(py::int_(static_cast<long>(getpid())))) return false;
  return !held_by_another(c, self, dir, token);
}

// A connection to the database of the store in `d` that waits for no lock,
// closed by its `with` block.
py::object connect_no_wait(Call& c, py::handle d) {
  py::object con = c.g("sqlite3").attr("connect")(join_path(c, d, "cache.db"), py::arg("timeout") = 0,
                                                  py::arg("isolation_level") = py::none());
  return c.g("contextlib").attr("closing")(con);
}

// Inside the main store's write transaction: true when the component lock is
// free and the cache is the component's own (the commit entry holding its
// token, or no complete cache there).
bool owns_unlocked_cache(Call& c, py::handle self, Reader& store, py::handle token) {
  py::object missing = new_sentinel();
  if (!store.get(lock_key_of(self), missing).is(missing)) return false;
  py::object legacy = store.get(self.attr("_id"), missing);
  if (!legacy.is(missing) && is_lock_entry(legacy)) return false;
  py::object entry = store.get(py::str(kCommitKey), missing);
  if (entry.is(missing)) {
    py::object status = store.get(py::str("status"), missing);
    return token.is_none() || status.is(missing) || status.not_equal(disk_status(c, "CACHED"));
  }
  Commit commit;
  return parse_commit(entry, commit) && commit.token.equal(token);
}

// Value files of the rows removed: (store directory, file name).
using ValueFiles = std::vector<std::pair<py::object, py::object>>;

// Deletes every row of the store on the connection `con` (its directory `d`),
// noting the value files of the rows in `files`.
void delete_rows(py::handle con, py::handle d, ValueFiles& files) {
  py::object rows = con.attr("execute")("SELECT filename FROM Cache WHERE filename IS NOT NULL").attr("fetchall")();
  for (py::handle row : ostrel::snapshot(rows)) {
    files.emplace_back(py::reinterpret_borrow<py::object>(d), ostrel::snapshot(row)[0]);
  }
  con.attr("execute")("DELETE FROM Cache");
}

// How a clear of an owned cache ended.
enum class OwnedClear { Left, Removed, Emptied, Kept };

// Inside the main store's write transaction on `main`: empties both stores
// (`sub`: the sub-store's connection, or none) and removes the directory, or
// commits the emptied stores when the directory stays.
OwnedClear empty_and_remove(Call& c, py::handle dir, py::handle main, py::handle sub, ValueFiles& files) {
  if (!sub.is_none()) {
    sub.attr("execute")("BEGIN IMMEDIATE");
    delete_rows(sub, join_path(c, dir, kSubCache), files);
  }
  delete_rows(main, dir, files);
  OwnedClear outcome = OwnedClear::Emptied;
  if (only_cache_in(c, dir)) {
    c.g("shutil").attr("rmtree")(py::arg("path") = dir, py::arg("ignore_errors") = true);
    // Gone: the open transactions end on files that no longer exist.
    if (!truth(c.g("os").attr("path").attr("lexists")(dir))) return OwnedClear::Removed;
  } else {
    outcome = OwnedClear::Kept;
  }
  main.attr("execute")("COMMIT");
  if (!sub.is_none()) sub.attr("execute")("COMMIT");
  return outcome;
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
  if (!holds_alone(c, self, dir, token)) return;
  // Never left halfway by an interrupt, which the code that runs next raises
  // (a finalizer's error is dropped).
  InterruptsDeferred deferred(c);
  py::object sub_dir = join_path(c, dir, kSubCache);
  ValueFiles files;
  OwnedClear outcome = OwnedClear::Left;
  ostrel::with(connect_no_wait(c, dir), [&](py::object main) {
    // Fails at once ("database is locked") while another connection writes.
    main.attr("execute")("BEGIN IMMEDIATE");
    Reader store(c, dir, main);
    if (!owns_unlocked_cache(c, self, store, token)) return;  // rolled back as the connection closes
    if (store_exists(c, sub_dir)) {
      ostrel::with(connect_no_wait(c, sub_dir),
                   [&](py::object sub) { outcome = empty_and_remove(c, dir, main, sub, files); });
    } else {
      outcome = empty_and_remove(c, dir, main, py::none(), files);
    }
  });
  if (outcome != OwnedClear::Removed) {
    for (auto& file : files) c.g("diskcache").attr("Disk")(file.first).attr("remove")(file.second);
  }
  if (outcome == OwnedClear::Kept) warn_kept_dir(c, self, dir);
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
// Writing
// ---------------------------------------------------------------------------

namespace {

// True when the component has a result to write. Warns when its memory
// copies were released (or never loaded): there is nothing complete to
// write, and an empty cache must not be marked cached.
bool has_result_to_write(Call& c, py::handle self) {
  if (!truth(self.attr("use_diskcache"))) return false;
  if (status_differs(c, self, "SUCCESSFUL")) return false;
  if (self.attr("_non_module_outputs").is_none()) {
    module_logger(c).attr("warning")(
        "Cache of component '%s' not written: its outputs are no longer held in memory.", self.attr("_name"));
    return false;
  }
  return true;
}

// The component's cache is the one in `cache_dir`, being written under a new
// token that this process holds.
void begin_write(Call& c, py::handle self, py::handle cache_dir) {
  self.attr("_diskcache_dir") = cache_dir;
  self.attr("_diskcache_status") = disk_status(c, "UPDATING");
  self.attr("_diskcache_generation") = new_generation(c);
  hold(c, self);
}

// Writes the cache in this process. A failure has the same outcome as a
// failed background write: FAILED, this write's own message shown.
void write_here(Call& c, py::handle self, py::handle cache_dir, InterruptsDeferred& deferred) {
  try {
    self.attr("_write_diskcache")(py::arg("cache_dir") = cache_dir);
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    ostrel::PythonError e = ostrel::current_error();
    py::object message;
    try {
      message = self.attr("_format_diskcache_error")(e.value());
    } catch (py::error_already_set& inner) {
      if (!inner.matches(PyExc_Exception)) throw;
      message = py::str("Error: Cache write failed in component '" + name_of(self) + "'" + in_dir(cache_dir) + ".");
    }
    self.attr("_diskcache_status") = disk_status(c, "FAILED");
    show_line(c, self, message);
    if (!e.matches(PyExc_Exception)) e.raise();
    deferred.end();
    return;
  }
  settle_write(c, self, py::int_(0), py::none(), true);
  deferred.end();
}

// A forked writer not started yet: the process, and the pipe's end on which
// it sends its failure back (it may be unable to record it on disk, in a
// directory it cannot write). The component holds the process as its task
// and the pipe's other end as its channel.
struct Writer {
  py::object process, sender, receiver;
};

Writer new_writer(Call& c, py::handle self, py::handle cache_dir) {
  py::object fork_ctx = c.g("multiprocessing").attr("get_context")(py::arg("method") = "fork");
  py::object name = py::str("OstrelComponentCodeCell-") + ostrel::text_of(self.attr("id")) + py::str("-diskcache");
  py::object pipe = fork_ctx.attr("Pipe")(py::arg("duplex") = false);
  py::object receiver = pipe[py::int_(0)];
  py::object sender = pipe[py::int_(1)];
  py::object process = fork_ctx.attr("Process")(py::arg("name") = name,
                                                 py::arg("target") = c.g("_run_diskcache_writer"),
                                                 py::arg("args") = py::make_tuple(self, cache_dir, sender));
  self.attr("_diskcache_task") = process;
  self.attr("_diskcache_channel") = receiver;
  return Writer{process, sender, receiver};
}

// A writer that could not be forked (the component holds what cannot be
// pickled) is forgotten, and the write recorded as failed, in the cache and
// in the component, its message shown.
void record_unforkable(Call& c, py::handle self, py::handle cache_dir, const Writer& writer) {
  py::object failed = disk_status(c, "FAILED");
  writer.process.attr("close")();
  writer.receiver.attr("close")();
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
}

// The writer leaves the kernel's process group itself; done here too, so
// that the group is its own once start() returns.
void give_own_group(py::handle process) {
  py::object pid = process.attr("pid");
  if (PyLong_Check(pid.ptr())) {
    long child = PyLong_AsLong(pid.ptr());
    if (child == -1 && PyErr_Occurred()) ostrel::throw_error();
    if (child > 0) setpgid(static_cast<pid_t>(child), static_cast<pid_t>(child));
  }
}

// Writes the cache in a forked writer; returns its task, or none when it
// could not be forked.
py::object start_writer(Call& c, py::handle self, py::handle cache_dir, InterruptsDeferred& deferred) {
  Writer writer = new_writer(c, self, cache_dir);
  try {
    WriterFork forking;
    writer.process.attr("start")();
  } catch (py::error_already_set& e) {
    writer.sender.attr("close")();
    if (!e.matches(c.g("pickle").attr("PickleError")) && !e.matches(PyExc_TypeError)) throw;
    record_unforkable(c, self, cache_dir, writer);
    deferred.end();
    return py::none();
  }
  give_own_group(writer.process);
  writer.sender.attr("close")();
  py::object task = self.attr("_diskcache_task");
  deferred.end();
  return task;
}

}  // namespace

py::object write_diskcache(Call& c) {
  py::object self = c[0];
  py::object cache_dir = c[1];
  bool async_true = truth(c[2]);
  if (!has_result_to_write(c, self)) return py::none();
  // An interrupt ends the write where the writer takes it; otherwise it is
  // raised once the component holds the write's outcome (see
  // tamrel_cache_interrupts.cpp).
  InterruptsDeferred deferred(c);
  begin_write(c, self, cache_dir);
  if (!async_true) {
    write_here(c, self, cache_dir, deferred);
    return py::none();
  }
  return start_writer(c, self, cache_dir, deferred);
}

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
