// OstrelPipelineCallback: reports pipeline-state snapshots to the pipeline-state
// handler of the Jupyter server without ever blocking the kernel.
//
// `post` only queues a snapshot; a worker thread sends the snapshots one
// at a time by HTTP POST. While snapshots wait, a newer one with the same
// procedure and status replaces the older one (every snapshot carries the whole
// state, so nothing is lost). The worker sends what waits in batches at least
// `_SEND_INTERVAL_SECONDS` apart, so a kernel that posts after every trial of a
// fast study pays for a few requests a second, not one per post; `join` and
// `close` cut the pause short.
//
// Each send is bounded as a whole by the time-out: a native watchdog shuts the
// connection down when the time is up, however slowly the server answers, and
// an answer cut off that way counts as a failed send. `join` is bounded too: by
// one time-out and a margin, after which what still waits is dropped with one
// warning. Redirects are not followed (the cookies and the XSRF token are for
// the endpoint alone), and any answer other than 2xx is logged. Nothing that
// is logged about a send, by this module or by requests and urllib3, shows the
// endpoint's query or a header or cookie value (an endpoint with user
// information is refused at construction).
//
// The worker holds its owner only through a weak reference (and strongly only
// while it sends): a callback that is dropped without `close` is freed, and its
// finalizer wakes the worker, which then ends.
//
// The worker is no daemon: when the interpreter begins to exit, before it
// waits for its threads, every callback still alive is closed and a send in
// flight is cut short, so the worker ends at once (what waits is dropped, as
// a daemon's would be). Only a worker started while the interpreter already
// shuts its threads down is a daemon. Such a worker, woken while the
// interpreter finalizes, is ended by CPython, without the GIL, by unwinding its
// stack: the support layer's release hook parks it at the first reference it
// would give up, and the scope guards below undo nothing without the GIL
// (undo_in_destructor).
#include "ostrel/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ostrel;

constexpr const char* kWorkerName = "OstrelPipelineCallbackWorker";

// Holds the lock of a threading.Condition for a scope.
class CondLock {
 public:
  explicit CondLock(py::handle cond) : cond_(cond) { cond_.attr("acquire")(); }
  CondLock(const CondLock&) = delete;
  CondLock& operator=(const CondLock&) = delete;
  ~CondLock() {
    undo_in_destructor([this] { cond_.attr("release")(); }, cond_);
  }

 private:
  py::handle cond_;
};

// ---------------------------------------------------------------------------
// Header and cookie texts
// ---------------------------------------------------------------------------

// "a=1; b=2" -> {"a": "1", "b": "2"}. Pieces are split at ";" only and stripped
// of blanks; name and value are split at the first "="; the value is kept as
// given. A non-empty piece without "=" is refused with a ValueError that says
// what form `what` (the argument's name) must have; the piece itself is not
// repeated, as it may hold a token.
void parse_pairs(py::handle text, py::dict& into, const char* what, const char* example) {
  py::tuple pieces = snapshot(text.attr("split")(";"));
  py::str blank(" ");
  py::str equals("=");
  Py_ssize_t number = 0;
  for (py::handle raw : pieces) {
    py::object piece = raw.attr("strip")(blank);
    Py_ssize_t n = PyObject_Length(piece.ptr());
    if (n < 0) throw_error();
    if (n == 0) continue;
    ++number;
    Py_ssize_t at = PyUnicode_FindChar(piece.ptr(), '=', 0, n, 1);
    if (at == -2) throw_error();
    if (at < 0) {
      throw py::value_error(std::string(what) + " must be \"name=value\" pairs separated by \";\", such as \"" +
                            example + "\"; its piece " + std::to_string(number) + " has no \"=\"");
    }
    py::object name = steal(PyUnicode_Substring(piece.ptr(), 0, at));
    py::object value = steal(PyUnicode_Substring(piece.ptr(), at + 1, n));
    if (PyDict_SetItem(into.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
  }
}

py::str join_pairs(py::handle map) {
  py::list parts;
  py::str equals("=");
  for (const auto& [name, value] : ostrel::snapshot_items(map)) {
    py::object part = steal(PyNumber_Add(name.ptr(), equals.ptr()));
    part = steal(PyNumber_Add(part.ptr(), value.ptr()));
    parts.append(part);
  }
  return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("; ").ptr(), parts.ptr())).release());
}

// ---------------------------------------------------------------------------
// Endpoint helpers used by the worker
// ---------------------------------------------------------------------------

// The endpoint as requests prepares it for the send, or null when requests
// refuses it (such a URL is never sent). Its host is the one requests
// connects to (or names to a proxy): percent-escapes decoded, international
// names encoded.
py::object prepared_url(Call& c, py::handle endpoint) {
  try {
    py::object prepared = c.g("requests").attr("models").attr("PreparedRequest")();
    prepared.attr("prepare_url")(endpoint, py::none());
    return prepared.attr("url");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

// True when the host of `url` (the endpoint as requests prepares it, see
// prepared_url: the host it connects to) denotes this machine's loopback
// interface, whatever its spelling: "localhost", an IPv4
// address in any form that inet_aton reads (as the resolver does: "127.1",
// "2130706433", "0x7f000001") within 127.0.0.0/8, "::1" and IPv4-mapped
// 127.0.0.0/8 in any IPv6 spelling; a trailing dot and an IPv6 zone are
// allowed. The host is read as requests prepares it, so that an escaped
// spelling ("127%2e0%2e0%2e1", "%6cocalhost") is what it decodes to. No name
// other than "localhost" is looked up.
bool is_loopback(Call& c, py::handle url) {
  py::object host = c.g("urlsplit")(url).attr("hostname");  // lower-case, without brackets
  if (!PyUnicode_Check(host.ptr())) return false;
  Py_ssize_t size = 0;
  const char* h = PyUnicode_AsUTF8AndSize(host.ptr(), &size);
  if (h == nullptr) throw_error();
  std::string name(h, static_cast<size_t>(size));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (name == "localhost") return true;
  // inet_aton also reads text after a blank; only a number's characters are
  // handed to it.
  if (name.find_first_not_of("0123456789abcdefx.") == std::string::npos) {
    in_addr v4{};
    if (inet_aton(name.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  }
  std::string::size_type zone = name.find('%');
  if (zone != std::string::npos) name.erase(zone);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, name.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

// The endpoint as it may appear in a log: scheme, host, port and path only;
// query and fragment (where tokens live) are left out.
py::object endpoint_for_log(Call& c, py::handle endpoint) {
  py::object parts;
  try {
    parts = c.g("urlsplit")(endpoint);
  } catch (py::error_already_set&) {
    return py::str("<unparsable URL>");
  }
  py::str empty("");
  return c.g("SplitResult")(parts.attr("scheme"), parts.attr("netloc"), parts.attr("path"), empty, empty)
      .attr("geturl")();
}

// "requests.exceptions.ConnectTimeout" style name of an exception class.
py::object error_kind(py::handle type) {
  py::object module = type.attr("__module__");
  py::object qualname = type.attr("__qualname__");
  if (PyUnicode_Check(module.ptr()) && !text_equals(module, "builtins")) {
    return steal(PyUnicode_FromFormat("%U.%U", module.ptr(), qualname.ptr()));
  }
  return text_of(qualname);
}

// Logs a warning about `endpoint` (shown without secrets) and one more value.
void log_endpoint(Call& c, const char* format, py::handle endpoint, py::handle value) {
  c.g("logger").attr("warning")(format, endpoint_for_log(c, endpoint), value);
}

// ---------------------------------------------------------------------------
// Secrets kept out of the log
// ---------------------------------------------------------------------------

// The texts of a callback that must never reach a log: the endpoint's query
// and fragment (as given, and as requests prepares the URL, which may quote
// them anew) and every header and cookie value; longest first, so that a
// secret holding another is replaced whole.
py::tuple secrets_of(Call& c, py::handle endpoint, py::handle headers, py::handle cookies) {
  std::vector<py::object> found;
  auto add = [&found](py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
    for (const py::object& known : found) {
      if (known.equal(text)) return;
    }
    found.push_back(py::reinterpret_borrow<py::object>(text));
  };
  std::vector<py::object> urls{py::reinterpret_borrow<py::object>(endpoint)};
  try {
    py::object prepared = c.g("requests").attr("models").attr("PreparedRequest")();
    prepared.attr("prepare_url")(endpoint, py::none());
    urls.push_back(prepared.attr("url"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // a URL requests refuses is never sent
  }
  for (const py::object& url : urls) {
    py::object parts;
    try {
      parts = c.g("urlsplit")(url);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      continue;
    }
    add(parts.attr("query"));
    add(parts.attr("fragment"));
  }
  for (py::handle map : {headers, cookies}) {
    for (auto& item : snapshot_items(map)) add(item.second);
  }
  std::stable_sort(found.begin(), found.end(), [](const py::object& a, const py::object& b) {
    return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
  });
  py::tuple result(found.size());
  for (size_t i = 0; i < found.size(); ++i) result[i] = found[i];
  return result;
}

// The secrets of the send running on this thread (a tuple of texts, held by
// the send's Redacting scope), for the log records the send causes.
thread_local PyObject* current_secrets = nullptr;

// Sets `current_secrets` for a scope, holding the tuple for that long.
class Redacting {
 public:
  explicit Redacting(py::object secrets) : held_(std::move(secrets)), previous_(current_secrets) {
    current_secrets = held_.ptr();
  }
  Redacting(const Redacting&) = delete;
  Redacting& operator=(const Redacting&) = delete;
  ~Redacting() { current_secrets = previous_; }

 private:
  py::object held_;
  PyObject* previous_;
};

// `text` with every secret replaced by "***".
py::object redact(py::handle text, const py::tuple& secrets) {
  py::object result = py::reinterpret_borrow<py::object>(text);
  py::str hidden("***");
  for (py::handle secret : secrets) {
    result = steal(PyUnicode_Replace(result.ptr(), secret.ptr(), hidden.ptr(), -1));
  }
  return result;
}

// The log filter on the loggers of requests and urllib3: a record made while
// this thread sends for a callback loses the callback's secrets (its message
// is formatted and rewritten; a traceback or stack that holds one is replaced
// by its rewritten text). Records of anyone else's requests pass unchanged.
py::object redacting_filter(Call& c) {
  // Held for the filter's own length: formatting the record runs Python code.
  if (current_secrets == nullptr || !PyTuple_Check(current_secrets)) return py::bool_(true);
  py::tuple secrets = py::reinterpret_borrow<py::tuple>(current_secrets);
  py::object record = c[1];
  py::object message;
  try {
    message = record.attr("getMessage")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // Left as it is, the handler's error report would print the arguments.
    message = py::str("<log message of a status callback send that could not be formatted>");
    record.attr("msg") = message;
    record.attr("args") = py::tuple();
  }
  if (PyUnicode_Check(message.ptr())) {
    py::object clean = redact(message, secrets);
    if (!clean.equal(message)) {
      record.attr("msg") = clean;
      record.attr("args") = py::tuple();
    }
  }
  py::object info = record.attr("exc_info");
  if (PyTuple_Check(info.ptr()) && PyTuple_GET_SIZE(info.ptr()) == 3 && PyTuple_GET_ITEM(info.ptr(), 0) != Py_None) {
    py::object text = c.g("logging").attr("Formatter")().attr("formatException")(info);
    py::object clean = redact(text, secrets);
    if (!clean.equal(text)) {
      record.attr("exc_text") = clean;
      record.attr("exc_info") = py::none();
    }
  }
  py::object stack = record.attr("stack_info");
  if (PyUnicode_Check(stack.ptr())) record.attr("stack_info") = redact(stack, secrets);
  return py::bool_(true);
}

bool names_logger_of(py::handle name, const char* package) {
  if (!PyUnicode_Check(name.ptr())) return false;
  if (text_equals(name, package)) return true;
  py::str prefix(std::string(package) + ".");
  Py_ssize_t starts = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (starts < 0) throw_error();
  return starts == 1;
}

// Puts the redacting filter on every logger of requests and urllib3 that
// exists (adding it again changes nothing). Loggers that are still mere
// placeholders are not created.
void install_redaction(Call& c) {
  py::object logging = c.g("logging");
  py::object logger_class = logging.attr("Logger");
  py::object filter = c.g("_redacting_filter");
  for (auto& item : snapshot_items(logger_class.attr("manager").attr("loggerDict"))) {
    if (!names_logger_of(item.first, "urllib3") && !names_logger_of(item.first, "requests")) continue;
    int is = PyObject_IsInstance(item.second.ptr(), logger_class.ptr());
    if (is < 0) throw_error();
    if (is) item.second.attr("addFilter")(filter);
  }
}

// ---------------------------------------------------------------------------
// Construction and properties
// ---------------------------------------------------------------------------

// Refuses, at construction, an endpoint that no send could reach: one
// without an http:// or https:// scheme or without a host, or one that
// requests refuses; and one with user information. The message does not
// repeat the URL (its query may hold a token). Returns the endpoint as
// requests prepares it.
py::object require_sendable(Call& c, py::handle endpoint) {
  std::string problem;
  py::object parts;
  py::object prepared;
  try {
    parts = c.g("urlsplit")(endpoint);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    problem = "it cannot be read as a URL";
  }
  if (problem.empty()) {
    py::object scheme = parts.attr("scheme").attr("lower")();
    py::object host = parts.attr("hostname");
    if (!text_equals(scheme, "http") && !text_equals(scheme, "https")) {
      problem = "it does not start with http:// or https://";
    } else if (host.is_none() || !truth(host)) {
      problem = "it names no host";
    } else if (!(prepared = prepared_url(c, endpoint))) {
      problem = "requests refuses it";
    }
  }
  if (!problem.empty()) {
    throw py::value_error("endpoint must be an http:// or https:// URL with a host, such as "
                          "\"http://127.0.0.1:8888/ostrel/pipeline/callback\"; " + problem);
  }
  // requests sends a URL's user information as Basic authentication, which
  // replaces the token header: the server would refuse every report.
  if (contains(parts.attr("netloc"), py::str("@"))) {
    throw py::value_error("endpoint must not hold a user name or password (\"user:password@\" before the host): "
                          "requests would send them as Basic authentication in place of the Authorization header, "
                          "and the server would refuse every report. Give the token in header, such as "
                          "\"Authorization=token 0123abcd\".");
  }
  return prepared;
}

// Warns when header or cookie values would go to another machine: the
// callback sends them with every report.
void warn_secrets_leave(Call& c, py::handle endpoint, py::handle headers) {
  if (PyDict_GET_SIZE(headers.ptr()) == 0) return;
  py::list names;
  for (auto& item : snapshot_items(headers)) names.append(item.first);
  py::object parts = c.g("urlsplit")(endpoint);
  std::string text = "The status callback's endpoint is not on this machine (host " +
                     std::string(py::repr(parts.attr("hostname"))) + "): the values of its headers (" +
                     std::string(py::str(steal(PyUnicode_Join(py::str(", ").ptr(), names.ptr())))) +
                     ") leave this machine with every report";
  if (text_equals(parts.attr("scheme").attr("lower")(), "http")) text += ", unencrypted (http)";
  text += ". Give tokens and cookies only to the endpoint of your own Jupyter server.";
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_error();
}

bool workers_stopped_at_exit(Call& c);

py::object init(Call& c) {
  py::object self = c.arg("self");
  py::object header = c.arg("header");
  py::object cookie = c.arg("cookie");
  py::object prepared = require_sendable(c, c.arg("endpoint"));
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
  parse_pairs(header, headers, "header", "Authorization=token 0123abcd; X-Client=ostrel");
  py::dict cookies;
  self.attr("_cookies") = cookies;
  parse_pairs(cookie, cookies, "cookie", "_xsrf=2|5e9b07c1|8f1d0a2b=; session=abc");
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
  self.attr("_secrets") = secrets_of(c, self.attr("_endpoint"), headers, cookies);
  bool loopback = is_loopback(c, prepared);
  self.attr("_loopback") = py::bool_(loopback);
  if (!loopback) warn_secrets_leave(c, self.attr("_endpoint"), headers);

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
  kw["daemon"] = py::bool_(!workers_stopped_at_exit(c));
  py::object worker = c.g("threading").attr("Thread")(**kw);
  self.attr("_worker") = worker;
  c.g("_callbacks").attr("add")(self);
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
  py::str procedure = text_of(data.attr("procedure"));
  py::str status = text_of(data.attr("status"));
  return py::make_tuple(procedure, status);
}

// ---------------------------------------------------------------------------
// Queue: post, join, close
// ---------------------------------------------------------------------------

// Adds `n` to the count `self.<name>`; returns the new count.
py::object add_to(py::handle self, const char* name, Py_ssize_t n) {
  py::object count = self.attr(name);
  py::object sum = count + py::int_(n);
  self.attr(name) = sum;
  return sum;
}

py::object post(Call& c) {
  py::object self = c[0];
  py::object data = c[1];
  require_fields(data, "data", "OstrelPipelineCallbackDataModel", {"procedure", "status"});
  py::object key = self.attr("_coalesce_key")(data);
  py::object cond = self.attr("_cond");
  CondLock lock(cond);
  // After close the worker may already be gone: the snapshot is dropped
  // rather than counted in flight for ever.
  if (truth(self.attr("_stop"))) return py::none();
  py::object pending = self.attr("_pending");
  if (contains(pending, key)) {
    if (PyObject_DelItem(pending.ptr(), key.ptr()) < 0) throw_error();
  } else {
    add_to(self, "_inflight", 1);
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
  explicit Joining(py::handle self) : self_(self) { add_to(self_, "_joining", 1); }
  Joining(const Joining&) = delete;
  Joining& operator=(const Joining&) = delete;
  ~Joining() {
    undo_in_destructor([this] { add_to(self_, "_joining", -1); }, self_);
  }

 private:
  py::handle self_;
};

// The texts of the coalescing keys of `keys`, as "procedure/status", joined
// by ", ".
py::object describe_keys(const py::tuple& keys) {
  py::list texts;
  for (py::handle key : keys) {
    py::tuple pair = steal(PySequence_Tuple(key.ptr()));
    texts.append(steal(PyUnicode_FromFormat("%S/%S", pair[0].ptr(), pair[1].ptr())));
  }
  return steal(PyUnicode_Join(py::str(", ").ptr(), texts.ptr()));
}

py::object join(Call& c) {
  py::object self = c[0];
  py::object cond = self.attr("_cond");
  py::object monotonic = c.g("time").attr("monotonic");
  // Each send ends within the time-out: waiting a little longer than one
  // time-out sees the send in flight end, and then gives up on the rest.
  double limit = self.attr("_timeout").cast<double>() + self.attr("_JOIN_MARGIN_SECONDS").cast<double>();
  double deadline = monotonic().cast<double>() + limit;
  py::tuple dropped;
  bool sending = false;
  {
    CondLock lock(cond);
    py::int_ zero(0);
    auto busy = [&]() {
      int b = PyObject_RichCompareBool(self.attr("_inflight").ptr(), zero.ptr(), Py_GT);
      if (b < 0) throw_error();
      return b == 1;
    };
    if (!busy()) return py::none();
    Joining joining(self);
    cond.attr("notify_all")();  // a worker pausing between batches sends at once
    while (busy()) {
      double remaining = deadline - monotonic().cast<double>();
      if (!(remaining > 0)) break;
      cond.attr("wait")(remaining);
    }
    if (!busy()) return py::none();
    // Time is up: what still waits is dropped, as close drops it; a send in
    // flight ends on its own (its failure is logged then).
    py::object pending = self.attr("_pending");
    dropped = snapshot(pending);
    add_to(self, "_inflight", -static_cast<Py_ssize_t>(dropped.size()));
    pending.attr("clear")();
    sending = busy();
  }
  py::str still(sending ? "; a send is still in progress" : "");
  if (dropped.size() > 0) {
    c.g("logger").attr("warning")("Callback endpoint %s: %s snapshot(s) not sent within %s s, dropped: %s%s",
                                  endpoint_for_log(c, self.attr("endpoint")), py::int_(dropped.size()),
                                  py::float_(limit), describe_keys(dropped), still);
  } else {
    c.g("logger").attr("warning")("Callback endpoint %s: join gave up after %s s; a send is still in progress",
                                  endpoint_for_log(c, self.attr("endpoint")), py::float_(limit));
  }
  return py::none();
}

// Stops the worker of `self` and drops what waits.
void stop(py::handle self) {
  py::object cond = self.attr("_cond");
  CondLock lock(cond);
  if (truth(self.attr("_stop"))) return;
  self.attr("_stop") = py::bool_(true);
  py::object pending = self.attr("_pending");
  add_to(self, "_inflight", -static_cast<Py_ssize_t>(py::len(pending)));
  pending.attr("clear")();
  cond.attr("notify_all")();
}

py::object close(Call& c) {
  stop(c[0]);
  return py::none();
}

// The callback of the worker's weak reference to its owner: the owner is
// being freed, so a waiting worker is woken to end.
py::object wake_worker(Call& c) {
  CondLock lock(c[0]);
  c[0].attr("notify_all")();
  return py::none();
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void count_down(py::handle self, py::handle cond) {
  CondLock lock(cond);
  if (add_to(self, "_inflight", -1).equal(py::int_(0))) cond.attr("notify_all")();
}

// Sends one payload through its owner and counts it down; errors other than
// the interpreter's own (KeyboardInterrupt, SystemExit) are logged.
void send_one(Call& c, py::handle owner, py::handle cond, py::handle data) {
  try {
    owner.attr("_post_sync")(data);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      count_down(owner, cond);
      throw;
    }
    // The exception's text may carry the URL or header values: only its
    // kind is logged.
    c.g("logger").attr("warning")("Unhandled error in callback worker: %s", error_kind(e.type()));
  }
  count_down(owner, cond);
}

// The owner while it lives, or a null object once it is freed.
py::object owner_of(py::handle owner_ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* owner = nullptr;
  if (PyWeakref_GetRef(owner_ref.ptr(), &owner) < 0) throw_error();
  return py::reinterpret_steal<py::object>(owner);
#else
  PyObject* owner = PyWeakref_GetObject(owner_ref.ptr());
  if (owner == nullptr) throw_error();
  if (owner == Py_None) return py::object();
  return py::reinterpret_borrow<py::object>(owner);
#endif
}

bool owner_gone(py::handle owner_ref) { return !owner_of(owner_ref); }

// The body of the worker thread: `owner_ref` is a weak reference to the
// callback, `cond` and `pending` are its condition and queue.
py::object worker_loop(Call& c) {
  py::handle owner_ref = c[0];
  py::handle cond = c[1];
  py::handle pending = c[2];
  if (!PyWeakref_CheckRef(owner_ref.ptr())) throw py::type_error("owner_ref must be a weak reference");
  py::object wait = cond.attr("wait");
  py::object popitem = pending.attr("popitem");
  py::object monotonic = c.g("time").attr("monotonic");
  py::float_ idle_wait(5.0);
  double last_batch_end = -INFINITY;
  for (;;) {
    // A strong reference to the owner is held only while checking its state
    // and while sending, never while waiting.
    py::object owner;
    Py_ssize_t batch = 0;
    {
      CondLock lock(cond);
      bool stop = false;
      for (;;) {
        owner = owner_of(owner_ref);
        if (!owner) return py::none();
        stop = truth(owner.attr("_stop"));
        if (stop || py::len(pending) > 0) break;
        owner.attr("_idle") = py::bool_(true);
        owner = py::object();
        // Dropping the reference may have freed the owner, its finalizer
        // then found no waiter. The wait is bounded too: a cyclic collection
        // that frees the owner on this very thread inside `wait` could wake
        // no one either.
        if (owner_gone(owner_ref)) return py::none();
        wait(idle_wait);
      }
      owner.attr("_idle") = py::bool_(false);
      // Batches start at least the send interval apart, unless the callback
      // is closing or someone waits in `join`.
      for (;;) {
        if (stop || truth(owner.attr("_joining"))) break;
        double interval = owner.attr("_SEND_INTERVAL_SECONDS").cast<double>();
        double remaining = last_batch_end + interval - monotonic().cast<double>();
        if (!(remaining > 0)) break;
        owner = py::object();
        if (owner_gone(owner_ref)) return py::none();
        wait(remaining);
        owner = owner_of(owner_ref);
        if (!owner) return py::none();
        stop = truth(owner.attr("_stop"));
      }
      batch = static_cast<Py_ssize_t>(py::len(pending));
      if (stop && batch == 0) return py::none();
    }
    // The batch is what waited when it started: snapshots posted meanwhile
    // (for keys already sent) wait for the next one.
    for (Py_ssize_t i = 0; i < batch; ++i) {
      py::object data;
      {
        CondLock lock(cond);
        if (py::len(pending) == 0) break;  // discarded by close
        py::object item = popitem(py::arg("last") = false);
        PyObject* payload = PyTuple_GetItem(item.ptr(), 1);
        if (payload == nullptr) throw_error();
        data = py::reinterpret_borrow<py::object>(payload);
      }
      send_one(c, owner, cond, data);
    }
    owner = py::object();
    last_batch_end = monotonic().cast<double>();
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
class Watchdog;

// The watchdogs of the sends in flight, and whether the interpreter has begun
// to exit (then every send is cut short at once, so that the workers end). A
// forked child inherits the list with the parent's sends in it: their sockets
// are the parent's connections, which the child never cuts.
//
// The mutex is taken only while the GIL is held (a send making or ending its
// watchdog, the exit hook), and never across a Python call, while a fork made
// through Python (os.fork, multiprocessing) holds the GIL as well: a forked
// child never inherits it locked. The one holder without the GIL, a daemon
// worker unwound while the interpreter finalizes, runs when no fork is made
// any more. Keep it so: a child that inherited it locked would hang at its
// first send.
std::mutex watchdogs_mutex;
std::vector<Watchdog*> watchdogs;
bool exiting = false;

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
    // Listed only once made: a watchdog whose thread cannot be started is
    // never destroyed, and must not stay listed.
    std::lock_guard<std::mutex> lock(watchdogs_mutex);
    watchdogs.push_back(this);
    if (exiting) cut_at_exit();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Also runs when the sending thread is unwound at interpreter exit: no
  // Python object is involved.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(watchdogs_mutex);
      watchdogs.erase(std::find(watchdogs.begin(), watchdogs.end(), this));
    }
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

  // Ends the send now: the interpreter is exiting.
  void cut_at_exit() {
    std::lock_guard<std::mutex> lock(mutex_);
    expired_ = at_exit_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

  // True for a send of this process (not one a forked child inherited).
  bool sends_here() const { return pid_ == getpid(); }

  // True when the send was cut short because the interpreter is exiting.
  bool cut_at_exit_happened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return at_exit_;
  }

  // Stops watching (the send is over); true when the time was up first, so
  // that what the send received may have been cut off.
  bool finish() {
    bool cut;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      cut = expired_;
    }
    wake_.notify_all();
    return cut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool expired_ = false;
  bool at_exit_ = false;
  const pid_t pid_ = getpid();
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
  py::object sock = super_call(c.owner(), c[0], "_new_conn")();
  if (current_watchdog != nullptr) {
    long fd = sock.attr("fileno")().cast<long>();
    if (fd >= 0) current_watchdog->watch(static_cast<int>(fd));
  }
  return sock;
}

// The transport adapter of a send: its connection pools make watched
// connections (other connection kinds, such as SOCKS proxies' own, are left
// as they are and keep the per-read time-out only).
py::object adapter_connection(Call& c) {
  py::object get = super_call(c.owner(), c[0], "get_connection_with_tls_context");
  py::object pool = steal(PyObject_Call(get.ptr(), c.varargs().ptr(), c.varkw().ptr()));
  py::object cls = pool.attr("ConnectionCls");
  const char* watched = nullptr;
  if (cls.is(c.g("HTTPConnection"))) watched = "_WatchedHTTPConnection";
  if (cls.is(c.g("HTTPSConnection"))) watched = "_WatchedHTTPSConnection";
  if (watched != nullptr) pool.attr("ConnectionCls") = c.g(watched);
  return pool;
}

// Calls `obj.close()` and drops any error it raises (clean-up after a send).
void close_quietly(py::handle obj) {
  try {
    obj.attr("close")();
  } catch (py::error_already_set&) {
  }
}

// Sends `data` to the endpoint; returns the answer's status code, or None
// when the time-out cut the answer off. Errors of the send propagate.
py::object send(Call& c, py::handle self, py::handle data, py::handle endpoint, py::handle timeout, bool v1,
                Watchdog& watchdog) {
  py::object text = data.attr(v1 ? "json" : "model_dump_json")();
  py::object body = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
  py::dict kwargs;
  kwargs["url"] = endpoint;
  kwargs["data"] = body;
  kwargs["headers"] = self.attr("headers");
  kwargs["cookies"] = self.attr("cookies");
  kwargs["timeout"] = timeout;
  // A redirect is an answer like any other: the cookies and the XSRF token
  // never go to another URL. The body of the answer is not read.
  kwargs["allow_redirects"] = py::bool_(false);
  kwargs["stream"] = py::bool_(true);

  // Whatever requests and urllib3 log about this send loses the secrets.
  install_redaction(c);
  Redacting redacting(self.attr("_secrets"));
  py::object session = c.g("requests").attr("Session")();
  if (truth(self.attr("_loopback"))) {
    // The cookies and the XSRF token are meant for the local server only:
    // the environment's proxy settings do not apply to it.
    session.attr("trust_env") = py::bool_(false);
  }
  py::object adapter = c.g("_DeadlineAdapter")();
  py::object mount = session.attr("mount");
  for (const char* prefix : {"http://", "https://"}) mount(prefix, adapter);

  // Time-outs of requests bound each connect and each read; the watchdog
  // bounds the whole send.
  py::object post = session.attr("post");
  py::object response;
  try {
    Watching watching(&watchdog);
    response = post(**kwargs);
  } catch (py::error_already_set&) {
    close_quietly(session);
    throw;
  }
  // A shut-down connection reads as the end of the answer: header lines that
  // came too slowly are simply missing, and the answer looks complete.
  bool cut = watchdog.finish();
  close_quietly(response);
  close_quietly(session);
  if (cut) return py::none();
  return response.attr("status_code");
}

py::object post_sync(Call& c) {
  py::object self = c[0];
  py::object data = c[1];
  py::object endpoint = self.attr("endpoint");
  py::object timeout = self.attr("_timeout");
  bool v1 = pydantic_v1(c.g("pydantic"));
  Watchdog watchdog(timeout.cast<double>());
  py::object status;
  try {
    status = send(c, self, data, endpoint, timeout, v1, watchdog);
  } catch (py::error_already_set& e) {
    // At exit the send was given up, as the snapshots still waiting are.
    if (watchdog.cut_at_exit_happened() && e.matches(PyExc_Exception)) return py::none();
    // Whether the watchdog or a read or connect time-out of requests came
    // first, the send took too long.
    py::object requests = c.g("requests");
    py::object exceptions = requests.attr("exceptions");
    py::object timed_out = exceptions.attr("Timeout");
    if ((watchdog.expired() && e.matches(PyExc_Exception)) || e.matches(timed_out)) {
      log_endpoint(c, "Failed to post callback data to %s: timed out after %s s", endpoint, timeout);
      return py::none();
    }
    py::object connection = requests.attr("ConnectionError");
    py::object missing = exceptions.attr("MissingSchema");
    if (!(e.matches(PyExc_ValueError) || e.matches(connection) || e.matches(missing))) throw;
    log_endpoint(c, "Failed to post callback data to %s: %s", endpoint, error_kind(e.type()));
    return py::none();
  }
  if (status.is_none()) {
    if (watchdog.cut_at_exit_happened()) return py::none();
    log_endpoint(c, "Failed to post callback data to %s: timed out after %s s", endpoint, timeout);
    return py::none();
  }
  if (!(status >= py::int_(200) && status < py::int_(300))) {
    log_endpoint(c, "Callback endpoint %s answered with HTTP status %s", endpoint, status);
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Interpreter exit
// ---------------------------------------------------------------------------

// The process that registered the exit hook below. A forked child inherits
// the hook (a pool worker runs it when it ends): there it leaves the parent's
// callbacks and sends alone.
pid_t hook_pid = 0;

// Runs when the interpreter begins to exit, before it waits for its threads:
// every callback still alive is closed and every send in flight cut short.
py::object stop_workers_at_exit(Call& c) {
  if (hook_pid != getpid()) return py::none();
  {
    std::lock_guard<std::mutex> lock(watchdogs_mutex);
    exiting = true;
    for (Watchdog* w : watchdogs) {
      if (w->sends_here()) w->cut_at_exit();
    }
  }
  for (py::handle owner : snapshot(c.g("_callbacks"))) {
    try {
      stop(owner);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  return py::none();
}

// True when the workers are stopped at interpreter exit (the hook is set up
// by the first callback of the process); false when a worker must be a daemon
// instead.
bool workers_stopped_at_exit(Call& c) {
  static bool registered = false;
  if (hook_pid != getpid()) {
    // The first callback of this process: in a forked child, the callbacks
    // listed are the parent's copies.
    c.g("_callbacks").attr("clear")();
    registered = at_thread_shutdown(c.g("_stop_workers_at_exit"));
    hook_pid = getpid();
  }
  return registered;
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
  // The callbacks whose workers are stopped at interpreter exit.
  m.set("_callbacks", m.get("weakref").attr("WeakSet")());
  m.def(Def("_stop_workers_at_exit", stop_workers_at_exit)
            .returns("None")
            .doc("Close every status callback and cut short every send: the interpreter is exiting."));

  for (const char* base : {"HTTPConnection", "HTTPSConnection"}) {
    ClassBuilder conn(m, std::string("_Watched") + base, {m.get(base)});
    conn.doc("A connection whose socket is watched by the watchdog of the send that opens it.");
    conn.method(Def("_new_conn", watched_new_conn).arg("self"));
    conn.build();
  }

  ClassBuilder redacting(m, "_RedactingFilter", {m.get("logging").attr("Filter")});
  redacting.doc("Log filter that keeps a status callback's secrets out of the records its sends cause.");
  redacting.method(Def("filter", redacting_filter).arg("self").arg("record").returns("bool"));
  redacting.build();
  m.set("_redacting_filter", m.get("_RedactingFilter")());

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
      .field("_SEND_INTERVAL_SECONDS", "float", py::float_(0.1))
      .field("_JOIN_MARGIN_SECONDS", "float", py::float_(1.0));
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
  cb.method(Def("join", join)
                .arg("self")
                .returns("None")
                .doc("Wait until every accepted snapshot was handled, at most the time-out and a second;\n"
                     "what was not sent by then is dropped, with one warning that names it."));
  cb.method(Def("close", close).arg("self").returns("None").doc("Stop the worker and discard waiting snapshots."));
  cb.staticmethod(Def("_worker_loop", worker_loop).arg("owner_ref").arg("cond").arg("pending").returns("None"));
  cb.method(Def("_post_sync", post_sync).arg("self").arg("data", "OstrelPipelineCallbackDataModel").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(sorvath, body)

