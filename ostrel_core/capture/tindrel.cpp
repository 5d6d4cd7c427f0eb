// OstrelCaptureManager: for the length of a run, records everything written to
// standard output and error, displayed or cleared, as OstrelCapturedModel
// records of one component, and optionally passes it on to the front end.
//
// The manager keeps a stack of capture contexts (record list, send_to_front,
// verbose). The outermost context installs the interceptors on the objects
// whose methods the manager saved when it was built (the standard streams, its
// logger and the shell's display publisher); the last context puts the saved
// methods back onto those same objects.
//
// Other threads may write or publish while a context is installed or removed:
// the context is pushed before the interceptors go in and popped only after the
// saved methods are back, and an interceptor that finds no context passes the
// call on unrecorded instead of failing.
//
// Whose output a capture records. The interceptors are attributes of objects
// that every thread uses, so they see the output of every thread. A capture
// records what the thread that began it writes, displays or clears, and what
// threads started while it runs do (the cell's own threads); the output of
// threads that were already running when it began (the main thread while a
// component runs in another thread, a thread of an earlier cell, the display
// router's) passes on unrecorded through the saved methods, to where it was
// going, whatever the context's send_to_front says.
//
// Forwarding. Every write is recorded as it happens, one record per write.
// The text is passed on a line at a time: the writes of one thread to one
// stream are joined until a line is complete, and the line goes out as one
// tagged copy (display data) and one plain write, so that a front end that
// shows each display message as a block of its own shows a print as one line.
// Text that ends no line waits at most kBatchDelay. In a kernel shell,
// passing text on costs about a millisecond (ipykernel flushes both streams
// through its IOPub thread before each display message), so the first lines of
// each context go out one by one and a burst beyond them goes in batches of
// whole lines at most kBatchDelay apart. Everything passed on goes through one
// queue per manager, in the order it was recorded: a display or clear-output
// is passed on after the text queued before it, a switch between stdout and
// stderr sends the other stream's text first, and the end of each context
// sends what it queued (waiting, without the GIL, for a send in flight on
// another thread). What is due later is sent by a batching thread that the
// capture starts when it first needs it; the end of the capture sends what is
// left and joins that thread, so that nothing of a capture outlives it.
// One thread at a time sends; a thread that finds another one sending leaves
// its output for that thread or the batching thread, so no writer ever waits
// on the queue (which could deadlock with ipykernel's IOPub thread). Queued text is
// sent with the writer's context variables (they hold ipykernel's parent
// header). Waiting for a send in flight answers Ctrl-C.
//
// A run inside a run (a component executed by a component's cell): the inner
// manager's saved methods are the outer one's interceptors. The inner manager
// passes its text on as it always does, its tagged copy carrying its own
// component; the outer manager records the plain text (its run wrote it) and
// passes the tagged copy and the plain text on as they come, so that the front
// end gets each line once in each copy. A display of the inner run is recorded
// by both, each record tagged with its own run, and reaches the front end with
// the inner run's tag. An interceptor knows such a call by a mark that the
// manager passing it on sets, on its thread, for the call of that saved method.
//
// Re-entry. The interceptors call saved methods, other managers'
// interceptors among them, and the verbose echo writes through the saved
// standard output. The echo of a write goes through the manager's own log
// echo (not whatever the logger's `info` is by then): through another
// manager's echo, two verbose captures would pass each write back and forth
// for ever. A stream or publisher that writes back into the capture (a
// stream whose write prints) is cut off: past kMaxInterceptorDepth calls of
// interceptors on one thread, when the thread's stack has too little room left
// for one more (a thread with a small stack), or at Python's recursion limit,
// the call raises RecursionError instead of overflowing the C stack.
#include "ostrel/support.hpp"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ostrel;

constexpr const char* kEchoPrefix = "[OstrelComponentName=";

// --- re-entry -------------------------------------------------------------------

// The deepest nesting of interceptor calls on one thread. A run inside a run
// adds one or two; the rest is a stream, publisher or logger that writes back
// into the capture.
constexpr int kMaxInterceptorDepth = 64;
// The stack a nested interceptor call must find left, for a thread whose
// stack is too small for kMaxInterceptorDepth levels (threading.stack_size()
// allows 32 KiB). It holds one more level up to its own check (about 2.5 KiB
// of C++ and Python frames: an interceptor, a stream's Python `write` and the
// `print` in it), the calls of a level that do not come back into the capture
// (a publisher's send), and the raise, with room to spare; on a 32 KiB stack
// it leaves a few levels.
constexpr size_t kReentryStack = 16 * 1024;
thread_local int interceptor_depth = 0;

[[noreturn]] void refuse_reentry(const std::string& how) {
  raise(PyExc_RecursionError, "output capture re-entered itself " + how +
                                  ": a stream, display publisher or logger that it passes output on to writes back "
                                  "into it");
}

// Held by every interceptor call.
class Reentry {
 public:
  Reentry() {
    if (interceptor_depth >= kMaxInterceptorDepth) {
      refuse_reentry(std::to_string(kMaxInterceptorDepth) + " times on this thread");
    }
    if (interceptor_depth > 0 && ostrel::stack_left() < kReentryStack) {
      refuse_reentry(std::to_string(interceptor_depth) + " times on this thread, whose stack has no room for more");
    }
    if (Py_EnterRecursiveCall(" while capturing output") != 0) throw_error();
    ++interceptor_depth;
  }
  ~Reentry() {
    --interceptor_depth;
    // Python's count belongs to the thread state of the GIL's holder.
    if (holds_gil()) Py_LeaveRecursiveCall();
  }
  Reentry(const Reentry&) = delete;
  Reentry& operator=(const Reentry&) = delete;
};

// --- a manager passing its output on to another one ------------------------------

// What a manager passes on through a saved method: the tagged copy of stream
// text, the plain text once its tagged copy has gone, or a display.
enum class PassOn { kNone, kTaggedText, kPlainText, kDisplay };

// Set on the thread for the one call of a saved method: the kind, and the
// manager passing it on. The first interceptor that is called next on the
// thread takes it (the saved method may be wrapped on its way, as IPython's
// run_cell wraps the streams' write for the cell's history); an interceptor
// of the manager that set it ignores it.
struct PassOnMark {
  PassOn kind = PassOn::kNone;
  const PyObject* manager = nullptr;
};
thread_local PassOnMark pass_on_mark;

class PassingOn {
 public:
  PassingOn(PassOn kind, py::handle manager) : outer_(pass_on_mark) { pass_on_mark = {kind, manager.ptr()}; }
  ~PassingOn() { pass_on_mark = outer_; }
  PassingOn(const PassingOn&) = delete;
  PassingOn& operator=(const PassingOn&) = delete;

 private:
  PassOnMark outer_;
};

// What an interceptor of `manager` receives from another manager passing its
// output on; kNone for any other call. The mark is cleared for the
// interceptor's own calls.
PassOn received(py::handle manager) {
  PassOnMark mark = pass_on_mark;
  pass_on_mark = PassOnMark{};
  return mark.manager != nullptr && mark.manager != manager.ptr() ? mark.kind : PassOn::kNone;
}

// Last element of a list attribute; IndexError when the list is empty.
py::object last_of(py::handle list) {
  Py_ssize_t n = PyObject_Length(list.ptr());
  if (n < 0) throw_error();
  if (n == 0) raise(PyExc_IndexError, "list index out of range");
  return steal(PySequence_GetItem(list.ptr(), n - 1));
}

// The number of contexts a manager holds.
size_t context_depth(py::handle mgr) {
  Py_ssize_t n = PyObject_Length(mgr.attr("_captured_list").ptr());
  if (n < 0) throw_error();
  return static_cast<size_t>(n);
}

py::object shell_is_zmq(Call& c, py::handle shell) {
  py::dict kw;
  kw["ipython_shell"] = shell;
  return c.g("is_zmq_ipython_shell")(**kw);
}

// The current context of a manager, read through its properties.
struct Context {
  py::object captured;
  bool send_to_front = false;
  bool verbose = false;
};

// Reads the current context; false when the manager has none (IndexError).
bool current_context(py::handle mgr, Context& ctx) {
  try {
    ctx.captured = mgr.attr("captured");
    ctx.send_to_front = truth(mgr.attr("send_to_front"));
    ctx.verbose = truth(mgr.attr("verbose"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    return false;
  }
  return true;
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw_error();
  return r != 0;
}

// True for a Celery worker's LoggingProxy. Such a stream exists only where
// Celery's logging module has been imported, so the class is looked up there
// when a stream is named, and Celery is never imported for it.
bool is_celery_proxy(py::handle stream) {
  py::object module_name = steal(name_object("celery.utils.log"));
  PyObject* found = PyImport_GetModule(module_name.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw_error();
    return false;
  }
  py::object module = steal(found);
  py::object proxy = py::getattr(module, "LoggingProxy", py::none());
  return PyType_Check(proxy.ptr()) && is_instance(stream, proxy);
}

// True for a standard text stream or kernel stream whose name is a str holding
// "stderr". Every other stream counts as standard output: a Celery
// LoggingProxy, and a stream whose name cannot be read (a text wrapper over an
// in-memory buffer, as pytest's capsys installs, has none) or is no str (a
// file opened on a descriptor is named by its number).
bool is_stderr(Call& c, py::handle stream) {
  if (!is_instance(stream, c.g("TextIOWrapper")) && !is_instance(stream, c.g("OutStream"))) return false;
  if (is_celery_proxy(stream)) return false;
  PyObject* read = ostrel::get_attr_string(stream.ptr(), "name");
  if (read == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
    return false;
  }
  py::object name = steal(read);
  if (!PyUnicode_Check(name.ptr())) return false;
  py::str wanted("stderr");
  Py_ssize_t at = PyUnicode_Find(name.ptr(), wanted.ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (at == -2) throw_error();
  return at >= 0;
}

py::object saved_write(py::handle mgr, bool err) { return mgr.attr(err ? "_stderr_write" : "_stdout_write"); }

void pass_publish(py::handle mgr, py::handle publish, py::handle data, py::handle metadata, py::handle transient,
                  py::handle update, PassOn kind = PassOn::kDisplay) {
  // ipykernel 7 takes transient and update by keyword only.
  py::dict kw;
  kw["transient"] = transient;
  kw["update"] = update;
  PassingOn mark(kind, mgr);
  publish(data, metadata, **kw);
}

// Passes stream text on as the specified write does: as display data through
// the saved publish (unless `tagged` is false: a run inside this one sent that
// copy), then as text through the saved write of its stream.
void pass_text(py::handle mgr, bool err, py::handle text, bool tagged = true) {
  bool tag_sent = !tagged;
  if (tagged) {
    py::object publish = mgr.attr("_display_publish");
    if (!publish.is_none()) {
      py::dict data;
      data[err ? "application/vnd.jupyter.stderr" : "application/vnd.jupyter.stdout"] = text;
      py::dict pkw;
      pkw["data"] = data;
      pkw["metadata"] = mgr.attr("metadata");
      pkw["transient"] = py::dict();
      pkw["update"] = py::bool_(false);
      PassingOn mark(PassOn::kTaggedText, mgr);
      publish(**pkw);
      tag_sent = true;
    }
  }
  py::object write = saved_write(mgr, err);
  PassingOn mark(tag_sent ? PassOn::kPlainText : PassOn::kNone, mgr);
  write(text);
}

void pass_clear(py::handle mgr, py::handle wait) {
  py::object saved = mgr.attr("_clear_output");
  if (saved.is_none()) return;
  py::dict kw;
  kw["wait"] = wait;
  saved(**kw);
}

// --- forwarding queue ---------------------------------------------------------

// The first lines of each context that are passed on one by one.
constexpr long kImmediateLines = 10;
// The longest time text waits in the queue.
constexpr std::chrono::milliseconds kBatchDelay{50};

// Counts forks: a forked child never uses a queue it inherited (its lock may
// be held by a thread that does not exist there, and so may its batching
// thread): a capture of the parent passes everything on there at once, and a
// capture begun there gets a queue of its own.
std::atomic<unsigned long> fork_generation{0};
void forked_child() { fork_generation.fetch_add(1); }

// Enters a context (contextvars) for a scope; no context: stays in the current.
class ContextScope {
 public:
  explicit ContextScope(py::handle context) {
    if (!context || context.is_none()) return;
    if (PyContext_Enter(context.ptr()) < 0) {
      PyErr_Clear();  // entered elsewhere: send in the current context
      return;
    }
    context_ = context;
  }
  ~ContextScope() {
    if (!context_) return;
    undo_in_destructor([this] {
      if (PyContext_Exit(context_.ptr()) < 0) throw_error();
    });
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  py::handle context_;
};

// One call to pass on.
struct Op {
  enum Kind { kText, kDisplay, kClear };
  Kind kind = kText;
  bool err = false;       // text of standard error
  bool tagged = true;     // text: its tagged copy is sent too (see pass_text)
  bool deferred = false;  // text that further writes of its thread may join
  PassOn mark = PassOn::kDisplay;  // display: what it is to a manager it is passed on to
  unsigned long thread = 0;
  uint64_t seq = 0;  // place in the queue
  std::vector<py::object> chunks;  // text, as written
  py::object data, metadata, transient, update;  // display; `update` holds a clear's wait
  py::object context;  // the writer's context; null: the sender's own

  void send(py::handle mgr) {
    ContextScope scope(context);
    switch (kind) {
      case kText: {
        if (chunks.size() == 1) {
          pass_text(mgr, err, chunks[0], tagged);
          return;
        }
        py::list pieces(chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) pieces[i] = chunks[i];
        pass_text(mgr, err, steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr())), tagged);
        return;
      }
      case kDisplay: {
        py::object publish = mgr.attr("_display_publish");
        if (!publish.is_none()) pass_publish(mgr, publish, data, metadata, transient, update, mark);
        return;
      }
      case kClear: pass_clear(mgr, update); return;
    }
  }
};

py::object current_context_copy() { return steal(PyContext_CopyCurrent()); }

// The queue of one manager. The mutex guards the fields below it and is only
// held for plain C++ work (no Python call, no reference released), always
// taken after the GIL.
//
// Every op gets a number in queue order. A sender sends the ops up to a number
// it fixed when it took the role (its own op, or what was queued when it was
// asked to flush), so that a thread writing without pause can never keep
// another thread sending forever; what is left then is due within
// kBatchDelay.
//
// Ops that are due later are sent by the batching thread: a thread of the
// capture that is started when something is first left for later, sends each
// batch when it is due, and ends as soon as nothing is due (so that it holds
// up no exit). The end of the capture sends what is left and joins it:
// nothing of a capture runs once it has ended.
struct Forwarder : std::enable_shared_from_this<Forwarder> {
  using Clock = std::chrono::steady_clock;

  std::mutex m;
  std::condition_variable changed;  // the role was released, ops were sent or the batching thread ended
  std::condition_variable wake;     // for the batching thread: a batch was armed or the capture ended
  std::deque<Op> queue;
  uint64_t next_seq = 1;  // number of the next op queued
  uint64_t done_seq = 0;  // every op up to this number has been sent
  bool sending = false;
  unsigned long sender = 0;
  bool armed = false;  // a batch is due at `due`
  Clock::time_point due;
  bool batching_thread = false;  // the batching thread runs, or is being started
  unsigned long batching_thread_id = 0;
  bool open = false;  // a capture is running: ops may wait for the batching thread
  unsigned long generation = fork_generation.load();
  std::vector<long> counts;  // lines passed on one by one in each context, by depth
  py::object batcher;  // the last batching thread started (guarded by the GIL)

  static constexpr uint64_t kEverything = ~uint64_t(0);

  // True in a child forked after this queue was made: see fork_generation.
  bool forked() const { return generation != fork_generation.load(); }

  // Starts the capture of an outermost context.
  void start() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    counts.clear();
  }

  void context_pushed(size_t depth) {
    if (forked() || depth == 0) return;
    std::lock_guard<std::mutex> l(m);
    if (counts.size() < depth) counts.resize(depth, 0);
    counts[depth - 1] = 0;
  }

  bool batching() {
    if (forked()) return false;
    std::lock_guard<std::mutex> l(m);
    return open;
  }

  // Takes the sender role if it is free (the mutex is held).
  bool take_role() {
    if (sending) return false;
    sending = true;
    sender = PyThread_get_thread_ident();
    return true;
  }

  // Gives the role back (the mutex is held); true when ops are left.
  bool release_role() {
    sending = false;
    sender = 0;
    changed.notify_all();
    return !queue.empty();
  }

  // Sends the ops numbered up to `target` while this thread holds the role,
  // then gives the role back.
  void run_sender(Call& c, py::handle mgr, uint64_t target) {
    for (;;) {
      std::deque<Op> batch;
      bool left = false;
      {
        std::lock_guard<std::mutex> l(m);
        while (!queue.empty() && queue.front().seq <= target) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        if (batch.empty()) left = release_role();
      }
      if (batch.empty()) {
        if (left) arm(c, mgr);
        return;
      }
      size_t i = 0;
      try {
        for (; i < batch.size(); ++i) batch[i].send(mgr);
      }
      OSTREL_RETHROW_FORCED_UNWIND
      catch (...) {
        // The failed call is dropped (as a failed write always was); what
        // follows it goes back to the front of the queue.
        PythonError e = current_error();
        {
          std::lock_guard<std::mutex> l(m);
          done_seq = batch[i].seq;
          for (size_t k = batch.size(); k > i + 1; --k) queue.push_front(std::move(batch[k - 1]));
          left = release_role();
        }
        batch.clear();
        if (left) arm(c, mgr);
        e.raise();
      }
      {
        std::lock_guard<std::mutex> l(m);
        done_seq = batch.back().seq;
        changed.notify_all();
      }
    }
  }

  // Queues `op` and sends the queue up to it now, unless another thread is
  // sending (then that thread or the batching thread sends it, in this
  // thread's context).
  void submit(Call& c, py::handle mgr, Op op) {
    uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> l(m);
      if (take_role()) {
        seq = op.seq = next_seq++;
        queue.push_back(std::move(op));
      }
    }
    if (seq == 0) {
      op.context = current_context_copy();
      std::lock_guard<std::mutex> l(m);
      op.seq = next_seq++;
      queue.push_back(std::move(op));
      if (!take_role()) return;
      seq = queue.back().seq;
    }
    run_sender(c, mgr, seq);
  }

  // Sends what is queued now. With `wait`, returns only once it is sent, also
  // when another thread is sending (this thread waits without the GIL, and
  // takes the role over when that thread gives it back).
  void flush_queued(Call& c, py::handle mgr, bool wait) {
    if (forked()) return;
    uint64_t target;
    {
      std::lock_guard<std::mutex> l(m);
      target = next_seq - 1;
    }
    send_until(c, mgr, target, wait);
  }

  void send_until(Call& c, py::handle mgr, uint64_t target, bool wait) {
    unsigned long me = PyThread_get_thread_ident();
    for (;;) {
      bool mine = false;
      {
        std::lock_guard<std::mutex> l(m);
        if (done_seq >= target || (queue.empty() && !sending)) return;
        if (take_role()) {
          mine = true;
        } else if (!wait || sender == me) {
          return;  // the sender (this very thread, further up) sends it
        }
      }
      if (mine) {
        run_sender(c, mgr, target);
        continue;
      }
      wait_answering_signals(m, changed, [&] { return !sending || done_seq >= target; });
    }
  }

  // Ends the capture: from now on nothing waits for a batch, and everything
  // still queued is sent before this returns, and the batching thread has
  // ended (with `wait`; without, unless another thread is sending: that
  // thread sends what it can, and the batching thread ends once its send is
  // done).
  void close(Call& c, py::handle mgr, bool wait) {
    if (forked()) return;
    {
      std::lock_guard<std::mutex> l(m);
      open = false;
      wake.notify_all();
    }
    send_until(c, mgr, kEverything, wait);
    if (wait) join_batching_thread();
  }

  // Queues one write of `depth`'s context, with its tagged copy unless
  // `tagged` is false. The writes of one thread to one stream are joined; the
  // first kImmediateLines lines of a context are sent as soon as they are
  // complete, everything else within kBatchDelay. The text of a run inside
  // this one (no tagged copy) is sent at once.
  void write(Call& c, py::handle mgr, bool err, bool tagged, py::handle text, size_t depth) {
    unsigned long me = PyThread_get_thread_ident();
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw_error();
    Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '\n', 0, length, 1);
    if (found == -2) throw_error();
    bool joined = false, other_stream = false, now = false;
    uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> l(m);
      if (!queue.empty() && queue.back().kind == Op::kText && queue.back().deferred) {
        Op& tail = queue.back();
        if (tail.err == err && tail.thread == me && tail.tagged == tagged) {
          tail.chunks.push_back(py::reinterpret_borrow<py::object>(text));
          joined = true;
          seq = tail.seq;
        } else {
          other_stream = tail.err != err;
        }
      }
      if (!tagged) {
        now = true;  // a run inside this one passed it on, in lines or batches already
      } else if (found >= 0) {
        if (counts.size() < depth) counts.resize(depth, 0);
        long& n = counts[depth - 1];
        if (n < kImmediateLines) {
          ++n;
          now = true;
        }
      }
    }
    if (!joined) {
      // The text of the other stream goes first.
      if (other_stream) flush_queued(c, mgr, false);
      Op op;
      op.kind = Op::kText;
      op.err = err;
      op.tagged = tagged;
      op.thread = me;
      op.deferred = true;
      op.chunks.push_back(py::reinterpret_borrow<py::object>(text));
      op.context = current_context_copy();
      std::lock_guard<std::mutex> l(m);
      seq = op.seq = next_seq++;
      queue.push_back(std::move(op));
    }
    if (now) {
      send_until(c, mgr, seq, false);
    } else if (joined) {
      return;  // the text it joined is due already (or the thread sending sends it)
    }
    arm(c, mgr);
  }

  // Makes what is queued due within kBatchDelay (unless a batch is due
  // already), and starts the batching thread if it is not running.
  void arm(Call& c, py::handle mgr) {
    {
      std::lock_guard<std::mutex> l(m);
      if (!open || queue.empty()) return;
      if (!armed) {
        armed = true;
        due = Clock::now() + kBatchDelay;
        wake.notify_all();
      }
      if (batching_thread) return;
      batching_thread = true;
    }
    start_batching_thread(c, mgr);
  }

  // Starts the batching thread (`batching_thread` is set). When no thread can
  // be started, the queue is sent now.
  void start_batching_thread(Call& c, py::handle mgr) {
    std::shared_ptr<Forwarder> self = shared_from_this();
    py::object manager = py::reinterpret_borrow<py::object>(mgr);
    try {
      // The previous one has left its loop: it is gone in a moment.
      join_thread(std::move(batcher));
      py::object fn = make_function(Def("_send_batches",
                                         [self, manager](Call& k) {
                                           self->send_batches(k, manager);
                                           return py::object(py::none());
                                         }),
                                     c.globals(), "OstrelCaptureManager._send_batches");
      py::dict kw;
      kw["target"] = fn;
      kw["name"] = "OstrelCaptureBatches";
      kw["daemon"] = false;
      batcher = c.g("threading").attr("Thread")(**kw);
      batcher.attr("start")();
    } catch (py::error_already_set& e) {
      // Ctrl-C may end start() once the thread runs: then it counts as started.
      bool started = batcher && !batcher.attr("ident").is_none();
      if (!started) {
        batcher = py::object();
        std::lock_guard<std::mutex> l(m);
        armed = false;
        batching_thread = false;
        changed.notify_all();
      }
      if (!e.matches(PyExc_Exception)) throw;
      if (!started) flush_queued(c, mgr, false);
    }
  }

  // The batching thread: sends each batch when it is due; ends when nothing
  // is due or the capture has ended.
  void send_batches(Call& c, py::handle mgr) {
    // Should the loop end by an exception, the thread is no longer counted on.
    struct Ended {
      Forwarder& f;
      bool counted = true;
      ~Ended() {
        if (!counted) return;
        std::lock_guard<std::mutex> l(f.m);
        f.batching_thread = false;
        f.changed.notify_all();
      }
    } ended{*this};
    for (;;) {
      uint64_t target = 0;
      {
        GilRelease unlocked;
        std::unique_lock<std::mutex> l(m);
        batching_thread_id = PyThread_get_thread_ident();
        while (open && armed && Clock::now() < due) wake.wait_until(l, due);
        // A thread that is sending arms a batch for what it leaves.
        bool send = open && armed && take_role();
        armed = false;
        if (send) {
          target = next_seq - 1;
        } else {
          // Ends here, in the same step as it found nothing due, so that a
          // batch armed from now on starts a new thread.
          batching_thread = false;
          ended.counted = false;
          changed.notify_all();
        }
      }
      if (!ended.counted) return;
      try {
        run_sender(c, mgr, target);
      } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_Exception)) throw;
        // Reported from plain references: the report runs Python code.
        PythonError e(caught);
        e.restore();
        PyErr_WriteUnraisable(mgr.ptr());
      }
    }
  }

  // Waits for the batching thread to end (answering Ctrl-C), and joins it;
  // nothing on the batching thread itself.
  void join_batching_thread() {
    unsigned long me = PyThread_get_thread_ident();
    {
      std::lock_guard<std::mutex> l(m);
      if (batching_thread && batching_thread_id == me) return;
    }
    wait_answering_signals(m, changed, [this] { return !batching_thread; });
    join_thread(std::move(batcher));
  }

  // Joins a thread that has left its loop, unless it is the calling thread.
  static void join_thread(py::object thread) {
    if (!thread) return;
    py::object ident = thread.attr("ident");
    if (!ident.is_none()) {
      unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
      if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_error();
      if (id == PyThread_get_thread_ident()) return;
    }
    thread.attr("join")();
  }
};

void delete_forwarder(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Forwarder>*>(PyCapsule_GetPointer(capsule, "ostrel.forwarder"));
}

// Gives `mgr` a new queue.
std::shared_ptr<Forwarder> new_forwarder(py::handle mgr) {
  auto* holder = new std::shared_ptr<Forwarder>(std::make_shared<Forwarder>());
  std::shared_ptr<Forwarder> fw = *holder;
  PyObject* made = PyCapsule_New(holder, "ostrel.forwarder", delete_forwarder);
  if (made == nullptr) {
    delete holder;
    throw_error();
  }
  py::object owned = steal(made);
  if (ostrel::set_attr_string(mgr.ptr(), "_forwarder", made) < 0) throw_error();
  return fw;
}

// The queue of a manager, made with it (or when first needed).
std::shared_ptr<Forwarder> forwarder_of(py::handle mgr) {
  py::object capsule = py::reinterpret_steal<py::object>(ostrel::get_attr_string(mgr.ptr(), "_forwarder"));
  if (!capsule) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
  } else if (PyCapsule_IsValid(capsule.ptr(), "ostrel.forwarder")) {
    return *static_cast<std::shared_ptr<Forwarder>*>(PyCapsule_GetPointer(capsule.ptr(), "ostrel.forwarder"));
  }
  return new_forwarder(mgr);
}

// --- interceptors -------------------------------------------------------------

// The native ids of the process's threads, sorted (none when they cannot be
// read).
std::vector<unsigned long> live_threads() {
  std::vector<unsigned long> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    unsigned long id = std::strtoul(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') ids.push_back(id);
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// What the interceptors of one manager share.
struct Shared {
  py::object mgr;
  std::shared_ptr<Forwarder> forwarder;
  // The thread that began the capture, and the threads that ran then (by
  // their native ids, which the system does not soon give again).
  unsigned long owner = PyThread_get_thread_ident();
  std::vector<unsigned long> earlier = live_threads();
  PyTypeObject* plain_type = nullptr;  // the class itself: its state is read directly
  py::object record;  // makes the record of one write
  py::str captured_list{"_captured_list"}, send_list{"_send_to_front_list"}, verbose_list{"_verbose_list"};
};

// Reads the current context and its depth; false when the manager has none.
// A manager of the class itself is read through its lists; a subclass through
// its properties.
bool read_context(Shared& s, Context& ctx, size_t& depth) {
  py::handle mgr = s.mgr;
  if (Py_TYPE(mgr.ptr()) == s.plain_type) {
    py::object lists[3] = {mgr.attr(s.captured_list), mgr.attr(s.send_list), mgr.attr(s.verbose_list)};
    if (PyList_CheckExact(lists[0].ptr()) && PyList_CheckExact(lists[1].ptr()) && PyList_CheckExact(lists[2].ptr())) {
      Py_ssize_t n[3];
      for (int i = 0; i < 3; ++i) {
        n[i] = PyList_GET_SIZE(lists[i].ptr());
        if (n[i] == 0) return false;
      }
      // All three are held before truth() runs any code that could change
      // the lists.
      ctx.captured = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lists[0].ptr(), n[0] - 1));
      py::object send_to_front = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lists[1].ptr(), n[1] - 1));
      py::object verbose = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lists[2].ptr(), n[2] - 1));
      ctx.send_to_front = truth(send_to_front);
      ctx.verbose = truth(verbose);
      depth = static_cast<size_t>(n[0]);
      return true;
    }
  }
  if (!current_context(mgr, ctx)) return false;
  depth = std::max<size_t>(context_depth(mgr), 1);
  return true;
}

// True when the calling thread's output is the capture's: see the top.
bool own_output(const Shared& s) {
  if (PyThread_get_thread_ident() == s.owner) return true;
  unsigned long me = PyThread_get_thread_native_id();
  return !std::binary_search(s.earlier.begin(), s.earlier.end(), me);
}

void append_record(py::handle list, py::handle record) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), record.ptr()) < 0) throw_error();
  } else {
    list.attr("append")(record);
  }
}

void echo(py::handle mgr, py::handle message, const char* saved) {
  if (text_equals(message, "\n")) return;
  py::object name = py::none();
  py::object metadata = mgr.attr("metadata");
  if (!metadata.is_none()) {
    name = metadata.attr("get")("component_name");
    if (!name.is_none() && !PyUnicode_Check(name.ptr())) {
      throw py::type_error(std::string("Component name must be str or None, got ") + Py_TYPE(name.ptr())->tp_name);
    }
  }
  py::str name_text = name.is_none() ? py::str("None") : py::reinterpret_borrow<py::str>(name);
  py::str newline("\n");
  py::dict kw;
  kw["sep"] = newline;
  py::tuple pieces = ostrel::snapshot(message.attr("split")(**kw));
  py::object write = mgr.attr(saved);
  py::str head = py::str(kEchoPrefix) + name_text + py::str("] ");
  for (py::handle piece : pieces) {
    write(head + py::reinterpret_borrow<py::str>(piece) + newline);
  }
}

py::object make_record(Call& c, const py::dict& kw) { return c.g("OstrelCapturedModel")(**kw); }

// Passes text on through the saved write of its stream only, with `kind`'s
// mark.
void pass_plain(py::handle mgr, bool err, py::handle text, PassOn kind) {
  py::object write = saved_write(mgr, err);
  PassingOn mark(kind, mgr);
  write(text);
}

py::object stream_write(Call& c, Shared& s) {
  PassOn from = received(s.mgr);
  py::handle mgr = s.mgr;
  py::object stream = c[0];
  py::object text = c[1];
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  if (length < 0) throw_error();
  Context ctx;
  size_t depth = 0;
  if (!own_output(s) || !read_context(s, ctx, depth)) {
    // Not the capture's (another thread's), or no context (the manager is
    // being removed on another thread): pass on.
    pass_plain(mgr, is_stderr(c, stream), text, from == PassOn::kPlainText ? from : PassOn::kNone);
    return py::int_(length);
  }
  // The manager's own echo, whatever the logger's `info` is now (see the top).
  if (ctx.verbose && !text_equals(text, "\n")) echo(mgr, text, "_stdout_write");
  bool err = is_stderr(c, stream);
  append_record(ctx.captured, s.record(py::str(err ? "stderr" : "stdout"), text));
  if (ctx.send_to_front) {
    // Text of a run inside this one, whose tagged copy has gone already.
    bool tagged = from != PassOn::kPlainText;
    // Batching keeps the echo and the text in step only when nothing is echoed.
    if (!ctx.verbose && s.forwarder->batching() && !mgr.attr("_display_publish").is_none()) {
      s.forwarder->write(c, mgr, err, tagged, text, depth);
    } else {
      pass_text(mgr, err, text, tagged);
    }
  }
  return py::int_(length);
}

// Passes a display or clear-output on after what is queued before it.
void pass_in_order(Call& c, Shared& s, Op op) {
  if (s.forwarder->batching()) {
    s.forwarder->submit(c, s.mgr, std::move(op));
  } else {
    op.send(s.mgr);
  }
}

py::object display_publish(Call& c, Shared& s) {
  PassOn from = received(s.mgr);
  py::handle mgr = s.mgr;
  py::object data = c[1];
  py::object metadata = c[2];
  py::object transient = c[3];
  py::object update = c[4];
  Context ctx;
  if (!own_output(s) || !current_context(mgr, ctx)) {
    py::object publish = mgr.attr("_display_publish");
    if (!publish.is_none()) {
      pass_publish(mgr, publish, data, metadata, transient, update, from == PassOn::kNone ? PassOn::kDisplay : from);
    }
    return py::none();
  }
  Op op;
  op.kind = Op::kDisplay;
  op.data = data;
  op.transient = transient;
  op.update = update;
  if (from == PassOn::kTaggedText) {
    // The tagged copy of a run inside this one: this run records the plain
    // text that follows it.
    op.mark = from;
    op.metadata = metadata;
  } else {
    py::object own = mgr.attr("metadata");
    py::object tagged = metadata;
    if (from == PassOn::kDisplay && !metadata.is_none()) {
      // A display of a run inside this one: recorded here with this run's
      // tag, passed on with the inner run's.
      tagged = py::dict();
      tagged.attr("update")(metadata);
    }
    if (!own.is_none()) {
      if (tagged.is_none()) tagged = py::dict();
      tagged.attr("update")(own);
    }
    py::dict kw;
    kw["type"] = "display_data";
    kw["data"] = data;
    kw["metadata"] = tagged;
    kw["transient"] = transient;
    kw["update"] = update;
    append_record(ctx.captured, make_record(c, kw));
    op.metadata = from == PassOn::kDisplay && !metadata.is_none() ? metadata : tagged;
  }
  if (ctx.send_to_front && !mgr.attr("_display_publish").is_none()) pass_in_order(c, s, std::move(op));
  return py::none();
}

py::object clear_output(Call& c, Shared& s) {
  received(s.mgr);
  py::handle mgr = s.mgr;
  py::object wait = c[1];
  Context ctx;
  bool have = own_output(s) && current_context(mgr, ctx);
  if (have) {
    py::dict kw;
    kw["type"] = "clear_output";
    kw["wait"] = wait;
    append_record(ctx.captured, make_record(c, kw));
  }
  if (!have) {
    pass_clear(mgr, wait);
  } else if (ctx.send_to_front) {
    Op op;
    op.kind = Op::kClear;
    op.update = wait;
    pass_in_order(c, s, std::move(op));
  }
  return py::none();
}

// --- class body -------------------------------------------------------------

py::object init(Call& c) {
  py::object self = c[0];
  self.attr("_metadata") = c[1];
  self.attr("_ipython_shell") = c[2];
  self.attr("_captured_list") = py::list();
  self.attr("_send_to_front_list") = py::list();
  self.attr("_verbose_list") = py::list();
  py::object logging = c.g("logging");
  py::dict kw;
  kw["name"] = py::str(c.g("__name__")) + py::str(".OstrelCaptureManager");
  py::object logger = logging.attr("getLogger")(**kw);
  self.attr("_logger") = logger;
  self.attr("_logging_info") = logger.attr("info");
  self.attr("_logging_error") = logger.attr("error");
  py::object sys = c.g("sys");
  py::object out = sys.attr("stdout");
  py::object err = sys.attr("stderr");
  self.attr("_stdout_write") = out.attr("write");
  self.attr("_stderr_write") = err.attr("write");
  self.attr("_display_publish") = py::none();
  self.attr("_clear_output") = py::none();
  // The objects the saved methods were taken from; the interceptors go onto
  // these and the saved methods come back onto these.
  self.attr("_stdout") = out;
  self.attr("_stderr") = err;
  self.attr("_display_pub") = py::none();
  new_forwarder(self);
  if (truth(shell_is_zmq(c, c[2]))) {
    py::object pub = c[2].attr("display_pub");
    self.attr("_display_publish") = pub.attr("publish");
    self.attr("_clear_output") = pub.attr("clear_output");
    self.attr("_display_pub") = pub;
  }
  return py::none();
}

py::object get_metadata(Call& c) { return c[0].attr("_metadata"); }
py::object get_captured(Call& c) { return last_of(c[0].attr("_captured_list")); }
py::object get_send_to_front(Call& c) { return last_of(c[0].attr("_send_to_front_list")); }
py::object get_verbose(Call& c) { return last_of(c[0].attr("_verbose_list")); }
py::object get_logger(Call& c) { return c[0].attr("_logger"); }

py::object get_is_unwrapped(Call& c) {
  py::object current = c.g("sys").attr("stdout").attr("write");
  py::object saved = c[0].attr("_stdout_write");
  int eq = PyObject_RichCompareBool(current.ptr(), saved.ptr(), Py_EQ);
  if (eq < 0) throw_error();
  return py::bool_(eq != 0);
}

py::object get_has_remaining_context(Call& c) { return py::bool_(context_depth(c[0]) > 0); }

py::object store_context(Call& c) {
  py::object self = c[0];
  self.attr("_captured_list").attr("append")(c[1]);
  self.attr("_send_to_front_list").attr("append")(c[2]);
  self.attr("_verbose_list").attr("append")(c[3]);
  return py::none();
}

py::object remove_context(Call& c) {
  py::object self = c[0];
  self.attr("_captured_list").attr("pop")();
  self.attr("_send_to_front_list").attr("pop")();
  self.attr("_verbose_list").attr("pop")();
  return py::none();
}

// The interceptors of one manager, in the order of their definition.
enum Interceptor { kLogInfo, kLogError, kStreamWrite, kDisplayPublish, kClearOutput, kInterceptors };

// A replaced method: the object it belongs to, its attribute name, the
// manager's attribute holding the saved method, and its interceptor.
struct Target {
  py::object obj;
  const char* attr;
  const char* saved;
  Interceptor interceptor;
};

// The replaced methods in installation order.
std::vector<Target> targets(py::handle self, bool display) {
  std::vector<Target> t;
  py::object logger = self.attr("_logger");
  t.push_back({logger, "info", "_logging_info", kLogInfo});
  t.push_back({logger, "error", "_logging_error", kLogError});
  t.push_back({self.attr("_stdout"), "write", "_stdout_write", kStreamWrite});
  t.push_back({self.attr("_stderr"), "write", "_stderr_write", kStreamWrite});
  if (display) {
    py::object pub = self.attr("_display_pub");
    t.push_back({pub, "publish", "_display_publish", kDisplayPublish});
    t.push_back({pub, "clear_output", "_clear_output", kClearOutput});
  }
  return t;
}

// Display interceptors go in only for a kernel shell whose publisher methods
// were saved, so that putting them back never assigns None.
bool wants_display(Call& c, py::handle self) {
  if (!truth(shell_is_zmq(c, self.attr("_ipython_shell")))) return false;
  return !self.attr("_display_publish").is_none() && !self.attr("_clear_output").is_none() &&
         !self.attr("_display_pub").is_none();
}

// The interceptor of `kind` as a function of this module whose body is never
// run: its name, parameters and annotations, made once. Each manager's
// interceptors are copies of these with bodies of their own.
py::handle interceptor_prototype(Call& c, Interceptor kind) {
  static PyObject* made[kInterceptors] = {};
  if (made[kind] != nullptr) return made[kind];
  auto never = [](Call&) -> py::object { throw std::logic_error("an interceptor prototype is never called"); };
  Def def("", never);
  switch (kind) {
    case kLogInfo:
    case kLogError:
      def = Def(kind == kLogInfo ? "_logging_info" : "_logging_error", never)
                .arg("stream", "OutStream").arg("string", "str").returns("None");
      break;
    case kStreamWrite:
      def = Def("_stream_write", never)
                .arg("stream", "Union[TextIOWrapper, OutStream, LoggingProxy]").arg("string", "str").returns("int");
      break;
    case kDisplayPublish:
      def = Def("_display_publish", never)
                .arg("publisher", "ZMQDisplayPublisher")
                .arg("data", "Dict[str, Any]")
                .arg("metadata", "Optional[Dict[str, Any]]", py::none())
                .arg("transient", "Optional[Dict[str, Any]]", py::none())
                .arg("update", "bool", py::bool_(false))
                .returns("None");
      break;
    case kClearOutput:
      def = Def("_clear_output", never)
                .arg("publisher", "ZMQDisplayPublisher").arg("wait", "bool", py::bool_(false)).returns("None");
      break;
    case kInterceptors: throw std::logic_error("no such interceptor");
  }
  py::object fn = make_function(def, c.globals(), "OstrelCaptureManager.wrap_methods.<locals>." + def.name());
  // Making it may have run code that made it as well.
  if (made[kind] == nullptr) made[kind] = fn.release().ptr();
  return made[kind];
}

// New interceptor functions that refer to `mgr`, defined in this module.
std::vector<py::object> make_interceptors(Call& c, py::handle manager, std::shared_ptr<Forwarder> forwarder) {
  py::object mgr = py::reinterpret_borrow<py::object>(manager);
  auto shared = std::make_shared<Shared>();
  shared->mgr = mgr;
  shared->forwarder = std::move(forwarder);
  py::object cls = c.g("OstrelCaptureManager");
  if (PyType_Check(cls.ptr())) shared->plain_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  shared->record = c.g("_stream_record");
  auto make = [&](Interceptor kind, Body body) { return clone_function(interceptor_prototype(c, kind), std::move(body)); };
  std::vector<py::object> fns(kInterceptors);
  fns[kLogInfo] = make(kLogInfo, [mgr](Call& k) {
    Reentry entered;
    received(mgr);
    echo(mgr, k[1], "_stdout_write");
    return py::object(py::none());
  });
  fns[kLogError] = make(kLogError, [mgr](Call& k) {
    Reentry entered;
    received(mgr);
    echo(mgr, k[1], "_stderr_write");
    return py::object(py::none());
  });
  fns[kStreamWrite] = make(kStreamWrite, [shared](Call& k) {
    Reentry entered;
    return stream_write(k, *shared);
  });
  fns[kDisplayPublish] = make(kDisplayPublish, [shared](Call& k) {
    Reentry entered;
    return display_publish(k, *shared);
  });
  fns[kClearOutput] = make(kClearOutput, [shared](Call& k) {
    Reentry entered;
    return clear_output(k, *shared);
  });
  return fns;
}

py::object wrap_methods(Call& c) {
  py::object self = c[0];
  bool install = truth(self.attr("is_unwrapped"));
  // A nested context only pushes: its interceptors would never go in.
  std::shared_ptr<Forwarder> forwarder = forwarder_of(self);
  std::vector<py::object> fns;
  if (install) {
    // In a forked child, the parent's queue is left alone (see fork_generation).
    if (forwarder->forked()) forwarder = new_forwarder(self);
    fns = make_interceptors(c, self, forwarder);
    forwarder->start();
  }
  // Push the context first, so that a write from another thread finds it as
  // soon as the interceptors are in place.
  py::dict kw;
  kw["captured"] = c[1];
  kw["send_to_front"] = c[2];
  kw["verbose"] = c[3];
  self.attr("store_context")(**kw);
  forwarder->context_pushed(context_depth(self));
  if (!install) return py::none();

  py::object method_type = c.g("MethodType");
  std::vector<Target> plan = targets(self, wants_display(c, self));
  size_t done = 0;
  try {
    for (; done < plan.size(); ++done) {
      const Target& t = plan[done];
      py::object bound = method_type(fns[t.interceptor], t.obj);
      if (ostrel::set_attr_string(t.obj.ptr(), t.attr, bound.ptr()) < 0) throw_error();
    }
  }
  OSTREL_RETHROW_FORCED_UNWIND
  catch (...) {
    PythonError e = current_error();
    // Undo: put back what was replaced and drop the context pushed above.
    for (size_t i = 0; i < done; ++i) {
      const Target& t = plan[i];
      py::object value = self.attr(t.saved);
      if (ostrel::set_attr_string(t.obj.ptr(), t.attr, value.ptr()) < 0) PyErr_Clear();
    }
    try {
      self.attr("remove_context")();
    } catch (py::error_already_set&) {
    }
    e.raise();
  }
  return py::none();
}

void put_back(Call& c, py::handle self) {
  for (const Target& t : targets(self, wants_display(c, self))) {
    py::object value = self.attr(t.saved);
    if (ostrel::set_attr_string(t.obj.ptr(), t.attr, value.ptr()) < 0) throw_error();
  }
}

py::object unwrap_methods(Call& c) {
  py::object self = c[0];
  size_t n = context_depth(self);
  // What the ending context passed on goes out first; the last context also
  // stops the queue, so that whatever is written later passes on at once.
  PythonError failure;
  std::shared_ptr<Forwarder> forwarder = forwarder_of(self);
  if (n > 0) {
    try {
      forwarder->flush_queued(c, self, true);
    } catch (py::error_already_set& e) {
      failure = PythonError(e);
    }
  }
  if (n == 1) {
    // Last context: the saved methods go back before the context is popped,
    // so that no thread meets the interceptors without a context. What was
    // queued meanwhile is sent before the capture ends.
    put_back(c, self);
    self.attr("remove_context")();
    try {
      // After a failure (Ctrl-C while waiting, for one) nothing more waits
      // for a send in flight on another thread.
      forwarder->close(c, self, !failure);
    } catch (py::error_already_set& e) {
      if (!failure) failure = PythonError(e);
    }
  } else {
    self.attr("remove_context")();
    if (!truth(self.attr("has_remaining_context"))) put_back(c, self);
  }
  if (failure) failure.raise();
  return py::none();
}

void body(Module& m) {
  m.import("logging");
  m.import("sys");
  m.from_import("io", {"TextIOWrapper"});
  m.from_import("types", {"MethodType"});
  m.from_import("typing", {"Any", "Callable", "Dict", "List", "Optional", "Union"});
  m.from_import("ipykernel.iostream", {"OutStream"});
  m.from_import("ipykernel.zmqshell", {"ZMQDisplayPublisher"});
  m.from_import("IPython.terminal.interactiveshell", {"InteractiveShell"});
  m.from_import("ostrel_core.ipython", {"is_zmq_ipython_shell"});
  m.from_import("ostrel_core.misc.models", {"OstrelCapturedModel"});
  m.from_import("ostrel_core.misc.models.captured", {"_stream_record"});
  m.import("threading");
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, forked_child); });

  ClassBuilder cb(m, "OstrelCaptureManager");
  cb.doc("Captures what a run prints, displays or clears, and attributes it to one component.");
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("metadata", "Optional[Dict[str, str]]", py::none())
                .arg("ipython_shell", "Optional[InteractiveShell]", py::none())
                .returns("None"));
  cb.property("metadata", Def("metadata", get_metadata).arg("self").returns("Optional[Dict[str, str]]"));
  cb.property("captured", Def("captured", get_captured).arg("self").returns("List[OstrelCapturedModel]"));
  cb.property("send_to_front", Def("send_to_front", get_send_to_front).arg("self").returns("bool"));
  cb.property("verbose", Def("verbose", get_verbose).arg("self").returns("bool"));
  cb.property("logger", Def("logger", get_logger).arg("self").returns("logging.Logger"));
  cb.property("is_unwrapped", Def("is_unwrapped", get_is_unwrapped).arg("self").returns("bool"));
  cb.property("has_remaining_context",
              Def("has_remaining_context", get_has_remaining_context).arg("self").returns("bool"));
  cb.method(Def("store_context", store_context)
                .arg("self")
                .arg("captured", "List[OstrelCapturedModel]")
                .arg("send_to_front", "bool", py::bool_(true))
                .arg("verbose", "bool", py::bool_(false))
                .returns("None"));
  cb.method(Def("remove_context", remove_context).arg("self").returns("None"));
  cb.method(Def("wrap_methods", wrap_methods)
                .arg("self")
                .arg("captured", "List[OstrelCapturedModel]")
                .arg("send_to_front", "bool", py::bool_(true))
                .arg("verbose", "bool", py::bool_(true))
                .returns("None"));
  cb.method(Def("unwrap_methods", unwrap_methods).arg("self").returns("None"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(tindrel, body)
