// Stores of the disk cache: opening them (from the image of an empty store),
// their entries, and their reset after a failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tamrel_cache.hpp"

namespace tamrel {

// ---------------------------------------------------------------------------
// Stores
// ---------------------------------------------------------------------------

// Records that `self`, in this process, holds the cache its token names.
void hold(Call& c, py::handle self) {
  self.attr(kHolderPid) = py::int_(static_cast<long>(getpid()));
  c.g(kHolders).attr("add")(self);
}

py::object join_path(Call& c, py::handle dir, const char* leaf) {
  return c.g("os").attr("path").attr("join")(dir, leaf);
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// Removes every entry but the lock entry `keep`, so the lock stays held.
// Without `retry`, each removal waits for another process's transaction no
// longer than the store's time-out.
void empty_store(py::handle store, py::handle keep, bool retry) {
  for (py::handle k : store_keys(store, keep)) store.attr("delete")(k, py::arg("retry") = retry);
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

// open_store, taking an interrupt (see tamrel_cache_interrupts.cpp) meanwhile: an opening cut short
// leaves nothing that the next one does not set again (the store's settings).
py::object open_store_taking_interrupts(Call& c, py::handle dir) {
  InterruptsTaken taken;
  return open_store(c, dir);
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

}  // namespace tamrel
