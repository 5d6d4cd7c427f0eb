// The component lock of a disk cache, which every writer and every clear holds.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "tamrel_cache.hpp"

namespace tamrel {

// ---------------------------------------------------------------------------
// Component lock
//
// An entry keyed by the component identifier, added atomically by the holder.
// Its value names the holder (boot id, pid namespace, pid, process start time,
// token). A waiter that finds the holder gone (killed, out of memory) breaks
// the entry, so no wait outlasts a dead writer. Holders on another machine or
// in another pid namespace cannot be checked and are waited for.
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kLockTag = "ostrel-lock";
// Key prefix of the lock entry, which no stored field and no output name can
// take (outputs live in the sub-store). Earlier lock entries were keyed by the
// bare component identifier; those are still waited for or broken.
constexpr const char* kLockPrefix = "ostrel-lock:";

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

}  // namespace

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

namespace {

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

}  // namespace

// A fresh object() that no stored value can be.
py::object new_sentinel() {
  return ostrel::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
}

namespace {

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

}  // namespace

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

}  // namespace tamrel
