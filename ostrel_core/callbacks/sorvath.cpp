// OstrelPipelineCallback: reports pipeline-state snapshots to the pipeline-state
// handler of the Jupyter server without ever blocking the kernel.
//
// `post` only queues a snapshot; a daemon worker thread sends the snapshots one
// at a time by HTTP POST. While snapshots wait, a newer one with the same
// procedure and status replaces the older one (every snapshot carries the whole
// state, so nothing is lost). The worker sends what waits in batches at least
// `_SEND_INTERVAL_SECONDS` apart, so a kernel that posts after every trial of a
// fast study pays for a few requests a second, not one per post; `join` and
// `close` cut the pause short.
//
// Each send is bounded as a whole by the time-out: a native watchdog shuts the
// connection down when the time is up, however slowly the server answers.
// Redirects are not followed (the cookies and the XSRF token are for the
// endpoint alone), and any answer other than 2xx is logged.
//
// The worker holds its owner only through a weak reference (and strongly only
// while it sends): a callback that is dropped without `close` is freed, and its
// finalizer wakes the worker, which then ends.
//
// The worker's own loop and its send hold their references in `Ref`: a daemon
// thread that wakes up while the interpreter finalizes is ended by CPython
// without the GIL, by unwinding its stack; `Ref` then leaves its object alone
// instead of releasing it without the lock.
#include "ostrel/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace ostrel;

constexpr const char* kWorkerName = "OstrelPipelineCallbackWorker";

// ---------------------------------------------------------------------------
// GIL-aware references for the worker thread
// ---------------------------------------------------------------------------

class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  // Takes a new reference; throws the pending error when it is null.
  static Ref checked(PyObject* p) {
    if (p == nullptr) throw_error();
    return Ref(p);
  }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  PyObject* get() const { return p_; }
  // Hands the reference over to the caller.
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() {
    PyObject* old = p_;
    p_ = nullptr;
    if (old != nullptr && PyGILState_Check()) Py_DECREF(old);
  }

 private:
  PyObject* p_ = nullptr;
};

Ref get_attr(PyObject* obj, const char* name) { return Ref::checked(PyObject_GetAttrString(obj, name)); }

Ref call_method0(PyObject* obj, const char* name) {
  Ref n = Ref::checked(PyUnicode_FromString(name));
  PyObject* args[] = {obj};
  return Ref::checked(PyObject_VectorcallMethod(n.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_method1(PyObject* obj, const char* name, PyObject* arg) {
  Ref n = Ref::checked(PyUnicode_FromString(name));
  PyObject* args[] = {obj, arg};
  return Ref::checked(PyObject_VectorcallMethod(n.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void set_attr(PyObject* obj, const char* name, PyObject* value) {
  if (PyObject_SetAttrString(obj, name, value) < 0) throw_error();
}

bool is_true(PyObject* obj) {
  int t = PyObject_IsTrue(obj);
  if (t < 0) throw_error();
  return t == 1;
}

double as_double(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw_error();
  return v;
}

Py_ssize_t size_of(PyObject* obj) {
  Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) throw_error();
  return n;
}

// A module-level name of the calling function's module.
Ref global(Call& c, const char* name) { return Ref::checked(c.g(name).release().ptr()); }

// time.monotonic()
double monotonic(Call& c) {
  Ref time = global(c, "time");
  return as_double(call_method0(time.get(), "monotonic").get());
}

// super(owner, self).<name>
Ref super_method(PyObject* owner, PyObject* self, const char* name) {
  Ref sup = Ref::checked(
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), owner, self, nullptr));
  return get_attr(sup.get(), name);
}

// Runs `undo` (a C-API step that returns a negative number on failure) for a
// destructor: only with the GIL (a thread unwound at interpreter exit has
// none), keeping an error that is on its way out; a failure of its own is
// reported as unraisable.
template <class Undo>
void undo_for_destructor(PyObject* context, Undo&& undo) {
  if (!PyGILState_Check()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (undo() < 0) PyErr_WriteUnraisable(context);
  PyErr_Restore(type, value, tb);
}

// Holds the lock of a threading.Condition for a scope.
class CondLock {
 public:
  explicit CondLock(PyObject* cond) : cond_(cond) { call_method0(cond_, "acquire"); }
  CondLock(const CondLock&) = delete;
  CondLock& operator=(const CondLock&) = delete;
  ~CondLock() {
    undo_for_destructor(cond_, [this] {
      PyObject* r = PyObject_CallMethod(cond_, "release", nullptr);
      Py_XDECREF(r);
      return r != nullptr ? 0 : -1;
    });
  }

 private:
  PyObject* cond_;
};

// ---------------------------------------------------------------------------
// Header and cookie texts
// ---------------------------------------------------------------------------

// "a=1; b=2" -> {"a": "1", "b": "2"}. Pieces are split at ";" only and stripped
// of blanks; name and value are split at the first "="; the value is kept as
// given. A non-empty piece without "=" fails with the ValueError of the search.
void parse_pairs(py::handle text, py::dict& into) {
  py::list pieces = text.attr("split")(";");
  py::str blank(" ");
  py::str equals("=");
  for (py::handle raw : pieces) {
    py::object piece = raw.attr("strip")(blank);
    Py_ssize_t n = PyObject_Length(piece.ptr());
    if (n < 0) throw_error();
    if (n == 0) continue;
    Py_ssize_t at = piece.attr("index")(equals).cast<Py_ssize_t>();
    py::object name = steal(PyUnicode_Substring(piece.ptr(), 0, at));
    py::object value = steal(PyUnicode_Substring(piece.ptr(), at + 1, n));
    if (PyDict_SetItem(into.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
  }
}

py::str join_pairs(py::handle map) {
  py::list parts;
  py::str equals("=");
  for (auto item : py::reinterpret_borrow<py::dict>(map)) {
    py::object part = steal(PyNumber_Add(item.first.ptr(), equals.ptr()));
    part = steal(PyNumber_Add(part.ptr(), item.second.ptr()));
    parts.append(part);
  }
  return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("; ").ptr(), parts.ptr())).release());
}

// ---------------------------------------------------------------------------
// Endpoint helpers used by the worker
// ---------------------------------------------------------------------------

// True for "localhost" and for loopback address literals (127.0.0.0/8, ::1 and
// IPv4-mapped 127.0.0.0/8). Failures of the URL split propagate (ValueError).
bool is_loopback(PyObject* split_fn, PyObject* endpoint) {
  Ref parts = Ref::checked(PyObject_CallOneArg(split_fn, endpoint));
  Ref host = get_attr(parts.get(), "hostname");
  if (!PyUnicode_Check(host.get())) return false;
  const char* h = PyUnicode_AsUTF8(host.get());
  if (h == nullptr) throw_error();
  if (std::strcmp(h, "localhost") == 0) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h, buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h, buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

// The endpoint as it may appear in a log: scheme, host, port and path only;
// user information, query and fragment (where tokens live) are left out.
Ref endpoint_for_log(PyObject* split_fn, PyObject* result_type, PyObject* endpoint) {
  PyObject* parts = PyObject_CallOneArg(split_fn, endpoint);
  if (parts == nullptr) {
    PyErr_Clear();
    return Ref::checked(PyUnicode_FromString("<unparsable URL>"));
  }
  Ref p(parts);
  Ref scheme = get_attr(p.get(), "scheme");
  Ref netloc = get_attr(p.get(), "netloc");
  Ref path = get_attr(p.get(), "path");
  Ref at = Ref::checked(PyUnicode_FromString("@"));
  Ref pieces = Ref::checked(PyUnicode_RPartition(netloc.get(), at.get()));
  PyObject* host = PyTuple_GET_ITEM(pieces.get(), 2);
  Ref empty = Ref::checked(PyUnicode_FromString(""));
  Ref rebuilt = Ref::checked(PyObject_CallFunctionObjArgs(result_type, scheme.get(), host, path.get(), empty.get(),
                                                          empty.get(), nullptr));
  return call_method0(rebuilt.get(), "geturl");
}

// "requests.exceptions.ConnectTimeout" style name of an exception class.
Ref error_kind(PyObject* type) {
  Ref module = Ref::checked(PyObject_GetAttrString(type, "__module__"));
  Ref qualname = Ref::checked(PyObject_GetAttrString(type, "__qualname__"));
  if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0) {
    return Ref::checked(PyUnicode_FromFormat("%U.%U", module.get(), qualname.get()));
  }
  return Ref::checked(PyObject_Str(qualname.get()));
}

// A Python error taken out of the C++ exception that carried it. The worker
// handles its errors through this rather than inside a `catch` block: the
// exception object of a catch block releases its Python references under a
// GIL that it takes itself, which a daemon thread that the interpreter's
// finalization ends while the block calls into Python must never do.
class Fetched {
 public:
  explicit operator bool() const { return type_.get() != nullptr; }
  PyObject* type() const { return type_.get(); }
  bool matches(PyObject* exc) const { return PyErr_GivenExceptionMatches(type_.get(), exc) != 0; }
  // Raises the error again (as a C++ exception).
  [[noreturn]] void rethrow() {
    PyErr_Restore(type_.release(), value_.release(), tb_.release());
    throw_error();
  }

  // Runs `fn`, returning the Python error that it raises, if any.
  template <class Fn>
  static Fetched from(Fn&& fn) {
    try {
      fn();
      return Fetched();
    } catch (py::error_already_set& e) {
      e.restore();
    }
    Fetched f;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    f.type_ = Ref(type);
    f.value_ = Ref(value);
    f.tb_ = Ref(tb);
    return f;
  }

 private:
  Ref type_, value_, tb_;
};

void log_warning(PyObject* logger, const char* format, PyObject* a, PyObject* b) {
  Ref fmt = Ref::checked(PyUnicode_FromString(format));
  Ref method = Ref::checked(PyUnicode_FromString("warning"));
  PyObject* args[] = {logger, fmt.get(), a, b};
  size_t n = b != nullptr ? 4 : (a != nullptr ? 3 : 2);
  Ref r = Ref::checked(PyObject_VectorcallMethod(method.get(), args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------------------
// Construction and properties
// ---------------------------------------------------------------------------

py::object init(Call& c) {
  py::object self = c.arg("self");
  py::object header = c.arg("header");
  py::object cookie = c.arg("cookie");
  // Below a second every send would fail (a fraction truncates to 0).
  py::object timeout = c.arg("timeout");
  int below = PyObject_RichCompareBool(timeout.ptr(), py::int_(1).ptr(), Py_LT);
  if (below < 0) throw_error();
  if (below) throw py::value_error("timeout must be at least 1 second, got " + std::string(py::repr(timeout)));
  if (header.is_none()) header = py::str("");
  if (cookie.is_none()) cookie = py::str("");
  self.attr("_endpoint") = c.arg("endpoint");

  py::dict headers;
  self.attr("_headers") = headers;
  parse_pairs(header, headers);
  py::dict cookies;
  self.attr("_cookies") = cookies;
  parse_pairs(cookie, cookies);
  if (PyDict_GET_SIZE(cookies.ptr()) > 0) {
    headers["Cookie"] = join_pairs(cookies);
    PyObject* xsrf = PyDict_GetItemWithError(cookies.ptr(), py::str("_xsrf").ptr());
    if (xsrf != nullptr) {
      headers["X-XSRFToken"] = py::reinterpret_borrow<py::object>(xsrf);
    } else if (PyErr_Occurred()) {
      throw_error();
    }
  }

  py::object bound = self.attr("_MAX_HTTP_TIMEOUT_SECONDS");
  int above = PyObject_RichCompareBool(timeout.ptr(), bound.ptr(), Py_GT);
  if (above < 0) throw_error();
  self.attr("_timeout") = above ? bound : timeout;

  py::object pending = c.g("OrderedDict")();
  py::object cond = c.g("threading").attr("Condition")();
  self.attr("_pending") = pending;
  self.attr("_cond") = cond;
  self.attr("_inflight") = py::int_(0);
  self.attr("_stop") = py::bool_(false);
  self.attr("_idle") = py::bool_(false);
  self.attr("_joining") = py::int_(0);
  // The worker reaches its owner through a weak reference only; when the
  // owner is freed, the reference's callback wakes the worker, which ends.
  py::object wake = c.g("functools").attr("partial")(c.g("_wake_worker"), cond);
  py::object owner_ref = c.g("weakref").attr("ref")(self, wake);
  py::dict kw;
  kw["target"] = c.owner().attr("_worker_loop");
  kw["args"] = py::make_tuple(owner_ref, cond, pending);
  kw["name"] = py::str(kWorkerName);
  kw["daemon"] = py::bool_(true);
  py::object worker = c.g("threading").attr("Thread")(**kw);
  self.attr("_worker") = worker;
  worker.attr("start")();
  return py::none();
}

py::object get_endpoint(Call& c) { return c[0].attr("_endpoint"); }

py::object get_base_url(Call& c) {
  py::dict kw;
  kw["url"] = c[0].attr("_endpoint");
  py::object parts = c.g("urlsplit")(**kw);
  py::object text = steal(PyNumber_Add(parts.attr("scheme").ptr(), py::str("://").ptr()));
  return steal(PyNumber_Add(text.ptr(), parts.attr("netloc").ptr()));
}

py::object get_headers(Call& c) { return copy_dict(c[0].attr("_headers")); }

py::object get_header(Call& c) { return join_pairs(c[0].attr("_headers")); }

py::object get_cookies(Call& c) { return copy_dict(c[0].attr("_cookies")); }

py::object get_cookie(Call& c) { return join_pairs(c[0].attr("_cookies")); }

py::object coalesce_key(Call& c) {
  py::object data = c[0];
  py::object procedure = steal(PyObject_Str(data.attr("procedure").ptr()));
  py::object status = steal(PyObject_Str(data.attr("status").ptr()));
  return py::make_tuple(procedure, status);
}

// ---------------------------------------------------------------------------
// Queue: post, join, close
// ---------------------------------------------------------------------------

py::object post(Call& c) {
  py::object self = c[0];
  py::object data = c[1];
  py::object key = self.attr("_coalesce_key")(data);
  py::object cond = self.attr("_cond");
  CondLock lock(cond.ptr());
  // After close the worker may already be gone: the snapshot is dropped
  // rather than counted in flight for ever.
  if (truth(self.attr("_stop"))) return py::none();
  py::object pending = self.attr("_pending");
  if (contains(pending, key)) {
    if (PyObject_DelItem(pending.ptr(), key.ptr()) < 0) throw_error();
  } else {
    self.attr("_inflight") = steal(PyNumber_Add(self.attr("_inflight").ptr(), py::int_(1).ptr()));
  }
  if (PyObject_SetItem(pending.ptr(), key.ptr(), data.ptr()) < 0) throw_error();
  // Only a worker waiting for work is woken: one that sends or pauses between
  // batches takes the snapshot in its next batch.
  if (truth(self.attr("_idle"))) {
    self.attr("_idle") = py::bool_(false);
    cond.attr("notify")();
  }
  return py::none();
}

// Counts a caller of `join` in `_joining` for a scope (the worker does not
// pause between batches while someone waits).
class Joining {
 public:
  explicit Joining(PyObject* self) : self_(self) {
    if (add(1) < 0) throw_error();
  }
  Joining(const Joining&) = delete;
  Joining& operator=(const Joining&) = delete;
  ~Joining() {
    undo_for_destructor(self_, [this] { return add(-1); });
  }

 private:
  int add(long n) {
    PyObject* joining = PyObject_GetAttrString(self_, "_joining");
    if (joining == nullptr) return -1;
    PyObject* step = PyLong_FromLong(n);
    PyObject* sum = step != nullptr ? PyNumber_Add(joining, step) : nullptr;
    Py_DECREF(joining);
    Py_XDECREF(step);
    if (sum == nullptr) return -1;
    int r = PyObject_SetAttrString(self_, "_joining", sum);
    Py_DECREF(sum);
    return r;
  }
  PyObject* self_;
};

py::object join(Call& c) {
  py::object self = c[0];
  py::object cond = self.attr("_cond");
  CondLock lock(cond.ptr());
  py::int_ zero(0);
  auto busy = [&]() {
    int b = PyObject_RichCompareBool(self.attr("_inflight").ptr(), zero.ptr(), Py_GT);
    if (b < 0) throw_error();
    return b == 1;
  };
  if (!busy()) return py::none();
  Joining joining(self.ptr());
  cond.attr("notify_all")();  // a worker pausing between batches sends at once
  while (busy()) cond.attr("wait")();
  return py::none();
}

py::object close(Call& c) {
  py::object self = c[0];
  py::object cond = self.attr("_cond");
  CondLock lock(cond.ptr());
  if (truth(self.attr("_stop"))) return py::none();
  self.attr("_stop") = py::bool_(true);
  py::object pending = self.attr("_pending");
  Py_ssize_t n = PyObject_Length(pending.ptr());
  if (n < 0) throw_error();
  py::int_ waiting(n);
  self.attr("_inflight") = steal(PyNumber_Subtract(self.attr("_inflight").ptr(), waiting.ptr()));
  pending.attr("clear")();
  cond.attr("notify_all")();
  return py::none();
}

// The callback of the worker's weak reference to its owner: the owner is
// being freed, so a waiting worker is woken to end.
py::object wake_worker(Call& c) {
  CondLock lock(c[0].ptr());
  call_method0(c[0].ptr(), "notify_all");
  return py::none();
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void count_down(PyObject* self, PyObject* cond) {
  CondLock lock(cond);
  Ref inflight = get_attr(self, "_inflight");
  Ref one = Ref::checked(PyLong_FromLong(1));
  Ref left = Ref::checked(PyNumber_Subtract(inflight.get(), one.get()));
  set_attr(self, "_inflight", left.get());
  Ref zero = Ref::checked(PyLong_FromLong(0));
  int done = PyObject_RichCompareBool(left.get(), zero.get(), Py_EQ);
  if (done < 0) throw_error();
  if (done) call_method0(cond, "notify_all");
}

// Sends one payload through its owner and counts it down; errors other than
// the interpreter's own (KeyboardInterrupt, SystemExit) are logged.
void send_one(Call& c, PyObject* owner, PyObject* cond, PyObject* data) {
  Fetched error = Fetched::from([&] { call_method1(owner, "_post_sync", data); });
  if (error && !error.matches(PyExc_Exception)) {
    count_down(owner, cond);
    error.rethrow();
  }
  if (error) {
    // The exception's text may carry the URL or header values: only its
    // kind is logged.
    Ref logger = global(c, "logger");
    Ref kind = error_kind(error.type());
    log_warning(logger.get(), "Unhandled error in callback worker: %s", kind.get(), nullptr);
  }
  count_down(owner, cond);
}

// The owner while it lives (a new reference), or a null Ref once it is freed.
Ref owner_of(PyObject* owner_ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* owner = nullptr;
  if (PyWeakref_GetRef(owner_ref, &owner) < 0) throw_error();
  return Ref(owner);
#else
  PyObject* owner = PyWeakref_GetObject(owner_ref);
  if (owner == nullptr) throw_error();
  if (owner == Py_None) return Ref();
  Py_INCREF(owner);
  return Ref(owner);
#endif
}

bool owner_gone(PyObject* owner_ref) { return !owner_of(owner_ref).get(); }

// The body of the worker thread: `owner_ref` is a weak reference to the
// callback, `cond` and `pending` are its condition and queue.
py::object worker_loop(Call& c) {
  PyObject* owner_ref = c[0].ptr();
  PyObject* cond = c[1].ptr();
  PyObject* pending = c[2].ptr();
  if (!PyWeakref_CheckRef(owner_ref)) throw py::type_error("owner_ref must be a weak reference");
  Ref popitem = Ref::checked(PyUnicode_FromString("popitem"));
  Ref kwnames = Ref::checked(Py_BuildValue("(s)", "last"));
  Ref idle_wait = Ref::checked(PyFloat_FromDouble(5.0));
  double last_batch_end = -INFINITY;
  for (;;) {
    // A strong reference to the owner is held only while checking its state
    // and while sending, never while waiting.
    Ref owner;
    Py_ssize_t batch = 0;
    {
      CondLock lock(cond);
      bool stop = false;
      for (;;) {
        owner = owner_of(owner_ref);
        if (!owner.get()) return py::none();
        stop = is_true(get_attr(owner.get(), "_stop").get());
        if (stop || size_of(pending) > 0) break;
        set_attr(owner.get(), "_idle", Py_True);
        owner.reset();
        // Dropping the reference may have freed the owner, its finalizer
        // then found no waiter. The wait is bounded too: a cyclic collection
        // that frees the owner on this very thread inside `wait` could wake
        // no one either.
        if (owner_gone(owner_ref)) return py::none();
        call_method1(cond, "wait", idle_wait.get());
      }
      set_attr(owner.get(), "_idle", Py_False);
      // Batches start at least the send interval apart, unless the callback
      // is closing or someone waits in `join`.
      for (;;) {
        if (stop || is_true(get_attr(owner.get(), "_joining").get())) break;
        double interval = as_double(get_attr(owner.get(), "_SEND_INTERVAL_SECONDS").get());
        double remaining = last_batch_end + interval - monotonic(c);
        if (!(remaining > 0)) break;
        owner.reset();
        if (owner_gone(owner_ref)) return py::none();
        Ref wait_for = Ref::checked(PyFloat_FromDouble(remaining));
        call_method1(cond, "wait", wait_for.get());
        owner = owner_of(owner_ref);
        if (!owner.get()) return py::none();
        stop = is_true(get_attr(owner.get(), "_stop").get());
      }
      batch = size_of(pending);
      if (stop && batch == 0) return py::none();
    }
    // The batch is what waited when it started: snapshots posted meanwhile
    // (for keys already sent) wait for the next one.
    for (Py_ssize_t i = 0; i < batch; ++i) {
      Ref data;
      {
        CondLock lock(cond);
        if (size_of(pending) == 0) break;  // discarded by close
        PyObject* args[] = {pending, Py_False};
        Ref item = Ref::checked(
            PyObject_VectorcallMethod(popitem.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
        PyObject* payload = PyTuple_GetItem(item.get(), 1);
        if (payload == nullptr) throw_error();
        Py_INCREF(payload);
        data = Ref(payload);
      }
      send_one(c, owner.get(), cond, data.get());
    }
    owner.reset();
    last_batch_end = monotonic(c);
  }
}

// ---------------------------------------------------------------------------
// One send, bounded as a whole by the time-out
// ---------------------------------------------------------------------------

// The watchdog of one send: a native thread that shuts the send's sockets down
// when the time-out has passed, which ends whatever read or write waits on
// them. It touches no Python object and never takes the GIL. Each socket is
// watched through a duplicate of its descriptor, owned by the watchdog: the
// duplicate refers to the same connection even after the original has been
// wrapped for TLS or closed, and no descriptor that someone else has since
// opened under the same number can be hit.
class Watchdog {
 public:
  explicit Watchdog(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    thread_ = std::thread([this, deadline] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
        expired_ = true;
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      }
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Also runs when the sending thread is unwound at interpreter exit: no
  // Python object is involved.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }

  // Watches a connection's socket (its descriptor stays the caller's).
  void watch(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;  // cannot be watched; the per-read time-out still applies
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(copy);
    if (expired_) ::shutdown(copy, SHUT_RDWR);
  }

  bool expired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool expired_ = false;
  std::vector<int> fds_;
  std::thread thread_;
};

// The watchdog of the send running on this thread (the worker's), for the
// connections that the send opens.
thread_local Watchdog* current_watchdog = nullptr;

// Sets `current_watchdog` for a scope.
class Watching {
 public:
  explicit Watching(Watchdog* w) : previous_(current_watchdog) { current_watchdog = w; }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
  ~Watching() { current_watchdog = previous_; }

 private:
  Watchdog* previous_;
};

// The connection classes of the send: a new connection's socket is watched by
// the watchdog of the send running on this thread.
py::object watched_new_conn(Call& c) {
  PyObject* self = c[0].ptr();
  Ref owner = Ref::checked(c.owner().release().ptr());
  Ref make = super_method(owner.get(), self, "_new_conn");
  Ref sock = Ref::checked(PyObject_CallNoArgs(make.get()));
  if (current_watchdog != nullptr) {
    Ref fileno = call_method0(sock.get(), "fileno");
    long fd = PyLong_AsLong(fileno.get());
    if (fd == -1 && PyErr_Occurred()) throw_error();
    if (fd >= 0) current_watchdog->watch(static_cast<int>(fd));
  }
  return py::reinterpret_steal<py::object>(sock.release());
}

// The transport adapter of a send: its connection pools make watched
// connections (other connection kinds, such as SOCKS proxies' own, are left
// as they are and keep the per-read time-out only).
py::object adapter_connection(Call& c) {
  PyObject* self = c[0].ptr();
  Ref owner = Ref::checked(c.owner().release().ptr());
  Ref get = super_method(owner.get(), self, "get_connection_with_tls_context");
  Ref pool = Ref::checked(PyObject_Call(get.get(), c.varargs().ptr(), c.varkw().ptr()));
  Ref cls = get_attr(pool.get(), "ConnectionCls");
  const char* watched = nullptr;
  if (cls.get() == global(c, "HTTPConnection").get()) watched = "_WatchedHTTPConnection";
  if (cls.get() == global(c, "HTTPSConnection").get()) watched = "_WatchedHTTPSConnection";
  if (watched != nullptr) set_attr(pool.get(), "ConnectionCls", global(c, watched).get());
  return py::reinterpret_steal<py::object>(pool.release());
}

// Puts `name` = `value` into a dict; throws on failure.
void put(PyObject* dict, const char* name, PyObject* value) {
  if (PyDict_SetItemString(dict, name, value) < 0) throw_error();
}

// Calls `obj.<name>()` and drops any error it raises, keeping one that is
// already pending (clean-up after a send).
void call_quietly(PyObject* obj, const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethod(obj, name, nullptr);
  if (r == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(r);
  }
  PyErr_Restore(type, value, tb);
}

py::object post_sync(Call& c) {
  PyObject* self = c[0].ptr();
  PyObject* data = c[1].ptr();
  Ref requests = global(c, "requests");
  Ref split_fn = global(c, "urlsplit");
  Ref logger = global(c, "logger");
  Ref result_type = global(c, "SplitResult");
  Ref endpoint = get_attr(self, "endpoint");
  Ref timeout = get_attr(self, "_timeout");
  bool v1 = pydantic_v1(c.g("pydantic"));
  Watchdog watchdog(as_double(timeout.get()));
  Ref status;
  Fetched error = Fetched::from([&] {
    Ref text = call_method0(data, v1 ? "json" : "model_dump_json");
    Ref body = Ref::checked(PyUnicode_AsEncodedString(text.get(), "utf-8", "strict"));
    Ref kwargs = Ref::checked(PyDict_New());
    Ref headers = get_attr(self, "headers");
    Ref cookies = get_attr(self, "cookies");
    put(kwargs.get(), "url", endpoint.get());
    put(kwargs.get(), "data", body.get());
    put(kwargs.get(), "headers", headers.get());
    put(kwargs.get(), "cookies", cookies.get());
    put(kwargs.get(), "timeout", timeout.get());
    // A redirect is an answer like any other: the cookies and the XSRF token
    // never go to another URL. The body of the answer is not read.
    put(kwargs.get(), "allow_redirects", Py_False);
    put(kwargs.get(), "stream", Py_True);

    Ref session = call_method0(requests.get(), "Session");
    if (is_loopback(split_fn.get(), endpoint.get())) {
      // The cookies and the XSRF token are meant for the local server only:
      // the environment's proxy settings do not apply to it.
      set_attr(session.get(), "trust_env", Py_False);
    }
    Ref adapter_type = global(c, "_DeadlineAdapter");
    Ref adapter = Ref::checked(PyObject_CallNoArgs(adapter_type.get()));
    Ref mount = get_attr(session.get(), "mount");
    for (const char* prefix : {"http://", "https://"}) {
      Ref p = Ref::checked(PyUnicode_FromString(prefix));
      Ref mounted = Ref::checked(PyObject_CallFunctionObjArgs(mount.get(), p.get(), adapter.get(), nullptr));
    }

    // Time-outs of requests bound each connect and each read; the watchdog
    // bounds the whole send.
    Ref send = get_attr(session.get(), "post");
    Ref empty = Ref::checked(PyTuple_New(0));
    Ref response;
    {
      Watching watching(&watchdog);
      response = Ref(PyObject_Call(send.get(), empty.get(), kwargs.get()));
    }
    // Clean-up, keeping the send's own error if it failed.
    if (response.get() != nullptr) call_quietly(response.get(), "close");
    call_quietly(session.get(), "close");
    if (response.get() == nullptr) throw_error();
    status = get_attr(response.get(), "status_code");
  });

  if (!error) {
    Ref low = Ref::checked(PyLong_FromLong(200));
    Ref high = Ref::checked(PyLong_FromLong(300));
    int ok_low = PyObject_RichCompareBool(status.get(), low.get(), Py_GE);
    int ok_high = PyObject_RichCompareBool(status.get(), high.get(), Py_LT);
    if (ok_low < 0 || ok_high < 0) throw_error();
    if (!(ok_low && ok_high)) {
      Ref shown = endpoint_for_log(split_fn.get(), result_type.get(), endpoint.get());
      log_warning(logger.get(), "Callback endpoint %s answered with HTTP status %s", shown.get(), status.get());
    }
    return py::none();
  }
  // Whether the watchdog or a read or connect time-out of requests came
  // first, the send took too long.
  Ref exceptions = get_attr(requests.get(), "exceptions");
  Ref timed_out = get_attr(exceptions.get(), "Timeout");
  if ((watchdog.expired() && error.matches(PyExc_Exception)) || error.matches(timed_out.get())) {
    Ref shown = endpoint_for_log(split_fn.get(), result_type.get(), endpoint.get());
    log_warning(logger.get(), "Failed to post callback data to %s: timed out after %s s", shown.get(), timeout.get());
    return py::none();
  }
  Ref connection = get_attr(requests.get(), "ConnectionError");
  Ref missing = get_attr(exceptions.get(), "MissingSchema");
  if (!(error.matches(PyExc_ValueError) || error.matches(connection.get()) || error.matches(missing.get()))) {
    error.rethrow();
  }
  Ref shown = endpoint_for_log(split_fn.get(), result_type.get(), endpoint.get());
  Ref kind = error_kind(error.type());
  log_warning(logger.get(), "Failed to post callback data to %s: %s", shown.get(), kind.get());
  return py::none();
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void body(Module& m) {
  m.import("logging");
  m.import("threading");
  m.from_import("collections", {"OrderedDict"});
  m.from_import("typing", {"Dict", "Optional", "Tuple"});
  m.import("pydantic");
  m.import("requests");
  m.from_import("jupyter_server.utils", {"SplitResult", "urlsplit"});
  m.from_import("ostrel_core.misc.models", {"OstrelPipelineCallbackDataModel"});
  m.import("functools");
  m.import("time");
  m.import("weakref");
  m.from_import("requests.adapters", {"HTTPAdapter"});
  m.from_import("urllib3.connection", {"HTTPConnection", "HTTPSConnection"});

  m.set("logger", m.get("logging").attr("getLogger")(py::str(m.name())));

  for (const char* base : {"HTTPConnection", "HTTPSConnection"}) {
    ClassBuilder conn(m, std::string("_Watched") + base, {m.get(base)});
    conn.doc("A connection whose socket is watched by the watchdog of the send that opens it.");
    conn.method(Def("_new_conn", watched_new_conn).arg("self"));
    conn.build();
  }

  ClassBuilder adapter(m, "_DeadlineAdapter", {m.get("HTTPAdapter")});
  adapter.doc("Transport adapter whose connections are watched by the watchdog of their send.");
  adapter.method(Def("get_connection_with_tls_context", adapter_connection).arg("self").varargs("args").varkw("kwargs"));
  adapter.build();

  m.def(Def("_wake_worker", wake_worker)
            .arg("cond")
            .arg("ref")
            .returns("None")
            .doc("Wake the worker of a callback that is being freed."));

  ClassBuilder cb(m, "OstrelPipelineCallback");
  cb.doc("Non-blocking poster of pipeline-state snapshots to the Jupyter server.")
      .field("_MAX_HTTP_TIMEOUT_SECONDS", "int", py::int_(10))
      .field("_SEND_INTERVAL_SECONDS", "float", py::float_(0.1));
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("endpoint", "str")
                .arg("header", "Optional[str]", py::none())
                .arg("cookie", "Optional[str]", py::none())
                .arg("timeout", "int", py::int_(5))
                .returns("None"));
  cb.property("endpoint", Def("endpoint", get_endpoint).arg("self").returns("str").doc("Callback endpoint URL."));
  cb.property("base_url", Def("base_url", get_base_url)
                              .arg("self")
                              .returns("str")
                              .doc("Scheme and network location of the endpoint."));
  cb.property("headers", Def("headers", get_headers)
                             .arg("self")
                             .returns("Dict[str, str]")
                             .doc("Copy of the request headers."));
  cb.property("header", Def("header", get_header).arg("self").returns("str").doc("Request headers as one text."));
  cb.property("cookies", Def("cookies", get_cookies).arg("self").returns("Dict[str, str]").doc("Copy of the cookies."));
  cb.property("cookie", Def("cookie", get_cookie).arg("self").returns("str").doc("Cookies as one text."));
  cb.staticmethod(Def("_coalesce_key", coalesce_key)
                      .arg("data", "OstrelPipelineCallbackDataModel")
                      .returns("Tuple[str, str]")
                      .doc("Key under which pending snapshots replace each other."));
  py::object post_fn = cb.function(Def("post", post)
                                       .arg("self")
                                       .arg("data", "OstrelPipelineCallbackDataModel")
                                       .returns("None")
                                       .doc("Queue a snapshot for sending and return at once."));
  cb.attr("post", post_fn).attr("__call__", post_fn);
  cb.method(Def("join", join).arg("self").returns("None").doc("Wait until every accepted snapshot was handled."));
  cb.method(Def("close", close).arg("self").returns("None").doc("Stop the worker and discard waiting snapshots."));
  cb.staticmethod(Def("_worker_loop", worker_loop).arg("owner_ref").arg("cond").arg("pending").returns("None"));
  cb.method(Def("_post_sync", post_sync).arg("self").arg("data", "OstrelPipelineCallbackDataModel").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(sorvath, body)

