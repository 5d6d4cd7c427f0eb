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
    std::filesystem::path p(raw.cast<std::string>());
    if (ostrel::only_cache_files(p, kSubCache)) {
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
      if (ostrel::only_cache_files(std::filesystem::path(raw.cast<std::string>()), kSubCache)) {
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
// Writing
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
