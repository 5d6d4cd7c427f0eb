// Private header of the disk tier of OstrelComponentCodeCell (tamrel_cache*.cpp):
// what its files share.
//
//   tamrel_cache.cpp             the component's operations: restore, clear, write, join, cancel
//   tamrel_cache_views.cpp       the output views and properties that fall back to the disk cache
//   tamrel_cache_reader.cpp      reading a store read-only: Reader, value files, commit entries
//   tamrel_cache_writer.cpp      the writer: the writers' serialisation and the write itself
//   tamrel_cache_task.cpp        a write in a forked process: the fork, the wait, the outcome
//   tamrel_cache_store.cpp       opening stores (the empty-store image), entries, reset after failure
//   tamrel_cache_lock.cpp        the component lock
//   tamrel_cache_interrupts.cpp  where SIGINT is deferred and where it is taken
//   tamrel_cache_messages.cpp    the messages and statuses the disk cache shows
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
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "ostrel/store_files.hpp"
#include "tamrel.hpp"

namespace tamrel {

constexpr const char* kSubCache = "non_module_outputs";
// Key of the main store that no stored field and no output name can take
// (outputs live in the sub-store).
constexpr const char* kCommitKey = "ostrel-commit";
// Components of this process that wrote or loaded a disk cache (a weak set):
// a collected component leaves a cache that another of them still holds.
constexpr const char* kHolders = "_diskcache_holders";
// The process that took a component's hold on its cache: a forked child's
// copy of the component holds nothing, and its collection leaves the cache to
// the parent.
constexpr const char* kHolderPid = "_diskcache_holder_pid";

// --- stores (tamrel_cache_store.cpp) ----------------------------------------

// Records that `self`, in this process, holds the cache its token names.
void hold(Call& c, py::handle self);
py::object join_path(Call& c, py::handle dir, const char* leaf);
// A store on `dir` opened for writing (writers and clears). Values are
// serialised by value where plain pickle would refer to them by name.
py::object open_store(Call& c, py::handle dir);
// open_store, taking an interrupt meanwhile: an opening cut short leaves
// nothing that the next one does not set again (the store's settings).
py::object open_store_taking_interrupts(Call& c, py::handle dir);
// True when `dir` holds a store. Readers check first: opening a store creates
// the directory and the database when they are missing.
bool store_exists(Call& c, py::handle dir);
void store_set(py::handle store, py::handle key, py::handle value);
// Removes every entry but the lock entry `keep`, so the lock stays held.
// Without `retry`, each removal waits for another process's transaction no
// longer than the store's time-out.
void empty_store(py::handle store, py::handle keep, bool retry = true);
// Ends whatever transaction a failed operation left open on `store`.
void reset_store(py::handle store);
// A fresh token naming one write. Taken from the system's random source, so
// that forked processes never share one.
py::object new_generation(Call& c);
// First step of every write and clear, one transaction: no reader accepts the
// store's contents from here on. `status` replaces the status entry, which
// goes when it is none.
void withdraw(py::handle store, py::handle status);

// --- component lock (tamrel_cache_lock.cpp) ---------------------------------

// A fresh object() that no stored value can be.
py::object new_sentinel();
// True when `value` has the form of a lock entry.
bool is_lock_entry(py::handle value);
// Key of the component lock of `self`.
py::object lock_key_of(py::handle self);
// Runs `body` while holding the component lock of `self` in its main store.
// Every writer and every clearing takes this one lock, and only it.
void locked(Call& c, py::handle self, py::handle store, const std::function<void()>& body);

// --- interrupts (tamrel_cache_interrupts.cpp) -------------------------------

struct InterruptState;

// A region in which SIGINT is deferred (`held`: taken nowhere, not even where
// InterruptsTaken says so). Regions nest; the outermost one puts
// _interrupt_noted in place and the replaced handler back. end() ends the
// region and raises a noted interrupt there; a region left by an exception
// leaves it to the code that runs next (the handler is signalled again).
class InterruptsDeferred {
 public:
  explicit InterruptsDeferred(Call& c, bool held = false);
  ~InterruptsDeferred();
  InterruptsDeferred(const InterruptsDeferred&) = delete;
  InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;

  void end();

 private:
  void install(InterruptState& s);
  void finish();

  Call& c_;
  pid_t pid_ = 0;  // the process that began the region; 0 once ended (or never active)
};

// Where SIGINT is taken inside a deferred region (not a held one): an
// interrupt noted before is raised at once, and one that comes meanwhile goes
// to the handler replaced.
class InterruptsTaken {
 public:
  InterruptsTaken();
  ~InterruptsTaken();
  InterruptsTaken(const InterruptsTaken&) = delete;
  InterruptsTaken& operator=(const InterruptsTaken&) = delete;

 private:
  size_t depth_ = 0;
};

// The handler of SIGINT while a region runs (`_interrupt_noted`).
py::object interrupt_noted(Call& c);
// In a child forked while a region ran: the handler replaced goes back in
// place, and no region of the parent's is the child's.
void interrupts_after_fork(Call& c);
// A forked writer whose write has ended takes no further interrupt.
void stop_taking_interrupts();

// --- messages (tamrel_cache_messages.cpp) -----------------------------------

// str(value) as UTF-8 for a message; a lone surrogate (a file name that is
// not UTF-8, as os.fsdecode gives it) is written as its escape.
std::string message_text(py::handle value);
// The component's name as text, for messages.
std::string name_of(py::handle self);
// " in '<dir>'" for messages; empty without a directory.
std::string in_dir(py::handle dir);
// "<class name>: <text>" of an exception.
std::string cause_of(py::handle exc);
// An error of the store's storage: the database (a full disk, an I/O error)
// or the file system.
bool is_storage_error(Call& c, py::error_already_set& e);
// " Check disk space and storage health." for a full disk or an I/O error.
std::string storage_advice(Call& c, py::handle exc);
std::string non_serializable_message(py::handle self);
py::object disk_status(Call& c, const char* name);
// Shows a message of the disk cache on the component's standard error as a
// line of its own.
void show_line(Call& c, py::handle self, py::handle message);

// --- reading (tamrel_cache_reader.cpp) --------------------------------------

// The bytes that identify a value the store keeps in the database as it is
// (the library's raw mode): its type and its content.
py::object raw_payload(py::handle value);
// The check of a stored value: its storage mode, and the size and CRC-32C of
// the bytes (a bytes object) that hold it.
py::object value_check(py::handle mode, py::handle payload);
// read, readinto and readline of `_OstrelValueFile`.
py::object value_file_read(Call& c);
py::object value_file_readinto(Call& c);
py::object value_file_readline(Call& c);

// A store's database opened read-only; values are decoded as the store
// library decodes them, and checked.
class Reader {
 public:
  Reader(Call& c, py::handle dir);
  // A reader on the connection `con` of the caller, which stays open.
  Reader(Call& c, py::handle dir, py::handle con);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // False when the database's files changed since the reader opened them:
  // what was read may mix two states of the store. Always true for a
  // database read shared, where SQLite keeps each read whole.
  bool unchanged() const { return !files_ || ostrel::DatabaseStamp(db_path_) == *files_; }

  // The value of `key`, or `missing` when there is none. A value whose bytes
  // differ from `check` (what its write recorded; none: not checked) reads as
  // `missing` too, and its key is kept in `damaged`.
  py::object get(py::handle key, py::handle missing, py::handle check = py::none());

  // Every key, in the library's order.
  py::tuple keys();

  // Key of the first value whose bytes differ from its check, or none.
  py::object damaged = py::none();

 private:
  py::object connect(py::handle target, const char* options);
  // Shares the log and its index with the process that has them open; false
  // when SQLite cannot read them so.
  bool open_shared(py::handle db);
  // The database file as it stands (SQLite's immutable mode: no lock, no log,
  // no index).
  void open_as_it_stands(py::handle db);
  // The database and its log, copied to a private directory and recovered
  // there; value files are still read in place.
  void open_copy(py::handle db);
  py::object damage(py::handle key, py::handle missing);
  py::object decode(py::handle mode, py::handle payload);
  // A value kept in a file of its own, read once, straight into the object
  // it becomes (a pickled value through pickle.load), and checked there: a
  // value whose bytes differ from its check is dropped and reads as missing,
  // whatever its unpickling gave or raised.
  py::object read_file(py::handle key, py::handle mode, py::handle filename, py::handle missing,
                       py::handle check);

  Call& c_;
  py::object dir_, con_, disk_;
  py::object copy_;  // the directory of a private copy of the database, if one is read
  bool owned_ = false;
  std::string db_path_;
  // The files as they were opened; none for a database read shared.
  std::unique_ptr<ostrel::DatabaseStamp> files_;
};

// Why a cache with the damaged value `key` is not read.
std::string damage_cause(py::handle key);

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
bool parse_commit(py::handle value, Commit& out);
// True while the main store holds the write `token` complete, and held it
// through everything `store` read; a token of none stands for a cache written
// before commit entries existed, still cached.
bool generation_holds(Call& c, Reader& store, py::handle token);
// Output names of a cache without commit entry.
py::object legacy_names(Call& c, py::handle self, py::handle dir);

// How a read of a cache's outputs went.
enum class Outputs { Complete, Missing, Changed };

// Reads the outputs named by `commit` from the sub-store of `dir` into `out`.
Outputs read_outputs(Call& c, py::handle dir, const Commit& commit, py::dict& out, Reader& report);
// The component reads its disk cache no more; the directory is left as it is
// and no longer the component's.
void stop_reading(Call& c, py::handle self, py::handle dir, const std::string& cause);
// Runs `read` on the main store in `dir`, given the component's commit entry
// there, then checks that the component's write still stands; false (and the
// component reads that cache no more) otherwise.
bool read_checked(Call& c, py::handle self, py::handle dir,
                  const std::function<void(Reader&, const Commit&)>& read);

// --- output views (tamrel_cache_views.cpp) ----------------------------------

// The `outputs` map: each module statement evaluated in this module's
// namespace, then the non-module objects.
py::object combine_outputs(Call& c, py::handle self, py::handle module_statements, py::handle non_module_outputs);

// --- the writer (tamrel_cache_writer.cpp) -----------------------------------

// `store` of the writers' serialisation (`_OstrelCacheDisk`).
py::object disk_store(Call& c);

// --- forked writers (tamrel_cache_task.cpp) ---------------------------------

// Target of a forked writer (`_run_diskcache_writer`).
py::object run_diskcache_writer(Call& c);
// Runs in every child forked from this process (`_writer_after_fork`).
py::object writer_after_fork(Call& c);

// Forking a disk-cache writer: the thread is marked for writer_after_fork,
// and SIGINT is blocked meanwhile, so that the child inherits it blocked. An
// interrupt (a cancel) that reaches the child before it can handle one (in
// the interpreter's own after-fork work, where an exception is dropped) waits
// until the writer's target unblocks it, and then interrupts the write.
class WriterFork {
 public:
  WriterFork();
  ~WriterFork();
  WriterFork(const WriterFork&) = delete;
  WriterFork& operator=(const WriterFork&) = delete;

 private:
  unsigned long thread_;
};

// Settles the component's disk-cache status once its write ended, by that
// write's own outcome (see tamrel_cache_task.cpp).
void settle_write(Call& c, py::handle self, py::handle exitcode, py::handle text, bool show);
// The end of a join or a cancel, once the writer `task` was sent what it
// needed (see tamrel_cache_task.cpp).
void finish_writer(Call& c, py::handle self, py::handle task, InterruptsDeferred& deferred, bool show);

}  // namespace tamrel
