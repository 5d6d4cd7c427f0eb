// Reading a store read-only: the Reader, value files and their checks, and
// commit entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/checksum.hpp"
#include "tamrel_cache.hpp"

namespace tamrel {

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

namespace {

// Bytes summed with the GIL held; longer runs are summed without it.
constexpr size_t kSumWithGil = 1u << 16;

}  // namespace

// The check of a stored value: its storage mode, and the size and CRC-32C of
// the bytes (a bytes object) that hold it. A large value is summed without
// the GIL.
py::object value_check(py::handle mode, py::handle payload) {
  if (!PyBytes_Check(payload.ptr())) ostrel::raise(PyExc_TypeError, "a stored value's bytes must be bytes");
  const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(payload.ptr()));
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr()));
  uint32_t sum;
  if (size < kSumWithGil) {
    sum = ostrel::crc32c(data, size);
  } else {
    ostrel::GilRelease released;  // the bytes object is immutable and held by the caller
    sum = ostrel::crc32c(data, size);
  }
  return py::make_tuple(mode, py::int_(size), py::int_(sum));
}

namespace {

// A value file being read, whole or by pickle.load (see `_OstrelValueFile`):
// every byte is counted and, when its write recorded a check, summed as it
// lands where the reader puts it.
struct ValueFile : ostrel::ValueFileReader {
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

}  // namespace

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

Reader::Reader(Call& c, py::handle dir) : c_(c), dir_(py::reinterpret_borrow<py::object>(dir)) {
  py::object db = c.g("os").attr("path").attr("abspath")(join_path(c, dir, "cache.db"));
  db_path_ = py::bytes(c.g("os").attr("fsencode")(db)).cast<std::string>();
  disk_ = c.g("diskcache").attr("Disk")(dir, 0, c.g("pickle").attr("HIGHEST_PROTOCOL"));
  files_ = std::make_unique<ostrel::DatabaseStamp>(db_path_);
  if (files_->log.exists && ostrel::database_open_elsewhere(files_->index)) {
    if (open_shared(db)) {
      files_.reset();
      return;
    }
    // The log's index cannot be used read-only (the last writer was
    // killed before it could leave it in order): read from a copy.
    files_ = std::make_unique<ostrel::DatabaseStamp>(db_path_);
    open_copy(db);
  } else if (!files_->log.exists || files_->log.size <= ostrel::kLogHeaderBytes) {
    open_as_it_stands(db);
  } else {
    open_copy(db);
  }
}

Reader::Reader(Call& c, py::handle dir, py::handle con)
    : c_(c), dir_(py::reinterpret_borrow<py::object>(dir)), con_(py::reinterpret_borrow<py::object>(con)) {
  disk_ = c.g("diskcache").attr("Disk")(dir, 0, c.g("pickle").attr("HIGHEST_PROTOCOL"));
}

Reader::~Reader() {
  if (owned_) ostrel::undo_in_destructor([&] { con_.attr("close")(); });
  if (copy_) {
    ostrel::undo_in_destructor([&] { c_.g("shutil").attr("rmtree")(copy_, py::arg("ignore_errors") = true); });
  }
}

py::object Reader::get(py::handle key, py::handle missing, py::handle check) {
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

py::tuple Reader::keys() {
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

py::object Reader::connect(py::handle target, const char* options) {
  std::string uri = "file:" + std::string(ostrel::text_of(c_.g("_url_quote")(target))) + options;
  return c_.g("sqlite3").attr("connect")(uri, py::arg("uri") = true, py::arg("isolation_level") = py::none());
}

bool Reader::open_shared(py::handle db) {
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

void Reader::open_as_it_stands(py::handle db) {
  con_ = connect(c_.g("os").attr("fsencode")(db), "?mode=ro&immutable=1");
  owned_ = true;
}

void Reader::open_copy(py::handle db) {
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

py::object Reader::damage(py::handle key, py::handle missing) {
  if (damaged.is_none()) damaged = py::reinterpret_borrow<py::object>(key);
  return py::reinterpret_borrow<py::object>(missing);
}

py::object Reader::decode(py::handle mode, py::handle payload) {
  py::object core = c_.g("diskcache").attr("core");
  if (mode.equal(core.attr("MODE_BINARY"))) return py::reinterpret_borrow<py::object>(payload);
  if (mode.equal(core.attr("MODE_TEXT"))) return payload.attr("decode")("utf-8");
  if (mode.equal(core.attr("MODE_PICKLE"))) return c_.g("pickle").attr("loads")(payload);
  ostrel::raise(PyExc_ValueError, "unknown storage mode in the cache");
}

py::object Reader::read_file(py::handle key, py::handle mode, py::handle filename, py::handle missing,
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

// Why a cache with the damaged value `key` is not read.
std::string damage_cause(py::handle key) {
  return "its value '" + message_text(key) +
         "' is damaged (its size or checksum differs from what was written)";
}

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

}  // namespace tamrel
