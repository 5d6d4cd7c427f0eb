// OstrelPipelineCallback: reports pipeline-state snapshots to the pipeline-state
// handler of the Jupyter server without ever blocking the kernel.
//
// `post` only queues a snapshot; a daemon worker thread sends the snapshots one
// at a time by HTTP POST. While snapshots wait, a newer one with the same
// procedure and status replaces the older one (every snapshot carries the whole
// state, so nothing is lost).
//
// The worker's own loop and its send hold their references in `Ref`: a daemon
// thread that wakes up while the interpreter finalizes is ended by CPython
// without the GIL, by unwinding its stack; `Ref` then leaves its object alone
// instead of releasing it without the lock.
#include "ostrel/support.hpp"

#include <arpa/inet.h>

#include <cstring>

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

// Holds the lock of a threading.Condition for a scope.
class CondLock {
 public:
  explicit CondLock(PyObject* cond) : cond_(cond) { call_method0(cond_, "acquire"); }
  CondLock(const CondLock&) = delete;
  CondLock& operator=(const CondLock&) = delete;
  ~CondLock() {
    if (!PyGILState_Check()) return;
    // Keep an error that is on its way out (the release itself cannot fail
    // for a lock we hold).
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethod(cond_, "release", nullptr);
    if (r == nullptr) {
      PyErr_WriteUnraisable(cond_);
    } else {
      Py_DECREF(r);
    }
    PyErr_Restore(type, value, tb);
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

// "requests.exceptions.ConnectTimeout" style name of an exception's class.
Ref error_kind(const py::error_already_set& e) {
  PyObject* type = e.type().ptr();
  Ref module = Ref::checked(PyObject_GetAttrString(type, "__module__"));
  Ref qualname = Ref::checked(PyObject_GetAttrString(type, "__qualname__"));
  if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0) {
    return Ref::checked(PyUnicode_FromFormat("%U.%U", module.get(), qualname.get()));
  }
  return Ref::checked(PyObject_Str(qualname.get()));
}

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

  py::object timeout = c.arg("timeout");
  py::object bound = self.attr("_MAX_HTTP_TIMEOUT_SECONDS");
  int above = PyObject_RichCompareBool(timeout.ptr(), bound.ptr(), Py_GT);
  if (above < 0) throw_error();
  self.attr("_timeout") = above ? bound : timeout;

  self.attr("_pending") = c.g("OrderedDict")();
  self.attr("_cond") = c.g("threading").attr("Condition")();
  self.attr("_inflight") = py::int_(0);
  self.attr("_stop") = py::bool_(false);
  py::dict kw;
  kw["target"] = self.attr("_worker_loop");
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
  cond.attr("notify")();
  return py::none();
}

py::object join(Call& c) {
  py::object self = c[0];
  py::object cond = self.attr("_cond");
  CondLock lock(cond.ptr());
  py::int_ zero(0);
  for (;;) {
    int busy = PyObject_RichCompareBool(self.attr("_inflight").ptr(), zero.ptr(), Py_GT);
    if (busy < 0) throw_error();
    if (!busy) return py::none();
    cond.attr("wait")();
  }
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

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void count_down(PyObject* self, PyObject* cond) {
  CondLock lock(cond);
  Ref inflight = get_attr(self, "_inflight");
  Ref one = Ref::checked(PyLong_FromLong(1));
  Ref left = Ref::checked(PyNumber_Subtract(inflight.get(), one.get()));
  if (PyObject_SetAttrString(self, "_inflight", left.get()) < 0) throw_error();
  Ref zero = Ref::checked(PyLong_FromLong(0));
  int done = PyObject_RichCompareBool(left.get(), zero.get(), Py_EQ);
  if (done < 0) throw_error();
  if (done) call_method0(cond, "notify_all");
}

py::object worker_loop(Call& c) {
  PyObject* self = c[0].ptr();
  Ref cond = get_attr(self, "_cond");
  Ref pending = get_attr(self, "_pending");
  Ref popitem = Ref::checked(PyUnicode_FromString("popitem"));
  Ref kwnames = Ref::checked(Py_BuildValue("(s)", "last"));
  for (;;) {
    Ref data;
    {
      CondLock lock(cond.get());
      bool stop = false;
      Py_ssize_t waiting = 0;
      for (;;) {
        waiting = PyObject_Length(pending.get());
        if (waiting < 0) throw_error();
        stop = truth(get_attr(self, "_stop").get());
        if (waiting > 0 || stop) break;
        call_method0(cond.get(), "wait");
      }
      if (stop && waiting == 0) return py::none();
      PyObject* args[] = {pending.get(), Py_False};
      Ref item = Ref::checked(
          PyObject_VectorcallMethod(popitem.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
      PyObject* payload = PyTuple_GetItem(item.get(), 1);
      if (payload == nullptr) throw_error();
      Py_INCREF(payload);
      data = Ref(payload);
    }
    try {
      call_method1(self, "_post_sync", data.get());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) {
        count_down(self, cond.get());
        throw;
      }
      // The exception's text may carry the URL or header values: only its
      // kind is logged.
      Ref logger = Ref::checked(c.g("logger").release().ptr());
      Ref kind = error_kind(e);
      log_warning(logger.get(), "Unhandled error in callback worker: %s", kind.get(), nullptr);
    }
    count_down(self, cond.get());
  }
}

py::object post_sync(Call& c) {
  PyObject* self = c[0].ptr();
  PyObject* data = c[1].ptr();
  Ref requests = Ref::checked(c.g("requests").release().ptr());
  Ref split_fn = Ref::checked(c.g("urlsplit").release().ptr());
  Ref logger = Ref::checked(c.g("logger").release().ptr());
  Ref endpoint = get_attr(self, "endpoint");
  try {
    Ref text = call_method0(data, pydantic_v1(c.g("pydantic")) ? "json" : "model_dump_json");
    Ref body = Ref::checked(PyUnicode_AsEncodedString(text.get(), "utf-8", "strict"));
    Ref kwargs = Ref::checked(PyDict_New());
    Ref headers = get_attr(self, "headers");
    Ref cookies = get_attr(self, "cookies");
    Ref timeout = get_attr(self, "_timeout");
    if (PyDict_SetItemString(kwargs.get(), "url", endpoint.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "data", body.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "headers", headers.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "cookies", cookies.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "timeout", timeout.get()) < 0) {
      throw_error();
    }
    Ref empty = Ref::checked(PyTuple_New(0));
    Ref response;
    if (is_loopback(split_fn.get(), endpoint.get())) {
      // The cookies and the XSRF token are meant for the local server only:
      // the environment's proxy settings do not apply to it.
      Ref session = call_method0(requests.get(), "Session");
      if (PyObject_SetAttrString(session.get(), "trust_env", Py_False) < 0) throw_error();
      Ref send = get_attr(session.get(), "post");
      PyObject* r = PyObject_Call(send.get(), empty.get(), kwargs.get());
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyObject* closed = PyObject_CallMethod(session.get(), "close", nullptr);
      if (closed == nullptr) {
        if (type == nullptr) {
          Py_XDECREF(r);
          throw_error();
        }
        PyErr_Clear();
      } else {
        Py_DECREF(closed);
      }
      PyErr_Restore(type, value, tb);
      response = Ref::checked(r);
    } else {
      Ref send = get_attr(requests.get(), "post");
      response = Ref::checked(PyObject_Call(send.get(), empty.get(), kwargs.get()));
    }
    Ref status = get_attr(response.get(), "status_code");
    Ref bad = Ref::checked(PyLong_FromLong(400));
    int failed = PyObject_RichCompareBool(status.get(), bad.get(), Py_GE);
    if (failed < 0) throw_error();
    if (failed) {
      Ref shown = endpoint_for_log(split_fn.get(), c.g("SplitResult").ptr(), endpoint.get());
      log_warning(logger.get(), "Callback endpoint %s answered with HTTP status %s", shown.get(), status.get());
    }
  } catch (py::error_already_set& e) {
    Ref exceptions = get_attr(requests.get(), "exceptions");
    Ref connection = get_attr(requests.get(), "ConnectionError");
    Ref missing = get_attr(exceptions.get(), "MissingSchema");
    Ref timeout = get_attr(exceptions.get(), "Timeout");
    if (!(e.matches(PyExc_ValueError) || e.matches(connection.get()) || e.matches(missing.get()) ||
          e.matches(timeout.get()))) {
      throw;
    }
    Ref shown = endpoint_for_log(split_fn.get(), c.g("SplitResult").ptr(), endpoint.get());
    Ref kind = error_kind(e);
    log_warning(logger.get(), "Failed to post callback data to %s: %s", shown.get(), kind.get());
  }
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

  m.set("logger", m.get("logging").attr("getLogger")(py::str(m.name())));

  ClassBuilder cb(m, "OstrelPipelineCallback");
  cb.doc("Non-blocking poster of pipeline-state snapshots to the Jupyter server.")
      .field("_MAX_HTTP_TIMEOUT_SECONDS", "int", py::int_(10));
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
  cb.method(Def("_worker_loop", worker_loop).arg("self").returns("None"));
  cb.method(Def("_post_sync", post_sync).arg("self").arg("data", "OstrelPipelineCallbackDataModel").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(sorvath, body)
